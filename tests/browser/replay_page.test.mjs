// The replay control screen and the OBS output page in Debian's headless
// Chromium, against a table server recording its test source on a loopback
// port and the replay service it starts: "last 10 s" prepares a clip that
// both pages play once before going back to live; a second request while
// one prepares and a command on a stale revision are refused; a clip of the
// list, chosen on the control screen, is shown there finger-sized and
// readable; the live MJPEG stream carries JPEG pictures. What a link
// without a usable token shows is access_links.test.mjs's.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { freePort, launchChromium, replayPrepared, scaled, TableServer } from "./support.mjs";
import { assertAccessible, assertFingerSized, assertSliderThumbFingerSized } from "./page_fit.mjs";

const TABLE = "mesa-01";
const server = new TableServer("zivora-replay-");
const api = (path, options) => server.api(path, options);
const until = (condition, what, limit) => server.until(condition, what, limit);
let replayBase;
let browser;
let grant;

// A replay control command as a screen sends it; the status and the body.
async function control(body) {
  const answer = await fetch(`${replayBase}/api/control`, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${grant.token}`,
      "X-Rur-Replay": "1",
      "Content-Type": "application/json",
    },
    body: JSON.stringify(body),
  });
  return { status: answer.status, value: await answer.json() };
}

async function replayState() {
  const answer = await fetch(`${replayBase}/api/state`, {
    headers: { Authorization: `Bearer ${grant.token}` },
  });
  return answer.json();
}

// Reads the MJPEG stream until two whole parts have arrived.
function mjpegParts(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, (answer) => {
      let bytes = Buffer.alloc(0);
      answer.on("data", (chunk) => {
        bytes = Buffer.concat([bytes, chunk]);
        const parts = [];
        let at = 0;
        for (;;) {
          const head = bytes.indexOf("\r\n\r\n", bytes.indexOf("--frame", at));
          if (head < 0 || bytes.indexOf("--frame", at) < 0) break;
          const length = Number(/Content-Length: (\d+)/.exec(bytes.subarray(at, head).toString())[1]);
          if (bytes.length < head + 4 + length) break;
          parts.push(bytes.subarray(head + 4, head + 4 + length));
          at = head + 4 + length;
        }
        if (parts.length >= 2) {
          request.destroy();
          resolve({ type: answer.headers["content-type"], parts });
        }
      });
      answer.on("end", () => reject(new Error("the stream ended early")));
    });
    request.on("error", (error) => {
      if (!request.destroyed) reject(error);
    });
    request.setTimeout(scaled(30000), () => request.destroy(new Error(`no pictures within ${scaled(30)} s`)));
  });
}

before(async () => {
  const replayPort = await freePort();
  replayBase = `http://127.0.0.1:${replayPort}`;
  await server.start({ replayPort, tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  // The table server starts the replay service itself.
  await until(
    async () => (await (await fetch(`${replayBase}/health`)).json()).service === "rur-replay",
    "the replay service's start",
    30000,
  );
  grant = await api("/api/v1/broadcast-grants", { body: { tableId: TABLE, name: "Laptop OBS" } });
  browser = await launchChromium(["--autoplay-policy=no-user-gesture-required"]);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

test("the live stream of a grant carries JPEG pictures", async () => {
  const { type, parts } = await mjpegParts(`${replayBase}/live/${grant.token}.mjpg`);
  assert.equal(type, "multipart/x-mixed-replace; boundary=frame");
  for (const part of parts) {
    assert.deepEqual([...part.subarray(0, 2)], [0xff, 0xd8]);
    assert.deepEqual([...part.subarray(part.length - 2)], [0xff, 0xd9]);
  }
});

test("last 10 s plays once on the control screen and the OBS output, then live", async () => {
  const session = await api(`/api/v1/tables/${TABLE}/sessions`, {
    headers: { "Idempotency-Key": "replay-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: TABLE,
      accountId: "cuenta-1",
      occupancyId: "ocupacion-replay-1",
    },
  });
  await until(async () => {
    const { segments } = await api(`/api/v1/sessions/${session.id}/timeline`);
    return segments.length > 0 && segments[segments.length - 1].end >= 12;
  }, "twelve recorded seconds");

  const context = await browser.newContext();
  const screen = await context.newPage();
  await screen.goto(`${replayBase}/#${grant.token}`);
  const obs = await context.newPage();
  await obs.goto(`${replayBase}/salida#${grant.token}`);
  await screen.locator('body[data-mode="live"][data-revision]').waitFor();

  await screen.locator('[data-recent="10"]').click();
  await screen.locator('[data-recent="10"]:disabled').waitFor();
  const busy = await replayState();
  assert.equal(busy.busy, true, JSON.stringify(busy));
  const second = await control({ action: "recent", revision: busy.revision, seconds: 10 });
  assert.equal(second.status, 409);
  assert.equal(second.value.error, "Ya se está preparando la repetición");
  const stale = await control({ action: "live", revision: busy.revision - 1 });
  assert.equal(stale.status, 409);
  assert.equal(stale.value.error, "El control cambió en otra pantalla; vuelve a intentar");

  const playing = await replayPrepared(server, replayBase, grant.token);
  for (const page of [screen, obs]) await page.locator('body[data-mode="clip"]').waitFor();
  assert.equal(playing.autoReturn, true);
  assert.ok(playing.duration > 9 && playing.duration <= 10.001, JSON.stringify(playing));
  for (const page of [screen, obs]) {
    await page.waitForFunction(
      () => !document.getElementById("clip").hidden && document.getElementById("clip").currentTime > 1,
      null,
      { timeout: scaled(30000) },
    );
  }
  assert.match(await obs.evaluate(() => document.getElementById("clip").currentSrc), /\.webm$/);
  for (const page of [screen, obs]) {
    await page.locator('body[data-mode="live"]').waitFor({ timeout: scaled(30000) });
    await page.waitForFunction(() => document.getElementById("clip").hidden);
  }
  await obs.waitForFunction(() => document.getElementById("live").naturalWidth === 1280, null, {
    timeout: scaled(30000),
  });

  // A clip of the table, chosen from the control screen's list: the clip
  // mode with its controls, the chosen clip marked.
  const exported = await api(`/api/v1/sessions/${session.id}/clips`, {
    headers: { "Idempotency-Key": "replay-clip-1" },
    body: { start: 2, end: 8 },
  });
  const ready = async () =>
    (await api(`/api/v1/sessions/${session.id}/clips`)).some((c) => c.id === exported.id && c.status === "ready");
  await until(ready, "the clip's export", 120000);
  await screen.reload();
  const listed = screen.locator(`#clips button[data-clip="${exported.id}"]`);
  await listed.click();
  await screen.locator('body[data-mode="clip"]').waitFor();
  await screen.locator(`#clips button.selected[data-clip="${exported.id}"]`).waitFor();
  await assertAccessible(screen, "the control screen with a clip chosen");
  await assertFingerSized(screen, "the control screen with a clip chosen");
  await assertSliderThumbFingerSized(screen, "#seek");
  await context.close();
  await api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "manual" } });
});
