// The on-screen keyboard in Debian's headless Chromium, on a touch screen:
// a player's name with capitals, ñ and accents typed through its keys, under
// a policy that forbids inline script and style; on the table's setup page
// the field being typed is named on the keyboard and stays in sight above
// it, a password shown as dots.
import { test } from "node:test";
import assert from "node:assert/strict";
import { expectConsoleErrors, withStaticSite } from "./support.mjs";

const fixture = withStaticSite("player-names.html");

test("a name with ñ and accents typed on the touch keyboard", async () => {
  const context = await fixture.browser.newContext({ hasTouch: true, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.fieldEvents = [];
    for (const type of ["input", "change"]) {
      document.addEventListener(type, (event) => window.fieldEvents.push(`${type}:${event.target.id}`), true);
    }
  });
  await page.goto(fixture.base);

  const keyboard = page.locator(".touch-keyboard");
  const key = (name) => keyboard.locator(`[data-key="${name}"]`);
  const action = (name) => keyboard.locator(`[data-action="${name}"]`);
  const focused = () => page.evaluate(() => document.activeElement.id);

  // A field without the attribute leaves it closed.
  await page.locator("#plain").tap();
  assert.equal(await keyboard.count(), 0);

  await page.locator("#name").tap();
  await keyboard.waitFor();
  const box = await key("a").boundingBox();
  assert.ok(box.height >= 44 && box.width >= 44, `a key of ${box.width}x${box.height} px is too small to touch`);

  for (const tap of ["shift", "j", "o", "s", "é", "space", "shift", "ñ", "ú", "ñ", "e", "z", "x", "backspace"]) {
    await (tap.length > 1 ? action(tap) : key(tap)).tap();
  }
  assert.equal(await page.inputValue("#name"), "José Ñúñez");
  assert.equal(await focused(), "name");
  assert.equal(await keyboard.locator(".touch-keyboard-field").textContent(), "Jugador 1");
  assert.equal(await keyboard.locator(".touch-keyboard-preview").textContent(), "José Ñúñez");
  // Shift lasts one letter, and the labels follow it.
  assert.equal(await key("j").textContent(), "j");

  // At the caret, not at the end.
  await page.evaluate(() => document.querySelector("#name").setSelectionRange(4, 4));
  await action("shift").tap();
  await key("m").tap();
  assert.equal(await page.inputValue("#name"), "JoséM Ñúñez");
  await action("backspace").tap();

  // Done: the keys go away, the field is left, and the page hears of the edit.
  await action("done").tap();
  await keyboard.waitFor({ state: "hidden" });
  assert.notEqual(await focused(), "name");
  const events = await page.evaluate(() => window.fieldEvents);
  assert.equal(events.filter((event) => event === "input:name").length, 14);
  assert.deepEqual(events.filter((event) => event.startsWith("change:")), ["change:name"]);

  // The field's maxlength holds; moving between fields keeps the keys open.
  await page.locator("#initials").tap();
  await keyboard.waitFor();
  for (const letter of ["a", "b", "c", "d"]) await key(letter).tap();
  assert.equal(await page.inputValue("#initials"), "abc");
  await page.locator("#name").tap();
  assert.equal(await keyboard.isVisible(), true);
  assert.equal(await keyboard.locator(".touch-keyboard-preview").textContent(), "José Ñúñez");

  // Escape closes; a tap on the focused field opens again.
  await page.keyboard.press("Escape");
  await keyboard.waitFor({ state: "hidden" });
  await page.locator("#name").tap();
  await keyboard.waitFor();

  await context.close();
});

test("the setup page's field being typed is named and stays above the keys", async () => {
  const context = await fixture.browser.newContext({ hasTouch: true, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  // Served without the table server behind it: the page's own reads fail,
  // its fields stay.
  expectConsoleErrors(page, /status of 404 .*\/api\/v1\//);
  await page.goto(`${fixture.base}/setup.html`);
  await page.locator('input[name="type"][value="ip"]').check();
  const keyboard = page.locator(".touch-keyboard");
  for (const [id, name] of [
    ["#table-id", "Identificador de la mesa"],
    ["#ethernet-user", "Usuario"],
    ["#ethernet-password", "Contraseña"],
  ]) {
    await page.locator(id).tap();
    await keyboard.waitFor();
    assert.equal(await keyboard.locator(".touch-keyboard-field").textContent(), name);
    const field = await page.locator(id).boundingBox();
    const keys = await keyboard.boundingBox();
    assert.ok(field.y >= 0 && field.y + field.height <= keys.y, `${id} at ${field.y}+${field.height}, keys at ${keys.y}`);
  }
  for (const letter of ["c", "l", "a", "v", "e"]) await keyboard.locator(`[data-key="${letter}"]`).tap();
  assert.equal(await page.inputValue("#ethernet-password"), "clave");
  assert.equal(await keyboard.locator(".touch-keyboard-preview").textContent(), "•••••");
  await context.close();
});
