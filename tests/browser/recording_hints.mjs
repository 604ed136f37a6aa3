// What the table's screens (its page, the kiosk, a paired screen), which
// the players read, say of the error the table stored for their recording:
// the players' words and at most one thing to do, never the staff's words.
// A recording the video drive stopped goes on by itself, in the Center's
// words; one a restart stopped waits for the staff; a closed one says
// nothing of what stopped it before.
import assert from "node:assert/strict";
import { assertInViewport } from "./page_fit.mjs";

const STAFF_WORDS = /registro local|revisar cobertura|revisar último fragmento|reconéctala para recuperar/;

// [status, stored error, detail shown, hint shown ("" for none)].
export const RECORDING_NOTES = [
  [
    "interrupted",
    "Disco insuficiente",
    "Disco insuficiente",
    "Libera espacio en el disco de videos de la mesa; la grabación seguirá sola",
  ],
  [
    "interrupted",
    "Unidad de videos no disponible; reconéctala para recuperar la grabación",
    "Unidad de videos no disponible",
    "Reconecta la unidad de videos de la mesa; la grabación seguirá sola",
  ],
  [
    "interrupted",
    "Cámara o motor detenido; consulta registro local",
    "La cámara o el grabador se detuvo",
    "La mesa intenta reanudar la grabación sola; si no vuelve, avisa al personal",
  ],
  [
    "interrupted",
    "Servidor reiniciado: revisar cobertura antes de reanudar",
    "La grabación se detuvo al reiniciarse la mesa",
    "Avisa al personal para que la reanude",
  ],
  // Closed by the staff after the stop: nothing of it stays until a new game.
  ["closed", "Disco insuficiente", "", ""],
  ["closed", "Cierre forzado: revisar último fragmento", "", ""],
];

const STATE_TEXT = { interrupted: "Grabación interrumpida", closed: "Grabación finalizada" };

// On the table page `page`, whose recording is live, each row in turn: its
// readings of the sessions (the route `sessions`) answer that recording
// with the row's status and error, and the page shows the row's detail and
// its hint in view, the hint as large and bold as a heading, not as the
// small grey detail line. `whileShown`, when given, checks more of the
// page while each row shows.
export async function assertDriveHints(page, sessions, what, whileShown = async () => {}) {
  // As the page reads them, its cookie along (and its host, which only
  // the browser may resolve).
  const read = await page.evaluate(async (address) => (await fetch(address, { cache: "no-store" })).json(), sessions);
  const live = Math.max(0, read.findIndex((session) => ["starting", "recording"].includes(session.status)));
  for (const [status, error, detail, hint] of RECORDING_NOTES) {
    const row = `${what}: ${status} ${error}`;
    const list = read.map((session, at) => (at === live ? { ...session, status, error } : session));
    await page.route(sessions, (route) => route.fulfill({ json: list }));
    await page.locator(`#recording-state[data-status="${status}"]`).waitFor();
    assert.equal((await page.locator("#recording-state").textContent()).trim(), STATE_TEXT[status], row);
    await page.waitForFunction(
      (expected) => document.getElementById("recording-detail").textContent.trim() === expected,
      detail,
    );
    const shown = page.locator("#recording-hint");
    if (!hint) {
      await shown.waitFor({ state: "hidden" });
    } else {
      await page.locator("#recording-hint", { hasText: hint }).waitFor();
      assert.equal((await shown.textContent()).trim(), hint, row);
      const look = await shown.evaluate((element) => {
        const style = getComputedStyle(element);
        const muted = getComputedStyle(document.getElementById("recording-detail")).color;
        return { size: parseFloat(style.fontSize), weight: Number(style.fontWeight), grey: style.color === muted };
      });
      assert.ok(look.size >= 18 && look.weight >= 600 && !look.grey, `${row}: ${JSON.stringify(look)}`);
      await assertInViewport(page, ["#recording-state", "#recording-hint"], row);
    }
    const said = `${await page.locator("#recording-detail").textContent()} ${hint ? await shown.textContent() : ""}`;
    assert.doesNotMatch(said, STAFF_WORDS, row);
    await whileShown(row);
    await page.unroute(sessions);
  }
  // The recording as it stands again, its buttons with it.
  await page.locator(`#recording-state[data-status="${read[live].status}"]`).waitFor();
  await page.locator("#recording-hint").waitFor({ state: "hidden" });
}
