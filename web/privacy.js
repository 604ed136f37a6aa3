// The privacy page of the table's own touch monitor: the venue's privacy
// link and its approved video notice, the register of customers' requests
// about their video with their states, the recordings kept for a request
// while it is handled, and the printable video notice.
//
// Only the local monitor, logged in as ADM, may use it: every call goes to
// the monitor's privacy API with the display's marker header, and the
// owner's refusal for want of a login leads to the owner page and back.
// Every other refusal is shown in the server's own words. No inline script
// or style.
"use strict";

(() => {
  const API = "/api/v1/device/desktop/privacy";
  const OWNER_LOGIN = "Entra como ADM para administrar privacidad y solicitudes.";
  const LOGIN_PAGE = "/propietario?returnTo=%2Fprivacidad";
  const NOTICE_FILE = "Aviso-videograbacion.html";
  const KINDS = {
    acceso: "Acceso",
    rectificacion: "Rectificación",
    cancelacion: "Cancelación",
    oposicion: "Oposición",
  };
  const STATES = ["Nuevo", "En revisión", "Atendido", "Cerrado"];
  const SESSION_STATES = {
    starting: "iniciando",
    recording: "grabando",
    closing: "finalizando",
    interrupted: "interrumpida",
    closed: "finalizada",
    failed: "fallida",
  };
  const NOTICE_KEYS = ["establecimiento", "domicilio", "contacto", "aviso_privacidad"];

  const $ = (id) => document.getElementById(id);
  const message = $("message");
  const notice = $("notice");
  const preferencesForm = $("preferences-form");
  const requestForm = $("request-form");
  const printForm = $("print-form");

  // This table's recordings that may still be kept, newest first.
  let sessions = [];

  const ask = (method, action = "", body) => apiRequest(method, `${API}${action}`, { body, screen: true });

  function show(element, text) {
    element.textContent = text || "";
    element.hidden = !text;
  }

  function report(failure) {
    if (failure.status === 401 && failure.message === OWNER_LOGIN) {
      window.location.assign(LOGIN_PAGE);
      return;
    }
    show(notice, "");
    show(message, failure.message);
  }

  function done(text) {
    show(message, "");
    show(notice, text);
  }

  function sessionLabel(id) {
    const session = sessions.find((each) => each.id === id);
    if (!session) return `Grabación ${id.slice(0, 8)}`;
    return `Grabación del ${PageTime.dateTime(session.created)} (${SESSION_STATES[session.status] || session.status})`;
  }

  function option(value, text, selected = false) {
    const element = document.createElement("option");
    element.value = value;
    element.textContent = text;
    element.selected = selected;
    return element;
  }

  function field(labelText, control) {
    const label = document.createElement("label");
    label.append(labelText, control);
    return label;
  }

  function button(text, type = "submit", primary = false) {
    const element = document.createElement("button");
    element.type = type;
    element.textContent = text;
    if (primary) element.className = "primary";
    return element;
  }

  // Runs one change; the page shows its result and reads the register again.
  async function change(work, success, form) {
    const buttons = form ? [...form.querySelectorAll("button")] : [];
    buttons.forEach((each) => (each.disabled = true));
    try {
      await work();
      done(success);
      await load();
      return true;
    } catch (failure) {
      report(failure);
      return false;
    } finally {
      buttons.forEach((each) => (each.disabled = false));
    }
  }

  function renderPreferences(preferences, documents) {
    preferencesForm.elements.privacyUrl.value = preferences.privacyUrl || "";
    const select = $("notice-document");
    const chosen = preferences.videoNoticeDocument;
    const options = [option("", "Sin elegir", chosen === null)];
    for (const entry of documents) {
      options.push(option(entry.id, entry.title || entry.id, entry.id === chosen));
    }
    // A choice that the approved documents no longer hold stays visible.
    if (chosen && !documents.some((entry) => entry.id === chosen)) {
      options.push(option(chosen, `${chosen} (no disponible)`, true));
    }
    select.replaceChildren(...options);
  }

  function stateForm(request) {
    const form = document.createElement("form");
    form.className = "request-state";
    form.autocomplete = "off";
    const state = document.createElement("select");
    state.name = "state";
    state.append(...STATES.map((name) => option(name, name, name === request.state)));
    const note = document.createElement("input");
    note.type = "text";
    note.name = "note";
    note.maxLength = 2000;
    note.dataset.touchKeyboard = "";
    form.append(field("Estado", state), field("Nota (opcional)", note), button("Guardar estado"));
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      change(
        () => ask("POST", "/request-state", { id: request.id, state: state.value, note: note.value }),
        `Solicitud en estado «${state.value}».`,
        form,
      );
    });
    return form;
  }

  function holdForm(request) {
    const form = document.createElement("form");
    form.className = "request-hold";
    const session = document.createElement("select");
    session.name = "sessionId";
    if (sessions.length === 0) {
      session.append(option("", "No hay grabaciones de esta mesa"));
      session.disabled = true;
    } else {
      session.append(...sessions.map((each) => option(each.id, sessionLabel(each.id))));
    }
    const keep = button("Conservar grabación");
    keep.disabled = sessions.length === 0;
    form.append(field("Grabación que necesita la solicitud", session), keep);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      change(
        () => ask("POST", "/hold", { sessionId: session.value, requestId: request.id, active: true }),
        "La grabación se conservará mientras atiendes la solicitud.",
        form,
      );
    });
    return form;
  }

  function renderRequests(requests) {
    $("requests-empty").hidden = requests.length > 0;
    $("requests").replaceChildren(
      ...requests.map((request) => {
        const item = document.createElement("li");
        item.dataset.request = request.id;
        const heading = document.createElement("div");
        heading.className = "request-heading";
        const parts = [
          ["request-kind", KINDS[request.kind] || request.kind],
          ["request-state-name", request.state],
          ["request-created", PageTime.dateTime(request.created)],
        ];
        for (const [name, text] of parts) {
          const part = document.createElement("span");
          part.className = name;
          part.textContent = text;
          heading.append(part);
        }
        const description = document.createElement("p");
        description.className = "request-description";
        description.textContent = request.description;
        item.append(heading, description, stateForm(request), holdForm(request));
        return item;
      }),
    );
  }

  function renderHolds(holds) {
    $("holds-empty").hidden = holds.length > 0;
    $("holds").replaceChildren(
      ...holds.map((hold) => {
        const item = document.createElement("li");
        item.dataset.session = hold.session_id;
        const text = document.createElement("span");
        text.textContent = `${sessionLabel(hold.session_id)} · solicitud ${hold.request_id.slice(0, 8)} · desde ${PageTime.dateTime(hold.created)}`;
        const release = button("Retirar conservación", "button");
        release.addEventListener("click", () =>
          change(
            () => ask("POST", "/hold", { sessionId: hold.session_id, requestId: hold.request_id, active: false }),
            "Conservación retirada. La grabación vuelve a seguir el plazo de conservación.",
          ),
        );
        item.append(text, release);
        return item;
      }),
    );
  }

  // The documents and recordings are read beside the register; a refusal of
  // either is shown while the rest of the page works.
  async function optional(read, fallback) {
    try {
      return await read();
    } catch (failure) {
      report(failure);
      return fallback;
    }
  }

  async function load() {
    const overview = await ask("GET");
    const documents = await optional(() => ask("GET", "/documents"), []);
    sessions = await optional(() => ask("GET", "/sessions"), []);
    renderPreferences(overview.preferences, documents);
    renderRequests(overview.requests);
    renderHolds(overview.holds);
  }

  preferencesForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const chosen = preferencesForm.elements.videoNoticeDocument.value;
    change(
      () =>
        ask("POST", "/preferences", {
          privacyUrl: preferencesForm.elements.privacyUrl.value,
          videoNoticeDocument: chosen === "" ? null : chosen,
        }),
      "Preferencias de privacidad guardadas.",
      preferencesForm,
    );
  });

  requestForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const saved = await change(
      () =>
        ask("POST", "/requests", {
          kind: requestForm.elements.kind.value,
          description: requestForm.elements.description.value,
        }),
      "Solicitud registrada. Verifica en persona la identidad de quien la pide antes de atenderla.",
      requestForm,
    );
    if (saved) requestForm.elements.description.value = "";
  });

  // The notice comes back as a file; an empty field is left out, so a text
  // that needs it is refused rather than printed with a gap.
  async function downloadNotice() {
    const establishment = {};
    for (const key of NOTICE_KEYS) {
      const value = printForm.elements[key].value;
      if (value !== "") establishment[key] = value;
    }
    await apiDownload(`${API}/print-notice`, { establishment }, NOTICE_FILE);
  }

  printForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const print = $("print");
    print.disabled = true;
    try {
      await downloadNotice();
      done(`Se descargó ${NOTICE_FILE}. Ábrelo e imprímelo.`);
    } catch (failure) {
      report(failure);
    } finally {
      print.disabled = false;
    }
  });

  // A monitor with a physical keyboard needs no keyboard on the screen.
  apiRequest("GET", "/api/v1/device/desktop/input-devices", { screen: true })
    .then((answer) => {
      if (answer && answer.physicalKeyboard === true) touchKeyboard.enabled = false;
    })
    .catch(() => {});

  load().catch(report);
})();
