// The Center's control page in Debian's headless Chromium with a field
// Center's account state, answered by a scripted Center inside the browser:
// what the page sends at each step of the owner's binding (connection type,
// key protection, the business chosen without the password, each table's
// address and code) and what it shows of the state the Center answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { assertSettles, expectConsoleErrors, withStaticSite } from "./support.mjs";

const fixture = withStaticSite();
const EMAIL = "dueno@campo.korvane.test";
const BUSINESSES = [
  { id: "5b0f3c1e-1d4a-4e8e-9a51-0c2f8d6b7a10", name: "Club Norte" },
  { id: "8d2e6a47-3b1c-4f90-b7d2-5e4a1c9f3b22", name: "Club Sur" },
  { id: "c7a19e05-6f28-4d3b-8e6c-2b9d0a4f5c31", name: "Club Centro" },
];
const TABLES = [
  { id: "0e8b7c6d-5a4f-4e3d-9c2b-1a0f9e8d7c6b", name: "Mesa QA 1" },
  { id: "1f9c8d7e-6b5a-4f4e-8d3c-2b1a0f9e8d7c", name: "Mesa QA 2" },
];

function pendingAuthority() {
  return {
    connected: false, outputConnected: false, connection: "pending", fieldPilot: true,
    profileId: "FIELD-PILOT-LOOPBACK-PRUEBA", accountEmail: "", loggedIn: false,
    humanControlAllowed: false, tableChoices: [], pendingTables: 0, requiredTables: 1,
    businessChoices: [], needsBusinessSelection: false, wireVersion: 1, bindingPrepared: false,
  };
}

// A Center that answers the page's reads with `authority` and each account
// action with `answers[path]`, a function of the body (a refusal:
// { status, error }); every action's body is kept in `sent`.
async function scriptedCenter(page) {
  const center = { authority: pendingAuthority(), answers: {}, sent: [] };
  await page.route("**/api/**", async (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname;
    const reply = (status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    if (request.method() === "GET") {
      if (path === "/api/manage") {
        return reply(200, {
          sources: [], selected: [], layout: "single", theme: "technology", showScoreboard: false,
          outputUrl: "", authority: center.authority,
        });
      }
      if (path === "/api/state") return reply(200, { sources: [], selected: [], states: [] });
      return reply(200, {});
    }
    const body = JSON.parse(request.postData() || "{}");
    center.sent.push({ path, body });
    const answer = center.answers[path] ? center.answers[path](body) : {};
    if (answer.status) return reply(answer.status, { error: answer.error, code: null });
    return reply(200, answer);
  });
  return center;
}

async function notice(page, text) {
  await page.locator("#notice", { hasText: text }).waitFor();
}

test("the owner binds a field Center to a business and enrols its tables", async () => {
  const page = await fixture.browser.newPage();
  const center = await scriptedCenter(page);
  // The scripted Center's refusals below: the central connection that fails,
  // and the permissions asked before the tables are bound.
  expectConsoleErrors(page, /status of 503 .*\/api\/authority\/login$/, /status of 409 .*\/api\/authority\/complete$/);
  await page.goto(`${fixture.base}/center.html#token-del-centro`);

  // Pending: the field's own choices, the Windows key with its consent
  // chosen, nothing to enrol yet.
  await page.locator("#account-wire").waitFor();
  assert.equal(await page.locator("#account-wire-version").inputValue(), "1");
  assert.ok(await page.locator('input[name="protection"][value="windows"]').isChecked());
  assert.ok(await page.locator("#account-accept-windows").isChecked());
  assert.match(await page.locator("#binding-status").textContent(), /^Vincula este Centro/);
  assert.match(await page.locator("#account-status").textContent(), /^Inicia sesión con la cuenta del negocio/);
  assert.ok(await page.locator("#enrol-field").isHidden());
  assert.ok(await page.locator("#enrol").isHidden());

  // A refused TPM login keeps the connection the user chose.
  center.answers["/api/authority/login"] = () => ({ status: 503, error: "No se pudo completar la conexión central QA" });
  await page.selectOption("#account-wire-version", "2");
  await page.fill("#account-email", EMAIL);
  await page.fill("#account-password", "secreto");
  await page.check('input[name="protection"][value="tpm"]');
  await page.click("#account-login-button");
  await page.locator("#message", { hasText: "No se pudo completar la conexión central QA" }).waitFor();
  assert.deepEqual(center.sent.at(-1), {
    path: "/api/authority/login",
    body: { email: EMAIL, wireVersion: 2, protection: "tpm", password: "secreto" },
  });
  assert.equal(await page.locator("#account-wire-version").inputValue(), "2");

  // The account manages three businesses: the Center asks for one.
  center.answers["/api/authority/login"] = () => {
    Object.assign(center.authority, { businessChoices: BUSINESSES, needsBusinessSelection: true, wireVersion: 2 });
    return center.authority;
  };
  await page.check('input[name="protection"][value="windows"]');
  await page.click("#account-login-button");
  await notice(page, "Elige el negocio de este Centro.");
  assert.deepEqual(center.sent.at(-1).body,
    { email: EMAIL, wireVersion: 2, protection: "windows", acceptWindows: true, password: "secreto" });
  // The choices come with the page's next reading of the Center, after the notice.
  await assertSettles(
    () => page.locator("#business-choices button").allTextContents(),
    BUSINESSES.map((b) => b.name),
  );
  assert.equal(await page.locator("#account-wire-version").inputValue(), "2");

  // The business goes again with the same choices and without the password.
  center.answers["/api/authority/login"] = () => {
    Object.assign(center.authority, {
      loggedIn: true, bindingPrepared: true, accountEmail: EMAIL, needsBusinessSelection: false,
      tableChoices: TABLES, requiredTables: 2, humanControlAllowed: true,
    });
    return center.authority;
  };
  await page.click("#business-choices button:text-is('Club Sur')");
  await notice(page, "Sesión iniciada.");
  assert.deepEqual(center.sent.at(-1).body,
    { email: EMAIL, wireVersion: 2, protection: "windows", acceptWindows: true, pilotId: BUSINESSES[1].id });
  await page.locator("#business").waitFor({ state: "hidden" });
  await page.locator("#enrol-field").waitFor();
  assert.match(await page.locator("#binding-status").textContent(), /está vinculado/);
  assert.equal(await page.locator("#account-status").textContent(),
    `Sesión iniciada con ${EMAIL} · 0 de 2 mesas vinculadas`);
  assert.ok(await page.locator("#account-login").isHidden());

  // Each table with its own address and code; the same table again with a
  // new code renews it.
  center.answers["/api/authority/enroll"] = () => {
    center.authority.pendingTables = 1;
    return { id: "fuente-1" };
  };
  for (const code of ["1234 5678", "8765 4321"]) {
    await page.fill('[aria-label="Dirección de Mesa QA 2"]', "192.168.1.41:8765");
    await page.fill('[aria-label="Código de Mesa QA 2"]', code);
    await page.click('[aria-label="Vincular Mesa QA 2"]');
    await notice(page, "Mesa QA 2 vinculada.");
    assert.deepEqual(center.sent.at(-1), {
      path: "/api/authority/enroll",
      body: { tableId: TABLES[1].id, name: "Mesa QA 2", address: "192.168.1.41:8765", code },
    });
    assert.equal(await page.locator('[aria-label="Código de Mesa QA 2"]').inputValue(), "");
    await page.locator("#notice").evaluate((element) => { element.hidden = true; });
  }

  // "complete" refused, then a recovery error of the Center, then done.
  center.answers["/api/authority/complete"] = () => ({
    status: 409, error: "Vincula las mesas vigentes antes de actualizar los permisos",
  });
  await page.click("#complete");
  await page.locator("#message", { hasText: "Vincula las mesas vigentes" }).waitFor();
  center.authority.recoveryError = "GRANT_REVOKED";
  await page.locator("#recovery-error", { hasText: "GRANT_REVOKED" }).waitFor();
  center.answers["/api/authority/complete"] = () => {
    Object.assign(center.authority, { connected: true, outputConnected: true, connection: "connected" });
    delete center.authority.recoveryError;
    return center.authority;
  };
  await page.click("#complete");
  await notice(page, "Transmisión central habilitada.");
  await page.locator("#recovery-error").waitFor({ state: "hidden" });
  assert.match(await page.locator("#account-status").textContent(), /transmisión central habilitada$/);

  await page.close();
});
