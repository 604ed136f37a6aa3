// The table page's review and delayed live view in Debian's headless
// Chromium as a LAN table screen: the browser opens the gateway under a LAN
// host name, which leads it to the LAN relay on 127.0.0.3; the relay reaches
// the gateway on 127.0.0.1 from 127.0.0.2, a computer other than the table's.
// Paired with a code, the screen records its table, plays a review window
// as HLS and as MP4, and then the camera live with a 5 s delay; everything
// it asks for goes to the gateway. Every control of the review and the live
// view, the sliders' thumbs too, is at least 44 px each way for a finger.
// A screen names the hop that does not answer, the gateway or the table
// behind it, and what it says of a close the frozen table carried out late
// goes with the recording it spoke of.
//
// Run as: node review_live.test.mjs PROGRAM --service recorder --config {config}
// with ZIVORA_LAN_RELAY naming the relay program.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  expectConsoleErrors,
  freePort,
  launchChromium,
  replayStarted,
  scaled,
  startProcess,
  stopProcess,
  TableServer,
  UNPAIRED_SCREEN,
} from "./support.mjs";
import { assertFingerSized, assertInViewport, assertSliderThumbFingerSized } from "./page_fit.mjs";

const TABLE = "mesa-01";
const SCREEN_HOST = "mesa.test";
const RELAY = process.env.ZIVORA_LAN_RELAY;
const server = new TableServer("zivora-review-live-", { onDisk: true });
let screenBase;
let browser;
let gateway;
let relay;

before(async () => {
  assert.ok(RELAY, "ZIVORA_LAN_RELAY names the relay program");
  const replayPort = await freePort();
  const gatewayPort = await freePort();
  await server.start({
    replayPort,
    gatewayPort,
    gatewayHost: "127.0.0.1",
    tableId: TABLE,
    tableName: "Mesa 1",
    minimumFreeMB: 1,
  });
  await replayStarted(server, replayPort);
  // The desktop host starts the gateway; here the test does.
  const [program] = process.argv.slice(2);
  gateway = startProcess(program, ["--service", "gateway", "--config", server.configPath], "Pantalla de mesa: puerto");
  await gateway.ready;
  // The gateway holds the port on 127.0.0.1 only, so the relay takes it on
  // 127.0.0.3 and the screen's origin keeps the gateway's port.
  relay = startProcess(RELAY, [String(gatewayPort)], "ready");
  await relay.ready;
  screenBase = `http://${SCREEN_HOST}:${gatewayPort}`;
  browser = await launchChromium([
    `--host-resolver-rules=MAP ${SCREEN_HOST} 127.0.0.3`,
    "--autoplay-policy=no-user-gesture-required",
  ]);
});

after(async () => {
  await browser?.close();
  await stopProcess(relay);
  await stopProcess(gateway);
  await server.stop();
});

// What a screen says when the gateway itself does not answer.
const NO_GATEWAY =
  "No responde el servicio de video de las pantallas de la mesa. Esta pantalla se vuelve a conectar sola.";

async function typeCode(page, code) {
  for (const digit of code) await page.locator(`#keypad button[data-key="${digit}"]`).click();
}

// Waits until the video element `selector` has played on by `seconds` from
// where it stood, failing after `timeout` ms (scaled).
async function playsOn(page, selector, seconds, timeout) {
  const start = await page.locator(selector).evaluate((video) => video.currentTime);
  await page.waitForFunction(
    ([selector, from, seconds]) => {
      const video = document.querySelector(selector);
      return !video.paused && video.readyState >= 3 && video.currentTime >= from + seconds;
    },
    [selector, start, seconds],
    { timeout: scaled(timeout) },
  );
}

test("a LAN screen reviews its game and watches the table live with a delay", async () => {
  const { code } = await server.api("/api/v1/devices/pairing", { body: { tableId: TABLE } });
  const context = await browser.newContext();
  const screen = await context.newPage();
  expectConsoleErrors(screen, ...UNPAIRED_SCREEN);
  const requested = [];
  screen.on("request", (request) => requested.push(request.url()));

  await screen.goto(`${screenBase}/mesa`);
  assert.equal(
    await screen.evaluate(() => document.documentElement.dataset.terminalPort),
    new URL(screenBase).port,
    "the table server names the gateway's port",
  );
  await screen.locator("#pairing").waitFor();
  await typeCode(screen, code);
  await screen.locator("#pair").click();
  await screen.locator('#recording-state[data-status="none"]').waitFor();

  // Nothing to review yet.
  await screen.locator("#review-tab").click();
  await screen.locator("#review-state", { hasText: "Todavía no hay una grabación de esta mesa." }).waitFor();
  assert.equal(await screen.locator("#review-scrubber").isDisabled(), true);

  // Some seconds of the game, read by the timeline as they are recorded.
  await screen.locator("#start-recording:not([disabled])").click();
  await screen.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  await screen.waitForFunction(() => Number(document.getElementById("review-scrubber").max) >= 12, null, {
    timeout: scaled(90000),
  });
  await screen.locator("#review-scrubber:not([disabled])").waitFor();
  await assertFingerSized(screen, "the LAN screen's review");
  await assertSliderThumbFingerSized(screen, "#review-scrubber");

  // The latest moments as HLS through hls.js.
  await screen.locator("#review-latest").click();
  await screen.locator('#review-video[data-kind="hls"][data-window]').waitFor({ timeout: scaled(60000) });
  await playsOn(screen, "#review-video", 1.5, 60000);
  assert.match(await screen.locator("#review-state").textContent(), /^Repetición desde \d+:\d\d:\d\d$/);
  const hlsWindow = await screen.locator("#review-video").getAttribute("data-window");
  assert.match(hlsWindow, /^[0-9a-f]{24}$/);

  // A moment chosen on the scrubber, as MP4.
  await screen.locator("#review-format").selectOption("mp4");
  await screen.locator('#review-video[data-kind="mp4"]').waitFor({ timeout: scaled(60000) });
  await screen.locator("#review-scrubber").evaluate((scrubber) => {
    scrubber.value = "2";
    scrubber.dispatchEvent(new Event("input"));
    scrubber.dispatchEvent(new Event("change"));
  });
  await screen.waitForFunction(
    () => document.getElementById("review-state").textContent === "Repetición desde 0:00:02",
    null,
    { timeout: scaled(60000) },
  );
  await playsOn(screen, "#review-video", 1.5, 60000);
  const mp4Window = await screen.locator("#review-video").getAttribute("data-window");
  assert.notEqual(mp4Window, hlsWindow);
  assert.ok(
    await screen.locator("#review-video").evaluate((video) => video.currentSrc.endsWith(".mp4")),
    "the MP4 window plays as a file",
  );
  const position = Number(await screen.locator("#review-scrubber").inputValue());
  assert.ok(position >= 2 && position < 22, `the scrubber follows the playback: ${position}`);

  // The camera live, 5 s behind: the page counts down what is missing first.
  await screen.locator("#live-tab").click();
  assert.equal(await screen.locator("#review").isHidden(), true);
  assert.equal(
    await screen.locator("#review-video").evaluate((video) => video.hasAttribute("src")),
    false,
    "the closed review stops playing",
  );
  assert.equal(await screen.locator("#live-delay").inputValue(), "5");
  await assertSliderThumbFingerSized(screen, "#live-delay");
  await screen.locator('#live-video[data-status="playing"]').waitFor({ timeout: scaled(90000) });
  // The live view fills the screen under the recording's state.
  await assertInViewport(screen, ["#recording-state", "#live-tab", "#live-video", "#live-delay"], "the live view");
  await assertFingerSized(screen, "the live view");
  assert.equal(await screen.locator("#live-state").textContent(), "En vivo con 5 s de desfase");
  await playsOn(screen, "#live-video", 2, 60000);
  const waited = requested.filter((url) => url.includes("/device-live/status?delay=5"));
  assert.ok(waited.length > 0, "the page asked how much video was missing");
  assert.ok(
    requested.some((url) => /\/device-live\/live\.m3u8\?delay=5$/.test(url)),
    "the delayed playlist was played",
  );
  assert.ok(requested.some((url) => /\/device-live\/part-\d+\.ts$/.test(url)), "its parts were loaded");

  // The gateway stops answering (frozen): the picture stops, and the screen
  // says so within the seconds of any unanswered request, naming the hop
  // that does not answer rather than the table server, for its readings of
  // the table too (they go through the gateway); then it plays again.
  gateway.child.kill("SIGSTOP");
  try {
    await screen
      .locator("#live-state", { hasText: /^El video en vivo se detuvo\. No responde el servicio de video de las pantallas/ })
      .waitFor({ timeout: scaled(45000) });
    assert.equal(await screen.locator("#live-video").getAttribute("data-status"), "failed");
    await screen.locator('#recording-state[data-status="disconnected"]').waitFor({ timeout: scaled(45000) });
    await screen.locator("#message").waitFor();
    assert.equal(await screen.locator("#message").textContent(), NO_GATEWAY);
  } finally {
    gateway.child.kill("SIGCONT");
  }
  await screen.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  await screen.locator("#message").waitFor({ state: "hidden" });
  await screen.locator('#live-video[data-status="playing"]').waitFor({ timeout: scaled(90000) });
  await playsOn(screen, "#live-video", 2, 60000);

  const elsewhere = requested.filter((url) => !url.startsWith(`${screenBase}/`) && !url.startsWith("blob:"));
  assert.deepEqual(elsewhere, [], "the screen asked only the gateway");
  await context.close();
});

test("a close that lands on the frozen table is told once it answers, and goes when the next recording shows", async () => {
  const context = await browser.newContext();
  const screen = await context.newPage();
  const { code } = await server.api("/api/v1/devices/pairing", { body: { tableId: TABLE } });
  expectConsoleErrors(screen, ...UNPAIRED_SCREEN, /status of 503 .*\/api\/v1\/device\/sessions\/[^/]+\/close$/);
  await screen.goto(`${screenBase}/mesa`);
  await screen.locator("#pairing").waitFor();
  await typeCode(screen, code);
  await screen.locator("#pair").click();
  await screen.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  const [recording] = (await server.api("/api/v1/sessions")).filter((session) => session.status === "recording");

  // The table stops answering as the close is pressed: the gateway, which
  // answers, gives up waiting for the table, and the screen says it does not
  // know yet whether the table closed it. The table's hop is named.
  server.process.kill("SIGSTOP");
  try {
    await screen.locator("#close-recording:not([disabled])").click();
    await screen.locator('#recording-state[data-status="disconnected"]').waitFor({ timeout: scaled(45000) });
    await screen.locator("#message", { hasText: /^No hay conexión con el servidor de la mesa\./ }).waitFor();
    await screen
      .locator("#order-note", { hasText: /^La mesa no respondió a «Finalizar grabación»\./ })
      .waitFor({ timeout: scaled(90000) });
  } finally {
    server.process.kill("SIGCONT");
  }
  // Awake, the table carries out the close it had been sent, and the screen
  // says so under the closed recording.
  await screen.locator('#recording-state[data-status="closed"]').waitFor({ timeout: scaled(60000) });
  await screen.locator("#order-note", { hasText: "La mesa finalizó la grabación al volver a responder." }).waitFor();
  assert.equal((await server.api(`/api/v1/sessions/${recording.id}`)).status, "closed");

  // A new recording started elsewhere (the kiosk): the note spoke of the
  // one before and is gone as soon as the screen shows the new one.
  await server.api(`/api/v1/tables/${TABLE}/sessions`, {
    headers: { "Idempotency-Key": "otra-pantalla" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: TABLE,
      accountId: "cuenta-1",
      occupancyId: "ocupacion-otra-pantalla",
    },
  });
  await screen.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
  assert.equal(await screen.locator("#order-note").isHidden(), true, await screen.locator("#order-note").textContent());
  await context.close();
});
