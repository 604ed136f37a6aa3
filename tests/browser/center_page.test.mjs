// The venue Center's control page in Debian's headless Chromium, on a
// network of the test's own (so that "Buscar mesas" broadcasts nowhere
// else): a Center of this build whose browser is a script recording the
// address it opens, and two table servers of this build recording their
// test source, each with the replay service it starts. The page pairs both
// tables with install codes that let the Center record, shows them
// prepared, picks and orders the output's tables, its look and scoreboards,
// copies and revokes the output link, forgets a table and closes the Center.
// The table's own page and a screen paired with it say that the Center
// records the table, also once it starts again after the person at the
// table ended its recording.
import "./private_network.mjs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  CenterServer,
  createOwnerFromTablePage,
  earlyMorningZone,
  expectConsoleErrors,
  freePort,
  launchChromium,
  MOMENT,
  ownerRequired,
  replayStarted,
  scaled,
  TableServer,
  UNPAIRED_SCREEN,
} from "./support.mjs";
import { assertInViewport, assertTouchPage, screenshot } from "./page_fit.mjs";

const tables = [
  { id: "mesa-01", name: "Mesa 1", server: new TableServer("zivora-center-table-1-") },
  { id: "mesa-02", name: "Mesa 2", server: new TableServer("zivora-center-table-2-") },
];
const center = new CenterServer("zivora-center-");
// A table screen's host on the LAN, mapped to the loopback address.
const SCREEN_HOST = "mesa.test";
// How often the control page reads the Center.
const POLL_MS = 2000;
let browser;
let page;
let control;

// A Center install code of `table`, which lets the Center start recordings.
async function installCode(table) {
  const { code } = await table.server.api("/api/v1/desktop/obs-codes", {
    body: { hours: 1, centerRecording: true },
  });
  return `${code.slice(0, 4)} ${code.slice(4)}`;
}

// The Center's management view, as the control token reads it.
async function manage() {
  const { status, value } = await center.request("/api/manage", control);
  assert.equal(status, 200);
  return value;
}

// The newest recording of a table, as its administration lists it.
async function newestRecording(table) {
  const sessions = await table.server.api("/api/v1/sessions");
  return sessions.find((session) => session.table_id === table.id);
}

// Holds back the page's first reading of the Center's state after its next
// request to `path` until a later reading has been answered, so that the
// later one lands first. Answers a function that waits until both have been
// answered (failing after 60 s) and then lets every request pass again.
async function overtakeNextRead(page, path) {
  const action = `${center.base}${path}`;
  const read = `${center.base}/api/manage`;
  let phase = "before the action"; // then "armed", "holding", "over"
  let held = null;
  let overtaken;
  const both = new Promise((resolve) => (overtaken = resolve));
  const onAction = async (route) => {
    await route.continue();
    if (phase === "before the action") phase = "armed";
  };
  const onRead = async (route) => {
    if (phase === "armed") {
      phase = "holding";
      held = route;
      return;
    }
    if (phase !== "holding") return route.continue();
    phase = "over";
    await route.fulfill({ response: await route.fetch() });
    await held.continue();
    overtaken();
  };
  await page.route(action, onAction);
  await page.route(read, onRead);
  return async () => {
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error("the page read the Center only once")), scaled(60000));
    });
    try {
      await Promise.race([both, late]);
    } finally {
      clearTimeout(timer);
      await page.unroute(read, onRead);
      await page.unroute(action, onAction);
    }
  };
}

async function confirmed(action) {
  page.once("dialog", (dialog) => dialog.accept());
  await action();
}

before(async () => {
  for (const table of tables) {
    const replayPort = await freePort();
    // Only the first table answers the Center's search on the LAN.
    await table.server.start({
      replayPort,
      tableId: table.id,
      minimumFreeMB: 1,
      discoveryEnabled: table === tables[0],
    });
    await replayStarted(table.server, replayPort);
    table.port = new URL(table.server.base).port;
  }
  browser = await launchChromium([`--host-resolver-rules=MAP ${SCREEN_HOST} 127.0.0.1`]);
});

after(async () => {
  await browser?.close();
  await center.stop();
  for (const table of tables) await table.server.stop();
});

test("the Center opens its control page, whose token leaves the address bar", async () => {
  const opened = await center.start();
  assert.match(opened, new RegExp(`^${center.base}/#[A-Za-z0-9_-]{43}$`));
  control = opened.slice(opened.indexOf("#") + 1);
  const context = await browser.newContext({ timezoneId: earlyMorningZone() });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: center.base });
  page = await context.newPage();
  await page.goto(opened);
  await page.locator("#console").waitFor();
  assert.equal(page.url(), `${center.base}/`);
  assert.equal(await page.locator("#tables-empty").isVisible(), true);
  // The tab keeps its token through a reload.
  await page.reload();
  await page.locator("#console").waitFor();
});

test("the page finds a table, pairs both with their codes and shows them prepared", async () => {
  await page.click("#discover");
  const found = page.locator("#found li", { hasText: tables[0].id });
  await found.waitFor();
  await found.locator("button.use").click();
  assert.match(await page.inputValue("#pair-address"), new RegExp(`:${tables[0].port}$`));
  assert.equal(await page.inputValue("#pair-name"), tables[0].id);

  for (const table of tables) {
    await page.fill("#pair-address", `127.0.0.1:${table.port}`);
    await page.fill("#pair-name", `  ${table.name} `);
    await page.fill("#pair-code", await installCode(table));
    await page.click("#pair-button");
    await page.locator("#notice", { hasText: `Mesa «${table.name}» agregada` }).waitFor();
    assert.equal(await page.inputValue("#pair-code"), "");
  }
  const view = await manage();
  assert.deepEqual(
    view.sources.map((source) => [source.name, source.address]),
    tables.map((table) => [table.name, `http://127.0.0.1:${table.port}`]),
  );
  for (const [index, source] of view.sources.entries()) tables[index].key = source.id;
  // The first table added is the output's only one.
  assert.deepEqual(view.selected, [tables[0].key]);

  // The same table again is refused, whatever its name, and its code is
  // left unspent.
  expectConsoleErrors(page, /status of 409 .*\/api\/add$/);
  await page.fill("#pair-address", `127.0.0.1:${tables[0].port}`);
  await page.fill("#pair-name", "Otra mesa");
  await page.fill("#pair-code", await installCode(tables[0]));
  await page.click("#pair-button");
  await page.locator("#message", { hasText: "Esta mesa ya está agregada" }).waitFor();

  for (const table of tables) {
    const item = page.locator(`#tables li[data-id="${table.key}"]`);
    // Ready once the recording the Center's lease started has its first part.
    await item
      .locator('.preparation[data-state="ready"]', { hasText: "Lista · grabando para el Centro" })
      .waitFor({ timeout: scaled(60000) });
    assert.match(await item.locator(".access").textContent(), new RegExp(`^Acceso hasta ${MOMENT.source}$`));
    assert.equal((await newestRecording(table)).status, "recording");
  }
});

test("the table's page and its screen say that the Center records the table, also after a start again", async () => {
  const [first] = tables;
  const base = first.server.base;
  const panelContext = await browser.newContext();
  const panel = await panelContext.newPage();
  await panel.goto(`${base}/mesa`);
  if (await ownerRequired(base)) await createOwnerFromTablePage(panel, base);
  // A screen of the venue, paired with a code from the administration.
  const screenContext = await browser.newContext();
  const screenBase = base.replace("127.0.0.1", SCREEN_HOST);
  const { code } = await first.server.api("/api/v1/devices/pairing", { body: {} });
  const screen = await screenContext.newPage();
  expectConsoleErrors(screen, ...UNPAIRED_SCREEN);
  await screen.goto(`${screenBase}/mesa`);
  for (const digit of code) await screen.locator(`#keypad button[data-key="${digit}"]`).click();
  await screen.locator("#pair").click();

  const saysCenterRecords = async (page, what) => {
    await page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
    await page.locator("#center-note").waitFor({ timeout: scaled(60000) });
    const note = await page.locator("#center-note").textContent();
    assert.match(note, /^El Centro de transmisión está grabando esta mesa\./, what);
  };
  for (const [page, what] of [[panel, "the table's page"], [screen, "the screen"]]) await saysCenterRecords(page, what);
  const ended = (await newestRecording(first)).id;

  // The person at the table ends it; the Center, whose lease lets it
  // record, starts a new one, and the pages say who did.
  await panel.locator("#close-recording:not([disabled])").click();
  await first.server.until(async () => (await newestRecording(first)).id !== ended, "the Center's new start", 60000);
  for (const [page, what] of [[panel, "the table's page"], [screen, "the screen"]]) await saysCenterRecords(page, what);
  await panelContext.close();
  await screenContext.close();
});

test("the output's tables, their order, look and scoreboards follow the page", async () => {
  const [first, second] = tables;
  const order = () => page.locator("#order li .order-name").allTextContents();
  await page.locator(`#tables li[data-id="${second.key}"] input.selected`).check();
  await page.locator("#layout", { hasText: "cuadrícula" }).waitFor();
  assert.deepEqual(await order(), [first.name, second.name]);
  await page.locator(`#order li[data-id="${first.key}"] button.down`).click();
  await page.locator(`#order li[data-id="${first.key}"] button.up:enabled`).waitFor();
  assert.deepEqual(await order(), [second.name, first.name]);
  await assertTouchPage(page, "the Center's control page with two tables on the output");
  let view = await manage();
  assert.deepEqual(view.selected, [second.key, first.key]);
  assert.equal(view.layout, "grid");

  await page.locator(`#tables li[data-id="${first.key}"] input.selected`).uncheck();
  await page.locator("#layout", { hasText: "una mesa" }).waitFor();
  view = await manage();
  assert.deepEqual(view.selected, [second.key]);
  assert.equal(view.layout, "single");
  // The output never goes empty: the last table stays, with the Center's
  // reason, even when the page's next poll overtakes its reading of the
  // Center after the refusal, as on a busy computer.
  const last = page.locator(`#tables li[data-id="${second.key}"] input.selected`);
  expectConsoleErrors(page, /status of 422 .*\/api\/change$/);
  const overtaken = await overtakeNextRead(page, "/api/change");
  await last.uncheck();
  await page.locator("#message", { hasText: "Elige de una a diez mesas" }).waitFor();
  await overtaken();
  await page.waitForFunction((id) => document.querySelector(`#tables li[data-id="${id}"] input.selected`).checked, second.key);

  await page.locator('#themes input[value="club"]').check();
  await page.locator("#notice", { hasText: "Aspecto de la salida cambiado" }).waitFor();
  await page.locator("#scoreboard").uncheck();
  await page.locator("#notice", { hasText: "oculta los marcadores" }).waitFor();
  view = await manage();
  assert.equal(view.theme, "club");
  assert.equal(view.showScoreboard, false);
  // What the page shows after a reload is the Center's.
  await page.reload();
  await page.locator("#console").waitFor();
  assert.equal(await page.locator('#themes input[value="club"]').isChecked(), true);
  assert.equal(await page.locator("#scoreboard").isChecked(), false);
  assert.deepEqual(await order(), [second.name]);
});

test("the output link is copied, then revoked for a new one", async () => {
  // With its tables paired, the link OBS needs is in view at the top of
  // a laptop's screen.
  const own = page.viewportSize();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => scrollTo(0, 0));
  await assertInViewport(page, ["#output-url", "#copy-output"], "the control page at 1280×800");
  await screenshot(page, "center-page-1280x800");
  if (own) await page.setViewportSize(own);
  const field = page.locator("#output-url");
  const link = await field.inputValue();
  assert.match(link, new RegExp(`^${center.base}/output#[A-Za-z0-9_-]{43}$`));
  // The size OBS's browser source should have is said beside the link.
  assert.match(await page.locator("#output-size").textContent(), /1920 × 1080/);
  await page.click("#copy-output");
  await page.locator("#notice", { hasText: "Enlace copiado" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  const output = link.slice(link.indexOf("#") + 1);
  assert.equal((await center.request("/api/state", output)).status, 200);

  await confirmed(() => page.click("#revoke-output"));
  await page.locator("#notice", { hasText: "Enlace revocado" }).waitFor();
  await page.waitForFunction((old) => document.getElementById("output-url").value !== old, link);
  const renewed = await field.inputValue();
  assert.match(renewed, new RegExp(`^${center.base}/output#[A-Za-z0-9_-]{43}$`));
  assert.equal((await center.request("/api/state", output)).status, 401);
  assert.equal((await center.request("/api/state", renewed.slice(renewed.indexOf("#") + 1))).status, 200);
});

test("a forgotten table is released at once", async () => {
  const [first, second] = tables;
  await confirmed(() => page.locator(`#tables li[data-id="${second.key}"] button.forget`).click());
  await page.locator("#notice", { hasText: `Mesa «${second.name}» olvidada` }).waitFor();
  await page.locator(`#tables li[data-id="${second.key}"]`).waitFor({ state: "detached" });
  const view = await manage();
  assert.deepEqual(
    view.sources.map((source) => source.id),
    [first.key],
  );
  assert.deepEqual(view.selected, []);
  // The Center's release ends the recording it had started, well before a
  // lapsed lease would.
  await second.server.until(async () => (await newestRecording(second)).status === "closed", "the release", 15000);
  assert.equal((await newestRecording(first)).status, "recording");
});

test("closing the Center from the page releases the tables and ends it", async () => {
  const [first] = tables;
  await confirmed(() => page.click("#quit"));
  await page.locator("#closed").waitFor();
  assert.equal(await page.locator("#console").isHidden(), true);
  assert.deepEqual(await center.ended, { code: 0, signal: null });
  await first.server.until(async () => (await newestRecording(first)).status === "closed", "the release", 15000);
  // The page goes quiet: no poll reports the Center as gone. Timers fire in
  // the order they fall due, so once this one has, every poll due within
  // two of the page's periods has run, and the request after it fails only
  // after theirs have. The test's own request finds no Center.
  expectConsoleErrors(page, /ERR_CONNECTION_REFUSED .*\/api\/manage$/);
  await page.evaluate(async (period) => {
    await new Promise((resolve) => setTimeout(resolve, 2 * period + 100));
    await fetch("/api/manage").catch(() => {});
  }, POLL_MS);
  assert.equal(await page.locator("#message").isHidden(), true);
});
