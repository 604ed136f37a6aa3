// The privacy page on the table's own touch monitor, in Debian's headless
// Chromium against the installed program in a program folder of its own,
// whose `legal` folder holds an approved video notice and one other
// document. The browser becomes the local monitor with a launch token, is
// sent to the owner page for the ADM login and back, then saves the
// preferences, registers and moves a request, keeps a recording for it and
// gives it back, and downloads the filled, escaped notice.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, cpSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { expectConsoleErrors, launchChromium, ownerLogin, TableServer } from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

const INSTALLED = process.env.ZIVORA_INSTALLED_PROGRAM;
const WEB = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web");
const NOTICE_TEXT =
  "AVISO DE VIDEOGRABACIÓN\n{{establecimiento}} graba sus mesas.\nDomicilio: {{domicilio}}\n" +
  "Contacto: {{contacto}}\nAviso de privacidad: {{aviso_privacidad}}\n";
const PREFIX =
  '<!doctype html><html lang="es"><meta charset="utf-8"><title>Aviso de videograbación</title>' +
  '<body><pre style="white-space:pre-wrap;font:18px sans-serif">';
const SUFFIX = "</pre></body></html>";

// The installed program beside a copy of the web folder and a legal bundle.
function programFolder(folder) {
  const root = join(folder, "program");
  mkdirSync(join(root, "legal"), { recursive: true });
  const program = join(root, "KorvaneZivoraZ9Q");
  copyFileSync(INSTALLED, program);
  chmodSync(program, 0o755);
  cpSync(WEB, join(root, "web"), { recursive: true });
  const documents = [
    ["aviso-mesa", "video-notice", "Aviso de videograbación de la mesa", NOTICE_TEXT],
    ["terminos", "installation-terms", "Términos de instalación", "Términos de prueba.\n"],
  ].map(([id, type, title, text]) => {
    writeFileSync(join(root, "legal", `${id}.txt`), text);
    const sha256 = createHash("sha256").update(text).digest("hex");
    return { id, type, title, state: "Publicado", file: `${id}.txt`, sha256 };
  });
  writeFileSync(
    join(root, "legal", "manifest.json"),
    JSON.stringify({ schema: "korvane.legal-bundle.v1", product: "korvane.rur", country: "MX", documents }),
  );
  return program;
}

if (!INSTALLED) {
  console.error("ZIVORA_INSTALLED_PROGRAM names no installed program.");
  process.exit(2);
}
const server = new TableServer("zivora-privacy-", { program: programFolder });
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

// One closed recording of this table for the register to keep.
async function recording() {
  const session = await server.api("/api/v1/tables/mesa-01/sessions", {
    headers: { "Idempotency-Key": "privacidad-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: "mesa-01",
      accountId: "cuenta-1",
      occupancyId: "ocupacion-privacidad-1",
    },
  });
  await server.until(
    async () => (await server.api(`/api/v1/sessions/${session.id}/timeline`)).segments.length > 0,
    "a recorded part",
  );
  await server.api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "prueba" } });
  return session.id;
}

async function shown(page, selector, text) {
  await page.locator(selector).filter({ hasText: text }).waitFor();
  assert.equal((await page.locator(selector).textContent()).trim(), text);
}

test("ADM keeps the register, holds a recording and prints the notice at the local monitor", async () => {
  const sessionId = await recording();
  const context = await browser.newContext({ acceptsDownloads: true });
  const page = await context.newPage();

  // The kiosk's way to become the local monitor.
  const { token } = await server.api("/api/v1/desktop/launch", { body: {} });
  const connected = await context.request.post(`${base}/api/v1/device/local`, {
    headers: { "X-Rur-Device": "1" },
    data: { token },
  });
  assert.equal(connected.status(), 200);

  // Without an owner session the page sends the browser to the ADM login.
  expectConsoleErrors(page, /status of 401 .*\/api\/v1\/device\/desktop\/privacy$/);
  await page.goto(`${base}/privacidad`);
  await page.waitForURL(`${base}/propietario?returnTo=%2Fprivacidad`);
  await ownerLogin(page, base, "/privacidad");
  // The browser's own keyboard types here.
  await page.evaluate(() => {
    touchKeyboard.enabled = false;
  });

  // Only the approved video notice is offered.
  const documents = page.locator("#notice-document option");
  await documents.nth(1).waitFor({ state: "attached" });
  assert.deepEqual(await documents.evaluateAll((options) => options.map((each) => [each.value, each.textContent])), [
    ["", "Sin elegir"],
    ["aviso-mesa", "Aviso de videograbación de la mesa"],
  ]);

  // A refusal in the server's words, then the saved preferences.
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/device\/desktop\/privacy\/preferences$/);
  await page.fill('#preferences-form [name="privacyUrl"]', "http://ejemplo.mx/aviso");
  await page.click("#preferences-save");
  await shown(page, "#message", "Usa un enlace HTTPS sin credenciales.");
  await page.fill('#preferences-form [name="privacyUrl"]', "https://ejemplo.mx/aviso");
  await page.selectOption("#notice-document", "aviso-mesa");
  await page.click("#preferences-save");
  await shown(page, "#notice", "Preferencias de privacidad guardadas.");
  assert.equal(await page.locator("#message").isHidden(), true);

  // A request, registered and moved.
  await page.selectOption('#request-form [name="kind"]', "acceso");
  await page.fill('#request-form [name="description"]', "Pide el video del martes <20:00>");
  await page.click("#request-save");
  const request = page.locator("#requests > li");
  await request.waitFor();
  assert.equal(await request.locator(".request-kind").textContent(), "Acceso");
  assert.equal(await request.locator(".request-state-name").textContent(), "Nuevo");
  assert.equal(await request.locator(".request-description").textContent(), "Pide el video del martes <20:00>");
  assert.equal(await page.inputValue('#request-form [name="description"]'), "");
  await request.locator('select[name="state"]').selectOption("En revisión");
  await request.locator('input[name="note"]').fill("Se buscará el video");
  await request.locator(".request-state button").click();
  await shown(page, "#notice", "Solicitud en estado «En revisión».");
  await page.locator("#requests .request-state-name", { hasText: "En revisión" }).waitFor();

  // The recording kept for the request, then given back to expiry.
  const requestId = await page.locator("#requests > li").getAttribute("data-request");
  await page.locator("#requests > li .request-hold select").selectOption(sessionId);
  await page.locator("#requests > li .request-hold button").click();
  const held = page.locator(`#holds > li[data-session="${sessionId}"]`);
  await held.waitFor();
  await assertTouchPage(page, "the privacy page with a request and a hold");
  assert.match(await held.textContent(), new RegExp(`solicitud ${requestId.slice(0, 8)}`));
  await held.locator("button").click();
  await held.waitFor({ state: "detached" });
  await shown(page, "#notice", "Conservación retirada. La grabación vuelve a seguir el plazo de conservación.");
  assert.equal(await page.locator("#holds-empty").isVisible(), true);

  // The notice needs every field the approved text names.
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/device\/desktop\/privacy\/print-notice$/);
  await page.fill('#print-form [name="establecimiento"]', `Billar <b>"Tres Bandas"</b> & 'Cía'`);
  await page.fill('#print-form [name="domicilio"]', "Av. Juárez 10");
  await page.fill('#print-form [name="aviso_privacidad"]', "https://ejemplo.mx/aviso");
  await page.click("#print");
  await shown(page, "#message", "Completa los datos requeridos por el aviso aprobado.");
  await page.fill('#print-form [name="contacto"]', "55 1234 5678");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#print")]);
  assert.equal(download.suggestedFilename(), "Aviso-videograbacion.html");
  const saved = readFileSync(await download.path(), "utf8");
  assert.equal(
    saved,
    PREFIX +
      "AVISO DE VIDEOGRABACIÓN\nBillar &lt;b&gt;&quot;Tres Bandas&quot;&lt;/b&gt; &amp; &#x27;Cía&#x27; " +
      "graba sus mesas.\nDomicilio: Av. Juárez 10\nContacto: 55 1234 5678\n" +
      "Aviso de privacidad: https://ejemplo.mx/aviso\n" +
      SUFFIX,
  );
  await shown(page, "#notice", "Se descargó Aviso-videograbacion.html. Ábrelo e imprímelo.");

  // What the page did is what the register holds.
  await page.reload();
  await page.locator("#requests > li").waitFor();
  assert.equal(await page.inputValue('#preferences-form [name="privacyUrl"]'), "https://ejemplo.mx/aviso");
  assert.equal(await page.inputValue("#notice-document"), "aviso-mesa");
  assert.equal(await page.locator("#requests .request-state-name").textContent(), "En revisión");
  await context.close();
});
