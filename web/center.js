// The venue Center's control page, on the laptop that runs the Center: the
// paired tables and how their last preparation went, pairing a table by its
// address and install code, what the OBS output shows (tables, order, look,
// scoreboards), the replays of the output's tables, the output link and its
// revocation, forgetting a table and closing the Center; with a central
// account, signing in, enrolling the account's tables and enabling central
// transmission (a field Center first binds itself to the owner's business:
// connection type, the key's protection, the business when the account has
// several), and over HTTPS the local operator's password and session;
// the Center's own updates: their state, settings, check, download and the
// installation it makes once the operator closes it.
// The Center decides every refusal; the page shows its text. Its requests
// keep page-common.js's deadline.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const TOKEN_KEY = "center-control";
  const POLL_MS = 2000;
  const NO_CONNECTION = "No hay conexión con el Centro. Si lo cerraste, ábrelo de nuevo desde su acceso directo.";
  // What the Center answers to a request without its token, said before
  // asking when the link brings none.
  const NO_ACCESS = "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS";
  // A card's state while the Center does not answer.
  const UNKNOWN_TEXT = "Sin datos: el Centro no responde";
  // How a table's recording looks to the Center when the table is reached
  // but not recording.
  const IDLE_TEXT = {
    idle: "Conectada · sin grabación",
    closing: "Conectada · la mesa está finalizando una grabación",
    interrupted: "Conectada · grabación interrumpida",
    closed: "Conectada · sin grabación",
    failed: "Conectada · la última grabación de la mesa falló",
  };

  class Failure extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // The control token comes in the address's fragment, which no request
  // carries. It leaves the address bar at once (history, shared screens)
  // and stays with this tab only, so that a reload keeps working.
  const token = AccessLink.take(sessionStorage, TOKEN_KEY);
  // The operator session's CSRF token, known while an operator is signed in;
  // its cookie travels by itself.
  let operatorCsrf = "";

  async function request(method, path, body) {
    const options = { method, cache: "no-store", headers: { Authorization: `Bearer ${token}` } };
    if (method === "POST") {
      options.headers["X-Zivora-Center"] = "1";
      if (operatorCsrf) options.headers["X-Zivora-Operator-CSRF"] = operatorCsrf;
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body || {});
    }
    let answer;
    try {
      answer = await PageRequest.json(path, options);
    } catch {
      throw new Failure(0, NO_CONNECTION);
    }
    const { value } = answer;
    if (!answer.ok) {
      throw new Failure(answer.status, value && typeof value.error === "string" ? value.error : `Error ${answer.status}`);
    }
    return value;
  }

  const message = $("message");
  const notice = $("notice");
  function show(element, text) {
    element.textContent = text || "";
    element.hidden = !text;
  }
  function report(error) {
    show(notice, "");
    show(message, error.message);
  }
  function done(text) {
    show(message, "");
    show(notice, text);
  }

  // What the last preparation of a table says, in words and as a state for
  // the page's colours.
  function preparationOutcome(preparation) {
    if (!preparation || typeof preparation.ok !== "boolean") return { state: "waiting", text: "Preparando la mesa…" };
    if (!preparation.ok) return { state: "failed", text: preparation.error || "No se pudo preparar la mesa" };
    const recording = preparation.recording || {};
    let text;
    if (recording.active && recording.ready) {
      text = recording.ownedByCenter ? "Lista · grabando para el Centro" : "Lista · grabando";
    } else if (recording.active) {
      text = "Conectada · iniciando la grabación…";
    } else if (!recording.allowed) {
      text = "Conectada · la mesa no permite que el Centro inicie la grabación; actívalo en la mesa, en «Laptops OBS y Centro»";
    } else {
      text = IDLE_TEXT[recording.status] || "Conectada · sin grabación";
    }
    if (recording.error) text += ` (${recording.error})`;
    return { state: recording.active && recording.ready ? "ready" : "waiting", text };
  }

  // The Center's record for a table no read has answered yet.
  const CONNECTING = "Conectando mesa";

  // Why a table on the output shows viewers no picture, and what to do:
  // the output itself shows them only a slate, so the cause is said here,
  // on the table's card. `record` is the Center's latest read of the table
  // (none for a table off the output).
  function outputCause(record) {
    if (!record) return "";
    if (!record.ok) return record.error === CONNECTING ? "" : record.error || "Sin señal";
    const state = record.state && typeof record.state === "object" ? record.state : {};
    const recording = state.recording && typeof state.recording === "object" ? state.recording : {};
    if (recording.active !== true && recording.status === "interrupted" && typeof recording.error === "string" && recording.error) {
      return `En la salida: grabación interrumpida en la mesa: ${recording.error}`;
    }
    return "";
  }
  // Each table's last preparation as the card says it, and each output
  // table's latest read by its id, from the last read of the output's
  // state; empty while the Center does not answer.
  let outcomes = new Map();
  let latestReads = new Map();
  // A card says one thing: the cause, while there is one, in place of the
  // last preparation, which may be older (a table that stopped answering
  // is no longer "Lista", and its cause is not said twice).
  function showCards() {
    for (const item of document.querySelectorAll("#tables li.table")) {
      const outcome = outcomes.get(item.dataset.id);
      if (!outcome) continue;
      const cause = outputCause(latestReads.get(item.dataset.id));
      const preparation = item.querySelector(".preparation");
      preparation.dataset.state = outcome.state;
      show(preparation, cause ? "" : outcome.text);
      show(item.querySelector(".output-cause"), cause);
    }
  }

  function accessText(expires) {
    if (typeof expires !== "number") return "";
    if (expires * 1000 <= Date.now()) return "Acceso vencido: genera otro código en la mesa";
    return `Acceso hasta ${PageTime.dateTime(expires)}`;
  }

  function button(text, className, onClick) {
    const element = document.createElement("button");
    element.type = "button";
    element.textContent = text;
    if (className) element.className = className;
    element.addEventListener("click", onClick);
    return element;
  }

  let view = null;
  let shown = "";
  let busy = 0;
  let stopped = false;

  function renderTables() {
    const sources = view.sources;
    $("tables-empty").hidden = sources.length > 0;
    $("tables").replaceChildren(
      ...sources.map((source) => {
        const item = document.createElement("li");
        item.className = "table";
        item.dataset.id = source.id;
        const title = document.createElement("div");
        title.className = "table-title";
        const name = document.createElement("strong");
        name.className = "table-name";
        name.textContent = source.name;
        const address = document.createElement("span");
        address.className = "table-address code";
        address.textContent = source.address;
        title.append(name, address);
        const preparation = document.createElement("p");
        preparation.className = "preparation";
        const cause = document.createElement("p");
        cause.className = "output-cause";
        cause.setAttribute("role", "status");
        cause.hidden = true;
        const access = document.createElement("p");
        access.className = "hint access";
        access.textContent = accessText(source.expires);
        const choice = document.createElement("label");
        choice.className = "choice";
        const selected = document.createElement("input");
        selected.type = "checkbox";
        selected.className = "selected";
        selected.checked = view.selected.includes(source.id);
        selected.addEventListener("change", () => {
          const ids = selected.checked
            ? [...view.selected, source.id]
            : view.selected.filter((id) => id !== source.id);
          change({ action: "select", selected: ids }, "");
        });
        choice.append(selected, " En la salida");
        const actions = document.createElement("div");
        actions.className = "actions";
        actions.append(
          choice,
          button("Olvidar", "forget", () => {
            const question = `¿Olvidar «${source.name}»? El Centro la libera y necesitará otro código de la mesa para volver a agregarla.`;
            if (confirm(question)) change({ action: "forget", id: source.id }, `Mesa «${source.name}» olvidada.`);
          }),
        );
        item.append(title, preparation, cause, access, actions);
        return item;
      }),
    );
    showCards();
  }

  function renderOutput() {
    const names = new Map(view.sources.map((source) => [source.id, source.name]));
    const order = view.selected.filter((id) => names.has(id));
    $("order-empty").hidden = order.length > 0;
    $("order").replaceChildren(
      ...order.map((id, index) => {
        const item = document.createElement("li");
        item.dataset.id = id;
        const name = document.createElement("span");
        name.className = "order-name";
        name.textContent = names.get(id);
        const move = (offset) => () => {
          const ids = [...order];
          [ids[index], ids[index + offset]] = [ids[index + offset], ids[index]];
          change({ action: "select", selected: ids }, "");
        };
        const up = button("Subir", "up", move(-1));
        up.disabled = index === 0;
        up.setAttribute("aria-label", `Subir ${names.get(id)}`);
        const down = button("Bajar", "down", move(1));
        down.disabled = index === order.length - 1;
        down.setAttribute("aria-label", `Bajar ${names.get(id)}`);
        item.append(name, up, down);
        return item;
      }),
    );
    $("layout").textContent =
      order.length === 0 ? "" : view.layout === "grid" ? "Disposición: cuadrícula" : "Disposición: una mesa";
    for (const radio of document.querySelectorAll('#themes input[name="theme"]')) {
      radio.checked = radio.value === view.theme;
    }
    $("scoreboard").checked = view.showScoreboard === true;
    $("output-url").value = view.outputUrl || "";
  }

  // The field Center's login choices as the user left them: sent with the
  // first step and again, without the password, with the chosen business.
  let fieldLogin = null;
  // Whether the user picked the connection type; until then the page shows
  // the one the Center holds.
  let wireChosen = false;
  let enrolShown = "";
  let businessShown = "";

  function enrolRow(choice) {
    const item = document.createElement("li");
    item.className = "table";
    item.dataset.id = choice.id;
    const name = document.createElement("strong");
    name.className = "table-name";
    name.textContent = choice.name;
    const form = document.createElement("form");
    form.autocomplete = "off";
    const field = (label, name, placeholder, numeric) => {
      const input = document.createElement("input");
      input.type = "text";
      input.required = true;
      input.placeholder = placeholder;
      // Every row has the same visible labels; the table's name tells them apart.
      input.setAttribute("aria-label", `${name} de ${choice.name}`);
      if (numeric) input.inputMode = "numeric";
      const wrapper = document.createElement("label");
      wrapper.append(label, input);
      return [wrapper, input];
    };
    const [addressLabel, address] = field("Dirección de la mesa", "Dirección", "192.168.1.40:8765", false);
    const [codeLabel, code] = field("Código", "Código", "1234 5678", true);
    const submit = document.createElement("button");
    submit.type = "submit";
    submit.className = "primary";
    submit.textContent = "Vincular";
    submit.setAttribute("aria-label", `Vincular ${choice.name}`);
    const actions = document.createElement("div");
    actions.className = "actions";
    actions.append(submit);
    form.append(addressLabel, codeLabel, actions);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      act("/api/authority/enroll", { tableId: choice.id, name: choice.name, address: address.value, code: code.value },
        `${choice.name} vinculada.`, form);
    });
    item.append(name, form);
    return item;
  }

  function renderBusiness(authority) {
    const choices = authority.needsBusinessSelection ? authority.businessChoices || [] : [];
    $("business").hidden = choices.length === 0;
    const signature = JSON.stringify(choices);
    if (signature === businessShown) return;
    businessShown = signature;
    $("business-choices").replaceChildren(
      ...choices.map((choice) => {
        const item = document.createElement("li");
        item.append(button(choice.name, "business", () => {
          const chosen = fieldLogin || fieldChoices($("account-email").value);
          act("/api/authority/login", { ...chosen, pilotId: choice.id }, "Sesión iniciada.");
        }));
        return item;
      }),
    );
  }

  function renderFieldAccount(authority) {
    $("account-wire").hidden = false;
    $("account-protection").hidden = false;
    if (!wireChosen) $("account-wire-version").value = String(authority.wireVersion === 2 ? 2 : 1);
    if (!$("account-email").value && authority.accountEmail) $("account-email").value = authority.accountEmail;
    show($("binding-status"), authority.bindingPrepared
      ? "Este Centro está vinculado con la cuenta central del negocio."
      : "Vincula este Centro con la cuenta central del negocio: elige la conexión y escribe el correo y la contraseña del propietario.");
    renderBusiness(authority);
    $("enrol").hidden = true;
    $("enrol-field").hidden = !authority.loggedIn;
    const choices = authority.tableChoices || [];
    const signature = JSON.stringify(choices);
    if (signature !== enrolShown) {
      enrolShown = signature;
      $("enrol-tables").replaceChildren(...choices.map(enrolRow));
    }
  }

  // Draws the Center's state again only when it changed, so that a poll
  // does not take a control away from under the pointer.
  function renderAccount() {
    const authority = view.authority;
    $("account").hidden = !authority;
    $("pair-section").hidden = Boolean(authority);
    if (!authority) return;
    const ready = authority.connected && authority.outputConnected;
    const tables = `${authority.pendingTables} de ${authority.requiredTables} mesas vinculadas`;
    const owner = authority.accountEmail || "la cuenta del negocio";
    $("account-status").textContent = authority.loggedIn
      ? `Sesión iniciada con ${authority.accountEmail} · ${tables}${ready ? " · transmisión central habilitada" : ""}`
      : `Inicia sesión con ${owner} · ${tables}`;
    show($("recovery-error"), authority.recoveryError ? `Falló la recuperación de permisos (${authority.recoveryError}). Reintenta en unos segundos.` : "");
    $("account-login").hidden = authority.loggedIn;
    $("account-logout").hidden = !authority.loggedIn;
    $("complete-actions").hidden = !authority.loggedIn;
    if (authority.fieldPilot === true) {
      renderFieldAccount(authority);
    } else {
      $("enrol").hidden = !authority.loggedIn;
      const select = $("enrol-table");
      const choices = authority.tableChoices || [];
      if (select.options.length !== choices.length) {
        select.replaceChildren(
          ...choices.map((choice) => {
            const option = document.createElement("option");
            option.value = choice.id;
            option.textContent = choice.name;
            return option;
          }),
        );
      }
    }
    $("operator").hidden = !authority.operator || location.protocol !== "https:";
  }

  function renderOperator(status) {
    $("operator-status").textContent = !status.enrolled
      ? "Crea la contraseña local del operador con la sesión de la cuenta abierta."
      : status.authenticated
        ? "Operador dentro. Los cambios de la salida quedan autorizados por su permiso."
        : "Entra con la contraseña local para controlar la salida.";
    $("operator-provision").hidden = Boolean(status.enrolled);
    $("operator-login").hidden = !status.enrolled || Boolean(status.authenticated);
    $("operator-logout").hidden = !status.authenticated;
  }

  async function refreshOperator() {
    if ($("operator").hidden) return;
    try {
      const status = await request("GET", "/api/operator/status");
      operatorCsrf = status.authenticated ? status.csrf || "" : "";
      renderOperator(status);
    } catch (error) {
      report(error);
    }
  }

  function render(force) {
    const signature = JSON.stringify(view);
    if (!force && signature === shown) return;
    shown = signature;
    renderAccount();
    renderTables();
    renderOutput();
    $("console").hidden = false;
    $("quit").disabled = false;
  }

  let pollFailed = false;
  let reads = 0;
  // A forced draw still owed: the read that asked for it may be overtaken
  // by a later poll, which then draws in its place.
  let forcePending = false;
  async function refresh(force = false) {
    // A poll that an action overtook must not draw the state from before it.
    const read = ++reads;
    forcePending ||= force;
    try {
      const answer = await request("GET", "/api/manage");
      if (read !== reads) return;
      view = answer;
      if (pollFailed) show(message, "");
      pollFailed = false;
      const forced = forcePending;
      forcePending = false;
      // A refused choice leaves its control as the user set it, while the
      // Center's state is unchanged: only a forced draw puts it back.
      outcomes = new Map(view.sources.map((source) => [source.id, preparationOutcome(source.preparation)]));
      render(forced);
      showCards();
      if (forced) await refreshOperator();
    } catch (error) {
      if (stopped || read !== reads) return;
      pollFailed = true;
      forcePending = false;
      report(error);
      // The controls go back to the Center's last known state; what the
      // tables were doing is no longer known.
      latestReads = new Map();
      outcomes = new Map([...outcomes.keys()].map((id) => [id, { state: "waiting", text: UNKNOWN_TEXT }]));
      if (view) render(true);
      showCards();
    }
  }

  // One choice for the output: the tables, their order, the look.
  function change(body, success) {
    return act("/api/change", body, success);
  }

  $("pair").addEventListener("submit", async (event) => {
    event.preventDefault();
    const submit = $("pair-button");
    submit.disabled = true;
    busy += 1;
    try {
      const table = await request("POST", "/api/add", {
        address: $("pair-address").value,
        name: $("pair-name").value,
        code: $("pair-code").value,
      });
      $("pair").reset();
      $("found").replaceChildren();
      show($("discover-status"), "");
      done(`Mesa «${table.name}» agregada. El Centro la prepara en unos segundos.`);
    } catch (error) {
      report(error);
    } finally {
      submit.disabled = false;
      busy -= 1;
      await refresh(true);
    }
  });

  $("discover").addEventListener("click", async () => {
    const search = $("discover");
    const status = $("discover-status");
    search.disabled = true;
    show(status, "Buscando mesas en la red…");
    $("found").replaceChildren();
    try {
      const tables = await request("POST", "/api/discover", {});
      show(status, tables.length ? "Elige una mesa y escribe su código." : "No se encontró ninguna mesa. Escribe su IP local y su puerto.");
      $("found").replaceChildren(
        ...tables.map((table) => {
          const item = document.createElement("li");
          const address = table.url.replace(/^http:\/\//, "");
          const label = document.createElement("span");
          label.textContent = `${table.tableId || "Mesa"} · ${address}${table.version ? ` · versión ${table.version}` : ""}`;
          item.append(
            label,
            button("Usar", "use", () => {
              $("pair-address").value = address;
              if (!$("pair-name").value.trim() && table.tableId) $("pair-name").value = table.tableId;
              $("pair-code").focus();
            }),
          );
          return item;
        }),
      );
    } catch (error) {
      show(status, "");
      report(error);
    } finally {
      search.disabled = false;
    }
  });

  for (const radio of document.querySelectorAll('#themes input[name="theme"]')) {
    radio.addEventListener("change", () => {
      if (radio.checked) change({ action: "theme", theme: radio.value }, "Aspecto de la salida cambiado.");
    });
  }

  $("scoreboard").addEventListener("change", () => {
    const visible = $("scoreboard").checked;
    change({ action: "scoreboard", visible }, visible ? "La salida muestra los marcadores." : "La salida oculta los marcadores.");
  });

  $("copy-output").addEventListener("click", async () => {
    const field = $("output-url");
    try {
      await navigator.clipboard.writeText(field.value);
      done("Enlace copiado. Pégalo en la fuente de navegador de OBS.");
    } catch {
      // Without clipboard access the link stays selected for Ctrl+C.
      field.focus();
      field.select();
      done("Copia el enlace seleccionado con Ctrl+C.");
    }
  });

  $("revoke-output").addEventListener("click", () => {
    const question = "¿Revocar el enlace de la salida? OBS deja de mostrarla hasta que pegues el enlace nuevo.";
    if (confirm(question)) change({ action: "revoke-output" }, "Enlace revocado. Pega el enlace nuevo en OBS.");
  });

  // Replay controls of each table on the output, with the table's replay
  // state read from the Center every second. Panels are kept while the
  // output's tables stay the same, so that a read never takes a control
  // away from under the pointer.
  const REPLAY_MS = 1000;
  const RATES = [0.25, 0.5, 1, 2];
  const rateText = (rate) => `${PageNumber.decimal(rate, 2, { trim: true })}×`;
  const panels = new Map();

  function replayText(record) {
    if (!record) return CONNECTING;
    if (!record.ok) return record.error || "Sin señal";
    const state = record.state || {};
    if (state.busy) return `Preparando la repetición… ${state.preparationSeconds || 0} s`;
    if (state.error) return `La repetición terminó sin clip: ${state.error}`;
    if (state.mode === "clip" && state.awaiting) return "Repetición lista · esperando a que la salida la cargue";
    if (state.mode !== "clip") {
      // What the Center holds of the table for its own quick replays.
      const held = state.bufferVersion === 1 ? Number(state.bufferReadySeconds || 0) : 0;
      return held > 0 ? `En directo · búfer del centro ${PageNumber.decimal(held, 1)} s` : "En directo";
    }
    const position = PageNumber.decimal(state.position || 0, 1);
    const duration = PageNumber.decimal(state.duration || 0, 1);
    const rate = state.rate && state.rate !== 1 ? ` · ${rateText(state.rate)}` : "";
    return `Repetición ${position} s de ${duration} s${state.paused ? " · en pausa" : ""}${rate}`;
  }

  async function replayCommand(id, command, value, success) {
    const body = { id, command };
    if (value !== undefined) body.value = value;
    try {
      const state = await request("POST", "/api/control", body);
      done(success);
      const panel = panels.get(id);
      if (panel && state && typeof state === "object") panel.show({ id, ok: true, state });
    } catch (error) {
      report(error);
    }
  }

  function replayPanel(id, name) {
    const item = document.createElement("li");
    item.className = "replay";
    item.dataset.id = id;
    const title = document.createElement("strong");
    title.textContent = name;
    const status = document.createElement("p");
    status.className = "replay-state";
    status.setAttribute("aria-live", "polite");
    const recent = document.createElement("div");
    recent.className = "actions";
    for (const seconds of [10, 15, 30, 60]) {
      recent.append(
        button(`Últimos ${seconds} s`, "recent", () =>
          replayCommand(id, "recent", seconds, `Preparando los últimos ${seconds} s de «${name}».`),
        ),
      );
    }
    recent.append(button("Directo", "live", () => replayCommand(id, "live", undefined, `«${name}» vuelve al directo.`)));
    const playback = document.createElement("div");
    playback.className = "actions";
    let paused = true;
    const toggle = button("Reproducir", "play", () =>
      paused
        ? replayCommand(id, "play", undefined, "Repetición en marcha.")
        : replayCommand(id, "pause", undefined, "Repetición en pausa."),
    );
    const position = document.createElement("input");
    position.type = "number";
    position.min = "0";
    position.step = "0.5";
    position.className = "seek-position";
    position.setAttribute("aria-label", `Segundo de la repetición de ${name}`);
    const seek = button("Ir", "seek", () =>
      replayCommand(
        id,
        "seek",
        Number(position.value),
        `Repetición en el segundo ${PageNumber.decimal(position.value, 1, { trim: true })}.`,
      ),
    );
    const speed = document.createElement("select");
    speed.className = "rate";
    speed.setAttribute("aria-label", `Velocidad de la repetición de ${name}`);
    for (const rate of RATES) {
      const option = document.createElement("option");
      option.value = String(rate);
      option.textContent = rateText(rate);
      speed.append(option);
    }
    speed.value = "1";
    speed.addEventListener("change", () =>
      replayCommand(id, "rate", Number(speed.value), `Velocidad ${rateText(speed.value)}.`),
    );
    playback.append(toggle, position, seek, speed);
    item.append(title, status, recent, playback);
    // A replay asked for here that ends without a clip says so where its
    // request was acknowledged.
    let preparing = false;
    return {
      item,
      show(record) {
        status.textContent = replayText(record);
        const state = record && record.ok ? record.state || {} : {};
        if (preparing && !state.busy && state.error) {
          show(notice, "");
          show(message, `«${name}»: la repetición terminó sin clip. ${state.error}`);
        }
        if (record && record.ok) preparing = Boolean(state.busy);
        const clip = state.mode === "clip";
        paused = !clip || state.paused !== false;
        toggle.textContent = paused ? "Reproducir" : "Pausar";
        for (const control of [toggle, position, seek, speed]) control.disabled = !clip;
        if (clip && document.activeElement !== speed && RATES.includes(state.rate)) speed.value = String(state.rate);
      },
    };
  }

  let replayShown = "";
  async function refreshReplays() {
    if (stopped || !view) return;
    let state;
    try {
      state = await request("GET", "/api/state");
    } catch {
      return;
    }
    if (pollFailed) return;
    latestReads = new Map((state.states || []).map((record) => [record.id, record]));
    showCards();
    const names = new Map(state.sources.map((source) => [source.id, source.name]));
    const ids = state.selected.filter((id) => names.has(id));
    const signature = JSON.stringify(ids.map((id) => [id, names.get(id)]));
    if (signature !== replayShown) {
      replayShown = signature;
      panels.clear();
      $("replays").replaceChildren(
        ...ids.map((id) => {
          const panel = replayPanel(id, names.get(id));
          panels.set(id, panel);
          return panel.item;
        }),
      );
      $("replays-empty").hidden = ids.length > 0;
    }
    for (const [id, panel] of panels) panel.show(latestReads.get(id));
  }

  // One account or operator action: the Center's answer as a notice, its
  // refusal as the message, then the state again.
  // `success` may be a function of the Center's answer.
  async function act(path, body, success, form) {
    busy += 1;
    try {
      const answer = await request("POST", path, body);
      if (form) form.reset();
      done(typeof success === "function" ? success(answer) : success);
    } catch (error) {
      report(error);
    } finally {
      busy -= 1;
      await refresh(true);
    }
  }

  // The field login's connection type and key protection. No TPM is at
  // hand on this build's computers, so the Windows key with its consent is
  // what the form offers first.
  function fieldChoices(email) {
    const protection = document.querySelector('#account-protection input[name="protection"]:checked');
    const chosen = { email, wireVersion: Number($("account-wire-version").value) };
    chosen.protection = protection ? protection.value : "windows";
    if (chosen.protection === "windows") chosen.acceptWindows = $("account-accept-windows").checked;
    return chosen;
  }

  $("account-wire-version").addEventListener("change", () => {
    wireChosen = true;
  });
  $("account-login").addEventListener("submit", (event) => {
    event.preventDefault();
    const email = $("account-email").value;
    const password = $("account-password").value;
    if (view && view.authority && view.authority.fieldPilot === true) {
      fieldLogin = fieldChoices(email);
      act("/api/authority/login", { ...fieldLogin, password }, (answer) => {
        // The reset form shows the connection the Center now holds.
        wireChosen = false;
        return answer && answer.needsBusinessSelection ? "Elige el negocio de este Centro." : "Sesión iniciada.";
      }, $("account-login"));
      return;
    }
    act("/api/authority/login", { email, password }, "Sesión iniciada.", $("account-login"));
  });
  $("account-logout").addEventListener("click", () => act("/api/authority/logout", {}, "Sesión cerrada."));
  $("enrol").addEventListener("submit", (event) => {
    event.preventDefault();
    const choice = $("enrol-table");
    const label = choice.options[choice.selectedIndex] ? choice.options[choice.selectedIndex].textContent : "";
    act("/api/authority/enroll", {
      tableId: choice.value,
      name: $("enrol-name").value,
      address: $("enrol-address").value,
      code: $("enrol-code").value,
    }, `${label} vinculada.`, $("enrol"));
  });
  $("complete").addEventListener("click", () => act("/api/authority/complete", {}, "Transmisión central habilitada."));
  $("operator-provision").addEventListener("submit", (event) => {
    event.preventDefault();
    act("/api/operator/provision", { new_password: $("operator-new-password").value },
      "Contraseña local guardada.", $("operator-provision"));
  });
  $("operator-login").addEventListener("submit", (event) => {
    event.preventDefault();
    act("/api/operator/login", { password: $("operator-password").value }, "Operador dentro.", $("operator-login"));
  });
  $("operator-logout").addEventListener("click", async () => {
    await act("/api/operator/logout", {}, "Operador fuera.");
    operatorCsrf = "";
  });

  // What each update phase says on the page.
  const UPDATE_PHASES = {
    unconfigured: "Sin configurar",
    idle: "Sin novedades",
    checking: "Buscando…",
    downloading: "Descargando…",
    current: "Al día",
    available: "Hay una versión nueva",
    ready: "Descargada y verificada",
    waiting: "Se instalará al cerrar el Centro",
    installing: "Instalando",
    error: "Error",
  };

  function renderUpdates(status, withSettings) {
    $("update-version").textContent = status.version || "";
    $("update-phase").textContent = UPDATE_PHASES[status.phase] || status.phase || "";
    $("update-offered").textContent = status.availableVersion || "—";
    show($("update-message"), status.message);
    $("update-busy").textContent = status.busyReason || "";
    if (withSettings) {
      $("update-url").value = status.manifestUrl || "";
      $("update-channel").value = status.channel === "preview" ? "preview" : "stable";
      $("update-automatic").checked = status.automatic === true;
    }
  }

  let updatesShown = false;
  async function refreshUpdates() {
    try {
      const status = await request("GET", "/api/updates");
      renderUpdates(status, !updatesShown);
      updatesShown = true;
    } catch (error) {
      if (!stopped) show($("update-message"), error.message);
    }
  }

  // One update operation; the Center's refusal is shown as it was sent.
  async function updateAct(operation, body) {
    busy += 1;
    try {
      const status = await request("POST", `/api/updates/${operation}`, body);
      show(message, "");
      show(notice, "");
      renderUpdates(status, operation === "configure");
    } catch (error) {
      report(error);
    } finally {
      busy -= 1;
    }
  }

  $("update-settings").addEventListener("submit", (event) => {
    event.preventDefault();
    updateAct("configure", {
      manifestUrl: $("update-url").value.trim(),
      channel: $("update-channel").value,
      automatic: $("update-automatic").checked,
    });
  });
  for (const [id, operation] of [["update-check", "check"], ["update-download", "download"],
    ["update-install", "install"], ["update-cancel", "cancel"]]) {
    $(id).addEventListener("click", () => updateAct(operation, {}));
  }

  let timer;
  $("quit").addEventListener("click", async () => {
    if (!confirm("¿Cerrar el Centro? Libera las mesas y la salida de OBS deja de actualizarse.")) return;
    try {
      await request("POST", "/api/quit", {});
    } catch (error) {
      report(error);
      return;
    }
    stopped = true;
    clearInterval(timer);
    show(message, "");
    show(notice, "");
    $("console").hidden = true;
    $("quit").disabled = true;
    $("closed").hidden = false;
  });

  if (!token) {
    show(message, NO_ACCESS);
    return;
  }
  refresh(true);
  refreshUpdates();
  timer = setInterval(() => {
    if (!busy && !stopped) {
      refresh();
      refreshUpdates();
    }
  }, POLL_MS);
  const replayTimer = setInterval(() => {
    if (stopped) clearInterval(replayTimer);
    else refreshReplays();
  }, REPLAY_MS);
})();
