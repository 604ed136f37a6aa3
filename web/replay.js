// The replay control screen ("/") and the clean output page that OBS loads
// as a browser source ("/salida"). Every screen of a viewer grant shares one
// control state on the replay service: this page reads it every half
// second, shows the live picture or the selected clip where the state says,
// and sends the screen's commands with the revision it last saw.
"use strict";

(() => {
  const output = location.pathname === "/salida";
  const TOKEN_KEY = "replayToken";
  const ACCESS = "Abre este enlace con el acceso de transmisión (#token).";
  const NO_ANSWER = "Sin conexión con la mesa";
  const token = AccessLink.take(localStorage, TOKEN_KEY);
  const live = document.getElementById("live");
  const clip = document.getElementById("clip");
  const status = document.getElementById("status");
  const message = document.getElementById("message");
  const seek = document.getElementById("seek");
  const rate = document.getElementById("rate");
  const clipList = document.getElementById("clips");

  let state = null;
  let catalog = new Map();
  let shownClip = null;
  let framePending = false;
  let lastFrameAt = 0;
  let refused = false;
  const timers = [];

  // Shown on the OBS output too: without access it would stay black.
  function showAccess(text) {
    status.classList.add("access");
    status.textContent = text;
  }

  document.body.classList.toggle("output", output);
  if (!token) {
    showAccess(ACCESS);
    return;
  }

  // The replay service refused the token (expired, revoked or never
  // issued): the screen says why and asks nothing more with it.
  function refuse(reason) {
    refused = true;
    for (const timer of timers) clearInterval(timer);
    localStorage.removeItem(TOKEN_KEY);
    showAccess(`${reason}. ${ACCESS}`);
  }

  // A failure the screen shows; a refused token has said all already.
  function fail(element, error) {
    if (!refused) element.textContent = error.message;
  }

  async function api(path, body) {
    let answer;
    try {
      answer = await PageRequest.json(path, {
        method: body ? "POST" : "GET",
        headers: body
          ? { Authorization: `Bearer ${token}`, "X-Rur-Replay": "1", "Content-Type": "application/json" }
          : { Authorization: `Bearer ${token}` },
        body: body ? JSON.stringify(body) : undefined,
        cache: "no-store",
      });
    } catch {
      throw new Error(NO_ANSWER);
    }
    const value = answer.value || {};
    if (!answer.ok) {
      const error = Object.assign(new Error(value.error || `HTTP ${answer.status}`), { status: answer.status });
      if (answer.status === 401) refuse(error.message);
      throw error;
    }
    return value;
  }

  async function loadCatalog() {
    const answer = await api("/api/catalog");
    catalog = new Map(answer.clips.map((entry) => [entry.id, entry]));
    if (output) return;
    clipList.replaceChildren(
      ...answer.clips.slice(0, 30).map((entry) => {
        const item = document.createElement("li");
        const button = document.createElement("button");
        button.type = "button";
        button.dataset.clip = entry.id;
        const when = PageTime.time(entry.created);
        button.textContent = `${when} · ${entry.duration.toFixed(0)} s`;
        button.addEventListener("click", () => command({ action: "select", clipId: entry.id }));
        item.append(button);
        return item;
      }),
    );
  }

  async function command(body) {
    message.textContent = "";
    try {
      show(await api("/api/control", { ...body, revision: state ? state.revision : null }));
    } catch (error) {
      fail(message, error);
      if (error.status === 409) refresh();
    }
  }

  function showLive() {
    clip.hidden = true;
    if (!clip.paused) clip.pause();
    live.hidden = false;
    if (output) return;  // the output page polls single pictures instead of a stream
    const stream = `/live/${encodeURIComponent(token)}.mjpg`;
    if (!live.src.endsWith(stream)) live.src = stream;
  }

  async function showClip(view) {
    let entry = catalog.get(view.clipId);
    if (!entry) {
      await loadCatalog();
      entry = catalog.get(view.clipId);
      if (!entry) return;
    }
    if (shownClip !== view.clipId) {
      shownClip = view.clipId;
      clip.src = entry.url;
    }
    live.hidden = true;
    clip.hidden = false;
    clip.playbackRate = Number(view.rate);
    if (Math.abs(clip.currentTime - view.position) > 0.5) clip.currentTime = view.position;
    if (view.paused) {
      if (!clip.paused) clip.pause();
    } else if (clip.paused) {
      clip.play().catch(() => {});
    }
  }

  function show(view) {
    state = view;
    document.body.dataset.mode = view.mode;
    document.body.dataset.revision = String(view.revision);
    if (view.busy) {
      status.textContent = `Preparando repetición… ${view.preparationSeconds} s`;
    } else {
      status.textContent = view.error || "";
    }
    if (!output) {
      for (const button of document.querySelectorAll("[data-recent]")) button.disabled = view.busy;
      seek.max = String(view.duration);
      if (document.activeElement !== seek) seek.value = String(view.position);
      rate.value = String(Number(view.rate));
      for (const button of clipList.querySelectorAll("button"))
        button.classList.toggle("selected", button.dataset.clip === view.clipId);
    }
    if (view.mode === "clip" && view.clipId) {
      showClip(view);
    } else {
      showLive();
    }
  }

  async function refresh() {
    try {
      const view = await api("/api/state");
      if (!refused) show(view);
    } catch (error) {
      fail(status, error);
    }
  }

  // The OBS browser keeps an ended MJPEG stream open, so the output page
  // asks for one finite picture at a time.
  function pollFrame() {
    if (!output || !state || state.mode !== "live" || framePending) return;
    framePending = true;
    const next = new Image();
    next.onload = () => {
      live.src = next.src;
      lastFrameAt = Date.now();
      framePending = false;
    };
    next.onerror = () => {
      framePending = false;
    };
    next.src = `/frame/${encodeURIComponent(token)}.jpg?t=${Date.now()}`;
  }

  function report() {
    api("/api/diagnostic", {
      obs: true,
      ready: state !== null,
      paused: clip.paused,
      position: Number(clip.currentTime.toFixed(3)),
      mode: state ? state.mode : "",
      webm: clip.currentSrc.endsWith(".webm"),
      revision: state ? state.revision : -1,
      liveReady: lastFrameAt > 0,
      frameAge: lastFrameAt ? Math.round((Date.now() - lastFrameAt) / 1000) : -1,
    }).catch(() => {});
  }

  clip.addEventListener("timeupdate", () => {
    if (clip.currentTime > 0) document.body.dataset.played = shownClip || "";
  });

  if (!output) {
    document.getElementById("control").hidden = false;
    for (const button of document.querySelectorAll("[data-action]"))
      button.addEventListener("click", () => command({ action: button.dataset.action }));
    for (const button of document.querySelectorAll("[data-recent]"))
      button.addEventListener("click", () =>
        command({ action: "recent", seconds: Number(button.dataset.recent) }),
      );
    seek.addEventListener("change", () => command({ action: "seek", value: Number(seek.value) }));
    rate.addEventListener("change", () => command({ action: "rate", value: Number(rate.value) }));
  }

  loadCatalog().catch((error) => fail(status, error));
  refresh();
  timers.push(setInterval(refresh, 500));
  if (output) timers.push(setInterval(pollFrame, 200), setInterval(report, 2000));
})();
