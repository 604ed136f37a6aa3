// A broadcast laptop's enrolment and the OBS administration in Debian's
// headless Chromium, against a table server recording its test source and
// the replay service it starts: the laptop pairs on "/instalar" and takes
// both files home; the collection's browser source, at its 1280×720, shows
// live video that moves, and the dock runs a quick replay that returns to
// live; "/instalar/admin" issues a code and revokes an access; "/obs-admin"
// issues a Center code and switches the Center's recording. OBS Studio
// itself is not run: the collection is read as a file.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  earlyMorningZone,
  expectConsoleErrors,
  freePort,
  launchChromium,
  MOMENT,
  openBehindOwnerGate,
  replayPrepared,
  replayStarted,
  scaled,
  TableServer,
} from "./support.mjs";
import { assertAccessible, assertTouchPage } from "./page_fit.mjs";

const TABLE = "mesa-01";
const server = new TableServer("zivora-obs-install-");
const api = (path, options) => server.api(path, options);
const until = (condition, what, limit) => server.until(condition, what, limit);
let replayBase;
let browser;

// An install code as a program with the administrator token asks for it.
async function installCode(body = {}) {
  const answer = await fetch(`${replayBase}/api/install-admin/codes`, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${server.token}`,
      "X-Rur-Install": "1",
      "Content-Type": "application/json",
    },
    body: JSON.stringify(body),
  });
  assert.equal(answer.status, 200);
  return answer.json();
}

// A picture of the page's live image, to tell whether it moves.
const livePicture = (page) =>
  page.evaluate(() => {
    const image = document.getElementById("live");
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    canvas.getContext("2d").drawImage(image, 0, 0);
    return canvas.toDataURL("image/png");
  });

before(async () => {
  const replayPort = await freePort();
  replayBase = `http://127.0.0.1:${replayPort}`;
  await server.start({ replayPort, tableId: TABLE, tableName: "Mesa 1", minimumFreeMB: 1 });
  await replayStarted(server, replayPort);
  browser = await launchChromium(["--autoplay-policy=no-user-gesture-required"]);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

let laptop;

test("a laptop pairs on /instalar and downloads both files", async () => {
  const { code } = await installCode({ hours: 2 });
  // Its clock reads early morning, where a moment written in a form of the
  // page's own shows (support.mjs, MOMENT).
  const context = await browser.newContext({ acceptDownloads: true, timezoneId: earlyMorningZone() });
  const page = await context.newPage();
  // A laptop not enrolled yet: the page's question is refused.
  expectConsoleErrors(page, /status of 401 .*\/api\/install\/me$/);
  await page.goto(`${replayBase}/instalar`);
  await page.locator("#pair").waitFor();
  await page.fill("#code", `${code.slice(0, 4)}-${code.slice(4)}`);
  await page.fill("#name", " Laptop Ñandú ");
  await page.click("#pair-button");
  await page.locator("#enrolment").waitFor();
  assert.equal(await page.textContent("#laptop-name"), "Laptop Ñandú");
  assert.match(await page.textContent("#expires"), new RegExp(`^${MOMENT.source}$`));
  await assertAccessible(page, "the laptop's enrolment");
  assert.equal(await page.textContent("#table-id"), TABLE);
  const controlUrl = await page.inputValue("#control-url");
  const outputUrl = await page.inputValue("#output-url");
  assert.match(controlUrl, new RegExp(`^${replayBase}/#[A-Za-z0-9_-]{43}$`));
  assert.equal(outputUrl, controlUrl.replace("/#", "/salida#"));

  const files = {};
  for (const link of ["#collection", "#instructions"]) {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click(link)]);
    files[download.suggestedFilename()] = readFileSync(await download.path(), "utf8");
  }
  const collection = JSON.parse(files["Korvane-Zivora-Z9Q-OBS.json"]);
  const source = collection.sources[0];
  assert.equal(source.settings.url, outputUrl);
  assert.equal(source.settings.width, 1280);
  assert.equal(source.settings.height, 720);
  assert.equal(collection.sources[1].settings.items[0].source_uuid, source.uuid);
  const lines = files["Instrucciones-Korvane-Zivora-Z9Q-OBS.txt"].split("\n");
  assert.equal(lines.length, 21);
  assert.equal(lines[1], `Laptop: Laptop Ñandú · Mesa autorizada: ${TABLE}`);
  assert.equal(lines[8], controlUrl);
  assert.equal(lines[12], outputUrl);

  // The browser remembers the enrolment.
  await page.reload();
  await page.locator("#enrolment").waitFor();
  assert.equal(await page.inputValue("#control-url"), controlUrl);
  await context.close();
  laptop = { controlUrl, outputUrl, source };
});

test("the collection's source shows moving live video and the dock replays, then returns live", async () => {
  assert.ok(laptop, "the laptop paired");
  const session = await api(`/api/v1/tables/${TABLE}/sessions`, {
    headers: { "Idempotency-Key": "obs-install-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: TABLE,
      accountId: "cuenta-1",
      occupancyId: "ocupacion-obs-1",
    },
  });
  const context = await browser.newContext();
  const output = await context.newPage();
  await output.setViewportSize({ width: laptop.source.settings.width, height: laptop.source.settings.height });
  await output.goto(laptop.source.settings.url);
  await output.waitForFunction(() => document.getElementById("live").naturalWidth === 1280, null, {
    timeout: scaled(60000),
  });
  const first = await livePicture(output);
  await output.waitForFunction(
    (before) => {
      const image = document.getElementById("live");
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      canvas.getContext("2d").drawImage(image, 0, 0);
      return canvas.toDataURL("image/png") !== before;
    },
    first,
    { timeout: scaled(30000), polling: 500 },
  );

  await until(async () => {
    const { segments } = await api(`/api/v1/sessions/${session.id}/timeline`);
    return segments.length > 0 && segments[segments.length - 1].end >= 12;
  }, "twelve recorded seconds");
  const dock = await context.newPage();
  await dock.goto(laptop.controlUrl);
  await dock.locator('body[data-mode="live"][data-revision]').waitFor();
  await assertAccessible(dock, "the replay dock");
  await assertAccessible(output, "the replay output");
  await dock.locator('[data-recent="10"]').click();
  // Disabled once the replay service has taken the request.
  await dock.locator('[data-recent="10"]:disabled').waitFor();
  await replayPrepared(server, replayBase, laptop.controlUrl.slice(laptop.controlUrl.indexOf("#") + 1));
  for (const page of [dock, output]) await page.locator('body[data-mode="clip"]').waitFor();
  for (const page of [dock, output]) {
    await page.locator('body[data-mode="live"]').waitFor({ timeout: scaled(60000) });
  }
  await context.close();
  await api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "manual" } });
});

test("/obs-admin issues a Center code and switches the Center's recording", async () => {
  const context = await browser.newContext({ timezoneId: earlyMorningZone() });
  const page = await context.newPage();
  await openBehindOwnerGate(page, server.base, "/obs-admin");
  await page.locator("#target").waitFor();
  // This build has no central link: the mapping is never offered.
  await page.selectOption("#target", "center");
  await page.locator("#center-recording-choice").waitFor();
  assert.equal(await page.locator("#central-mapping-choice").isHidden(), true);
  await page.fill("#name", "Centro del club");
  await page.fill("#hours", "3");
  await page.check("#center-recording");
  await page.click("#issue-button");
  await page.locator("#issued").waitFor();
  const code = (await page.textContent("#code")).replace(" ", "");
  assert.match(code, /^[0-9]{8}$/);
  const info = await (await fetch(`${server.base}/api/v1/obs-local/info`)).json();
  assert.equal(await page.textContent("#server-id"), info.serverId);

  // A Center pairs with the code and holds the recording permission.
  const paired = await fetch(`${server.base}/api/v1/obs-local/pair`, {
    method: "POST",
    headers: { "X-Zivora-Center": "1", "Content-Type": "application/json" },
    body: JSON.stringify({ code, serverId: info.serverId, name: "Centro del club" }),
  });
  assert.equal(paired.status, 200);
  const { id } = await paired.json();
  const row = page.locator(`#grants tr[data-id="${id}"]`);
  await row.waitFor({ timeout: scaled(60000) });
  assert.match(await row.textContent(), MOMENT);
  await assertTouchPage(page, "/obs-admin with a Center's row");
  const recording = row.locator("input.center-recording");
  assert.equal(await recording.isChecked(), true);
  // Held back as a closing recording holds the table's answer: the switch
  // waits and the page says what it is doing until the answer comes.
  let letThrough;
  const held = new Promise((resolve) => (letThrough = resolve));
  await page.route("**/api/v1/desktop/obs-recording", async (route) => {
    await held;
    await route.continue();
  });
  await recording.click();
  await page.locator("#notice", { hasText: "Cerrando la grabación del Centro…" }).waitFor();
  assert.equal(await recording.isDisabled(), true);
  assert.equal(await row.getAttribute("aria-busy"), "true");
  // The listing's own refresh leaves the waiting switch as it is.
  await page.waitForResponse((answer) => answer.url().endsWith("/api/v1/desktop/obs-grants"));
  assert.equal(await recording.isDisabled(), true);
  assert.equal(await row.getAttribute("aria-busy"), "true");
  letThrough();
  await page.locator("#notice", { hasText: "El Centro ya no inicia la grabación." }).waitFor();
  assert.equal(await recording.isDisabled(), false);
  assert.equal(await recording.isChecked(), false);
  assert.equal(await row.getAttribute("aria-busy"), null);
  await page.unroute("**/api/v1/desktop/obs-recording");
  await until(async () => {
    const grants = await api("/api/v1/desktop/obs-grants");
    return grants.find((grant) => grant.id === id).centerRecording === false;
  }, "the switch to reach the table");
  await recording.check();
  await until(async () => {
    const grants = await api("/api/v1/desktop/obs-grants");
    return grants.find((grant) => grant.id === id).centerRecording === true;
  }, "the switch to reach the table again");
  await context.close();
});

test("/instalar/admin connects, issues a code and revokes an access", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  // The owner's login on the table server, which the install page asks for.
  await openBehindOwnerGate(page, server.base, "/obs-admin");
  // Not connected yet: the page's reading of the grants is refused. The
  // table server's page icon, when it comes after the tab has moved on to
  // the replay service, is held to the new page's policy.
  expectConsoleErrors(
    page,
    /status of 401 .*\/api\/install-admin\/grants$/,
    new RegExp(`Loading the image '${server.base}/app-icon\\.png' violates .*"img-src 'self'"`),
  );
  await page.goto(`${replayBase}/instalar/admin`);
  await page.click("#connect");
  await page.locator("#codes").waitFor();
  await page.fill("#code-name", "Cabina 2");
  await page.fill("#code-hours", "5");
  await page.click("#issue-button");
  await page.locator("#code").waitFor();
  const code = (await page.textContent("#code")).replace(" ", "");
  assert.match(code, /^[0-9]{8}$/);
  assert.match(await page.textContent("#code-details"), new RegExp(`${replayBase}/instalar`));
  await assertAccessible(page, "the laptops' administration");

  const paired = await fetch(`${replayBase}/api/install/pair`, {
    method: "POST",
    headers: { "X-Rur-Install": "1", "Content-Type": "application/json" },
    body: JSON.stringify({ code, name: "Laptop de cabina" }),
  });
  assert.equal(paired.status, 200);
  const laptopRecord = await paired.json();
  const cookie = paired.headers.get("set-cookie").split(";")[0];
  await page.reload();
  const item = page.locator(`#grants li[data-id="${laptopRecord.id}"]`);
  await item.waitFor();
  await item.locator("button.revoke").click();
  await page.locator("#notice", { hasText: "Laptop de cabina" }).waitFor();
  await item.locator("button.revoke").waitFor({ state: "detached" });
  const me = await fetch(`${replayBase}/api/install/me`, { headers: { Cookie: cookie } });
  assert.equal(me.status, 401);
  assert.equal((await me.json()).error, "Acceso vencido o revocado");
  await context.close();
});
