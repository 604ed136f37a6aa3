// Table screen and administration page of the table server.
//
// Both pages act as the local administration panel: on this computer the
// server hands out the panel cookie (POST /api/v1/panel/connect), and every
// later POST carries the panel marker header from the same origin.
"use strict";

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
  // What the table screen shows instead of a recording state while it cannot
  // read the table.
  const CONNECTION_TEXT = {
    connecting: "Conectando con la mesa…",
    disconnected: "Sin conexión con la mesa",
  };
  const NOT_LOCAL =
    "Esta pantalla solo controla la grabación desde la computadora de la mesa.";
  const OFFLINE_HELP =
    "Comprueba que el programa de la mesa esté abierto; esta pantalla se vuelve a conectar sola.";
  const NO_PANEL_COOKIE =
    "El navegador no guardó la conexión de esta pantalla: permite las cookies de esta dirección y vuelve a cargar la página.";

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

  // --- formatting ------------------------------------------------------------

  function duration(seconds) {
    const total = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return `${h}:${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
  }

  const dateFormat = new Intl.DateTimeFormat("es", { dateStyle: "short", timeStyle: "medium" });
  function when(text) {
    if (!text) return "—";
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? text : dateFormat.format(date);
  }

  function bytes(count) {
    const gib = Number(count) / 1073741824;
    return gib >= 1 ? `${gib.toFixed(1).replace(".", ",")} GB` : `${Math.round(Number(count) / 1048576)} MB`;
  }

  // Counts the messages shown, so that an explanation that arrives late does
  // not replace a newer message.
  let shown = 0;
  function showMessage(text) {
    shown += 1;
    const box = document.getElementById("message");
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
    document.getElementById("message").append(" ", link);
  }

  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  // --- table screen ------------------------------------------------------------

  function tableScreen() {
    const state = document.getElementById("recording-state");
    const time = document.getElementById("recorded-time");
    const detail = document.getElementById("recording-detail");
    const startButton = document.getElementById("start-recording");
    const closeButton = document.getElementById("close-recording");
    let tableId = null;
    let current = null;
    // "connected" once the last reading of the table worked; until then the
    // recording's state is unknown and the screen says so.
    let link = "connecting";
    let busy = false;

    function render() {
      const known = link === "connected";
      const live = known && current && LIVE.has(current.status);
      const status = !known ? link : current ? current.status : "none";
      state.dataset.status = status;
      state.textContent = (known ? STATUS_TEXT[status] : CONNECTION_TEXT[status]) || status;
      time.textContent = known ? duration(current ? current.recordedSeconds : 0) : "—";
      detail.textContent = known && current && current.error ? current.error : "";
      startButton.disabled = busy || !known || !tableId || Boolean(live);
      closeButton.disabled = busy || !known || !current || !CLOSABLE.has(current.status);
    }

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

    async function refresh() {
      try {
        if (!tableId) {
          const tables = await read("/api/v1/tables");
          tableId = tables.length ? tables[0].id : null;
          document.getElementById("table-name").textContent = tableId ? `Mesa ${tableId}` : "Mesa";
        }
        const sessions = await read("/api/v1/sessions");
        const mine = sessions.filter((s) => s.table_id === tableId);
        current = mine.find((s) => LIVE.has(s.status)) || mine[0] || null;
        link = "connected";
      } catch (failure) {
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

    async function act(work) {
      busy = true;
      render();
      try {
        await connectPanel();
        await work();
        showMessage("");
      } catch (failure) {
        readFailed = false;
        showFailure(failure);
      }
      busy = false;
      await update();
    }

    startButton.addEventListener("click", () =>
      act(async () => {
        const occupancy = randomId();
        current = await request("POST", `/api/v1/tables/${encodeURIComponent(tableId)}/sessions`, {
          headers: { "Idempotency-Key": occupancy },
          body: {
            externalInstallationId: "panel-local",
            branchId: "local",
            pointId: tableId,
            accountId: "panel-local",
            occupancyId: `panel-${occupancy}`,
          },
        });
      }),
    );

    closeButton.addEventListener("click", () =>
      act(async () => {
        current = await request("POST", `/api/v1/sessions/${encodeURIComponent(current.id)}/close`, {
          body: { reason: "manual" },
        });
      }),
    );

    render();
    update();
    setInterval(() => {
      if (!busy && !updating) update();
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
      field("freeBytes").textContent = bytes(health.freeBytes);
      field("mediaStorageAvailable").textContent = health.mediaStorageAvailable
        ? "Disponible"
        : "No disponible: revisa que el disco esté conectado";
    }

    function sessionActions(row, session) {
      const td = cell(row, "");
      const action = (label, path, className) => {
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = label;
        if (className) button.className = className;
        button.addEventListener("click", async () => {
          button.disabled = true;
          try {
            await connectPanel();
            await request("POST", path);
            showMessage("");
          } catch (failure) {
            showFailure(failure);
          }
          await load();
        });
        td.appendChild(button);
      };
      const base = `/api/v1/sessions/${encodeURIComponent(session.id)}`;
      if (CLOSABLE.has(session.status)) action("Finalizar", `${base}/close`, "danger");
      if (session.status === "interrupted") action("Reanudar", `${base}/recover`);
    }

    async function loadSessions() {
      const sessions = await request("GET", "/api/v1/sessions");
      const body = document.getElementById("sessions");
      body.replaceChildren();
      for (const session of sessions) {
        const row = document.createElement("tr");
        row.dataset.session = session.id;
        row.dataset.status = session.status;
        cell(row, session.id.slice(0, 8), "code").title = session.id;
        cell(row, STATUS_TEXT[session.status] || session.status, "status");
        cell(row, when(session.created));
        cell(row, when(session.closed));
        cell(row, duration(session.recordedSeconds));
        cell(row, session.error || (session.mediaAvailable === false ? "Video eliminado por conservación" : ""));
        sessionActions(row, session);
        body.appendChild(row);
      }
      document.getElementById("sessions-empty").hidden = sessions.length > 0;
    }

    async function loadEvents() {
      const events = await request("GET", "/api/v1/events");
      const body = document.getElementById("events");
      body.replaceChildren();
      for (const event of events) {
        const row = document.createElement("tr");
        row.dataset.kind = event.kind;
        cell(row, String(event.id));
        cell(row, when(event.at));
        cell(row, EVENT_TEXT[event.kind] || event.kind).title = event.kind;
        cell(row, event.session_id ? event.session_id.slice(0, 8) : "—", "code");
        cell(row, event.detail || "");
        body.appendChild(row);
      }
      document.getElementById("events-empty").hidden = events.length > 0;
    }

    async function load() {
      try {
        await connectPanel();
        const tables = await request("GET", "/api/v1/tables");
        document.getElementById("table-name").textContent = tables.length ? tables[0].id : "";
        await Promise.all([loadHealth(), loadSessions(), loadEvents()]);
        showMessage("");
      } catch (failure) {
        showFailure(failure);
      }
    }

    document.getElementById("refresh").addEventListener("click", load);
    load();
    setInterval(load, 10000);
  }

  const page = document.body.dataset.page;
  if (page === "mesa") tableScreen();
  else if (page === "admin") administration();
})();
