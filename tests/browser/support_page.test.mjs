// The support page on the table's own touch monitor, in Debian's headless
// Chromium against the table server in desktop mode. The browser becomes
// the local monitor with a launch token, finds the page from the table
// page, prepares a report with a screenshot of its own (refused until the
// screenshot's own consent is given), downloads the reviewed ZIP and opens
// it, authorizes and deletes the report, each after a confirmation, and
// chooses the automatic mode, which first sends it to the ADM login and
// back. In the mode "ask" the table page turns alerts into an invitation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { inflateRawSync } from "node:zlib";
import { expectConsoleErrors, launchChromium, ownerLogin, TableServer } from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

const SCREENSHOT_CONSENT = "Revisa la captura y autoriza específicamente su envío.";
const DRAFT = "Preparado localmente. No se ha enviado.";
const QUEUED = "En espera de conexión autorizada con soporte.";

const server = new TableServer("zivora-support-");
let base;
let browser;

before(async () => {
  base = await server.start({ desktopMode: true, tableName: "Mesa 1" });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.stop();
});

// The entries of a ZIP archive, in their order, with their content.
function unzip(bytes) {
  let end = bytes.length - 22;
  while (end >= 0 && bytes.readUInt32LE(end) !== 0x06054b50) end -= 1;
  assert.ok(end >= 0, "an end of central directory");
  const count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  const entries = [];
  for (let i = 0; i < count; i += 1) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50);
    const method = bytes.readUInt16LE(at + 10);
    const compressed = bytes.readUInt32LE(at + 20);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extraLength = bytes.readUInt16LE(at + 30);
    const commentLength = bytes.readUInt16LE(at + 32);
    const local = bytes.readUInt32LE(at + 42);
    const name = bytes.subarray(at + 46, at + 46 + nameLength).toString("utf8");
    const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    const raw = bytes.subarray(start, start + compressed);
    entries.push({ name, method, content: method === 8 ? inflateRawSync(raw) : raw });
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

async function shown(page, selector, text) {
  await page.locator(selector).filter({ hasText: text }).waitFor();
  assert.equal((await page.locator(selector).textContent()).trim(), text);
}

// Answers the page's confirmation with yes, after checking its question.
async function confirm(page, question) {
  await page.locator("#confirm").waitFor();
  assert.match(await page.locator("#confirm-text").textContent(), question);
  await page.click("#confirm-yes");
  await page.locator("#confirm").waitFor({ state: "hidden" });
}

test("the local monitor prepares, saves, authorizes and deletes a report and chooses the mode", async () => {
  const context = await browser.newContext({ acceptsDownloads: true });
  const page = await context.newPage();

  // The kiosk's table page, which the launch token makes the local monitor,
  // leads to the support page.
  const { token } = await server.api("/api/v1/desktop/launch", { body: {} });
  await page.goto(`${base}/mesa#desktop=${token}`);
  await page.locator("#support-link").waitFor();
  assert.equal(await page.locator("#support-invitation").isHidden(), true);
  await Promise.all([page.waitForURL(`${base}/soporte`), page.click("#support-link")]);
  await page.evaluate(() => {
    touchKeyboard.enabled = false;
  });
  await page.locator("#outbox-empty").waitFor();
  assert.equal(await page.locator('input[name="mode"][value="manual"]').isChecked(), true);
  assert.match(await page.locator("#transport-note").textContent(), /no tiene conexión con soporte/);
  await assertTouchPage(page, "the support page");

  // A screenshot without its own consent is refused in the server's words.
  const screenshot = await page.screenshot({ type: "png" });
  await page.selectOption('#prepare-form [name="kind"]', "camera");
  await page.fill('#prepare-form [name="description"]', "La cámara se congela al iniciar la partida.");
  await page.setInputFiles('#prepare-form [name="screenshot"]', {
    name: "captura.png",
    mimeType: "image/png",
    buffer: screenshot,
  });
  await page.locator("#screenshot-consent").waitFor();
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/device\/desktop\/support\/prepare$/);
  await page.click("#prepare");
  await shown(page, "#message", SCREENSHOT_CONSENT);
  assert.equal(await page.locator("#outbox-empty").isVisible(), true);

  await page.check('#prepare-form [name="screenshotConsent"]');
  await page.click("#prepare");
  await page.locator("#preview").waitFor();
  const folio = (await page.locator("#preview-folio").textContent()).trim();
  assert.match(folio, /^LOCAL-[0-9A-F]{12}$/);
  await shown(page, "#notice", `${DRAFT} Folio ${folio}.`);
  assert.equal((await page.locator("#preview-message").textContent()).trim(), DRAFT);
  assert.equal(await page.locator('#preview-files li[data-file="screenshot.jpg"]').count(), 1);
  assert.match(await page.locator("#preview-summary").textContent(), /korvane\.diagnostics\.v1/);
  const item = page.locator("#outbox > li");
  await item.waitFor();
  const id = await item.getAttribute("data-report");
  assert.equal(id.slice(0, 12).toUpperCase(), folio.slice(6));
  // The form is empty again.
  assert.equal(await page.inputValue('#prepare-form [name="description"]'), "");
  assert.match(await page.locator("#preview-bytes").textContent(), /^\d+(,\d)? [KMGT]?B$/);
  await assertTouchPage(page, "the support page with a report");

  // Cancelling a confirmation does nothing.
  await page.click("#delete");
  await page.locator("#confirm").waitFor();
  await page.click("#confirm-cancel");
  assert.equal(await page.locator("#outbox > li").count(), 1);

  // The ZIP, saved after confirming, holds what the review listed, the
  // manifest last with each file's digest.
  const saving = page.waitForEvent("download");
  await page.click("#download");
  await confirm(page, /Guardar el diagnóstico revisado como ZIP/);
  const download = await saving;
  assert.equal(download.suggestedFilename(), `Diagnostico-Zivora-${id.slice(0, 12)}.zip`);
  await shown(page, "#notice", `Se guardó Diagnostico-Zivora-${id.slice(0, 12)}.zip con el diagnóstico revisado.`);
  const entries = unzip(readFileSync(await download.path()));
  assert.equal(entries.at(-1).name, "manifest.json");
  const manifest = JSON.parse(entries.at(-1).content.toString("utf8"));
  assert.equal(manifest.reportId, id);
  assert.deepEqual(
    manifest.files,
    entries.slice(0, -1).map(({ name, content }) => ({
      bytes: content.length,
      name,
      sha256: createHash("sha256").update(content).digest("hex"),
    })),
  );
  const listed = await page.locator("#preview-files li").evaluateAll((items) => items.map((each) => each.dataset.file));
  assert.deepEqual(listed, manifest.files.map((file) => file.name));
  const jpeg = entries.find((entry) => entry.name === "screenshot.jpg").content;
  assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  const summary = JSON.parse(entries.find((entry) => entry.name === "summary.json").content.toString("utf8"));
  assert.equal(summary.kind, "camera");

  // Authorized after confirming: queued, and no longer offered again.
  await page.click("#authorize");
  await confirm(page, new RegExp(`Autorizar el envío del reporte ${folio}`));
  await shown(page, "#notice", QUEUED);
  assert.equal((await page.locator("#preview-message").textContent()).trim(), QUEUED);
  assert.equal(await page.locator("#authorize").isHidden(), true);
  await page.locator("#outbox .report-phase", { hasText: "Autorizado, en espera de envío" }).waitFor();

  // Deleted after confirming: gone from the outbox, its review closed.
  await page.click("#delete");
  await confirm(page, new RegExp(`Eliminar el reporte ${folio}`));
  await shown(page, "#notice", `Reporte ${folio} eliminado.`);
  await page.locator("#outbox > li").waitFor({ state: "detached" });
  assert.equal(await page.locator("#outbox-empty").isVisible(), true);
  assert.equal(await page.locator("#preview").isHidden(), true);
  const gone = await context.request.get(`${base}/api/v1/device/desktop/support/reports/${id}`);
  assert.equal(gone.status(), 404);

  // The mode needs the ADM login: the page sends the browser there and back.
  expectConsoleErrors(page, /status of 401 .*\/api\/v1\/device\/desktop\/support\/settings$/);
  await page.check('input[name="mode"][value="automatic"]');
  await page.locator("#automatic-consent").waitFor();
  await page.check('#mode-form [name="consent"]');
  await page.click("#mode-save");
  await confirm(page, /Cambiar la modalidad de consentimiento a «Automático»/);
  await page.waitForURL(`${base}/propietario?returnTo=%2Fsoporte`);
  await ownerLogin(page, base, "/soporte");
  await page.locator('input[name="mode"][value="manual"]:checked').waitFor();

  // Without the express consent the server refuses automatic sending.
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/device\/desktop\/support\/settings$/);
  await page.check('input[name="mode"][value="automatic"]');
  await page.click("#mode-save");
  await confirm(page, /«Automático»/);
  await shown(page, "#message", "Elige una modalidad y autoriza expresamente el envío automático si corresponde.");
  await page.check('#mode-form [name="consent"]');
  await page.click("#mode-save");
  await confirm(page, /«Automático»/);
  await shown(page, "#notice", "Modalidad guardada: Automático.");
  await page.reload();
  await page.locator('input[name="mode"][value="automatic"]:checked').waitFor();
  const overview = await (await context.request.get(`${base}/api/v1/device/desktop/support`)).json();
  assert.equal(overview.settings.mode, "automatic");
  assert.equal(overview.settings.revision, 2);

  // In the mode "ask" the table page shows recent alerts as an invitation;
  // the alerts themselves are the server's (a stand-in answer here, since
  // a test cannot make the table fail gravely on demand).
  await page.check('input[name="mode"][value="ask"]');
  await page.click("#mode-save");
  await confirm(page, /«Preguntar»/);
  await shown(page, "#notice", "Modalidad guardada: Preguntar.");
  const alerts = await (await context.request.get(`${base}/api/v1/device/desktop/support/alerts`)).json();
  assert.deepEqual(alerts, { alerts: [], automaticSend: false });
  await page.route("**/api/v1/device/desktop/support/alerts", (route) =>
    route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ alerts: [{ code: "capture_no_bytes", at: Date.now() / 1000 - 10 }], automaticSend: false }),
    }),
  );
  await page.goto(`${base}/mesa`);
  await page.locator("#support-invitation").waitFor();
  assert.equal(await page.locator('#support-alerts li[data-code="capture_no_bytes"]').count(), 1);
  await Promise.all([page.waitForURL(`${base}/soporte`), page.click("#support-invitation-link")]);
  await context.close();
});
