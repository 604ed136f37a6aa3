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
  const NOT_LOCAL =
    "Esta pantalla solo controla la grabación desde la computadora de la mesa.";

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

  function showMessage(text) {
    const box = document.getElementById("message");
    box.textContent = text || "";
    box.hidden = !text;
  }

  // A refusal for want of a login (this computer already has the panel
  // cookie by then) comes with the way to the owner's login, which brings
  // the browser back to this page.
  function showFailure(failure) {
    showMessage(failure.message);
    if (failure.status !== 401) return;
    const link = document.createElement("a");
    link.id = "owner-login";
    link.href = `/propietario?returnTo=${encodeURIComponent(window.location.pathname)}`;
    link.textContent = "Entrar como ADM";
    const box = document.getElementById("message");
    box.append(" ", link);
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
    let busy = false;

    function render() {
      const live = current && LIVE.has(current.status);
      const status = current ? current.status : "none";
      state.dataset.status = status;
      state.textContent = STATUS_TEXT[status] || status;
      time.textContent = duration(current ? current.recordedSeconds : 0);
      detail.textContent = current && current.error ? current.error : "";
      startButton.disabled = busy || !tableId || Boolean(live);
      closeButton.disabled = busy || !current || !CLOSABLE.has(current.status);
    }

    async function refresh() {
      await connectPanel();
      const sessions = await request("GET", "/api/v1/sessions");
      const mine = sessions.filter((s) => s.table_id === tableId);
      current = mine.find((s) => LIVE.has(s.status)) || mine[0] || null;
      render();
    }

    async function act(work) {
      busy = true;
      render();
      try {
        await connectPanel();
        await work();
        showMessage("");
      } catch (failure) {
        showFailure(failure);
      } finally {
        busy = false;
        await refresh().catch(() => {});
        render();
      }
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

    async function begin() {
      try {
        await connectPanel();
        const tables = await request("GET", "/api/v1/tables");
        tableId = tables.length ? tables[0].id : null;
        document.getElementById("table-name").textContent = tableId ? `Mesa ${tableId}` : "Mesa";
        await refresh();
        showMessage("");
      } catch (failure) {
        showFailure(failure);
        render();
      }
    }

    render();
    begin().then(() => {
      // A polling failure is shown until polling works again; the message of
      // a failed action stays until the next action.
      let pollFailed = false;
      setInterval(() => {
        if (busy || !tableId) return;
        refresh()
          .then(() => {
            if (pollFailed) showMessage("");
            pollFailed = false;
          })
          .catch((failure) => {
            pollFailed = true;
            showFailure(failure);
          });
      }, 2000);
    });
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
