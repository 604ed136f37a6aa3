// The table server's own pages: the requests they all share (the owner and
// storage pages use them too), the table page and the administration page.
//
// On the table's own computer the table page is the local administration
// panel: the server hands out the panel cookie (POST /api/v1/panel/connect)
// and every later POST carries the panel marker header from the same origin.
// Anywhere else the page is a table screen: it pairs once with a code from
// the administration page and from then on uses only the screen routes under
// /api/v1/device/, which the pairing's cookie opens. A screen may stand
// behind the LAN gateway, so the table page loads nothing but this file, its
// style sheet and what the gateway serves itself. The full-screen kiosk that
// the desktop opens on the table's own touch monitor is a screen too: it
// becomes one with the launch token in its address, and may close itself.
"use strict";

class ApiFailure extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// A GET, or a POST with a JSON body and the marker header: the panel's, or
// with `screen` a table screen's. A refusal becomes an ApiFailure carrying
// the server's own text; no answer at all has the status 0.
async function apiRequest(method, path, { body, headers = {}, screen = false, credentials = "same-origin" } = {}) {
  const options = { method, credentials, cache: "no-store", headers: { ...headers } };
  if (method === "POST") {
    options.headers[screen ? "X-Rur-Device" : "X-Rur-Panel"] = "1";
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body || {});
  }
  let answer;
  try {
    answer = await fetch(path, options);
  } catch {
    throw new ApiFailure(0, "No hay conexión con el servidor de la mesa.");
  }
  const value = await answer.json().catch(() => null);
  if (!answer.ok) {
    // The LAN gateway's own refusals carry their reason on the status line.
    const message =
      value && typeof value.error === "string" ? value.error : answer.statusText || `Error ${answer.status}`;
    throw new ApiFailure(answer.status, message);
  }
  return value;
}

// A screen's POST whose answer is a file, offered to the browser as a
// download named `fileName` once it has been read whole; a refusal becomes
// an ApiFailure as in apiRequest.
async function apiDownload(path, body, fileName) {
  let answer;
  try {
    answer = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      cache: "no-store",
      headers: { "X-Rur-Device": "1", "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch {
    throw new ApiFailure(0, "No hay conexión con el servidor de la mesa.");
  }
  if (!answer.ok) {
    const value = await answer.json().catch(() => null);
    throw new ApiFailure(answer.status, value && typeof value.error === "string" ? value.error : `Error ${answer.status}`);
  }
  const address = URL.createObjectURL(await answer.blob());
  const link = document.createElement("a");
  link.href = address;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 60000);
}

// A number of bytes as the pages write every size: decimal units and the
// venue's decimal point, at most one decimal ("12.4 KB", "52 GB").
function byteSize(count) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Number(count);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toLocaleString("es-MX", { maximumFractionDigits: 1 })} ${units[unit]}`;
}

// The message and notice lines of a settings page: a refusal shows the
// server's text in the one, a success its text in the other, never both.
function pageMessages(message, notice) {
  const show = (element, text) => {
    element.textContent = text || "";
    element.hidden = !text;
  };
  return {
    show,
    report(error) {
      show(notice, "");
      show(message, error.message);
    },
    done(text) {
      show(message, "");
      show(notice, text);
    },
  };
}

// The update status as both update pages show it, the administrator's and
// the local monitor's, into those of the elements below that the page has.
// The release notes are the publisher's words: always text, never markup.
const updateStatus = (() => {
  const PHASES = {
    unconfigured: "Sin configurar",
    idle: "Sin novedades",
    checking: "Buscando actualizaciones",
    available: "Hay una versión nueva",
    current: "Al día",
    downloading: "Descargando",
    ready: "Descargada y verificada",
    waiting: "Instalación programada",
    installing: "Instalando",
    error: "Error",
  };
  const STAGES = { check: "consulta", download: "descarga", install: "instalación", prepare: "preparación" };
  // The phases that move on by themselves: the pages look again soon.
  const MOVING = new Set(["checking", "downloading", "waiting", "installing"]);

  const $ = (id) => document.getElementById(id);
  function put(id, text) {
    const element = $(id);
    if (element) element.textContent = text;
  }
  function reveal(id, text) {
    const element = $(id);
    if (!element) return;
    element.textContent = text || "";
    element.hidden = !text;
  }
  function when(value) {
    const date = new Date(value);
    return value && !Number.isNaN(date.getTime()) ? date.toLocaleString("es-MX") : "—";
  }

  function progress(status) {
    const block = $("progress-block");
    if (!block) return;
    const downloaded = Number.isInteger(status.downloaded) ? status.downloaded : 0;
    const total = Number.isInteger(status.total) && status.total > 0 ? status.total : 0;
    block.hidden = status.phase !== "downloading";
    const bar = $("progress");
    if (total) {
      bar.max = total;
      bar.value = Math.min(downloaded, total);
      put("progress-text", `${byteSize(downloaded)} de ${byteSize(total)} (${Math.floor((downloaded * 100) / total)} %)`);
    } else {
      bar.removeAttribute("value");
      put("progress-text", downloaded ? byteSize(downloaded) : "");
    }
  }

  function render(status) {
    put("version", status.version || "—");
    put("phase", PHASES[status.phase] || status.phase || "—");
    put("available-version", status.availableVersion || "—");
    put("checked-at", when(status.checkedAt));
    put("last-attempt", when(status.lastAttemptAt));
    reveal("status-message", status.message);
    reveal("busy-reason", status.phase === "waiting" ? status.busyReason : "");
    const stage = STAGES[status.errorStage] || status.errorStage;
    reveal(
      "error-detail",
      status.phase === "error" && status.errorCode ? `Código ${status.errorCode}${stage ? ` (${stage})` : ""}` : "",
    );
    progress(status);
    const notes = typeof status.notes === "string" ? status.notes : "";
    const notesBlock = $("notes-block");
    if (notesBlock) {
      notesBlock.hidden = !notes || !status.availableVersion;
      $("notes").textContent = notes;
    }
  }

  return { render, moving: (phase) => MOVING.has(phase) };
})();

(() => {
  const LIVE = new Set(["starting", "recording", "closing", "interrupted"]);
  const CLOSABLE = new Set(["starting", "recording", "interrupted"]);
  const STATUS_TEXT = {
    none: "Sin grabación en curso",
    starting: "Iniciando grabación…",
    recording: "Grabando",
    closing: "Finalizando grabación…",
    interrupted: "Grabación interrumpida",
    closed: "Grabación finalizada",
    failed: "No se pudo grabar",
  };
  const EVENT_TEXT = {
    "session.start_requested": "Inicio solicitado",
    "session.recording_started": "Grabación iniciada",
    "session.recording_failed": "No se pudo iniciar la grabación",
    "session.recording_interrupted": "Grabación interrumpida",
    "session.recovery_requested": "Reanudación solicitada",
    "session.automatic_reconnection_requested": "Reconexión automática",
    "session.automatic_reconnection_failed": "Falló la reconexión automática",
    "session.reconnection_requires_review": "Reconexión pendiente de revisión",
    "session.closed": "Grabación finalizada",
  };
  // What the table page shows instead of a recording state while it cannot
  // read the table, or while the screen is not paired.
  const CONNECTION_TEXT = {
    connecting: "Conectando con la mesa…",
    disconnected: "Sin conexión con la mesa",
    unpaired: "Pantalla sin vincular",
  };
  const NOT_LOCAL =
    "Esta pantalla solo controla la grabación desde la computadora de la mesa.";
  const OFFLINE_HELP =
    "Comprueba que el programa de la mesa esté abierto; esta pantalla se vuelve a conectar sola.";
  const NO_PANEL_COOKIE =
    "El navegador no guardó la conexión de esta pantalla: permite las cookies de esta dirección y vuelve a cargar la página.";
  const KIOSK_UNREACHABLE =
    "No hay conexión con el programa de la mesa para cerrar la pantalla. Para cerrar esta ventana usa Alt + F4.";
  const KIOSK_CLOSING = "Cerrando la pantalla… La grabación continúa.";
  const CODE_LENGTH = 8;
  const CLIP_SECONDS = 15;
  const CLIP_POLL_MS = 1000;

  // --- server access --------------------------------------------------------

  async function request(method, path, options) {
    try {
      return await apiRequest(method, path, options);
    } catch (failure) {
      // The panel cookie may have expired (a screen left open all day): the
      // next request connects again.
      if (failure.status === 401) connected = null;
      throw failure;
    }
  }

  let connected = null;
  // The panel cookie lasts eight hours; it is asked for once per page and
  // again after a refusal for want of credentials.
  function connectPanel() {
    if (!connected) {
      connected = request("POST", "/api/v1/panel/connect").catch((failure) => {
        connected = null;
        throw failure.status === 403 ? new ApiFailure(403, NOT_LOCAL) : failure;
      });
    }
    return connected;
  }

  // A random identifier; crypto.randomUUID needs a secure context, which a
  // LAN address is not.
  function randomId() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // --- formatting ------------------------------------------------------------

  function duration(seconds) {
    const total = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return `${h}:${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
  }

  const dateFormat = new Intl.DateTimeFormat("es", { dateStyle: "short", timeStyle: "medium" });
  function when(value) {
    if (value === null || value === undefined || value === "") return "—";
    // ISO text, or Unix seconds.
    const date = new Date(typeof value === "number" ? value * 1000 : value);
    return Number.isNaN(date.getTime()) ? String(value) : dateFormat.format(date);
  }


  // Counts the messages shown, so that an explanation that arrives late does
  // not replace a newer message.
  let shown = 0;
  function showMessage(text) {
    shown += 1;
    const box = $("message");
    box.textContent = text || "";
    box.hidden = !text;
  }

  function showIn(id, text) {
    const box = $(id);
    box.textContent = text || "";
    box.hidden = !text;
  }

  // A refusal says how to get connected. For want of credentials that is the
  // owner's login when the server demands it (the link brings the browser
  // back to this page), otherwise the panel cookie the browser did not keep.
  async function showFailure(failure) {
    if (failure.status === 0) {
      showMessage(`${failure.message} ${OFFLINE_HELP}`);
      return;
    }
    if (failure.status !== 401) {
      showMessage(failure.message);
      return;
    }
    const ticket = shown;
    const owner = await apiRequest("GET", "/api/v1/owner/status").catch(() => null);
    if (shown !== ticket) return;
    if (owner && (!owner.required || owner.authenticated)) {
      showMessage(NO_PANEL_COOKIE);
      return;
    }
    showMessage(failure.message);
    const link = document.createElement("a");
    link.id = "owner-login";
    link.href = `/propietario?returnTo=${encodeURIComponent(window.location.pathname)}`;
    link.textContent = "Entrar como ADM";
    $("message").append(" ", link);
  }

  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  // --- what the table page reads and does, as panel or as screen -------------

  // The local panel: the administration API with the panel cookie.
  function panelAccess() {
    let tableId = null;
    let tableName = null;
    const act = async (method, path, options) => {
      await connectPanel();
      return request(method, path, options);
    };
    // The panel cookie lapses on a screen left open all day: it is renewed
    // at once, and the reading tried once more.
    async function read(path) {
      await connectPanel();
      try {
        return await request("GET", path);
      } catch (failure) {
        if (failure.status !== 401) throw failure;
        await connectPanel();
        return request("GET", path);
      }
    }
    return {
      screen: false,
      request: act,
      async view() {
        if (!tableId) {
          const tables = await read("/api/v1/tables");
          tableId = tables.length ? tables[0].id : null;
          tableName = tables.length ? tables[0].name || tables[0].id : null;
        }
        const sessions = await read("/api/v1/sessions");
        const mine = sessions.filter((s) => s.table_id === tableId);
        return {
          name: tableName || "Mesa",
          canStart: Boolean(tableId),
          standalone: true,
          current: mine.find((s) => LIVE.has(s.status)) || mine[0] || null,
        };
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
  const terminalRead = (path) => apiRequest("GET", `${terminal}${path}`, { credentials: "include" });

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
  function reviewView() {
    const video = $("review-video");
    const scrubber = $("review-scrubber");
    const player = new Player(video);
    let active = false;
    let timer = null;
    let session = null;
    let parts = [];
    // The window on screen.
    let playing = null;
    let dragging = false;
    let asking = 0;
    // Each window asked for; only the newest may still fall back to MP4.
    let attempt = 0;
    let hlsLimit = null;
    // Continuous playback gave way to MP4 once: the review stays with MP4
    // until the format is chosen again or the review reopens.
    let hlsGaveUp = false;
    // The last window asked for was refused: its message stays on screen.
    let windowRefused = false;
    // The attempt whose source the video element holds, and the one whose
    // first picture it has shown.
    let loaded = 0;
    let pictured = 0;

    const say = (text) => {
      $("review-state").textContent = text;
    };
    const first = () => (parts.length ? parts[0].start : 0);
    const last = () => (parts.length ? parts[parts.length - 1].end : 0);
    const format = () => $("review-format").value;
    const latest = () =>
      parts.length ? Math.max(first(), parts[parts.length - 1].start - REVIEW_LATEST_LEAD) : undefined;

    function renderScrubber() {
      scrubber.min = String(first());
      scrubber.max = String(last());
      scrubber.disabled = !parts.length;
      $("review-back").disabled = !parts.length;
      $("review-latest").disabled = !parts.length;
      if (!dragging && playing) scrubber.value = String(playing.start + video.currentTime);
      $("review-position").textContent = `${duration(scrubber.value)} / ${duration(last())}`;
    }

    async function poll() {
      timer = null;
      try {
        if (!session) {
          const [summary] = await terminalRead("/api/table-review/sessions");
          if (!active) return;
          if (!summary) {
            parts = [];
            say("Todavía no hay una grabación de esta mesa.");
          }
          session = summary || null;
        }
        if (session) {
          const query = new URLSearchParams({
            sessionId: session.id,
            after: String(parts.length),
            // The DVR prepares its parts for continuous playback only.
            format: format() === "hls" ? "hls" : "original",
          });
          const answer = await terminalRead(`/api/table-review/timeline?${query}`);
          if (!active) return;
          parts = answer.reset ? answer.segments : parts.concat(answer.segments);
          if (!parts.length) say("Espera a que haya video grabado.");
          else if (!playing && !asking && !windowRefused) say("Elige un momento de la partida.");
        }
      } catch (failure) {
        if (!active) return;
        // Another game began (403), or there is none any longer (404): the
        // next reading starts from the table's newest session.
        session = null;
        parts = [];
        say(failure.message);
      }
      renderScrubber();
      if (active) timer = setTimeout(poll, REVIEW_POLL_MS);
    }

    // HLS that has not shown a picture by now, or broke before it did,
    // gives way to the MP4 window of the same moment.
    function fallBack(mine, at) {
      if (mine !== attempt || !active || pictured === mine) return;
      hlsGaveUp = true;
      // The stalled stream asks the table for nothing more.
      player.stop();
      show(at, { kind: "mp4", note: HLS_FALLBACK });
    }

    async function show(at, { kind = hlsGaveUp ? "mp4" : format(), note = "" } = {}) {
      if (!session) return;
      const ticket = ++asking;
      const mine = ++attempt;
      windowRefused = false;
      clearTimeout(hlsLimit);
      if (kind === "hls") hlsLimit = setTimeout(() => fallBack(mine, at), HLS_START_LIMIT_MS);
      say(note || "Preparando la repetición…");
      const query = new URLSearchParams({ sessionId: session.id, format: kind });
      if (at !== undefined) query.set("at", at.toFixed(3));
      try {
        const cut = await terminalRead(`/api/table-review/window?${query}`);
        if (ticket !== asking || !active) return;
        const offset = Math.max(0, (at ?? cut.start) - cut.start);
        playing = cut;
        video.dataset.window = cut.id;
        video.dataset.kind = kind;
        loaded = mine;
        if (kind === "hls") {
          await player.playHls(`${terminal}${cut.url}`, {
            offset,
            onBroken: () => {
              if (pictured !== mine) fallBack(mine, at);
              else if (mine === attempt) say("La repetición se interrumpió: elige el momento otra vez.");
            },
          });
        } else {
          player.playFile(`${terminal}${cut.url}`, offset);
        }
        say(`${note ? `${note} ` : ""}Repetición desde ${duration(at ?? cut.start)}`);
      } catch (failure) {
        if (ticket === asking && active) {
          windowRefused = true;
          say(failure.message);
        }
      } finally {
        if (ticket === asking) asking = 0;
        renderScrubber();
      }
    }

    scrubber.addEventListener("input", () => {
      dragging = true;
      renderScrubber();
    });
    scrubber.addEventListener("change", () => {
      dragging = false;
      show(Number(scrubber.value));
    });
    $("review-back").addEventListener("click", () =>
      show(Math.max(first(), Number(scrubber.value) - REVIEW_STEP_BACK)),
    );
    $("review-latest").addEventListener("click", () => show(latest()));
    $("review-format").addEventListener("change", () => {
      hlsGaveUp = false;
      if (playing) show(Number(scrubber.value));
    });
    video.addEventListener("timeupdate", renderScrubber);
    video.addEventListener("loadeddata", () => {
      pictured = loaded;
    });
    video.addEventListener("ended", () => {
      if (playing && last() - playing.end > REVIEW_FOLLOW_MARGIN) show(playing.end);
    });

    return {
      open() {
        active = true;
        poll();
      },
      close() {
        active = false;
        asking = 0;
        attempt += 1;
        hlsGaveUp = false;
        windowRefused = false;
        clearTimeout(timer);
        clearTimeout(hlsLimit);
        timer = null;
        player.stop();
        playing = null;
        delete video.dataset.window;
      },
    };
  }

  // The table camera with the screen's own delay: the replay service says
  // how many seconds of video are still missing for it, then the delayed
  // playlist plays.
  function liveView() {
    const video = $("live-video");
    const delayInput = $("live-delay");
    const player = new Player(video);
    let active = false;
    let timer = null;
    let generation = 0;

    const say = (text, status) => {
      $("live-state").textContent = text;
      video.dataset.status = status;
    };
    const delay = () => Number(delayInput.value);

    function schedule(ms) {
      clearTimeout(timer);
      timer = setTimeout(check, ms);
    }

    async function check() {
      timer = null;
      const ticket = generation;
      const seconds = delay();
      try {
        const status = await terminalRead(`/device-live/status?delay=${seconds}`);
        if (!active || ticket !== generation) return;
        if (!status.ready) {
          say(
            status.waitSeconds > 0
              ? `Acumulando video para el desfase: faltan ${status.waitSeconds} s`
              : "Preparando el video en vivo…",
            "waiting",
          );
          schedule(LIVE_POLL_MS);
          return;
        }
        await player.playHls(`${terminal}/device-live/live.m3u8?delay=${seconds}`, {
          live: true,
          onBroken: () => {
            if (!active || ticket !== generation) return;
            say("Reconectando video en vivo…", "waiting");
            schedule(LIVE_POLL_MS);
          },
        });
        if (ticket === generation) say(seconds ? `En vivo con ${seconds} s de desfase` : "En vivo", "playing");
      } catch (failure) {
        if (!active || ticket !== generation) return;
        say(failure.message, "failed");
        schedule(3 * LIVE_POLL_MS);
      }
    }

    function restart() {
      generation += 1;
      player.stop();
      if (active) check();
    }

    delayInput.addEventListener("input", () => {
      $("live-delay-value").textContent = `${delay()} s`;
    });
    delayInput.addEventListener("change", restart);

    return {
      open() {
        active = true;
        restart();
      },
      close() {
        active = false;
        clearTimeout(timer);
        timer = null;
        generation += 1;
        player.stop();
        say("", "stopped");
      },
    };
  }

  // The two views as tabs; only the open one reads anything, so a screen
  // that shows neither keeps no live encoder running.
  function watchViews() {
    const views = {
      review: { tab: $("review-tab"), panel: $("review"), view: reviewView(), video: $("review-video") },
      live: { tab: $("live-tab"), panel: $("live"), view: liveView(), video: $("live-video") },
    };
    let open = null;
    // The latest playback transition, for the playback heartbeat.
    let transition = null;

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

    // An open view fills the screen under a strip with the recording's
    // state (style.css), and is brought into view at once.
    const screen = document.querySelector(".table-screen");
    const strip = document.querySelector(".recording");
    const measureStrip = () => screen.style.setProperty("--strip-height", `${strip.offsetHeight}px`);
    new ResizeObserver(measureStrip).observe(strip);
    function watching(on) {
      screen.toggleAttribute("data-watching", on);
      measureStrip();
      if (on) $("watch").scrollIntoView({ block: "start" });
      else window.scrollTo(0, 0);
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

  function playbackHeartbeat(watch) {
    let enabled = false;
    let timer = null;
    // The lateness of a 1 s timer: how busy the page's thread is.
    let lateness = 0;
    let expected = performance.now() + 1000;
    // When the video on show last moved on.
    let shownVideo = null;
    let lastTime = null;
    let progressAt = performance.now();

    function observeProgress() {
      const { video } = watch.shown();
      if (video !== shownVideo || !video || video.currentTime !== lastTime) progressAt = performance.now();
      shownVideo = video;
      lastTime = video ? video.currentTime : null;
    }

    function tick() {
      const now = performance.now();
      lateness = Math.max(0, now - expected);
      expected = now + 1000;
      observeProgress();
      setTimeout(tick, 1000);
    }
    setTimeout(tick, 1000);

    function beat() {
      observeProgress();
      const { video, expectPlayback, transition } = watch.shown();
      const body = {
        hidden: document.hidden,
        expectPlayback,
        progressAgeSeconds: Math.round((performance.now() - progressAt) / 100) / 10,
        eventLoopDelayMs: Math.round(lateness),
      };
      if (transition) body.transition = transition;
      if (video) {
        Object.assign(body, {
          currentTime: video.currentTime,
          readyState: video.readyState,
          networkState: video.networkState,
          videoWidth: video.videoWidth,
          videoHeight: video.videoHeight,
          paused: video.paused,
          seeking: video.seeking,
        });
        const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
        if (quality) {
          body.droppedFrames = quality.droppedVideoFrames;
          body.totalFrames = quality.totalVideoFrames;
        }
      }
      apiRequest("POST", "/api/v1/device/desktop/support/heartbeat", { body, screen: true }).catch(() => {});
    }

    document.addEventListener("visibilitychange", () => {
      if (enabled) beat();
    });
    // Also as soon as a video starts to play, at most once a second.
    let lastPlaying = 0;
    for (const video of document.querySelectorAll("#review-video, #live-video")) {
      video.addEventListener("playing", () => {
        if (!enabled || performance.now() - lastPlaying < 1000) return;
        lastPlaying = performance.now();
        beat();
      });
    }

    return {
      // Beats only while the page is the table's local monitor.
      enable(on) {
        if (on === enabled) return;
        enabled = on;
        clearInterval(timer);
        timer = null;
        if (!on) return;
        beat();
        timer = setInterval(beat, HEARTBEAT_MS);
      },
    };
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
          item.textContent = `${alert.code} · ${new Date(alert.at * 1000).toLocaleTimeString("es-MX")}`;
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
      await apiRequest("POST", "/api/v1/device/desktop/exit", { screen: true });
      return;
    }
    let answer;
    try {
      answer = await fetch(`http://127.0.0.1:${control.port}/${force ? "force" : "close"}`, {
        method: "POST",
        cache: "no-store",
        headers: { Authorization: `Bearer ${control.key}` },
      });
    } catch {
      throw new ApiFailure(0, KIOSK_UNREACHABLE);
    }
    const value = await answer.json().catch(() => null);
    if (!answer.ok) {
      const message = value && typeof value.error === "string" && value.error ? value.error : `Error ${answer.status}`;
      // Only the window control offers the forced close.
      throw Object.assign(new ApiFailure(answer.status, message), { forcible: answer.status === 409 });
    }
  }

  // --- table page ------------------------------------------------------------

  function tablePage() {
    const state = $("recording-state");
    const time = $("recorded-time");
    const detail = $("recording-detail");
    const startButton = $("start-recording");
    const closeButton = $("close-recording");
    const clipButton = $("clip-last");
    const panel = panelAccess();
    const screen = screenAccess();
    const watch = watchViews();
    const heartbeat = playbackHeartbeat(watch);
    const alerts = supportAlerts();
    const desktopToken = takeDesktopFragment();
    // The kiosk is the table's touch monitor, never its administration
    // panel, even on the table's own computer.
    const kiosk = sessionStorage.getItem(KIOSK) === "1";
    // Why the kiosk could not become the monitor, shown if it is unpaired.
    let kioskNote = "";
    const redeemed =
      desktopToken === null
        ? Promise.resolve()
        : apiRequest("POST", "/api/v1/device/local", { body: { token: desktopToken }, screen: true }).catch(
            (failure) => {
              kioskNote = failure.message;
            },
          );
    let closing = false;
    // Which of the two this browser is: unknown until the server answers
    // the panel's connection.
    let access = null;
    let view = null;
    // "connected" once the last reading of the table worked; until then the
    // recording's state is unknown and the page says so. A screen whose
    // credential is refused is "unpaired".
    let link = "connecting";
    let busy = false;
    let clipping = false;

    function render() {
      const known = link === "connected";
      const unpaired = link === "unpaired";
      const current = known ? view.current : null;
      const status = !known ? link : current ? current.status : "none";
      const standalone = !known || view.standalone;
      state.dataset.status = status;
      state.textContent = (known ? STATUS_TEXT[status] : CONNECTION_TEXT[status]) || status;
      time.textContent = known ? duration(current ? current.recordedSeconds : 0) : "—";
      detail.textContent = current && current.error ? current.error : "";
      startButton.disabled = busy || !known || !view.canStart || Boolean(current && LIVE.has(current.status));
      closeButton.disabled = busy || !current || !CLOSABLE.has(current.status);
      startButton.hidden = !standalone;
      closeButton.hidden = !standalone;
      $("control-note").hidden = standalone;
      clipButton.disabled = clipping || !current;
      if (known) {
        $("table-name").textContent = view.name;
        document.title = `${view.name} · Korvane Zivora Z9Q`;
      }
      else if (unpaired) $("table-name").textContent = "Pantalla de mesa";
      $("pairing").hidden = !unpaired;
      for (const section of document.querySelectorAll(".paired-only")) section.hidden = unpaired;
      $("admin-link").hidden = !access || access.screen;
      // The table's own monitor is never unpaired from its own screen.
      $("screen-actions").hidden = !access || !access.screen || unpaired || !view || view.localMonitor;
      $("disconnect").disabled = busy || !known;
      $("kiosk-actions").hidden = !known || !view.localMonitor;
      heartbeat.enable(known && view.localMonitor);
      $("monitor-support").hidden = !known || !view.localMonitor;
      alerts.enable(known && view.localMonitor);
      $("kiosk-exit").disabled = closing;
      $("kiosk-force").disabled = closing;
    }

    // Not the local panel: this computer is not the table's (or the
    // gateway relays it), so it is a table screen.
    async function chooseAccess() {
      if (kiosk) {
        await redeemed;
        return screen;
      }
      try {
        await connectPanel();
        return panel;
      } catch (failure) {
        if (failure.status === 403) return screen;
        throw failure;
      }
    }

    // Back to the keypad, with the server's word on why (never paired,
    // revoked) or the page's own.
    function unpair(note) {
      link = "unpaired";
      view = null;
      watch.close();
      showMessage("");
      showIn("pairing-note", note);
      $("disconnect-confirm").hidden = true;
      $("clip-share").hidden = true;
      $("clip-state").textContent = "";
      render();
    }

    async function refresh() {
      try {
        access ??= await chooseAccess();
        view = await access.view();
        link = "connected";
      } catch (failure) {
        if (access && access.screen && failure.status === 401) {
          unpair(kioskNote || failure.message);
          return;
        }
        link = "disconnected";
        throw failure;
      } finally {
        render();
      }
    }

    // A failed reading is shown until a reading works again; the message of
    // a failed action stays until the next action.
    let readFailed = false;
    let updating = false;
    async function update() {
      updating = true;
      try {
        await refresh();
        if (readFailed) showMessage("");
        readFailed = false;
      } catch (failure) {
        readFailed = true;
        showFailure(failure);
      } finally {
        updating = false;
      }
    }

    // A screen whose credential is refused mid-way goes back to pairing.
    function refused(failure) {
      if (access && access.screen && failure.status === 401) {
        unpair(failure.message);
        return true;
      }
      return false;
    }

    async function act(work) {
      busy = true;
      render();
      try {
        await work();
        showMessage("");
      } catch (failure) {
        readFailed = false;
        if (refused(failure)) {
          busy = false;
          return;
        }
        showFailure(failure);
      }
      busy = false;
      await update();
    }

    startButton.addEventListener("click", () =>
      act(async () => {
        view.current = await access.start();
      }),
    );

    closeButton.addEventListener("click", () =>
      act(async () => {
        view.current = await access.close(view.current);
      }),
    );

    // --- clip of the last seconds: the end of the table's session, its
    // export, then the QR code of its share link. The export tells only
    // when it has ended, so the bar counts these steps.

    const CLIP_STEPS = 3;
    function showProgress(step, text) {
      const bar = $("clip-progress");
      bar.max = CLIP_STEPS;
      bar.value = step;
      bar.hidden = false;
      $("clip-state").textContent = `${text} (paso ${step} de ${CLIP_STEPS})`;
    }

    async function waitUntilExported(base, cid) {
      for (;;) {
        const clips = await access.request("GET", `${base}/clips`);
        const clip = clips.find((c) => c.id === cid);
        if (clip && clip.status !== "exporting") return clip;
        await sleep(CLIP_POLL_MS);
      }
    }

    async function clipLastSeconds() {
      $("clip-share").hidden = true;
      showProgress(1, "Buscando los últimos segundos grabados…");
      const session = view && view.current;
      if (!session) throw new Error("No hay grabación de esta mesa.");
      const base = access.sessionPath(session.id);
      const { segments } = await access.request("GET", `${base}/timeline`);
      if (!segments.length) throw new Error("Todavía no hay video grabado.");
      const end = segments[segments.length - 1].end;
      const start = Math.max(segments[0].start, end - CLIP_SECONDS);
      showProgress(2, `Exportando el clip de ${Math.round(end - start)} s…`);
      const clip = await access.request("POST", `${base}/clips`, {
        headers: { "Idempotency-Key": randomId() },
        body: { start, end },
      });
      const done = clip.status === "exporting" ? await waitUntilExported(base, clip.id) : clip;
      if (done.status !== "ready") throw new Error(done.error || "No se pudo exportar el video.");

      showProgress(3, "Creando el enlace para compartir…");
      const answer = await access.request("POST", access.clipSharePath(clip.id));
      $("clip-qr").src = answer.qrPath;
      $("clip-link").href = answer.url;
      $("clip-link").textContent = answer.url;
      $("clip-note").textContent = answer.localOnly
        ? "Este enlace solo abre en esta computadora: configura la dirección de red para compartir con celulares."
        : "Escanea el código con el celular conectado al Wi-Fi del local.";
      $("clip-share").hidden = false;
      $("clip-state").textContent = "Clip listo";
    }

    clipButton.addEventListener("click", async () => {
      clipping = true;
      render();
      try {
        await clipLastSeconds();
      } catch (failure) {
        if (!refused(failure)) $("clip-state").textContent = failure.message;
      } finally {
        $("clip-progress").hidden = true;
        clipping = false;
        render();
      }
    });

    // --- pairing: the code on a keypad (or a keyboard), an optional name.

    let digits = [];
    let pairing = false;

    function renderCode() {
      const slots = $("pairing-code").children;
      for (let i = 0; i < slots.length; i += 1) slots[i].textContent = digits[i] || "";
      $("pairing-code").dataset.code = digits.join("");
      $("pairing-code").setAttribute("aria-label", `Código: ${digits.join(" ") || "vacío"}`);
      $("pair").disabled = pairing || digits.length !== CODE_LENGTH;
      for (const key of $("keypad").querySelectorAll("button")) key.disabled = pairing;
    }

    function press(key) {
      if (pairing) return;
      if (key === "back") digits.pop();
      else if (key === "clear") digits = [];
      else if (/^[0-9]$/.test(key) && digits.length < CODE_LENGTH) digits.push(key);
      showIn("pairing-message", "");
      renderCode();
    }

    async function pair() {
      if (pairing || digits.length !== CODE_LENGTH) return;
      pairing = true;
      renderCode();
      const body = { code: digits.join("") };
      const name = $("pairing-name").value.trim();
      if (name) body.name = name;
      try {
        await apiRequest("POST", "/api/v1/device/pair", { body, screen: true });
        digits = [];
        access = screen;
        link = "connecting";
        showIn("pairing-message", "");
        render();
        update();
      } catch (failure) {
        // A refused code is typed again from the start; the name stays.
        if (failure.status === 403 || failure.status === 429) digits = [];
        showIn("pairing-message", failure.status === 0 ? `${failure.message} ${OFFLINE_HELP}` : failure.message);
      } finally {
        pairing = false;
        renderCode();
      }
    }

    for (let i = 0; i < CODE_LENGTH; i += 1) $("pairing-code").append(document.createElement("span"));
    $("keypad").addEventListener("click", (event) => {
      const key = event.target.closest("button[data-key]");
      if (key) press(key.dataset.key);
    });
    $("pairing-form").addEventListener("submit", (event) => {
      event.preventDefault();
      pair();
    });
    document.addEventListener("keydown", (event) => {
      if (link !== "unpaired" || event.target.closest("input, textarea")) return;
      if (/^[0-9]$/.test(event.key)) press(event.key);
      else if (event.key === "Backspace") press("back");
      else if (event.key === "Enter") pair();
      else return;
      event.preventDefault();
    });

    // --- giving up the pairing, after a confirmation.

    $("disconnect").addEventListener("click", () => {
      $("disconnect-confirm").hidden = false;
    });
    $("disconnect-cancel").addEventListener("click", () => {
      $("disconnect-confirm").hidden = true;
    });
    $("disconnect-yes").addEventListener("click", async () => {
      busy = true;
      render();
      try {
        await screen.request("POST", "/api/v1/device/disconnect");
        busy = false;
        unpair("Pantalla desvinculada. Escribe un código nuevo para vincularla otra vez.");
      } catch (failure) {
        busy = false;
        if (!refused(failure)) showFailure(failure);
        render();
      }
    });

    // --- closing the kiosk window; the recording goes on.

    async function exitKiosk(force) {
      closing = true;
      render();
      try {
        await closeKiosk(force);
        $("kiosk-force").hidden = true;
        showIn("kiosk-note", KIOSK_CLOSING);
      } catch (failure) {
        $("kiosk-force").hidden = !failure.forcible;
        showIn("kiosk-note", failure.message);
      } finally {
        closing = false;
        render();
      }
    }

    $("kiosk-exit").addEventListener("click", () => exitKiosk(false));
    $("kiosk-force").addEventListener("click", () => exitKiosk(true));

    renderCode();
    render();
    update();
    setInterval(() => {
      if (!busy && !updating && link !== "unpaired") update();
    }, 2000);
  }

  // --- administration ------------------------------------------------------------

  function administration() {

    async function loadHealth() {
      const health = await request("GET", "/api/v1/health");
      const field = (name) => document.querySelector(`#health [data-field="${name}"]`);
      field("status").textContent = health.status === "ok" ? "En funcionamiento" : health.status;
      field("source").textContent = health.demo
        ? "Imagen de prueba"
        : health.sourceType === "USB" ? "Cámara USB" : "Cámara IP";
      field("freeBytes").textContent = byteSize(health.freeBytes);
      field("mediaStorageAvailable").textContent = health.mediaStorageAvailable
        ? "Disponible"
        : "No disponible: revisa que el disco esté conectado";
    }

    // Where a refusal is shown (and cleared by the next success): the page's
    // message, or the box of the displays' section.
    const pageReport = (failure) => (failure ? showFailure(failure) : showMessage(""));
    const displaysReport = (failure) => showIn("displays-message", failure ? failure.message : "");

    // A button of a row that posts `path`, reports the outcome and then
    // reloads the page's lists.
    function rowAction(td, label, path, className, report) {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = label;
      if (className) button.className = className;
      button.addEventListener("click", async () => {
        button.disabled = true;
        try {
          await connectPanel();
          await request("POST", path);
          report(null);
        } catch (failure) {
          report(failure);
        }
        await load();
      });
      td.appendChild(button);
    }

    function sessionActions(row, session) {
      const td = cell(row, "");
      const base = `/api/v1/sessions/${encodeURIComponent(session.id)}`;
      if (CLOSABLE.has(session.status)) rowAction(td, "Finalizar", `${base}/close`, "danger", pageReport);
      if (session.status === "interrupted") rowAction(td, "Reanudar", `${base}/recover`, "", pageReport);
    }

    // One row per item that `path` lists, in the body `name` of a listing;
    // its note "name-empty" shows when there is none.
    async function loadListing(path, name, fill) {
      const items = await request("GET", path);
      $(name).replaceChildren(
        ...items.map((item) => {
          const row = document.createElement("tr");
          fill(row, item);
          return row;
        }),
      );
      $(`${name}-empty`).hidden = items.length > 0;
    }

    const loadSessions = () =>
      loadListing("/api/v1/sessions", "sessions", (row, session) => {
        row.dataset.session = session.id;
        row.dataset.status = session.status;
        cell(row, session.id.slice(0, 8), "code").title = session.id;
        cell(row, STATUS_TEXT[session.status] || session.status, "status");
        cell(row, when(session.created));
        cell(row, when(session.closed));
        cell(row, duration(session.recordedSeconds));
        cell(row, session.error || (session.mediaAvailable === false ? "Video eliminado por conservación" : ""));
        sessionActions(row, session);
      });

    const loadEvents = () =>
      loadListing("/api/v1/events", "events", (row, event) => {
        row.dataset.kind = event.kind;
        cell(row, String(event.id));
        cell(row, when(event.at));
        cell(row, EVENT_TEXT[event.kind] || event.kind).title = event.kind;
        cell(row, event.session_id ? event.session_id.slice(0, 8) : "—", "code");
        cell(row, event.detail || "");
      });

    // Paired table screens, revoked ones included: the server keeps them.
    const loadDisplays = () =>
      loadListing("/api/v1/devices", "displays", (row, display) => {
        row.dataset.display = display.id;
        row.dataset.revoked = display.revoked ? "1" : "0";
        cell(row, display.name, "name");
        cell(row, when(display.created));
        cell(row, display.revoked ? "Desvinculada" : "Vinculada", "status");
        const td = cell(row, "");
        if (!display.revoked) {
          const path = `/api/v1/devices/${encodeURIComponent(display.id)}/revoke`;
          rowAction(td, "Desvincular", path, "danger", displaysReport);
        }
      });

    // The stored mode is shown until a change is accepted.
    let controlChanging = false;
    function showControlMode(mode) {
      for (const choice of document.querySelectorAll('input[name="control-mode"]')) {
        choice.checked = choice.value === mode;
      }
    }

    async function loadControlMode() {
      const { mode } = await request("GET", "/api/v1/settings/control");
      if (!controlChanging) showControlMode(mode);
    }

    $("control-mode").addEventListener("change", async (event) => {
      const mode = event.target.value;
      controlChanging = true;
      try {
        await connectPanel();
        showControlMode((await request("POST", "/api/v1/settings/control", { body: { mode } })).mode);
        showIn("control-message", "");
      } catch (failure) {
        showIn("control-message", failure.message);
        const stored = await request("GET", "/api/v1/settings/control").catch(() => null);
        showControlMode(stored ? stored.mode : null);
      } finally {
        controlChanging = false;
      }
    });

    // The newest pairing code, with its time left; several may be live, but
    // the page shows the one just issued.
    let codeExpires = 0;
    function renderCode() {
      if (!codeExpires) return;
      const left = Math.ceil(codeExpires - Date.now() / 1000);
      const expired = left <= 0;
      $("issued-code").dataset.expired = expired ? "1" : "0";
      $("issued-expiry").textContent = expired
        ? "Código vencido: genera otro."
        : `Vence en ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
      if (expired) codeExpires = 0;
    }

    $("issue-code").addEventListener("click", async () => {
      $("issue-code").disabled = true;
      try {
        await connectPanel();
        const issued = await request("POST", "/api/v1/devices/pairing", { body: {} });
        $("issued-digits").textContent = `${issued.code.slice(0, 4)} ${issued.code.slice(4)}`;
        $("issued-digits").dataset.code = issued.code;
        codeExpires = Number(issued.expires);
        $("issued-code").hidden = false;
        renderCode();
        displaysReport(null);
      } catch (failure) {
        displaysReport(failure);
      } finally {
        $("issue-code").disabled = false;
      }
    });

    async function load() {
      try {
        await connectPanel();
        const tables = await request("GET", "/api/v1/tables");
        $("table-name").textContent = tables.length ? tables[0].name || tables[0].id : "";
        await Promise.all([loadHealth(), loadSessions(), loadEvents(), loadDisplays(), loadControlMode()]);
        showMessage("");
      } catch (failure) {
        showFailure(failure);
      }
    }

    $("refresh").addEventListener("click", load);
    load();
    setInterval(load, 10000);
    setInterval(renderCode, 1000);
  }

  const page = document.body.dataset.page;
  if (page === "mesa") tablePage();
  else if (page === "admin") administration();
})();
