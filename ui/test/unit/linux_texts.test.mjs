// The window's own texts that read differently here than where they name Windows.
import assert from "node:assert/strict";
import { test } from "node:test";
import { LINUX_TEXTS } from "../../ui.js";

const WINDOWS_WORDS = /Windows|Explorer|registry|drive letter|\bletter\b|Firewall|Microsoft/;

test("each row names Windows in its own text and nothing of it in the Linux one", () => {
  for (const [row, { windows, linux }] of Object.entries(LINUX_TEXTS)) {
    assert.match(windows, WINDOWS_WORDS, row);
    assert.doesNotMatch(linux, WINDOWS_WORDS, row);
    // The same shape: the words before the reworded part stay word for word.
    const head = windows.split(" ").findIndex((word, i) => word !== linux.split(" ")[i]);
    assert.ok(head > 0, `${row} keeps its start`);
  }
  assert.equal(LINUX_TEXTS.startWithWindows.linux, "Start at login");
});
