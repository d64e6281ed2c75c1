// The words of the Phones & library page that depend on nothing but their record: health
// checks, the extra copy's states, a restore's outcome, pairing codes and countdowns.
import assert from "node:assert/strict";
import { test } from "node:test";
import { codeText, copyStateWords, countdownText, healthWords, platformLabel, restoreWords } from "../../phones.js";
import { cloudSyncWarning } from "../../setup.js";
import { LINUX_TEXTS_FROM_START } from "../../ui.js";

const check = (name, fields = {}) => ({
  check: name,
  level: "act",
  since: null,
  device_id: null,
  value: null,
  limit: null,
  detail: null,
  ...fields,
});
const names = new Map([["8b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Grandma’s phone"]]);
const phoneName = (id) => (id === null ? "Recovered after an index restore" : (names.get(id) ?? id.slice(0, 8)));
const words = (c) => healthWords(c, phoneName);

test("each health check's title and text, every variant once", () => {
  const cases = [
    [check("library_drive", { detail: "disconnected" }), "Library drive", /^Disconnected since a while\. .*plug the drive back in, then press Reconnect\.$/],
    [check("library_drive", { level: "note" }), "Library drive", /^Not connected since a while\. Phones keep their photos and wait; plug the drive back in\.$/],
    [check("free_space"), "Free space", /^Only 0 bytes free on the library’s drive \(Glimmerbox warns under 0 bytes\)\./],
    [check("free_space", { value: 5e9, limit: 2e10 }), "Free space", /^Only 5\.0 GB free .*warns under 20\.0 GB\)/],
    [check("network", { detail: "Cafe" }), "Home network", /^This PC calls “Cafe” a public network, and its firewall keeps phones out/],
    [check("network", { level: "note" }), "Home network", /^This PC calls “this network” a public network\. Glimmerbox is allowed through the firewall anyway/],
    [check("firewall", { detail: "blocks" }), "Firewall", /^This PC’s firewall blocks Glimmerbox on this network/],
    [check("firewall", { detail: "no_rule" }), "Firewall", /^This PC’s firewall has no rule for Glimmerbox/],
    [check("extra_copy", { detail: "none", value: 1 }), "Only on this PC", /^1 item is only on this PC: its phone freed up the space\. If this PC’s drive failed, it would be lost\./],
    [check("extra_copy", { detail: "none", value: 4 }), "Only on this PC", /^4 items are only on this PC: their phones .* they would be lost\./],
    [check("extra_copy", { detail: "stale" }), "Extra copy", /^The extra copy hasn’t been brought up to date since it was started\./],
    [check("extra_copy", { detail: "marker_lost" }), "Extra copy", /^The extra copy’s drive is plugged in, but its folder has lost the file that marks it as the copy.* choose that folder again/],
    [check("extra_copy_space", { value: 1e9, limit: 3e9 }), "Extra copy drive nearly full", /^The extra copy’s drive has 1\.0 GB free, and about 3\.0 GB is waiting/],
    [check("extra_copy_problems", { value: 1 }), "Files changed on the extra copy", /^1 file on the extra copy has changed on that drive since it was copied\. Glimmerbox copies it again;/],
    [check("extra_copy_problems", { value: 2 }), "Files changed on the extra copy", /^2 files on the extra copy have changed .* since they were copied\. Glimmerbox copies them again;/],
    [check("autostart", { detail: "off_in_windows" }), "Starting at login", /^Glimmerbox is turned off in the desktop’s startup settings.*Start at login turns it back on\.$/],
    [check("autostart"), "Starting at login", /^Glimmerbox doesn’t start when you log in to this PC, so after a restart/],
    [check("relay", { detail: "timed out" }), "Away from home", /^Not connected to the relay since a while, .* It keeps trying by itself\. \(timed out\)$/],
    [check("relay"), "Away from home", /It keeps trying by itself\.$/],
    [check("phone", { device_id: "8b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e" }), "Grandma’s phone", /^Not heard from since it was paired\. Open Glimmerbox on it/],
    [check("phone"), "Recovered after an index restore", /^Not heard from since/],
    [check("phone", { device_id: "0a1b2c3d-0000-4000-8000-000000000000" }), "0a1b2c3d", /^Not heard from since/],
    [check("index_backups", { detail: "disk full" }), "Index backups", /^The last backup of the index failed: disk full\. Press Back up now below\.$/],
    [check("index_backups"), "Index backups", /^The newest backup of the index is from never; one is made every day\./],
    [check("changed_files", { value: 1 }), "Changed files", /^1 library file has changed on disk since it was backed up\. /],
    [check("changed_files", { value: 3639 }), "Changed files", /^3,639 library files have changed on disk since they were backed up\. /],
    [check("missing_files", { value: 1 }), "Missing files", /^1 library file is gone from the library’s folders/],
    [check("missing_files", { value: 2 }), "Missing files", /^2 library files are gone/],
    [check("cloud_sync", { detail: "Nextcloud" }), "Library in Nextcloud", /^This library is in a folder Nextcloud keeps in the cloud\. Nextcloud can upload/],
    [check("cloud_sync", { detail: "a cloud service" }), "Library in a synced folder", /a folder a sync app keeps in the cloud\. It can upload .* a folder outside it is safer\.$/],
    [check("cloud_sync"), "Library in a synced folder", /a sync app/],
    [check("sleep", { value: 1 }), "Sleep", /^This PC sleeps after 1 minute without use\..*in the system’s power settings\.$/],
    [check("sleep", { value: 30 }), "Sleep", /^This PC sleeps after 30 minutes without use\./],
    // A name this page doesn't know: its own word and its detail.
    [check("thermals", { detail: "The PC runs hot." }), "thermals", /^The PC runs hot\.$/],
    [check("thermals"), "thermals", /^$/],
  ];
  for (const [c, title, text] of cases) {
    const got = words(c);
    assert.equal(got.title, title, JSON.stringify(c));
    assert.match(got.text, text, JSON.stringify(c));
    assert.doesNotMatch(got.text, /Windows|drive letter/, JSON.stringify(c));
  }
  const since = words(check("library_drive", { since: "2026-11-01T09:00:00Z" })).text;
  assert.match(since, /^Not connected since \d+ November 2026, \d\d:00\./);
});

test("the extra copy's state words", () => {
  const copy = (state, fields = {}) => ({ state, last_complete_at: null, last_seen_at: null, files_left: 1, bytes_left: 5e6, problem: null, ...fields });
  assert.deepEqual(copyStateWords(copy("up_to_date")), { title: "Up to date", detail: null });
  assert.match(copyStateWords(copy("up_to_date", { last_complete_at: "2020-01-01T00:00:00Z" })).detail, /^last brought up to date 1 January 2020, /);
  assert.deepEqual(copyStateWords(copy("copying", { files_left: 3639 })), {
    title: "Copying",
    detail: "3,639 files, 5.0 MB to go. Each file is checked once it’s on the drive.",
  });
  assert.equal(copyStateWords(copy("checking")).title, "Checking");
  assert.equal(copyStateWords(copy("waiting")).detail, "phones are backing up; copying carries on when they’ve finished.");
  assert.deepEqual(copyStateWords(copy("ejected")), {
    title: "Stopped",
    detail: "you can remove the drive now (eject it in the file manager first). Plugging it back in carries on.",
  });
  assert.deepEqual(copyStateWords(copy("away")), {
    title: "Drive not connected",
    detail: "Plug it in and the copy catches up by itself, wherever it’s mounted.",
  });
  assert.match(copyStateWords(copy("away", { last_seen_at: "2020-01-01T00:00:00Z" })).detail, /^last seen 1 January 2020, \d\d:\d\d\. Plug it in/);
  assert.deepEqual(copyStateWords(copy("problem", { problem: "The copy's drive is read-only." })), {
    title: "Needs a look",
    detail: "The copy's drive is read-only.",
  });
  assert.deepEqual(copyStateWords(copy("idle")), { title: "Starting", detail: "the first copy starts in a moment." });
});

test("a restore's outcome: every sentence that applies, in order", () => {
  const copy = { made_at: "2026-11-01T09:00:00Z" };
  const report = { recovered_items: 0, recovered_other_files: 0, adopted_files: 0, recovered_waiting_files: 0, duplicate_copies: 4, set_aside: null, unreadable_files: 0 };
  const bare = restoreWords(copy, { report, removals_reapplied: 0, items_removed_again: 0, error: null });
  assert.match(bare, /^Restored the index from the copy made 1 November 2026, \d\d:00\.$/);
  const all = restoreWords(copy, {
    report: { ...report, recovered_items: 3, adopted_files: 1, recovered_other_files: 1, recovered_waiting_files: 1, unreadable_files: 2, set_aside: "/lib/.glimmerbox/set-aside" },
    removals_reapplied: 1,
    items_removed_again: 2,
    error: "the drive went away",
  });
  // One unreadable file: the partial recovery is said in the singular.
  assert.match(
    restoreWords(copy, { report: { ...report, unreadable_files: 1 }, removals_reapplied: 0, items_removed_again: 0, error: null }),
    / 1 file in the library couldn’t be read and was left out; the log names them\.$/,
  );
  assert.match(
    all,
    / 3 photos or videos stored since were added back\. 1 file it was still waiting for were found in the library\. 2 other files were recorded again\. 1 phone removed since stay removed\. 2 items removed from the library since stay removed\. 2 files in the library couldn’t be read and were left out; the log names them\. The previous index was set aside in \/lib\/\.glimmerbox\/set-aside\. But the library didn’t open again: the drive went away$/,
  );
});

test("codes, countdowns, platforms and the cloud-sync warning", () => {
  assert.equal(codeText("123456"), "123 456");
  assert.equal(codeText("12345"), "12345");
  assert.equal(codeText("12a456"), "12a456");
  assert.equal(countdownText(600), "expires in 10:00");
  assert.equal(countdownText(300), "expires in 5:00");
  assert.equal(countdownText(61), "expires in 1:01");
  assert.equal(countdownText(59), "expires in 0:59");
  assert.equal(platformLabel(null), "");
  assert.equal(platformLabel(""), "");
  assert.equal(platformLabel("android 16"), "Android 16");
  assert.equal(platformLabel("ANDROID 14"), "Android 14");
  assert.equal(platformLabel("ios 16.7"), "iOS 16.7");
  assert.equal(platformLabel("iPadOS 18"), "iPadOS 18");
  assert.equal(
    cloudSyncWarning("OneDrive"),
    "This library is in a folder OneDrive keeps in the cloud. OneDrive can upload every photo and video, keep files only online to save space, and delete them from this PC when they’re deleted elsewhere. Glimmerbox works here, but a folder outside OneDrive is safer.",
  );
  assert.match(cloudSyncWarning("a cloud service"), /^This library is in a folder a sync app keeps in the cloud\. It can upload .* a folder outside it is safer\.$/);
});

test("texts reworded from their first word name Windows only in the Windows column", () => {
  for (const [row, { windows, linux }] of Object.entries(LINUX_TEXTS_FROM_START)) {
    assert.match(windows, /^Windows/, row);
    assert.doesNotMatch(linux, /Windows|Explorer|registry|drive letter|Firewall/, row);
    // The same shape: the same number of sentences.
    assert.equal(linux.split(". ").length, windows.split(". ").length, row);
  }
});
