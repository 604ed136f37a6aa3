// The viewer page of a broadcast grant in Debian's headless Chromium,
// against a table server running on a loopback port: a grant holder opens
// the link, the page connects with the token of the fragment and plays the
// live MPEG-TS stream; a revoked grant stops it and says why.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchChromium, TableServer } from "./support.mjs";

const server = new TableServer("zivora-broadcast-");
const api = (path, options) => server.api(path, options);
let base;
let browser;

before(async () => {
  base = await server.start();
  browser = await launchChromium(["--disable-component-update", "--autoplay-policy=no-user-gesture-required"]);
});

after(async () => {
  await browser?.close();
  await server.stop();
});

async function openPage(url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(url);
  return { page, errors, context };
}

test("a grant holder's link plays the live stream until the grant is revoked", async () => {
  const grant = await api("/api/v1/broadcast-grants", { body: { name: "Laptop de prueba" } });
  assert.equal(grant.url, `${base}/transmision#${grant.token}`);
  const { page, errors, context } = await openPage(grant.url);

  const state = page.locator("#broadcast-state");
  await page.locator('#broadcast-state[data-state="playing"]').waitFor({ timeout: 60000 });
  assert.equal((await state.textContent()).trim(), "En vivo");
  // Frames keep arriving: the picture's clock moves on.
  const first = await page.evaluate(() => document.getElementById("live").currentTime);
  await page.waitForFunction(
    (then) => document.getElementById("live").currentTime > then + 1,
    first,
    { timeout: 30000 },
  );
  const cookies = await context.cookies();
  assert.ok(cookies.some((cookie) => cookie.name === "rur_broadcast" && cookie.httpOnly));

  await api(`/api/v1/broadcast-grants/${grant.id}/revoke`, { body: {} });
  await page.locator('#broadcast-state[data-state="refused"]').waitFor({ timeout: 30000 });
  assert.equal((await state.textContent()).trim(), "Acceso vencido o revocado");
  assert.deepEqual(errors, []);
  await context.close();
});

test("a link without its token says what is missing", async () => {
  const { page, errors, context } = await openPage(`${base}/transmision`);
  await page.locator('#broadcast-state[data-state="refused"]').waitFor();
  assert.equal(
    (await page.locator("#broadcast-state").textContent()).trim(),
    "Abre el enlace completo de acceso a la transmisión",
  );
  assert.deepEqual(errors, []);
  await context.close();
});
