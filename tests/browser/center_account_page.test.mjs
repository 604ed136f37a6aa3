// The Center's QA flavour in Debian's headless Chromium over its HTTPS
// address: the owner signs in with the account, enrols the account's two
// tables (stand-in table PCs), enables central transmission, sets the local
// operator's password, signs in as the operator and puts a table on the
// output. The central stand-in runs on the port the flavour's profile names.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { assertSettles, CenterServer, launchChromium, scaled, startProcess, stopProcess } from "./support.mjs";

const fixtures = process.env.ZIVORA_CENTRAL_FIXTURES;
const anchors = JSON.parse(readFileSync(join(fixtures, "test-anchors.json"), "utf8"));
const centralPort = new URL(anchors.authorityOrigin).port;
const center = new CenterServer("zivora-qa-center-");
const helpers = [];
const tables = [];
let browser;
let page;
let opened;

before(async () => {
  const central = startProcess(process.env.ZIVORA_CENTRAL_STANDIN,
    ["--fixtures", fixtures, "--port", centralPort], "controlPort");
  helpers.push(central);
  await central.ready;
  for (let i = 0; i < 2; i += 1) {
    const table = startProcess(process.env.ZIVORA_CENTRAL_TABLE, ["--fixtures", fixtures], "codes");
    helpers.push(table);
    tables.push(JSON.parse((await table.ready).trim().split("\n")[0]));
  }
  opened = await center.start();
  browser = await launchChromium(["--ignore-certificate-errors"]);
  page = await browser.newPage();
});

after(async () => {
  await browser?.close();
  await center.stop();
  for (const helper of helpers) await stopProcess(helper);
});

// Waits for the page's notice; a refusal shown instead fails at once.
async function notice(text) {
  const refusal = page.locator("#message:visible").waitFor({ timeout: scaled(30000) }).then(async () => {
    throw new Error(`the page refused: ${await page.locator("#message").textContent()}`);
  });
  await Promise.race([page.locator("#notice", { hasText: text }).waitFor({ timeout: scaled(30000) }), refusal]);
  refusal.catch(() => {});
}

test("the owner links the Center, its tables and the local operator", async () => {
  assert.match(opened, /^https:\/\/127\.0\.0\.1:\d+\/#/);
  await page.goto(opened);
  await page.locator("#account").waitFor();
  await page.fill("#account-email", "dueno@qa.korvane.test");
  await page.fill("#account-password", "cualquiera");
  await page.click("#account-login-button");
  await notice("Sesión iniciada.");

  for (const [index, table] of tables.entries()) {
    await page.selectOption("#enrol-table", `qa-mesa-${index + 1}`);
    await page.fill("#enrol-name", `Mesa ${index + 1}`);
    await page.fill("#enrol-address", table.address);
    await page.fill("#enrol-code", table.codes[0]);
    await page.click("#enrol-button");
    await notice(`Mesa QA ${index + 1} vinculada.`);
  }
  await page.click("#complete");
  await notice("Transmisión central habilitada.");

  await page.locator("#operator-provision").waitFor();
  await page.fill("#operator-new-password", "clave-local-segura");
  await page.click("#operator-provision-button");
  await notice("Contraseña local guardada.");
  await page.fill("#operator-password", "clave-local-segura");
  await page.click("#operator-login-button");
  await notice("Operador dentro.");
  await page.locator("#operator-logout").waitFor();

  // Both tables on the output: the change travels with the operator's CSRF.
  const boxes = page.locator("#tables li input.selected");
  await assertSettles(() => boxes.count(), 2);
  await boxes.nth(1).check();
  await page.locator("#layout", { hasText: "cuadrícula" }).waitFor({ timeout: scaled(30000) });
});
