// The command layer's own contract: what reaches the bridge, what comes back, and the media
// addresses.
import assert from "node:assert/strict";
import { test } from "node:test";

let bridge;
globalThis.window = { glimmerbox: { invoke: (command, args) => bridge(command, args) } };
const { invoke, MEDIA_BASE, thumbUrl, removedThumbUrl, previewUrl, fileUrl } = await import("../../api.js");

test("invoke hands over the name and arguments and resolves with the answer, null for none", async () => {
  const seen = [];
  bridge = async (command, args) => {
    seen.push([command, args]);
    return command === "retry" ? null : { next: 3 };
  };
  assert.deepEqual(await invoke("timeline", { since: 0 }), { next: 3 });
  assert.equal(await invoke("retry"), null);
  assert.deepEqual(seen, [
    ["timeline", { since: 0 }],
    ["retry", undefined],
  ]);
});

test("a failure always arrives as a display text", async () => {
  const failures = [
    ["No library is being served.", "No library is being served."],
    [new Error("bridge gone"), "Error: bridge gone"],
    [{ code: 1 }, "[object Object]"],
  ];
  for (const [thrown, text] of failures) {
    bridge = async () => {
      throw thrown;
    };
    await assert.rejects(invoke("albums"), (error) => error === text);
  }
  bridge = () => {
    throw new TypeError("not a function");
  };
  await assert.rejects(invoke("albums"), (error) => typeof error === "string");
});

test("media addresses take the host's media listener in every web view", () => {
  const key = "ab".repeat(32);
  assert.equal(MEDIA_BASE, "http://glimmerbox.localhost/");
  assert.equal(thumbUrl(key, "3"), `http://glimmerbox.localhost/thumb/${key}?v=3`);
  assert.equal(removedThumbUrl(key, "0123456789abcdef"), `http://glimmerbox.localhost/removed-thumb/${key}?v=0123456789abcdef`);
  assert.equal(previewUrl(key, "9"), `http://glimmerbox.localhost/preview/${key}?v=9`);
  assert.equal(fileUrl(key, 1), `http://glimmerbox.localhost/file/${key}/1`);
  assert.notEqual(thumbUrl(key, "3"), thumbUrl(key, "4"));
});

test("the media base doesn't depend on the web view's user agent", async () => {
  const key = "ab".repeat(32);
  const agents = [
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
  ];
  for (const [i, userAgent] of agents.entries()) {
    Object.defineProperty(globalThis, "navigator", { value: { userAgent }, configurable: true });
    // A fresh copy of the module, read under this agent.
    const api = await import(`../../api.js?agent=${i}`);
    assert.equal(api.thumbUrl(key, "3"), `http://glimmerbox.localhost/thumb/${key}?v=3`, userAgent);
  }
});
