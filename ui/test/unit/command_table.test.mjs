// The contract check: the table itself, the answers it refuses, the arguments it reads as the
// desktop does, and every recorded scenario passing it.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { checkAnswer, checkArgs, COMMANDS, RECORDS } from "../command_table.mjs";
import { RECORDED_DIR } from "../shell.mjs";

const KEY = "ab".repeat(32);
const record = (name, over = {}) => {
  const sample = {
    TimelineItem: { asset_key: KEY, media_type: "photo", sort_ts: 1, day: null, width: null, height: null, duration_s: null, thumb: "0123456789abcdef", device_id: null, screenshot: false, freed: false },
    BackupFile: { name: "b.db", location: "library", kind: "daily", made_at: "2026-11-01T09:00:00Z" },
    HealthCheck: { check: "phone", level: "act", since: null, device_id: null, value: null, limit: null, detail: null },
  }[name];
  return { ...sample, ...over };
};
const status = JSON.parse(readFileSync(path.join(RECORDED_DIR, "family.json"), "utf8")).answers.status.ok;
const statusWith = (over) => ({ ...status, ...over });

test("the table has the 50 commands, 7 of them inline", () => {
  const names = Object.keys(COMMANDS);
  assert.equal(names.length, 50);
  assert.deepEqual(
    names.filter((n) => COMMANDS[n].runs === "inline"),
    ["install_code", "app_info", "update_status", "set_auto_update", "install_update_now", "set_start_with_windows", "open_folder"],
  );
  assert.equal(RECORDS.Status.length, 25);
  assert.deepEqual([Math.min(...names.map((n) => n.length)), Math.max(...names.map((n) => n.length))], [5, 26]);
});

describe("answers that break the table are refused", () => {
  const cases = [
    ["a key out of order", "app_info", { release: false, version: "0.1.2", start_with_windows: null }, "keys are"],
    ["a key missing", "app_info", { version: "0.1.2", release: false }, "keys are"],
    ["a key too many", "albums", [{ album_id: "a", name: "n", count: 0, cover: null, cover_thumb: null, cover_chosen: false, oldest_ts: null, newest_ts: null, created_at: "t", extra: 1 }], "keys are"],
    ["null where none may be", "create_album", null, "is not a string"],
    ["a number sent as text", "timeline", { items: [record("TimelineItem", { sort_ts: "1" })], removed: [], next: 1 }, "timeline.items[0].sort_ts"],
    ["a null inside a record where none may be", "timeline", { items: [record("TimelineItem", { media_type: null })], removed: [], next: 1 }, "timeline.items[0].media_type"],
    ["a word outside its list", "status", statusWith({ state: "open" }), "status.state"],
    ["a nested word outside its list", "health", [record("HealthCheck", { level: "bad" })], "health[0].level"],
    ["a negative count", "add_to_album", -1, "unsigned"],
    ["a fraction for a counter", "timeline", { items: [], removed: [], next: 1.5 }, "signed"],
    ["a link with the fields of another kind", "status", statusWith({ library_link: { state: "away", since: "t", unplugged: true } }), "library_link"],
    ["a link of no known kind", "status", statusWith({ library_link: { state: "gone" } }), "LibraryLink"],
    ["a backup kind of the wrong form", "status", statusWith({ index_backups: { ...status.index_backups, newest: record("BackupFile", { kind: { before_upgrade: "11" } }) } }), "before_upgrade"],
    ["a backup kind that is another word", "status", statusWith({ index_backups: { ...status.index_backups, newest: record("BackupFile", { kind: "weekly" }) } }), "daily"],
    ["a name on an item that has a thumbnail", "timeline", { items: [record("TimelineItem", { name: "IMG_1.JPG" })], removed: [], next: 3 }, "`name`"],
    ["a backup view with both a summary and a problem", "index_backups", [{ ...record("BackupFile"), summary: { schema_version: 11, stored_items: 1, size_bytes: 1 }, problem: "bad" }], "exactly one"],
    ["an answer for a command without one", "retry", true, "is not null"],
  ];
  for (const [what, command, value, expected] of cases) {
    test(what, () => {
      const problems = checkAnswer(command, value);
      assert.ok(problems.length > 0, "refused");
      assert.match(problems.join("\n"), new RegExp(expected.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    });
  }

  test("the forms the table allows pass", () => {
    const allowed = [
      ["timeline", { items: [record("TimelineItem", { thumb: null, name: "IMG_1.JPG" }), record("TimelineItem", { thumb: null })], removed: [KEY], next: 0 }],
      ["status", statusWith({ library_link: { state: "disconnected", since: "t", unplugged: false } })],
      ["status", statusWith({ index_backups: { ...status.index_backups, newest: record("BackupFile", { kind: { before_upgrade: 11 } }) } })],
      ["item_details", null],
      ["choose_library", "/media/copy"],
      ["choose_library", null],
    ];
    for (const [command, value] of allowed) assert.deepEqual(checkAnswer(command, value), [], command);
  });
});

test("arguments are read in table order, as the desktop reads them", () => {
  const cases = [
    ["timeline", { since: "0" }, "invalid args `since` for command `timeline`"],
    ["timeline", { since: 1.5 }, "invalid args `since` for command `timeline`"],
    ["timeline", { since: -1 }, null],
    ["timeline", { since: 0, limit: 2000 }, null],
    ["timeline", { since: 0, limit: null }, null],
    ["timeline", { since: 0, limit: -1 }, "invalid args `limit` for command `timeline`"],
    ["open_elsewhere", { assetKey: KEY, n: -1 }, "invalid args `n` for command `open_elsewhere`"],
    ["rename_device", { deviceId: "x", name: null }, null],
    ["rename_device", { deviceId: "x" }, null],
    ["rename_device", { name: "Sam" }, "invalid args `deviceId` for command `rename_device`: command rename_device missing required key deviceId"],
    ["set_album_cover", { assetKey: 5 }, "invalid args `albumId`"],
    ["restore_index", { name: "b.db", location: "elsewhere" }, "invalid args `location`"],
    ["add_to_album", { albumId: "a", assetKeys: [KEY, 3] }, "invalid args `assetKeys`"],
    ["status", undefined, null],
    ["Status", {}, "Command Status not found"],
    ["status ", {}, "Command status  not found"],
  ];
  for (const [command, args, expected] of cases) {
    const failure = checkArgs(command, args);
    if (expected === null) assert.equal(failure, null, `${command} ${JSON.stringify(args)}`);
    else assert.ok(failure?.startsWith(expected), `${command} ${JSON.stringify(args)}: ${failure}`);
  }
});

test("every recorded scenario's answers keep to the table", () => {
  const files = readdirSync(RECORDED_DIR).filter((f) => f.endsWith(".json"));
  assert.ok(files.length > 0);
  for (const file of files) {
    const { answers, item_details_by_key: byKey = {} } = JSON.parse(readFileSync(path.join(RECORDED_DIR, file), "utf8"));
    for (const [key, entry] of Object.entries(byKey)) {
      assert.deepEqual(checkAnswer("item_details", entry.ok), [], `${file}: item_details of ${key}`);
    }
    for (const [command, entry] of Object.entries(answers)) {
      assert.ok(command in COMMANDS, `${file}: ${command} is a command`);
      for (const turn of entry.turns ?? [entry]) {
        if ("error" in turn) assert.equal(typeof turn.error, "string", `${file}: ${command}`);
        else assert.deepEqual(checkAnswer(command, turn.ok), [], `${file}: ${command}`);
      }
    }
  }
});
