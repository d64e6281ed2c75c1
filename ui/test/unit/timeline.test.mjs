// The timeline's layout as pure functions of the items and the width, run once in a time zone
// west of UTC and once east of it, since an item without a day of its own falls on the PC's
// local day.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { DAY_END, GAP, ROW_HEIGHT, firstBlockAt, layout, layoutRows } from "../../timeline.js";
import { dayLabel, localDay } from "../../ui.js";

let serial = 0;
/** An item of the shown list; only what the layout reads. */
function item(day, width, height, extra = {}) {
  serial += 1;
  return {
    asset_key: serial.toString(16).padStart(64, "0"),
    media_type: "photo",
    sort_ts: 1_790_000_000 - serial,
    day,
    width,
    height,
    duration_s: null,
    thumb: "0123456789abcdef",
    device_id: "phone-a",
    screenshot: false,
    freed: false,
    ...extra,
  };
}

const rowsOf = (blocks) => blocks.filter((b) => b.type === "row");

// A spread of proportions and widths: the last tile of every full row must end exactly at the
// width, whatever rounding the others needed.
const MIXED = [
  [4032, 3024],
  [3024, 4032],
  [1920, 1080],
  [1000, 1000],
  [1170, 2532],
  [5000, 1000],
  [1000, 4000],
  [null, null],
  [4000, 3000],
  [3000, 2000],
  [1080, 1920],
];

for (const zone of ["America/New_York", "Asia/Tokyo"]) {
  describe(`layout in ${zone}`, () => {
    before(() => {
      process.env.TZ = zone;
    });

    test("proportions are clamped, and a missing size lays out square", () => {
      const wide = 5000;
      const { blocks } = layoutRows([item("2026-10-01", null, null), item("2026-10-01", 5000, 1000), item("2026-10-01", 1000, 4000)], wide);
      assert.equal(blocks.length, 1);
      const [row] = blocks;
      assert.equal(row.height, ROW_HEIGHT);
      assert.deepEqual(
        row.tiles.map((t) => t.width),
        [ROW_HEIGHT, 3 * ROW_HEIGHT, Math.floor(0.4 * ROW_HEIGHT)],
      );
    });

    test("an item too wide for the width at the row height fills a justified row of its own", () => {
      const { blocks } = layoutRows([item("2026-10-01", 3000, 1000), item("2026-10-01", 1000, 1000)], 400);
      const [alone, rest] = blocks;
      assert.equal(alone.tiles.length, 1);
      assert.equal(alone.tiles[0].x, 0);
      assert.equal(alone.tiles[0].width, 400);
      assert.ok(alone.height < ROW_HEIGHT);
      assert.equal(alone.height, Math.round(400 / 3));
      assert.equal(rest.y, alone.height + GAP);
    });

    test("a full row's tiles and gaps end exactly at the width; the day's last row stays short and left-aligned", () => {
      for (const width of [640, 999, 1234, 1317]) {
        const items = [];
        for (let i = 0; i < 40; i++) items.push(item("2026-10-01", ...MIXED[i % MIXED.length]));
        const { blocks, y } = layoutRows(items, width, 100);
        const full = blocks.slice(0, -1);
        const last = blocks[blocks.length - 1];
        assert.ok(full.length > 3, `${width}: several full rows`);
        let top = 100;
        for (const row of [...full, last]) {
          assert.equal(row.y, top, `${width}: rows follow each other with a gap`);
          top = row.y + row.height + GAP;
          let x = 0;
          for (const tile of row.tiles) {
            assert.equal(tile.x, x, `${width}: tiles follow each other with a gap`);
            x += tile.width + GAP;
          }
        }
        for (const row of full) {
          const end = row.tiles[row.tiles.length - 1];
          assert.equal(end.x + end.width, width, `${width}: a full row ends at the width`);
          assert.ok(row.height <= ROW_HEIGHT);
        }
        assert.equal(last.height, ROW_HEIGHT);
        const end = last.tiles[last.tiles.length - 1];
        assert.ok(end.x + end.width < width, `${width}: the last row is narrower`);
        assert.equal(y, last.y + ROW_HEIGHT + GAP);
        assert.equal(blocks.flatMap((b) => b.tiles).length, items.length);
      }
    });

    test("the next header starts 16 px below a day's unfilled last row", () => {
      const { blocks } = layout([item("2026-10-02", 1000, 1000), item("2026-10-01", 1000, 1000)], 1200);
      const [month, day1, row1, day2] = blocks;
      assert.deepEqual(
        [month.type, day1.type, row1.type, day2.type],
        ["month", "day", "row", "day"],
      );
      assert.equal(row1.height, ROW_HEIGHT);
      assert.equal(day2.y, row1.y + ROW_HEIGHT + GAP + DAY_END);
      assert.equal(GAP + DAY_END, 16);
    });

    test("headers follow the shown order: split runs get a header each, the year is recorded once", () => {
      const items = [
        item("2026-10-05", 1000, 1000, { device_id: "phone-a" }),
        item("2026-10-05", 1000, 1000, { device_id: "phone-b" }),
        item("2026-09-30", 1000, 1000),
        item("2026-10-05", 1000, 1000),
      ];
      const names = { "phone-a": "Sam’s iPhone", "phone-b": "Grandma’s phone" };
      const result = layout(items, 1200, (id) => names[id]);
      const heads = result.blocks.filter((b) => b.type !== "row").map((b) => [b.type, b.label, b.detail]);
      assert.deepEqual(heads, [
        ["month", "October 2026", "2 items"],
        ["day", dayLabel("2026-10-05"), "Sam’s iPhone · Grandma’s phone · 2 items"],
        ["month", "September 2026", "1 item"],
        ["day", dayLabel("2026-09-30"), "Sam’s iPhone · 1 item"],
        ["month", "October 2026", "1 item"],
        ["day", dayLabel("2026-10-05"), "Sam’s iPhone · 1 item"],
      ]);
      assert.deepEqual(result.years, [{ year: "2026", y: 0 }]);
      const monthBlocks = result.blocks.filter((b) => b.type === "month");
      assert.deepEqual(
        result.months,
        [
          { month: "2026-10", y: monthBlocks[0].y },
          { month: "2026-09", y: monthBlocks[1].y },
          { month: "2026-10", y: monthBlocks[2].y },
        ],
      );
      const lastRow = rowsOf(result.blocks).at(-1);
      assert.equal(result.height, lastRow.y + lastRow.height + GAP + DAY_END + 40);
    });

    test("an item with no day and a sort time of 0 sits on the local day of Unix time 0", () => {
      const expected = zone === "America/New_York" ? ["1969-12-31", "December 1969"] : ["1970-01-01", "January 1970"];
      assert.equal(localDay(0), expected[0]);
      const result = layout([item(null, 1000, 1000, { sort_ts: 0 })], 1200);
      const [month, day] = result.blocks;
      assert.equal(month.label, expected[1]);
      assert.equal(day.label, dayLabel(expected[0]));
      assert.deepEqual(result.years, [{ year: expected[0].slice(0, 4), y: 0 }]);
    });

    test("laid out again from the last layout: the same blocks as afresh, those of untouched days the very same objects", () => {
      const items = [];
      for (let i = 0; i < 90; i++) {
        const day = `2026-${String(10 - Math.floor(i / 30)).padStart(2, "0")}-${String(28 - (Math.floor(i / 5) % 6)).padStart(2, "0")}`;
        items.push(item(day, ...MIXED[i % MIXED.length], { device_id: i % 3 === 0 ? "phone-b" : "phone-a" }));
      }
      const names = { "phone-a": "Sam’s iPhone", "phone-b": "Grandma’s phone" };
      const shape = (result) => [
        result.blocks.map((b) => [b.type, b.y, b.height, b.label ?? null, b.detail ?? null, b.tiles?.map((t) => [t.item.asset_key, t.x, t.width]) ?? null]),
        result.years,
        result.months,
        result.height,
      ];
      const first = layout(items, 1100, (id) => names[id]);
      const arrived = item("2026-09-27", 1000, 1000);
      const gone = items[70];
      const changes = [
        ["an item arriving in September", [...items.slice(0, 40), arrived, ...items.slice(40)], "2026-09-27"],
        ["an item leaving November", items.filter((x) => x !== items[70]), gone.day],
        ["an item changed in place", items.map((x, i) => (i === 5 ? { ...x, freed: true } : x)), items[5].day],
      ];
      for (const [what, list, touched] of changes) {
        const again = layout(list, 1100, (id) => names[id], first.cache, "names");
        const blank = layout(list, 1100, (id) => names[id]);
        assert.deepEqual(shape(again), shape(blank), what);
        // Not reused: the cache belongs to other names.
        const before = new Set(first.blocks);
        assert.equal(again.blocks.filter((b) => before.has(b)).length, 0, `${what}: other names lay out anew`);
        const reused = layout(list, 1100, (id) => names[id], layout(items, 1100, (id) => names[id], null, "n").cache, "n");
        assert.deepEqual(shape(reused), shape(blank), `${what}: reused`);
      }
      // The very same objects for every day but the one touched; a new width lays out anew.
      const base = layout(items, 1100, (id) => names[id], null, "n");
      const kept = new Set(base.blocks);
      const next = layout([...items.slice(0, 40), arrived, ...items.slice(40)], 1100, (id) => names[id], base.cache, "n");
      const fresh = next.blocks.filter((b) => !kept.has(b));
      const dayRows = next.blocks.filter((b) => b.type === "row" && b.tiles.some((t) => t.item.day === "2026-09-27"));
      for (const block of fresh) {
        assert.ok(block.type === "month" || dayRows.includes(block) || (block.type === "day" && block.label === dayLabel("2026-09-27")), `${block.type} ${block.label ?? ""} laid out again`);
      }
      assert.ok(next.blocks.length - fresh.length >= next.blocks.length - 5, `all but the month header and the touched day kept: ${next.blocks.length - fresh.length} of ${next.blocks.length}`);
      const wider = layout(items, 1300, (id) => names[id], base.cache, "n");
      assert.equal(wider.blocks.filter((b) => kept.has(b)).length, 0);
    });

    test("firstBlockAt finds the first block whose bottom reaches y", () => {
      const items = [];
      for (let i = 0; i < 30; i++) items.push(item(`2026-0${1 + (i % 3)}-1${i % 5}`, ...MIXED[i % MIXED.length]));
      const { blocks } = layout(items, 900);
      assert.equal(firstBlockAt(blocks, -500), 0);
      blocks.forEach((block, i) => {
        const before = i > 0 ? blocks[i - 1] : null;
        // Blocks that touch share the edge: the one above still reaches it.
        const touching = before !== null && before.y + before.height >= block.y;
        assert.equal(firstBlockAt(blocks, block.y), touching ? i - 1 : i, `top of block ${i}`);
        assert.equal(firstBlockAt(blocks, block.y + block.height), i, `bottom of block ${i}`);
      });
      const end = blocks.at(-1);
      assert.equal(firstBlockAt(blocks, end.y + end.height + 1), blocks.length);
      assert.equal(firstBlockAt([], 0), 0);
    });
  });
}
