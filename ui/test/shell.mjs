// The test shell: runs the front end in Debian's Chromium, served over HTTP on 127.0.0.1 as
// the window's files, with the command bridge and the media answered by a backend:
//
//   - the real one, gx-commands (the desktop program without its window) on a copy of a
//     fixture library, when the build has it;
//   - recorded answers (ui/test/recorded/<scenario>.json), for states that can't be made here.
//
// Both backends have one interface: call(command, args), media(path, range), dialog(answer),
// calls() and launches(). Every answer from either is checked against the command table, and a
// session whose answers broke it fails when it closes.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { accessSync, constants, existsSync, readFileSync } from "node:fs";
import { chmod, cp, mkdir, mkdtemp, readFile, rename, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { checkAnswer, checkArgs, COMMANDS } from "./command_table.mjs";

export const UI_ROOT = fileURLToPath(new URL("..", import.meta.url));
export const REPO_ROOT = path.dirname(UI_ROOT.replace(/\/$/, ""));
export const BUILD_DIR = process.env.GLIMMERBOX_BUILD_DIR ?? path.join(REPO_ROOT, "build");
export const GX_COMMANDS = path.join(BUILD_DIR, "bin", "gx-commands");
export const RECORDED_DIR = path.join(UI_ROOT, "test", "recorded");
export const SCREENSHOT_DIR = path.join(BUILD_DIR, "ui-screenshots");
/** Libraries can't be made on tmpfs, so temporary folders live on the work tree's disk. */
export const TMP_DIR = path.join(BUILD_DIR, "ui-test-tmp");
export const FIXTURE_DIR = path.join(BUILD_DIR, "ui-fixture");

/** The window's size, and the clock every screenshot is taken at. */
export const VIEWPORT = { width: 1320, height: 860 };
export const DEFAULT_TIMEZONE = "Europe/London";
const CLOCK_INSTALL_LEAD_MS = 60_000;
// Playwright's own waits (navigation, locators, the browser's start) get no deadline: on a busy
// machine a page can take minutes to load, and a test that hangs is ended by CTest's timeout.
const NO_DEADLINE = 0;
export const SHOT_TIME = new Date("2026-11-02T10:30:00Z");

const CHROMIUM_FLAGS = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
  "--disable-gpu",
];

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8",
};

/** The window's files, by key, as the desktop build embeds them. */
export function windowFiles() {
  return readFileSync(path.join(UI_ROOT, "files.txt"), "utf8")
    .split("\n")
    .filter((line) => line !== "");
}

/** The page's content security policy, byte for byte. */
export function contentSecurityPolicy() {
  return readFileSync(path.join(UI_ROOT, "csp.txt"), "utf8");
}

/** What the tests that need the real backend lack, or false when it is there. */
export function realBackendMissing() {
  return existsSync(GX_COMMANDS) ? false : `needs ${path.relative(REPO_ROOT, GX_COMMANDS)}, which the build makes`;
}

/**
 * False, or throws `reason`: the build makes the backend, the fixture libraries and their roles,
 * so a test file that lacks one fails at once instead of skipping what it was meant to check.
 */
export function required(reason) {
  if (reason) throw new Error(reason);
  return false;
}

function findChromium() {
  if (process.env.GLIMMERBOX_CHROMIUM) return process.env.GLIMMERBOX_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const candidate = path.join(dir, "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  throw new Error("no chromium on PATH (set GLIMMERBOX_CHROMIUM)");
}

/** Debian's Chromium, headless, with a fresh profile. */
export function launchBrowser() {
  // The tests run as root here, where Chromium's sandbox refuses to start.
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    timeout: NO_DEADLINE,
    args: [...CHROMIUM_FLAGS, ...(root ? ["--no-sandbox"] : [])],
  });
}

export async function makeTempDir(prefix) {
  await mkdir(TMP_DIR, { recursive: true });
  return mkdtemp(path.join(TMP_DIR, `${prefix}-`));
}

// ---------------------------------------------------------------------------------------------
// The recorded backend

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Answers from a recorded scenario. Each command maps to an entry: {"ok": answer},
 * {"error": text} or {"turns": [entry, …]} taken in turn (the last repeats), each with an
 * optional "delay_ms". Tests may replace an entry mid-test with `answer`.
 */
export class RecordedBackend {
  /** @param {string | object} scenario a file name in ui/test/recorded, or the scenario itself */
  constructor(scenario) {
    const data =
      typeof scenario === "string" ? JSON.parse(readFileSync(path.join(RECORDED_DIR, `${scenario}.json`), "utf8")) : scenario;
    this.answers = structuredClone(data.answers);
    this.turns = new Map();
    this.mediaAnswers = new Map();
    this.dialogs = [];
    this.log = [];
  }

  /** Replaces a command's entry; a bare value is taken as {"ok": value}. */
  answer(command, entry) {
    this.answers[command] = entry;
    this.turns.delete(command);
  }

  /** The recorded status, for building a variant (values change, keys never). */
  recorded(command) {
    const entry = this.answers[command];
    return structuredClone(entry.turns ? entry.turns[0].ok : entry.ok);
  }

  async call(command, args) {
    const argumentFailure = checkArgs(command, args);
    let entry = this.answers[command];
    if (argumentFailure) entry = { error: argumentFailure };
    else if (entry === undefined) entry = { error: `no recorded answer for ${command}` };
    if (entry.turns) {
      const turn = this.turns.get(command) ?? 0;
      this.turns.set(command, turn + 1);
      entry = entry.turns[Math.min(turn, entry.turns.length - 1)];
    }
    const logged = { command, args: args ?? null };
    this.log.push(logged);
    if (entry.delay_ms) await sleep(entry.delay_ms);
    const answer = "error" in entry ? { error: entry.error } : { ok: entry.ok ?? null };
    Object.assign(logged, answer);
    return answer;
  }

  /** What a media address answers: {status, headers: [[name, value]…], body}. */
  setMedia(mediaPath, answer) {
    this.mediaAnswers.set(mediaPath, answer);
  }

  async media(mediaPath, range) {
    const answer = this.mediaAnswers.get(mediaPath) ?? this._stubPicture(mediaPath);
    this.log.push({ media: mediaPath, range });
    if (answer) return answer;
    return {
      status: 404,
      headers: [["Content-Type", "text/plain; charset=utf-8"]],
      body: Buffer.from("no such file"),
    };
  }

  /**
   * A stand-in picture for the thumbnail or preview of an item the recorded answers name, in
   * the item's own proportions, so that screenshots show the page as it looks.
   */
  _stubPicture(mediaPath) {
    const m = /^\/(thumb|preview|removed-thumb)\/([0-9a-f]{64})$/.exec(mediaPath);
    if (!m) return null;
    const key = m[2];
    const items = [
      ...(this.answers.timeline?.ok?.items ?? []),
      ...(this.answers.recently_removed?.ok ?? []),
    ];
    const item = items.find((i) => i.asset_key === key);
    if (!item || !item.thumb) return null;
    const ratio = item.width && item.height ? Math.min(3, Math.max(0.4, item.width / item.height)) : 4 / 3;
    const [w, h] = ratio >= 1 ? [320, Math.round(320 / ratio)] : [Math.round(320 * ratio), 320];
    const hue = parseInt(key.slice(0, 4), 16) % 360;
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
      `<rect width="${w}" height="${h}" fill="hsl(${hue} 45% 62%)"/>` +
      `<circle cx="${w * 0.72}" cy="${h * 0.3}" r="${Math.min(w, h) * 0.1}" fill="hsl(${hue} 70% 88%)"/>` +
      `<path d="M0 ${h} L${w * 0.35} ${h * 0.5} L${w * 0.6} ${h * 0.78} L${w * 0.78} ${h * 0.62} L${w} ${h} Z" fill="hsl(${hue} 40% 40%)"/></svg>`;
    return {
      status: 200,
      headers: [
        ["Content-Type", "image/svg+xml"],
        ["Accept-Ranges", "bytes"],
        ["Cache-Control", "private, max-age=31536000, immutable"],
      ],
      body: Buffer.from(svg),
    };
  }

  async dialog(answer) {
    this.dialogs.push(answer);
  }

  calls() {
    return this.log.filter((entry) => entry.command !== undefined);
  }

  launches() {
    return [];
  }

  async close() {}
}

// ---------------------------------------------------------------------------------------------
// The real backend: gx-commands on a copy of a fixture library

/**
 * gx-commands reads one JSON request per line and writes one answer per request, tagged with
 * its id; a media answer's line is followed by exactly `length` bytes of body.
 */
export class RealBackend {
  /**
   * @param {{scenario?: "family" | "empty" | null, env?: Record<string, string>}} [options]
   *   scenario: a copy of that fixture library is served; null: no library is set
   */
  static async start(options = {}) {
    const backend = new RealBackend();
    await backend._start(options);
    return backend;
  }

  async _start({ scenario = null, env = {} }) {
    this.dir = await makeTempDir("gx");
    const xdg = {
      XDG_CONFIG_HOME: path.join(this.dir, "config"),
      XDG_DATA_HOME: path.join(this.dir, "data"),
      XDG_STATE_HOME: path.join(this.dir, "state"),
      XDG_CACHE_HOME: path.join(this.dir, "cache"),
      XDG_RUNTIME_DIR: path.join(this.dir, "runtime"),
    };
    for (const dir of Object.values(xdg)) await mkdir(dir, { recursive: true, mode: 0o700 });
    const childEnv = { ...process.env, ...xdg, GLIMMERBOX_RELAY: "off" };
    delete childEnv.DBUS_SESSION_BUS_ADDRESS;
    delete childEnv.GLIMMERBOX_LIBRARY;
    if (scenario) {
      // The copy stays on the fixture's volume and keeps its XDG_DATA_HOME, so its keys open.
      const fixture = path.join(FIXTURE_DIR, scenario);
      this.manifest = JSON.parse(await readFile(path.join(fixture, "manifest.json"), "utf8"));
      const library = path.join(this.dir, "library");
      await cp(this.manifest.root, library, { recursive: true });
      childEnv.XDG_DATA_HOME = path.join(fixture, "xdg-data");
      childEnv.GLIMMERBOX_LIBRARY = library;
    }
    // "Show in folder" and "open elsewhere" start xdg-open: a recording one comes first on PATH.
    const bin = path.join(this.dir, "bin");
    this.launchLog = path.join(this.dir, "launches.txt");
    await mkdir(bin);
    await writeFile(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.launchLog}'\n`);
    await chmod(path.join(bin, "xdg-open"), 0o755);
    childEnv.PATH = `${bin}:${childEnv.PATH}`;
    Object.assign(childEnv, env);

    this.child = spawn(GX_COMMANDS, ["--port", "0"], { env: childEnv, stdio: ["pipe", "pipe", "inherit"] });
    this.nextId = 1;
    this.pending = new Map();
    this.log = [];
    this.buffer = Buffer.alloc(0);
    this.mediaHead = null;
    this.child.stdout.on("data", (chunk) => this._read(chunk));
    // A tool that ends early answers nothing more: every request still waiting fails, so that a
    // test waiting for one ends instead of hanging.
    this.exited = new Promise((resolve) =>
      this.child.on("exit", (code, signal) => {
        for (const { reject } of this.pending.values()) reject(new Error(`gx-commands ended (${signal ?? code}) before it answered`));
        this.pending.clear();
        resolve(code);
      }),
    );
  }

  _read(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.mediaHead) {
        if (this.buffer.length < this.mediaHead.length) return;
        const head = this.mediaHead;
        const body = this.buffer.subarray(0, head.length);
        this.buffer = this.buffer.subarray(head.length);
        this.mediaHead = null;
        this._settle(head.id, { status: head.status, headers: head.headers, body: Buffer.from(body) });
        continue;
      }
      const end = this.buffer.indexOf(0x0a);
      if (end < 0) return;
      const line = JSON.parse(this.buffer.subarray(0, end).toString("utf8"));
      this.buffer = this.buffer.subarray(end + 1);
      if ("length" in line) this.mediaHead = line;
      else this._settle(line.id, line);
    }
  }

  _settle(id, answer) {
    const waiting = this.pending.get(id);
    this.pending.delete(id);
    waiting?.resolve(answer);
  }

  _request(request) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        reject(new Error("gx-commands has ended"));
        return;
      }
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  }

  async call(command, args) {
    const logged = { command, args: args ?? null };
    this.log.push(logged);
    const line = await this._request({ command, args: args ?? null });
    const answer = "error" in line ? { error: line.error } : { ok: line.ok };
    Object.assign(logged, answer);
    return answer;
  }

  media(mediaPath, range) {
    return this._request({ media: mediaPath, range: range ?? null });
  }

  async dialog(answer) {
    await this._request({ dialog: answer });
  }

  /** Pairs a simulated phone with the pending QR offer; answers its device id. */
  async pairPhone(name) {
    const line = await this._request({ phone_pair: { name } });
    if ("error" in line) throw new Error(line.error);
    return line.ok;
  }

  calls() {
    return this.log;
  }

  launches() {
    return existsSync(this.launchLog) ? readFileSync(this.launchLog, "utf8").split("\n").filter(Boolean) : [];
  }

  /** Ends the tool as "Quit" does; closing again answers the first close's outcome. */
  close() {
    this.closing ??= (async () => {
      this.child.stdin.end();
      const code = await this.exited;
      if (code !== 0) throw new Error(`gx-commands exited with ${code}; its folders are kept in ${this.dir}`);
      await rm(this.dir, { recursive: true, force: true });
    })();
    return this.closing;
  }
}

// ---------------------------------------------------------------------------------------------
// The shell: one server and one browser per test file, a new context per test

/** The bridge's half in the page: a same-origin POST per call; the page parses the answer. */
function bridgeScript(token) {
  const invoke = (command, args) =>
    fetch(`/bridge/${token}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ command, args }),
    })
      .then((response) => response.json())
      .then((answer) => {
        if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
        return answer.ok;
      });
  Object.defineProperty(window, "glimmerbox", { value: Object.freeze({ invoke }), writable: false, configurable: false });
}

/** A local storage that can't be read, or that refuses every write. */
function storageScript(mode) {
  if (mode === "unreadable") {
    Object.defineProperty(window, "localStorage", {
      get() {
        throw new DOMException("storage is turned off", "SecurityError");
      },
    });
  } else if (mode === "refuses") {
    Storage.prototype.setItem = function () {
      throw new DOMException("storage is full", "QuotaExceededError");
    };
  } else if (mode === "throws") {
    for (const name of ["getItem", "setItem", "removeItem", "clear", "key"]) {
      Storage.prototype[name] = function () {
        throw new DOMException("storage is broken", "InvalidStateError");
      };
    }
  }
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => resolve(Buffer.concat(chunks)));
    request.on("error", reject);
  });
}

export class Shell {
  static async start() {
    const shell = new Shell();
    shell.sessions = new Map();
    shell.files = new Map(
      windowFiles().map((key) => [key, { body: readFileSync(path.join(UI_ROOT, key.slice(1))), type: CONTENT_TYPES[path.extname(key)] }]),
    );
    shell.csp = contentSecurityPolicy();
    shell.server = http.createServer((request, response) => shell._serve(request, response));
    await new Promise((resolve) => shell.server.listen(0, "127.0.0.1", resolve));
    shell.origin = `http://127.0.0.1:${shell.server.address().port}`;
    shell.browser = await launchBrowser();
    return shell;
  }

  async _serve(request, response) {
    const url = new URL(request.url, this.origin);
    const bridge = /^\/bridge\/([0-9a-f]{32})$/.exec(url.pathname);
    if (bridge && request.method === "POST") {
      const session = this.sessions.get(bridge[1]);
      if (session) {
        const { command, args } = JSON.parse((await readBody(request)).toString("utf8"));
        const answer = await session.answer(command, args);
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify(answer));
        return;
      }
    }
    const file = request.method === "GET" ? this.files.get(url.pathname) : undefined;
    if (!file) {
      response.writeHead(404, { "content-type": "text/plain; charset=utf-8" });
      response.end("not found");
      return;
    }
    const headers = { "content-type": file.type, "cache-control": "no-store" };
    if (url.pathname === "/index.html") headers["content-security-policy"] = this.csp;
    response.writeHead(200, headers);
    response.end(file.body);
  }

  /**
   * A new browser context on the page with this backend.
   * @param {RecordedBackend | RealBackend} backend
   * @param {{timezoneId?: string, locale?: string, colorScheme?: "light" | "dark", reducedMotion?: "reduce" | "no-preference",
   *   storage?: "unreadable" | "refuses" | "throws", clock?: Date | number | null, theme?: string, load?: boolean}} [options]
   *   clock: a fake clock paused at that time before the page loads (timers then run only when
   *   the test moves the clock); theme: a look stored before the page loads
   */
  async open(backend, options = {}) {
    const token = randomBytes(16).toString("hex");
    const context = await this.browser.newContext({
      viewport: VIEWPORT,
      locale: options.locale ?? "en-GB",
      timezoneId: options.timezoneId ?? DEFAULT_TIMEZONE,
      colorScheme: options.colorScheme ?? "light",
      reducedMotion: options.reducedMotion ?? "no-preference",
    });
    context.setDefaultTimeout(NO_DEADLINE);
    context.setDefaultNavigationTimeout(NO_DEADLINE);
    const session = new Session(this, token, context, backend);
    this.sessions.set(token, session);
    await context.addInitScript(bridgeScript, token);
    if (options.storage) await context.addInitScript(storageScript, options.storage);
    if (options.theme) {
      await context.addInitScript((theme) => window.localStorage.setItem("glimmerbox.theme", theme), options.theme);
    }
    const media = async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      const answer = await backend.media(url.pathname, request.headers().range ?? null);
      await route.fulfill({ status: answer.status, headers: Object.fromEntries(answer.headers), body: answer.body });
    };
    await context.route(/^http:\/\/glimmerbox\.localhost\//, media);
    await context.route(/^glimmerbox:\/\/localhost\//, media);
    session.page = await context.newPage();
    session.page.on("pageerror", (error) => session.pageErrors.push(String(error)));
    if (options.clock !== undefined && options.clock !== null) {
      // Installed a minute early, so that however long the install itself takes on a busy machine,
      // pausing at the asked time moves the clock forward, never back.
      const at = new Date(options.clock).getTime();
      await session.page.clock.install({ time: at - CLOCK_INSTALL_LEAD_MS });
      await session.page.clock.pauseAt(at);
    }
    if (options.load !== false) await session.page.goto(`${this.origin}/index.html`);
    return session;
  }

  /** Closes what a failed test left open (its sessions and their backends), then the browser. */
  async close() {
    await Promise.allSettled([...this.sessions.values()].map((session) => session.close()));
    await this.browser.close();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

class Session {
  constructor(shell, token, context, backend) {
    this.shell = shell;
    this.token = token;
    this.context = context;
    this.backend = backend;
    this.violations = [];
    this.pageErrors = [];
  }

  async answer(command, args) {
    const answer = await this.backend.call(command, args);
    if ("ok" in answer && command in COMMANDS) {
      const problems = checkAnswer(command, answer.ok);
      if (problems.length > 0) {
        this.violations.push(...problems);
        return { error: `the answer of ${command} breaks the command table: ${problems[0]}` };
      }
    }
    return answer;
  }

  calls(command) {
    const all = this.backend.calls();
    return command === undefined ? all : all.filter((entry) => entry.command === command);
  }

  /**
   * Closes the context and the backend; fails when an answer broke the command table or the
   * page threw. Closing again answers the first close's outcome, so that a test may close its
   * session itself and an after hook close it too, whichever way the test ended.
   */
  close() {
    this.closing ??= this._close();
    return this.closing;
  }

  async _close() {
    this.shell.sessions.delete(this.token);
    // Library texts are set as text: markup in a name must never have run, in any test.
    const pwned = await this.page?.evaluate(() => window.__pwned).catch(() => undefined);
    try {
      await this.context.close();
    } finally {
      await this.backend.close();
    }
    if (this.violations.length > 0) throw new Error(`answers broke the command table:\n${this.violations.join("\n")}`);
    if (this.pageErrors.length > 0) throw new Error(`the page threw:\n${this.pageErrors.join("\n")}`);
    if (pwned !== undefined) throw new Error(`markup from the library ran: window.__pwned is ${JSON.stringify(pwned)}`);
  }
}

/**
 * Saves build/ui-screenshots/<name>-light.png and -dark.png for a reviewer to look at: the
 * look follows the emulated colour scheme (no look stored) and the page's clock is fixed.
 */
export async function shot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.clock.setFixedTime(SHOT_TIME);
  await page.evaluate(() => {
    try {
      window.localStorage.removeItem("glimmerbox.theme");
    } catch {
      // a storage that refuses holds no look either
    }
    document.documentElement.removeAttribute("data-theme");
  });
  await page.evaluate(() => document.fonts.ready);
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    // Written aside and renamed into place, so that a reader (or another run of the suite at the
    // same time) never sees a half-written picture.
    const file = path.join(SCREENSHOT_DIR, `${name}-${scheme}.png`);
    const aside = `${file}.${process.pid}.${randomBytes(4).toString("hex")}`;
    await writeFile(aside, await page.screenshot({ animations: "disabled" }));
    await rename(aside, file);
  }
}

/**
 * The window on a real backend in `shell`, closed when the test ends however it ends (a failing
 * case must not leave gx-commands or a browser context behind). `setupDone` marks the library's
 * first-run setup done beforehand; `viewport` sizes the window; `prepare` runs on the session
 * before the page loads.
 */
export async function openRealWindow(shell, t, backendOptions, { setupDone = false, viewport = null, prepare = null } = {}) {
  const backend = await RealBackend.start(backendOptions);
  let session;
  try {
    session = await shell.open(backend, { clock: Date.now(), load: false });
  } catch (error) {
    await backend.close();
    throw error;
  }
  t.after(() => session.close());
  const libraryId = backend.manifest?.library_id;
  if (setupDone && libraryId) {
    await session.context.addInitScript((id) => window.localStorage.setItem(`glimmerbox.setup-done.${id}`, "1"), libraryId);
  }
  if (viewport) await session.page.setViewportSize(viewport);
  if (prepare) await prepare(session);
  await session.page.goto(`${shell.origin}/index.html`);
  return session;
}
