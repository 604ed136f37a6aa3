// Every page that a link opens with an access token after "#", in Debian's
// headless Chromium against the real programs: the replay service's control
// screen ("/"), OBS output ("/salida") and scoreboard ("/marcador"), the
// scoreboard through the table screens' gateway, the table server's viewer
// page ("/transmision"), the Center's control page and its output. A link whose token
// is cut, garbled, forged or refused leaves each page saying, in Spanish,
// how to get in, on screen and without a script error.
//
// Run as: node access_links.test.mjs PROGRAM --service recorder --config {config}
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import {
  assertSettles,
  CenterServer,
  expectConsoleErrors,
  freePort,
  launchChromium,
  OWNER_PASSWORD,
  replayStarted,
  startProcess,
  stopProcess,
  TableServer,
} from "./support.mjs";

const REPLAY = "Abre este enlace con el acceso de transmisión (#token).";
const SCORE =
  "Esta pantalla no está vinculada con la mesa: vincúlala o abre el marcador con un acceso de transmisión.";
const VIEWER = "Abre el enlace completo de acceso a la transmisión";
const CENTER = "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS";
const OUTPUT =
  "Este enlace de la salida ya no es válido. Copia el enlace nuevo desde el Centro de transmisión y pégalo en OBS.";
const UNKNOWN_GRANT = "Acceso vencido o revocado";

const server = new TableServer("zivora-access-links-");
const center = new CenterServer("zivora-access-links-center-");
let browser;
let gateway;
let pages;

// What a link can carry after "#" that gives no access. The refused token
// is well formed, but no server issued it.
const LINKS = [
  { name: "a line feed", fragment: "#abc%0Adef" },
  { name: "a carriage return and line feed", fragment: "#abc%0D%0Adef" },
  { name: "a NUL", fragment: "#abc%00def" },
  { name: "a character outside Latin-1", fragment: "#abc%E2%82%ACdef" },
  { name: "a cut escape", fragment: "#%E0%A4%A" },
  { name: "a lone percent sign", fragment: "#%" },
  { name: "a malformed escape", fragment: "#abc%zz" },
  { name: "a refused token", fragment: `#${randomBytes(32).toString("base64url")}`, refused: true },
  // Past any token a server issues, the link is broken, not a credential
  // whose header a server refuses; up to the bound it is only refused.
  { name: "a token of 200,000 characters", fragment: `#${"A".repeat(200000)}` },
  { name: "a token one past the bound", fragment: `#${"A".repeat(101)}` },
  { name: "a token at the bound", fragment: `#${"A".repeat(100)}`, refused: true },
  { name: "an empty fragment", fragment: "#" },
  { name: "no fragment", fragment: "" },
];

before(async () => {
  const replayPort = await freePort();
  const gatewayPort = await freePort();
  const base = await server.start({ replayPort, gatewayPort, gatewayHost: "127.0.0.1", minimumFreeMB: 1 });
  await replayStarted(server, replayPort);
  // With an owner, the table's own computer is no administration without
  // the owner's login: the scoreboard has no credential but the link's.
  const created = await fetch(`${base}/api/v1/owner/create`, {
    method: "POST",
    headers: { "X-Rur-Panel": "1", "Content-Type": "application/json" },
    body: JSON.stringify({ password: OWNER_PASSWORD, confirmation: OWNER_PASSWORD }),
  });
  assert.equal(created.status, 200, await created.text());
  const [program] = process.argv.slice(2);
  gateway = startProcess(program, ["--service", "gateway", "--config", server.configPath], "Pantalla de mesa: puerto");
  await gateway.ready;
  await center.start();
  browser = await launchChromium();

  const replay = `http://127.0.0.1:${replayPort}`;
  // Each page: where it says what it has to say, the text for a link
  // without a usable token, the text for a refused one, and what it keeps
  // hidden meanwhile.
  pages = [
    { name: "the replay control screen", url: `${replay}/`, shown: "#status", access: REPLAY },
    { name: "the OBS output", url: `${replay}/salida`, shown: "#status", access: REPLAY },
    { name: "the scoreboard", url: `${replay}/marcador`, shown: "#message", access: SCORE, hidden: "#duel" },
    {
      name: "the scoreboard through the gateway",
      url: `http://127.0.0.1:${gatewayPort}/marcador`,
      shown: "#message",
      access: SCORE,
      // The gateway forwards no Authorization header: a token goes nowhere.
      refused: `Acceso de transmisión requerido. ${SCORE}`,
      hidden: "#duel",
    },
    { name: "the viewer page", url: `${base}/transmision`, shown: "#broadcast-state", access: VIEWER, hidden: "#clips" },
    // The Center's refusal is its access message.
    { name: "the Center's control page", url: `${center.base}/`, shown: "#message", access: CENTER, refused: CENTER },
    // The output's one message serves a broken link and a revoked one alike.
    { name: "the Center's output", url: `${center.base}/output`, shown: "#access", access: OUTPUT, refused: OUTPUT },
  ];
});

after(async () => {
  await browser?.close();
  await center.stop();
  await stopProcess(gateway);
  await server.stop();
});

test("a link without a usable token shows the page's access message, and no script error", async (t) => {
  for (const page of pages) {
    for (const link of LINKS) {
      const row = `${page.name} with ${link.name}`;
      await t.test(row, async () => {
        const context = await browser.newContext();
        // The link's token is refused, or missing, on purpose.
        expectConsoleErrors(context, /status of 401 /);
        try {
          const tab = await context.newPage();
          await tab.goto(page.url + link.fragment);
          const expected = link.refused ? page.refused ?? `${UNKNOWN_GRANT}. ${page.access}` : page.access;
          const shown = tab.locator(page.shown);
          await assertSettles(async () => (await shown.textContent()).trim(), expected, row);
          assert.equal(await shown.isVisible(), true, `${row}: the message is on screen`);
          if (page.hidden) assert.equal(await tab.locator(page.hidden).isVisible(), false, row);
        } finally {
          await context.close();
        }
      });
    }
  }
});
