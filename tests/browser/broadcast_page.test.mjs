// The viewer page of a broadcast grant in Debian's headless Chromium,
// against a table server running on a loopback port: a grant holder opens
// the link, the page connects with the token of the fragment, plays the
// live MPEG-TS stream and lists the table's clips to play or download; a
// revoked grant stops it and says why. What a link without a usable token
// shows is access_links.test.mjs's.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { earlyMorningZone, expectConsoleErrors, launchChromium, MOMENT, scaled, TableServer } from "./support.mjs";
import { assertAccessible } from "./page_fit.mjs";

const TABLE = "mesa-01";
const server = new TableServer("zivora-broadcast-");
const api = (path, options) => server.api(path, options);
const until = (condition, what, limit) => server.until(condition, what, limit);
let base;
let browser;

// A recording of the table, closed once it holds `seconds` seconds.
async function record(name, seconds) {
  const session = await api(`/api/v1/tables/${TABLE}/sessions`, {
    headers: { "Idempotency-Key": name },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: TABLE,
      accountId: "cuenta-1",
      occupancyId: `ocupacion-${name}`,
    },
  });
  await until(async () => {
    const { segments } = await api(`/api/v1/sessions/${session.id}/timeline`);
    return segments.length > 0 && segments[segments.length - 1].end >= seconds;
  }, `${seconds} recorded seconds`);
  await api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "manual" } });
  return session;
}

// A ready clip of the session between `start` and `end`.
async function clip(session, name, start, end) {
  const started = await api(`/api/v1/sessions/${session.id}/clips`, {
    headers: { "Idempotency-Key": name },
    body: { start, end },
  });
  let made;
  await until(async () => {
    made = (await api(`/api/v1/sessions/${session.id}/clips`)).find((c) => c.id === started.id);
    return made.status !== "exporting";
  }, `the export of ${name}`);
  assert.equal(made.status, "ready", JSON.stringify(made));
  return made;
}

before(async () => {
  base = await server.start({ tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  browser = await launchChromium(["--disable-component-update", "--autoplay-policy=no-user-gesture-required"]);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

// A viewer's browser whose clock reads early morning, where a moment written
// in a form of the page's own shows (support.mjs, MOMENT).
async function openPage(url) {
  const context = await browser.newContext({ timezoneId: earlyMorningZone() });
  const page = await context.newPage();
  await page.goto(url);
  return { page, context };
}

test("a grant holder's link plays the live stream and the table's clips until the grant is revoked", async () => {
  const session = await record("transmision-1", 6);
  const first = await clip(session, "clip-1", 1, 4);
  const grant = await api("/api/v1/broadcast-grants", { body: { name: "Laptop de prueba" } });
  assert.equal(grant.url, `${base}/transmision#${grant.token}`);
  const { page, context } = await openPage(grant.url);

  const state = page.locator("#broadcast-state");
  await page.locator('#broadcast-state[data-state="playing"]').waitFor({ timeout: scaled(60000) });
  assert.equal((await state.textContent()).trim(), "En vivo");
  // Frames keep arriving: the picture's clock moves on.
  const then = await page.evaluate(() => document.getElementById("live").currentTime);
  await page.waitForFunction(
    (earlier) => document.getElementById("live").currentTime > earlier + 1,
    then,
    { timeout: scaled(30000) },
  );
  const cookies = await context.cookies();
  assert.ok(cookies.some((cookie) => cookie.name === "rur_broadcast" && cookie.httpOnly));

  // The catalog's clip: its name, length, download and playback.
  const row = page.locator(`#clip-rows tr[data-clip="${first.id}"]`);
  await row.waitFor();
  assert.equal(await page.locator("#clips-empty").isHidden(), true);
  assert.match(await row.locator("td").nth(0).textContent(), new RegExp(`^Jugada ${MOMENT.source}$`));
  assert.equal(await row.locator("td").nth(1).textContent(), "3 s");
  // Titled with the table's name, as the table's own pages are.
  assert.equal(await page.locator("#grant-name").textContent(), "Transmisión en vivo · Mesa 1");
  await assertAccessible(page, "the broadcast page");
  const download = row.locator("a", { hasText: "Descargar" });
  assert.equal(await download.getAttribute("href"), `${base}/broadcast-media/${grant.token}/${first.id}.mp4`);
  const [file] = await Promise.all([page.waitForEvent("download"), download.click()]);
  assert.equal(file.suggestedFilename(), `jugada-${first.id.slice(0, 8)}.mp4`);
  assert.equal(readFileSync(await file.path()).subarray(4, 8).toString(), "ftyp");
  await row.locator("button", { hasText: "Reproducir" }).click();
  await page.waitForFunction(() => document.getElementById("clip-player").currentTime > 0.5, null, {
    timeout: scaled(30000),
  });

  // A clip made while the page is open joins the list, newest first.
  const second = await clip(session, "clip-2", 2, 5.5);
  await page.locator(`#clip-rows tr[data-clip="${second.id}"]`).waitFor({ timeout: scaled(30000) });
  assert.deepEqual(
    await page.locator("#clip-rows tr").evaluateAll((rows) => rows.map((tr) => tr.dataset.clip)),
    [second.id, first.id],
  );
  assert.equal(await page.locator(`#clip-rows tr[data-clip="${second.id}"] td`).nth(1).textContent(), "3,5 s");

  expectConsoleErrors(page, /status of 401 .*\/api\/v1\/broadcast\/connect$/);
  await api(`/api/v1/broadcast-grants/${grant.id}/revoke`, { body: {} });
  await page.locator('#broadcast-state[data-state="refused"]').waitFor({ timeout: scaled(30000) });
  assert.equal(
    (await state.textContent()).trim(),
    "Acceso vencido o revocado. Abre el enlace completo de acceso a la transmisión",
  );
  await page.locator("#clips").waitFor({ state: "hidden" });
  await context.close();
});

