// The table page and the administration page in Debian's headless Chromium,
// against a table server running on a loopback port.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createOwnerFromTablePage, launchChromium, ownerRequired, TableServer } from "./support.mjs";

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
let context;

// A page whose uncaught script errors fail the test.
async function openPage(path) {
  context ??= await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(`${base}${path}`);
  return { page, errors };
}

test("the table page starts a recording, shows its time and closes it", async () => {
  const { page, errors } = await openPage("/mesa");
  const state = page.locator("#recording-state");
  const start = page.locator("#start-recording");
  const close = page.locator("#close-recording");
  if (await ownerRequired(base)) await createOwnerFromTablePage(page, base);

  await page.locator("#table-name").filter({ hasText: `Mesa ${TABLE}` }).waitFor();
  await page.locator("#start-recording:not([disabled])").waitFor();
  assert.equal((await state.textContent()).trim(), "Sin grabación en curso");
  assert.equal(await close.isDisabled(), true);

  await start.click();
  await page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: 60000 });
  assert.equal((await state.textContent()).trim(), "Grabando");
  await page.waitForFunction(
    () => document.getElementById("recorded-time").textContent !== "0:00:00",
    null,
    { timeout: 60000 },
  );
  assert.match(await page.locator("#recorded-time").textContent(), /^0:00:\d\d$/);
  assert.equal(await start.isDisabled(), true);

  await page.locator("#close-recording:not([disabled])").waitFor();
  await close.click();
  await page.locator('#recording-state[data-status="closed"]').waitFor({ timeout: 30000 });
  assert.equal((await state.textContent()).trim(), "Grabación finalizada");
  await page.locator("#start-recording:not([disabled])").waitFor();
  assert.equal(await page.locator("#message").isHidden(), true);

  // A screen left open past the panel cookie's lifetime connects again.
  await context.clearCookies({ name: "rur_panel" });
  const reconnected = async () =>
    page.evaluate(async () => (await fetch("/api/v1/tables", { cache: "no-store" })).ok);
  const deadline = Date.now() + 20000;
  while (!(await reconnected()) && Date.now() < deadline) await page.waitForTimeout(500);
  assert.equal(await reconnected(), true, "the page did not connect again");
  await page.locator("#message").waitFor({ state: "hidden" });
  assert.deepEqual(errors, []);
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

test("the administration page lists recordings, events and the equipment's state", async () => {
  const { page, errors } = await openPage("/admin");
  await page.locator('#sessions tr[data-status="closed"]').waitFor();
  const row = page.locator('#sessions tr[data-status="closed"]');
  assert.match(await row.textContent(), /Grabación finalizada/);
  assert.match(await row.textContent(), /0:00:\d\d/);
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
  await live.locator("button", { hasText: "Finalizar" }).click();
  await page.locator(`#sessions tr[data-session="${started.id}"][data-status="closed"]`).waitFor();
  assert.equal(await live.locator("button").count(), 0);
  assert.equal((await api(`/api/v1/sessions/${started.id}`)).status, "closed");
  assert.equal(await page.locator("#message").isHidden(), true);
  assert.deepEqual(errors, []);
  await page.close();
});
