// "Lo último" on a recording table's own monitor in headless Chromium: the
// time from the click to the first frame with the continuous (HLS) review
// against the MP4 review, side by side in one run, rounds alternating.
//
// Usage: node bench/review_latest_first_frame.mjs build/KorvaneZivoraZ9Q --service recorder --config {config}
// Settings: BENCH_ROUNDS (5), BENCH_RECORD_SECONDS (40) recorded before the
// first round. Needs Debian's chromium and tests/browser's playwright-core.
// run-all: BENCH_ROUNDS=3 --service recorder --config {config}
import { execFileSync } from "node:child_process";
import { latestFirstFrame, ReviewTable } from "../tests/browser/review_table.mjs";

const GOAL = 1.5;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const RECORD_SECONDS = Number(process.env.BENCH_RECORD_SECONDS || 40);
// Between rounds the recording grows, so each click asks for new parts.
const PAUSE_MS = 6000;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const table = new ReviewTable("zivora-review-bench-");
let exitCode = 0;
try {
  await table.start();
  const { page } = await table.openMonitor();
  await table.record(page, RECORD_SECONDS);
  const times = { hls: [], mp4: [] };
  let fallbacks = 0;
  for (let round = 0; round < ROUNDS; round++) {
    for (const format of round % 2 ? ["mp4", "hls"] : ["hls", "mp4"]) {
      try {
        // The first frame the player sees counts, an MP4 fallback's too.
        const shown = await latestFirstFrame(page, format);
        if (shown.kind !== format) fallbacks += 1;
        times[format].push(shown.ms);
        console.log(`round ${round + 1} ${format}: ${shown.ms.toFixed(0)} ms, shown as ${shown.kind}`);
      } catch (failure) {
        console.log(`round ${round + 1} ${format}: no frame (${failure.message.split("\n")[0]})`);
        await page.locator("#review-tab[aria-selected=true]").click({ timeout: 1000 }).catch(() => {});
      }
      await new Promise((resolve) => setTimeout(resolve, PAUSE_MS));
    }
  }
  if (!times.hls.length || !times.mp4.length) throw new Error("a format showed no frame in any round");
  const hls = median(times.hls);
  const mp4 = median(times.mp4);
  const ratio = hls / mp4;
  console.log(`load: ${execFileSync("uptime", { encoding: "utf8" }).trim()}`);
  console.log(
    `first frame of "Lo último", medians: HLS ${hls.toFixed(0)} ms (${times.hls.length} rounds, ` +
      `${fallbacks} by the MP4 fallback), MP4 ${mp4.toFixed(0)} ms (${times.mp4.length} rounds)`,
  );
  console.log(`ratio HLS/MP4 ${ratio.toFixed(2)} (goal <= ${GOAL})`);
  console.log(`GOAL review_latest_first_frame ${ratio.toFixed(2)} ${GOAL} ${ratio <= GOAL ? "met" : "missed"}`);
} catch (failure) {
  console.error(failure);
  exitCode = 1;
} finally {
  await table.stop();
}
process.exit(exitCode);
