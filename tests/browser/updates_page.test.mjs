// The update page of the table's own computer, in Debian's headless
// Chromium against the tests-only update flavour of the program and the
// publisher's stand-in on loopback: ADM keeps the approved server, checks
// and downloads a signed release whose notes stay text, schedules its
// installation while a recording runs, cancels it, and gives the consent to
// direct updates from the monitor after the owner page's login.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { anchors, startUpdateStandIn } from "./update_standin.mjs";
import { assertTouchPage } from "./page_fit.mjs";
import {
  earlyMorningZone,
  expectConsoleErrors,
  launchChromium,
  MOMENT,
  openBehindOwnerGate,
  OWNER_PASSWORD,
  stopProcess,
  TableServer,
} from "./support.mjs";

// What a release's notes may hold: markup that must never become markup.
const NOTES = '<img src="x" id="inyectada"> Repeticiones más rápidas & <b>menos</b> espera\nSegunda línea';

const server = new TableServer("zivora-updates-");
let standin;
let control;
let base;
let browser;

before(async () => {
  ({ process: standin, control } = await startUpdateStandIn());
  base = await server.start({ desktopMode: true, tableName: "Mesa 1" });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.stop();
  await stopProcess(standin);
});

// Signs and serves a release of `version` whose installer is a few bytes.
async function publish(version, payload = {}) {
  const file = join(server.folder, `paquete-${version}.zip`);
  writeFileSync(file, `paquete de prueba\n${"z".repeat(40000)}ZIVORA-VERSION ${version}`);
  const answer = await fetch(`${control}/publish`, {
    method: "POST",
    body: JSON.stringify({ file, version, payload }),
  });
  assert.equal(answer.status, 200, await answer.clone().text());
  return answer.json();
}

async function shown(page, selector, text) {
  await page.locator(selector).filter({ hasText: text }).waitFor();
  assert.equal((await page.locator(selector).textContent()).trim(), text);
}

async function offered(page) {
  return page
    .locator(".settings-actions button[data-operation]")
    .evaluateAll((buttons) => buttons.filter((button) => !button.hidden).map((button) => button.id));
}

test("ADM saves the approved server, downloads, schedules while recording, cancels and consents", async () => {
  // Its clock reads early morning, where a moment written in a form of the
  // page's own shows (support.mjs, MOMENT).
  const context = await browser.newContext({ timezoneId: earlyMorningZone() });
  const page = await context.newPage();
  await openBehindOwnerGate(page, base, "/actualizaciones");
  await page.evaluate(() => {
    touchKeyboard.enabled = false;
  });

  await shown(page, "#version", "0.17.6");
  await shown(page, "#edition", "Piloto en red local");
  assert.equal(await page.inputValue('[name="manifestUrl"]'), anchors.manifestUrl);
  assert.equal(await page.inputValue('[name="channel"]'), "preview");

  // The pilot keeps its server: another address is refused in the server's words.
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/desktop\/updates\/configure$/);
  await page.fill('[name="manifestUrl"]', "https://actualizaciones.example/z9q/manifest.json");
  await page.click("#save");
  await shown(page, "#message", "Conserva el servidor y canal aprobados para este piloto");
  await page.fill('[name="manifestUrl"]', anchors.manifestUrl);
  await page.click("#save");
  await shown(page, "#notice", "Ajustes de actualización guardados.");
  await shown(page, "#status-message", "Servidor de actualizaciones guardado");
  assert.equal(await page.locator("#message").isHidden(), true);
  assert.deepEqual(await offered(page), ["check", "apply"]);

  // A newer signed release: its notes are shown as the text they are.
  await publish("0.17.7", { notes: NOTES });
  await page.click("#check");
  await shown(page, "#available-version", "0.17.7");
  await shown(page, "#phase", "Hay una versión nueva");
  assert.match(await page.locator("#checked-at").textContent(), new RegExp(`^${MOMENT.source}$`));
  assert.equal(await page.locator("#notes").textContent(), NOTES);
  assert.equal(await page.locator("#notes *").count(), 0);
  assert.equal(await page.locator("#inyectada").count(), 0);
  assert.deepEqual(await offered(page), ["check", "download", "apply"]);
  await assertTouchPage(page, "the update page with a release to download");

  await page.click("#download");
  await shown(page, "#phase", "Descargada y verificada");
  assert.deepEqual(await offered(page), ["check", "install"]);

  // While a recording runs the installation waits, and can be withdrawn.
  const session = await server.api("/api/v1/tables/mesa-01/sessions", {
    headers: { "Idempotency-Key": "actualizaciones-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: "mesa-01",
      accountId: "cuenta-1",
      occupancyId: "ocupacion-actualizaciones-1",
    },
  });
  await page.click("#install");
  await shown(page, "#phase", "Instalación programada");
  await shown(page, "#status-message", "La actualización se instalará cuando no haya grabaciones ni exportaciones activas");
  await shown(
    page,
    "#busy-reason",
    "Esperando a que finalice la grabación; una sesión interrumpida debe recuperarse o finalizarse",
  );
  assert.deepEqual(await offered(page), ["cancel"]);
  assert.equal(await page.locator("#save").isDisabled(), true);
  await page.click("#cancel");
  await shown(page, "#phase", "Descargada y verificada");
  await shown(page, "#status-message", "Instalación pendiente cancelada; la descarga se conserva");
  assert.equal(await page.locator("#busy-reason").isHidden(), true);
  await server.api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "prueba" } });
  // Nothing was handed to the installer.
  const status = await server.api("/api/v1/desktop/updates");
  assert.equal(status.phase, "ready");
  assert.equal(status.autoCancelledVersion, "0.17.7");

  // The consent needs a live ADM session: without one the page sends the
  // browser to the owner's login, which brings it back here.
  await context.clearCookies({ name: "zivora_owner" });
  await page.locator("#direct-updates:enabled").waitFor();
  assert.equal(await page.isChecked("#direct-updates"), false);
  await Promise.all([
    page.waitForURL(`${base}/propietario?returnTo=%2Factualizaciones`),
    page.click("#direct-updates"),
  ]);
  await page.locator("#create-section:visible, #login-section:visible").first().waitFor();
  const form = (await page.locator("#create-section").isVisible()) ? "#create-form" : "#login-form";
  await page.fill(`${form} [name="password"]`, OWNER_PASSWORD);
  if (form === "#create-form") await page.fill(`${form} [name="confirmation"]`, OWNER_PASSWORD);
  await Promise.all([page.waitForURL(`${base}/actualizaciones`), page.click(`${form} button[type="submit"]`)]);
  await page.locator("#direct-updates:enabled").waitFor();
  await page.check("#direct-updates");
  await shown(page, "#notice", "Actualizaciones directas autorizadas en esta computadora.");
  const owner = await (await context.request.get(`${base}/api/v1/owner/status`)).json();
  assert.equal(owner.directUpdates, true);

  await context.close();
});
