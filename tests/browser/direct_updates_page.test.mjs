// The update page of the table's touch monitor, in Debian's headless
// Chromium against the tests-only update flavour of the program and the
// publisher's stand-in on loopback: the kiosk links to it; without ADM's
// consent it only shows the status and says what is missing; with it, one
// "apply" checks, downloads and, the table being idle, hands the signed
// release to the installer.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { anchors, startUpdateStandIn } from "./update_standin.mjs";
import { launchChromium, OWNER_PASSWORD, stopProcess, TableServer } from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

const CONSENT =
  "ADM debe autorizar una vez las actualizaciones directas en esta computadora. " +
  "Lo hace en la página Actualizaciones de la administración.";

const server = new TableServer("zivora-direct-updates-");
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

async function shown(page, selector, text) {
  await page.locator(selector).filter({ hasText: text }).waitFor();
  assert.equal((await page.locator(selector).textContent()).replace(/\s+/g, " ").trim(), text);
}

async function offered(page) {
  return page
    .locator(".settings-actions button[data-operation]")
    .evaluateAll((buttons) => buttons.filter((button) => !button.hidden).map((button) => button.id));
}

// ADM's consent through the owner's routes, as the administration page gives it.
async function consent() {
  const post = (action, body, cookie = "") =>
    fetch(`${base}/api/v1/owner/${action}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Rur-Panel": "1", Cookie: cookie },
      body: JSON.stringify(body),
    });
  const created = await post("create", { password: OWNER_PASSWORD, confirmation: OWNER_PASSWORD });
  assert.equal(created.status, 200);
  const cookie = created.headers.get("set-cookie").split(";")[0];
  const saved = await post("updates-configure", { enabled: true }, cookie);
  assert.deepEqual(await saved.json(), { directUpdates: true });
}

test("the local monitor applies a signed release once ADM has consented", async () => {
  const file = join(server.folder, "paquete-0.17.7.zip");
  writeFileSync(file, `paquete de prueba\n${"z".repeat(40000)}ZIVORA-VERSION 0.17.7`);
  const published = await fetch(`${control}/publish`, {
    method: "POST",
    body: JSON.stringify({ file, version: "0.17.7", payload: { notes: "Mejoras <b>varias</b>" } }),
  });
  assert.equal(published.status, 200);

  // The kiosk the desktop opens becomes the monitor and links to the page.
  const { token } = await server.api("/api/v1/desktop/launch", { body: {} });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/mesa#desktop=${token}`);
  await Promise.all([page.waitForURL(`${base}/actualizar`), page.click("#kiosk-updates")]);

  // Before the consent: the status, the missing consent, no operation.
  await shown(page, "#version", "0.17.6");
  await shown(page, "#consent", CONSENT);
  assert.deepEqual(await offered(page), []);

  await consent();
  await page.reload();
  await page.locator("#apply:visible").waitFor();
  assert.equal(await page.locator("#consent").isHidden(), true);
  assert.deepEqual(await offered(page), ["check", "apply"]);
  await assertTouchPage(page, "the local monitor's update page");

  // Nothing is busy, so "apply" goes on to request the installation.
  await page.click("#apply");
  await shown(page, "#status-message", "Preparando instalación; la pantalla se abrirá de nuevo al terminar");
  await shown(page, "#phase", "Instalando");
  await shown(page, "#available-version", "0.17.7");
  assert.equal(await page.locator("#notes").textContent(), "Mejoras <b>varias</b>");
  assert.deepEqual(await offered(page), []);
  const updates = join(server.folder, "updates");
  assert.equal(JSON.parse(readFileSync(join(updates, "installing.json"), "utf8")).version, "0.17.7");
  assert.equal(existsSync(join(updates, "request.json")), true);

  await context.close();
});
