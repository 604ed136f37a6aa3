// The first-run setup page "/configurar" in Debian's headless Chromium on
// loopback, without a network of its own: the test video chosen, tested and
// saved under a new table name, a refusal shown with the server's text, a
// release without legal texts, and the camera locked while the table records.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { expectConsoleErrors, launchChromium, openSetupPage, scaled, TableServer } from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

const server = new TableServer("zivora-setup-form-browser-");
let base;
let browser;
let context;

before(async () => {
  base = await server.start(
    { desktopMode: true, desktopConfigured: false, minimumFreeMB: 1 },
    { readyPath: "/api/v1/owner/status" },
  );
  browser = await launchChromium();
  context = await browser.newContext();
});

after(async () => {
  await browser?.close();
  await server.stop();
});

const openSetup = () => openSetupPage(context, base);

const text = (page, selector) => page.locator(selector).textContent();

test("the test video is tested and saved under a new table name", async () => {
  const { page } = await openSetup();
  assert.equal(await text(page, "#camera-current"), "Video de prueba");
  assert.equal(await page.locator('input[name="type"][value="demo"]').isChecked(), true);
  assert.equal(await page.locator("#camera-reason").isHidden(), true);
  assert.equal(await page.inputValue("#table-id"), "mesa-01");
  // This release carries no legal texts and no installer's receipt.
  assert.equal(await text(page, "#legal-documents"), "Esta versión no incluye documentos legales.");
  assert.equal(await text(page, "#legal-installation"), "Sin aceptación del instalador registrada.");

  // An IP camera without its address is refused with the server's own text.
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/desktop\/camera-test$/);
  await page.locator('label:has(input[name="type"][value="ip"])').click();
  await page.locator('label:has(input[name="ipMode"][value="address"])').click();
  await page.locator("#rtsp-source").waitFor();
  await page.click("#camera-test");
  await page.locator("#message").filter({ hasText: "Escribe la dirección RTSP de la cámara IP" }).waitFor();
  await assertTouchPage(page, "the setup page with an IP camera's fields");

  await page.locator('label:has(input[name="type"][value="demo"])').click();
  await page.click("#camera-test");
  await page
    .locator("#test-result")
    .filter({ hasText: "Video de prueba seleccionado; no requiere cámara." })
    .waitFor();
  assert.equal(await page.locator("#message").isHidden(), true);
  await page.fill("#table-id", " mesa-07 ");
  // The on-screen keyboard may have opened over the buttons.
  await page.keyboard.press("Escape");
  await page.click("#save");
  await page.locator("#notice").filter({ hasText: "Configuración guardada para la mesa mesa-07." }).waitFor();
  const config = JSON.parse(readFileSync(server.configPath, "utf8"));
  assert.equal(config.tableId, "mesa-07");
  assert.equal(config.source, "testsrc");
  assert.equal(config.desktopConfigured, true);
  assert.equal(typeof config.cameraVerifiedAt, "number");
  await page.close();
});

test("while the table records the page says why the camera cannot change", async () => {
  const table = await context.newPage();
  await table.goto(`${base}/mesa`);
  await table.locator("#start-recording:not([disabled])").click();
  await table.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });

  const { page } = await openSetup();
  await page.locator("#camera-reason:visible").waitFor();
  assert.equal(await text(page, "#camera-reason"), "Finaliza la grabación desde la mesa antes de cambiar la cámara.");
  for (const control of ["#save", "#camera-test", 'input[name="type"][value="ip"]']) {
    assert.equal(await page.locator(control).isDisabled(), true, control);
  }
  await page.close();

  await table.locator("#close-recording:not([disabled])").click();
  await table.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
});
