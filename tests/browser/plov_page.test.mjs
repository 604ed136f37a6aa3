// The Plov page in Debian's headless Chromium, after the owner's login: a
// pairing code is issued, a test till pairs with it and is listed, control
// passes to Plov, the live link cannot be revoked beside a live recording
// and can once the till has closed it, which hands control back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  assertSettles,
  expectConsoleErrors,
  launchChromium,
  OWNER_PASSWORD as PASSWORD,
  TableServer,
} from "./support.mjs";
import { assertTouchPage } from "./page_fit.mjs";

const server = new TableServer("zivora-plov-browser-", { onDisk: true });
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

// Through the owner gate when the build asks for the administrator.
async function openPlovPage(page) {
  await page.goto(`${base}/plov`);
  if (new URL(page.url()).pathname === "/propietario") {
    await page.locator("#create-section:visible, #login-section:visible").first().waitFor();
    if (await page.locator("#create-section").isVisible()) {
      await page.fill('#create-form [name="password"]', PASSWORD);
      await page.fill('#create-form [name="confirmation"]', PASSWORD);
      await Promise.all([page.waitForURL(`${base}/plov`), page.click('#create-form button[type="submit"]')]);
    } else {
      await page.fill('#login-form [name="password"]', PASSWORD);
      await Promise.all([page.waitForURL(`${base}/plov`), page.click('#login-form button[type="submit"]')]);
    }
  }
  await page.locator("#server-id").filter({ hasText: /-/ }).waitFor();
}

// The till: plain HTTP with the marker header, as a Plov terminal calls.
async function till(path, { body, token } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  const options = { headers };
  if (body) {
    options.method = "POST";
    headers["X-Zivora-Plov"] = "1";
    headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const answer = await fetch(`${base}${path}`, options);
  return { status: answer.status, body: await answer.json() };
}

test("a till pairs, records through Plov and is revoked once its recording closed", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await openPlovPage(page);

  const info = (await till("/api/v1/plov/info")).body;
  assert.equal(await page.locator("#server-id").textContent(), info.serverId);
  assert.equal(await page.locator("#table-id").textContent(), "mesa-01");
  assert.equal(await page.locator("#port").textContent(), String(info.port));
  assert.equal(await page.locator("#discovery-port").textContent(), "38768");

  await page.click("#issue");
  await page.locator("#code").filter({ hasText: /^\d{4} \d{4}$/ }).waitFor();
  await page.locator("#countdown").filter({ hasText: /^Vence en [45]:\d\d$/ }).waitFor();
  const code = await page.locator("#code").textContent();

  const paired = await till("/api/v1/plov/pair", {
    body: { code, name: "Caja 1", branchId: "suc-1", pointId: "7", serverId: info.serverId },
  });
  assert.equal(paired.status, 200, JSON.stringify(paired.body));
  const link = paired.body;
  const listed = page.locator(`#links li[data-id="${link.id}"]`);
  await listed.filter({ hasText: "Caja 1" }).waitFor();

  await page.check("#control");
  await page.locator("#notice").filter({ hasText: "Control desde Plov activado." }).waitFor();
  await assertTouchPage(page, "the Plov page with a paired till");

  const opened = await till("/api/v1/plov/events", {
    token: link.token,
    body: {
      eventId: "plov-open-1",
      type: "occupancy.opened",
      tableId: "mesa-01",
      session: { externalInstallationId: link.id, branchId: "suc-1", pointId: "7", accountId: "42", occupancyId: "occ-1" },
    },
  });
  assert.equal(opened.status, 200, JSON.stringify(opened.body));

  expectConsoleErrors(page, /status of 409 .*\/api\/v1\/plov-admin\/revoke$/);
  await listed.locator("button.revoke").click();
  await page.locator("#message").filter({ hasText: "Finaliza la grabación antes de desvincular la caja" }).waitFor();

  const closed = await till("/api/v1/plov/events", {
    token: link.token,
    body: { eventId: "plov-close-1", type: "occupancy.closed", sessionId: opened.body.id, occupancyId: "occ-1" },
  });
  assert.equal(closed.status, 200, JSON.stringify(closed.body));

  await listed.locator("button.revoke").click();
  await page.locator("#notice").filter({ hasText: "Caja desvinculada." }).waitFor();
  await listed.filter({ hasText: "desvinculada" }).waitFor();
  assert.equal(await page.locator("#control").isChecked(), false);
  assert.match(await page.locator("#control-mode").textContent(), /^Modo independiente/);
  // The bridge's phase comes with a reading of its own, after the list's.
  await assertSettles(() => page.locator("#bridge-phase").textContent(), "standalone");
  assert.equal((await till("/api/v1/plov/status", { token: link.token })).status, 401);
  await context.close();
});
