// "Clip of the last seconds" in Debian's headless Chromium: the table page
// exports the end of a live recording, shows the export's progress (a
// moving bar and the time it takes while the export runs) and then the QR
// code of the clip's share link; the phone's side opens the link and plays
// the MP4, and reads a dead link as a page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  createOwnerFromTablePage,
  expectConsoleErrors,
  launchChromium,
  ownerRequired,
  scaled,
  TableServer,
} from "./support.mjs";
import { assertAccessible, assertFingerSized, inEveryTheme, screenshot, THEMES } from "./page_fit.mjs";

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
  await table.goto(`${base}/mesa`);
  if (await ownerRequired(base)) await createOwnerFromTablePage(table, base);
  // Every state of the progress bar and its line, however short the export:
  // the bar's position (-1 while it has no value, the browser's moving bar).
  await table.evaluate(() => {
    const progress = document.getElementById("clip-progress");
    const line = document.getElementById("clip-state");
    window.progressShown = [];
    new MutationObserver(() => {
      const shown = { position: progress.position, max: progress.max, text: line.textContent };
      const last = window.progressShown.at(-1);
      if (!progress.hidden && (!last || last.position !== shown.position || last.text !== shown.text)) {
        window.progressShown.push(shown);
      }
    }).observe(document.querySelector(".clips"), { attributes: true, childList: true, subtree: true, characterData: true });
  });
  // The export's request is held until the page has counted two seconds of
  // it, as a long export on a busy computer takes.
  const exportLine = table.locator("#clip-state", { hasText: /· 0:02$/ });
  await table.route(`${base}/api/v1/sessions/*/clips`, async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    await exportLine.waitFor({ timeout: scaled(30000) }).catch(() => {});
    await route.continue();
  });
  await table.locator("#clip-last:not([disabled])").click();
  await exportLine.waitFor({ timeout: scaled(30000) });
  await table.locator("#clip-share").waitFor({ state: "visible", timeout: scaled(120000) });
  // The bar says how far the clip is, step by step: the export's step has
  // no value and its line counts the seconds, so it never stands still.
  const steps = await table.evaluate(() => window.progressShown);
  const shown = JSON.stringify(steps);
  const positions = steps.map(({ position, max }) => (position < 0 ? "moving" : position * max));
  assert.deepEqual(positions.filter((position, at) => position !== positions[at - 1]), [1, "moving", 3], shown);
  const counted = steps.filter(({ position }) => position < 0).map(({ text }) => text.split(" · ")[1]);
  assert.equal(counted[0], "0:00", shown);
  assert.ok(counted.includes("0:02"), shown);
  assert.deepEqual(counted, [...counted].sort(), `the count goes only on: ${shown}`);
  assert.equal(new Set(counted).size, counted.length, `the count goes only on: ${shown}`);
  assert.equal((await table.locator("#clip-state").textContent()).trim(), "Clip listo");
  await inEveryTheme(table, (theme) => assertAccessible(table, `the table page with a clip's link in ${theme}`));
  await table.waitForFunction(() => document.getElementById("clip-qr").naturalWidth > 0);
  const link = await table.locator("#clip-link").getAttribute("href");
  assert.match(link, new RegExp(`^${base}/s/[A-Za-z0-9_-]{32}$`));

  const [clip] = await api(`/api/v1/sessions/${session.id}/clips`);
  assert.equal(clip.status, "ready");
  assert.ok(clip.end - clip.start > 7 && clip.end - clip.start <= 15, JSON.stringify(clip));

  assert.equal(
    steps.find(({ position }) => position < 0).text,
    `Exportando el clip de ${Math.round(clip.end - clip.start)} s… (paso 2 de 3) · 0:00`,
  );

  // The phone's side: the page of the link, and its clip playing.
  const phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true });
  const phone = await phoneContext.newPage();
  // The page takes the table's look, as the table names it.
  await phone.route(`${base}/api/v1/theme`, (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ theme: "club", version: "prueba" }) }),
  );
  await phone.goto(link);
  assert.equal(await phone.locator("main h1").textContent(), "Tus jugadas");
  await phone.locator('html[data-theme="club"]').waitFor({ state: "attached" });
  const clubBackground = await phone.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(clubBackground, "rgb(15, 42, 29)", "the page is drawn in the table's theme");
  await assertAccessible(phone, "the share page");
  await assertFingerSized(phone, "the share page on a phone");
  assert.equal(await phone.locator("article").count(), 1);
  // Its length in Spanish, with the decimal comma.
  assert.match(await phone.locator("article h2").textContent(), /^Jugada 1 · \d+,\d s$/);
  const video = phone.locator("article video");
  await video.evaluate((element) => {
    element.muted = true;
    return element.play();
  });
  await phone.waitForFunction(() => document.querySelector("article video").currentTime > 0.5, null, {
    timeout: scaled(30000),
  });
  const duration = await video.evaluate((element) => element.duration);
  assert.ok(Math.abs(duration - (clip.end - clip.start)) <= 2, `duration ${duration}`);

  // A link typed wrong, or one gone, is a page the phone can read, in the
  // table's look whichever it is, saying how to get a new code.
  expectConsoleErrors(phone, /status of 404.*\/s\/x{32}$/);
  await phone.unroute(`${base}/api/v1/theme`);
  for (const theme of THEMES) {
    await phone.route(`${base}/api/v1/theme`, (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ theme, version: "prueba" }) }),
    );
    const dead = await phone.goto(`${base}/s/${"x".repeat(32)}`);
    assert.equal(dead.status(), 404);
    assert.equal(await phone.locator("main h1").textContent(), "Enlace vencido o no disponible");
    assert.equal(await phone.title(), "Enlace vencido o no disponible · Korvane Zivora Z9Q");
    assert.match(
      await phone.locator("main p").textContent(),
      /^Pide un código nuevo en la mesa: .*«Clip de los últimos segundos»/,
    );
    await phone.locator(`html[data-theme="${theme}"]`).waitFor({ state: "attached" });
    const drawn = await phone.evaluate(() => [
      getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.documentElement).getPropertyValue("--background").trim(),
    ]);
    const expected = await phone.evaluate((colour) => {
      const probe = document.createElement("i");
      probe.style.color = colour;
      document.body.append(probe);
      const rgb = getComputedStyle(probe).color;
      probe.remove();
      return rgb;
    }, drawn[1]);
    assert.equal(drawn[0], expected, `a dead link drawn in ${theme}`);
    await assertAccessible(phone, `a dead share link in ${theme}`);
    await screenshot(phone, `share-link-dead-phone-${theme}`);
    await phone.unroute(`${base}/api/v1/theme`);
  }
  await phoneContext.close();
  await context.close();

  await api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "manual" } });
});
