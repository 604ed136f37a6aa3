// The table page and the administration page in Debian's headless Chromium,
// against a table server running on a loopback port.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  createOwnerFromTablePage,
  earlyMorningZone,
  expectConsoleErrors,
  launchChromium,
  MOMENT,
  OWNER_PASSWORD,
  ownerRequired,
  scaled,
  TableServer,
  UNPAIRED_SCREEN,
  WITHOUT_OWNER_LOGIN,
} from "./support.mjs";
import { assertPhonePage, assertTouchPage } from "./page_fit.mjs";
import { assertDriveHints } from "./recording_hints.mjs";

const TABLE = "mesa-01";
const server = new TableServer("zivora-browser-");
const api = (path, options) => server.api(path, options);
let base;
let browser;

before(async () => {
  base = await server.start({ tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  browser = await launchChromium(["--disable-quic", "--disable-component-update", "--disable-sync"]);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

// One browser profile for all tests: the owner's login and the panel
// cookie carry over from page to page as they do on the table's computer.
// Its clock reads early morning, where a page's moment in a form of its own
// shows (support.mjs, MOMENT).
let context;
const openContext = () => browser.newContext({ timezoneId: earlyMorningZone() });

// A new page of the shared profile on `path`.
async function openPage(path) {
  context ??= await openContext();
  const page = await context.newPage();
  await page.goto(`${base}${path}`);
  return { page };
}

// The table page with every text its recording state has shown, in order,
// from the page's first byte on; `intercept` may stand in for the server on
// the routes it names.
async function openWatchedPage(pageContext, intercept = {}) {
  const page = await pageContext.newPage();
  await page.addInitScript(() => {
    window.shownStates = [];
    new MutationObserver(() => {
      const text = document.getElementById("recording-state")?.textContent.trim();
      if (text && window.shownStates.at(-1) !== text) window.shownStates.push(text);
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  for (const [path, handler] of Object.entries(intercept)) await page.route(`${base}${path}`, handler);
  await page.goto(`${base}/mesa`);
  return { page, shownStates: () => page.evaluate(() => window.shownStates) };
}

// What a screen that cannot read the table must show: that it is not
// connected, never a recording state, and nothing to act on.
async function assertDisconnected(page, shownStates, message) {
  await page.locator('#recording-state[data-status="disconnected"]').waitFor();
  await page.locator("#message").waitFor();
  await page.waitForFunction(
    (expected) => new RegExp(expected).test(document.getElementById("message").textContent),
    message.source,
  );
  assert.equal((await page.locator("#recording-state").textContent()).trim(), "Sin conexión con la mesa");
  assert.equal(await page.locator("#recorded-time").textContent(), "—");
  assert.equal(await page.locator("#start-recording").isDisabled(), true);
  assert.equal(await page.locator("#close-recording").isDisabled(), true);
  assert.deepEqual(await shownStates(), ["Conectando con la mesa…", "Sin conexión con la mesa"]);
}

test("the table page starts a recording, shows its time and closes it", async () => {
  const { page } = await openPage("/mesa");
  const state = page.locator("#recording-state");
  const start = page.locator("#start-recording");
  const close = page.locator("#close-recording");
  if (await ownerRequired(base)) await createOwnerFromTablePage(page, base);

  await page.locator("#table-name").filter({ hasText: "Mesa 1" }).waitFor();
  await page.locator("#start-recording:not([disabled])").waitFor();
  assert.equal((await state.textContent()).trim(), "Sin grabación en curso");
  assert.equal(await close.isDisabled(), true);

  await start.click();
  await page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  assert.equal((await state.textContent()).trim(), "Grabando");
  await page.waitForFunction(
    () => document.getElementById("recorded-time").textContent !== "0:00:00",
    null,
    { timeout: scaled(60000) },
  );
  assert.match(await page.locator("#recorded-time").textContent(), /^0:00:\d\d$/);
  assert.equal(await start.isDisabled(), true);
  assert.equal(await page.title(), "Mesa 1 · Korvane Zivora Z9Q");
  await assertTouchPage(page, "the table page while it records");
  await assertDriveHints(page, `${base}/api/v1/sessions`, "the table page");

  await page.locator("#close-recording:not([disabled])").waitFor();
  await close.click();
  await page.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  assert.equal((await state.textContent()).trim(), "Grabación finalizada");
  await page.locator("#start-recording:not([disabled])").waitFor();
  assert.equal(await page.locator("#message").isHidden(), true);

  // A screen left open past the panel cookie's lifetime connects again.
  await context.clearCookies({ name: "rur_panel" });
  const reconnected = async () =>
    page.evaluate(async () => (await fetch("/api/v1/tables", { cache: "no-store" })).ok);
  await server.until(reconnected, "the page's new connection");
  await page.locator("#message").waitFor({ state: "hidden" });
  await page.close();

  // What the page did is what the server recorded.
  const sessions = await api("/api/v1/sessions");
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].status, "closed");
  assert.equal(sessions[0].table_id, TABLE);
  assert.ok(sessions[0].recordedSeconds > 0, `recordedSeconds ${sessions[0].recordedSeconds}`);
  const timeline = await api(`/api/v1/sessions/${sessions[0].id}/timeline`);
  assert.ok(timeline.segments.length > 0);
  const events = await api("/api/v1/events");
  const closed = events.find((event) => event.kind === "session.closed");
  assert.equal(closed?.session_id, sessions[0].id);
  assert.equal(closed?.detail, "manual");
});

test("a table page that cannot read the table says it is not connected and how to connect", async () => {
  context ??= await openContext();
  const refusal = (status, body) => (route) =>
    route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  const offline = /^No hay conexión con el servidor de la mesa\. Comprueba que el programa de la mesa esté abierto/;
  const cases = [
    {
      what: "the table's program is not running",
      connect: (route) => route.abort("connectionrefused"),
      message: offline,
      recovers: true,
      logs: [/ERR_CONNECTION_REFUSED .*\/api\/v1\/panel\/connect$/],
    },
    // A program that takes the connection and never answers (stopped, hung):
    // its request gives up, and later ones are not held behind it.
    { what: "the table's program does not answer", connect: () => {}, message: offline, recovers: true, logs: [] },
    {
      what: "a browser that does not keep the panel cookie",
      connect: refusal(200, { connected: true }),
      message: /^El navegador no guardó la conexión de esta pantalla: permite las cookies/,
      logs: [WITHOUT_OWNER_LOGIN],
    },
  ];
  for (const { what, connect, message, recovers, logs } of cases) {
    // The panel cookie is gone, as on a browser that did not keep it.
    await context.clearCookies({ name: "rur_panel" });
    const { page, shownStates } = await openWatchedPage(context, { "/api/v1/panel/connect": connect });
    expectConsoleErrors(page, ...logs);
    await assertDisconnected(page, shownStates, message).catch((failure) => {
      failure.message = `${what}: ${failure.message}`;
      throw failure;
    });
    assert.equal(await page.locator("#owner-login").count(), 0, what);

    // Once the server answers again the screen connects by itself.
    if (recovers) {
      await page.unroute(`${base}/api/v1/panel/connect`);
      await page.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
      assert.equal((await page.locator("#recording-state").textContent()).trim(), "Grabación finalizada");
      await page.locator("#message").waitFor({ state: "hidden" });
      await page.locator("#start-recording:not([disabled])").waitFor();
    }
    await page.close();
  }
});

test("a table page on another computer of the venue is a screen waiting for its pairing code", async () => {
  const stranger = await browser.newContext();
  const refused = (route) =>
    route.fulfill({
      status: 403,
      contentType: "application/json",
      body: JSON.stringify({ error: "La conexión automática solo está disponible en esta computadora" }),
    });
  const { page, shownStates } = await openWatchedPage(stranger, { "/api/v1/panel/connect": refused });
  // Refused as the panel, then as a screen not paired yet.
  expectConsoleErrors(page, ...UNPAIRED_SCREEN);
  await page.locator("#pairing").waitFor();
  assert.deepEqual(await shownStates(), ["Conectando con la mesa…", "Pantalla sin vincular"]);
  assert.equal((await page.locator("#pairing-note").textContent()).trim(), "Vincula esta pantalla para continuar");
  for (const hidden of [".recording", ".clips", "#admin-link", "#screen-actions", "#message"]) {
    assert.equal(await page.locator(hidden).isHidden(), true, hidden);
  }
  await stranger.close();
});

test("the administration page lists recordings, events and the equipment's state", async () => {
  const { page } = await openPage("/admin");
  await page.locator('#sessions tr[data-status="closed"]').waitFor();
  const row = page.locator('#sessions tr[data-status="closed"]');
  assert.match(await row.textContent(), /Grabación finalizada/);
  assert.match(await row.textContent(), /0:00:\d\d/);
  assert.match(await row.textContent(), MOMENT);
  await page.locator('#events tr[data-kind="session.closed"]').waitFor();
  assert.match(await page.locator('#events tr[data-kind="session.closed"]').textContent(), /manual/);
  await page.locator('#health [data-field="status"]', { hasText: "En funcionamiento" }).waitFor();
  assert.equal(await page.locator('#health [data-field="source"]').textContent(), "Imagen de prueba");
  assert.equal(
    await page.locator('#health [data-field="mediaStorageAvailable"]').textContent(),
    "Disponible",
  );
  assert.equal(await page.locator("#sessions-empty").isHidden(), true);
  assert.equal(await page.locator("#message").isHidden(), true);

  // A recording started by a program is ended from its row.
  const started = await api(`/api/v1/tables/${TABLE}/sessions`, {
    headers: { "Idempotency-Key": "programa-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: TABLE,
      accountId: "cuenta-1",
      occupancyId: "ocupacion-programa-1",
    },
  });
  await page.locator("#refresh").click();
  const live = page.locator(`#sessions tr[data-session="${started.id}"]`);
  await live.locator("button", { hasText: "Finalizar" }).waitFor();
  assert.equal((await page.locator("h1").textContent()).trim(), "Administración de Mesa 1");
  await assertTouchPage(page, "the administration page");
  // The owner may open it on a phone, a pairing code just issued.
  await page.locator("#issue-code").click();
  await page.locator("#issued-code").waitFor();
  await assertPhonePage(page, "the administration page");
  await live.locator("button", { hasText: "Finalizar" }).click();
  await page.locator(`#sessions tr[data-session="${started.id}"][data-status="closed"]`).waitFor();
  assert.equal(await live.locator("button").count(), 0);
  assert.equal((await api(`/api/v1/sessions/${started.id}`)).status, "closed");
  assert.equal(await page.locator("#message").isHidden(), true);
  await page.close();
});

test("a browser without the owner's login is shown the way to it, and back to the table", async () => {
  context ??= await openContext();
  if (!(await ownerRequired(base))) {
    const creation = await context.newPage();
    await creation.goto(`${base}/propietario`);
    const form = creation.locator("#create-form");
    await form.locator('input[name="password"]').fill(OWNER_PASSWORD);
    await form.locator('input[name="confirmation"]').fill(OWNER_PASSWORD);
    await form.locator('button[type="submit"]').click();
    await creation.locator("#session-section").waitFor();
    await creation.close();
  }

  const stranger = await browser.newContext();
  const { page, shownStates } = await openWatchedPage(stranger);
  expectConsoleErrors(page, WITHOUT_OWNER_LOGIN);
  await assertDisconnected(
    page,
    shownStates,
    /^Entra como ADM en \/propietario para administrar esta mesa\. Entrar como ADM$/,
  );
  await page.locator("#message #owner-login").click();
  await page.waitForURL(/\/propietario\?returnTo=%2Fmesa$/);
  await page.locator('#login-form input[name="password"]').fill(OWNER_PASSWORD);
  await page.locator('#login-form button[type="submit"]').click();
  await page.waitForURL(`${base}/mesa`);
  await page.locator('#recording-state[data-status="closed"]').waitFor();
  assert.equal(await page.locator("#message").isHidden(), true);
  await stranger.close();
});

test("the business page of an edition without the business binding shows only that it has none", async () => {
  context ??= await openContext();
  const page = await context.newPage();
  const refused = [];
  page.on("response", (answer) => {
    if (answer.status() >= 400) refused.push(`${answer.status()} ${new URL(answer.url()).pathname}`);
  });
  const asked = [];
  page.on("request", (request) => asked.push(new URL(request.url()).pathname));
  await page.goto(`${base}/negocio`);
  await page.locator("#message").waitFor();
  assert.equal(await page.locator("#message").textContent(), "Vinculación de negocio no disponible en esta edición");
  assert.equal(await page.locator("main > section:visible").count(), 0, "no form under the line");
  // Everything the page loads has come; it asked the binding nothing.
  await page.waitForLoadState("networkidle");
  assert.deepEqual(refused, []);
  assert.deepEqual(asked.filter((path) => path.startsWith("/api/v1/desktop/")), []);
  await assertTouchPage(page, "the business page without the binding");
  await page.close();
});

test("a close the table gave no answer to is told once the table's readings show what became of it", async () => {
  const { page } = await openPage("/mesa");
  const cases = [
    // The gateway gave up on the table, which closes the recording once it
    // wakes, after the page was told that its close failed.
    { what: "the table closes it later", carriedOut: true, note: "La mesa finalizó la grabación al volver a responder." },
    { what: "the table never got it", carriedOut: false, note: /^La mesa no finalizó la grabación: sigue grabando\./ },
  ];
  expectConsoleErrors(page, /status of 503 .*\/api\/v1\/sessions\/[^/]+\/close$/);
  for (const { what, carriedOut, note } of cases) {
    await page.locator("#start-recording:not([disabled])").click();
    await page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
    const [session] = (await api("/api/v1/sessions")).filter((s) => s.status === "recording");
    // The gateway's own refusal: no answer of the table's.
    await page.route(`${base}/api/v1/sessions/*/close`, (route) =>
      route.fulfill({ status: 503, contentType: "text/html", body: "<!doctype html><title>503</title>" }),
    );
    await page.locator("#close-recording:not([disabled])").click();
    await page.locator("#order-note", { hasText: /^La mesa no respondió a «Finalizar grabación»\./ }).waitFor();
    if (carriedOut) await api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "manual" } });
    await page.locator("#order-note", { hasText: note }).waitFor({ timeout: scaled(30000) });
    await page.unroute(`${base}/api/v1/sessions/*/close`);
    if (!carriedOut) {
      assert.equal((await page.locator("#recording-state").textContent()).trim(), "Grabando", what);
      await page.locator("#close-recording:not([disabled])").click();
    }
    await page.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  }
  await page.close();
});
