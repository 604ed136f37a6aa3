// "Clip of the last seconds" in Debian's headless Chromium: the table page
// exports the end of a live recording, shows the export's progress and then
// the QR code of the clip's share link; the phone's side opens the link and
// plays the MP4.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createOwnerFromTablePage, launchChromium, ownerRequired, TableServer } from "./support.mjs";

const TABLE = "mesa-01";
const server = new TableServer("zivora-clips-");
const api = (path, options) => server.api(path, options);
const until = (condition, what, limit) => server.until(condition, what, limit);
let base;
let browser;

before(async () => {
  base = await server.start({ tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.stop();
});

test("the table page clips the last seconds and the phone plays them", async () => {
  const session = await api(`/api/v1/tables/${TABLE}/sessions`, {
    headers: { "Idempotency-Key": "clips-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: TABLE,
      accountId: "cuenta-1",
      occupancyId: "ocupacion-clips-1",
    },
  });
  await until(async () => {
    const { segments } = await api(`/api/v1/sessions/${session.id}/timeline`);
    return segments.length > 0 && segments[segments.length - 1].end >= 8;
  }, "eight recorded seconds");

  const context = await browser.newContext();
  const table = await context.newPage();
  const errors = [];
  table.on("pageerror", (error) => errors.push(error));
  await table.goto(`${base}/mesa`);
  if (await ownerRequired(base)) await createOwnerFromTablePage(table, base);
  // Remembers whether the progress was ever shown, however short the export.
  await table.evaluate(() => {
    const progress = document.getElementById("clip-progress");
    new MutationObserver(() => {
      if (!progress.hidden) window.progressShown = true;
    }).observe(progress, { attributes: true });
  });
  await table.locator("#clip-last:not([disabled])").click();
  await table.locator("#clip-share").waitFor({ state: "visible", timeout: 120000 });
  assert.equal(await table.evaluate(() => window.progressShown), true);
  assert.equal((await table.locator("#clip-state").textContent()).trim(), "Clip listo");
  await table.waitForFunction(() => document.getElementById("clip-qr").naturalWidth > 0);
  const link = await table.locator("#clip-link").getAttribute("href");
  assert.match(link, new RegExp(`^${base}/s/[A-Za-z0-9_-]{32}$`));
  assert.deepEqual(errors, []);

  const [clip] = await api(`/api/v1/sessions/${session.id}/clips`);
  assert.equal(clip.status, "ready");
  assert.ok(clip.end - clip.start > 7 && clip.end - clip.start <= 15, JSON.stringify(clip));

  // The phone's side: the page of the link, and its clip playing.
  const phone = await context.newPage();
  await phone.goto(link);
  assert.equal(await phone.locator("h1").textContent(), "Tus jugadas");
  assert.equal(await phone.locator("article").count(), 1);
  const video = phone.locator("article video");
  await video.evaluate((element) => {
    element.muted = true;
    return element.play();
  });
  await phone.waitForFunction(() => document.querySelector("article video").currentTime > 0.5, null, {
    timeout: 30000,
  });
  const duration = await video.evaluate((element) => element.duration);
  assert.ok(Math.abs(duration - (clip.end - clip.start)) <= 2, `duration ${duration}`);
  await context.close();

  await api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "manual" } });
});
