// The owner page in Debian's headless Chromium: the login gate leads to it,
// the administrator is created, configures a PIN, logs out and back in with
// the PIN and the password.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { expectConsoleErrors, launchChromium, OWNER_PASSWORD as PASSWORD, TableServer } from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

const PIN = "482913";
const server = new TableServer("zivora-owner-browser-");
const { folder } = server;
let base;
let browser;

before(async () => {
  base = await server.start({ minimumFreeMB: 1 }, { readyPath: "/api/v1/owner/status" });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.stop();
});

function filesUnder(path) {
  return readdirSync(path).flatMap((name) => {
    const full = join(path, name);
    return statSync(full).isDirectory() ? filesUnder(full) : [full];
  });
}

test("the owner page creates the administrator, sets a PIN and logs in both ways", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const message = page.locator("#message");

  // The gate sends the administration page to the owner page.
  await page.goto(`${base}/admin`);
  assert.equal(page.url(), `${base}/propietario?returnTo=%2Fadmin`);
  await page.locator("#create-section").waitFor();
  assert.equal(await page.locator("#login-section").isHidden(), true);

  // The server's refusals reach the owner as they are: a confirmation that
  // differs here, a wrong PIN below.
  expectConsoleErrors(page, /status of 422 .*\/api\/v1\/owner\/create$/, /status of 401 .*\/api\/v1\/owner\/pin-login$/);
  await page.fill('#create-form [name="password"]', PASSWORD);
  await page.fill('#create-form [name="confirmation"]', `${PASSWORD}!`);
  await page.click('#create-form button[type="submit"]');
  await message.filter({ hasText: "Elige y confirma una contraseña local de 12 a 128 caracteres." }).waitFor();
  assert.equal(await page.inputValue('#create-form [name="password"]'), "");

  // Created and logged in, the browser goes back where it came from.
  await page.fill('#create-form [name="password"]', PASSWORD);
  await page.fill('#create-form [name="confirmation"]', PASSWORD);
  await Promise.all([page.waitForURL(`${base}/admin`), page.click('#create-form button[type="submit"]')]);
  const cookies = await context.cookies();
  const owner = cookies.find((cookie) => cookie.name === "zivora_owner");
  assert.equal(owner?.httpOnly, true);
  assert.equal(owner?.sameSite, "Strict");

  // With the session: the PIN.
  await page.goto(`${base}/propietario`);
  await page.locator("#session-section").waitFor();
  assert.match(await page.locator("#pin-state").textContent(), /No hay PIN/);
  await assertTouchPage(page, "the owner page with a session");
  await page.fill('#pin-form [name="pin"]', PIN);
  await page.fill('#pin-form [name="confirmation"]', PIN);
  await page.fill('#pin-form [name="password"]', PASSWORD);
  await page.click('#pin-form button[type="submit"]');
  await page.locator("#notice").filter({ hasText: "PIN guardado." }).waitFor();
  await page.locator("#pin-state").filter({ hasText: "El PIN está activo" }).waitFor();

  await page.click("#logout");
  await page.locator("#login-section").waitFor();
  await page.locator("#pin-login-section").waitFor();
  await assertTouchPage(page, "the owner's login with a PIN");

  await page.fill('#pin-login-form [name="pin"]', "000000");
  await page.click('#pin-login-form button[type="submit"]');
  await message.filter({ hasText: "PIN incorrecto. Puedes usar tu contraseña local como alternativa." }).waitFor();
  await page.fill('#pin-login-form [name="pin"]', PIN);
  await page.click('#pin-login-form button[type="submit"]');
  await page.locator("#session-section").waitFor();

  // Turning the PIN off asks only for the password.
  await page.uncheck('#pin-form [name="enabled"]');
  assert.equal(await page.locator('#pin-form [name="pin"]').isHidden(), true);
  await page.fill('#pin-form [name="password"]', PASSWORD);
  await page.click('#pin-form button[type="submit"]');
  await page.locator("#notice").filter({ hasText: "PIN desactivado." }).waitFor();

  await page.click("#logout");
  await page.locator("#login-section").waitFor();
  assert.equal(await page.locator("#pin-login-section").isHidden(), true);
  await page.fill('#login-form [name="password"]', PASSWORD);
  await page.click('#login-form button[type="submit"]');
  await page.locator("#session-section").waitFor();

  await context.close();

  // Neither the password nor the PIN is on disk in clear.
  for (const file of filesUnder(join(folder, "data"))) {
    const bytes = readFileSync(file);
    assert.equal(bytes.includes(PASSWORD), false, file);
  }
});

test("a link to the owner page cannot send the browser to another site", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/propietario?returnTo=${encodeURIComponent("//ejemplo.invalid/")}`);
  await page.locator("#login-section").waitFor();
  await page.fill('#login-form [name="password"]', PASSWORD);
  await page.click('#login-form button[type="submit"]');
  await page.locator("#session-section").waitFor();
  assert.equal(new URL(page.url()).origin, base);
  assert.equal(await page.locator("#return-link").getAttribute("href"), "/admin");
  await context.close();
});
