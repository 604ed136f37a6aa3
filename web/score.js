// The table's scoreboard ("/marcador"). A paired table screen or the table's
// administration sets up and scores the game of the table's current
// recording; anyone else with a viewer grant (the "#token" of the link, or
// the broadcast laptop's cookie) sees the same board read-only, as an OBS
// browser source does. Every change is one score action sent with the scope
// and revision of the board this page last showed; the server refuses it
// with 409 when the board has moved on, and the page then reloads the board
// and shows why. The shot clock runs on the server's wall clock: the page
// counts down locally from the time left that each answer reports. What each
// game mode is (its name, how its players meet, what it adds to counting)
// and the survival game's variants come from the server, read once before
// the first board.
"use strict";

(() => {
  const POLL_MS = 1000;
  const TICK_MS = 200;
  const MESSAGE_MS = 10000;
  const MAX_KILLER_PLAYERS = 10;
  const UNPAIRED =
    "Esta pantalla no está vinculada con la mesa: vincúlala o abre el marcador con un acceso de transmisión.";

  const $ = (id) => document.getElementById(id);
  const message = $("message");
  const setupForm = $("setup-form");
  const playersForm = $("players-form");
  const preferencesForm = $("preferences-form");
  const panels = { board: $("board-view"), setup: setupForm, players: playersForm, preferences: preferencesForm };

  const TOKEN_KEY = "scoreToken";
  // A viewer's grant token comes once in the address ("#token") and is kept
  // for the reloads of an OBS source, out of the visible address.
  const token = AccessLink.take(localStorage, TOKEN_KEY);
  let refused = false;
  const timers = [];
  let vocabulary = null; // the game modes and survival variants
  let view = null; // the last board shown
  let receivedAt = 0; // performance.now() when `view` arrived
  let renderedKey = ""; // the board last drawn, without its clock readings
  let preferences = null;
  let formBase = null; // the board a panel was filled from
  let setupLag = "";
  let queue = Promise.resolve();
  let pending = 0;
  let messageTimer = 0;

  class ScoreFailure extends Error {
    constructor(status, text) {
      super(text);
      this.status = status;
    }
  }

  async function request(method, path, { body, marker = "X-Rur-Score" } = {}) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (method === "POST") headers[marker] = "1";
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let answer;
    try {
      answer = await PageRequest.json(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch {
      throw new ScoreFailure(0, "Sin conexión con el marcador de la mesa");
    }
    const { value } = answer;
    if (!answer.ok) {
      const failure = new ScoreFailure(
        answer.status,
        value && typeof value.error === "string" ? value.error : `Error ${answer.status}`,
      );
      if (answer.status === 401 && token) refuse(failure.message);
      throw failure;
    }
    return value;
  }

  // The replay service refused the link's token (expired, revoked or never
  // issued): the page says why and asks nothing more with it. Forgotten,
  // the token leaves a paired screen's own credential to a reload.
  function refuse(reason) {
    for (const timer of timers) clearInterval(timer);
    localStorage.removeItem(TOKEN_KEY);
    clearTimeout(messageTimer);
    message.textContent = `${reason}. ${UNPAIRED}`;
    refused = true;
  }

  // What a refused token said stays.
  function say(text) {
    if (refused) return;
    message.textContent = text;
    clearTimeout(messageTimer);
    if (text) messageTimer = setTimeout(() => (message.textContent = ""), MESSAGE_MS);
  }

  // ---- the board ------------------------------------------------------------

  // A mode the server did not list is laid out as a plain duel.
  const modeOf = (key) => vocabulary.modes.find((mode) => mode.key === key) || { family: "duel", options: {} };
  const isSurvival = (key) => modeOf(key).family === "survival";
  const killerRule = (key) => vocabulary.killerRules.find((rule) => rule.key === key);

  function accept(next) {
    // An answer that left before a later change arrived after it.
    if (view && next.scope === view.scope && next.revision < view.revision) return;
    view = next;
    receivedAt = performance.now();
    // Rebuilt only on a change: the flags are fetched again with every build.
    const { clockRemaining, serverNow, ...board } = next;
    const key = JSON.stringify(board);
    if (key === renderedKey) {
      tick();
    } else {
      renderedKey = key;
      render();
    }
  }

  async function loadState() {
    vocabulary ??= await request("GET", "/api/score/modes");
    accept(await request("GET", "/api/score/state"));
  }

  async function poll() {
    if (pending) return;
    try {
      await loadState();
      if (message.textContent === UNPAIRED) say("");
    } catch (failure) {
      if (failure.status === 401 && !token) say(UNPAIRED);
      else say(failure.message);
    }
  }

  // Actions run one after another, each on the board the one before left.
  function act(body, base) {
    const run = () => send(body, base);
    const done = queue.then(run, run);
    queue = done.catch(() => {});
    return done;
  }

  async function send(body, base) {
    const from = base || view;
    if (!from) return false;
    pending += 1;
    document.body.classList.add("busy");
    try {
      accept(await request("POST", "/api/score/action", { body: { ...body, scope: from.scope, revision: from.revision } }));
      say("");
      return true;
    } catch (failure) {
      say(failure.message);
      if (failure.status === 409) await loadState().catch(() => {});
      return false;
    } finally {
      pending -= 1;
      document.body.classList.toggle("busy", pending > 0);
    }
  }

  const element = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  function actionButton(label, action, fields = {}, className = "") {
    const button = element("button", className, label);
    button.type = "button";
    button.dataset.action = action;
    for (const [key, value] of Object.entries(fields)) button.dataset[key] = String(value);
    return button;
  }

  function flag(code, large) {
    const image = PlayerFlags.flagImage(code || "", { alt: "" });
    if (image && large) image.classList.add("player-flag-large");
    return image;
  }

  function nameLine(tag, className, name, code, large) {
    const line = element(tag, className);
    const image = flag(code, large);
    if (image) line.append(image, " ");
    line.append(element("span", "name", name));
    return line;
  }

  const number = (value, digits = 0) => PageNumber.decimal(value, digits);

  function detail(label, value) {
    const item = element("span", "detail");
    item.append(element("span", "detail-label", label), " ", element("strong", "", value));
    return item;
  }

  function duelCard(i) {
    const v = view;
    const { options } = modeOf(v.mode);
    const atTable = v.turn === i;
    const card = element("article", "player");
    card.dataset.player = String(i);
    card.classList.toggle("at-table", atTable);
    card.classList.toggle("winner", v.raceWinner === i);
    const head = nameLine("h2", "player-name", v.names[i], v.countries?.[i], true);
    if (options.cueBalls && v.balls?.[i]) {
      const ball = element("span", `ball ball-${v.balls[i]}`);
      ball.title = v.balls[i] === "white" ? "Bola blanca" : "Bola amarilla";
      head.prepend(ball);
    }
    card.append(head);
    if (v.participation === "teams") {
      const members = element("ul", "members");
      (v.members?.[i] || []).forEach((member, k) =>
        members.append(nameLine("li", "member", member, v.memberCountries?.[i]?.[k], false)),
      );
      card.append(members);
    }
    card.append(element("output", "score", String(v.scores[i])));

    const details = element("p", "details");
    if (v.multipleRaces) details.append(detail("Races", String(v.races[i])));
    if (v.statisticsVisible && options.innings) {
      details.append(
        detail("Entradas", String(v.turns[i])),
        detail("Promedio", number(v.averages[i], 3)),
        detail("Mejor serie", String(v.bestRuns[i])),
      );
    }
    if (v.shotSeconds > 0 && v.extensionsPerPlayer > 0) {
      details.append(detail("Extensiones", `${v.extensionsUsed?.[i] ?? 0}/${v.extensionsPerPlayer}`));
    }
    if (options.innings && atTable && v.pendingRun > 0) details.append(detail("Serie", `+${v.pendingRun}`));
    card.append(details);

    const controls = element("div", "controls player-controls");
    controls.dataset.control = "";
    const lockedOut = v.turnRequired && !atTable;
    const minus = actionButton("−1", "point", { player: i, delta: -1 });
    const plus = actionButton("+1", "point", { player: i, delta: 1 }, "primary");
    minus.disabled = plus.disabled = lockedOut;
    pointLabels(minus, plus, v.names[i]);
    controls.append(minus, plus);
    if (!atTable && !v.turnRequired) controls.append(actionButton("Al turno", "select_turn", { player: i }));
    card.append(controls);
    return card;
  }

  // A point button's name begins with what it shows, then says for whom.
  function pointLabels(minus, plus, name) {
    minus.setAttribute("aria-label", `−1: quitar un punto a ${name}`);
    plus.setAttribute("aria-label", `+1: sumar un punto a ${name}`);
  }

  function killerAlive(i) {
    return view.killerRule === "independent" || view.scores[i] > 0;
  }

  function killerRow(i) {
    const v = view;
    const row = element("li", "killer-player");
    row.dataset.player = String(i);
    row.classList.toggle("at-table", v.killerDrawn && v.turn === i);
    row.classList.toggle("out", !killerAlive(i));
    row.classList.toggle("winner", v.killerWinner === i);
    row.append(nameLine("span", "player-name", v.names[i], v.countries?.[i], false));
    row.append(element("output", "score", String(v.scores[i])));
    row.append(element("span", "turns", `${v.turns?.[i] ?? 0} turnos`));
    const controls = element("span", "controls");
    controls.dataset.control = "";
    if (v.killerDrawn && v.killerWinner == null && killerAlive(i)) {
      if (v.killerRule === "independent") {
        const minus = actionButton("−1", "point", { player: i, delta: -1 });
        const plus = actionButton("+1", "point", { player: i, delta: 1 }, "primary");
        pointLabels(minus, plus, v.names[i]);
        controls.append(minus, plus);
      } else if (v.killerRule === "lives") {
        controls.append(actionButton("Quitar vida", "point", { player: i, delta: -1 }));
      }
    }
    row.append(controls);
    return row;
  }

  function render() {
    const v = view;
    const killer = isSurvival(v.mode);
    const { innings } = modeOf(v.mode).options;
    const body = document.body;
    body.dataset.editable = String(v.editable === true);
    body.dataset.revision = String(v.revision);
    body.dataset.mode = v.mode;
    body.dataset.configured = String(v.configured);

    $("mode-name").textContent = v.configured ? v.modeName : "Marcador";
    $("idle").hidden = v.configured;
    const duel = $("duel");
    const survival = $("survival");
    duel.hidden = !v.configured || killer;
    survival.hidden = !v.configured || !killer;
    if (!duel.hidden) duel.replaceChildren(duelCard(0), duelCard(1));
    if (!survival.hidden) {
      const order = v.killerOrder?.length ? v.killerOrder : v.names.map((_, i) => i);
      survival.replaceChildren(...order.map(killerRow));
    }

    const outcome = $("outcome");
    let outcomeText = "";
    if (v.configured && !killer && v.raceWinner >= 0) outcomeText = `${v.names[v.raceWinner]} ganó el race`;
    if (v.configured && killer && v.killerWinner != null) outcomeText = `Ganó ${v.names[v.killerWinner]}`;
    if (v.configured && killer && !v.killerDrawn) outcomeText = "Sortea el orden de tiro para empezar";
    outcome.textContent = outcomeText;
    outcome.hidden = !outcomeText;

    // The play controls of the mode.
    const drawn = !killer || v.killerDrawn;
    const running = killer ? v.killerWinner == null : true;
    $("series").hidden = !(v.configured && innings);
    $("pending-run").textContent = String(v.pendingRun);
    $("hit").hidden = !(v.configured && killer && v.killerRule === "survival" && drawn && running);
    $("hit-button").dataset.player = String(v.turn);
    $("draw-button").hidden = !(v.configured && killer && !v.killerStarted);
    $("turn-button").hidden = !(v.configured && drawn && running);
    const finish = $("finish-race");
    finish.hidden = !(v.configured && !killer && v.raceWinner >= 0);
    if (!finish.hidden) {
      finish.dataset.player = String(v.raceWinner);
      finish.textContent = `Cerrar race: gana ${v.names[v.raceWinner]}`;
    }
    $("play").hidden = !v.configured;
    // With no game the idle state's own button sets one up; a board no
    // action has touched yet has nothing to undo.
    $("setup-button").hidden = !v.configured;
    $("undo-button").disabled = !(v.revision > 0);
    $("reset-button").disabled = !v.configured;
    $("players-button").disabled = !v.configured;

    const clockShown = v.configured && v.shotSeconds > 0;
    $("clock").hidden = !clockShown;
    if (clockShown) {
      const clockRunning = v.shotClock?.running === true;
      $("clock-start").hidden = clockRunning;
      $("clock-pause").hidden = !clockRunning;
      const extension = $("clock-extension");
      const left = v.extensionsPerPlayer - (v.extensionsUsed?.[v.turn] ?? 0);
      extension.hidden = !(v.extensionsPerPlayer > 0);
      extension.disabled = left <= 0;
      extension.textContent = `Extensión (${Math.max(0, left)})`;
    }
    tick();
  }

  function matchInfo() {
    const v = view;
    if (!v.configured) return "";
    const parts = [];
    if (isSurvival(v.mode)) {
      parts.push(killerRule(v.killerRule)?.name || "", `En juego: ${v.names.filter((_, i) => killerAlive(i)).length}`);
    } else {
      if (v.target > 0) parts.push(`Meta ${v.target} ${v.unit}`);
      if (v.statisticsVisible && modeOf(v.mode).options.innings) parts.push(`Entrada ${v.innings}`);
    }
    if (v.matchType === "tournament") parts.push("Torneo");
    if (v.matchType === "normal") parts.push("Normal");
    if (typeof v.matchStartedAt === "number") {
      const seconds = Math.max(0, Math.floor(v.serverNow - v.matchStartedAt + (performance.now() - receivedAt) / 1000));
      const minutes = Math.floor(seconds / 60);
      parts.push(`Tiempo ${minutes}:${String(seconds % 60).padStart(2, "0")}`);
    }
    return parts.filter(Boolean).join(" · ");
  }

  function clockLeft() {
    const base = Number(view.clockRemaining) || 0;
    if (view.shotClock?.running !== true) return base;
    return Math.max(0, base - (performance.now() - receivedAt) / 1000);
  }

  function tick() {
    if (!view) return;
    $("match-info").textContent = matchInfo();
    if ($("clock").hidden) return;
    const left = clockLeft();
    const running = view.shotClock?.running === true;
    const output = $("clock-time");
    output.textContent = String(Math.ceil(left));
    output.dataset.running = String(running);
    output.classList.toggle("urgent", running && left > 0 && left <= 10);
    output.classList.toggle("expired", left <= 0);
  }

  document.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-action]");
    // The on-screen keyboard's own keys ("shift", "done") are no score action.
    if (!button || button.closest(".touch-keyboard") || !view || !view.editable) return;
    const { action, player, delta, command } = button.dataset;
    const body = { action };
    if (player !== undefined) body.player = Number(player);
    if (delta !== undefined) body.delta = Number(delta);
    if (command !== undefined) body.command = command;
    if (action === "killer_hit") body.count = Number($("hit-count").value);
    act(body).then((done) => {
      if (done && action === "killer_hit") $("hit-count").value = "1";
    });
  });

  // ---- panels ---------------------------------------------------------------

  function showPanel(name) {
    for (const [key, panel] of Object.entries(panels)) panel.hidden = key !== name;
    document.body.dataset.view = name;
    // A panel opens at its top, never at the scroll the last one had.
    window.scrollTo(0, 0);
    if (name === "board") touchKeyboard.dismiss();
  }

  document.addEventListener("click", (event) => {
    const opener = event.target.closest("button[data-open]");
    if (opener && view?.editable) {
      if (opener.dataset.open === "setup") openSetup();
      if (opener.dataset.open === "players") openPlayers();
      if (opener.dataset.open === "preferences") openPreferences();
    }
    if (event.target.closest("button[data-close]")) showPanel("board");
  });

  const integer = (input) => (input.value.trim() === "" ? null : Number(input.value));

  function countrySelect(name, code) {
    const select = element("select");
    select.name = name;
    select.setAttribute("aria-label", "País");
    PlayerFlags.fillCountrySelect(select, code);
    return select;
  }

  function nameInput(name, value, label) {
    const input = element("input");
    input.name = name;
    input.maxLength = 40;
    input.autocomplete = "off";
    input.value = value;
    input.dataset.touchKeyboard = "";
    input.setAttribute("aria-label", label);
    return input;
  }

  // -- match setup

  function buildSetup() {
    const count = setupForm.elements.killerCount;
    for (let n = 2; n <= MAX_KILLER_PLAYERS; n += 1) count.append(new Option(String(n), String(n)));
    const list = $("killer-names");
    for (let i = 0; i < MAX_KILLER_PLAYERS; i += 1) {
      const row = element("li", "killer-name");
      row.append(nameInput(`killerName${i}`, "", `Jugador ${i + 1}`), countrySelect(`killerCountry${i}`, ""));
      list.append(row);
    }
    for (const select of setupForm.querySelectorAll("select[data-country]")) PlayerFlags.fillCountrySelect(select, "");
    setupForm.addEventListener("change", (event) => {
      const { name } = event.target;
      if (name === "killerRule" && !(view.configured && isSurvival(view.mode))) {
        setupForm.elements.killerInitial.value = String(killerRule(event.target.value).initial);
      }
      arrangeSetup();
    });
    setupForm.addEventListener("input", (event) => {
      if (event.target.name === "name0" || event.target.name === "name1") lagLabels();
    });
    setupForm.addEventListener("submit", (event) => {
      event.preventDefault();
      submitSetup(event.submitter?.value === "new");
    });
  }

  function lagLabels() {
    const f = setupForm.elements;
    for (const select of [f.initialTurn, f.whiteBall]) {
      select.options[0].textContent = f.name0.value.trim() || "Jugador 1";
      select.options[1].textContent = f.name1.value.trim() || "Jugador 2";
    }
  }

  function arrangeSetup() {
    const f = setupForm.elements;
    const killer = isSurvival(f.mode.value);
    const { cueBalls } = modeOf(f.mode.value).options;
    $("duel-setup").hidden = killer;
    $("duel-rules").hidden = killer;
    $("killer-setup").hidden = !killer;
    for (const node of setupForm.querySelectorAll("[data-cue-balls]")) node.hidden = !cueBalls;
    // The lag winner's ball is set from the lag at the start of a match.
    f.whiteBall.closest("label").hidden = !cueBalls || f.lagWinnerIvory.checked;
    for (const node of setupForm.querySelectorAll("[data-teams]")) node.hidden = f.participation.value !== "teams";
    const count = Number(f.killerCount.value);
    [...$("killer-names").children].forEach((row, i) => (row.hidden = i >= count));
  }

  function openSetup() {
    const v = view;
    const f = setupForm.elements;
    formBase = v;
    const { modes } = vocabulary;
    const allowed = new Set(v.tablePreferences?.allowedModes || modes.map(({ key }) => key));
    if (v.configured) allowed.add(v.mode);
    const offered = modes.filter(({ key }) => allowed.has(key));
    f.mode.replaceChildren(...offered.map(({ key, name }) => new Option(name, key)));
    f.mode.value = v.configured ? v.mode : f.mode.options[0]?.value || modes[0].key;

    const duel = !isSurvival(v.mode) && v.names.length === 2;
    const names = duel ? v.names : ["Jugador 1", "Jugador 2"];
    const countries = duel ? v.countries || ["", ""] : ["", ""];
    f.participation.value = duel ? v.participation : "individual";
    for (const i of [0, 1]) {
      f[`name${i}`].value = names[i];
      f[`country${i}`].value = PlayerFlags.isCountry(countries[i]) ? countries[i] : "";
      for (const k of [0, 1]) {
        f[`member${i}${k}`].value = (duel && v.members?.[i]?.[k]) || "";
        const code = (duel && v.memberCountries?.[i]?.[k]) || "";
        f[`memberCountry${i}${k}`].value = PlayerFlags.isCountry(code) ? code : "";
      }
      f[`handicap${i}`].value = String(duel ? v.startingScores[i] : 0);
    }
    f.target.value = String(duel ? v.target : 0);
    f.multipleRaces.checked = duel && v.multipleRaces === true;
    setupLag = String(v.initialTurn ?? v.turn ?? 0);
    f.initialTurn.value = duel ? setupLag : "0";
    f.lagWinnerIvory.checked = v.configured ? v.lagWinnerIvory === true : true;
    f.whiteBall.value = v.balls?.[1] === "white" ? "1" : "0";
    lagLabels();
    fillKillerSetup(v);

    f.shotSeconds.value = String(v.shotSeconds);
    f.matchType.value = v.matchType || "";
    f.extensionsPerPlayer.value = String(v.extensionsPerPlayer);
    f.extensionSeconds.value = String(v.extensionSeconds);

    $("setup-save").hidden = !v.configured;
    $("setup-start").textContent = v.configured ? "Empezar nueva partida" : "Empezar partida";
    arrangeSetup();
    showPanel("setup");
  }

  // The survival part of the setup, from the board when it holds a survival
  // game, else the first variant's defaults.
  function fillKillerSetup(v) {
    const f = setupForm.elements;
    const killer = isSurvival(v.mode) && v.configured;
    const { killerRules } = vocabulary;
    f.killerRule.replaceChildren(...killerRules.map(({ key, choice }) => new Option(choice, key)));
    f.killerRule.value = v.killerRule || killerRules[0].key;
    f.killerCount.value = String(killer ? v.names.length : 3);
    [...$("killer-names").children].forEach((row, i) => {
      row.querySelector("input").value = killer ? v.names[i] || "" : `Jugador ${i + 1}`;
      const code = (killer && v.countries?.[i]) || "";
      row.querySelector("select").value = PlayerFlags.isCountry(code) ? code : "";
    });
    f.killerInitial.value = String(v.killerInitial ?? killerRule(f.killerRule.value).initial);
    f.killerReward.value = String(v.killerReward ?? 3);
    f.killerPenalty.value = String(v.killerPenalty ?? 1);
  }

  function setupBody(fresh) {
    const f = setupForm.elements;
    const mode = f.mode.value;
    const body = {
      action: "setup",
      mode,
      shotSeconds: integer(f.shotSeconds),
      matchType: f.matchType.value || null,
      extensionsPerPlayer: integer(f.extensionsPerPlayer),
      extensionSeconds: integer(f.extensionSeconds),
    };
    if (isSurvival(mode)) {
      const rows = [...$("killer-names").children].slice(0, Number(f.killerCount.value));
      return {
        ...body,
        names: rows.map((row) => row.querySelector("input").value),
        countries: rows.map((row) => row.querySelector("select").value),
        killerRule: f.killerRule.value,
        killerInitial: integer(f.killerInitial),
        killerReward: integer(f.killerReward),
        killerPenalty: integer(f.killerPenalty),
      };
    }
    Object.assign(body, {
      names: [f.name0.value, f.name1.value],
      countries: [f.country0.value, f.country1.value],
      participation: f.participation.value,
      target: integer(f.target),
      multipleRaces: f.multipleRaces.checked,
      startingScores: [integer(f.handicap0), integer(f.handicap1)],
      lagWinnerIvory: modeOf(mode).options.cueBalls === true && f.lagWinnerIvory.checked,
      balls: f.whiteBall.value === "1" ? ["yellow", "white"] : ["white", "yellow"],
    });
    if (f.participation.value === "teams") {
      body.members = [0, 1].map((i) => [f[`member${i}0`].value, f[`member${i}1`].value]);
      body.memberCountries = [0, 1].map((i) => [f[`memberCountry${i}0`].value, f[`memberCountry${i}1`].value]);
    }
    // A running match keeps its first turn; the server explains a change.
    if (fresh || f.initialTurn.value !== setupLag) body.initialTurn = Number(f.initialTurn.value);
    return body;
  }

  async function submitSetup(fresh) {
    const body = setupBody(fresh);
    if (fresh && formBase.configured) body.newMatch = true;
    if (await act(body, formBase)) showPanel("board");
    else formBase = view;
  }

  // -- players

  function buildPlayers() {
    playersForm.addEventListener("submit", async (event) => {
      event.preventDefault();
      const rows = [...$("players-list").children];
      const body = {
        action: "players",
        names: rows.map((row) => row.querySelector('[data-role="name"]').value),
        countries: rows.map((row) => row.querySelector('[data-role="country"]').value),
      };
      if (formBase.participation === "teams") {
        body.members = rows.map((row) => [...row.querySelectorAll('[data-role="member"]')].map((input) => input.value));
        body.memberCountries = rows.map((row) =>
          [...row.querySelectorAll('[data-role="member-country"]')].map((select) => select.value),
        );
      }
      if (await act(body, formBase)) showPanel("board");
      else formBase = view;
    });
    $("best-run-list").addEventListener("click", async (event) => {
      const button = event.target.closest("button[data-best-run]");
      if (!button) return;
      const player = Number(button.dataset.bestRun);
      const input = playersForm.elements[`bestRun${player}`];
      if (await act({ action: "best_run", player, value: integer(input) }, formBase)) showPanel("board");
      else formBase = view;
    });
  }

  function openPlayers() {
    const v = view;
    formBase = v;
    const teams = v.participation === "teams";
    $("players-list").replaceChildren(
      ...v.names.map((name, i) => {
        const row = element("li", "player-row");
        const input = nameInput(`player${i}`, name, `Nombre ${i + 1}`);
        input.dataset.role = "name";
        const select = countrySelect(`playerCountry${i}`, v.countries?.[i] || "");
        select.dataset.role = "country";
        row.append(input, select);
        if (teams) {
          for (const k of [0, 1]) {
            const member = nameInput(`playerMember${i}${k}`, v.members?.[i]?.[k] || "", `Integrante ${k + 1}`);
            member.dataset.role = "member";
            const code = countrySelect(`playerMemberCountry${i}${k}`, v.memberCountries?.[i]?.[k] || "");
            code.dataset.role = "member-country";
            row.append(member, code);
          }
        }
        return row;
      }),
    );
    const { innings } = modeOf(v.mode).options;
    $("best-runs").hidden = !innings;
    $("best-run-list").replaceChildren(
      ...(innings
        ? [0, 1].map((i) => {
            const line = element("p", "best-run");
            const input = element("input");
            input.type = "number";
            input.min = "0";
            input.max = "9999";
            input.name = `bestRun${i}`;
            input.value = String(v.bestRuns[i]);
            input.dataset.touchKeyboard = "";
            input.setAttribute("aria-label", `Mejor serie de ${v.names[i]}`);
            const button = element("button", "", "Corregir");
            button.type = "button";
            button.dataset.bestRun = String(i);
            line.append(element("span", "", v.names[i]), input, button);
            return line;
          })
        : []),
    );
    showPanel("players");
  }

  // -- the table's game preferences (administration; the table's own computer)

  function buildPreferences() {
    preferencesForm.addEventListener("submit", async (event) => {
      event.preventDefault();
      const body = {
        tableType: preferencesForm.elements.tableType.value,
        allowedModes: [...preferencesForm.querySelectorAll('input[name="allowedMode"]:checked')].map((box) => box.value),
        revision: preferences.revision,
      };
      try {
        preferences = await savePreferences(body);
        say("");
        showPanel("board");
        await loadState().catch(() => {});
      } catch (failure) {
        say(failure.message);
        if (failure.status === 409) await loadPreferences().then(fillPreferences, () => {});
      }
    });
  }

  // On the table's own computer the page first asks for the administration
  // cookie that lets it save.
  async function savePreferences(body) {
    try {
      return await request("POST", "/api/score/preferences", { body });
    } catch (failure) {
      if (failure.status !== 403 || !preferences?.canConfigure) throw failure;
      await request("POST", "/api/install-admin/connect", { marker: "X-Rur-Install" });
      return request("POST", "/api/score/preferences", { body });
    }
  }

  async function loadPreferences() {
    preferences = await request("GET", "/api/score/preferences");
    $("preferences-button").hidden = !preferences.canConfigure;
    return preferences;
  }

  function fillPreferences() {
    preferencesForm.elements.tableType.value = preferences.tableType;
    const allowed = new Set(preferences.allowedModes);
    $("allowed-modes").replaceChildren(
      ...vocabulary.modes.map(({ key, name }) => {
        const label = element("label", "check");
        const box = element("input");
        box.type = "checkbox";
        box.name = "allowedMode";
        box.value = key;
        box.checked = allowed.has(key);
        label.append(box, ` ${name}`);
        return label;
      }),
    );
  }

  async function openPreferences() {
    try {
      await loadPreferences();
    } catch (failure) {
      say(failure.message);
      return;
    }
    fillPreferences();
    showPanel("preferences");
  }

  // ---- start ----------------------------------------------------------------

  // The table's own computer without a paired screen's cookie may hold the
  // administration's: it asks for it once.
  async function connectLocally() {
    try {
      await request("POST", "/api/install-admin/connect", { marker: "X-Rur-Install" });
      return true;
    } catch {
      return false;
    }
  }

  async function start() {
    if (token === null) {
      // Kept on screen: nothing is asked of the table for a broken link.
      message.textContent = UNPAIRED;
      return;
    }
    buildSetup();
    buildPlayers();
    buildPreferences();
    try {
      await loadState();
    } catch (failure) {
      if (failure.status === 401 && !token && (await connectLocally())) await poll();
      else say(failure.status === 401 && !token ? UNPAIRED : failure.message);
    }
    if (refused) return;
    if (view?.editable) loadPreferences().catch(() => {});
    timers.push(setInterval(poll, POLL_MS), setInterval(tick, TICK_MS));
  }

  start();
})();
