// The Center's "Actualizaciones" panel in Debian's headless Chromium: the
// update test flavour run as the Center, trusting the publisher's stand-in
// on its fixed port, which publishes a newer Center. The panel shows the
// state, keeps the pilot's source, shows a refusal as the Center sent it,
// checks, downloads, schedules the installation for the exit and cancels it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { CenterServer, expectConsoleErrors, launchChromium, scaled, stopProcess } from "./support.mjs";
import { startUpdateStandIn } from "./update_standin.mjs";

const center = new CenterServer("zivora-center-updates-");
let standin;
let control;
let browser;
let page;

before(async () => {
  ({ process: standin, control } = await startUpdateStandIn());
  const file = join(center.folder, "instalador-centro.exe");
  writeFileSync(file, `#!/bin/sh\nexit 0\n${"c".repeat(30000)}\nZIVORA-VERSION 0.17.7\n`);
  const answer = await fetch(`${control}/publish`, {
    method: "POST",
    body: JSON.stringify({ file, version: "0.17.7", product: "KorvaneZivoraCenter" }),
  });
  assert.equal(answer.status, 200, await answer.clone().text());
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await center.stop();
  await stopProcess(standin);
});

async function phase(text) {
  await page.locator("#update-phase", { hasText: text }).waitFor({ timeout: scaled(30000) });
}

test("the panel shows the Center's version and its pilot source", async () => {
  const opened = await center.start();
  page = await (await browser.newContext()).newPage();
  await page.goto(opened);
  await phase("Sin novedades");
  assert.equal(await page.textContent("#update-version"), "0.17.6");
  assert.equal(await page.textContent("#update-busy"),
    "Se instalará al salir del Centro, después de finalizar sus grabaciones.");
  assert.match(await page.inputValue("#update-url"), /\/updates\/v1\/center\/windows-x64\/field-pilot\/preview\/manifest\.json$/);
  assert.equal(await page.inputValue("#update-channel"), "preview");
});

test("a refused source is shown as sent and the approved one is saved", async () => {
  const approved = await page.inputValue("#update-url");
  expectConsoleErrors(page, /status of 422 .*\/api\/updates\/configure$/);
  await page.fill("#update-url", "https://127.0.0.1:1/m.json");
  await page.click("#update-save");
  await page.locator("#message", { hasText: "Conserva el servidor y canal aprobados para este piloto" }).waitFor();
  await page.fill("#update-url", approved);
  await page.click("#update-save");
  await page.locator("#update-message", { hasText: "Servidor de actualizaciones guardado" }).waitFor();
  assert.equal(await page.isVisible("#message"), false);
});

test("check, download, install at the exit and cancel", async () => {
  await page.click("#update-check");
  await phase("Hay una versión nueva");
  assert.equal(await page.textContent("#update-offered"), "0.17.7");
  await page.click("#update-download");
  await phase("Descargada y verificada");
  await page.click("#update-install");
  await page.locator("#update-message", {
    hasText: "Actualización verificada. Se instalará cuando pulses Salir en el Centro.",
  }).waitFor();
  await phase("Se instalará al cerrar el Centro");
  await page.click("#update-cancel");
  await page.locator("#update-message", { hasText: "Instalación pendiente cancelada; la descarga se conserva" }).waitFor();
  await phase("Descargada y verificada");
  // A second cancel is the Center's refusal, shown as it came.
  expectConsoleErrors(page, /status of 409 .*\/api\/updates\/cancel$/);
  await page.click("#update-cancel");
  await page.locator("#message", { hasText: "Solo puedes cancelar una instalación pendiente" }).waitFor();
});
