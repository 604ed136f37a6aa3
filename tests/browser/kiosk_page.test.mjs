// The kiosk that the desktop opens on the table's own touch monitor, in
// Debian's headless Chromium against the real table server in desktop mode:
// the page redeems the launch token of its address once and drops it from
// the address, becomes the table's local monitor (which offers no
// unpairing), and its exit goes to the desktop's window control (a stand-in
// here): "/close", then "/force" once the polite close failed; without the
// window control, to the table server. A table server that stops
// answering (frozen with SIGSTOP) is shown as not connected within seconds,
// and the kiosk reads the table again once it answers. The kiosk keeps its
// way out whatever its pairing, another browser of the computer opening
// the table page as the owner leaves it paired, and every state it shows
// fits the touch monitor with its header in view. It runs in a network
// of its own with a LAN address (ZIVORA_NETWORK=lan), which a clip's share
// link needs, whatever the computer's own network is; skipped where the
// system allows none.
import "./network_namespace.mjs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  createOwnerFromTablePage,
  expectConsoleErrors,
  launchChromium,
  ownerRequired,
  scaled,
  TableServer,
} from "./support.mjs";
import { assertInViewport, assertTouchPage, atTouchViewports } from "./page_fit.mjs";
import { assertDriveHints } from "./recording_hints.mjs";

const EXPIRED = "El enlace local venció; abre Zivora Z9Q desde su acceso directo";
const NOT_CLOSED = "No se pudo cerrar la pantalla. Intenta el cierre forzoso.";
const NO_KIOSK = "Abre la mesa desde el acceso directo actualizado. Para cerrar esta ventana usa Alt + F4.";

const server = new TableServer("zivora-kiosk-");
const controlKey = randomBytes(32).toString("base64url");
// What the stand-in window control was asked: path, key and origin.
const closeRequests = [];
let windowControl;
let controlPort;
let base;
let browser;

// Answers like the desktop's window control: the CORS preflight and POSTs
// from the table page's origin with the key; "/close" cannot close the
// window, "/force" can.
function startWindowControl() {
  windowControl = http.createServer((request, response) => {
    const origin = request.headers.origin;
    const allowed = origin === base;
    if (request.method === "OPTIONS") {
      response.writeHead(allowed ? 204 : 403, allowed ? {
        "Access-Control-Allow-Origin": origin,
        "Access-Control-Allow-Methods": "POST",
        "Access-Control-Allow-Headers": "Authorization, Content-Type",
      } : {});
      response.end();
      return;
    }
    closeRequests.push({ path: request.url, authorization: request.headers.authorization, origin });
    const closed = request.url === "/force";
    const body = JSON.stringify({ closed, recordingContinues: true, error: closed ? "" : NOT_CLOSED });
    response.writeHead(closed ? 200 : 409, {
      ...(allowed ? { "Access-Control-Allow-Origin": origin } : {}),
      "Content-Type": "application/json",
    });
    response.end(body);
  });
  return new Promise((resolve) =>
    windowControl.listen(0, "127.0.0.1", () => resolve(windowControl.address().port)),
  );
}

before(async () => {
  base = await server.start({ tableName: "Mesa 1", desktopMode: true, gatewayPort: 8775 });
  controlPort = await startWindowControl();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  windowControl?.close();
  await server.stop();
});

async function launchToken() {
  return (await server.api("/api/v1/desktop/launch", { body: {} })).token;
}

// The kiosk as it shows now fits its screen: no scrollbar, and its header
// with the way out in view.
async function assertKioskFits(page, what) {
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(height <= page.viewportSize().height, `${what}: the page is ${height} px tall`);
  await assertInViewport(page, [".table-header", "#table-name", "#kiosk-exit"], what);
}

// The address the desktop opens: the launch token and, when given, the
// window control's port and key, percent-encoded.
function kioskAddress(token, control) {
  let address = `${base}/mesa#desktop=${token}`;
  if (control) address += `&windowControl=${encodeURIComponent(JSON.stringify(control))}`;
  return address;
}

async function openKiosk(address) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const redemptions = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/v1/device/local")) redemptions.push(request.postDataJSON());
  });
  await page.goto(address);
  // The kiosk's way out shows from the start, as it stays while the table
  // does not answer: the page is the monitor (or unpaired) only once its
  // first reading of the table is in.
  await page
    .locator('#recording-state:not([data-status="connecting"])')
    .waitFor({ state: "attached", timeout: scaled(30000) });
  return { context, page, redemptions };
}

test("the kiosk becomes the local monitor once and closes through the window control", async () => {
  const token = await launchToken();
  const { context, page, redemptions } = await openKiosk(
    kioskAddress(token, { port: controlPort, key: controlKey }),
  );

  await page.locator("#kiosk-exit").waitFor();
  assert.equal(page.url(), `${base}/mesa`);
  assert.deepEqual(redemptions, [{ token }]);
  assert.equal((await page.locator("#table-name").textContent()).trim(), "Mesa 1");
  assert.equal(await page.locator("html").getAttribute("data-terminal-port"), "8775");
  // A table screen, never the administration panel.
  assert.equal(await page.locator("#admin-link").isHidden(), true);
  // The table's own monitor is never offered to unpair itself.
  assert.equal(await page.locator("#disconnect").isHidden(), true);
  const cookies = await context.cookies(base);
  assert.deepEqual(
    cookies.map((cookie) => [cookie.name, cookie.httpOnly]),
    [["dur_urorado", true]],
  );

  // The token is spent.
  const again = await fetch(`${base}/api/v1/device/local`, {
    method: "POST",
    headers: { "X-Rur-Device": "1", "Content-Type": "application/json" },
    body: JSON.stringify({ token }),
  });
  assert.equal(again.status, 403);
  assert.equal((await again.json()).error, EXPIRED);

  // The polite close fails, and the page then offers the forced one.
  expectConsoleErrors(page, /status of 409 .*\/close$/);
  await page.locator("#start-recording:not([disabled])").waitFor();
  await assertTouchPage(page, "the kiosk");
  // The kiosk's own ways out are on its first screen, as it opens.
  await atTouchViewports(page, async (size) => {
    await assertInViewport(page, ["#kiosk-updates", "#kiosk-exit"], `the kiosk as it opens at ${size}`);
    const fit = await page.evaluate(() => {
      const state = document.getElementById("recording-state").getBoundingClientRect();
      const header = document.querySelector(".table-header").getBoundingClientRect();
      return { height: document.documentElement.scrollHeight, screen: innerHeight, gap: state.top - header.bottom };
    });
    // No scrollbar on the touch monitor, and the state clear of the header.
    assert.ok(fit.height <= fit.screen && fit.gap >= 16, `the kiosk as it opens at ${size}: ${JSON.stringify(fit)}`);
  });
  await page.locator("#kiosk-exit").click();
  await page.locator("#kiosk-force").waitFor();
  assert.equal(await page.locator("#kiosk-note").textContent(), NOT_CLOSED);
  await assertTouchPage(page, "the kiosk offering the forced close");
  await page.locator("#kiosk-force").click();
  await page.locator("#kiosk-force").waitFor({ state: "hidden" });
  assert.match(await page.locator("#kiosk-note").textContent(), /La grabación continúa/);
  assert.deepEqual(closeRequests, [
    { path: "/close", authorization: `Bearer ${controlKey}`, origin: base },
    { path: "/force", authorization: `Bearer ${controlKey}`, origin: base },
  ]);

  // A reload sends no token again and still knows the window control.
  await page.reload();
  await page.locator("#kiosk-exit").waitFor();
  assert.deepEqual(redemptions, [{ token }]);
  await page.locator("#kiosk-exit").click();
  await page.locator("#kiosk-force").waitFor();
  assert.equal(closeRequests.length, 3);
  await context.close();
});

test("a kiosk without the window control asks the table server, which has no window to close", async () => {
  const { context, page } = await openKiosk(kioskAddress(await launchToken()));
  await page.locator("#kiosk-exit").waitFor();
  const before = closeRequests.length;
  expectConsoleErrors(page, /status of 409 .*\/api\/v1\/device\/desktop\/exit$/);
  await page.locator("#kiosk-exit").click();
  await page.locator("#kiosk-note").waitFor();
  assert.equal(await page.locator("#kiosk-note").textContent(), NO_KIOSK);
  // Only the window control can force the window closed.
  assert.equal(await page.locator("#kiosk-force").isHidden(), true);
  assert.equal(closeRequests.length, before);
  await context.close();
});

test("the way to the updates page waits for the launch token, so the monitor comes back paired", async () => {
  const token = await launchToken();
  const context = await browser.newContext();
  // The table redeems the token slowly, as a busy computer would.
  await context.route("**/api/v1/device/local", async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await route.continue().catch(() => {});
  });
  const page = await context.newPage();
  await page.goto(kioskAddress(token, { port: controlPort, key: controlKey }));
  await Promise.all([page.waitForURL(`${base}/actualizar`), page.click("#kiosk-updates")]);
  await page.goto(`${base}/mesa`);
  const state = page.locator("#recording-state");
  await page
    .locator('#recording-state:not([data-status="connecting"])')
    .waitFor({ state: "attached", timeout: scaled(30000) });
  assert.equal(await state.getAttribute("data-status"), "none");
  assert.equal(await page.locator("#pairing").isHidden(), true);
  await context.close();
});

test("a spent launch token leaves the kiosk unpaired with the reason", async () => {
  const token = await launchToken();
  const first = await openKiosk(kioskAddress(token));
  await first.page.locator("#kiosk-exit").waitFor();
  await first.context.close();

  const { context, page } = await openKiosk(kioskAddress(token, { port: controlPort, key: controlKey }));
  expectConsoleErrors(page, /status of 403 .*\/api\/v1\/device\/local$/, /status of 401 .*\/api\/v1\/device\/me$/);
  await page.locator("#pairing").waitFor();
  assert.equal(await page.locator("#pairing-note").textContent(), EXPIRED);
  assert.equal(page.url(), `${base}/mesa`);
  // Unpaired, the full-screen kiosk still has its way out, though not its
  // updates page, which is the monitor's.
  await atTouchViewports(page, (size) => assertKioskFits(page, `the unpaired kiosk at ${size}`));
  assert.equal(await page.locator("#kiosk-updates").isHidden(), true);
  expectConsoleErrors(page, /status of 409 .*\/close$/);
  const before = closeRequests.length;
  await page.locator("#kiosk-exit").click();
  await page.locator("#kiosk-force").waitFor();
  assert.deepEqual(
    closeRequests.slice(before).map(({ path }) => path),
    ["/close"],
  );
  await context.close();
});

test("the kiosk stays paired, its way out shown, while another browser of the computer opens the table page as the owner", async () => {
  const { context, page } = await openKiosk(kioskAddress(await launchToken(), { port: controlPort, key: controlKey }));
  await page.locator("#kiosk-exit").waitFor();
  const earlier = await server.api("/api/v1/devices");
  // How the table answered each of the kiosk's readings of itself.
  const readings = [];
  page.on("response", (response) => {
    if (response.url().endsWith("/api/v1/device/me")) readings.push(response.status());
  });

  // The owner's browser on the same computer: the table page, which
  // connects the local panel, and the same page again with the panel's
  // cookie, as a reload or the way back from the administration does.
  const visited = readings.length;
  const ownerContext = await browser.newContext();
  const owner = await ownerContext.newPage();
  await owner.goto(`${base}/mesa`);
  if (await ownerRequired(base)) await createOwnerFromTablePage(owner, base);
  await owner.locator('#recording-state:not([data-status="connecting"])').waitFor({ state: "attached" });
  assert.equal(await owner.locator("#admin-link").isVisible(), true, "the owner's browser is the local panel");
  for (let visit = 0; visit < 2; visit += 1) {
    await owner.goto(`${base}/mesa`);
    await owner.locator('#recording-state:not([data-status="connecting"])').waitFor({ state: "attached" });
  }

  // Every reading of the kiosk since the owner's browser came is answered,
  // two more after its last visit too: the kiosk stays the monitor.
  const since = readings.length;
  const refused = () => readings.slice(visited).filter((status) => status !== 200);
  await server.until(
    async () => readings.length >= since + 2 || refused().length > 0,
    "two more readings of the kiosk",
    30000,
  );
  assert.deepEqual(refused(), [], "the kiosk's credential is still good");
  assert.equal(await page.locator("#pairing").isHidden(), true);
  await assertKioskFits(page, "the kiosk after the owner's visit");
  await page.reload();
  await page.locator('#recording-state:not([data-status="connecting"])').waitFor({ state: "attached" });
  assert.equal(await page.locator("#pairing").isHidden(), true);
  assert.equal((await page.locator("#table-name").textContent()).trim(), "Mesa 1");
  await page.locator("#kiosk-exit").waitFor();
  // The owner's browser got a display of its own, not the monitor's.
  const displays = await server.api("/api/v1/devices");
  const live = displays.filter((display) => !display.revoked).map((display) => display.name);
  assert.ok(live.includes("Monitor táctil local") && live.includes("Panel local"), JSON.stringify(displays));
  assert.deepEqual(
    displays.filter((display) => display.revoked).map((display) => display.id),
    earlier.filter((display) => display.revoked).map((display) => display.id),
    "no display was revoked",
  );
  await ownerContext.close();
  await context.close();
});

// The text of the one QR code that zbarimg finds in the PNG picture `png`.
function decodedQr(png) {
  const folder = mkdtempSync(join(tmpdir(), "zivora-qr-"));
  try {
    writeFileSync(join(folder, "screen.png"), png);
    return execFileSync("zbarimg", ["--quiet", "--raw", join(folder, "screen.png")], { encoding: "utf8" }).trim();
  } catch (failure) {
    return `no QR code read: ${failure.message}`;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

test("a clip made on the kiosk brings its QR code into view, readable off the screen, at both monitor sizes, beside the drive's guidance", async () => {
  const { context, page } = await openKiosk(
    kioskAddress(await launchToken(), { port: controlPort, key: controlKey }),
  );
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator("#start-recording:not([disabled])").click();
  await page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  // Eight seconds recorded, more than a clip needs.
  await page.waitForFunction(
    () => /^0:00:(0[89]|[1-5]\d)$/.test(document.getElementById("recorded-time").textContent),
    null,
    { timeout: scaled(60000) },
  );
  await page.locator("#clip-last:not([disabled])").click();
  await page.locator("#clip-share").waitFor({ state: "visible", timeout: scaled(120000) });
  await page.waitForFunction(() => document.getElementById("clip-qr").naturalWidth > 0);
  const link = await page.locator("#clip-link").getAttribute("href");
  assert.match(link, /\/s\/[A-Za-z0-9_-]{32}$/);
  for (const [width, height] of [
    [1280, 800],
    [1920, 1080],
  ]) {
    await page.setViewportSize({ width, height });
    await assertInViewport(page, ["#clip-qr", "#clip-link", "#clip-note"], `the clip's QR at ${width}×${height}`);
    assert.equal(decodedQr(await page.screenshot()), link, `the QR code off the screen at ${width}×${height}`);
    await assertKioskFits(page, `the kiosk with a clip ready at ${width}×${height}`);
  }
  // The drive's guidance beside the clip's code, on the smaller monitor.
  await page.setViewportSize({ width: 1280, height: 800 });
  await assertDriveHints(page, `${base}/api/v1/device/sessions`, "the kiosk with a clip ready", async (what) => {
    await assertKioskFits(page, `${what} at 1280×800`);
    await assertInViewport(page, ["#clip-qr", "#clip-link"], `${what} at 1280×800`);
  });
  await page.locator("#close-recording:not([disabled])").click();
  await page.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  await context.close();
});

test("a frozen table server shows on the kiosk as no connection at once, its way out stays, and the kiosk reads it again after", async () => {
  const { context, page } = await openKiosk(
    kioskAddress(await launchToken(), { port: controlPort, key: controlKey }),
  );
  const state = page.locator("#recording-state");
  await page.locator("#start-recording:not([disabled])").click();
  await page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  await assertDriveHints(page, `${base}/api/v1/device/sessions`, "the kiosk", (what) =>
    atTouchViewports(page, (size) => assertKioskFits(page, `${what} at ${size}`)),
  );

  // The server takes the page's connections and never answers them. The
  // close pressed as it stops answering waits for it, while the readings
  // go on and say within seconds that the table does not answer: the
  // close may wait two minutes, the reading six seconds.
  server.process.kill("SIGSTOP");
  try {
    await page.locator("#close-recording").click();
    await page.locator('#recording-state[data-status="disconnected"]').waitFor({ timeout: scaled(30000) });
    assert.equal((await state.textContent()).trim(), "Sin conexión con la mesa");
    assert.match(await page.locator("#message").textContent(), /^No hay conexión con el servidor de la mesa\./);
    assert.equal(await page.locator("#recorded-time").textContent(), "—");
    assert.equal(await page.locator("#close-recording").isDisabled(), true);

    // The window control is another program: the way out stays, and closes.
    expectConsoleErrors(page, /status of 409 .*\/close$/);
    await atTouchViewports(page, async (size) => {
      await assertInViewport(page, ["#kiosk-updates", "#kiosk-exit", "#message"], `the kiosk without its table at ${size}`);
      await assertKioskFits(page, `the kiosk without its table at ${size}`);
    });
    await page.locator("#kiosk-exit").click();
    await page.locator("#kiosk-force").waitFor();
    await page.locator("#kiosk-force").click();
    await page.locator("#kiosk-force").waitFor({ state: "hidden" });
    assert.match(await page.locator("#kiosk-note").textContent(), /La grabación continúa/);
    assert.deepEqual(
      closeRequests.slice(-2).map(({ path }) => path),
      ["/close", "/force"],
    );
  } finally {
    server.process.kill("SIGCONT");
  }
  // The close the table had not answered is carried out once it wakes, and
  // the screen shows it.
  await page.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  await page.locator("#message").waitFor({ state: "hidden" });
  assert.equal(await page.locator("#order-note").isHidden(), true);
  await context.close();
});
