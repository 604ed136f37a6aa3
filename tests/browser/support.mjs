// What every page test shares: Debian's headless Chromium through
// playwright-core, and one table server on a loopback port with its own
// temporary configuration and data folder.
//
// A test of a server's pages is run as: node NAME.test.mjs PROGRAM [ARGUMENT...]
// The server is started as PROGRAM with the arguments given, where the
// argument "{config}" stands for the path of the configuration written here.
// A test of a page part that needs no server serves a fixture page of its
// own (StaticSite) and takes no arguments. Importing this module exits 77 without running anything when Chromium is
// not installed.
import assert from "node:assert/strict";
import { after, afterEach, before } from "node:test";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import dgram from "node:dgram";
import {
  chmodSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmSync,
  statfsSync,
  writeFileSync,
} from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";

const CHROMIUM = "/usr/bin/chromium";
if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed; scripts/install-deps.sh installs it.`);
  process.exit(77);
}

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.error("playwright-core is missing in tests/browser; run scripts/install-deps.sh.");
  process.exit(1);
}

const serverCommand = process.argv.slice(2);

export const OWNER_PASSWORD = "Carambola-a-tres-bandas";

// A test's time limit in this build: `limit` ms times the build's factor,
// which ctest passes in ZIVORA_TIME_FACTOR (the C++ tests' factor: above 1
// for a sanitized build, whose programs run several times slower). A bound
// for waits, not a speed requirement. The helpers here scale the limits
// they are given; a test scales those it gives Playwright or a timer.
const TIME_FACTOR = Number(process.env.ZIVORA_TIME_FACTOR) || 1;
export function scaled(limit) {
  return limit * TIME_FACTOR;
}

// The one form in which the pages write a moment ("29/12/2026, 03:26:37"),
// and a time zone in which it is about three in the morning now: the hour
// has one digit there, which only that form writes with two, so a page that
// writes its moments in a form of its own shows it (a context's timezoneId).
export const MOMENT = /\d{2}\/\d{2}\/\d{4}, \d{2}:\d{2}:\d{2}/;
export function earlyMorningZone(now = new Date()) {
  // Etc/GMT+N is N hours behind UTC.
  const behind = ((now.getUTCHours() - 3 + 36) % 24) - 12;
  return behind === 0 ? "Etc/GMT" : `Etc/GMT${behind > 0 ? "+" : ""}${behind}`;
}

// Asserts what a page comes to show once it has done what it does after an
// action: polls `read` (an async reading of the page) until it gives
// `expected` (a value compared deeply, or a RegExp the text matches), and
// fails with the last reading after `limit` ms (scaled). A reading that
// throws (the element not there yet) counts as not yet.
export async function assertSettles(read, expected, message, limit = 30000) {
  const matches = (value) => (expected instanceof RegExp ? expected.test(value) : isDeepStrictEqual(value, expected));
  const deadline = Date.now() + scaled(limit);
  for (;;) {
    let value;
    let failure = null;
    try {
      value = await read();
    } catch (error) {
      failure = error;
    }
    if (!failure && matches(value)) return;
    if (Date.now() >= deadline) {
      if (failure) throw failure;
      if (expected instanceof RegExp) assert.match(value, expected, message);
      assert.deepEqual(value, expected, message);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A loopback port where nothing listens, for a listener opened later,
// perhaps more than once. It lies outside the kernel's range for outgoing
// connections, which a parallel test could otherwise take in between, and
// stays this process's own until it ends.
export async function freePort() {
  const candidates = portsOutsideTheOutgoingRange();
  const start = randomBytes(4).readUInt32LE() % candidates.length;
  for (let step = 0; step < candidates.length; step += 1) {
    const port = candidates[(start + step) % candidates.length];
    // A port some other program holds keeps its claim, so it is not tried again.
    if ((await claim(port)) && (await listens(port))) return port;
  }
  throw new Error("no unused loopback port");
}

// Above the build trees' blocks of stand-in ports (20000-27999).
function portsOutsideTheOutgoingRange() {
  let [low, high] = [32768, 60999];
  try {
    [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
  } catch {}
  const ports = [];
  for (let port = 28000; port < low; port += 1) ports.push(port);
  for (let port = high + 1; port <= 65535; port += 1) ports.push(port);
  if (ports.length === 0) for (let port = 28000; port < 32768; port += 1) ports.push(port);
  return ports;
}

// Claims the port among every test program on the machine, in JavaScript
// or C++: the same port in UDP is bound once at a time, and released when
// its process ends. The claim does not hold the test's process alive.
function claim(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", () => resolve(false));
    socket.bind(port, "127.0.0.1", () => {
      socket.unref();
      resolve(true);
    });
  });
}

function listens(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once("error", () => resolve(false));
    probe.listen(port, "127.0.0.1", () => probe.close(() => resolve(true)));
  });
}

// What the pages of the browsers launched here did wrong: an uncaught
// script error, or an error on the console that the test did not name
// (expectConsoleErrors, before or after it came). Whichever test was
// running fails on it, so that no page of any test throws unseen.
const pageFaults = [];
const namedConsoleErrors = new WeakMap();

// Names console errors that `target` (a page, or a context and so each of
// its pages) is expected to log, each a RegExp matched against the
// message followed by the address it names (a failed load the test
// provokes: /status of 503 .* \/api\/v1\/device\/me$/).
export function expectConsoleErrors(target, ...patterns) {
  namedConsoleErrors.set(target, [...(namedConsoleErrors.get(target) ?? []), ...patterns]);
}

function watchPage(page) {
  const fault = (text, consoleText = null) => pageFaults.push({ page, text, consoleText });
  page.on("pageerror", (error) => fault(`uncaught error on ${page.url()}: ${error.stack ?? error}`));
  page.on("crash", () => fault(`the page ${page.url()} crashed`));
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const text = `${message.text()} ${message.location()?.url ?? ""}`;
    fault(`console error on ${page.url()}: ${text}`, text);
  });
}

function unexpectedPageFaults() {
  const named = ({ page, consoleText }) =>
    consoleText !== null &&
    [...(namedConsoleErrors.get(page) ?? []), ...(namedConsoleErrors.get(page.context()) ?? [])].some((pattern) =>
      pattern.test(consoleText),
    );
  return pageFaults
    .splice(0)
    .filter((fault) => !named(fault))
    .map(({ text }) => text)
    .join("\n");
}

afterEach(() => {
  const faults = unexpectedPageFaults();
  if (faults) assert.fail(`the pages of this test went wrong:\n${faults}`);
});
// Faults after the last test (in its closing hooks) fail the run.
process.on("exit", () => {
  const faults = unexpectedPageFaults();
  if (!faults) return;
  console.error(`the pages went wrong after the last test:\n${faults}`);
  process.exitCode = 1;
});

// Chromium without the background traffic a test has no use for; `extra`
// adds the switches a page needs (autoplay, ...). Each context it makes
// (each page of browser.newPage too) waits Playwright's 30 s, scaled,
// where a call names no timeout, and each of its pages is watched for
// errors (expectConsoleErrors).
export async function launchChromium(extra = []) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", ...extra],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(scaled(30000));
    context.on("page", watchPage);
    return context;
  };
  return browser;
}

// RAM file systems (tmpfs, ramfs), which the server never offers as drives
// for recordings.
const RAM_FILE_SYSTEMS = [0x01021994, 0x858458f6];

// A folder for temporary files on a disk: the system's temporary folder,
// unless it is a RAM disk (Debian 13's /tmp, many CI containers); then the
// folder of the program under test, which lies in the build tree.
function diskTemporaryFolder() {
  const temporary = tmpdir();
  if (!RAM_FILE_SYSTEMS.includes(statfsSync(temporary).type)) return temporary;
  return dirname(serverCommand[0]);
}

export class TableServer {
  // `onDisk`: the folder must lie on a drive the server accepts for media.
  // `program`: a function of the test's folder that lays out a program
  // folder there and answers the program to run in place of PROGRAM.
  // `env`: variables laid over the test's own environment for the server.
  constructor(folderPrefix, { onDisk = false, program, env = {} } = {}) {
    if (serverCommand.length === 0) {
      console.error(`usage: node ${basename(process.argv[1])} PROGRAM [ARGUMENT...]`);
      process.exit(2);
    }
    const parent = onDisk ? diskTemporaryFolder() : tmpdir();
    this.folder = realpathSync(mkdtempSync(join(parent, folderPrefix)));
    this.configPath = join(this.folder, "config.json");
    this.token = randomBytes(24).toString("base64url");
    this.base = undefined;
    this.process = undefined;
    this.exit = null;
    this.output = "";
    this.program = program ? program(this.folder) : serverCommand[0];
    this.env = env;
  }

  // Writes the configuration (the administrator token, free loopback ports
  // for the server, its replay service and a gateway, never the table's own
  // fixed ones that another run on the computer may hold, table "mesa-01" on
  // the test source, the data folder, then `settings`), starts the program
  // and waits until `readyPath` answers 200. Returns the server's base
  // address.
  async start(settings = {}, { readyPath = "/api/v1/health" } = {}) {
    const port = await freePort();
    this.base = `http://127.0.0.1:${port}`;
    writeFileSync(
      this.configPath,
      JSON.stringify({
        apiToken: this.token,
        host: "127.0.0.1",
        port,
        replayPort: await freePort(),
        gatewayPort: await freePort(),
        tableId: "mesa-01",
        source: "testsrc",
        dataDir: join(this.folder, "data"),
        ...settings,
      }),
    );
    await this.launch(readyPath);
    return this.base;
  }

  // Ends the server and starts it again on the same configuration and
  // data, as a restart the table asks for; waits until `readyPath` answers.
  async restart({ readyPath = "/api/v1/health" } = {}) {
    await this.end();
    this.exit = null;
    await this.launch(readyPath);
  }

  // Starts the program on the written configuration and waits until
  // `readyPath` answers 200.
  async launch(readyPath) {
    const argumentsGiven = serverCommand
      .slice(1)
      .map((argument) => (argument === "{config}" ? this.configPath : argument));
    this.process = spawn(this.program, argumentsGiven, {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...this.env },
    });
    this.process.on("exit", (code, signal) => {
      this.exit = { code, signal };
    });
    this.process.stdout.on("data", (chunk) => (this.output += chunk));
    this.process.stderr.on("data", (chunk) => (this.output += chunk));
    await this.until(
      async () =>
        (await fetch(`${this.base}${readyPath}`, { headers: { Authorization: `Bearer ${this.token}` } }))
          .status === 200,
      "the server's start",
      30000,
    );
  }

  // Polls `condition` until it holds, for `limit` ms (scaled); fails early
  // when the server has ended.
  async until(condition, what, limit = 60000) {
    const deadline = Date.now() + scaled(limit);
    while (Date.now() < deadline) {
      if (this.exit) throw new Error(`the server ended: ${this.output}`);
      try {
        if (await condition()) return;
      } catch {
        // not ready yet
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    throw new Error(`${what} did not happen within ${scaled(limit) / 1000} s: ${this.output}`);
  }

  // The administration API as a program holding the administrator token:
  // a GET, or a POST when there is a body.
  async api(path, { body, headers = {} } = {}) {
    const options = { headers: { Authorization: `Bearer ${this.token}`, ...headers } };
    if (body) {
      options.method = "POST";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const answer = await fetch(`${this.base}${path}`, options);
    if (answer.status !== 200) assert.fail(`${path}: ${answer.status} ${await answer.text()}`);
    return answer.json();
  }

  // Ends the server when it still runs: SIGTERM, SIGKILL after 20 s (scaled).
  async end() {
    if (!this.process || this.exit) return;
    const ended = new Promise((resolve) => this.process.once("exit", resolve));
    this.process.kill("SIGTERM");
    const killer = setTimeout(() => this.process.kill("SIGKILL"), scaled(20000));
    await ended;
    clearTimeout(killer);
  }

  // Kills the server outright, as a crash or a power cut does, and waits
  // for its end; restart() then starts it again as a venue does.
  async kill() {
    if (!this.process || this.exit) return;
    const ended = new Promise((resolve) => this.process.once("exit", resolve));
    this.process.kill("SIGKILL");
    await ended;
  }

  // Ends the server (SIGKILL if it has not stopped 20 s, scaled, after SIGTERM) and
  // removes its folder. A process still working in the folder once the
  // server has ended (an orphaned encoder) is killed and fails the test.
  async stop() {
    await this.end();
    const leftovers = processesNaming(`${this.folder}/`);
    for (const { pid } of leftovers) process.kill(pid, "SIGKILL");
    rmSync(this.folder, { recursive: true, force: true });
    assert.deepEqual(
      leftovers.map(({ command }) => command),
      [],
      "nothing the table started outlives it",
    );
  }
}

// A venue Center of the build under test (PROGRAM --service center) on a
// free loopback port with a data folder of its own. Its browser is a script
// (BROWSER) that records every address the Center opens through its launch
// page. `env`: variables laid over the test's own environment for the
// Center.
export class CenterServer {
  constructor(folderPrefix, { env = {} } = {}) {
    if (serverCommand.length === 0) {
      console.error(`usage: node ${basename(process.argv[1])} PROGRAM [ARGUMENT...]`);
      process.exit(2);
    }
    this.folder = realpathSync(mkdtempSync(join(tmpdir(), folderPrefix)));
    this.dataDir = join(this.folder, "data");
    this.openedPath = join(this.folder, "opened");
    this.browserPath = join(this.folder, "browser");
    this.base = undefined;
    this.process = undefined;
    this.exit = null;
    this.output = "";
    this.env = env;
    // The address its launch page sends it on to, as a browser goes there.
    writeFileSync(
      this.browserPath,
      [
        "#!/bin/sh",
        'page=${1#file://}',
        `sed -n 's/^<script>location.replace("\\(.*\\)")<\\/script>$/\\1/p' "$page" >> '${this.openedPath}'`,
        "",
      ].join("\n"),
    );
    chmodSync(this.browserPath, 0o755);
  }

  // The addresses the Center has opened in the browser, oldest first.
  opened() {
    return existsSync(this.openedPath) ? readFileSync(this.openedPath, "utf8").split("\n").filter(Boolean) : [];
  }

  // Starts the Center and waits for its ready line and the browser it
  // opens; returns the address it opened (the control page with its token).
  // `samePort` keeps the address of the previous start, as a venue's Center
  // always has.
  async start({ samePort = false } = {}) {
    const known = this.opened().length;
    const port = samePort && this.base ? Number(new URL(this.base).port) : await freePort();
    this.base = `http://127.0.0.1:${port}`;
    this.process = spawn(
      serverCommand[0],
      ["--service", "center", "--data-dir", this.dataDir, "--port", String(port)],
      { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...this.env, BROWSER: this.browserPath } },
    );
    this.ended = new Promise((resolve) => {
      this.process.on("exit", (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    this.process.stdout.on("data", (chunk) => (this.output += chunk));
    this.process.stderr.on("data", (chunk) => (this.output += chunk));
    const ready = "Centro local listo; no se inició ninguna transmisión pública.";
    await this.until(() => this.output.includes(ready) && this.opened().length > known, "the Center's start", 30000);
    return this.opened()[known];
  }

  // Ends the Center and starts it again on the same data folder; returns
  // the address it opened this time.
  async restart() {
    await this.end();
    this.exit = null;
    this.output = "";
    return this.start();
  }

  // Ends the Center at once, as a crash or a power cut does: SIGKILL.
  async kill() {
    if (!this.process || this.exit) return;
    this.process.kill("SIGKILL");
    await this.ended;
    this.exit = null;
    this.output = "";
  }

  // Ends the Center when it still runs: SIGTERM, SIGKILL after 20 s (scaled).
  async end() {
    if (!this.process || this.exit) return;
    this.process.kill("SIGTERM");
    const killer = setTimeout(() => this.process.kill("SIGKILL"), scaled(20000));
    await this.ended;
    clearTimeout(killer);
  }

  // Polls `condition` until it holds, for `limit` ms (scaled); fails early
  // when the Center has ended.
  async until(condition, what, limit = 60000) {
    const deadline = Date.now() + scaled(limit);
    while (Date.now() < deadline) {
      if (this.exit) throw new Error(`the Center ended: ${JSON.stringify(this.exit)} ${this.output}`);
      try {
        if (await condition()) return;
      } catch {
        // not yet
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    throw new Error(`${what} did not happen within ${scaled(limit) / 1000} s: ${this.output}`);
  }

  // A request to the Center as its control page makes it with `token`: a
  // GET, or a POST with the marker header when there is a body. Answers the
  // status and the JSON value.
  async request(path, token, body) {
    const options = { headers: { Authorization: `Bearer ${token}` } };
    if (body) {
      options.method = "POST";
      options.headers["X-Zivora-Center"] = "1";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const answer = await fetch(`${this.base}${path}`, options);
    return { status: answer.status, value: await answer.json().catch(() => null) };
  }

  // Ends the Center when it still runs (SIGTERM, then SIGKILL after 20 s, scaled)
  // and removes its folder.
  async stop() {
    await this.end();
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// The processes of this user whose command line names `path`.
function processesNaming(path) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const command = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").join(" ");
      if (command.includes(path)) found.push({ pid: Number(entry), command });
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// Where the build demands the local owner's login before administration.
export async function ownerRequired(base) {
  const answer = await fetch(`${base}/api/v1/owner/status`);
  assert.equal(answer.status, 200);
  return (await answer.json()).required;
}

// The table page's readings that the server refuses until the owner has
// logged in, as a console error names them.
export const WITHOUT_OWNER_LOGIN = /status of 401 .*\/api\/v1\/(tables|sessions)$/;

// What the table page logs as a screen not paired (or no longer): refused
// as the local panel, then its screen's readings.
export const UNPAIRED_SCREEN = [/status of 403 .*\/api\/v1\/panel\/connect$/, /status of 401 .*\/api\/v1\/device\/me$/];

// The table page offers the owner's login; the owner page creates the
// administrator and brings the browser back to the table page.
export async function createOwnerFromTablePage(page, base) {
  expectConsoleErrors(page, WITHOUT_OWNER_LOGIN);
  const link = page.locator("#message #owner-login");
  await link.waitFor();
  assert.match(await page.locator("#message").textContent(), /Entra como ADM en \/propietario/);
  await link.click();
  await page.waitForURL(/\/propietario\?returnTo=%2Fmesa$/);
  const form = page.locator("#create-form");
  await form.locator('input[name="password"]').fill(OWNER_PASSWORD);
  await form.locator('input[name="confirmation"]').fill(OWNER_PASSWORD);
  await form.locator('button[type="submit"]').click();
  await page.waitForURL(`${base}/mesa`);
}

// Opens `path`, a page behind the owner login gate: when the build asks for
// the administrator, the first visit creates it and later ones log in, and
// the owner page brings the browser back.
export async function openBehindOwnerGate(page, base, path) {
  await page.goto(`${base}${path}`);
  if (new URL(page.url()).pathname !== "/propietario") return;
  // The page's first reading was refused, which sent it to the owner page.
  expectConsoleErrors(page, /status of 401 .*\/api\//);
  await ownerLogin(page, base, path);
}

// On the owner page a page sent the browser to: creates the administrator
// or logs in, and waits until the owner page has brought it back to `path`.
export async function ownerLogin(page, base, path) {
  await page.locator("#create-section:visible, #login-section:visible").first().waitFor();
  const form = (await page.locator("#create-section").isVisible()) ? "#create-form" : "#login-form";
  await page.fill(`${form} [name="password"]`, OWNER_PASSWORD);
  if (form === "#create-form") await page.fill(`${form} [name="confirmation"]`, OWNER_PASSWORD);
  await Promise.all([page.waitForURL(`${base}${path}`), page.click(`${form} button[type="submit"]`)]);
}

// A new page of `context` on the first-run setup "/configurar", behind the
// owner's login, once it has shown its state.
export async function openSetupPage(context, base) {
  const page = await context.newPage();
  await openBehindOwnerGate(page, base, "/configurar");
  await page.locator("#legal-documents li").first().waitFor();
  return { page };
}

const WEB = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web");
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
// What the replay service allows its pages: nothing inline.
const STRICT_POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; object-src 'none'";

// A loopback site for a fixture page and the files of the source tree's
// `web` folder that it loads, every answer under a policy without inline
// script or style. `fixture` is a file of tests/browser/fixtures, served at "/"
// (none: a page of web/ itself is the test's page).
export class StaticSite {
  constructor(fixture) {
    this.page = fixture ? join(dirname(fileURLToPath(import.meta.url)), "fixtures", fixture) : null;
    this.server = http.createServer((request, response) => {
      const path = new URL(request.url, "http://site").pathname;
      // Asked by the browser of every site; an error in the log otherwise.
      if (path === "/favicon.ico") {
        response.writeHead(204).end();
        return;
      }
      const file = path === "/" ? this.page : /^(\/[a-z0-9][a-z0-9.-]*)+$/.test(path) ? join(WEB, path) : null;
      let body;
      try {
        body = file && readFileSync(file);
      } catch {
        body = null;
      }
      if (!body) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, {
        "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": STRICT_POLICY,
      });
      response.end(body);
    });
  }

  // Listens on a free loopback port; returns the site's base address.
  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  stop() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// A static page of web/ and Debian's Chromium for one test file: both start
// before its tests and stop after them; `base` and `browser` are set meanwhile.
export function withStaticSite(page) {
  const site = new StaticSite(page);
  const fixture = { base: undefined, browser: undefined };
  before(async () => {
    fixture.base = await site.start();
    fixture.browser = await launchChromium();
  });
  after(async () => {
    await fixture.browser?.close();
    await site.stop();
  });
  return fixture;
}

// A helper process of a test (the gateway, the LAN relay); `ready` resolves
// with its output so far once that holds `line`.
export function startProcess(program, args, line) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const ready = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      output += chunk;
      if (output.includes(line)) resolve(output);
    });
    child.stderr.on("data", (chunk) => (output += chunk));
    child.on("exit", (code) => reject(new Error(`${program} ended (${code}): ${output}`)));
  });
  return { child, ready };
}

// The central stand-in on the ports the field flavour's anchors name, with
// the account platform beside it (a helper process, as startProcess).
export function startFieldStandIn() {
  const fixtures = process.env.ZIVORA_CENTRAL_FIXTURES;
  const anchors = JSON.parse(readFileSync(join(fixtures, "test-anchors.json"), "utf8"));
  return startProcess(
    process.env.ZIVORA_CENTRAL_STANDIN,
    [
      "--fixtures",
      fixtures,
      "--port",
      new URL(anchors.authorityOrigin).port,
      "--platform-port",
      new URL(anchors.platformOrigin).port,
    ],
    "controlPort",
  );
}

export async function stopProcess(helper) {
  if (!helper || helper.child.exitCode !== null || helper.child.signalCode !== null) return;
  const ended = new Promise((resolve) => helper.child.once("exit", resolve));
  helper.child.kill("SIGTERM");
  await ended;
}

// Waits until the quick replay that the screens of `token` asked the replay
// service at `replayBase` for is prepared, and answers the control state
// then. Slow on a busy computer but never endless: it ends in the clip, or
// in the error that the state names and the failure shows.
export async function replayPrepared(server, replayBase, token) {
  let state;
  await server.until(
    async () => {
      const answer = await fetch(`${replayBase}/api/state`, { headers: { Authorization: `Bearer ${token}` } });
      state = await answer.json();
      return !state.busy;
    },
    "the replay's preparation",
    240000,
  );
  const shown = `${JSON.stringify(state)}${exportLogs(server)}`;
  assert.equal(state.error, "", shown);
  assert.equal(state.mode, "clip", shown);
  return state;
}

// What the table server wrote of its failed replay exports, for a failure
// to show why.
function exportLogs(server) {
  const folder = join(server.folder, "data", "replay-cache");
  if (!existsSync(folder)) return "";
  return readdirSync(folder)
    .filter((name) => name.endsWith(".error.log"))
    .map((name) => `\n${name}: ${readFileSync(join(folder, name), "utf8")}`)
    .join("");
}

// Waits until the replay service that the table server starts answers on
// `port`.
export function replayStarted(server, port) {
  return server.until(
    async () => (await (await fetch(`http://127.0.0.1:${port}/health`)).json()).service === "rur-replay",
    "the replay service's start",
    30000,
  );
}
