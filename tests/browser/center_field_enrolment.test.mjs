// The control page of a field Center in Debian's headless Chromium, against
// the real programs: the field flavour run as the Center, the central
// stand-in and its account platform on the ports the flavour's profile
// names, and two real tables of the field flavour that the owner bound to
// "Club Sur", "Mesa 1" and "Mesa 2". The owner signs the Center in,
// chooses the business, enrols both tables through the panel with each
// table's address and code, enables the central transmission, and enrols
// one table again with a new code, which renews its row's central binding.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  assertSettles,
  CenterServer,
  expectConsoleErrors,
  freePort,
  launchChromium,
  replayStarted,
  startFieldStandIn,
  stopProcess,
  TableServer,
} from "./support.mjs";

const OWNER = "dueno@campo.korvane.test";
const PASSWORD = "clave-de-campo-1";

// Each table and the Center keep their device keys and seals in homes of
// their own, as three computers do.
const homes = realpathSync(mkdtempSync(join(tmpdir(), "zivora-field-homes-")));
const home = (name) => ({
  XDG_DATA_HOME: join(homes, name, "share"),
  XDG_CONFIG_HOME: join(homes, name, "config"),
});
// The owner's tables of Club Sur by name: the table program bound to it and
// its central identifier.
const tables = {
  "Mesa 1": { server: new TableServer("zivora-field-mesa-1-", { env: home("mesa-1") }) },
  "Mesa 2": { server: new TableServer("zivora-field-mesa-2-", { env: home("mesa-2") }) },
};
const center = new CenterServer("zivora-field-center-", { env: home("centro") });
let central;
let browser;
let controlPort;
let businessTables; // the tables of Club Sur in the order the account lists them
let clubSurScope; // the business's central scope, as the tables' bindings name it

// Starts the table of `name` and has the owner bind it to Club Sur's table
// of that name; its Center link serves HTTPS after the restart the binding
// asks for. Answers what the table says of its binding.
async function bindTable(name) {
  const table = tables[name].server;
  // The replay service, which issues the pairing codes, on a port of its own.
  const [transmissionTlsPort, replayPort] = [await freePort(), await freePort()];
  await table.start(
    { minimumFreeMB: 1, desktopMode: true, transmissionTlsPort, replayPort },
    { readyPath: "/api/v1/owner/status" },
  );
  const login = "/api/v1/desktop/field-owner/login";
  const account = { wireVersion: 2, email: OWNER, password: PASSWORD };
  const businesses = (await table.api(login, { body: account })).businessChoices;
  const pilotId = businesses.find((business) => business.name === "Club Sur").id;
  const choices = (await table.api(login, { body: { wireVersion: 2, email: OWNER, pilotId } })).tableChoices;
  const tableId = choices.find((choice) => choice.name === name).id;
  const bound = await table.api(login, {
    body: { wireVersion: 2, email: OWNER, pilotId, tableId, protection: "windows", acceptWindows: true },
  });
  assert.equal(bound.businessName, "Club Sur");
  await table.restart({ readyPath: "/api/v1/owner/status" });
  await table.api("/api/v1/obs-local/tls-info");
  await replayStarted(table, replayPort);
  tables[name].id = tableId;
  businessTables = choices;
  return table.api("/api/v1/desktop/field-owner");
}

before(async () => {
  central = startFieldStandIn();
  const output = await central.ready;
  controlPort = JSON.parse(output.split("\n").find((line) => line.includes("controlPort"))).controlPort;
  const [binding] = await Promise.all([bindTable("Mesa 1"), bindTable("Mesa 2")]);
  clubSurScope = binding.scope;

  // The stand-in speaks for one account on its "/qa/…" routes: the owner's,
  // with the business of Club Sur and its two tables.
  const answer = await fetch(`http://127.0.0.1:${controlPort}/state`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      account_email: OWNER,
      account_scope: clubSurScope,
      account_owner: binding.ownerId,
      account_tables: businessTables.map((choice) => choice.id),
    }),
  });
  assert.equal(answer.status, 200);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await center.stop();
  for (const { server } of Object.values(tables)) await server.stop();
  if (central) await stopProcess(central);
  rmSync(homes, { recursive: true, force: true });
});

// A pairing code of the table `name` that allows the Center's central
// mapping.
async function pairingCode(name) {
  const issued = await tables[name].server.api("/api/v1/desktop/obs-codes", {
    body: { hours: 1, centerRecording: true, centralMapping: true },
  });
  return issued.code;
}

// The Center's table rows as it stored them, by central table.
function storedRows() {
  const rows = JSON.parse(readFileSync(join(center.dataDir, "center.json"), "utf8")).sources;
  return Object.fromEntries(rows.map((row) => [row.centralTableId, row]));
}

test("the owner signs the field Center in, enrols the real tables of Club Sur and renews one", async () => {
  const opened = await center.start();
  const token = new URL(opened).hash.slice(1);
  const authority = async () => {
    const answer = await center.request("/api/manage", token);
    assert.equal(answer.status, 200);
    return answer.value.authority;
  };
  // The Center's own certificate: the owner's browser trusts it once.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  // The refusals the test provokes below: a wrong password, a table that
  // refuses its bond, permissions asked before the tables are bound, and
  // the other business of the account, which the central side refuses.
  expectConsoleErrors(
    context,
    /status of (409|503) .*\/api\/authority\/login$/,
    /status of 403 .*\/api\/authority\/enroll$/,
    /status of 409 .*\/api\/authority\/complete$/,
  );
  const page = await context.newPage();
  await page.goto(opened);

  const message = page.locator("#message");
  const status = page.locator("#account-status");
  // Clicks `selector` once the page shows no earlier outcome.
  const click = async (selector) => {
    for (const shown of ["#notice", "#message"]) {
      await page.locator(shown).evaluate((element) => {
        element.hidden = true;
        element.textContent = "";
      });
    }
    await page.click(selector);
  };
  // The notice `text`; a refusal the page shows instead fails at once.
  const notice = async (text) => {
    await page.locator("#notice", { hasText: text }).or(message.filter({ hasText: /./ })).first().waitFor();
    if (await message.isVisible()) assert.fail(`${text}: ${await message.textContent()}`);
  };
  // The refusal the page shows.
  const refusal = async () => {
    await message.filter({ hasText: /./ }).waitFor();
    return message.textContent();
  };

  await page.locator("#account-wire").waitFor();
  assert.match(await page.locator("#binding-status").textContent(), /^Vincula este Centro/);
  assert.ok(await page.locator("#enrol-field").isHidden());

  // The business account with its password; the key without TPM and its
  // consent are what the form offers. A wrong password binds nothing.
  await page.selectOption("#account-wire-version", "2");
  await page.fill("#account-email", OWNER);
  await page.fill("#account-password", "otra");
  await click("#account-login-button");
  assert.match(await refusal(), /\[ACCESS-CREDENTIALS\]$/);
  assert.equal((await authority()).bindingPrepared, false);

  await page.fill("#account-password", PASSWORD);
  await click("#account-login-button");
  await notice("Elige el negocio de este Centro.");
  // The notice may show before the choices are drawn.
  await page.locator("#business-choices button").nth(2).waitFor();
  assert.deepEqual(await page.locator("#business-choices button").allTextContents(), [
    "Club Norte",
    "Club Sur",
    "Club Centro",
  ]);
  await click("#business-choices button:text-is('Club Sur')");
  await notice("Sesión iniciada.");
  await page.locator("#enrol-field").waitFor();
  assert.equal(
    await page.locator("#binding-status").textContent(),
    "Este Centro está vinculado con la cuenta central del negocio.",
  );
  assert.equal(await status.textContent(), `Sesión iniciada con ${OWNER} · 0 de 2 mesas vinculadas`);
  assert.ok(await page.locator("#business").isHidden());
  // The Center names the business's tables by their place in its binding.
  assert.deepEqual(await page.locator("#enrol-tables .table-name").allTextContents(), ["Mesa QA 1", "Mesa QA 2"]);
  let state = await authority();
  assert.equal(state.bindingPrepared, true);
  assert.equal(state.loggedIn, true);
  assert.equal(state.accountEmail, OWNER);
  assert.equal(state.connected, false);
  assert.deepEqual(
    state.tableChoices.map((choice) => choice.id),
    businessTables.map((choice) => choice.id),
  );
  for (const table of Object.values(tables))
    table.row = state.tableChoices.find((choice) => choice.id === table.id).name;
  const sealed = JSON.parse(readFileSync(join(center.dataDir, "field-owner", "field-binding.json"), "utf8"));
  assert.deepEqual(Object.keys(sealed), ["sealed"]);

  // Enrols the table `name` on the panel's row `row` with the table's
  // address and a new code of the table.
  const enrol = async (name, row = tables[name].row) => {
    await page.fill(`[aria-label="Dirección de ${row}"]`, tables[name].server.base);
    await page.fill(`[aria-label="Código de ${row}"]`, await pairingCode(name));
    await click(`[aria-label="Vincular ${row}"]`);
  };

  // A table enrolled on the row of the business's other table refuses the
  // mapping; the Center stores nothing.
  await enrol("Mesa 2", tables["Mesa 1"].row);
  assert.equal(await refusal(), "La mesa no autorizó el vínculo central; revisa el permiso local y el desafío firmado");
  assert.deepEqual(storedRows(), {});

  await enrol("Mesa 2");
  await notice(`${tables["Mesa 2"].row} vinculada.`);
  assert.equal(await page.locator(`[aria-label="Código de ${tables["Mesa 2"].row}"]`).inputValue(), "");
  await status.filter({ hasText: "1 de 2 mesas vinculadas" }).waitFor();
  assert.deepEqual(Object.keys(storedRows()), [tables["Mesa 2"].id]);

  // The central transmission waits for every table of the business.
  await click("#complete");
  assert.equal(await refusal(), "Vincula las mesas vigentes antes de actualizar los permisos");
  assert.equal((await authority()).connected, false);

  await enrol("Mesa 1");
  await notice(`${tables["Mesa 1"].row} vinculada.`);
  await status.filter({ hasText: "2 de 2 mesas vinculadas" }).waitFor();
  await click("#complete");
  await notice("Transmisión central habilitada.");
  // The notice comes with the Center's answer; the status with the page's
  // next reading of the Center.
  await assertSettles(
    () => status.textContent(),
    `Sesión iniciada con ${OWNER} · 2 de 2 mesas vinculadas · transmisión central habilitada`,
  );
  state = await authority();
  assert.equal(state.connected, true);
  assert.equal(state.outputConnected, true);

  // Mesa 2 again with a new code: the same row, its central binding
  // renewed at the next revision, a new pairing token.
  const earlier = storedRows();
  for (const row of Object.values(earlier)) assert.equal(row.centralBinding.payload.table_id, row.centralTableId);
  await enrol("Mesa 2");
  await notice(`${tables["Mesa 2"].row} vinculada.`);
  const later = storedRows();
  const [first, renewed] = [earlier[tables["Mesa 2"].id], later[tables["Mesa 2"].id]];
  assert.equal(renewed.id, first.id);
  assert.equal(renewed.address, first.address);
  assert.equal(renewed.centralBindingId, first.centralBindingId);
  assert.equal(renewed.centralBinding.payload.binding_id, first.centralBinding.payload.binding_id);
  assert.equal(renewed.centralBinding.payload.revision, first.centralBinding.payload.revision + 1);
  assert.notEqual(renewed.token, first.token);
  assert.deepEqual(later[tables["Mesa 1"].id], earlier[tables["Mesa 1"].id]);
  await status.filter({ hasText: "2 de 2 mesas vinculadas" }).waitFor();
  assert.equal((await authority()).loggedIn, true);

  // After a restart the Center keeps its binding, its tables and its
  // central transmission, and asks for the owner's password again. The
  // page's readings while it is away are refused.
  expectConsoleErrors(context, /ERR_CONNECTION_REFUSED .*\/api\/[a-z/]+$/);
  await page.goto(await center.restart());
  await page.locator("#account-login").waitFor();
  assert.equal(
    await page.locator("#binding-status").textContent(),
    "Este Centro está vinculado con la cuenta central del negocio.",
  );
  assert.equal(await status.textContent(), "Inicia sesión con la cuenta del negocio · 2 de 2 mesas vinculadas");
  assert.ok(await page.locator("#enrol-field").isHidden());
  // The central connection comes back on its own after the start.
  await assertSettles(async () => {
    const { bindingPrepared, loggedIn, connected } = await authority();
    return { bindingPrepared, loggedIn, connected };
  }, { bindingPrepared: true, loggedIn: false, connected: true });
  assert.deepEqual(storedRows(), later);

  // The account's other business does not take the Center over.
  await page.fill("#account-email", OWNER);
  await page.fill("#account-password", PASSWORD);
  await click("#account-login-button");
  await notice("Elige el negocio de este Centro.");
  const bindingFile = join(center.dataDir, "field-owner", "field-binding.json");
  const kept = readFileSync(bindingFile, "utf8");
  await click("#business-choices button:text-is('Club Norte')");
  assert.equal(await refusal(), "No se pudo completar la conexión central QA");
  assert.equal(readFileSync(bindingFile, "utf8"), kept);
  state = await authority();
  assert.deepEqual(state.scope, clubSurScope);
  assert.equal(state.loggedIn, false);

  await click("#business-choices button:text-is('Club Sur')");
  await notice("Sesión iniciada.");
  await status
    .filter({ hasText: `Sesión iniciada con ${OWNER} · 2 de 2 mesas vinculadas · transmisión central habilitada` })
    .waitFor();
  assert.deepEqual(storedRows(), later);

  await context.close();
});
