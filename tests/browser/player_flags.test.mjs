// The player flag scripts, style and images together in Debian's headless
// Chromium, under a policy that forbids inline script and style: the country
// chooser and a flag drawn beside a name.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withStaticSite } from "./support.mjs";

const fixture = withStaticSite("player-names.html");

test("the country chooser and the flags draw from the shipped list", async () => {
  const page = await fixture.browser.newPage();
  await page.goto(fixture.base);

  const chooser = await page.evaluate(() => {
    const select = document.querySelector("#country");
    PlayerFlags.fillCountrySelect(select, "gb-eng");
    const chosen = select.value;
    PlayerFlags.fillCountrySelect(select, "GB-ENG");
    return {
      chosen,
      unlisted: select.value,
      first: [select.options[0].value, select.options[0].text],
      options: select.options.length,
      countries: COUNTRIES.length,
      spain: PlayerFlags.countryName("es"),
      noFlags: [PlayerFlags.flagImage(""), PlayerFlags.flagImage("zz"), PlayerFlags.flagImage("ES")],
    };
  });
  assert.equal(chooser.chosen, "gb-eng");
  assert.equal(chooser.unlisted, "");
  assert.deepEqual(chooser.first, ["", "Sin bandera"]);
  assert.equal(chooser.options, chooser.countries + 1);
  assert.equal(chooser.spain, "España");
  assert.deepEqual(chooser.noFlags, [null, null, null]);

  await page.evaluate(() => {
    const holder = document.querySelector("#flag");
    holder.append(PlayerFlags.flagImage("ar", { alt: "" }), " Ana");
  });
  const flag = page.locator("#flag img.player-flag");
  await page.waitForFunction(() => document.querySelector("#flag img").complete);
  const drawn = await flag.evaluate((image) => ({
    width: image.naturalWidth,
    box: image.getBoundingClientRect().toJSON(),
    src: image.getAttribute("src"),
    alt: image.alt,
    title: image.title,
  }));
  assert.ok(drawn.width > 0, "the flag image did not load");
  assert.equal(drawn.src, "/flags/ar.svg");
  assert.deepEqual([drawn.alt, drawn.title], ["", "Argentina"]);
  assert.ok(Math.abs(drawn.box.width / drawn.box.height - 4 / 3) < 0.05, JSON.stringify(drawn.box));

  await page.close();
});
