// A recording table whose own touch monitor reviews its game: the table
// server in desktop mode, its replay service, the gateway beside it (started
// here, as the desktop host would) and the local monitor's page in headless
// Chromium. Shared by the review's browser test and its first-frame bench.
import assert from "node:assert/strict";
import { freePort, launchChromium, replayStarted, scaled, startProcess, stopProcess, TableServer } from "./support.mjs";

export class ReviewTable {
  constructor(folderPrefix) {
    this.server = new TableServer(folderPrefix, { onDisk: true });
    this.gateway = null;
    this.browser = null;
    this.base = undefined;
  }

  async start() {
    const replayPort = await freePort();
    const gatewayPort = await freePort();
    this.base = await this.server.start({
      desktopMode: true,
      tableName: "Mesa 1",
      replayPort,
      gatewayPort,
      gatewayHost: "127.0.0.1",
      minimumFreeMB: 1,
    });
    await replayStarted(this.server, replayPort);
    const [program] = process.argv.slice(2);
    this.gateway = startProcess(
      program,
      ["--service", "gateway", "--config", this.server.configPath],
      "Pantalla de mesa: puerto",
    );
    await this.gateway.ready;
    this.browser = await launchChromium(["--autoplay-policy=no-user-gesture-required"]);
  }

  async stop() {
    await this.browser?.close();
    await stopProcess(this.gateway);
    await this.server.stop();
  }

  // The local monitor's page in a context of its own; `route`, when given,
  // is laid over the context's requests before the page opens.
  async openMonitor(route) {
    const { token } = await this.server.api("/api/v1/desktop/launch", { body: {} });
    const context = await this.browser.newContext();
    if (route) await route(context);
    const page = await context.newPage();
    await page.goto(`${this.base}/mesa#desktop=${token}`);
    await page.locator("#kiosk-exit").waitFor();
    return { context, page };
  }

  // Starts a recording from the monitor and waits until the table has
  // recorded `seconds`.
  async record(page, seconds) {
    await page.locator("#start-recording:not([disabled])").click();
    await page.locator('#recording-state[data-status="recording"]').waitFor({ timeout: scaled(60000) });
    await page.locator("#review-tab").click();
    await page.waitForFunction((seconds) => Number(document.getElementById("review-scrubber").max) >= seconds, seconds, {
      timeout: scaled(30000 + seconds * 3000),
    });
    await page.locator("#review-tab").click();
  }
}

// Opens the review in `format`, clicks "Lo último" as soon as it can be
// clicked and answers the milliseconds from the click to the first frame of
// the new window on screen, with the kind that showed it ("hls" or "mp4"),
// the review's state then and the seconds recorded at the click; closes the
// review again. Fails after `limit` ms (scaled).
export async function latestFirstFrame(page, format, unscaledLimit = 60000) {
  const limit = scaled(unscaledLimit);
  await page.locator("#review-tab").click();
  await page.locator("#review-format").selectOption(format);
  // As a player would: once the page has read the recording afresh.
  await page
    .locator("#review-state", { hasText: "Elige un momento de la partida." })
    .waitFor({ timeout: scaled(30000) });
  await page.locator("#review-latest:not([disabled])").waitFor({ timeout: scaled(30000) });
  const shown = await page.evaluate((limit) => {
    const video = document.getElementById("review-video");
    const button = document.getElementById("review-latest");
    const recorded = Number(document.getElementById("review-scrubber").max);
    return new Promise((resolve, reject) => {
      const clicked = performance.now();
      let settled = false;
      const timer = setTimeout(() => {
        settled = true;
        reject(new Error(`no frame within ${limit} ms: ${document.getElementById("review-state").textContent}`));
      }, limit);
      // A frame counts once the element holds a source chosen after the
      // click and paints a picture of it that moves on.
      const check = () => {
        if (settled) return;
        const chosen = video.dataset.window && video.dataset.clicked === String(clicked);
        if (chosen && video.readyState >= 2 && video.videoWidth > 0 && !video.paused && video.currentTime > 0) {
          settled = true;
          clearTimeout(timer);
          resolve({
            ms: performance.now() - clicked,
            kind: video.dataset.kind,
            state: document.getElementById("review-state").textContent,
            recorded,
          });
          return;
        }
        requestAnimationFrame(check);
      };
      // Marks the element when the page picks the new window, so a frame of
      // an earlier source never counts.
      const observer = new MutationObserver(() => {
        if (video.dataset.window) {
          video.dataset.clicked = String(clicked);
          observer.disconnect();
        }
      });
      delete video.dataset.window;
      observer.observe(video, { attributes: true, attributeFilter: ["data-window", "data-kind"] });
      button.click();
      requestAnimationFrame(check);
    });
  }, limit);
  await page.locator("#review-tab").click();
  assert.equal(await page.locator("#review").isHidden(), true);
  return shown;
}
