// The scoreboard page ("/marcador") in Debian's headless Chromium, against a
// table server and the replay service it starts. A screen paired with the
// table by code sets up a carom match (one name typed on the on-screen
// keyboard), scores, runs the shot clock and undoes; an action on a board
// that another screen changed is refused and the page reloads the board; a
// pool race is won and the match restarted; a survival game is drawn, hit
// and a player renamed; the table's own computer saves the games it offers,
// and the games and survival variants on offer are those the server lists.
// A viewer with a grant token sees the same board without any control, and a
// browser without any credential is told to pair the screen (a link without
// a usable token: access_links.test.mjs).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  createOwnerFromTablePage,
  expectConsoleErrors,
  freePort,
  launchChromium,
  ownerRequired,
  TableServer,
} from "./support.mjs";
import { assertAccessible, assertFingerSized, assertInViewport, atTouchViewports, screenshot } from "./page_fit.mjs";

const TABLE = "mesa-01";
const server = new TableServer("zivora-score-");
const api = (path, options) => server.api(path, options);
let base;
let replayBase;
let browser;
let screenContext;
let screen;

// The board as administration reads it.
async function board() {
  const answer = await fetch(`${replayBase}/api/score/state`, { headers: { Authorization: `Bearer ${server.token}` } });
  assert.equal(answer.status, 200);
  return answer.json();
}

// A score action as administration, on the current board.
async function adminAction(body) {
  const { scope, revision } = await board();
  const answer = await fetch(`${replayBase}/api/score/action`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "X-Rur-Score": "1", "Content-Type": "application/json" },
    body: JSON.stringify({ scope, revision, ...body }),
  });
  assert.equal(answer.status, 200, await answer.clone().text());
  return answer.json();
}

const card = (page, player) => page.locator(`#duel .player[data-player="${player}"]`);
const score = (page, player) => card(page, player).locator(".score");

// Clicks a control and waits until the board's revision has moved on.
async function press(page, locator) {
  const revision = Number(await page.locator("body").getAttribute("data-revision"));
  await locator.click();
  await page.waitForFunction((before) => Number(document.body.dataset.revision) > before, revision);
}

async function clockSeconds(page) {
  return Number(await page.locator("#clock-time").textContent());
}

async function openSetup(page) {
  await page.getByRole("button", { name: "Configurar partida", exact: true }).click();
  await page.locator("#setup-form").waitFor({ state: "visible" });
  return page.locator("#setup-form");
}

before(async () => {
  const replayPort = await freePort();
  replayBase = `http://127.0.0.1:${replayPort}`;
  base = await server.start({ replayPort, tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  await server.until(
    async () => (await (await fetch(`${replayBase}/health`)).json()).service === "rur-replay",
    "the replay service's start",
    30000,
  );
  browser = await launchChromium();

  // The screen is paired the way a screen's user does it: the
  // administrator's code typed on the screen gives its browser the display
  // cookie, which the replay service on the same host receives as well.
  const { code } = await api("/api/v1/devices/pairing", { body: { tableId: TABLE } });
  screenContext = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const paired = await screenContext.request.post(`${base}/api/v1/device/pair`, {
    headers: { "X-Rur-Device": "1" },
    data: { code, name: "Pantalla de la mesa" },
  });
  assert.equal(paired.status(), 200, await paired.text());
  screen = await screenContext.newPage();
  await screen.goto(`${replayBase}/marcador`);
  await screen.locator('body[data-editable="true"][data-configured="false"]').waitFor();
});

after(async () => {
  await browser?.close();
  await server.stop();
});

test("a paired screen sets up carom, scores, runs the shot clock and undoes", async () => {
  // With no game the main action comes first, and what cannot act yet is
  // disabled.
  assert.equal(await screen.locator("#idle p").textContent(), "Sin partida configurada");
  const firstButton = screen.locator("#board-view button:visible").first();
  assert.equal(await firstButton.textContent(), "Configurar partida");
  assert.match(await firstButton.getAttribute("class"), /\bprimary\b/);
  assert.equal(await screen.getByRole("button", { name: "Configurar partida", exact: true }).count(), 1);
  assert.equal(await screen.getByRole("button", { name: "Deshacer", exact: true }).isDisabled(), true);
  const setup = await openSetup(screen);
  assert.equal(await setup.locator('select[name="mode"]').inputValue(), "carambola");

  // The first name comes from the on-screen keyboard.
  const first = setup.locator('input[name="name0"]');
  await first.fill("");
  await first.click();
  const keyboard = screen.locator(".touch-keyboard");
  await keyboard.waitFor({ state: "visible" });
  for (const key of ["shift", "a", "n", "a"]) {
    await keyboard.locator(key === "shift" ? '[data-action="shift"]' : `[data-key="${key}"]`).click();
  }
  await keyboard.locator('[data-action="done"]').click();
  assert.equal(await first.inputValue(), "Ana");
  await setup.locator('input[name="name1"]').fill("Luis");
  await setup.locator('select[name="country0"]').selectOption("ar");
  await setup.locator('input[name="shotSeconds"]').fill("30");
  assert.equal(await setup.locator('select[name="initialTurn"] option[value="1"]').textContent(), "Luis");
  await press(screen, setup.getByRole("button", { name: "Empezar partida", exact: true }));
  await screen.locator("#board-view").waitFor({ state: "visible" });

  const view = await board();
  assert.equal(view.configured, true);
  assert.deepEqual(view.names, ["Ana", "Luis"]);
  assert.deepEqual(view.countries, ["ar", ""]);
  assert.deepEqual(view.balls, ["white", "yellow"], "the lag winner takes the white ball");
  assert.equal(await screen.locator("#mode-name").textContent(), "Carambola · puntos");
  assert.equal(await card(screen, 0).locator(".name").textContent(), "Ana");
  await screen.waitForFunction(() => document.querySelector('#duel .player-flag[src="/flags/ar.svg"]')?.naturalWidth > 0);
  assert.equal(await card(screen, 0).locator(".ball-white").count(), 1);
  assert.match(await card(screen, 0).getAttribute("class"), /at-table/);

  // A fresh match with a shot time starts its clock, which counts down.
  await screen.locator('#clock-time[data-running="true"]').waitFor();
  const started = await clockSeconds(screen);
  assert.ok(started > 0 && started <= 30, String(started));
  await screen.waitForFunction((from) => Number(document.getElementById("clock-time").textContent) < from, started);

  // Two points, a series of one, then the turn passes and the inning counts.
  const plus = (player) => card(screen, player).getByRole("button", { name: /^\+1: sumar un punto/ });
  await press(screen, plus(0));
  await press(screen, plus(0));
  await press(screen, screen.getByRole("button", { name: "+1 a la serie", exact: true }));
  assert.equal(await screen.locator("#pending-run").textContent(), "1");
  assert.equal(await score(screen, 0).textContent(), "2");
  await press(screen, screen.getByRole("button", { name: "Pasar turno", exact: true }));
  assert.equal(await score(screen, 0).textContent(), "3");
  assert.match(await card(screen, 1).getAttribute("class"), /at-table/);
  const details = await card(screen, 0).locator(".details").textContent();
  for (const expected of ["Entradas 1", "Promedio 3,000", "Mejor serie 3"]) assert.ok(details.includes(expected), details);
  assert.match(await screen.locator("#match-info").textContent(), /^Entrada 1 · Tiempo 0:\d\d$/);

  // Paused, the clock holds; started again, it runs on from there.
  await press(screen, screen.getByRole("button", { name: "Pausa", exact: true }));
  await screen.locator('#clock-time[data-running="false"]').waitFor();
  const held = await clockSeconds(screen);
  // Three more readings of the board, the page's own ticks in between: a
  // clock that ran on would have shown a second less by then.
  for (let reading = 0; reading < 3; reading += 1)
    await screen.waitForResponse((answer) => new URL(answer.url()).pathname === "/api/score/state");
  assert.equal(await clockSeconds(screen), held);
  assert.equal((await board()).shotClock.running, false);
  await press(screen, screen.getByRole("button", { name: "Iniciar", exact: true }));
  await screen.locator('#clock-time[data-running="true"]').waitFor();
  await screen.waitForFunction((from) => Number(document.getElementById("clock-time").textContent) < from, held);

  // Undo takes back the passed turn, not the clock commands after it.
  await press(screen, screen.getByRole("button", { name: "Deshacer", exact: true }));
  assert.equal(await score(screen, 0).textContent(), "2");
  assert.equal(await screen.locator("#pending-run").textContent(), "1");
  assert.match(await card(screen, 0).getAttribute("class"), /at-table/);
  const undone = await board();
  assert.deepEqual([undone.scores, undone.pendingRun, undone.turn], [[2, 0], 1, 0]);
});

test("an action on a board that changed elsewhere is refused and the board reloaded", async () => {
  // The page's reading of the board waits while the board changes elsewhere.
  const held = [];
  let holding = true;
  await screen.route("**/api/score/state", (route) => (holding ? held.push(route) : route.continue()));
  await server.until(async () => held.length > 0, "a held reading of the board");
  const shown = await screen.locator("body").getAttribute("data-revision");
  await adminAction({ action: "point", player: 1, delta: 1 });
  assert.equal(await screen.locator("body").getAttribute("data-revision"), shown);
  expectConsoleErrors(screen, /status of 409 .*\/api\/score\/action$/);
  await card(screen, 0).getByRole("button", { name: /^−1: quitar un punto/ }).click();
  await screen.locator("#message").filter({ hasText: "Cambió la partida o el marcador; actualiza e intenta de nuevo" }).waitFor();
  holding = false;
  for (const route of held.splice(0)) await route.continue();
  await screen.unroute("**/api/score/state");
  await screen.waitForFunction(() => document.querySelector('#duel .player[data-player="1"] .score')?.textContent === "1");
  assert.equal(await score(screen, 0).textContent(), "2", "the refused point changed nothing");
});

test("a viewer's grant shows the same board without any control", async () => {
  const grant = await api("/api/v1/broadcast-grants", { body: { tableId: TABLE, name: "Laptop OBS" } });
  const context = await browser.newContext();
  const viewer = await context.newPage();
  await viewer.goto(`${replayBase}/marcador#${grant.token}`);
  await viewer.locator('body[data-editable="false"][data-configured="true"]').waitFor();
  assert.equal(new URL(viewer.url()).hash, "", "the token leaves the address");
  assert.equal(await card(viewer, 0).locator(".name").textContent(), "Ana");
  assert.equal(await score(viewer, 1).textContent(), "1");
  assert.equal(await viewer.locator("button:visible, input:visible, select:visible").count(), 0);
  assert.equal(await viewer.locator("#clock").isVisible(), true);

  await adminAction({ action: "point", player: 1, delta: 1 });
  await viewer.waitForFunction(() => document.querySelector('#duel .player[data-player="1"] .score')?.textContent === "2");
  await context.close();
});

test("a browser without a credential is told to pair, unless it is the table's own administration", async () => {
  const context = await browser.newContext();
  const stranger = await context.newPage();
  expectConsoleErrors(stranger, /status of 401 .*\/api\/(score\/modes|install-admin\/connect)$/);
  await stranger.goto(`${replayBase}/marcador`);
  if (await ownerRequired(base)) {
    await stranger.locator("#message").filter({ hasText: "Esta pantalla no está vinculada con la mesa" }).waitFor();
    assert.equal(await stranger.locator("#duel").isVisible(), false);
  } else {
    // Without an owner to log in, the table's own computer is its administration.
    await stranger.locator('body[data-editable="true"][data-configured="true"]').waitFor();
  }
  await context.close();
});

test("a pool race is won, closed and the match restarted with its handicap", async () => {
  await press(screen, screen.getByRole("button", { name: "Nueva partida", exact: true }));
  await screen.locator('body[data-configured="false"]').waitFor();
  const setup = await openSetup(screen);
  await setup.locator('select[name="mode"]').selectOption("pool9");
  assert.equal(await setup.locator('select[name="whiteBall"]').isVisible(), false);
  await setup.locator('input[name="name0"]').fill("Ana");
  await setup.locator('input[name="name1"]').fill("Luis");
  await setup.locator('input[name="target"]').fill("2");
  await setup.locator('input[name="multipleRaces"]').check();
  await setup.locator('input[name="handicap0"]').fill("1");
  await setup.locator('input[name="shotSeconds"]').fill("0");
  await press(screen, setup.getByRole("button", { name: "Empezar partida", exact: true }));
  assert.equal(await screen.locator("#mode-name").textContent(), "Bola 9 · partidas");
  assert.equal(await score(screen, 0).textContent(), "1");
  assert.equal(await screen.locator("#clock").isVisible(), false);

  await press(screen, card(screen, 0).getByRole("button", { name: /^\+1: sumar un punto/ }));
  await screen.locator("#outcome").filter({ hasText: "Ana ganó el race" }).waitFor();
  await press(screen, screen.getByRole("button", { name: "Cerrar race: gana Ana", exact: true }));
  assert.match(await card(screen, 0).locator(".details").textContent(), /Races 1/);
  assert.equal(await score(screen, 0).textContent(), "0");

  await press(screen, screen.getByRole("button", { name: "Reiniciar partida", exact: true }));
  const restarted = await board();
  assert.deepEqual([restarted.scores, restarted.races], [[1, 0], [0, 0]]);
  assert.equal(await score(screen, 0).textContent(), "1");
});

test("the board opens at its top after a setup scrolled to its end", async () => {
  await atTouchViewports(screen, async (size) => {
    await press(screen, screen.getByRole("button", { name: "Nueva partida", exact: true }));
    await screen.locator('body[data-configured="false"]').waitFor();
    const setup = await openSetup(screen);
    await setup.locator('input[name="name0"]').fill("Ana");
    await setup.locator('input[name="name1"]').fill("Luis");
    await assertFingerSized(screen, `the match setup at ${size}`);
    if (size === "1920×1080") await assertAccessible(screen, "the match setup");
    // As a finger does, down to the button at the end of the form.
    await screen.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await press(screen, setup.getByRole("button", { name: "Empezar partida", exact: true }));
    await screen.locator("#board-view").waitFor({ state: "visible" });
    const players = [0, 1].flatMap((i) => [`#duel .player[data-player="${i}"] .name`, `#duel .player[data-player="${i}"] .score`]);
    await assertInViewport(screen, ["#mode-name", ...players, "#duel .player.at-table .player-name"], `the board at ${size}`);
    await assertFingerSized(screen, `the board at ${size}`);
    await screenshot(screen, `scoreboard-started-${size}`);
  });
  await assertAccessible(screen, "the board");
});

test("a survival game is drawn and hit from the page", async () => {
  const setup = await openSetup(screen);
  await setup.locator('select[name="mode"]').selectOption("killer");
  await setup.locator('select[name="killerCount"]').selectOption("3");
  const names = ["Ana", "Luis", "Marta"];
  for (const [i, name] of names.entries()) await setup.locator(`input[name="killerName${i}"]`).fill(name);
  assert.equal(await setup.locator('input[name="killerInitial"]').inputValue(), "30");
  assert.equal(await setup.locator('input[name="killerName3"]').isVisible(), false);
  await press(screen, setup.getByRole("button", { name: "Empezar nueva partida", exact: true }));
  await screen.locator("#outcome").filter({ hasText: "Sortea el orden de tiro para empezar" }).waitFor();
  assert.equal(await screen.locator("#survival .killer-player").count(), 3);
  assert.equal(await screen.locator("#hit").isVisible(), false);

  await press(screen, screen.getByRole("button", { name: "Sortear orden", exact: true }));
  const drawn = await board();
  assert.equal(drawn.killerDrawn, true);
  const order = await screen.locator("#survival .killer-player").evaluateAll((rows) => rows.map((row) => Number(row.dataset.player)));
  assert.deepEqual(order, drawn.killerOrder);
  await press(screen, screen.getByRole("button", { name: "Acierto", exact: true }));
  const hit = await board();
  const shooter = drawn.killerOrder[0];
  assert.deepEqual(hit.scores, names.map((_, i) => (i === shooter ? 33 : 29)));
  assert.equal(await screen.locator(`#survival .killer-player[data-player="${shooter}"] .score`).textContent(), "33");
  assert.equal(await screen.locator("#draw-button").isVisible(), false, "no new draw once play has begun");

  // Names and flags change during the game; the scores stay.
  await screen.getByRole("button", { name: "Jugadores", exact: true }).click();
  const players = screen.locator("#players-form");
  await players.locator('input[name="player2"]').fill("Marta G.");
  await players.locator('select[name="playerCountry2"]').selectOption("es");
  await press(screen, players.getByRole("button", { name: "Guardar jugadores", exact: true }));
  const renamed = screen.locator('#survival .killer-player[data-player="2"]');
  assert.equal(await renamed.locator(".name").textContent(), "Marta G.");
  assert.equal(await renamed.locator('img.player-flag[src="/flags/es.svg"]').count(), 1);
  const edited = await board();
  assert.deepEqual([edited.names, edited.countries, edited.scores], [["Ana", "Luis", "Marta G."], ["", "", "es"], hit.scores]);
});

test("the table's own computer saves the games its scoreboard offers", async () => {
  // Until the owner has logged in, the screen's reading of the games is
  // refused.
  expectConsoleErrors(screen, /status of 403 .*\/api\/score\/preferences$/);
  if (await ownerRequired(base)) {
    const table = await screenContext.newPage();
    await table.goto(`${base}/mesa`);
    await createOwnerFromTablePage(table, base);
    await table.close();
  }
  await screen.locator("#preferences-button").waitFor({ state: "visible" });
  await screen.getByRole("button", { name: "Juegos de la mesa", exact: true }).click();
  const form = screen.locator("#preferences-form");
  await form.waitFor({ state: "visible" });
  await form.locator('select[name="tableType"]').selectOption("pool");
  for (const mode of ["carambola", "pool10", "pool", "killer"]) await form.locator(`input[value="${mode}"]`).uncheck();
  await form.getByRole("button", { name: "Guardar", exact: true }).click();
  await screen.locator("#board-view").waitFor({ state: "visible" });
  const saved = await fetch(`${replayBase}/api/score/preferences`, { headers: { Authorization: `Bearer ${server.token}` } });
  assert.deepEqual(await saved.json(), {
    configured: true,
    tableType: "pool",
    allowedModes: ["pool8", "pool9"],
    revision: 1,
    canConfigure: true,
  });
  await press(screen, screen.getByRole("button", { name: "Nueva partida", exact: true }));
  await openSetup(screen);
  const offered = await screen.locator('#setup-form select[name="mode"] option').evaluateAll((options) => options.map((o) => o.value));
  assert.deepEqual(offered, ["pool8", "pool9"]);
  await screen.getByRole("button", { name: "Cancelar", exact: true }).click();
});

// The page keeps no list of its own: what it offers is what the scoreboard
// plays by, as the server lists it.
test("the games and survival variants the page offers are the ones the server lists", async () => {
  const answer = await fetch(`${replayBase}/api/score/modes`, { headers: { Authorization: `Bearer ${server.token}` } });
  assert.equal(answer.status, 200);
  const { modes, killerRules } = await answer.json();
  const choices = (options) => options.evaluateAll((nodes) => nodes.map((node) => [node.value, node.textContent]));

  await screen.getByRole("button", { name: "Juegos de la mesa", exact: true }).click();
  const form = screen.locator("#preferences-form");
  await form.waitFor({ state: "visible" });
  const games = await form.locator("#allowed-modes label").evaluateAll((labels) =>
    labels.map((label) => [label.querySelector("input").value, label.textContent.trim()]),
  );
  assert.deepEqual(games, modes.map(({ key, name }) => [key, name]), "the table's games");
  await form.getByRole("button", { name: "Cancelar", exact: true }).click();

  const setup = await openSetup(screen);
  const allowed = (await board()).tablePreferences.allowedModes;
  const offered = modes.filter(({ key }) => allowed.includes(key)).map(({ key, name }) => [key, name]);
  assert.deepEqual(await choices(setup.locator('select[name="mode"] option')), offered, "the setup's games");
  const variants = killerRules.map(({ key, choice }) => [key, choice]);
  assert.deepEqual(await choices(setup.locator('select[name="killerRule"] option')), variants, "the survival variants");
  await setup.getByRole("button", { name: "Cancelar", exact: true }).click();
});
