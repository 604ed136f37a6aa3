// The table page's idle view: after a while without a touch, and never
// while a game is being recorded or a video plays, the screen shows the
// table's name and the time over the standby theme that the administrator
// chose. Any touch brings the page back, and that touch does nothing else;
// a recording or a video that starts meanwhile brings it back too.
"use strict";

(() => {
  const IDLE_MS = 120000;
  const THEMES = new Set(["technology", "club", "modern", "purple"]);
  // Recording states during which the table page must stay in view.
  const BUSY = new Set(["starting", "recording", "closing", "interrupted"]);

  const view = document.createElement("div");
  view.id = "standby";
  view.className = "standby";
  view.hidden = true;
  // Named by what it shows (the time, the table, the hint), as a label
  // that left the visible words out would hide them from a screen reader.
  view.setAttribute("role", "button");
  const clock = document.createElement("p");
  clock.className = "standby-clock";
  const name = document.createElement("p");
  name.className = "standby-name";
  const hint = document.createElement("p");
  hint.className = "standby-hint";
  hint.textContent = "Toca la pantalla para continuar";
  view.append(clock, name, hint);

  const time = new Intl.DateTimeFormat("es", { hour: "2-digit", minute: "2-digit" });
  let idleTimer = null;
  let clockTimer = null;

  function busy() {
    const state = document.getElementById("recording-state");
    if (state && BUSY.has(state.dataset.status)) return true;
    return Array.from(document.querySelectorAll("video")).some((video) => !video.paused && !video.ended);
  }

  function tick() {
    clock.textContent = time.format(new Date());
  }

  // While the idle view covers the page, the page beneath is out of reach
  // of a screen reader as of a finger.
  function cover(on) {
    view.hidden = !on;
    for (const element of document.body.children) if (element !== view) element.inert = on;
  }

  function applyTheme(theme) {
    view.dataset.theme = THEMES.has(theme) ? theme : document.documentElement.dataset.theme || "technology";
  }

  async function show() {
    if (busy()) {
      wait();
      return;
    }
    const title = document.getElementById("table-name");
    name.textContent = title ? title.textContent : "";
    applyTheme(document.documentElement.dataset.theme);
    tick();
    clockTimer = setInterval(tick, 1000);
    cover(true);
    // The choice may have changed since the page was opened.
    try {
      const answer = await PageRequest.json("/api/v1/theme", { credentials: "same-origin", cache: "no-store" });
      if (answer.ok && answer.value) applyTheme(answer.value.theme);
    } catch {
      // The page's own theme stays.
    }
  }

  function hide() {
    cover(false);
    clearInterval(clockTimer);
    clockTimer = null;
  }

  function wait() {
    clearTimeout(idleTimer);
    idleTimer = setTimeout(show, IDLE_MS);
  }

  // Set by a waking touch until its click has come (or surely will not).
  let swallowClick = false;

  function activity(event) {
    if (!view.hidden) {
      // Waking the screen is all this touch does: the click that follows
      // it would land on whatever lies under the finger.
      event.preventDefault();
      event.stopPropagation();
      swallowClick = true;
      setTimeout(() => {
        swallowClick = false;
      }, 1000);
      hide();
    }
    wait();
  }

  // A recording or a video started by anyone else (the administration, the
  // Center, the till) takes the screen back at once: the page's own reading
  // of the recording state, and every video's start.
  function yieldWhenBusy() {
    if (view.hidden || !busy()) return;
    hide();
    wait();
  }
  const state = document.getElementById("recording-state");
  if (state) new MutationObserver(yieldWhenBusy).observe(state, { attributes: true, attributeFilter: ["data-status"] });
  document.addEventListener("playing", yieldWhenBusy, true);

  for (const type of ["pointerdown", "keydown", "wheel"]) {
    window.addEventListener(type, activity, { capture: true, passive: false });
  }
  window.addEventListener(
    "click",
    (event) => {
      if (!swallowClick) return;
      swallowClick = false;
      event.preventDefault();
      event.stopPropagation();
    },
    { capture: true },
  );
  document.body.append(view);
  wait();
})();
