// The venue Center's OBS output in Debian's headless Chromium: a Center of
// this build leasing two table servers of this build (test source, replay
// service), both on the output in a grid. The output page plays both tables
// live through the Center, shows a replay that the control page asks for,
// follows its pause, seek and speed, goes back to live, plays live again by
// itself after the Center is killed and started anew, and stops asking for
// video once its link is revoked.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  assertSettles,
  CenterServer,
  expectConsoleErrors,
  freePort,
  launchChromium,
  replayStarted,
  scaled,
  TableServer,
} from "./support.mjs";
import { assertAccessible, assertInViewport, screenshot } from "./page_fit.mjs";

const tables = [
  { id: "mesa-01", name: "Mesa 1", server: new TableServer("zivora-output-table-1-") },
  { id: "mesa-02", name: "Mesa 2", server: new TableServer("zivora-output-table-2-") },
];
const center = new CenterServer("zivora-output-center-");
let browser;
let control;
let output;
let controlPage;
const media = [];
const unanswered = new Set(); // the output page's requests without an answer yet
const ready = [];

async function manage() {
  const { status, value } = await center.request("/api/manage", control);
  assert.equal(status, 200);
  return value;
}

// Run in the page before its own scripts: counts the timeouts it has armed
// and not yet run or cleared, so that a test can tell when the page has
// nothing left to do.
function countPendingTimeouts() {
  const pending = new Set();
  const arm = window.setTimeout;
  const disarm = window.clearTimeout;
  window.setTimeout = (work, ...rest) => {
    if (typeof work !== "function") return arm(work, ...rest);
    const id = arm((...args) => {
      pending.delete(id);
      work(...args);
    }, ...rest);
    pending.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    pending.delete(id);
    disarm(id);
  };
  window.pendingTimeouts = () => pending.size;
}

// Each tile's live video time, in the order of the output.
function liveTimes(page) {
  return page.$$eval(".tile video.live", (videos) => videos.map((video) => video.currentTime));
}

// Two tables on one test machine, which may have two cores only, where a
// venue gives each table a computer of its own: each table runs ffmpeg
// through a wrapper that asks the test pattern for a quarter of its size
// and each encoder for one thread. libvpx's two threads wait for each
// other by spinning, so a re-encoding whose threads cannot both run takes
// some fifteen times as long, and the buffer's chunks fall behind.
function sharedMachineFfmpeg(folder) {
  const path = join(folder, "ffmpeg");
  writeFileSync(
    path,
    `#!/bin/sh
for argument; do
  shift
  [ "$argument" = "testsrc2=size=1280x720:rate=30" ] && argument="testsrc2=size=640x360:rate=30"
  [ "$previous" = "-threads" ] && argument=1
  set -- "$@" "$argument"
  previous=$argument
done
exec ffmpeg "$@"
`,
  );
  chmodSync(path, 0o755);
  return path;
}

before(async () => {
  const replayPorts = [];
  for (const table of tables) {
    const replayPort = await freePort();
    replayPorts.push(replayPort);
    const ffmpeg = sharedMachineFfmpeg(table.server.folder);
    await table.server.start({ replayPort, tableId: table.id, minimumFreeMB: 1, ffmpeg });
  }
  for (const [index, table] of tables.entries()) await replayStarted(table.server, replayPorts[index]);
  browser = await launchChromium(["--autoplay-policy=no-user-gesture-required"]);
  const opened = await center.start();
  control = opened.slice(opened.indexOf("#") + 1);
  for (const table of tables) {
    const { code } = await table.server.api("/api/v1/desktop/obs-codes", {
      body: { hours: 1, centerRecording: true },
    });
    const port = new URL(table.server.base).port;
    const added = await center.request("/api/add", control, { address: `127.0.0.1:${port}`, name: table.name, code });
    assert.equal(added.status, 200, JSON.stringify(added.value));
    table.key = added.value.id;
  }
  const chosen = await center.request("/api/change", control, {
    action: "select",
    selected: tables.map((table) => table.key),
  });
  assert.equal(chosen.value.layout, "grid");
  await center.until(
    async () => (await manage()).sources.every((source) => source.preparation?.recording?.active === true),
    "both tables leased and recording",
  );
  output = (await manage()).outputUrl;
});

after(async () => {
  await browser?.close();
  await center.stop();
  for (const table of tables) await table.server.stop();
});

let outputPage;

// A live part under way when its relay is cut (its table killed or
// frozen, the Center killed, the link revoked): its length was sent, and
// the body can only end short.
const partCutShort = /net::ERR_CONTENT_LENGTH_MISMATCH .*\/media\/[^/]+\/live\/part-\d+\.ts$/;

test("the output shows both tables live in a grid, whole at any browser source's size", async () => {
  outputPage = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  // Until the Center has a table's live copy ready, it refuses its playlist.
  expectConsoleErrors(outputPage, /status of 409 .*\/media\/[^/]+\/live\/live\.m3u8$/);
  await outputPage.addInitScript(countPendingTimeouts);
  outputPage.on("request", (request) => {
    unanswered.add(request);
    const path = new URL(request.url()).pathname;
    if (path.startsWith("/media/")) media.push({ path, at: Date.now() });
    if (path === "/api/ready") ready.push(request.postDataJSON());
  });
  // Answered once its headers come: a body the page never reads ends no
  // loading.
  outputPage.on("response", (response) => unanswered.delete(response.request()));
  outputPage.on("requestfailed", (request) => unanswered.delete(request));
  await outputPage.goto(output);
  assert.equal(outputPage.url(), `${center.base}/output`);
  await outputPage.locator(".tile").nth(1).waitFor();
  assert.deepEqual(
    await outputPage.$$eval(".tile", (tiles) => tiles.map((tile) => tile.dataset.id)),
    tables.map((table) => table.key),
  );
  assert.equal(await outputPage.locator("#stage").getAttribute("data-layout"), "grid");

  // Both videos play: their time moves on.
  await outputPage.waitForFunction(
    () => [...document.querySelectorAll(".tile video.live")].every((video) => video.currentTime > 0.5),
    null,
    { timeout: scaled(60000) },
  );
  const first = await liveTimes(outputPage);
  await outputPage.waitForFunction(
    (before) => [...document.querySelectorAll(".tile video.live")].every((video, index) => video.currentTime > before[index] + 1),
    first,
    { timeout: scaled(20000) },
  );
  // Whatever size OBS gives the browser source, every table shows whole,
  // the stage scaled to fill it, without scrollbars.
  for (const viewport of [
    { width: 1280, height: 720 },
    { width: 1920, height: 1080 },
  ]) {
    const what = `the output at ${viewport.width}×${viewport.height}`;
    await outputPage.setViewportSize(viewport);
    // The page follows the resize as it comes.
    await outputPage.waitForFunction(() => {
      const stage = document.getElementById("stage").getBoundingClientRect();
      return Math.round(stage.width) === innerWidth && Math.round(stage.height) === innerHeight;
    });
    await assertInViewport(outputPage, [".tile:nth-child(1)", ".tile:nth-child(2)"], what);
    const page = await outputPage.evaluate(() => [
      document.documentElement.scrollWidth,
      document.documentElement.scrollHeight,
    ]);
    assert.deepEqual(page, [viewport.width, viewport.height], what);
    await screenshot(outputPage, `center-output-${viewport.width}x${viewport.height}`);
  }
  // The tables' games have no target, and their boards name none.
  await outputPage.locator(".tile .scoreboard .player").first().waitFor();
  assert.equal(await outputPage.locator(".board-target").count(), 0);
  await assertAccessible(outputPage, "the Center's output");
  // The live files came through the Center, never straight from a table.
  assert.ok(media.some((entry) => entry.path.endsWith("/live/live.m3u8")));
  assert.ok(media.some((entry) => /\/live\/part-\d+\.ts$/.test(entry.path)));
});

test("a replay asked on the control page plays on the output, which then goes back to live", async () => {
  const [first] = tables;
  controlPage = await browser.newPage();
  await controlPage.goto(`${center.base}/#${control}`);
  const panel = controlPage.locator(`#replays li[data-id="${first.key}"]`);
  await panel.waitFor();
  await controlPage.locator("#replays li").nth(1).waitFor();
  await panel.locator(".replay-state", { hasText: "En directo" }).waitFor();
  // The Center cuts the replay from its own copy of the table's buffer,
  // which the page shows once it holds ten seconds.
  await panel
    .locator(".replay-state", { hasText: /búfer del centro (1\d|[2-9]\d),\d s/ })
    .waitFor({ timeout: scaled(120000) });

  await panel.locator("button.recent", { hasText: "Últimos 10 s" }).click();
  await controlPage.locator("#notice", { hasText: "Preparando los últimos 10 s" }).waitFor();
  await outputPage.locator(`.tile[data-id="${first.key}"].replaying`).waitFor({ timeout: scaled(60000) });
  await outputPage.waitForFunction(
    (id) => document.querySelector(`.tile[data-id="${id}"] video.clip`).currentTime > 1,
    first.key,
    { timeout: scaled(20000) },
  );
  assert.ok(media.some((entry) => entry.path.startsWith(`/media/${first.key}/`) && entry.path.endsWith(".webm")));
  assert.equal(ready.length, 1);
  assert.equal(ready[0].id, first.key);
  assert.match(ready[0].clipId, /^[a-f0-9-]{36}$/);
  await panel.locator(".replay-state", { hasText: "Repetición" }).waitFor();
  // The other table stays live meanwhile.
  assert.equal(await outputPage.locator(`.tile[data-id="${tables[1].key}"].replaying`).count(), 0);
});

test("pause, a short seek and half speed on the control page act on the output's clip", async () => {
  const [first] = tables;
  const panel = controlPage.locator(`#replays li[data-id="${first.key}"]`);
  const clip = `.tile[data-id="${first.key}"] video.clip`;
  await panel.locator("button.play", { hasText: "Pausar" }).click();
  await outputPage.waitForFunction((selector) => document.querySelector(selector).paused, clip, {
    timeout: scaled(10000),
  });
  await panel.locator(".replay-state", { hasText: "en pausa" }).waitFor();

  // A second ahead is less than the drift the page mends by itself: only
  // following the command's revision moves the clip there.
  const at = await outputPage.$eval(clip, (video) => video.currentTime);
  const target = Math.round(at * 2) / 2 + 1;
  await panel.locator("input.seek-position").fill(String(target));
  await panel.locator("button.seek").click();
  await outputPage.waitForFunction(
    ([selector, wanted]) => Math.abs(document.querySelector(selector).currentTime - wanted) < 0.1,
    [clip, target],
    { timeout: scaled(10000) },
  );

  await panel.locator("select.rate").selectOption("0.5");
  await outputPage.waitForFunction((selector) => document.querySelector(selector).playbackRate === 0.5, clip, {
    timeout: scaled(10000),
  });
  await panel.locator("button.play", { hasText: "Reproducir" }).click();
  await outputPage.waitForFunction(
    ([selector, wanted]) => {
      const video = document.querySelector(selector);
      return !video.paused && video.currentTime > wanted + 0.5;
    },
    [clip, target],
    { timeout: scaled(10000) },
  );
  assert.equal(await outputPage.$eval(clip, (video) => video.playbackRate), 0.5);
  await panel.locator(".replay-state", { hasText: "0,5×" }).waitFor();
});

test("the clip ends and the output goes back to live", async () => {
  const [first] = tables;
  const panel = controlPage.locator(`#replays li[data-id="${first.key}"]`);
  await outputPage.locator(`.tile[data-id="${first.key}"]:not(.replaying)`).waitFor({ timeout: scaled(40000) });
  await panel.locator(".replay-state", { hasText: "En directo" }).waitFor();
  const before = await liveTimes(outputPage);
  await outputPage.waitForFunction(
    (times) => document.querySelector(".tile video.live").currentTime > times[0] + 1,
    before,
    { timeout: scaled(20000) },
  );
});

// Whether the table's live copy for the Center has stopped: no playlist is
// left in its folder.
function liveCopyStopped(server) {
  const cache = join(server.folder, "data", "center-live-cache");
  if (!existsSync(cache)) return true;
  return readdirSync(cache).every((run) => !existsSync(join(cache, run, "live.m3u8")));
}

// Resolves once no live video's time has changed for `quiet` ms.
function standStill(page, quiet) {
  const still = page.evaluate(
    (ms) =>
      new Promise((resolve) => {
        let last = null;
        let since = Date.now();
        const check = () => {
          const times = [...document.querySelectorAll(".tile video.live")].map((video) => video.currentTime).join();
          if (times !== last) {
            last = times;
            since = Date.now();
          }
          if (Date.now() - since >= ms) resolve();
          else setTimeout(check, 100);
        };
        check();
      }),
    quiet,
  );
  const limit = new Promise((resolve, reject) =>
    setTimeout(() => reject(new Error("the live videos kept moving without the Center")), scaled(60000)),
  );
  return Promise.race([still, limit]);
}

test("after a kill -9 and a new start of the Center both live videos move again, without a reload", async () => {
  let navigations = 0;
  outputPage.on("framenavigated", (frame) => {
    if (frame === outputPage.mainFrame()) navigations += 1;
  });
  // Both pages find no Center until it is back; what they had under way
  // as it was killed ends without its answer, or short.
  for (const page of [outputPage, controlPage])
    expectConsoleErrors(page, /net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE) /, partCutShort);
  await center.kill();
  // With the Center gone its control page says it knows nothing of the
  // tables any more, rather than what it last heard from them.
  await controlPage
    .locator("#tables .preparation", { hasText: "Sin datos: el Centro no responde" })
    .first()
    .waitFor({ timeout: scaled(10000) });
  assert.equal(await controlPage.locator("#tables .output-cause:visible").count(), 0);
  await standStill(outputPage, 2000);
  // Away long enough that each table has stopped the live copy it made for
  // the Center: the streams that come back are new ones.
  for (const table of tables) {
    await table.server.until(() => liveCopyStopped(table.server), "the table's live copy to stop");
  }

  await center.start({ samePort: true });
  // From the Center's first answer on: each live video, on the stream it
  // plays then, moves on by half a second.
  await outputPage.evaluate(() => {
    window.liveFrom = new Map();
  });
  await outputPage.waitForFunction(
    () => {
      const videos = [...document.querySelectorAll(".tile video.live")];
      let moved = 0;
      for (const video of videos) {
        const from = window.liveFrom.get(video);
        if (!from || from.src !== video.currentSrc || video.currentTime < from.time) {
          window.liveFrom.set(video, { src: video.currentSrc, time: video.currentTime });
        } else if (!video.paused && video.currentTime >= from.time + 0.5) {
          moved += 1;
        }
      }
      return videos.length === 2 && moved === 2;
    },
    null,
    { timeout: scaled(10000), polling: 100 },
  );
  assert.equal(navigations, 0);
  assert.equal(outputPage.url(), `${center.base}/output`);
});

// Resolves once the table's card on the control page gives `text` as why
// the output shows it without a picture.
function cardSays(page, key, text, timeout = 60000) {
  return page
    .locator(`#tables li[data-id="${key}"] .output-cause`, { hasText: text })
    .waitFor({ timeout: scaled(timeout) });
}

// The output shows viewers no cause and no instruction meant for staff:
// only the tables' names and the viewers' own words.
async function assertNoStaffText(page) {
  const shown = await page.locator("#stage").innerText();
  for (const staff of [/mesa:/i, /Revisa/, /Libera/, /Reconecta/, /No responde/, /interrumpida/i]) {
    assert.doesNotMatch(shown, staff, `the output shows viewers: ${shown}`);
  }
}

// Resolves once the table's tile shows `text`, or no message for "".
function tileSays(page, key, text, timeout = 60000) {
  return page.waitForFunction(
    ([id, wanted]) => {
      const message = document.querySelector(`.tile[data-id="${id}"] .tile-message`);
      return (message.hidden ? "" : message.textContent) === wanted;
    },
    [key, text],
    { timeout: scaled(timeout) },
  );
}

// Resolves once the tile's live video has moved on by half a second on the
// stream it plays.
function playsAgain(page, key) {
  return page.waitForFunction(
    (id) => {
      const video = document.querySelector(`.tile[data-id="${id}"] video.live`);
      const from = (window.movedFrom ??= new Map()).get(id);
      if (!from || from.src !== video.currentSrc || video.currentTime < from.time) {
        window.movedFrom.set(id, { src: video.currentSrc, time: video.currentTime });
        return false;
      }
      return !video.paused && video.currentTime >= from.time + 0.5;
    },
    key,
    { timeout: scaled(90000), polling: 200 },
  );
}

test("after a kill -9 and one start of each table, the Center's recording plays again and a game started at the table says why it does not", async () => {
  const [first, second] = tables;
  // A game started at the second table takes over from the Center's
  // recording there.
  const opened = await second.server.api("/api/v1/tables/mesa-02/sessions", {
    body: {
      externalInstallationId: "mesa",
      branchId: "sucursal",
      pointId: "mesa-02",
      accountId: "cuenta",
      occupancyId: "partida-salida",
    },
    headers: { "Idempotency-Key": "partida-salida" },
  });
  await second.server.until(
    async () => (await second.server.api(`/api/v1/sessions/${opened.id}`)).status === "recording",
    "the table's game to record",
  );

  // The Center has no table to relay until they are back, and then none
  // for the table whose own game took over (403).
  expectConsoleErrors(
    outputPage,
    /status of (503|403) .*\/media\/[^/]+\/(live\/[^/]+\.(m3u8|ts)|frame\.jpg)$/,
    partCutShort,
  );
  for (const table of tables) await table.server.kill();
  // What the output had buffered has played out: any movement from here on
  // comes from the tables started again.
  await standStill(outputPage, 2000);
  await outputPage.evaluate(() => window.movedFrom?.clear());
  for (const table of tables) await table.server.restart();

  // The Center's own recording goes on for it by itself.
  await playsAgain(outputPage, first.key);
  await tileSays(outputPage, first.key, "", 10000);
  // The game waits for a person at its table. The table's card on the
  // control page says why; the output, which viewers see, says nothing of it.
  await cardSays(
    controlPage,
    second.key,
    "En la salida: grabación interrumpida en la mesa: Servidor reiniciado: revisar cobertura antes de reanudar",
  );
  await assertNoStaffText(outputPage);
  await screenshot(outputPage, "center-output-table-interrupted");

  // Closed at the table, the Center records there again.
  await second.server.api(`/api/v1/sessions/${opened.id}/close`, { body: { reason: "manual" } });
  await playsAgain(outputPage, second.key);
  await tileSays(outputPage, second.key, "", 10000);
});

test("a table that stops answering shows viewers a slate with its name, and why only on the control page", async () => {
  const [first] = tables;
  // The Center cannot fetch the frozen table's video for the output.
  expectConsoleErrors(
    outputPage,
    /status of 50[234] .*\/media\/[^/]+\/(live\/[^/]+\.(m3u8|ts)|frame\.jpg)$/,
    partCutShort,
  );
  // Every text the table's card shows from now on, in order.
  await controlPage.evaluate((id) => {
    const card = document.querySelector(`#tables li[data-id="${id}"]`).parentElement;
    window.cardTexts = [];
    const note = () => {
      const text = document.querySelector(`#tables li[data-id="${id}"]`)?.innerText ?? "";
      if (window.cardTexts.at(-1) !== text) window.cardTexts.push(text);
    };
    note();
    new MutationObserver(note).observe(card, { subtree: true, childList: true, characterData: true, attributes: true });
  }, first.key);
  const FROZEN = "No responde la mesa. Revisa su red y la dirección IP.";
  first.server.process.kill("SIGSTOP");
  try {
    await cardSays(controlPage, first.key, FROZEN);
    // The card says the cause once, and nothing "Lista", for as long as the
    // table does not answer: over the next reads of the output's state and
    // the Center's, its own preparation of the table failing meanwhile.
    for (let read = 0; read < 4; read += 1) {
      await controlPage.waitForResponse((response) => response.url().endsWith("/api/manage"));
    }
    const shown = await controlPage.evaluate(() => window.cardTexts);
    const since = shown.findIndex((text) => text.includes(FROZEN));
    for (const text of shown.slice(since)) {
      assert.ok(text.split(FROZEN).length <= 2, `the card says its cause once: ${JSON.stringify(shown)}`);
      assert.doesNotMatch(text, /Lista/, `a table that does not answer is not ready: ${JSON.stringify(shown)}`);
    }
    await tileSays(outputPage, first.key, "Sin señal");
    const slate = outputPage.locator(`.tile[data-id="${first.key}"] .slate`);
    assert.equal(await slate.isVisible(), true);
    assert.equal(await slate.locator(".slate-name").textContent(), first.name);
    await assertNoStaffText(outputPage);
    await screenshot(outputPage, "center-output-table-frozen");
  } finally {
    first.server.process.kill("SIGCONT");
  }
  await playsAgain(outputPage, first.key);
  await tileSays(outputPage, first.key, "", 10000);
  await controlPage
    .locator(`#tables li[data-id="${first.key}"] .output-cause`)
    .waitFor({ state: "hidden", timeout: scaled(20000) });
});

test("a revoked output link shows its message and asks for no more video", async () => {
  controlPage.once("dialog", (dialog) => dialog.accept());
  // Whatever the output had under way when the link was revoked is refused:
  // its state, its playlist or a part of it.
  expectConsoleErrors(
    outputPage,
    /status of 40[13] .*(\/media\/[^/]+\/live\/[^/]+\.(m3u8|ts)|\/api\/state)$/,
    partCutShort,
  );
  await controlPage.click("#revoke-output");
  await controlPage.locator("#notice", { hasText: "Enlace revocado" }).waitFor();
  const message = outputPage.locator("#access");
  await message.waitFor({ timeout: scaled(10000) });
  assert.match(await message.textContent(), /ya no es válido/);
  assert.equal(await outputPage.locator(".tile").count(), 0);
  // A request under way as the page learnt of the revocation may still be
  // reported just after it.
  const quiet = Date.now() + 500;
  // Every timeout the page had armed has run out or been cleared, and each
  // of its requests has had its answer: whatever it still meant to ask, it
  // has.
  await assertSettles(
    async () => [
      await outputPage.evaluate(() => window.pendingTimeouts()),
      [...unanswered].map((request) => request.url()),
    ],
    [0, []],
    "the revoked output page still has timeouts armed or requests under way",
  );
  assert.deepEqual(
    media.filter((entry) => entry.at > quiet).map((entry) => entry.path),
    [],
  );
  assert.equal(outputPage.url(), `${center.base}/output`);
});

test("a garbled output link shows the access message", async () => {
  const context = await browser.newContext();
  const stranger = await context.newPage();
  await stranger.goto(`${center.base}/output#%E0%A4%A`);
  await stranger.locator("#access").waitFor({ timeout: scaled(10000) });
  assert.match(await stranger.locator("#access").textContent(), /ya no es válido/);
  await context.close();
});
