// What the table's screens (its page, the kiosk, a paired screen) say to do
// about a recording that the video drive stopped: the stored error of each
// such stop and the hint shown for it, in the Center's words.
import assert from "node:assert/strict";
import { assertInViewport } from "./page_fit.mjs";

export const DRIVE_HINTS = [
  ["Disco insuficiente", "Libera espacio en el disco de videos de la mesa; la grabación seguirá sola"],
  [
    "Unidad de videos no disponible; reconéctala para recuperar la grabación",
    "Reconecta la unidad de videos de la mesa; la grabación seguirá sola",
  ],
];

// On the table page `page`, whose recording is live, each row in turn: its
// readings of the sessions (the route `sessions`) answer that recording
// interrupted with the row's error, and the page shows the hint in view,
// as large and bold as a heading, not as the small grey detail line.
// `whileShown`, when given, checks more of the page while each hint shows.
export async function assertDriveHints(page, sessions, what, whileShown = async () => {}) {
  // As the page reads them, its cookie along (and its host, which only
  // the browser may resolve).
  const read = await page.evaluate(async (address) => (await fetch(address, { cache: "no-store" })).json(), sessions);
  const live = Math.max(0, read.findIndex((session) => ["starting", "recording"].includes(session.status)));
  for (const [error, hint] of DRIVE_HINTS) {
    const list = read.map((session, at) => (at === live ? { ...session, status: "interrupted", error } : session));
    await page.route(sessions, (route) => route.fulfill({ json: list }));
    const shown = page.locator("#recording-hint", { hasText: hint });
    await shown.waitFor().catch((failure) => {
      failure.message = `${what}: ${JSON.stringify(list)}: ${failure.message}`;
      throw failure;
    });
    assert.equal((await page.locator("#recording-state").textContent()).trim(), "Grabación interrumpida", what);
    assert.equal((await page.locator("#recording-detail").textContent()).trim(), error, what);
    const look = await shown.evaluate((element) => {
      const style = getComputedStyle(element);
      const muted = getComputedStyle(document.getElementById("recording-detail")).color;
      return { size: parseFloat(style.fontSize), weight: Number(style.fontWeight), grey: style.color === muted };
    });
    assert.ok(look.size >= 18 && look.weight >= 600 && !look.grey, `${what}: ${hint} ${JSON.stringify(look)}`);
    await assertInViewport(page, ["#recording-state", "#recording-hint"], `${what}: ${error}`);
    await whileShown(`${what}: ${error}`);
    await page.unroute(sessions);
  }
  await page.locator("#recording-hint").waitFor({ state: "hidden" });
}
