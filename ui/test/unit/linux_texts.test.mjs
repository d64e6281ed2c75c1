// The window's own texts that read differently here than where they name Windows.
import assert from "node:assert/strict";
import { test } from "node:test";
import { LINUX_TEXTS, mountName } from "../../ui.js";

// "NTFS drives are best" is the advice of a system where NTFS is the native file system.
const WINDOWS_WORDS = /Windows|Explorer|registry|drive letter|\bletter\b|Firewall|Microsoft|NTFS drives are best/;

test("each row names Windows in its own text and nothing of it in the Linux one", () => {
  for (const [row, { windows, linux }] of Object.entries(LINUX_TEXTS)) {
    assert.match(windows, WINDOWS_WORDS, row);
    assert.doesNotMatch(linux, WINDOWS_WORDS, row);
    // The same shape: the words before the reworded part stay word for word.
    const head = windows.split(" ").findIndex((word, i) => word !== linux.split(" ")[i]);
    assert.ok(head > 0, `${row} keeps its start`);
  }
  assert.equal(LINUX_TEXTS.startWithWindows.linux, "Start at login");
  // The health row's heading is no button: it says what is the matter, not what to press.
  assert.equal(LINUX_TEXTS.startingWithWindows.linux, "Starting at login");
});

test("a library drive's mount point as the window names it: the root is this PC's own disk", () => {
  for (const [mount, name] of [
    ["/", "this PC’s own disk"],
    ["//", "this PC’s own disk"],
    ["/media/anna/PHOTOS", "/media/anna/PHOTOS"],
    ["/media/anna/PHOTOS/", "/media/anna/PHOTOS"],
    ["E:\\", "E:"],
  ]) {
    assert.equal(mountName(mount), name, mount);
  }
  assert.equal(LINUX_TEXTS.driveWasAt.linux.replace("{drive}", mountName("/")), "It was this PC’s own disk last time; any mount point works.");
});
