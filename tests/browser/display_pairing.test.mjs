// Pairing a table screen in Debian's headless Chromium, against the real
// table server: the administration page issues a code, a browser that is not
// on the table's computer (a LAN host name, mapped to the loopback address)
// types it on the table page's keypad and its name on the on-screen
// keyboard, opens on its table's recording, drives its table's recording
// and clips, and is back at the keypad once the administrator revokes it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  createOwnerFromTablePage,
  expectConsoleErrors,
  launchChromium,
  ownerRequired,
  scaled,
  TableServer,
  UNPAIRED_SCREEN,
} from "./support.mjs";
import { assertInViewport, assertTouchPage } from "./page_fit.mjs";
import { assertDriveHints } from "./recording_hints.mjs";

const TABLE = "mesa-01";
const SCREEN_HOST = "mesa.test";
const server = new TableServer("zivora-pairing-");
let base;
let screenBase;
let browser;

before(async () => {
  base = await server.start({ tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  screenBase = base.replace("127.0.0.1", SCREEN_HOST);
  browser = await launchChromium([`--host-resolver-rules=MAP ${SCREEN_HOST} 127.0.0.1`]);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

// What the LAN gateway lets a screen reach: its own public files and the
// table server's table page, screen routes and share links.
const GATEWAY_FILES = new Set([
  "/",
  "/mesa",
  "/app.js",
  "/page-common.js",
  "/table.js",
  "/style.css",
  "/standby.js",
  "/standby.css",
  "/theme.js",
  "/theme.css",
  "/touch-keyboard.js",
  "/touch-keyboard.css",
  "/mesa.webmanifest",
  "/app-icon.png",
  "/api/v1/theme",
  // Configuration path: the gateway refuses it to a screen, which is how the
  // page learns that it is one.
  "/api/v1/panel/connect",
]);
const GATEWAY_PREFIXES = ["/api/v1/device/", "/device-media/", "/s/"];

function throughGateway(url) {
  const { pathname } = new URL(url);
  return GATEWAY_FILES.has(pathname) || GATEWAY_PREFIXES.some((prefix) => pathname.startsWith(prefix));
}

async function typeCode(page, code) {
  for (const digit of code) await page.locator(`#keypad button[data-key="${digit}"]`).click();
}

async function shownState(page) {
  return (await page.locator("#recording-state").textContent()).trim();
}

test("a screen pairs with a code from the administration page and is unpaired by it", async () => {
  // The administrator, on the table's computer.
  const adminContext = await browser.newContext();
  const admin = await adminContext.newPage();
  if (await ownerRequired(base)) {
    await admin.goto(`${base}/mesa`);
    await createOwnerFromTablePage(admin, base);
  }
  await admin.goto(`${base}/admin`);
  await admin.locator('input[name="control-mode"][value="standalone"]:checked').waitFor();
  await admin.locator("#displays-empty").waitFor();
  await admin.locator("#issue-code").click();
  await admin.locator("#issued-code").waitFor();
  const code = await admin.locator("#issued-digits").getAttribute("data-code");
  assert.match(code, /^\d{8}$/);
  assert.equal(await admin.locator("#issued-digits").textContent(), `${code.slice(0, 4)} ${code.slice(4)}`);
  assert.match(await admin.locator("#issued-expiry").textContent(), /^Vence en [45]:\d\d$/);

  // The screen, elsewhere on the LAN, a touch monitor: not paired, so the
  // keypad.
  const screenContext = await browser.newContext({ hasTouch: true, viewport: { width: 1280, height: 800 } });
  const screen = await screenContext.newPage();
  expectConsoleErrors(screen, ...UNPAIRED_SCREEN);
  const requested = [];
  screen.on("request", (request) => requested.push(request.url()));
  await screen.goto(`${screenBase}/mesa`);
  await screen.locator("#pairing").waitFor();
  assert.equal(await screen.locator("#recording-state").getAttribute("data-status"), "unpaired");
  assert.equal(await screen.locator(".recording").isHidden(), true);
  assert.equal(await screen.locator(".clips").isHidden(), true);
  assert.equal(await screen.locator("#admin-link").isHidden(), true);
  assert.equal(await screen.locator("#message").isHidden(), true);
  assert.equal((await screen.locator("#pairing-note").textContent()).trim(), "Vincula esta pantalla para continuar");
  await assertTouchPage(screen, "the pairing keypad");

  // A wrong code is refused and typed again from the start.
  expectConsoleErrors(screen, /status of 403 .*\/api\/v1\/device\/pair$/);
  const wrong = `${(Number(code[0]) + 1) % 10}${code.slice(1)}`;
  await typeCode(screen, wrong.slice(0, 7));
  assert.equal(await screen.locator("#pair").isDisabled(), true, "seven digits are not a code");
  await typeCode(screen, wrong.slice(7));
  await screen.locator("#pair").click();
  await screen.locator("#pairing-message").filter({ hasText: "Código incorrecto, utilizado o vencido" }).waitFor();
  assert.equal(await screen.locator("#pairing-code").getAttribute("data-code"), "");

  // The table records already (its cash register started the game).
  const running = await server.api(`/api/v1/tables/${TABLE}/sessions`, {
    headers: { "Idempotency-Key": "caja-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: TABLE,
      accountId: "cuenta-1",
      occupancyId: "ocupacion-caja-1",
    },
  });

  // The right one, and a name typed as a person does: a tap on the field,
  // the on-screen keyboard's keys, "Listo". The keyboard scrolled the field
  // above its keys; the paired screen still opens at its top, with the
  // recording's state in view.
  await typeCode(screen, code.slice(0, 3));
  await screen.locator('#keypad button[data-key="back"]').click();
  await typeCode(screen, code.slice(2));
  assert.equal(await screen.locator("#pairing-code").getAttribute("data-code"), code);
  await screen.locator("#pairing-name").tap();
  const keyboard = screen.locator(".touch-keyboard");
  await keyboard.waitFor();
  for (const key of ["shift", "t", "a", "b", "l", "e", "t", "space", "1"]) {
    await keyboard.locator(`[data-key="${key}"], [data-action="${key}"]`).tap();
  }
  // The code typed and "Vincular", to be pressed next, stay above the keys
  // with the name.
  const keysBox = await keyboard.boundingBox();
  for (const selector of ["#pairing-code", "#pairing-name", "#pair"]) {
    const box = await screen.locator(selector).boundingBox();
    assert.ok(
      box.y >= 0 && box.y + box.height <= keysBox.y,
      `${selector} at ${box.y}–${box.y + box.height}, the keys from ${keysBox.y}`,
    );
  }
  await keyboard.locator('[data-action="done"]').tap();
  await keyboard.waitFor({ state: "hidden" });
  assert.equal(await screen.inputValue("#pairing-name"), "Tablet 1");
  await screen.locator("#pair").tap();
  await screen.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  assert.equal(await shownState(screen), "Grabando");
  await assertInViewport(screen, ["#recording-state", "#close-recording"], "the screen just paired at 1280×800");
  assert.equal(await screen.locator("#table-name").textContent(), "Mesa 1");
  assert.equal(await screen.locator("#pairing").isHidden(), true);
  assert.equal(await screen.locator("#screen-actions").isVisible(), true);
  await assertTouchPage(screen, "a paired screen while its table records");
  await assertDriveHints(screen, `${screenBase}/api/v1/device/sessions`, "a paired screen");
  await screen.locator("#close-recording:not([disabled])").click();
  await screen.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  assert.equal((await server.api(`/api/v1/sessions/${running.id}`)).status, "closed");
  await screen.locator("#start-recording:not([disabled])").waitFor();
  const [cookie] = (await screenContext.cookies()).filter((c) => c.name === "dur_urorado");
  assert.equal(cookie?.httpOnly, true);

  // The administrator sees the screen.
  await admin.locator("#refresh").click();
  const row = admin.locator('#displays tr[data-revoked="0"]');
  await row.waitFor();
  assert.equal(await row.locator(".name").textContent(), "Tablet 1");
  assert.equal(await row.locator(".status").textContent(), "Vinculada");

  // A screen that cannot reach the table says so, not that it is unpaired.
  expectConsoleErrors(screen, /ERR_CONNECTION_REFUSED .*\/api\/v1\/device\//);
  await screen.route(`${screenBase}/api/v1/device/**`, (route) => route.abort("connectionrefused"));
  await screen.locator('#recording-state[data-status="disconnected"]').waitFor({ timeout: scaled(60000) });
  assert.equal(await shownState(screen), "Sin conexión con la mesa");
  assert.equal(await screen.locator("#pairing").isHidden(), true);
  assert.equal(await screen.locator("#recorded-time").textContent(), "—");
  assert.equal(await screen.locator("#start-recording").isDisabled(), true);
  await screen.unroute(`${screenBase}/api/v1/device/**`);
  await screen.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  await screen.locator("#message").waitFor({ state: "hidden" });

  // The screen records its table; the mode cannot change meanwhile.
  await screen.locator("#start-recording").click();
  await screen.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  await screen.waitForFunction(
    () => !/^0:00:0[0-3]$/.test(document.getElementById("recorded-time").textContent),
    null,
    { timeout: scaled(60000) },
  );
  expectConsoleErrors(admin, /status of 409 .*\/api\/v1\/settings\/control$/);
  await admin.locator('input[name="control-mode"][value="korvane"]').click();
  await admin
    .locator("#control-message")
    .filter({ hasText: "Finaliza las sesiones activas antes de cambiar el modo" })
    .waitFor();
  await admin.locator('input[name="control-mode"][value="standalone"]:checked').waitFor();

  // A clip of the last seconds, through the screen routes.
  await screen.locator("#clip-last:not([disabled])").click();
  await screen.locator("#clip-share").waitFor({ state: "visible", timeout: scaled(120000) });
  assert.equal((await screen.locator("#clip-state").textContent()).trim(), "Clip listo");
  await screen.waitForFunction(() => document.getElementById("clip-qr").naturalWidth > 0);

  await screen.locator("#close-recording:not([disabled])").click();
  await screen.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  assert.equal(await shownState(screen), "Grabación finalizada");

  // With the cash register in control the screen only shows the recording.
  await admin.locator('input[name="control-mode"][value="korvane"]').click();
  await admin.locator("#control-message").waitFor({ state: "hidden" });
  await screen.locator("#control-note").waitFor({ timeout: scaled(60000) });
  assert.equal(await screen.locator("#start-recording").isHidden(), true);
  assert.equal(await screen.locator("#close-recording").isHidden(), true);
  assert.equal((await server.api("/api/v1/settings/control")).mode, "korvane");

  // Revoked by the administrator: back at the keypad, saying why.
  await row.locator("button", { hasText: "Desvincular" }).click();
  await admin.locator('#displays tr[data-revoked="1"] .status', { hasText: "Desvinculada" }).waitFor();
  await screen.locator("#pairing").waitFor({ timeout: scaled(60000) });
  assert.equal(
    (await screen.locator("#pairing-note").textContent()).trim(),
    "La vinculación fue revocada; solicita un código nuevo",
  );
  assert.equal(await screen.locator(".recording").isHidden(), true);
  assert.equal(await screen.locator("#screen-actions").isHidden(), true);

  // Paired again with a new code, the screen gives up its pairing itself.
  await admin.locator("#issue-code").click();
  await admin.waitForFunction((old) => document.getElementById("issued-digits").dataset.code !== old, code);
  const second = await admin.locator("#issued-digits").getAttribute("data-code");
  await typeCode(screen, second);
  await screen.locator("#pair").click();
  await screen.locator('#recording-state[data-status="closed"]').waitFor();
  await screen.locator("#disconnect").click();
  await screen.locator("#disconnect-yes").click();
  await screen.locator("#pairing").waitFor();
  assert.match(await screen.locator("#pairing-note").textContent(), /^Pantalla desvinculada\./);
  await admin.locator("#refresh").click();
  await admin.waitForFunction(
    () => document.querySelectorAll('#displays tr[data-revoked="1"]').length === 2,
  );
  assert.equal(await admin.locator('#displays tr[data-revoked="0"]').count(), 0);

  const elsewhere = requested.filter((url) => !throughGateway(url));
  assert.deepEqual(elsewhere, [], "the screen asked for what the gateway does not pass");
  await screenContext.close();
  await adminContext.close();
});
