// The first-run setup page "/configurar" in Debian's headless Chromium, on a
// network of the test's own: the installed build whose adapters are a
// fixture file (ZIVORA_TEST_ADAPTERS), in a program folder with a legal
// fixture, and an IP camera (tests/support, ZIVORA_IP_CAMERA) at the other
// end of the table's Ethernet cable. As the venue's administrator: the
// wired address applied to an adapter holding only a link-local address,
// then the camera found, tested with credentials typed on the on-screen
// keyboard, the table named, the legal documents read and the setup saved;
// the table page then records from that camera.
import { CAMERA, ETHERNET } from "./private_network.mjs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import {
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  expectConsoleErrors,
  launchChromium,
  openSetupPage,
  scaled,
  startProcess,
  stopProcess,
  TableServer,
} from "./support.mjs";

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const USER = "admin";
const PASSWORD = "mesa-50.clave";
const TERMS = "Condiciones de instalación de la mesa.\n";

// The program folder as the installer lays it out, with the build under
// test, the pages of the source tree and a legal bundle of three documents.
function programFolder() {
  const folder = mkdtempSync(join(tmpdir(), "zivora-setup-program-"));
  const program = join(folder, basename(process.argv[2]));
  copyFileSync(process.argv[2], program);
  for (const shared of ["web", "integrations"]) symlinkSync(join(SOURCE, shared), join(folder, shared));
  copyFileSync(join(SOURCE, "config.example.json"), join(folder, "config.example.json"));
  const texts = [
    { id: "terms", type: "installation-terms", text: TERMS },
    { id: "license", type: "software-license", text: "Licencia del programa.\n" },
    { id: "privacy", type: "privacy-full", text: "Aviso de privacidad de la mesa.\n" },
  ];
  mkdirSync(join(folder, "legal"));
  const documents = texts.map(({ id, type, text }) => {
    writeFileSync(join(folder, "legal", `${id}.txt`), text);
    const sha256 = createHash("sha256").update(text).digest("hex");
    return { id, type, title: `Documento ${id}`, state: "Publicado", file: `${id}.txt`, sha256 };
  });
  writeFileSync(
    join(folder, "legal", "manifest.json"),
    JSON.stringify({ schema: "korvane.legal-bundle.v1", product: "korvane.rur", country: "MX", documents }),
  );
  return { folder, program, termsDigest: documents[0].sha256 };
}

// The installer's receipt beside config.json, in UTF-16 as its tool writes it.
function writeReceipt(configFolder, termsDigest) {
  const text =
    "[Installation]\r\nProduct=korvane.rur\r\nAccepted=1\r\nRole=installer\r\nName=José Pérez\r\n" +
    `RecordedAt=2026-12-01T10:00:00Z\r\n[Documents]\r\nterms=${termsDigest}\r\n`;
  writeFileSync(join(configFolder, "installation-acceptance.ini"), Buffer.from(`\ufeff${text}`, "utf16le"));
}

// The table's adapters: the Ethernet the camera hangs on (a real address
// of this namespace), a second one holding only a link-local address, and
// the Wi-Fi that nothing may touch.
const ADAPTERS = {
  adapters: [
    { name: "Ethernet", wired: true, addresses: [{ ip: ETHERNET, prefix: 24 }], gateways: [] },
    { name: "Ethernet 2", wired: true, addresses: [{ ip: "169.254.20.30", prefix: 16 }], gateways: [] },
    { name: "Wi-Fi", wireless: true, addresses: [{ ip: "10.0.0.7", prefix: 24 }], gateways: ["10.0.0.1"], dhcp: true },
  ],
  otherAddresses: ["127.0.0.1"],
};

const installed = programFolder();
const server = new TableServer("zivora-setup-browser-", { program: () => installed.program });
const adaptersFile = join(server.folder, "adapters.json");
let base;
let browser;
let camera;
let cameraOutput = "";
let context;

before(async () => {
  writeFileSync(adaptersFile, JSON.stringify(ADAPTERS));
  process.env.ZIVORA_TEST_ADAPTERS = adaptersFile;
  writeReceipt(server.folder, installed.termsDigest);
  camera = startProcess(process.env.ZIVORA_IP_CAMERA, [CAMERA, USER, PASSWORD], "ready");
  camera.child.stdout.on("data", (chunk) => (cameraOutput += chunk));
  await camera.ready;
  base = await server.start(
    { desktopMode: true, desktopConfigured: false, minimumFreeMB: 1 },
    { readyPath: "/api/v1/owner/status" },
  );
  browser = await launchChromium();
  // A touch screen without a physical keyboard, whatever this computer has.
  context = await browser.newContext({ hasTouch: true, viewport: { width: 1280, height: 900 } });
  await context.route(`${base}/api/v1/desktop/input-devices`, (route) =>
    route.fulfill({ json: { physicalKeyboard: false } }),
  );
});

after(async () => {
  await browser?.close();
  await server.stop();
  await stopProcess(camera);
  rmSync(installed.folder, { recursive: true, force: true });
});

// The setup page with the IP camera chosen.
async function openSetup() {
  const { page } = await openSetupPage(context, base);
  await page.locator('label:has(input[name="type"][value="ip"])').tap();
  await page.locator("#ethernet-panel").waitFor();
  return { page };
}

const text = (page, selector) => page.locator(selector).textContent();

// Types `value` into `field` with the on-screen keyboard's keys.
async function typeOnScreen(page, field, value) {
  await page.locator(field).tap();
  const keyboard = page.locator(".touch-keyboard");
  await keyboard.waitFor();
  for (const character of value) await keyboard.locator(`[data-key="${character}"]`).tap();
  await keyboard.locator('[data-action="done"]').tap();
  await keyboard.waitFor({ state: "hidden" });
}

test("the wired address goes onto the adapter that holds only a link-local address", async () => {
  const { page } = await openSetup();
  await typeOnScreen(page, "#ethernet-address", "192.168.60.64");

  // The first adapter has a network of its own and is left alone.
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/desktop\/camera-network\/plan$/);
  await page.locator("#network-check").tap();
  await page.locator("#message").filter({ hasText: "Ethernet tiene una configuración existente" }).waitFor();
  assert.equal(await page.locator("#network-apply").isHidden(), true);

  await page.selectOption("#network-interface", { label: "Ethernet 2 (169.254.20.30/16)" });
  await page.locator("#network-check").tap();
  await page.locator("#network-proposal:visible").waitFor();
  assert.match(
    await text(page, "#network-proposal"),
    /^Solo se ajustará Ethernet 2 a 192\.168\.60\.100\/24, sin puerta de enlace ni cambios de DNS o Wi-Fi\./,
  );
  assert.equal(JSON.parse(readFileSync(adaptersFile, "utf8")).adapters[1].addresses.length, 1);

  await page.locator("#network-apply").tap();
  await page
    .locator("#network-progress")
    .filter({ hasText: "Ethernet preparado sin puerta de enlace." })
    .waitFor({ timeout: scaled(60000) });
  assert.equal(
    await text(page, "#network-progress"),
    "Ethernet preparado sin puerta de enlace. Busca la cámara y prueba el video con sus credenciales.",
  );
  const adapters = JSON.parse(readFileSync(adaptersFile, "utf8")).adapters;
  assert.deepEqual(adapters[1].addresses, [
    { ip: "169.254.20.30", prefix: 16 },
    { ip: "192.168.60.100", prefix: 24 },
  ]);
  assert.deepEqual(adapters[0], ADAPTERS.adapters[0]);
  assert.deepEqual(adapters[2], ADAPTERS.adapters[2]);
  // The adapter's state before the change is kept in the data folder.
  const before = readdirSync(join(server.folder, "data", "camera-network"));
  assert.equal(before.length, 1);
  assert.match(before[0], /^before-[0-9a-f]{24}\.json$/);
  await page.close();
});

test("a camera found on Ethernet is tested, named and saved, and the table records from it", async () => {
  const { page } = await openSetup();
  assert.equal(await text(page, "#camera-current"), "Video de prueba");

  await page.locator("#ethernet-search").tap();
  await page
    .locator("#ethernet-message")
    .filter({ hasText: "Selecciona la cámara" })
    .waitFor({ timeout: scaled(30000) });
  assert.deepEqual(await page.locator("#ethernet-found button").allTextContents(), [CAMERA]);
  await page.locator("#ethernet-found button").tap();
  assert.equal(await page.inputValue("#ethernet-address"), CAMERA);
  await page.selectOption("#ethernet-preset", "dahua");
  await typeOnScreen(page, "#ethernet-user", USER);
  await typeOnScreen(page, "#ethernet-password", PASSWORD);
  assert.equal(await page.inputValue("#ethernet-password"), PASSWORD);

  await page.locator("#camera-test").tap();
  await page
    .locator("#test-result")
    .filter({ hasText: "Se recibieron y codificaron cuadros de video." })
    .waitFor({ timeout: scaled(90000) });

  await page.locator("#table-id").tap();
  for (const _ of "mesa-01") await page.locator('.touch-keyboard [data-action="backspace"]').tap();
  await typeOnScreen(page, "#table-id", "mesa-50");

  // The documents can be read; the installer's acceptance is shown, never given here.
  assert.deepEqual(await page.locator("#legal-documents button").allTextContents(), [
    "Documento terms",
    "Documento license",
    "Documento privacy",
  ]);
  await page.locator("#legal-documents button", { hasText: "Documento terms" }).tap();
  await page.locator("#legal-reader:visible").waitFor();
  assert.equal(await text(page, "#legal-reader-text"), TERMS);
  await page.locator("#legal-reader-close").tap();
  assert.equal(
    await text(page, "#legal-installation"),
    "Condiciones de instalación aceptadas por el instalador (installer).",
  );
  assert.equal(await page.locator("#legal-issue").isHidden(), true);
  assert.equal(
    await text(page, "#legal-client"),
    "Aceptación del cliente: Panel Korvane o enlace seguro con cuenta autorizada",
  );

  await page.locator("#save").tap();
  await page
    .locator("#notice")
    .filter({ hasText: "Configuración guardada para la mesa mesa-50." })
    .waitFor({ timeout: scaled(30000) });
  await page.locator("#camera-current").filter({ hasText: CAMERA }).waitFor();
  const config = JSON.parse(readFileSync(server.configPath, "utf8"));
  assert.equal(config.source, `rtsp://${USER}:${PASSWORD}@${CAMERA}:554/cam/realmonitor?channel=1&subtype=0`);
  assert.equal(config.tableId, "mesa-50");
  assert.equal(config.desktopConfigured, true);
  assert.equal(config.controlMode, "standalone");
  // The password stays in the file: the page holds it no more.
  assert.equal(await page.inputValue("#ethernet-password"), "");
  assert.equal((await page.content()).includes(PASSWORD), false);
  await page.close();

  const table = await context.newPage();
  await table.goto(`${base}/mesa`);
  await table.locator("#table-name").filter({ hasText: "mesa-50" }).waitFor();
  await table.locator("#start-recording:not([disabled])").tap();
  await table.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  await table.waitForFunction(() => document.getElementById("recorded-time").textContent !== "0:00:00", null, {
    timeout: scaled(60000),
  });
  // The stream the table records is the camera's.
  await server.until(() => /playing [1-9]\d*\n$/.test(cameraOutput), "the camera's stream being read");
  const [session] = await server.api("/api/v1/sessions");
  assert.equal(session.table_id, "mesa-50");
  await server.until(
    async () => (await server.api(`/api/v1/sessions/${session.id}/timeline`)).segments.length > 0,
    "a recorded part",
    60000,
  );
  await table.locator("#close-recording:not([disabled])").tap();
  await table.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
});
