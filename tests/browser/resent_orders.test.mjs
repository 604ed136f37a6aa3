// The orders a table's pages send with an idempotency key, in Debian's
// headless Chromium against the real table server: the table takes each
// order, and its connection is then reset before the answer reaches the
// page, as a server closing an idle keep-alive connection for room does
// while an order goes out on it. The page sends the order again with the
// same key and shows it done; the table has done it once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import {
  createOwnerFromTablePage,
  expectConsoleErrors,
  launchChromium,
  ownerRequired,
  scaled,
  TableServer,
  UNPAIRED_SCREEN,
} from "./support.mjs";

const TABLE = "mesa-01";
const SCREEN_HOST = "mesa.test";
const server = new TableServer("zivora-resent-");
const api = (path, options) => server.api(path, options);
let base;
let screenBase;
let browser;

before(async () => {
  base = await server.start({ tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  screenBase = base.replace("127.0.0.1", SCREEN_HOST);
  browser = await launchChromium([`--host-resolver-rules=MAP ${SCREEN_HOST} 127.0.0.1`]);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

// The page's request as the browser would send it, cookies and all, to the
// table server; resolves once the table's whole answer has come.
async function deliver(context, request) {
  const url = new URL(request.url());
  const cookies = await context.cookies(request.url());
  const headers = {
    ...(await request.allHeaders()),
    host: url.host,
    origin: url.origin,
    cookie: cookies.map(({ name, value }) => `${name}=${value}`).join("; "),
  };
  const body = request.postData() ?? "";
  headers["content-length"] = String(Buffer.byteLength(body));
  return new Promise((resolve, reject) => {
    const sent = http.request(
      { host: "127.0.0.1", port: url.port, path: `${url.pathname}${url.search}`, method: request.method(), headers },
      (answer) => {
        answer.resume();
        answer.on("end", () => resolve(answer.statusCode));
      },
    );
    sent.on("error", reject);
    sent.end(body);
  });
}

// Every POST to `pattern`: its idempotency key, in order. The first reaches
// the table, which answers it, and its connection is reset before the
// answer reaches the page; later ones go through.
async function resetAfterTheTableTakesTheFirst(page, pattern) {
  const keys = [];
  await page.route(pattern, async (route) => {
    const request = route.request();
    if (request.method() !== "POST") return route.continue();
    keys.push(request.headers()["idempotency-key"]);
    if (keys.length > 1) return route.continue();
    const status = await deliver(page.context(), request);
    assert.equal(status, 200, "the table took the first sending");
    await route.abort("connectionreset");
  });
  return keys;
}

function assertSentTwiceWithOneKey(keys, what) {
  assert.equal(keys.length, 2, `${what}: sent ${keys.length} times`);
  assert.ok(keys[0], `${what} carries an idempotency key`);
  assert.equal(keys[1], keys[0], `${what} is sent again with its own key`);
}

async function typeCode(page, code) {
  for (const digit of code) await page.locator(`#keypad button[data-key="${digit}"]`).click();
}

const recording = (page) =>
  page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });

// Clips the last seconds once the recording has some, through a reset.
async function clipThroughAReset(page, pattern) {
  await page.waitForFunction(
    () => !/^0:00:0[0-5]$/.test(document.getElementById("recorded-time").textContent),
    null,
    { timeout: scaled(60000) },
  );
  const keys = await resetAfterTheTableTakesTheFirst(page, pattern);
  await page.locator("#clip-last:not([disabled])").click();
  await page.locator("#clip-share").waitFor({ state: "visible", timeout: scaled(120000) });
  assert.equal((await page.locator("#clip-state").textContent()).trim(), "Clip listo");
  await page.unroute(pattern);
  return keys;
}

async function closeRecording(page) {
  await page.locator("#close-recording:not([disabled])").click();
  await page.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
}

const sessionsOfTheTable = async () => (await api("/api/v1/sessions")).filter((s) => s.table_id === TABLE);

test("the table's own panel starts a recording and clips it though each order's connection is reset", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/mesa`);
  if (await ownerRequired(base)) await createOwnerFromTablePage(page, base);
  expectConsoleErrors(page, /ERR_CONNECTION_RESET/);

  const before = (await sessionsOfTheTable()).length;
  const starts = await resetAfterTheTableTakesTheFirst(page, `${base}/api/v1/tables/*/sessions`);
  await page.locator("#start-recording:not([disabled])").click();
  await recording(page);
  assertSentTwiceWithOneKey(starts, "the start");
  await page.unroute(`${base}/api/v1/tables/*/sessions`);
  const sessions = await sessionsOfTheTable();
  assert.equal(sessions.length, before + 1, "one recording started");

  const clips = await clipThroughAReset(page, `${base}/api/v1/sessions/*/clips`);
  assertSentTwiceWithOneKey(clips, "the clip");
  const live = sessions.find((s) => s.status === "recording" || s.status === "starting");
  assert.equal((await api(`/api/v1/sessions/${live.id}/clips`)).length, 1, "one clip made");
  await closeRecording(page);
  await context.close();
});

test("a paired screen starts a recording and clips it though each order's connection is reset", async () => {
  const { code } = await api("/api/v1/devices/pairing", { body: {} });
  const context = await browser.newContext({ hasTouch: true, viewport: { width: 1280, height: 800 } });
  const screen = await context.newPage();
  expectConsoleErrors(screen, ...UNPAIRED_SCREEN, /ERR_CONNECTION_RESET/);
  await screen.goto(`${screenBase}/mesa`);
  await screen.locator("#pairing").waitFor();
  await typeCode(screen, code);
  await screen.locator("#pair").click();
  await screen.locator("#start-recording:not([disabled])").waitFor({ timeout: scaled(60000) });

  const before = (await sessionsOfTheTable()).length;
  const starts = await resetAfterTheTableTakesTheFirst(screen, `${screenBase}/api/v1/device/start`);
  await screen.locator("#start-recording").click();
  await recording(screen);
  assertSentTwiceWithOneKey(starts, "the screen's start");
  await screen.unroute(`${screenBase}/api/v1/device/start`);
  const sessions = await sessionsOfTheTable();
  assert.equal(sessions.length, before + 1, "one recording started");

  const clips = await clipThroughAReset(screen, `${screenBase}/api/v1/device/sessions/*/clips`);
  assertSentTwiceWithOneKey(clips, "the screen's clip");
  const live = sessions.find((s) => s.status === "recording" || s.status === "starting");
  assert.equal((await api(`/api/v1/sessions/${live.id}/clips`)).length, 1, "one clip made");
  await closeRecording(screen);
  await context.close();
});
