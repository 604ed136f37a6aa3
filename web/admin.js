// The administration page ("/admin") of the table server: the computer's
// health, the table's sessions with their actions, the recent events, the
// control mode, and the table screens with the pairing codes that pair them.
// It works through the local panel's connection (app.js).
"use strict";

(() => {
  const { $, request, connectPanel, showMessage, showIn, showFailure, duration, CLOSABLE, STATUS_TEXT } =
    localPanel;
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

  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  // --- health and listings ----------------------------------------------------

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
  // its note "name-empty" shows when there is none. Each cell carries its
  // column's name, which a phone shows beside it (style.css).
  async function loadListing(path, name, fill) {
    const items = await request("GET", path);
    const columns = [...$(name).closest("table").querySelectorAll("thead th")].map((th) => th.textContent.trim());
    $(name).replaceChildren(
      ...items.map((item) => {
        const row = document.createElement("tr");
        fill(row, item);
        for (const [at, td] of [...row.cells].entries()) td.dataset.label = columns[at] || "";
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
      cell(row, PageTime.dateTime(session.created));
      cell(row, PageTime.dateTime(session.closed));
      cell(row, duration(session.recordedSeconds));
      cell(row, session.error || (session.mediaAvailable === false ? "Video eliminado por conservación" : ""));
      sessionActions(row, session);
    });

  const loadEvents = () =>
    loadListing("/api/v1/events", "events", (row, event) => {
      row.dataset.kind = event.kind;
      cell(row, String(event.id));
      cell(row, PageTime.dateTime(event.at));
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
      cell(row, PageTime.dateTime(display.created));
      cell(row, display.revoked ? "Desvinculada" : "Vinculada", "status");
      const td = cell(row, "");
      if (!display.revoked) {
        const path = `/api/v1/devices/${encodeURIComponent(display.id)}/revoke`;
        rowAction(td, "Desvincular", path, "danger", displaysReport);
      }
    });

  // --- the control mode -------------------------------------------------------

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

  function controlModeChoice() {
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
  }

  // --- pairing codes ----------------------------------------------------------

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

  function pairingCodes() {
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
  }

  // --- the whole page, read again every 10 s ----------------------------------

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

  controlModeChoice();
  pairingCodes();
  $("refresh").addEventListener("click", load);
  load();
  setInterval(load, 10000);
  setInterval(renderCode, 1000);
})();
