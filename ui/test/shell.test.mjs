// The test shell itself: it serves exactly the window's files under the page's policy, its
// bridge keeps the window's contract, and the recorded backend answers and logs as tests rely on.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { RecordedBackend, SCREENSHOT_DIR, Shell, UI_ROOT, contentSecurityPolicy, shot, windowFiles } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

test("the window's files: 20 keys, all present, none from the tests or the drawings", () => {
  const keys = windowFiles();
  assert.equal(keys.length, 20);
  assert.equal(new Set(keys).size, 20);
  for (const key of keys) {
    assert.match(key, /^\/[^/]/);
    assert.ok(!key.startsWith("/test/") && !key.startsWith("/art/"), key);
    assert.ok(existsSync(path.join(UI_ROOT, key.slice(1))), key);
  }
  assert.equal(keys.filter((key) => key.endsWith(".js")).length, 13);
  const csp = readFileSync(path.join(UI_ROOT, "csp.txt"));
  assert.equal(csp.length, 185);
  assert.notEqual(csp.at(-1), 0x0a);
});

test("the server answers exactly those files, the page with its policy, and 404 for the rest", async () => {
  const types = { html: "text/html", css: "text/css", js: "text/javascript", png: "image/png", ttf: "font/ttf", txt: "text/plain" };
  for (const key of windowFiles()) {
    const response = await fetch(`${shell.origin}${key}`);
    assert.equal(response.status, 200, key);
    assert.ok(response.headers.get("content-type").startsWith(types[key.split(".").pop()]), key);
    const body = Buffer.from(await response.arrayBuffer());
    assert.equal(body.length, statSync(path.join(UI_ROOT, key.slice(1))).size, key);
  }
  const page = await fetch(`${shell.origin}/index.html`);
  assert.equal(page.headers.get("content-security-policy"), contentSecurityPolicy());
  for (const other of ["/", "/files.txt", "/csp.txt", "/art/vault.svg", "/test/shell.mjs", "/fonts/README.md", "/bridge/x"]) {
    assert.equal((await fetch(`${shell.origin}${other}`)).status, 404, other);
  }
});

test("the bridge resolves with the answer and rejects with the failure's text", async () => {
  const session = await shell.open(new RecordedBackend("no-library"));
  const results = await session.page.evaluate(async () => {
    const { invoke } = await import("/api.js");
    const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error, type: typeof error }));
    return {
      answer: await settle(invoke("status")),
      none: await settle(invoke("choose_library", { create: false })),
      unknown: await settle(invoke("nope")),
      badArgs: await settle(invoke("timeline", { since: "0" })),
      frozen: Object.isFrozen(window.glimmerbox),
    };
  });
  assert.equal(results.answer.ok.state, "no_library");
  assert.deepEqual(results.none, { ok: null });
  assert.deepEqual(results.unknown, { error: "Command nope not found", type: "string" });
  assert.match(results.badArgs.error, /^invalid args `since` for command `timeline`/);
  assert.equal(results.frozen, true);
  assert.deepEqual(session.calls("choose_library"), [{ command: "choose_library", args: { create: false }, ok: null }]);
  await session.close();
});

test("recorded answers: taken in turn with the last repeating, delayed, and replaced mid-test", async () => {
  const backend = new RecordedBackend("no-library");
  backend.answer("retry", { turns: [{ error: "The library's drive still isn't plugged in." }, { ok: null, delay_ms: 50 }] });
  const session = await shell.open(backend);
  const answers = await session.page.evaluate(async () => {
    const { invoke } = await import("/api.js");
    const out = [];
    for (let i = 0; i < 3; i++) out.push(await invoke("retry").then((ok) => ({ ok }), (error) => ({ error })));
    return out;
  });
  assert.deepEqual(answers, [{ error: "The library's drive still isn't plugged in." }, { ok: null }, { ok: null }]);
  backend.answer("retry", { ok: null });
  assert.deepEqual(await session.page.evaluate(() => window.glimmerbox.invoke("retry")), null);
  await session.close();
});

test("an answer that breaks the command table fails the test that got it", async () => {
  const backend = new RecordedBackend("no-library");
  backend.answer("app_info", { ok: { version: "0.1.2", release: "no", start_with_windows: null } });
  const session = await shell.open(backend);
  const error = await session.page.evaluate(() => window.glimmerbox.invoke("app_info").catch((e) => e));
  assert.match(error, /^the answer of app_info breaks the command table: app_info\.release/);
  await assert.rejects(session.close(), /answers broke the command table/);
});

test("shot saves a light and a dark picture", async () => {
  const session = await shell.open(new RecordedBackend("no-library"));
  await session.page.getByRole("heading", { name: "Where should the family library live?" }).waitFor();
  await shot(session.page, "shell-no-library");
  for (const scheme of ["light", "dark"]) {
    const file = path.join(SCREENSHOT_DIR, `shell-no-library-${scheme}.png`);
    assert.ok(statSync(file).size > 0, file);
  }
  await session.close();
});
