// How a page fits the person and the screen, measured the same way by every
// page test: finger-sized controls, the controls of a step inside the
// viewport, axe-core's serious and critical findings, and screenshots into
// a temporary folder that the test names on its output.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { scaled } from "./support.mjs";

// The table's monitor and the usual smaller touch screen.
export const TOUCH_VIEWPORTS = [
  { width: 1920, height: 1080 },
  { width: 1280, height: 800 },
];

// The smallest side of a target a finger hits reliably, in CSS pixels.
export const FINGER = 44;

// Every visible control that is smaller than a finger either way, as
// "description: width×height". A checkbox or radio counts with its label,
// which takes the same tap; a link counts only where it stands alone, not
// inside a sentence.
export function smallControls(page) {
  return page.evaluate((finger) => {
    const selector =
      "button, input:not([type=hidden]), select, textarea, summary, [role=button], [role=tab], a[href]";
    const found = [];
    const describe = (element) => {
      const text = (element.getAttribute("aria-label") || element.textContent || element.value || "").trim();
      const id = element.id ? `#${element.id}` : "";
      return `${element.tagName.toLowerCase()}${id}${element.type ? `[${element.type}]` : ""} "${text.slice(0, 40)}"`;
    };
    // A link inside running text (a sentence, a caption) is sized by its
    // text; one that stands alone is a control like a button.
    const standsAlone = (link) => link.parentElement.innerText.trim() === link.innerText.trim();
    for (const element of document.querySelectorAll(selector)) {
      if (!element.checkVisibility({ visibilityProperty: true, opacityProperty: false })) continue;
      if (element.tagName === "A" && !standsAlone(element)) continue;
      let box = element.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      const label = element.labels?.[0];
      if ((element.type === "checkbox" || element.type === "radio") && label) {
        const outer = label.getBoundingClientRect();
        if (outer.width * outer.height > box.width * box.height) box = outer;
      }
      // Sub-pixel layout may leave a side a hair under its CSS size.
      if (box.width < finger - 0.5 || box.height < finger - 0.5) {
        found.push(`${describe(element)}: ${Math.round(box.width)}×${Math.round(box.height)}`);
      }
    }
    return found;
  }, FINGER);
}

export async function assertFingerSized(page, what) {
  assert.deepEqual(await smallControls(page), [], `controls under ${FINGER} px on ${what}`);
}

// What `measure` finds in a screenshot (PNG bytes): the picture is decoded
// by a page of its own, where `measure` (a function of no outer names) runs
// with the picture's ImageData and `argument`.
export async function measurePicture(page, png, measure, argument) {
  const decoder = await page.context().newPage();
  try {
    return await decoder.evaluate(
      async ([picture, source, argument]) => {
        const image = new Image();
        image.src = `data:image/png;base64,${picture}`;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = image.width;
        canvas.height = image.height;
        const drawing = canvas.getContext("2d");
        drawing.drawImage(image, 0, 0);
        const pixels = drawing.getImageData(0, 0, image.width, image.height);
        return new Function(`return (${source});`)()(pixels, argument);
      },
      [png.toString("base64"), measure.toString(), argument],
    );
  } finally {
    await decoder.close();
  }
}

// The painted size of a slider's thumb, which no element box reports: the
// extent of the pixels of the thumb's colour (the accent) in a picture of
// the slider.
export async function assertSliderThumbFingerSized(page, selector) {
  const slider = page.locator(selector);
  const colour = await slider.evaluate((element) => getComputedStyle(element).getPropertyValue("--accent").trim());
  const [width, height] = await measurePicture(
    page,
    await slider.screenshot(),
    ({ width, height, data }, colour) => {
      const drawing = document.createElement("canvas").getContext("2d");
      drawing.fillStyle = colour;
      const [red, green, blue] = [1, 3, 5].map((at) => parseInt(drawing.fillStyle.slice(at, at + 2), 16));
      let [left, right, top, bottom] = [Infinity, -1, Infinity, -1];
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const at = (y * width + x) * 4;
          if (Math.abs(data[at] - red) + Math.abs(data[at + 1] - green) + Math.abs(data[at + 2] - blue) > 24) continue;
          [left, right, top, bottom] = [Math.min(left, x), Math.max(right, x), Math.min(top, y), Math.max(bottom, y)];
        }
      }
      return [right - left + 1, bottom - top + 1];
    },
    colour,
  );
  // The thumb's border ring is not of its colour.
  assert.ok(
    width >= FINGER - 4 && height >= FINGER - 4,
    `${selector}'s thumb: ${width}×${height} px of the accent colour`,
  );
}

// The selectors whose element is not wholly inside the viewport as the
// page is scrolled now, with where it lies.
export function outsideViewport(page, selectors) {
  return page.evaluate((selectors) => {
    const outside = [];
    for (const selector of selectors) {
      const element = document.querySelector(selector);
      if (!element || !element.checkVisibility()) {
        outside.push(`${selector}: not shown`);
        continue;
      }
      const box = element.getBoundingClientRect();
      const inside =
        box.top >= -0.5 && box.left >= -0.5 && box.bottom <= innerHeight + 0.5 && box.right <= innerWidth + 0.5;
      if (!inside) {
        outside.push(
          `${selector}: ${Math.round(box.left)},${Math.round(box.top)} to ${Math.round(box.right)},${Math.round(box.bottom)} in ${innerWidth}×${innerHeight}`,
        );
      }
    }
    return outside;
  }, selectors);
}

// Waits until every element of `selectors` lies wholly inside the
// viewport (a page may scroll it into view smoothly), failing with where
// they lie after `limit` ms, scaled (generous: a busy computer scrolls
// slowly).
export async function assertInViewport(page, selectors, what, limit = 30000) {
  const deadline = Date.now() + scaled(limit);
  let outside = await outsideViewport(page, selectors);
  while (outside.length > 0 && Date.now() < deadline) {
    await page.waitForTimeout(100);
    outside = await outsideViewport(page, selectors);
  }
  assert.deepEqual(outside, [], `outside the viewport on ${what}`);
}

// Sets each touch viewport in turn and runs `check` with its name
// ("1920×1080"); the page gets its own size back afterwards.
export async function atTouchViewports(page, check) {
  const own = page.viewportSize();
  try {
    for (const viewport of TOUCH_VIEWPORTS) {
      await page.setViewportSize(viewport);
      await check(`${viewport.width}×${viewport.height}`);
    }
  } finally {
    if (own) await page.setViewportSize(own);
  }
}

// The phone a player or the owner may open a page on.
export const PHONE_VIEWPORT = { width: 390, height: 844 };

// At the phone's size, the page as it shows now needs no sideways scroll
// (no element shown reaches past the screen's right edge) and has nothing
// serious for axe-core; the page gets its own size back afterwards.
export async function assertPhonePage(page, what) {
  const own = page.viewportSize();
  try {
    await page.setViewportSize(PHONE_VIEWPORT);
    const wide = await page.evaluate(() => {
      const past = [];
      for (const element of document.body.querySelectorAll("*")) {
        if (!element.checkVisibility()) continue;
        const box = element.getBoundingClientRect();
        if (box.right <= innerWidth + 0.5) continue;
        past.push(`${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ""} to ${Math.round(box.right)}`);
      }
      return { width: document.documentElement.scrollWidth, past: past.slice(0, 8) };
    });
    assert.ok(
      wide.width <= PHONE_VIEWPORT.width && wide.past.length === 0,
      `${what} at ${PHONE_VIEWPORT.width}×${PHONE_VIEWPORT.height}: ${JSON.stringify(wide)}`,
    );
    await assertAccessible(page, `${what} at ${PHONE_VIEWPORT.width}×${PHONE_VIEWPORT.height}`);
  } finally {
    if (own) await page.setViewportSize(own);
  }
}

// The looks of the table's screens (theme.css).
export const THEMES = ["technology", "club", "modern", "purple"];

// Gives the page each look in turn and runs `check` with its name; the
// page gets its own look back afterwards.
export async function inEveryTheme(page, check) {
  const own = await page.evaluate(() => document.documentElement.dataset.theme);
  try {
    for (const theme of THEMES) {
      await page.evaluate((theme) => (document.documentElement.dataset.theme = theme), theme);
      await check(theme);
    }
  } finally {
    await page.evaluate((own) => (document.documentElement.dataset.theme = own), own);
  }
}

const require = createRequire(import.meta.url);
let axeSource;

// axe-core's findings of impact serious or critical on the page as it is,
// one line per rule with the elements it names. The script is evaluated
// through the debugging protocol, which the pages' content security policy
// does not govern.
export async function seriousAccessibilityFindings(page) {
  axeSource ??= readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
      .map(
        (violation) =>
          `${violation.id} (${violation.impact}): ${violation.nodes
            .slice(0, 5)
            .map((node) => node.target.join(" "))
            .join(", ")}`,
      );
  });
}

export async function assertAccessible(page, what) {
  assert.deepEqual(await seriousAccessibilityFindings(page), [], `axe-core findings on ${what}`);
}

// A page meant for the table's touch monitor, as it shows now: every
// control finger-sized at each touch viewport, and nothing serious for
// axe-core.
export async function assertTouchPage(page, what) {
  await atTouchViewports(page, (size) => assertFingerSized(page, `${what} at ${size}`));
  await assertAccessible(page, what);
}

let screenshotFolder;

// Saves a screenshot of the viewport as NAME.png in this test's folder of
// screenshots (ZIVORA_SCREENSHOTS, else a new temporary folder), which the
// first call prints.
export async function screenshot(page, name) {
  if (!screenshotFolder) {
    const parent = process.env.ZIVORA_SCREENSHOTS;
    const test = basename(process.argv[1], ".test.mjs");
    screenshotFolder = parent ? join(parent, test) : mkdtempSync(join(tmpdir(), `zivora-screens-${test}-`));
    mkdirSync(screenshotFolder, { recursive: true });
    console.log(`screenshots: ${screenshotFolder}`);
  }
  const path = join(screenshotFolder, `${name.replaceAll("×", "x")}.png`);
  await page.screenshot({ path });
  return path;
}
