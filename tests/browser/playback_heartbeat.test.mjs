// The table's own touch monitor tells the table server how its video plays,
// in Debian's headless Chromium against the real table server in desktop
// mode, with the replay service and the gateway that the live view plays
// through. The health recorder's sealed snapshot is read with zivora_unseal.
//
// Run as: node playback_heartbeat.test.mjs PROGRAM --service recorder --config {config}
// with ZIVORA_UNSEAL naming the tests' unsealing tool, and ZIVORA_NETWORK
// "lan" or "loopback" for a computer with an address on the LAN or with its
// network down (network_namespace.mjs).
import { LAN_ADDRESS } from "./network_namespace.mjs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { freePort, launchChromium, replayStarted, scaled, startProcess, stopProcess, TableServer } from "./support.mjs";

const UNSEAL = process.env.ZIVORA_UNSEAL;
const HEARTBEAT = "/api/v1/device/desktop/support/heartbeat";
const server = new TableServer("zivora-heartbeat-");
let base;
let browser;
let gateway;

before(async () => {
  assert.ok(UNSEAL, "ZIVORA_UNSEAL names the unsealing tool");
  const replayPort = await freePort();
  const gatewayPort = await freePort();
  base = await server.start({
    desktopMode: true,
    tableName: "Mesa 1",
    replayPort,
    gatewayPort,
    gatewayHost: "127.0.0.1",
    minimumFreeMB: 1,
  });
  await replayStarted(server, replayPort);
  // The desktop host starts the gateway; here the test does.
  const [program] = process.argv.slice(2);
  gateway = startProcess(program, ["--service", "gateway", "--config", server.configPath], "Pantalla de mesa: puerto");
  await gateway.ready;
  browser = await launchChromium(["--autoplay-policy=no-user-gesture-required"]);
});

after(async () => {
  await browser?.close();
  await stopProcess(gateway);
  await server.stop();
});

// The persisted snapshot, opened as the support services open it; null
// while there is none.
function persisted() {
  const file = join(server.folder, "data", "support", "performance.protected");
  if (!existsSync(file)) return null;
  try {
    return JSON.parse(execFileSync(UNSEAL, [file], { encoding: "utf8" }));
  } catch {
    return null;
  }
}

async function persistedUntil(condition, what, limit) {
  let found = null;
  await server.until(
    async () => {
      const document = persisted();
      if (document && condition(document)) found = document;
      return found !== null;
    },
    what,
    limit,
  );
  return found;
}

// Makes the page look hidden or shown, as minimizing the kiosk would.
function setHidden(page, hidden) {
  return page.evaluate((hidden) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

test("the local monitor's playback reaches the health recorder, and its silence too", async () => {
  const { token } = await server.api("/api/v1/desktop/launch", { body: {} });
  const context = await browser.newContext();
  const page = await context.newPage();
  const beats = [];
  page.on("request", (request) => {
    if (request.url() === `${base}${HEARTBEAT}`) beats.push(request.postDataJSON());
  });

  await page.goto(`${base}/mesa#desktop=${token}`);
  await page.locator("#kiosk-exit").waitFor();
  await page.locator("#live-tab").click();
  await page.locator('#live-video[data-status="playing"]').waitFor({ timeout: scaled(90000) });
  await page.waitForFunction(
    () => {
      const video = document.getElementById("live-video");
      return !video.paused && video.videoWidth > 0 && video.currentTime > 0.5;
    },
    null,
    { timeout: scaled(60000) },
  );

  // The live view played whether or not the computer is on a LAN, which a
  // laptop's viewer address shows.
  const laptop = await fetch(`${base}/api/v1/broadcast-grants`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ name: "Laptop OBS" }),
  });
  const issued = await laptop.json();
  if (process.env.ZIVORA_NETWORK === "loopback") {
    assert.equal(laptop.status, 422, JSON.stringify(issued));
    assert.match(issued.error, /no hay una dirección de red disponible/);
  } else if (process.env.ZIVORA_NETWORK === "lan") {
    assert.equal(laptop.status, 200, JSON.stringify(issued));
    assert.ok(issued.url.startsWith(`http://${LAN_ADDRESS}:`), issued.url);
  }

  // The newest row of the sealed snapshot tells of a video meant to play
  // that plays.
  const playing = await persistedUntil(
    (document) => {
      const browserRow = document.samples.at(-1)?.browser;
      return browserRow?.expectPlayback === true && browserRow.paused === false && browserRow.videoWidth > 0;
    },
    "a persisted row of the playing video",
    30000,
  );
  const row = playing.samples.at(-1).browser;
  assert.equal(row.hidden, false);
  assert.ok(row.readyState >= 2, `readyState ${row.readyState}`);
  assert.ok(row.heartbeatAgeSeconds >= 0);
  // The live view's opening, or what the player did since: it may seek to
  // the live edge before the first beat leaves.
  assert.ok(
    beats.some((beat) => ["live", "seek", "play"].includes(beat.transition)),
    JSON.stringify(beats),
  );
  const sent = beats.at(-1);
  assert.ok(["live", "seek", "play"].includes(sent.transition), sent.transition);
  assert.equal(typeof sent.progressAgeSeconds, "number");
  assert.equal(typeof sent.eventLoopDelayMs, "number");
  assert.equal(typeof sent.totalFrames, "number");

  // Hidden, the page says so at once; shown again, too.
  let seen = beats.length;
  await setHidden(page, true);
  await server.until(async () => beats.slice(seen).some((beat) => beat.hidden === true), "a hidden beat", 10000);
  seen = beats.length;
  await setHidden(page, false);
  await server.until(async () => beats.slice(seen).some((beat) => beat.hidden === false), "a shown beat", 10000);

  // Closed, the page falls silent and the table notes it.
  await context.close();
  const missing = await persistedUntil(
    (document) => document.events.some((event) => event.code === "browser_heartbeat_missing"),
    "browser_heartbeat_missing",
    90000,
  );
  const event = missing.events.find((item) => item.code === "browser_heartbeat_missing");
  assert.equal(event.severity, "warning");
});
