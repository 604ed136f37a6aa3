// The media folder and retention page in Debian's headless Chromium: a
// foreign folder is refused, a new one is saved into the configuration, and
// a retention period is saved only after its preview and the explicit
// confirmation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { assertSettles, expectConsoleErrors, launchChromium, openBehindOwnerGate, TableServer } from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

// The media folders it chooses must lie on a drive the server offers.
const server = new TableServer("zivora-storage-browser-", { onDisk: true });
const { folder, configPath } = server;
let base;
let browser;

before(async () => {
  base = await server.start({ minimumFreeMB: 1, desktopMode: true }, { readyPath: "/api/v1/owner/status" });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.stop();
});

async function openStoragePage(page) {
  await openBehindOwnerGate(page, base, "/almacenamiento");
  await page.locator("#folder-current").filter({ hasText: folder }).waitFor();
}

test("the media folder is checked and saved for new recordings", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await openStoragePage(page);

  assert.equal(await page.locator("#folder-current").textContent(), join(folder, "data"));
  assert.equal(await page.locator("#folder-available").textContent(), "Disponible");
  assert.ok((await page.locator("#drives li").count()) > 0);
  // Sizes as every page writes them: decimal units, the decimal point. The
  // space comes with the retention's own reading, beside the folder's.
  await assertSettles(() => page.locator("#space-free").textContent(), /^\d+(,\d)? [KMGT]?B$/);
  await assertTouchPage(page, "the storage page");

  // Somebody else's files are never taken over, nor the disk's root.
  expectConsoleErrors(page, /status of (409|422) .*\/api\/v1\/desktop\/storage\/save$/);
  mkdirSync(join(folder, "fotos"));
  writeFileSync(join(folder, "fotos", "boda.jpg"), "x");
  await page.fill('#folder-form [name="directory"]', join(folder, "fotos"));
  await page.click("#folder-save");
  await page
    .locator("#message")
    .filter({
      hasText:
        "Elige una carpeta vacía o una carpeta de videos de esta instalación. No se modificarán archivos ajenos.",
    })
    .waitFor();
  await page.fill('#folder-form [name="directory"]', "/");
  await page.click("#folder-save");
  await page.locator("#message").filter({ hasText: "no la raíz del disco" }).waitFor();

  const videos = join(folder, "videos", "mesa-01");
  await page.fill('#folder-form [name="directory"]', `  ${videos}  `);
  await page.click("#folder-save");
  await page.locator("#notice").filter({ hasText: "Carpeta guardada." }).waitFor();
  assert.equal(await page.locator("#folder-current").textContent(), videos);
  assert.equal(JSON.parse(readFileSync(configPath, "utf8")).mediaDirectory, videos);
  assert.equal(JSON.parse(readFileSync(join(videos, ".zivora-media.json"), "utf8")).product, "KorvaneZivoraZ9Q");
  await context.close();
});

test("a retention period is saved only after its preview and the confirmation", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await openStoragePage(page);
  const refusal = "Revisa de nuevo la vista previa y confirma la eliminación permanente";

  await page.locator("#policy-state").filter({ hasText: "no se borra nada" }).waitFor();
  await page.check('#retention-form [value="expire"]');
  await page.fill('#retention-form [name="days"]', "7");
  // Saving without a preview is refused by the server.
  expectConsoleErrors(page, /status of 409 .*\/api\/v1\/desktop\/retention\/save$/);
  await page.click("#retention-save");
  await page.locator("#message").filter({ hasText: refusal }).waitFor();

  await page.click("#retention-preview");
  await page.locator("#preview-summary").filter({ hasText: "0 sesiones y 0 clips" }).waitFor();
  // The preview alone is not the confirmation.
  await page.click("#retention-save");
  await page.locator("#message").filter({ hasText: refusal }).waitFor();
  assert.equal(await page.locator("#notice").isHidden(), true);

  await page.check('#retention-form [name="confirm"]');
  await page.click("#retention-save");
  await page.locator("#notice").filter({ hasText: "Conservación guardada." }).waitFor();
  await page.locator("#policy-state").filter({ hasText: "más de 7 días" }).waitFor();

  // Another number of daily hours changes the estimate.
  const daily = await page.locator("#space-daily").textContent();
  await page.fill('#retention-form [name="dailyHours"]', "24");
  await page.locator('#retention-form [name="dailyHours"]').dispatchEvent("change");
  await page.locator("#space-daily").filter({ hasText: "24 h" }).waitFor();
  assert.notEqual(await page.locator("#space-daily").textContent(), daily);

  // What the page saved is what the server holds.
  const status = await page.evaluate(async () => (await fetch("/api/v1/desktop/retention")).json());
  assert.deepEqual(
    { enabled: status.policy.enabled, days: status.policy.days, revision: status.policy.revision },
    { enabled: true, days: 7, revision: 1 },
  );
  await context.close();
});
