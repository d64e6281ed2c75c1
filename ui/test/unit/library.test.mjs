// The window's copy of the library against a scripted bridge: what it asks, when, and what it
// holds afterwards.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

// The bridge the host puts on the page; each test scripts its answers.
let calls;
let answers;
globalThis.window = {
  glimmerbox: {
    invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      if (typeof answer === "function") return answer(args);
      return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(structuredClone(answer));
    },
  },
};
const { LibraryData } = await import("../../library.js");

const LIB = "6d1c3f0e-8b2a-4c57-9e11-2f4a8b7c9d10";
const OTHER_LIB = "7e2d4f1f-9c3b-4d68-8f22-3a5b9c8d0e21";
const key = (c) => c.repeat(64);
const item = (c, sortTs, over = {}) => ({
  asset_key: key(c),
  media_type: "photo",
  sort_ts: sortTs,
  day: null,
  width: 4,
  height: 3,
  duration_s: null,
  thumb: "0123456789abcdef",
  device_id: "2f9c1d4e-7a3b-4c2d-9e8f-1a2b3c4d5e6f",
  screenshot: false,
  freed: false,
  ...over,
});
const status = (over = {}) => ({ state: "running", library_id: LIB, library_seq: 5, devices: [], ...over });
const page = (items, removed, next) => ({ items, removed, next });
const commands = () => calls.map((c) => (c.command === "timeline" ? `timeline ${c.args.since}` : c.command));

beforeEach(() => {
  calls = [];
  answers = { timeline: page([], [], 5), albums: [] };
});

describe("sync", () => {
  test("the first poll asks everything from 0, and an empty library counts as loaded", async () => {
    const data = new LibraryData();
    let told = 0;
    data.subscribe(() => told++);
    await data.sync(status());
    assert.deepEqual(commands(), ["timeline 0", "albums"]);
    assert.equal(data.loaded, true);
    assert.ok(told >= 1);
  });

  test("the albums list is a new one at every fetch, even when equal, and kept when nothing is fetched", async () => {
    // An album's page reads its items again whenever this list is another one.
    const album = { album_id: "11111111-2222-4333-8444-555555555555", name: "Summer", count: 2 };
    answers.albums = [album];
    const data = new LibraryData();
    await data.sync(status());
    const first = data.albums;
    await data.sync(status());
    assert.equal(data.albums, first);
    await data.sync(status(), true);
    assert.notEqual(data.albums, first);
    assert.deepEqual(data.albums, first);
    const second = data.albums;
    answers.timeline = page([], [], 6);
    await data.sync(status({ library_seq: 6 }));
    assert.notEqual(data.albums, second);
  });

  test("an unchanged counter asks nothing; a forced sync asks from the current number", async () => {
    const data = new LibraryData();
    await data.sync(status());
    calls = [];
    await data.sync(status());
    assert.deepEqual(commands(), []);
    await data.sync(status(), true);
    assert.deepEqual(commands(), ["timeline 5", "albums"]);
  });

  test("while the drive is away nothing is asked, and the copy stays until it is back", async () => {
    const data = new LibraryData();
    answers.timeline = page([item("a", 10)], [], 5);
    await data.sync(status());
    calls = [];
    await data.sync(status({ library_seq: null }));
    assert.deepEqual(commands(), []);
    assert.equal(data.items.size, 1);
    answers.timeline = page([item("b", 20)], [], 7);
    await data.sync(status({ library_seq: 7 }));
    assert.deepEqual(commands(), ["timeline 5", "albums"]);
    assert.deepEqual(
      data.ordered.map((i) => i.asset_key),
      [key("b"), key("a")],
    );
  });

  test("another library empties the copy and tells the listeners before any command is sent", async () => {
    const data = new LibraryData();
    answers.timeline = page([item("a", 10)], [], 5);
    await data.sync(status());
    calls = [];
    let seenAtNotice = null;
    data.subscribe(() => {
      if (seenAtNotice === null) seenAtNotice = { size: data.items.size, sent: calls.length };
    });
    answers.timeline = page([], [], 3);
    await data.sync(status({ library_id: OTHER_LIB, library_seq: 3 }));
    assert.deepEqual(seenAtNotice, { size: 0, sent: 0 });
    assert.deepEqual(commands(), ["timeline 0", "albums"]);
  });

  test("a status without a library after one with an id empties the copy and asks nothing", async () => {
    const data = new LibraryData();
    answers.timeline = page([item("a", 10)], [], 5);
    await data.sync(status());
    calls = [];
    await data.sync(status({ state: "no_library", library_id: null, library_seq: null }));
    assert.deepEqual(commands(), []);
    assert.equal(data.items.size, 0);
    assert.equal(data.loaded, false);
  });

  test("a counter that went back (an index restore) reloads from 0 in the same sync", async () => {
    const data = new LibraryData();
    answers.timeline = page([item("a", 10), item("b", 20)], [], 50);
    await data.sync(status({ library_seq: 50 }));
    calls = [];
    answers.timeline = page([item("a", 10)], [], 9);
    await data.sync(status({ library_seq: 9 }));
    assert.deepEqual(commands(), ["timeline 0", "albums"]);
    assert.deepEqual([...data.items.keys()], [key("a")]);
  });

  test("removed keys leave before the page's items are stored, and the order is newest first", async () => {
    const data = new LibraryData();
    answers.timeline = page([item("c", 30), item("b", 20), item("a", 20), item("d", 40)], [], 5);
    await data.sync(status());
    assert.deepEqual(
      data.ordered.map((i) => i.asset_key[0]),
      ["d", "c", "a", "b"],
    );
    // "d" is removed; "a" comes back with a new sort time in the same page as being removed.
    answers.timeline = page([item("a", 50)], [key("d"), key("a")], 8);
    await data.sync(status({ library_seq: 8 }));
    assert.deepEqual(
      data.ordered.map((i) => i.asset_key[0]),
      ["a", "c", "b"],
    );
  });

  test("a library larger than a page comes page after page from each next, each shown as it comes", async () => {
    const { TIMELINE_PAGE, TIMELINE_FIRST_PAGE } = await import("../../library.js");
    const data = new LibraryData();
    const pages = {
      0: page([item("a", 10), item("b", 20)], [], 3),
      // "b" again with a new sort time, and "a" gone, in a later page.
      3: page([item("c", 30), item("b", 5)], [key("a")], 6),
      6: page([item("d", 40)], [], 9),
    };
    answers.timeline = ({ since }) => Promise.resolve(structuredClone(pages[since]));
    const seen = [];
    data.subscribe(() => seen.push([data.loaded, data.ordered.map((i) => i.asset_key[0]).join("")]));
    await data.sync(status({ library_seq: 9 }));
    assert.deepEqual(commands(), ["timeline 0", "timeline 3", "timeline 6", "albums"]);
    assert.deepEqual(
      calls.filter((c) => c.command === "timeline").map((c) => c.args.limit),
      [TIMELINE_FIRST_PAGE, TIMELINE_PAGE, TIMELINE_PAGE],
    );
    // The first is the copy cleared for the new library.
    assert.deepEqual(seen, [
      [false, ""],
      [false, "ba"],
      [false, "cb"],
      [true, "dcb"],
    ]);
    // Later changes come from the last next, a whole page at a time.
    calls = [];
    answers.timeline = page([item("e", 50)], [], 10);
    await data.sync(status({ library_seq: 10 }));
    assert.deepEqual(calls[0].args, { since: 9, limit: TIMELINE_PAGE });
    assert.deepEqual(data.ordered.map((i) => i.asset_key[0]).join(""), "edcb");
  });

  test("a copy cleared while its pages come stops taking them; the next poll starts from 0", async () => {
    const data = new LibraryData();
    let release;
    answers.timeline = ({ since }) =>
      since === 0 ? Promise.resolve(page([item("a", 10)], [], 3)) : new Promise((resolve) => (release = () => resolve(page([item("b", 20)], [], 6))));
    const first = data.sync(status({ library_seq: 6 }));
    while (!release) await new Promise((resolve) => setTimeout(resolve, 0));
    data.reset();
    release();
    await first;
    assert.deepEqual([data.items.size, data.loaded], [0, false]);
    assert.deepEqual(commands(), ["timeline 0", "timeline 3"]);
    answers.timeline = page([item("c", 30)], [], 6);
    await data.sync(status({ library_seq: 6 }));
    assert.deepEqual(commands().slice(2), ["timeline 0", "albums"]);
    assert.deepEqual(data.ordered.map((i) => i.asset_key[0]), ["c"]);
  });

  test("a sync while a fetch is under way updates the status and names only", async () => {
    const data = new LibraryData();
    let release;
    answers.timeline = () => new Promise((resolve) => (release = () => resolve(page([], [], 6))));
    const first = data.sync(status({ library_seq: 6 }));
    await data.sync(status({ library_seq: 7, devices: [{ device_id: "abcdef0123", name: "Pixel 8", desktop_name: null }] }));
    assert.equal(data.status.library_seq, 7);
    assert.equal(data.phoneName("abcdef0123"), "Pixel 8");
    release();
    await first;
    assert.deepEqual(commands(), ["timeline 0", "albums"]);
  });

  test("a failed fetch passes its text on, and the next poll asks again from the number held", async () => {
    const data = new LibraryData();
    answers.timeline = new Error("the library isn't open");
    await assert.rejects(data.sync(status()), (error) => error === "the library isn't open");
    assert.equal(data.loaded, false);
    answers.timeline = page([], [], 5);
    calls = [];
    await data.sync(status());
    assert.deepEqual(commands(), ["timeline 0", "albums"]);
  });

  test("a failed albums list keeps the merged items, and the next poll goes on from their number", async () => {
    const data = new LibraryData();
    answers.timeline = page([item("a", 10), item("b", 20)], [], 5);
    answers.albums = new Error("No library is being served.");
    await assert.rejects(data.sync(status()), (error) => error === "No library is being served.");
    assert.deepEqual(
      data.ordered.map((i) => i.asset_key[0]),
      ["b", "a"],
    );
    answers.timeline = page([item("c", 30)], [], 6);
    answers.albums = [];
    calls = [];
    await data.sync(status({ library_seq: 6 }));
    assert.deepEqual(commands(), ["timeline 5", "albums"]);
    assert.deepEqual([data.items.size, data.loaded], [3, true]);
  });

  test("reset empties the copy, keeps what the window polled, and refills from 0", async () => {
    const data = new LibraryData();
    answers.timeline = page([item("a", 10)], [], 5);
    answers.albums = [{ album_id: "x" }];
    await data.sync(status({ devices: [{ device_id: "abcdef0123", name: "Pixel 8", desktop_name: null }] }));
    data.health = [];
    data.healthAt = 42;
    let told = 0;
    data.subscribe(() => told++);
    data.reset();
    assert.equal(told, 1);
    assert.deepEqual([data.items.size, data.ordered.length, data.albums.length, data.loaded], [0, 0, 0, false]);
    assert.deepEqual([data.phoneName("abcdef0123"), data.status.library_seq, data.healthAt], ["Pixel 8", 5, 42]);
    calls = [];
    await data.sync(status());
    assert.deepEqual(commands(), ["timeline 0", "albums"]);
  });
});

describe("names", () => {
  test("the shown name: chosen here, else the phone's own, else the start of its id", async () => {
    const data = new LibraryData();
    await data.sync(
      status({
        devices: [
          { device_id: "11111111-aaaa", name: "Pixel 8", desktop_name: "Grandma’s phone" },
          { device_id: "22222222-bbbb", name: "Sam’s iPhone", desktop_name: null },
          { device_id: "33333333-cccc", name: null, desktop_name: null },
        ],
      }),
    );
    assert.deepEqual(
      ["11111111-aaaa", "22222222-bbbb", "33333333-cccc", "44444444-dddd", null].map((id) => data.phoneName(id)),
      ["Grandma’s phone", "Sam’s iPhone", "33333333", "44444444", "Recovered after an index restore"],
    );
  });

  test("a new name is told to the listeners without a fetch, and names are never dropped", async () => {
    const data = new LibraryData();
    await data.sync(status({ devices: [{ device_id: "11111111-aaaa", name: "Pixel 8", desktop_name: null }] }));
    calls = [];
    let told = 0;
    data.subscribe(() => told++);
    await data.sync(status({ devices: [{ device_id: "11111111-aaaa", name: "Pixel 8", desktop_name: "Grandma’s phone" }] }));
    assert.equal(told, 1);
    assert.deepEqual(commands(), []);
    await data.sync(status({ devices: [] }));
    assert.equal(data.phoneName("11111111-aaaa"), "Grandma’s phone");
  });
});

test("dayOf takes the day it was taken, else the PC's local day of its sort time", () => {
  process.env.TZ = "America/Chicago";
  const data = new LibraryData();
  // 2026-11-01T04:30:00Z is still 31 October in Chicago.
  assert.equal(data.dayOf(item("a", 1793507400, { day: null })), "2026-10-31");
  assert.equal(data.dayOf(item("a", 1793507400, { day: "2026-11-01" })), "2026-11-01");
});
