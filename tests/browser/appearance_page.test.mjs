// The appearance page in Debian's headless Chromium: a choice is saved with
// the revision the page read, a tab left open on an older revision is told
// to reload instead of overwriting it, and the table page's idle view shows
// the chosen theme, in each of which the clock stands clear of the
// picture's balls.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  expectConsoleErrors,
  launchChromium,
  openBehindOwnerGate,
  scaled,
  TableServer,
  WITHOUT_OWNER_LOGIN,
} from "./support.mjs";
import { assertAccessible, assertTouchPage, atTouchViewports, measurePicture, THEMES } from "./page_fit.mjs";

const STALE = "El diseño cambió. Recarga la configuración e inténtalo de nuevo.";
const server = new TableServer("zivora-appearance-browser-");
let base;
let browser;

before(async () => {
  base = await server.start({ desktopMode: true }, { readyPath: "/api/v1/owner/status" });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.stop();
});

const stored = () => JSON.parse(readFileSync(server.configPath, "utf8")).appearance;

async function openAppearance(page) {
  await openBehindOwnerGate(page, base, "/apariencia");
  await page.locator("#save:enabled").waitFor();
}

const checked = (page, name) => page.locator(`input[name="${name}"]:checked`).getAttribute("value");

test("a stale tab is told to reload and never overwrites the newer choice", async () => {
  const context = await browser.newContext();
  const first = await context.newPage();
  await openAppearance(first);
  const second = await context.newPage();
  await openAppearance(second);

  assert.equal(await checked(first, "standbyTheme"), "technology");
  assert.equal(await checked(first, "defaultScoreLayout"), "video");
  assert.match(await first.locator("#state").textContent(), /Todavía no se eligió/);
  // Every picture of the page is a real image the browser can draw.
  const pictures = await first.evaluate(() =>
    Promise.all(
      Array.from(document.images, async (image) => {
        await image.decode();
        return [image.getAttribute("src"), image.naturalWidth];
      }),
    ),
  );
  assert.equal(pictures.length, 5);
  for (const [source, width] of pictures) assert.ok(width > 0, source);
  assert.equal(await first.locator('#admin-navigation a[aria-current="page"]').textContent(), "Apariencia");

  await assertTouchPage(first, "the appearance page");

  await first.locator('label:has(input[value="purple"])').click();
  await first.locator('label:has(input[value="board"])').click();
  await first.click("#save");
  await first.locator("#notice").filter({ hasText: "Apariencia guardada." }).waitFor();
  assert.deepEqual(stored(), { configured: true, standbyTheme: "purple", defaultScoreLayout: "board", revision: 1 });
  assert.equal(await first.evaluate(() => document.documentElement.dataset.theme), "purple");

  // The other tab still holds revision 0.
  expectConsoleErrors(second, /status of 409 .*\/api\/v1\/desktop\/appearance$/);
  await second.locator('label:has(input[value="club"])').click();
  await second.click("#save");
  await second.locator("#message").filter({ hasText: STALE }).waitFor();
  assert.equal(await second.locator("#message").textContent(), STALE);
  assert.equal(stored().standbyTheme, "purple");

  await second.click("#reload");
  await second.locator("#notice").filter({ hasText: "Se cargó la configuración actual." }).waitFor();
  assert.equal(await second.locator("#message").isHidden(), true);
  assert.equal(await checked(second, "standbyTheme"), "purple");
  assert.equal(await checked(second, "defaultScoreLayout"), "board");
  await second.locator('label:has(input[value="club"])').click();
  await second.click("#save");
  await second.locator("#notice").filter({ hasText: "Apariencia guardada." }).waitFor();
  assert.deepEqual(stored(), { configured: true, standbyTheme: "club", defaultScoreLayout: "board", revision: 2 });

  const theme = await (await fetch(`${base}/api/v1/theme`)).json();
  assert.equal(theme.theme, "club");
  await context.close();
});

test("the table page falls idle into the chosen theme and a touch wakes it", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  expectConsoleErrors(page, WITHOUT_OWNER_LOGIN);
  await page.goto(`${base}/mesa`);
  const standby = page.locator("#standby");
  await standby.waitFor({ state: "attached" });
  assert.equal(await standby.isHidden(), true);

  await page.clock.fastForward("02:05");
  await standby.waitFor({ state: "visible" });
  await page.locator('#standby[data-theme="club"]').waitFor();
  assert.match(await page.locator(".standby-clock").textContent(), /^\d{2}:\d{2}$/);
  const picture = await standby.evaluate((element) => getComputedStyle(element).backgroundImage);
  assert.match(picture, /standby-club\.png/);

  // The overlay goes at the touch itself, so the finger's click lands on
  // nothing of the page.
  const box = await standby.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await standby.waitFor({ state: "hidden" });
  await context.close();
});

test("a recording started elsewhere takes the screen back from the idle view", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  // The table's computer, with the owner's login.
  await openAppearance(page);
  await page.clock.install();
  await page.goto(`${base}/mesa`);
  await page.locator('#recording-state[data-status="none"]').waitFor();
  await page.clock.fastForward("02:05");
  const standby = page.locator("#standby");
  await standby.waitFor({ state: "visible" });

  // The administration starts one; nobody touches the screen, which goes on
  // reading the table every few seconds.
  const session = await server.api("/api/v1/tables/mesa-01/sessions", {
    headers: { "Idempotency-Key": "administracion-1" },
    body: {
      externalInstallationId: "instalacion-1",
      branchId: "sucursal-1",
      pointId: "mesa-01",
      accountId: "cuenta-1",
      occupancyId: "ocupacion-1",
    },
  });
  const deadline = Date.now() + scaled(60000);
  while ((await standby.isVisible()) && Date.now() < deadline) await page.clock.fastForward("00:02");
  assert.equal(await standby.isHidden(), true, "the idle view stayed over a recording");
  await page.locator('#recording-state[data-status="recording"], #recording-state[data-status="starting"]').waitFor();

  // While it records, the screen never falls idle.
  await page.clock.fastForward("05:00");
  assert.equal(await standby.isHidden(), true);
  await server.api(`/api/v1/sessions/${session.id}/close`, { body: { reason: "manual" } });
  await context.close();
});

// The pixels under the idle view's clock, its digits made clear for the
// picture: how many stand out from the ground that most of them show (a
// ball, a rail's edge).
async function marksUnderClock(page) {
  const box = await page.evaluate(() => {
    const clock = document.querySelector(".standby-clock");
    clock.style.color = "transparent";
    clock.style.textShadow = "none";
    const digits = document.createRange();
    digits.selectNodeContents(clock);
    const { x, y, width, height } = digits.getBoundingClientRect();
    return { x, y, width, height };
  });
  const marks = await measurePicture(page, await page.screenshot({ clip: box }), ({ data }) => {
    const counts = new Map();
    for (let at = 0; at < data.length; at += 4) {
      const colour = (data[at] << 16) | (data[at + 1] << 8) | data[at + 2];
      counts.set(colour, (counts.get(colour) || 0) + 1);
    }
    const [ground] = [...counts].reduce((most, entry) => (entry[1] > most[1] ? entry : most));
    const [red, green, blue] = [ground >> 16, (ground >> 8) & 255, ground & 255];
    let standing = 0;
    for (let at = 0; at < data.length; at += 4) {
      if (Math.abs(data[at] - red) + Math.abs(data[at + 1] - green) + Math.abs(data[at + 2] - blue) > 60) standing += 1;
    }
    return standing;
  });
  await page.evaluate(() => document.querySelector(".standby-clock").removeAttribute("style"));
  return marks;
}

test("the idle view of every theme reads as a button and keeps the clock clear of its picture", async () => {
  for (const theme of THEMES) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.route(`${base}/api/v1/theme`, (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ theme, version: "prueba" }) }),
    );
    await page.clock.install();
    expectConsoleErrors(page, WITHOUT_OWNER_LOGIN);
    await page.goto(`${base}/mesa`);
    // Without the owner's login, the page says it is not connected.
    await page.locator('#recording-state[data-status="disconnected"]').waitFor();
    await assertAccessible(page, `the table page not connected in ${theme}`);
    await page.clock.fastForward("02:05");
    await page.locator(`#standby[data-theme="${theme}"]`).waitFor();
    // Its picture drawn.
    await page.evaluate(async () => {
      const picture = new Image();
      picture.src = getComputedStyle(document.getElementById("standby")).backgroundImage.slice(5, -2);
      await picture.decode();
    });
    await assertAccessible(page, `the idle view in ${theme}`);
    await atTouchViewports(page, async (size) => {
      assert.equal(await marksUnderClock(page), 0, `the picture shows under the clock in ${theme} at ${size}`);
    });
    await context.close();
  }
});

// The pages of the table server that load the table's theme through
// theme.js, and the background each look paints (theme.css).
const THEMED_PAGES = [
  "/mesa",
  "/admin",
  "/propietario",
  "/apariencia",
  "/almacenamiento",
  "/configurar",
  "/actualizaciones",
  "/soporte",
  "/privacidad",
  "/plov",
  "/obs-admin",
  "/negocio",
  "/transmision",
];
const BACKGROUNDS = { club: "rgb(15, 42, 29)", modern: "rgb(244, 245, 247)", purple: "rgb(26, 13, 46)" };

test("every page that loads the theme takes the one the table names", async () => {
  const context = await browser.newContext();
  // Only the look is checked here: a page's own readings may be refused
  // (a broadcast page without its grant, a page this build leaves out).
  expectConsoleErrors(context, /status of 4\d\d /);
  await openAppearance(await context.newPage());
  const themes = Object.keys(BACKGROUNDS);
  for (const [at, path] of THEMED_PAGES.entries()) {
    const theme = themes[at % themes.length];
    const page = await context.newPage();
    await page.route(`${base}/api/v1/theme`, (route) => route.fulfill({ json: { theme, version: "prueba" } }));
    await page.goto(`${base}${path}`);
    await page.locator(`html[data-theme="${theme}"]`).waitFor({ state: "attached" });
    assert.equal(new URL(page.url()).pathname, path, `${path} stays itself`);
    const painted = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(painted, BACKGROUNDS[theme], `${path} in ${theme}`);
    await page.close();
  }
  await context.close();
});
