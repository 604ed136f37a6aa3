// The table page ("/" and "/mesa"). On the table's own computer it is the
// local administration panel, reached with the panel cookie (app.js).
// Anywhere else the page is a table screen: it pairs once with a code from
// the administration page and from then on uses only the screen routes under
// /api/v1/device/, which the pairing's cookie opens. A screen may stand
// behind the LAN gateway, so the table page loads nothing but app.js, this
// file, its style sheet and what the gateway serves itself. The full-screen
// kiosk that the desktop opens on the table's own touch monitor is a screen
// too: it becomes one with the launch token in its address, and may close
// itself.
"use strict";

(() => {
  const {
    $,
    request,
    connectPanel,
    showMessage,
    showIn,
    showFailure,
    unansweredText,
    duration,
    LIVE,
    CLOSABLE,
    STATUS_TEXT,
  } = localPanel;

  // What the table page shows instead of a recording state while it cannot
  // read the table, or while the screen is not paired.
  const CONNECTION_TEXT = {
    connecting: "Conectando con la mesa…",
    disconnected: "Sin conexión con la mesa",
    unpaired: "Pantalla sin vincular",
  };
  const KIOSK_UNREACHABLE =
    "No hay conexión con el programa de la mesa para cerrar la pantalla. Para cerrar esta ventana usa Alt + F4.";
  const KIOSK_UNPAIRED =
    "La mesa ya no reconoce esta pantalla como su monitor y no puede cerrarla. Para cerrar esta ventana usa Alt + F4.";
  const KIOSK_CLOSING = "Cerrando la pantalla… La grabación continúa.";
  const CODE_LENGTH = 8;
  const CLIP_SECONDS = 15;
  const CLIP_POLL_MS = 1000;

  // A random identifier; crypto.randomUUID needs a secure context, which a
  // LAN address is not.
  function randomId() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // --- what the table page reads and does, as panel or as screen -------------

  // A reading with the panel cookie. The cookie lapses on a screen left open
  // all day: it is renewed at once, and the reading tried once more.
  async function panelRead(path) {
    await connectPanel();
    try {
      return await request("GET", path);
    } catch (failure) {
      if (failure.status !== 401) throw failure;
      await connectPanel();
      return request("GET", path);
    }
  }

  // The local panel: the administration API with the panel cookie.
  function panelAccess() {
    let tableId = null;
    let tableName = null;
    const act = async (method, path, options) => {
      await connectPanel();
      return request(method, path, options);
    };
    return {
      screen: false,
      request: act,
      async view() {
        if (!tableId) {
          const tables = await panelRead("/api/v1/tables");
          tableId = tables.length ? tables[0].id : null;
          tableName = tables.length ? tables[0].name || tables[0].id : null;
        }
        const sessions = await panelRead("/api/v1/sessions");
        const mine = sessions.filter((s) => s.table_id === tableId);
        const current = mine.find((s) => LIVE.has(s.status)) || mine[0] || null;
        // As a screen is told it: whether a Center's lease started it.
        if (current) current.centerCapture = current.metadata?.centerCapture === true;
        return { name: tableName || "Mesa", canStart: Boolean(tableId), standalone: true, current };
      },
      start() {
        const occupancy = randomId();
        return act("POST", `/api/v1/tables/${encodeURIComponent(tableId)}/sessions`, {
          headers: { "Idempotency-Key": occupancy },
          body: {
            externalInstallationId: "panel-local",
            branchId: "local",
            pointId: tableId,
            accountId: "panel-local",
            occupancyId: `panel-${occupancy}`,
          },
        });
      },
      close: (session) =>
        act("POST", `/api/v1/sessions/${encodeURIComponent(session.id)}/close`, { body: { reason: "manual" } }),
      sessionPath: (sid) => `/api/v1/sessions/${encodeURIComponent(sid)}`,
      clipSharePath: (cid) => `/api/v1/clips/${encodeURIComponent(cid)}/share`,
    };
  }

  // A paired table screen: its own table's newest session, through the
  // screen routes and the pairing's cookie.
  function screenAccess() {
    const ask = (method, path, options = {}) => apiRequest(method, path, { ...options, screen: true });
    return {
      screen: true,
      request: ask,
      async view() {
        const me = await ask("GET", "/api/v1/device/me");
        const sessions = await ask("GET", "/api/v1/device/sessions");
        return {
          name: me.tableName || me.tableId,
          canStart: true,
          standalone: me.controlMode === "standalone",
          localMonitor: me.localMonitor === true,
          current: sessions[0] || null,
        };
      },
      start: () =>
        ask("POST", "/api/v1/device/start", {
          headers: { "Idempotency-Key": randomId() },
          body: { occupancyId: `pantalla-${randomId()}` },
        }),
      close: (session) => ask("POST", `/api/v1/device/sessions/${encodeURIComponent(session.id)}/close`),
      sessionPath: (sid) => `/api/v1/device/sessions/${encodeURIComponent(sid)}`,
      clipSharePath: (cid) => `/api/v1/device/clips/${encodeURIComponent(cid)}/share`,
    };
  }

  // --- review and delayed live view -------------------------------------------
  //
  // Both live in the replay service, which a screen reaches through the LAN
  // gateway. The table server writes the gateway's port on the root element:
  // a page that came through the gateway is already there, while the local
  // monitor, served by the table server itself, asks the gateway on the same
  // host (its display cookie goes along, the host being the same site).

  function terminalBase() {
    const port = document.documentElement.dataset.terminalPort;
    if (!port || window.location.port === port) return "";
    const url = new URL(window.location.href);
    url.port = port;
    return url.origin;
  }

  const terminal = terminalBase();
  // The review and the live view come through the gateway from the replay
  // service, never from the table server: when they get no answer, the
  // screen names that hop, the screens' video service, whichever of the
  // two it was.
  async function terminalRead(path, limit) {
    try {
      return await apiRequest("GET", `${terminal}${path}`, { credentials: "include", limit });
    } catch (failure) {
      throw failure.status === 0 ? new ApiFailure(0, NO_GATEWAY, { gateway: true }) : failure;
    }
  }

  // hls.js comes from the gateway too, and only once a view needs it.
  let hlsLoading = null;
  function loadHls() {
    hlsLoading ??= new Promise((resolve) => {
      const script = document.createElement("script");
      script.src = `${terminal}/hls.min.js`;
      script.onload = () => resolve(window.Hls || null);
      script.onerror = () => {
        hlsLoading = null;
        resolve(null);
      };
      document.head.append(script);
    });
    return hlsLoading;
  }

  const NO_HLS = "Este navegador no reproduce video continuo: elige el formato MP4.";
  // hls.js's requests under the pages' own deadline: a playlist or a part
  // with no whole answer in time breaks the stream at once, as an
  // unanswered reading does elsewhere; a refusal is tried again twice.
  const HLS_LOAD_POLICY = {
    default: {
      maxTimeToFirstByteMs: PageRequest.READ_MS,
      maxLoadTimeMs: PageRequest.READ_MS,
      timeoutRetry: null,
      errorRetry: { maxNumRetry: 2, retryDelayMs: 1000, maxRetryDelayMs: 4000 },
    },
  };

  // One video element playing an HLS address (hls.js, else the browser's own
  // HLS) or a file, from `offset` seconds. `onBroken` hears of a stream that
  // failed for good. A newer source or `stop` silences every older one.
  class Player {
    constructor(video) {
      this.video = video;
      this.hls = null;
      this.generation = 0;
    }

    stop() {
      this.generation += 1;
      if (this.hls) this.hls.destroy();
      this.hls = null;
      if (this.video.hasAttribute("src")) {
        this.video.removeAttribute("src");
        this.video.load();
      }
      return this.generation;
    }

    startAt(offset) {
      const seek = () => {
        if (offset > 0) this.video.currentTime = offset;
      };
      if (this.video.readyState >= 1) seek();
      else this.video.addEventListener("loadedmetadata", seek, { once: true });
      this.video.play().catch(() => {});
    }

    playFile(url, offset = 0) {
      this.stop();
      this.video.src = url;
      this.startAt(offset);
    }

    async playHls(url, { offset = 0, live = false, onBroken = () => {} } = {}) {
      const generation = this.stop();
      const Hls = await loadHls();
      if (generation !== this.generation) return;
      if (Hls && Hls.isSupported()) {
        const hls = new Hls({
          startPosition: live ? -1 : offset,
          manifestLoadPolicy: HLS_LOAD_POLICY,
          playlistLoadPolicy: HLS_LOAD_POLICY,
          fragLoadPolicy: HLS_LOAD_POLICY,
          xhrSetup: (xhr) => {
            xhr.withCredentials = true;
          },
        });
        this.hls = hls;
        hls.on(Hls.Events.ERROR, (event, data) => {
          if (!data.fatal || this.hls !== hls) return;
          this.stop();
          onBroken(data);
        });
        hls.loadSource(url);
        hls.attachMedia(this.video);
        this.video.play().catch(() => {});
      } else if (this.video.canPlayType("application/vnd.apple.mpegurl")) {
        this.video.src = url;
        this.video.addEventListener("error", () => generation === this.generation && onBroken(null), {
          once: true,
        });
        this.startAt(live ? 0 : offset);
      } else {
        throw new Error(NO_HLS);
      }
    }
  }

  const REVIEW_POLL_MS = 2000;
  const LIVE_POLL_MS = 1000;
  // A live picture that stands still this long has stopped.
  const LIVE_STILL_MS = 4000;
  const LIVE_STOPPED = "El video en vivo se detuvo.";
  const REVIEW_STEP_BACK = 10;
  // "Lo último" starts this long before the newest recorded part, as the
  // table chooses it when asked for no moment.
  const REVIEW_LATEST_LEAD = 13;
  // Continuous playback that shows no picture this long after it was asked
  // for gives way to the MP4 file.
  const HLS_START_LIMIT_MS = 8000;
  const HLS_FALLBACK = "El video continuo no empezó a tiempo: se muestra en MP4.";
  // A window played to its end goes on with the next one while the
  // recording holds more than this after it.
  const REVIEW_FOLLOW_MARGIN = 0.5;

  // The current or last game of the table: its recorded parts (polled with
  // `after`, so only the new ones travel), a scrubber over them and the
  // window cut around the chosen moment.
  class ReviewView {
    constructor() {
      this.video = $("review-video");
      this.scrubber = $("review-scrubber");
      this.player = new Player(this.video);
      this.active = false;
      this.timer = null;
      this.session = null;
      this.parts = [];
      // The window on screen.
      this.playing = null;
      this.dragging = false;
      this.asking = 0;
      // Each window asked for; only the newest may still fall back to MP4.
      this.attempt = 0;
      this.hlsLimit = null;
      // Continuous playback gave way to MP4 once: the review stays with MP4
      // until the format is chosen again or the review reopens.
      this.hlsGaveUp = false;
      // The last window asked for was refused: its message stays on screen.
      this.windowRefused = false;
      // The last reading, or window, had no answer: its line stays until a
      // reading works, which offers the review again.
      this.unanswered = false;
      // The attempt whose source the video element holds, and the one whose
      // first picture it has shown.
      this.loaded = 0;
      this.pictured = 0;
      this.listen();
    }

    say(text) {
      $("review-state").textContent = text;
    }

    first() {
      return this.parts.length ? this.parts[0].start : 0;
    }

    last() {
      return this.parts.length ? this.parts[this.parts.length - 1].end : 0;
    }

    format() {
      return $("review-format").value;
    }

    latest() {
      const { parts } = this;
      return parts.length ? Math.max(this.first(), parts[parts.length - 1].start - REVIEW_LATEST_LEAD) : undefined;
    }

    listen() {
      const { video, scrubber } = this;
      scrubber.addEventListener("input", () => {
        this.dragging = true;
        this.renderScrubber();
      });
      scrubber.addEventListener("change", () => {
        this.dragging = false;
        this.show(Number(scrubber.value));
      });
      $("review-back").addEventListener("click", () =>
        this.show(Math.max(this.first(), Number(scrubber.value) - REVIEW_STEP_BACK)),
      );
      $("review-latest").addEventListener("click", () => this.show(this.latest()));
      $("review-format").addEventListener("change", () => {
        this.hlsGaveUp = false;
        if (this.playing) this.show(Number(scrubber.value));
      });
      video.addEventListener("timeupdate", () => this.renderScrubber());
      video.addEventListener("loadeddata", () => {
        this.pictured = this.loaded;
      });
      video.addEventListener("ended", () => {
        if (this.playing && this.last() - this.playing.end > REVIEW_FOLLOW_MARGIN) this.show(this.playing.end);
      });
    }

    renderScrubber() {
      const { scrubber, parts, playing } = this;
      scrubber.min = String(this.first());
      scrubber.max = String(this.last());
      scrubber.disabled = !parts.length;
      $("review-back").disabled = !parts.length;
      $("review-latest").disabled = !parts.length;
      if (!this.dragging && playing) scrubber.value = String(playing.start + this.video.currentTime);
      $("review-position").textContent = `${duration(scrubber.value)} / ${duration(this.last())}`;
    }

    async poll() {
      this.timer = null;
      try {
        if (!this.session) {
          const [summary] = await terminalRead("/api/table-review/sessions");
          if (!this.active) return;
          if (!summary) {
            this.parts = [];
            this.say("Todavía no hay una grabación de esta mesa.");
          }
          this.session = summary || null;
        }
        if (this.session && !(await this.readTimeline())) return;
      } catch (failure) {
        if (!this.active) return;
        if (failure.unanswered) {
          // The gateway, or the table behind it, did not answer: the game
          // is still the one read last.
          this.unanswered = true;
        } else {
          // Another game began (403), or there is none any longer (404):
          // the next reading starts from the table's newest session.
          this.session = null;
          this.parts = [];
        }
        this.say(failure.message);
      }
      this.renderScrubber();
      if (this.active) this.timer = setTimeout(() => this.poll(), REVIEW_POLL_MS);
    }

    // The new parts of the session; false when the view closed meanwhile.
    async readTimeline() {
      const query = new URLSearchParams({
        sessionId: this.session.id,
        after: String(this.parts.length),
        // The DVR prepares its parts for continuous playback only.
        format: this.format() === "hls" ? "hls" : "original",
      });
      const answer = await terminalRead(`/api/table-review/timeline?${query}`);
      if (!this.active) return false;
      this.parts = answer.reset ? answer.segments : this.parts.concat(answer.segments);
      const answeredAgain = this.unanswered;
      this.unanswered = false;
      if (!this.parts.length) this.say("Espera a que haya video grabado.");
      else if (answeredAgain ? !this.asking : !this.playing && !this.asking && !this.windowRefused) {
        this.say("Elige un momento de la partida.");
      }
      return true;
    }

    // HLS that has not shown a picture by now, or broke before it did,
    // gives way to the MP4 window of the same moment.
    fallBack(mine, at) {
      if (mine !== this.attempt || !this.active || this.pictured === mine) return;
      this.hlsGaveUp = true;
      // The stalled stream asks the table for nothing more.
      this.player.stop();
      this.show(at, { kind: "mp4", note: HLS_FALLBACK });
    }

    async show(at, { kind = this.hlsGaveUp ? "mp4" : this.format(), note = "" } = {}) {
      if (!this.session) return;
      const ticket = ++this.asking;
      const mine = ++this.attempt;
      this.windowRefused = false;
      clearTimeout(this.hlsLimit);
      if (kind === "hls") this.hlsLimit = setTimeout(() => this.fallBack(mine, at), HLS_START_LIMIT_MS);
      this.say(note || "Preparando la repetición…");
      const query = new URLSearchParams({ sessionId: this.session.id, format: kind });
      if (at !== undefined) query.set("at", at.toFixed(3));
      try {
        // The window is cut while the request waits: work, not a reading.
        const cut = await terminalRead(`/api/table-review/window?${query}`, PageRequest.WORK_MS);
        if (ticket !== this.asking || !this.active) return;
        await this.play(cut, { at, kind, mine });
        this.say(`${note ? `${note} ` : ""}Repetición desde ${duration(at ?? cut.start)}`);
      } catch (failure) {
        if (ticket === this.asking && this.active) {
          if (failure.unanswered) this.unanswered = true;
          else this.windowRefused = true;
          this.say(failure.message);
        }
      } finally {
        if (ticket === this.asking) this.asking = 0;
        this.renderScrubber();
      }
    }

    // The window `cut`, from the moment `at`, for the attempt `mine`.
    async play(cut, { at, kind, mine }) {
      const offset = Math.max(0, (at ?? cut.start) - cut.start);
      this.playing = cut;
      this.video.dataset.window = cut.id;
      this.video.dataset.kind = kind;
      this.loaded = mine;
      if (kind !== "hls") {
        this.player.playFile(`${terminal}${cut.url}`, offset);
        return;
      }
      await this.player.playHls(`${terminal}${cut.url}`, {
        offset,
        onBroken: () => {
          if (this.pictured !== mine) this.fallBack(mine, at);
          else if (mine === this.attempt) {
            // Nothing plays any longer: the scrubber is the person's again.
            this.playing = null;
            this.say("La repetición se interrumpió: elige el momento otra vez.");
          }
        },
      });
    }

    open() {
      this.active = true;
      this.poll();
    }

    close() {
      this.active = false;
      this.asking = 0;
      this.attempt += 1;
      this.hlsGaveUp = false;
      this.windowRefused = false;
      this.unanswered = false;
      clearTimeout(this.timer);
      clearTimeout(this.hlsLimit);
      this.timer = null;
      this.player.stop();
      this.playing = null;
      delete this.video.dataset.window;
    }
  }

  // The table camera with the screen's own delay: the replay service says
  // how many seconds of video are still missing for it, then the delayed
  // playlist plays.
  class LiveView {
    constructor() {
      this.video = $("live-video");
      this.delayInput = $("live-delay");
      this.player = new Player(this.video);
      this.active = false;
      this.timer = null;
      this.watchdog = null;
      // The picture stopped and has not come back since.
      this.pictureStopped = false;
      this.generation = 0;
      this.delayInput.addEventListener("input", () => {
        $("live-delay-value").textContent = `${this.delay()} s`;
      });
      this.delayInput.addEventListener("change", () => this.restart());
    }

    say(text, status) {
      $("live-state").textContent = text;
      this.video.dataset.status = status;
    }

    delay() {
      return Number(this.delayInput.value);
    }

    schedule(ms) {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.check(), ms);
    }

    async check() {
      this.timer = null;
      const ticket = this.generation;
      const current = () => this.active && ticket === this.generation;
      const seconds = this.delay();
      try {
        const status = await terminalRead(`/device-live/status?delay=${seconds}`);
        if (!current()) return;
        if (!status.ready) {
          this.say(
            status.waitSeconds > 0
              ? `Acumulando video para el desfase: faltan ${status.waitSeconds} s`
              : "Preparando el video en vivo…",
            "waiting",
          );
          this.schedule(LIVE_POLL_MS);
          return;
        }
        await this.player.playHls(`${terminal}/device-live/live.m3u8?delay=${seconds}`, {
          live: true,
          onBroken: () => {
            if (current()) this.stopped();
          },
        });
        if (ticket !== this.generation) return;
        this.say(seconds ? `En vivo con ${seconds} s de desfase` : "En vivo", "playing");
        this.watchPicture(current);
      } catch (failure) {
        if (!current()) return;
        this.say(this.pictureStopped ? `${LIVE_STOPPED} ${failure.message}` : failure.message, "failed");
        this.schedule(3 * LIVE_POLL_MS);
      }
    }

    // The picture stopped (the stream broke, or it stands still): the screen
    // says so at once, then asks the live view again, whose answer, or its
    // absence, names the cause.
    stopped() {
      clearInterval(this.watchdog);
      this.player.stop();
      this.pictureStopped = true;
      this.say(`${LIVE_STOPPED} Reconectando video en vivo…`, "waiting");
      this.schedule(LIVE_POLL_MS);
    }

    // A picture that has played and then stands still this long is a
    // stopped stream, whatever hls.js makes of it. Before its first picture
    // the stream's own requests, under their deadline, tell a silent hop.
    watchPicture(current) {
      clearInterval(this.watchdog);
      let last = this.video.currentTime;
      let moved = Date.now();
      let pictured = false;
      this.watchdog = setInterval(() => {
        if (!current()) {
          clearInterval(this.watchdog);
          return;
        }
        if (this.video.paused && pictured) moved = Date.now();
        if (this.video.currentTime !== last) {
          last = this.video.currentTime;
          moved = Date.now();
          pictured = true;
          this.pictureStopped = false;
        }
        if (pictured && Date.now() - moved > LIVE_STILL_MS) this.stopped();
      }, LIVE_POLL_MS);
    }

    restart() {
      this.generation += 1;
      clearInterval(this.watchdog);
      this.pictureStopped = false;
      this.player.stop();
      if (this.active) this.check();
    }

    open() {
      this.active = true;
      this.restart();
    }

    close() {
      this.active = false;
      clearTimeout(this.timer);
      clearInterval(this.watchdog);
      this.timer = null;
      this.generation += 1;
      this.player.stop();
      this.say("", "stopped");
    }
  }

  // An open view fills the screen under a strip with the recording's state
  // (style.css), and under the kiosk's header, which stays at the top; it
  // is brought into view at once: the switch between that and the page as
  // it was.
  function screenFill() {
    const screen = document.querySelector(".table-screen");
    const strip = document.querySelector(".recording");
    const header = document.querySelector(".table-header");
    const measure = () => {
      screen.style.setProperty("--strip-height", `${strip.offsetHeight}px`);
      screen.style.setProperty("--header-height", `${header.offsetHeight}px`);
    };
    // A strip or header that changes its height (a hint that comes or
    // goes) moves the view: it is brought back whole under them.
    const sizes = new ResizeObserver(() => {
      measure();
      if (screen.hasAttribute("data-watching")) $("watch").scrollIntoView({ block: "start" });
    });
    sizes.observe(strip);
    sizes.observe(header);
    return (on) => {
      screen.toggleAttribute("data-watching", on);
      measure();
      if (on) $("watch").scrollIntoView({ block: "start" });
      else window.scrollTo(0, 0);
    };
  }

  // The two views as tabs; only the open one reads anything, so a screen
  // that shows neither keeps no live encoder running.
  function watchViews() {
    const views = {
      review: { tab: $("review-tab"), panel: $("review"), view: new ReviewView(), video: $("review-video") },
      live: { tab: $("live-tab"), panel: $("live"), view: new LiveView(), video: $("live-video") },
    };
    let open = null;
    // The latest playback transition, for the playback heartbeat.
    let transition = null;
    const watching = screenFill();

    function choose(name) {
      const before = open;
      if (open) views[open].view.close();
      open = name === open ? null : name;
      for (const [key, { tab, panel }] of Object.entries(views)) {
        tab.setAttribute("aria-selected", String(key === open));
        panel.hidden = key !== open;
      }
      if (open === "live") transition = before === "review" ? "return_live" : "live";
      else if (open === "review") transition = "enter_replay";
      watching(open !== null);
      if (open) views[open].view.open();
    }

    for (const [name, { tab, video }] of Object.entries(views)) {
      tab.addEventListener("click", () => choose(name));
      for (const kind of ["seek", "pause", "play"]) {
        video.addEventListener(kind === "seek" ? "seeking" : kind, () => {
          if (open === name) transition = kind;
        });
      }
    }
    return {
      close() {
        if (open) choose(open);
      },
      // The video on show, whether it is meant to be playing (the live view
      // plays, or the review has a window chosen) and the latest transition.
      shown() {
        if (!open) return { video: null, expectPlayback: false, transition };
        const { video } = views[open];
        const expectPlayback =
          open === "live" ? video.dataset.status === "playing" : Boolean(video.dataset.window) && !video.ended;
        return { video, expectPlayback, transition };
      },
    };
  }

  // --- playback heartbeat of the table's own touch monitor --------------------
  // Every 10 s, whenever the page is shown or hidden and when a video starts
  // to play, the local monitor tells the table server how the video on show
  // plays, so that the table notes a screen that stopped playing. A failed
  // beat is silent: the next one tries again.

  const HEARTBEAT_MS = 10000;

  class PlaybackHeartbeat {
    constructor(watch) {
      this.watch = watch;
      this.enabled = false;
      this.timer = null;
      // The lateness of a 1 s timer: how busy the page's thread is.
      this.lateness = 0;
      this.expected = performance.now() + 1000;
      // When the video on show last moved on.
      this.shownVideo = null;
      this.lastTime = null;
      this.progressAt = performance.now();
      setTimeout(() => this.tick(), 1000);
      this.listen();
    }

    observeProgress() {
      const { video } = this.watch.shown();
      if (video !== this.shownVideo || !video || video.currentTime !== this.lastTime) {
        this.progressAt = performance.now();
      }
      this.shownVideo = video;
      this.lastTime = video ? video.currentTime : null;
    }

    tick() {
      const now = performance.now();
      this.lateness = Math.max(0, now - this.expected);
      this.expected = now + 1000;
      this.observeProgress();
      setTimeout(() => this.tick(), 1000);
    }

    listen() {
      document.addEventListener("visibilitychange", () => {
        if (this.enabled) this.beat();
      });
      // Also as soon as a video starts to play, at most once a second.
      let lastPlaying = 0;
      for (const video of document.querySelectorAll("#review-video, #live-video")) {
        video.addEventListener("playing", () => {
          if (!this.enabled || performance.now() - lastPlaying < 1000) return;
          lastPlaying = performance.now();
          this.beat();
        });
      }
    }

    beat() {
      this.observeProgress();
      const { video, expectPlayback, transition } = this.watch.shown();
      const body = {
        hidden: document.hidden,
        expectPlayback,
        progressAgeSeconds: Math.round((performance.now() - this.progressAt) / 100) / 10,
        eventLoopDelayMs: Math.round(this.lateness),
      };
      if (transition) body.transition = transition;
      if (video) Object.assign(body, playbackOf(video));
      apiRequest("POST", "/api/v1/device/desktop/support/heartbeat", { body, screen: true }).catch(() => {});
    }

    // Beats only while the page is the table's local monitor.
    enable(on) {
      if (on === this.enabled) return;
      this.enabled = on;
      clearInterval(this.timer);
      this.timer = null;
      if (!on) return;
      this.beat();
      this.timer = setInterval(() => this.beat(), HEARTBEAT_MS);
    }
  }

  // How a video element plays, as the heartbeat reports it.
  function playbackOf(video) {
    const playback = {
      currentTime: video.currentTime,
      readyState: video.readyState,
      networkState: video.networkState,
      videoWidth: video.videoWidth,
      videoHeight: video.videoHeight,
      paused: video.paused,
      seeking: video.seeking,
    };
    const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
    if (quality) {
      playback.droppedFrames = quality.droppedVideoFrames;
      playback.totalFrames = quality.totalVideoFrames;
    }
    return playback;
  }

  // --- support alerts of the table's own touch monitor -----------------------
  // When the venue chose the consent mode "ask", the table server offers its
  // recent critical health events; the monitor shows them as an invitation
  // to prepare a support report, which only a person ever does. Nothing is
  // shown in the other modes, and a failed reading shows nothing.

  const ALERTS_MS = 30000;
  const SUPPORT_INVITATION =
    "La mesa detectó un problema grave. Si algo no funciona bien, prepara un reporte para soporte: lo revisas antes de que salga.";

  function supportAlerts() {
    let enabled = false;
    let timer = null;

    function render(alerts) {
      $("support-invitation").hidden = alerts.length === 0;
      showIn("support-invitation-text", alerts.length ? SUPPORT_INVITATION : "");
      $("support-alerts").replaceChildren(
        ...alerts.map((alert) => {
          const item = document.createElement("li");
          item.dataset.code = alert.code;
          item.textContent = `${alert.code} · ${PageTime.time(alert.at)}`;
          return item;
        }),
      );
    }

    async function read() {
      try {
        const answer = await apiRequest("GET", "/api/v1/device/desktop/support/alerts", { screen: true });
        render(Array.isArray(answer.alerts) ? answer.alerts : []);
      } catch {
        render([]);
      }
    }

    return {
      // Reads only while the page is the table's local monitor.
      enable(on) {
        if (on === enabled) return;
        enabled = on;
        clearInterval(timer);
        timer = null;
        if (!on) {
          render([]);
          return;
        }
        read();
        timer = setInterval(read, ALERTS_MS);
      },
    };
  }

  // --- the kiosk of the table's own computer ---------------------------------
  // The desktop opens the table page full screen as
  // "/mesa#desktop=<launch token>&windowControl=<{"port", "key"} as JSON>".
  // The fragment leaves the address at once, so that neither a reload nor
  // the history offers the spent token again; this tab's session storage
  // keeps that it is the kiosk and where its window control listens, so that
  // a reload still knows both.

  const KIOSK = "zivora-kiosk";
  const WINDOW_CONTROL = "zivora-window-control";

  function parseWindowControl(text) {
    try {
      const { port, key } = JSON.parse(text);
      if (Number.isInteger(port) && port > 0 && port < 65536 && typeof key === "string" && key) {
        return { port, key };
      }
    } catch {
      // absent or not JSON
    }
    return null;
  }

  // The launch token of the address, or null when it has none.
  function takeDesktopFragment() {
    const fragment = new URLSearchParams(window.location.hash.slice(1));
    const token = fragment.get("desktop");
    if (token === null) return null;
    history.replaceState(history.state, "", window.location.pathname + window.location.search);
    sessionStorage.setItem(KIOSK, "1");
    const control = parseWindowControl(fragment.get("windowControl"));
    if (control) sessionStorage.setItem(WINDOW_CONTROL, JSON.stringify(control));
    else sessionStorage.removeItem(WINDOW_CONTROL);
    return token;
  }

  // Closes the kiosk window, politely or by force, through the desktop's
  // window control; a kiosk opened without it asks the table server, which
  // can only close it politely.
  async function closeKiosk(force) {
    const control = parseWindowControl(sessionStorage.getItem(WINDOW_CONTROL));
    if (!control) {
      try {
        await apiRequest("POST", "/api/v1/device/desktop/exit", { screen: true });
      } catch (failure) {
        // The table closes only its monitor, which an unpaired kiosk is not.
        throw failure.status === 401 ? new ApiFailure(401, KIOSK_UNPAIRED) : failure;
      }
      return;
    }
    let answer;
    try {
      answer = await PageRequest.json(`http://127.0.0.1:${control.port}/${force ? "force" : "close"}`, {
        method: "POST",
        cache: "no-store",
        headers: { Authorization: `Bearer ${control.key}` },
      });
    } catch {
      throw new ApiFailure(0, KIOSK_UNREACHABLE);
    }
    const { value } = answer;
    if (!answer.ok) {
      const message = value && typeof value.error === "string" && value.error ? value.error : `Error ${answer.status}`;
      // Only the window control offers the forced close.
      throw Object.assign(new ApiFailure(answer.status, message), { forcible: answer.status === 409 });
    }
  }

  // --- table page ------------------------------------------------------------

  // What the table page knows and does: which of the two ways it reaches the
  // table (unknown until the server answers the panel's connection), the
  // last reading of the table and what is under way.
  class TablePage {
    constructor() {
      this.panel = panelAccess();
      this.screen = screenAccess();
      this.watch = watchViews();
      this.heartbeat = new PlaybackHeartbeat(this.watch);
      this.alerts = supportAlerts();
      const desktopToken = takeDesktopFragment();
      // The kiosk is the table's touch monitor, never its administration
      // panel, even on the table's own computer.
      this.kiosk = sessionStorage.getItem(KIOSK) === "1";
      // Why the kiosk could not become the monitor, shown if it is unpaired.
      this.kioskNote = "";
      this.redeemed =
        desktopToken === null
          ? Promise.resolve()
          : apiRequest("POST", "/api/v1/device/local", { body: { token: desktopToken }, screen: true }).catch(
              (failure) => {
                this.kioskNote = failure.message;
              },
            );
      this.closing = false;
      this.access = null;
      this.view = null;
      // "connected" once the last reading of the table worked; until then the
      // recording's state is unknown and the page says so. A screen whose
      // credential is refused is "unpaired".
      this.link = "connecting";
      this.busy = false;
      // A recording order the table gave no answer to, until the readings
      // tell whether it was done.
      this.unsettled = null;
      // What the readings told of it, on show for the session it spoke of,
      // a few readings long.
      this.settledNote = null;
      this.clipping = false;
      // A failed reading is shown until a reading works again; the message
      // of a failed action stays until the next action.
      this.readFailed = false;
      this.updating = false;
    }

    render() {
      this.renderRecording();
      this.renderSections();
    }

    // The recording's state, time and buttons.
    renderRecording() {
      const { view, busy } = this;
      const known = this.link === "connected";
      const current = known ? view.current : null;
      const status = !known ? this.link : current ? current.status : "none";
      const standalone = !known || view.standalone;
      const state = $("recording-state");
      state.dataset.status = status;
      state.textContent = (known ? STATUS_TEXT[status] : CONNECTION_TEXT[status]) || status;
      $("recorded-time").textContent = known ? duration(current ? current.recordedSeconds : 0) : "—";
      // In the players' words, with what to do for it.
      const note = RecordingNote(current);
      $("recording-detail").textContent = note.detail;
      showIn("recording-hint", note.hint);
      // A Center that may record starts again what the person here ends:
      // the page says who records, so that the new start is no surprise.
      const live = current && ["starting", "recording"].includes(current.status);
      $("center-note").hidden = !(live && current.centerCapture === true);
      const startButton = $("start-recording");
      const closeButton = $("close-recording");
      startButton.disabled = busy || !known || !view.canStart || Boolean(current && LIVE.has(current.status));
      closeButton.disabled = busy || !current || !CLOSABLE.has(current.status);
      startButton.hidden = !standalone;
      closeButton.hidden = !standalone;
      $("control-note").hidden = standalone;
      $("clip-last").disabled = this.clipping || !current;
    }

    // What the page offers for what this browser is: a paired screen, the
    // table's own monitor or the local panel.
    renderSections() {
      const { access, view } = this;
      const known = this.link === "connected";
      const unpaired = this.link === "unpaired";
      if (known) {
        $("table-name").textContent = view.name;
        document.title = `${view.name} · Korvane Zivora Z9Q`;
      } else if (unpaired) {
        $("table-name").textContent = "Pantalla de mesa";
      }
      const pairingShown = !$("pairing").hidden;
      $("pairing").hidden = !unpaired;
      // The keypad and the table's screen are two screens: each opens at its
      // top, without the room the on-screen keyboard took for the name.
      if (pairingShown !== unpaired) {
        touchKeyboard.dismiss();
        window.scrollTo(0, 0);
      }
      for (const section of document.querySelectorAll(".paired-only")) section.hidden = unpaired;
      $("admin-link").hidden = !access || access.screen;
      // The table's own monitor is never unpaired from its own screen.
      $("screen-actions").hidden = !access || !access.screen || unpaired || !view || view.localMonitor;
      $("disconnect").disabled = this.busy || !known;
      // The kiosk's way out stays whatever its pairing, and while the table
      // does not answer: its window control is another program, and closes
      // it all the same. Its updates page is the monitor's alone.
      const kiosk = this.kiosk || Boolean(view && view.localMonitor);
      $("kiosk-actions").hidden = !kiosk;
      $("kiosk-updates").hidden = unpaired;
      document.querySelector(".table-screen").toggleAttribute("data-kiosk", kiosk);
      this.heartbeat.enable(known && view.localMonitor);
      $("monitor-support").hidden = !known || !view.localMonitor;
      this.alerts.enable(known && view.localMonitor);
      $("kiosk-exit").disabled = this.closing;
      $("kiosk-force").disabled = this.closing;
    }

    // Not the local panel: this computer is not the table's (or the
    // gateway relays it), so it is a table screen.
    async chooseAccess() {
      if (this.kiosk) {
        await this.redeemed;
        return this.screen;
      }
      try {
        await connectPanel();
        return this.panel;
      } catch (failure) {
        if (failure.status === 403) return this.screen;
        throw failure;
      }
    }

    // Back to the keypad, with the server's word on why (never paired,
    // revoked) or the page's own.
    unpair(note) {
      this.link = "unpaired";
      this.view = null;
      this.unsettled = null;
      this.watch.close();
      showMessage("");
      this.noteOrder("");
      showIn("pairing-note", note);
      $("disconnect-confirm").hidden = true;
      $("clip-share").hidden = true;
      $("clip-state").textContent = "";
      this.render();
    }

    async refresh() {
      try {
        this.access ??= await this.chooseAccess();
        this.view = await this.access.view();
        this.link = "connected";
      } catch (failure) {
        if (this.access && this.access.screen && failure.status === 401) {
          this.unpair(this.kioskNote || failure.message);
          return;
        }
        this.link = "disconnected";
        throw failure;
      } finally {
        this.render();
      }
    }

    async update() {
      this.updating = true;
      try {
        await this.refresh();
        if (this.readFailed) showMessage("");
        this.readFailed = false;
        this.ageSettledNote();
        this.settleOrder();
      } catch (failure) {
        this.readFailed = true;
        showFailure(failure);
      } finally {
        this.updating = false;
      }
    }

    // A screen whose credential is refused mid-way goes back to pairing.
    refused(failure) {
      if (this.access && this.access.screen && failure.status === 401) {
        this.unpair(failure.message);
        return true;
      }
      return false;
    }

    // Carries out `order` (ORDERS), whose work answers the session it left.
    // The readings go on meanwhile, so a table that stops answering shows
    // as such within seconds. An order the table gave no answer to may
    // still be done once it answers again: the screen says so until its
    // readings tell what became of it.
    async act(order) {
      const before = this.view.current;
      this.unsettled = null;
      this.noteOrder("");
      this.busy = true;
      this.render();
      try {
        const current = await order.work(this.access, before);
        // A screen unpaired meanwhile has no view left to hold it.
        if (this.view) this.view.current = current;
        this.unsettled = null;
        this.noteOrder("");
        showMessage("");
      } catch (failure) {
        this.readFailed = false;
        if (this.refused(failure)) {
          this.busy = false;
          return;
        }
        if (failure.unanswered) {
          this.unsettled = { order, before, answeredReadings: 0 };
          this.noteOrder(order.unknown);
        }
        showFailure(failure);
      }
      this.busy = false;
      await this.update();
    }

    // After a reading: whether the order left unanswered was done, said
    // once the table has answered a few readings without it.
    settleOrder() {
      const { unsettled } = this;
      if (!unsettled || this.link !== "connected") return;
      const done = unsettled.order.done(unsettled.before, this.view.current);
      unsettled.answeredReadings += 1;
      if (!done && unsettled.answeredReadings < SETTLING_READINGS) return;
      this.unsettled = null;
      this.noteOrder(done ? unsettled.order.landed : unsettled.order.dropped);
      this.settledNote = { session: this.view.current?.id ?? null, readings: 0 };
    }

    // The note of a settled order speaks of the session the screen showed
    // then: it goes once another is shown, or after a few readings.
    ageSettledNote() {
      const note = this.settledNote;
      if (!note || this.link !== "connected") return;
      note.readings += 1;
      if (note.readings >= SETTLED_NOTE_READINGS || (this.view.current?.id ?? null) !== note.session) {
        this.noteOrder("");
      }
    }

    // The line under the recording's state about an order the table did not
    // answer at once; empty when there is none.
    noteOrder(text) {
      this.settledNote = null;
      showIn("order-note", text);
    }
  }

  // The readings after the table answers again within which an order it
  // had no answer for is still taken as on its way.
  const SETTLING_READINGS = 3;
  // The readings, two seconds apart, for which what became of such an order
  // stays on screen.
  const SETTLED_NOTE_READINGS = 5;

  // What the recording buttons ask of the table, and what the screen says of
  // an order that had no answer from it.
  const ORDERS = {
    start: {
      work: (access) => access.start(),
      done: (before, current) => Boolean(current && LIVE.has(current.status) && current.id !== before?.id),
      unknown: "La mesa no respondió a «Iniciar grabación». Esta pantalla dirá si la inició en cuanto vuelva a responder.",
      landed: "La mesa inició la grabación al volver a responder.",
      dropped: "La mesa no inició la grabación: vuelve a pulsar «Iniciar grabación» si la quieres.",
    },
    close: {
      work: (access, session) => access.close(session),
      done: (before, current) => !current || current.id !== before.id || !CLOSABLE.has(current.status),
      unknown:
        "La mesa no respondió a «Finalizar grabación». Esta pantalla dirá si la finalizó en cuanto vuelva a responder.",
      landed: "La mesa finalizó la grabación al volver a responder.",
      dropped: "La mesa no finalizó la grabación: sigue grabando. Vuelve a pulsar «Finalizar grabación» si quieres terminarla.",
    },
  };

  function recordingButtons(page) {
    $("start-recording").addEventListener("click", () => page.act(ORDERS.start));
    $("close-recording").addEventListener("click", () => page.act(ORDERS.close));
  }

  // --- clip of the last seconds: the end of the table's session, its
  // export, then the QR code of its share link. The bar counts these steps;
  // the export tells only when it has ended, so while it runs the bar has
  // no value (the browser's moving bar, never one that looks stuck) and the
  // line counts the time it has taken.

  const CLIP_STEPS = 3;
  const EXPORT_STEP = 2;
  let exportClock = null;

  function showProgress(step, text) {
    clearInterval(exportClock);
    exportClock = null;
    const bar = $("clip-progress");
    bar.max = CLIP_STEPS;
    bar.value = step;
    bar.hidden = false;
    $("clip-state").textContent = `${text} (paso ${step} de ${CLIP_STEPS})`;
  }

  function showExporting(text) {
    showProgress(EXPORT_STEP, text);
    $("clip-progress").removeAttribute("value");
    const started = Date.now();
    const tick = () => {
      const seconds = Math.floor((Date.now() - started) / 1000);
      const elapsed = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
      $("clip-state").textContent = `${text} (paso ${EXPORT_STEP} de ${CLIP_STEPS}) · ${elapsed}`;
    };
    tick();
    exportClock = setInterval(tick, 1000);
  }

  function hideProgress() {
    clearInterval(exportClock);
    exportClock = null;
    $("clip-progress").hidden = true;
  }

  async function waitUntilExported(page, base, cid) {
    for (;;) {
      const clips = await page.access.request("GET", `${base}/clips`);
      const clip = clips.find((c) => c.id === cid);
      if (clip && clip.status !== "exporting") return clip;
      await sleep(CLIP_POLL_MS);
    }
  }

  async function clipLastSeconds(page) {
    $("clip-share").hidden = true;
    showProgress(1, "Buscando los últimos segundos grabados…");
    const session = page.view && page.view.current;
    if (!session) throw new Error("No hay grabación de esta mesa.");
    const base = page.access.sessionPath(session.id);
    const { segments } = await page.access.request("GET", `${base}/timeline`);
    if (!segments.length) throw new Error("Todavía no hay video grabado.");
    const end = segments[segments.length - 1].end;
    const start = Math.max(segments[0].start, end - CLIP_SECONDS);
    showExporting(`Exportando el clip de ${Math.round(end - start)} s…`);
    const clip = await page.access.request("POST", `${base}/clips`, {
      headers: { "Idempotency-Key": randomId() },
      body: { start, end },
    });
    const done = clip.status === "exporting" ? await waitUntilExported(page, base, clip.id) : clip;
    if (done.status !== "ready") throw new Error(done.error || "No se pudo exportar el video.");

    showProgress(3, "Creando el enlace para compartir…");
    showShareLink(await page.access.request("POST", page.access.clipSharePath(clip.id)));
  }

  function showShareLink(answer) {
    $("clip-qr").src = answer.qrPath;
    $("clip-link").href = answer.url;
    $("clip-link").textContent = answer.url;
    $("clip-note").textContent = answer.localOnly
      ? "Este enlace solo abre en esta computadora: configura la dirección de red para compartir con celulares."
      : "Escanea el código con el celular conectado al Wi-Fi del local.";
    $("clip-share").hidden = false;
    $("clip-state").textContent = "Clip listo";
    // The QR is scanned off the screen: the code, its link and its hint come
    // into view whole, however far down the page they are.
    hideProgress();
    $("clip-share").scrollIntoView({ block: "nearest" });
  }

  function clipButton(page) {
    $("clip-last").addEventListener("click", async () => {
      page.clipping = true;
      page.render();
      try {
        await clipLastSeconds(page);
      } catch (failure) {
        if (!page.refused(failure)) $("clip-state").textContent = failure.message;
      } finally {
        hideProgress();
        page.clipping = false;
        page.render();
      }
    });
  }

  // --- pairing: the code on a keypad (or a keyboard), an optional name.

  class PairingKeypad {
    constructor(page) {
      this.page = page;
      this.digits = [];
      this.pairing = false;
      for (let i = 0; i < CODE_LENGTH; i += 1) $("pairing-code").append(document.createElement("span"));
      this.listen();
    }

    renderCode() {
      const { digits } = this;
      const slots = $("pairing-code").children;
      for (let i = 0; i < slots.length; i += 1) slots[i].textContent = digits[i] || "";
      $("pairing-code").dataset.code = digits.join("");
      $("pairing-code").setAttribute("aria-label", `Código: ${digits.join(" ") || "vacío"}`);
      $("pair").disabled = this.pairing || digits.length !== CODE_LENGTH;
      for (const key of $("keypad").querySelectorAll("button")) key.disabled = this.pairing;
    }

    press(key) {
      if (this.pairing) return;
      if (key === "back") this.digits.pop();
      else if (key === "clear") this.digits = [];
      else if (/^[0-9]$/.test(key) && this.digits.length < CODE_LENGTH) this.digits.push(key);
      showIn("pairing-message", "");
      this.renderCode();
    }

    async pair() {
      if (this.pairing || this.digits.length !== CODE_LENGTH) return;
      const { page } = this;
      this.pairing = true;
      this.renderCode();
      const body = { code: this.digits.join("") };
      const name = $("pairing-name").value.trim();
      if (name) body.name = name;
      try {
        await apiRequest("POST", "/api/v1/device/pair", { body, screen: true });
        this.digits = [];
        page.access = page.screen;
        page.link = "connecting";
        showIn("pairing-message", "");
        page.render();
        page.update();
      } catch (failure) {
        // A refused code is typed again from the start; the name stays.
        if (failure.status === 403 || failure.status === 429) this.digits = [];
        showIn("pairing-message", failure.status === 0 ? unansweredText(failure) : failure.message);
      } finally {
        this.pairing = false;
        this.renderCode();
      }
    }

    listen() {
      $("keypad").addEventListener("click", (event) => {
        const key = event.target.closest("button[data-key]");
        if (key) this.press(key.dataset.key);
      });
      $("pairing-form").addEventListener("submit", (event) => {
        event.preventDefault();
        this.pair();
      });
      document.addEventListener("keydown", (event) => {
        if (this.page.link !== "unpaired" || event.target.closest("input, textarea")) return;
        if (/^[0-9]$/.test(event.key)) this.press(event.key);
        else if (event.key === "Backspace") this.press("back");
        else if (event.key === "Enter") this.pair();
        else return;
        event.preventDefault();
      });
    }
  }

  // --- giving up the pairing, after a confirmation.

  function disconnection(page) {
    $("disconnect").addEventListener("click", () => {
      $("disconnect-confirm").hidden = false;
    });
    $("disconnect-cancel").addEventListener("click", () => {
      $("disconnect-confirm").hidden = true;
    });
    $("disconnect-yes").addEventListener("click", async () => {
      page.busy = true;
      page.render();
      try {
        await page.screen.request("POST", "/api/v1/device/disconnect");
        page.busy = false;
        page.unpair("Pantalla desvinculada. Escribe un código nuevo para vincularla otra vez.");
      } catch (failure) {
        page.busy = false;
        if (!page.refused(failure)) showFailure(failure);
        page.render();
      }
    });
  }

  // --- the kiosk's ways out: closing its window (the recording goes on)
  // and its updates page.

  function kioskExit(page) {
    async function exitKiosk(force) {
      page.closing = true;
      page.render();
      try {
        await closeKiosk(force);
        $("kiosk-force").hidden = true;
        showIn("kiosk-note", KIOSK_CLOSING);
      } catch (failure) {
        $("kiosk-force").hidden = !failure.forcible;
        showIn("kiosk-note", failure.message);
      } finally {
        page.closing = false;
        page.render();
      }
    }

    $("kiosk-exit").addEventListener("click", () => exitKiosk(false));
    $("kiosk-force").addEventListener("click", () => exitKiosk(true));
    // The way to the updates page waits for the launch token's redemption:
    // leaving cuts it short, and the token, spent or not, is gone from the
    // address, so the monitor would come back unpaired.
    const updates = $("kiosk-updates");
    updates.addEventListener("click", async (event) => {
      event.preventDefault();
      await page.redeemed;
      window.location.assign(updates.href);
    });
  }

  const page = new TablePage();
  recordingButtons(page);
  clipButton(page);
  const keypad = new PairingKeypad(page);
  disconnection(page);
  kioskExit(page);
  keypad.renderCode();
  page.render();
  page.update();
  setInterval(() => {
    if (!page.updating && page.link !== "unpaired") page.update();
  }, 2000);
})();
