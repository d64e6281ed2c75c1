// Recently removed on recorded answers: the head and tiles, the days left, choosing, restoring,
// deleting now with its question, and when the list is read again.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START, asked, nextPoll, restatus } from "./helpers.mjs";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const key = (n) => n.toString(16).padStart(2, "0").repeat(32);
const HOUR_MS = 3600 * 1000;

/** A `RemovedItem` with its keys in the record's order. */
function removed(n, fields) {
  return {
    asset_key: key(n),
    media_type: "photo",
    sort_ts: 1785000000,
    day: null,
    width: 4032,
    height: 3024,
    duration_s: null,
    thumb: `aaaaaaaaaaaaaa${n.toString(16).padStart(2, "0")}`,
    device_id: "2f9c1d4e-7a3b-4c2d-9e8f-1a2b3c4d5e6f",
    removed_at: "2026-10-30T12:00:00Z",
    delete_after: "2026-11-29T12:00:00Z",
    only_copy: false,
    ...fields,
  };
}

const A = removed(0x14, { day: "2026-07-25", only_copy: true });
const B = removed(0x15, {
  media_type: "video",
  day: "2026-08-02",
  duration_s: 12.5,
  removed_at: "2026-10-21T08:00:00Z",
  delete_after: "2026-11-20T08:00:00Z",
});
const C = removed(0x16, { thumb: null, width: null, height: null, removed_at: "2026-10-04T09:00:00Z", delete_after: "2026-11-03T09:00:00Z" });
const D = removed(0x17, { day: "2026-06-01", only_copy: true, removed_at: "2026-10-03T20:00:00Z", delete_after: "2026-11-02T20:00:00Z" });
const LIST = [A, B, C, D];

/** The family recording with this list in Recently removed; `recently_removed` may wait on a gate. */
class RemovedBackend extends RecordedBackend {
  constructor(list = LIST) {
    super("family-hand-made");
    this.list(list);
    this.gate = null;
  }

  list(items) {
    this.answer("recently_removed", { ok: structuredClone(items) });
  }

  /** Holds every `recently_removed` call until the returned function is called. */
  hold() {
    let open;
    this.gate = new Promise((resolve) => (open = resolve));
    return () => {
      this.gate = null;
      open();
    };
  }

  async call(command, args) {
    if (command === "recently_removed" && this.gate) {
      const gate = this.gate;
      const answer = super.call(command, args);
      await gate;
      return answer;
    }
    return super.call(command, args);
  }
}

const open = (backend, clock = START) => shell.open(backend, { clock });

async function toRemoved(session, tiles = LIST.length) {
  await session.page.locator(".side-nav").getByRole("button", { name: "Recently removed" }).click();
  if (tiles > 0) await session.page.locator(".removed-page .square").nth(tiles - 1).waitFor();
}

const tile = (page, item) => page.locator(`.square[data-key="${item.asset_key}"]`);
const barText = (page) => page.locator(".select-bar-text").innerText();
const pressed = (page) => page.locator(".removed-page .square").evaluateAll((all) => all.map((t) => t.getAttribute("aria-pressed")));
const toastText = (page, text, kind = "info") => page.locator(`#toast.show.${kind}`, { hasText: text }).waitFor();

describe("Recently removed", () => {
  test("the head and tiles: labels, only copies, days left, faded until chosen, and the keyboard", async () => {
    const session = await open(new RemovedBackend());
    const { page } = session;
    await toRemoved(session);
    assert.equal(await page.locator(".removed-page.page.choosing").count(), 1);
    assert.equal(await page.locator(".page-head .sub").innerText(), "4 items · each is deleted for good 30 days after it was removed");
    const tiles = page.locator(".removed-page .square");
    assert.deepEqual(
      await tiles.evaluateAll((all) => all.map((t) => [t.getAttribute("aria-label"), t.querySelector(".badge.left").textContent])),
      [
        ["Photo, Saturday 25 July", "28 days left"],
        ["Video, Sunday 2 August", "18 days left"],
        ["Photo", "Last day"],
        ["Photo, Monday 1 June", "Last day"],
      ],
    );
    assert.deepEqual(await page.locator(".badge.only").evaluateAll((all) => all.map((b) => b.closest(".square").dataset.key)), [A.asset_key, D.asset_key]);
    assert.equal(await tile(page, A).locator(".badge.only").innerText(), "Only copy");
    assert.equal(await tile(page, A).locator(".badge.only").getAttribute("title"), "Its phone freed up the space: this PC has the only copy");
    assert.equal(
      await tile(page, A).locator("img").getAttribute("src"),
      `http://glimmerbox.localhost/removed-thumb/${A.asset_key}?v=${A.thumb}`,
    );
    assert.equal(await tile(page, A).locator("img").getAttribute("loading"), "lazy");
    assert.equal(await tile(page, C).locator("img").count(), 0);
    assert.equal(await barText(page), "Click items to choose them. Restore puts them back in the timeline and their albums.");
    assert.equal(await page.getByRole("button", { name: "Restore" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Delete now…" }).isDisabled(), true);

    const filter = (item) => tile(page, item).locator("img").evaluate((img) => getComputedStyle(img).filter);
    assert.equal(await filter(A), "saturate(0.55)");
    await tile(page, A).click();
    assert.equal(await filter(A), "none");
    assert.deepEqual(await pressed(page), ["true", "false", "false", "false"]);

    // Tiles are buttons: Enter chooses the focused one, which keeps the focus through the redraw.
    await tile(page, B).focus();
    await page.keyboard.press("Enter");
    await page.locator(".select-bar-text", { hasText: "2 items chosen" }).waitFor();
    assert.deepEqual(await pressed(page), ["true", "true", "false", "false"]);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-key")), B.asset_key);
    assert.equal(await page.getByRole("button", { name: "Restore 2 items" }).isDisabled(), false);
    await shot(page, "removed-select");
    await session.close();
  });

  test("days left: 36 hours before reads 2 days, 20 hours before and after it the last day", async () => {
    const at = Date.parse(A.delete_after);
    for (const [offset, expected] of [
      [-36 * HOUR_MS, "2 days left"],
      [-20 * HOUR_MS, "Last day"],
      [HOUR_MS, "Last day"],
    ]) {
      const session = await open(new RemovedBackend([A]), new Date(at + offset));
      await toRemoved(session, 1);
      assert.equal(await tile(session.page, A).locator(".badge.left").innerText(), expected, String(offset));
      await session.close();
    }
  });

  test("a delete_after that isn't a time gives an empty badge", async () => {
    const list = [removed(0x21, { delete_after: "2026-11-31T12:00:00Z" }), removed(0x22, { delete_after: "in a month" })];
    const session = await open(new RemovedBackend(list));
    await toRemoved(session, 2);
    assert.deepEqual(await session.page.locator(".badge.left").allTextContents(), ["", ""]);
    await session.close();
  });

  test("“Choose all” chooses every tile and turns into “Choose none”", async () => {
    const session = await open(new RemovedBackend());
    const { page } = session;
    await toRemoved(session);
    await page.getByRole("button", { name: "Choose all" }).click();
    assert.deepEqual(await pressed(page), ["true", "true", "true", "true"]);
    assert.equal(await barText(page), "4 items chosen");
    await page.getByRole("button", { name: "Choose none" }).click();
    assert.deepEqual(await pressed(page), ["false", "false", "false", "false"]);
    assert.equal(await page.getByRole("button", { name: "Choose all" }).count(), 1);
    await session.close();
  });

  test("Restore: a failure keeps the selection; success says so, clears it and reads the list again", async () => {
    const backend = new RemovedBackend();
    const session = await open(backend);
    const { page } = session;
    await toRemoved(session);
    await tile(page, C).click();
    await tile(page, A).click();
    backend.answer("restore_items", { error: "the library was disconnected on the desktop" });
    await page.getByRole("button", { name: "Restore 2 items" }).click();
    await toastText(page, "the library was disconnected on the desktop", "error");
    assert.equal(await barText(page), "2 items chosen");

    backend.answer("restore_items", { ok: 2 });
    backend.list([B, D]);
    restatus(backend, (s) => (s.library_seq += 1));
    const reads = session.calls("recently_removed").length;
    await page.getByRole("button", { name: "Restore 2 items" }).click();
    await toastText(page, "Restored 2 items: back in the timeline and their albums.");
    await tile(page, A).waitFor({ state: "detached" });
    assert.deepEqual(session.calls("restore_items")[1].args, { assetKeys: [C.asset_key, A.asset_key] });
    assert.equal(session.calls("recently_removed").length, reads + 1);
    assert.equal(await page.locator(".removed-page .square").count(), 2);
    assert.equal(await barText(page), "Click items to choose them. Restore puts them back in the timeline and their albums.");
    await session.close();
  });

  test("the “Delete now” question: its wording by how many are chosen and how many are only copies", async () => {
    const session = await open(new RemovedBackend());
    const { page } = session;
    await toRemoved(session);
    const cases = [
      [[B], "Delete 1 item for good?", "Its files are deleted from this PC now, and this can’t be undone. A phone that still has it keeps it."],
      [[A], "Delete 1 item for good?", "Its files are deleted from this PC now, and this can’t be undone. It isn’t on a phone any more either."],
      [[B, C], "Delete 2 items for good?", "Their files are deleted from this PC now, and this can’t be undone. Phones that still have them keep them."],
      [[A, D], "Delete 2 items for good?", "Their files are deleted from this PC now, and this can’t be undone. They aren’t on a phone any more either."],
      [[A, B], "Delete 2 items for good?", "Their files are deleted from this PC now, and this can’t be undone. 1 of them isn’t on a phone any more either."],
      [[A, B, D], "Delete 3 items for good?", "Their files are deleted from this PC now, and this can’t be undone. 2 of them aren’t on a phone any more either."],
    ];
    for (const [chosen, title, note] of cases) {
      for (const item of chosen) await tile(page, item).click();
      await page.getByRole("button", { name: "Delete now…" }).click();
      const question = page.getByRole("alertdialog", { name: title });
      await question.waitFor();
      assert.equal(await question.locator("strong").innerText(), title);
      assert.equal(await question.locator(".muted").innerText(), note);
      assert.equal(await question.getByRole("button", { name: `Delete ${title.slice(7, -10)}` }).count(), 1);
      // Choosing another tile closes the question; "Keep them" closes it too.
      await question.getByRole("button", { name: "Keep them" }).click();
      await question.waitFor({ state: "detached" });
      for (const item of chosen) await tile(page, item).click();
    }
    await tile(page, A).click();
    await page.getByRole("button", { name: "Delete now…" }).click();
    await page.getByRole("alertdialog").waitFor();
    await tile(page, B).click();
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    await session.close();
  });

  test("Delete now: gone for good, and the list is read at once although the change number stays", async () => {
    const backend = new RemovedBackend();
    const session = await open(backend);
    const { page } = session;
    await toRemoved(session);
    await tile(page, B).click();
    await tile(page, A).click();
    await page.getByRole("button", { name: "Delete now…" }).click();

    backend.answer("delete_removed_now", { error: "database error: disk I/O error" });
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete 2 items" }).click();
    await toastText(page, "database error: disk I/O error", "error");
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    assert.equal(await barText(page), "2 items chosen");

    backend.answer("delete_removed_now", { ok: { items: 2, files: 2 } });
    backend.list([C, D]);
    const seq = backend.recorded("status").library_seq;
    const reads = session.calls("recently_removed").length;
    await page.getByRole("button", { name: "Delete now…" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete 2 items" }).click();
    await toastText(page, "Deleted 2 items for good.");
    await tile(page, A).waitFor({ state: "detached" });
    assert.deepEqual(session.calls("delete_removed_now")[1].args, { assetKeys: [B.asset_key, A.asset_key] });
    assert.equal(session.calls("recently_removed").length, reads + 1);
    assert.equal(backend.recorded("status").library_seq, seq);
    assert.equal(await page.locator(".page-head .sub").innerText(), "2 items · each is deleted for good 30 days after it was removed");
    assert.equal(await barText(page), "Click items to choose them. Restore puts them back in the timeline and their albums.");

    await tile(page, C).click();
    await tile(page, D).click();
    await page.getByRole("button", { name: "Delete now…" }).click();
    await page.getByRole("alertdialog").waitFor();
    await shot(page, "removed-delete");
    await session.close();
  });

  test("a chosen item that leaves the list elsewhere leaves the selection at the next read", async () => {
    const backend = new RemovedBackend();
    const session = await open(backend);
    const { page } = session;
    await toRemoved(session);
    await tile(page, A).click();
    await tile(page, B).click();
    backend.list([B, C, D]);
    restatus(backend, (s) => (s.library_seq += 1));
    await nextPoll(session);
    await tile(page, A).waitFor({ state: "detached" });
    assert.equal(await barText(page), "1 item chosen");
    assert.deepEqual(await pressed(page), ["true", "false", "false"]);
    await session.close();
  });

  test("one read at a time: an update while the list is being read starts no other", async () => {
    const backend = new RemovedBackend();
    const session = await open(backend);
    const { page } = session;
    const release = backend.hold();
    await page.locator(".side-nav").getByRole("button", { name: "Recently removed" }).click();
    await asked(session, "recently_removed", 1);
    const timeline = backend.recorded("timeline");
    const extra = { ...timeline.items[0], asset_key: key(0x30), sort_ts: timeline.items[0].sort_ts - 1 };
    backend.answer("timeline", { ok: { items: [extra], removed: [], next: 121 } });
    restatus(backend, (s) => (s.library_seq = 121));
    await nextPoll(session);
    // The sidebar is drawn from the library copy's change just before the page's update, which
    // finds the read still under way and starts no other.
    await page.getByText("9 items in the library").waitFor();
    assert.equal(session.calls("recently_removed").length, 1);
    release();
    await page.locator(".removed-page .square").nth(3).waitFor();
    await session.close();
  });

  test("the select bar stays at the top of the page while a long list scrolls", async () => {
    const list = Array.from({ length: 60 }, (_, i) => removed(0x40 + i, {}));
    const session = await open(new RemovedBackend(list));
    const { page } = session;
    await toRemoved(session, list.length);
    const pageBox = await page.locator(".removed-page").boundingBox();
    await page.locator(".removed-page").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator(".removed-page .square").last().scrollIntoViewIfNeeded();
    const bar = await page.locator(".select-bar").boundingBox();
    assert.ok(bar.y >= pageBox.y && bar.y < pageBox.y + 40, `bar at ${bar.y}, page at ${pageBox.y}`);
    assert.ok(await page.locator(".removed-page").evaluate((el) => el.scrollTop > 0));
    await session.close();
  });

  test("an empty list: “Nothing removed” with its text", async () => {
    const session = await open(new RemovedBackend([]));
    const { page } = session;
    await toRemoved(session, 0);
    await page.getByRole("heading", { name: "Nothing removed" }).waitFor();
    assert.equal(
      await page.locator(".empty p").innerText(),
      "Items you remove from the library wait here for 30 days, so they can be put back as they were.",
    );
    assert.equal(await page.locator(".page-head .sub").innerText(), "Removed items wait here for 30 days.");
    assert.equal(await page.locator(".select-bar").count(), 0);
    await session.close();
  });
});
