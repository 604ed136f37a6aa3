// The business page of the field flavour in Debian's headless Chromium: the
// administrator signs in with the owner's account (a wrong password is
// refused as the account platform says), chooses "Club Sur" and "Mesa 2",
// accepts the key without TPM, and the table shows the bound business and
// asks for a restart; an owner with a single business binds another table
// choosing only its table. The central stand-in and its account platform run on
// the ports the flavour's profile names.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  expectConsoleErrors,
  freePort,
  launchChromium,
  openBehindOwnerGate,
  startFieldStandIn,
  stopProcess,
  TableServer,
} from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

const server = new TableServer("zivora-business-browser-");
let central;
let base;
let browser;

before(async () => {
  central = startFieldStandIn();
  await central.ready;
  // The field table's Center link opens its HTTPS on loopback.
  const transmissionTlsPort = await freePort();
  base = await server.start(
    { minimumFreeMB: 1, desktopMode: true, transmissionTlsPort },
    { readyPath: "/api/v1/owner/status" },
  );
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.stop();
  if (central) await stopProcess(central);
});

test("the administrator binds this table to Club Sur, Mesa 2", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await openBehindOwnerGate(page, base, "/negocio");
  await page.locator("#state-bound").filter({ hasText: "Sin vincular" }).waitFor();

  // The login is refused below (a wrong password, a missing consent) and
  // asks for each choice it still needs.
  expectConsoleErrors(page, /status of (409|422) .*\/api\/v1\/desktop\/field-owner\/login$/);
  await page.selectOption('#login-form [name="wireVersion"]', "2");
  await page.fill('#login-form [name="email"]', "dueno@campo.korvane.test");
  await page.fill('#login-form [name="password"]', "otra");
  await page.click("#login");
  await page.locator("#message").filter({ hasText: "[ACCESS-CREDENTIALS]" }).waitFor();

  await page.fill('#login-form [name="password"]', "clave-de-campo-1");
  await page.click("#login");
  await page.locator("#business-choice:visible").waitFor();
  assert.deepEqual(await page.locator('[name="pilotId"] option').allTextContents(), [
    "Club Norte",
    "Club Sur",
    "Club Centro",
  ]);
  await page.selectOption('[name="pilotId"]', { label: "Club Sur" });
  await page.click("#login");
  await page.locator("#table-choice:visible").waitFor();
  assert.deepEqual(await page.locator('[name="tableId"] option').allTextContents(), ["Mesa 1", "Mesa 2"]);
  await page.selectOption('[name="tableId"]', { label: "Mesa 2" });
  await assertTouchPage(page, "the business page choosing a table");

  // Without the consent the key is not made outside a TPM.
  await page.click("#login");
  await page.locator("#message").filter({ hasText: "Confirma la clave sin TPM o utiliza TPM" }).waitFor();
  await page.check('[name="acceptWindows"]');
  await page.click("#login");
  await page.locator("#restart:visible").filter({ hasText: "Reinicia la mesa para aplicar la vinculación." }).waitFor();
  assert.equal(await page.locator("#state-bound").textContent(), "Vinculada");
  assert.equal(await page.locator("#state-business").textContent(), "Club Sur");
  await context.close();
});

// An account with one business, on a table of its own: the table chooses
// the business, and the table step needs no second password.
test("a one-business owner binds a table with the password typed once", async () => {
  const table = new TableServer("zivora-business-one-browser-");
  const context = await browser.newContext();
  try {
    const transmissionTlsPort = await freePort();
    const tableBase = await table.start(
      { minimumFreeMB: 1, desktopMode: true, transmissionTlsPort },
      { readyPath: "/api/v1/owner/status" },
    );
    const page = await context.newPage();
    await openBehindOwnerGate(page, tableBase, "/negocio");
    await page.locator("#state-bound").filter({ hasText: "Sin vincular" }).waitFor();

    await page.selectOption('#login-form [name="wireVersion"]', "2");
    await page.fill('#login-form [name="email"]', "uno@campo.korvane.test");
    await page.fill('#login-form [name="password"]', "clave-de-campo-1");
    await page.click("#login");
    await page.locator("#table-choice:visible").waitFor();
    assert.deepEqual(await page.locator('[name="pilotId"] option').allTextContents(), ["Club Único"]);
    assert.equal(await page.locator('#login-form [name="password"]').inputValue(), "");
    assert.deepEqual(await page.locator('[name="tableId"] option').allTextContents(), ["Mesa 1"]);
    await page.check('[name="acceptWindows"]');
    await page.click("#login");
    await page.locator("#restart:visible").filter({ hasText: "Reinicia la mesa para aplicar la vinculación." }).waitFor();
    assert.equal(await page.locator("#state-bound").textContent(), "Vinculada");
    assert.equal(await page.locator("#state-business").textContent(), "Club Único");
  } finally {
    await context.close();
    await table.stop();
  }
});
