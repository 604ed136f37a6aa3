// What every page of the table server shares: its requests and their
// refusals (the owner, storage and setup pages use them too), sizes, the
// message lines of a settings page and the update status; and what the table
// page (table.js) and the administration page (admin.js) share: the local
// panel's connection, the words for a recording's state, the page's message
// line and its durations.
//
// On the table's own computer the table page is the local administration
// panel: the server hands out the panel cookie (POST /api/v1/panel/connect)
// and every later POST carries the panel marker header from the same origin.
// Requests and moments go through page-common.js, which every page loads
// first.
"use strict";


// `unanswered`: the table itself gave no answer (none came, or the LAN
// gateway gave up waiting for it), so what was asked may still be done.
// `gateway`: what gave no answer was the table screens' gateway.
class ApiFailure extends Error {
  constructor(status, message, { unanswered = status === 0, gateway = false } = {}) {
    super(message);
    this.status = status;
    this.unanswered = unanswered;
    this.gateway = gateway;
  }
}

const NO_TABLE_SERVER = "No hay conexión con el servidor de la mesa.";
// A screen on the LAN reads the table through the table screens' gateway,
// and the table's own monitor its review and live view: when the gateway
// itself gives no answer, the screen names that hop, not the table's
// program, which may well be running.
const NO_GATEWAY =
  "No responde el servicio de video de las pantallas de la mesa. Esta pantalla se vuelve a conectar sola.";
// The gateway answers its own /health at once; a gateway at work answers it
// well within this.
const GATEWAY_PROBE_MS = 2000;

// The failure of a request to `path` that got no answer in time. Through
// the gateway that may be the gateway or what stands behind it (the table,
// the replay service): the gateway's own /health tells which. The gateway's
// port is the one the table server writes on the table page's root element.
async function noAnswerFailure(path) {
  const port = document.documentElement.dataset.terminalPort;
  const url = new URL(path, window.location.href);
  const throughGateway = port && (url.port || (url.protocol === "https:" ? "443" : "80")) === port;
  if (!throughGateway) return new ApiFailure(0, NO_TABLE_SERVER);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), GATEWAY_PROBE_MS);
  try {
    // Any answer will do, its body unread: an opaque one from another port too.
    await fetch(`${url.origin}/health`, { mode: "no-cors", cache: "no-store", signal: controller.signal });
    return new ApiFailure(0, NO_TABLE_SERVER);
  } catch {
    return new ApiFailure(0, NO_GATEWAY, { gateway: true });
  } finally {
    clearTimeout(timer);
  }
}

// A GET, or a POST with a JSON body and the marker header: the panel's, or
// with `screen` a table screen's. A refusal becomes an ApiFailure carrying
// the server's own text; no answer at all, or none before the request's
// deadline (`limit` ms, PageRequest's by default), has the status 0.
async function apiRequest(
  method,
  path,
  { body, headers = {}, screen = false, credentials = "same-origin", limit } = {},
) {
  const options = { method, credentials, cache: "no-store", headers: { ...headers } };
  if (method === "POST") {
    options.headers[screen ? "X-Rur-Device" : "X-Rur-Panel"] = "1";
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body || {});
  }
  let answer;
  try {
    answer = await PageRequest.json(path, options, limit);
  } catch {
    throw await noAnswerFailure(path);
  }
  const { value } = answer;
  if (!answer.ok) {
    // The LAN gateway's own refusals carry their reason on the status line.
    const fromTable = value && typeof value.error === "string";
    const message = fromTable ? value.error : answer.statusText || `Error ${answer.status}`;
    throw new ApiFailure(answer.status, message, { unanswered: !fromTable && answer.status >= 502 });
  }
  return value;
}

// A screen's POST whose answer is a file, offered to the browser as a
// download named `fileName` once it has been read whole; a refusal becomes
// an ApiFailure as in apiRequest.
async function apiDownload(path, body, fileName) {
  let file;
  try {
    const answer = await PageRequest.send(path, {
      method: "POST",
      credentials: "same-origin",
      cache: "no-store",
      headers: { "X-Rur-Device": "1", "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!answer.ok) {
      const value = await answer.json().catch(() => null);
      const message = value && typeof value.error === "string" ? value.error : `Error ${answer.status}`;
      throw new ApiFailure(answer.status, message);
    }
    file = await answer.blob();
  } catch (failure) {
    throw failure instanceof ApiFailure ? failure : new ApiFailure(0, NO_TABLE_SERVER);
  }
  const address = URL.createObjectURL(file);
  const link = document.createElement("a");
  link.href = address;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 60000);
}

// A number of bytes as the pages write every size: decimal units and at
// most one decimal ("12,4 KB", "52 GB").
function byteSize(count) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Number(count);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${PageNumber.decimal(value, 1, { trim: true })} ${units[unit]}`;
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
    put("checked-at", PageTime.dateTime(status.checkedAt));
    put("last-attempt", PageTime.dateTime(status.lastAttemptAt));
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

// What the table page and the administration page share.
const localPanel = (() => {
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
  const NOT_LOCAL =
    "Esta pantalla solo controla la grabación desde la computadora de la mesa.";
  const OFFLINE_HELP =
    "Comprueba que el programa de la mesa esté abierto; esta pantalla se vuelve a conectar sola.";
  const NO_PANEL_COOKIE =
    "El navegador no guardó la conexión de esta pantalla: permite las cookies de esta dirección y vuelve a cargar la página.";

  const $ = (id) => document.getElementById(id);

  // --- the panel's connection -------------------------------------------------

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
      // Answered at once, as a reading is; the table page reads the table
      // only once it has come.
      connected = request("POST", "/api/v1/panel/connect", { limit: PageRequest.READ_MS }).catch((failure) => {
        connected = null;
        throw failure.status === 403 ? new ApiFailure(403, NOT_LOCAL) : failure;
      });
    }
    return connected;
  }

  // --- formatting ------------------------------------------------------------

  function duration(seconds) {
    const total = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return `${h}:${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
  }

  // --- the page's message line ------------------------------------------------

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

  // A request that had no answer, and what to do: the gateway's text says
  // it already.
  const unansweredText = (failure) => (failure.gateway ? failure.message : `${failure.message} ${OFFLINE_HELP}`);

  // A refusal says how to get connected. For want of credentials that is the
  // owner's login when the server demands it (the link brings the browser
  // back to this page), otherwise the panel cookie the browser did not keep.
  async function showFailure(failure) {
    if (failure.status === 0) {
      showMessage(unansweredText(failure));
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

  return {
    LIVE,
    CLOSABLE,
    STATUS_TEXT,
    $,
    request,
    connectPanel,
    duration,
    showMessage,
    showIn,
    showFailure,
    unansweredText,
  };
})();
