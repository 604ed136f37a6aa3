// "Lo último" on the table's own touch monitor while the table records, in
// Debian's headless Chromium: the continuous (HLS) review shows a picture
// within 8 s of the click, and when HLS hangs the page gives way
// to the MP4 file of the same moment and says so. A review whose gateway
// stopped answering says so, and offers the review again as soon as a
// reading is answered.
//
// Run as: node review_latest.test.mjs PROGRAM --service recorder --config {config}
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { expectConsoleErrors, scaled } from "./support.mjs";
import { assertAccessible, assertFingerSized, assertInViewport, atTouchViewports, screenshot } from "./page_fit.mjs";
import { latestFirstFrame, ReviewTable } from "./review_table.mjs";

const FIRST_FRAME_LIMIT = 8000;
const table = new ReviewTable("zivora-review-latest-");
let monitor;

before(async () => {
  await table.start();
  monitor = await table.openMonitor();
  // Each later test opens a monitor of its own, which takes the table's
  // local monitor over: this one's readings are refused from then on.
  expectConsoleErrors(monitor.page, /status of 401 .*\/api\/v1\/device\/me$/);
  await table.record(monitor.page, 30);
});

after(async () => {
  await monitor?.context.close();
  await table.stop();
});

const FALLBACK_NOTE = "El video continuo no empezó a tiempo: se muestra en MP4.";

// Seconds from the session start of "Repetición desde H:MM:SS" at the end
// of the review's state.
function shownFrom(state) {
  const [, hours, minutes, seconds] = state.match(/(\d+):(\d\d):(\d\d)$/).map(Number);
  return hours * 3600 + minutes * 60 + seconds;
}

test("the latest moments show a frame, in HLS or by the MP4 fallback, from the newest seconds", async () => {
  const { page } = monitor;
  const shown = await latestFirstFrame(page, "hls", FIRST_FRAME_LIMIT + 60000);
  // HLS that had not shown a picture by 8 s would have given way to MP4.
  if (shown.kind === "hls") assert.match(shown.state, /^Repetición desde \d+:\d\d:\d\d$/);
  else assert.ok(shown.state.startsWith(`${FALLBACK_NOTE} Repetición desde `), shown.state);
  // Playback starts at the latest moments, not at the window's first part.
  const from = shownFrom(shown.state);
  assert.ok(shown.recorded - from <= 16, `playback from ${from} s of ${shown.recorded} s recorded`);
});

test("HLS that never answers gives way to the MP4 file, and the page says so", async () => {
  // The HLS window and its playlist hang, as on a table whose converter is
  // stuck; the MP4 window and every other request go through.
  const stalled = [];
  const { context, page } = await table.openMonitor((context) =>
    context.route(/\/table-review\/window\?.*format=hls|\/table-review-media\/.*\.m3u8$/, (route) =>
      stalled.push(route),
    ),
  );
  // The held requests are aborted at the end.
  expectConsoleErrors(page, /ERR_FAILED .*\/api\/table-review\/window\?/);
  try {
    const shown = await latestFirstFrame(page, "hls", FIRST_FRAME_LIMIT + 60000);
    assert.ok(stalled.length > 0, "the page asked for HLS");
    assert.equal(shown.kind, "mp4");
    assert.match(shown.state, /^El video continuo no empezó a tiempo: se muestra en MP4\. Repetición desde \d+:\d\d:\d\d$/);
    assert.equal(await page.locator("#review-video").getAttribute("data-kind"), "mp4");
    assert.ok(shown.ms >= FIRST_FRAME_LIMIT, `fell back after ${shown.ms} ms`);
  } finally {
    for (const route of stalled) await route.abort().catch(() => {});
    await context.close();
  }
});

test("the opened review fills the table's monitor under the recording's state", async () => {
  // The monitor as it opens afresh, the table still recording.
  const { context, page } = await table.openMonitor();
  await atTouchViewports(page, async (size) => {
    await page.locator("#review-tab").click();
    await page
      .locator("#review-state", { hasText: "Elige un momento de la partida." })
      .waitFor({ timeout: scaled(30000) });
    const needed = ["#recording-state", "#recorded-time", "#close-recording", "#review-tab", "#live-tab"];
    needed.push("#review-video", "#review-scrubber", "#review-back", "#review-latest", "#review-format");
    await assertInViewport(page, needed, `the opened review at ${size}`);
    const video = await page.locator("#review-video").boundingBox();
    assert.ok(video.height >= page.viewportSize().height / 2, `a video ${video.height} px high at ${size}`);
    await assertFingerSized(page, `the opened review at ${size}`);

    await page.locator("#review-latest:not([disabled])").click();
    await page.waitForFunction(
      () => {
        const shown = document.getElementById("review-video");
        return shown.readyState >= 2 && !shown.paused && shown.currentTime > 0;
      },
      null,
      { timeout: scaled(60000) },
    );
    await assertInViewport(page, needed, `the review playing at ${size}`);
    await screenshot(page, `review-open-${size}`);
    if (size === "1920×1080") await assertAccessible(page, "the opened review");

    // Closed, the page is the recording screen again, from its top.
    await page.locator("#review-tab").click();
    await page.locator(".table-screen:not([data-watching])").waitFor();
    assert.equal(await page.evaluate(() => window.scrollY), 0);
  });
  await context.close();
});

test("a review whose gateway froze names it, and offers the review again at the first reading answered", async () => {
  const { context, page } = await table.openMonitor();
  await page.locator("#review-tab").click();
  await page.locator("#review-format").selectOption("mp4");
  const offered = page.locator("#review-state", { hasText: "Elige un momento de la partida." });
  await offered.waitFor({ timeout: scaled(30000) });
  await page.locator("#review-latest:not([disabled])").click();
  await page.locator('#review-video[data-kind="mp4"][data-window]').waitFor({ timeout: scaled(60000) });
  await page.locator("#review-state", { hasText: /^Repetición desde / }).waitFor({ timeout: scaled(60000) });
  const recorded = Number(await page.locator("#review-scrubber").getAttribute("max"));

  table.gateway.child.kill("SIGSTOP");
  try {
    await page
      .locator("#review-state", { hasText: "No responde el servicio de video de las pantallas de la mesa." })
      .waitFor({ timeout: scaled(45000) });
  } finally {
    table.gateway.child.kill("SIGCONT");
  }
  // The first reading of the recording answered after it wakes clears the
  // failure's line and offers the review again, the recording as long as
  // it was.
  await page.waitForResponse(
    (response) => response.url().includes("/api/table-review/timeline?") && response.status() === 200,
    { timeout: scaled(60000) },
  );
  await offered.waitFor({ timeout: scaled(5000) });
  assert.equal(await page.locator("#review-latest").isDisabled(), false);
  assert.ok(Number(await page.locator("#review-scrubber").getAttribute("max")) >= recorded);
  await context.close();
});
