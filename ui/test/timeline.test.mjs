// The Timeline page in Chromium on recorded answers: header, headers and tiles, filters, rail,
// choosing, the drive away and the empty library, and on generated answers the drawing band,
// anchoring and a removal that outlasts its question.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START, asked, nextPoll, restatus } from "./helpers.mjs";
import { LibraryBackend } from "./library_backend.mjs";
import { Shell, shot } from "./shell.mjs";
import { BIRTHDAYS, GRANDMA, ITEMS, K, afterScroll, allKeys, scrollTimeline, tileOf, until } from "./timeline_page.mjs";
import { OVERDRAW, VIEW_KEY, layout } from "../timeline.js";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const open = (backend, options = {}) => shell.open(backend, { clock: START, ...options });
const ALL = ITEMS.map((item) => item.asset_key);
const keysWhere = (match) => ITEMS.filter(match).map((item) => item.asset_key);

/** Opens the page with a stored view (or a stored text) put in place before it loads. */
async function openWithView(backend, stored, options = {}) {
  const session = await open(backend, { ...options, load: false });
  await session.context.addInitScript(
    ([key, text]) => {
      if (!sessionStorage.getItem("stored")) {
        sessionStorage.setItem("stored", "yes");
        localStorage.setItem(key, text);
      }
    },
    [VIEW_KEY, stored],
  );
  await session.page.goto(`${shell.origin}/index.html`);
  return session;
}

const sub = (page) => page.locator(".timeline-page .page-head .sub").innerText();
const firstTile = (page) => page.locator(".tile").first().waitFor();

describe("header, headers and tiles", () => {
  test("the header counts the library, and says so while the first load runs", async () => {
    const backend = new LibraryBackend();
    const release = backend.hold("timeline");
    const session = await open(backend);
    const { page } = session;
    await asked(session, "timeline", 1);
    assert.equal(await sub(page), "Loading the library…");
    assert.equal(await page.locator(".filter-bar").isHidden(), true);
    release();
    await firstTile(page);
    assert.equal(await sub(page), "18 photos and videos from 2 phones · 2024 – 2026");
    assert.deepEqual(await page.locator(".page-head .actions button").allInnerTexts(), ["Select", "Pair a phone"]);
    await page.getByRole("button", { name: "Videos" }).click();
    assert.equal(await sub(page), "4 of 18 photos and videos shown");
    await shot(page, "timeline-videos");
    await session.close();
  });

  test("month and day headers, tile labels and badges", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await firstTile(page);
    const heads = await page
      .locator(".tl-month, .tl-day")
      .evaluateAll((els) => els.slice(0, 4).map((el) => [...el.children].map((c) => c.textContent)));
    assert.deepEqual(heads, [
      ["October 2026", "14 items"],
      ["Saturday 31 October", "Sam’s iPhone · 1 item"],
      ["Friday 30 October", "Grandma’s phone · 1 item"],
      ["Thursday 29 October", "Sam’s iPhone · 1 item"],
    ]);
    // Captured at 23:30 on 31 October in New York: its own day, whatever the PC's zone.
    assert.equal(await page.locator(`.tile[data-key="${K("a1")}"]`).getAttribute("aria-label"), "Photo, Saturday 31 October");
    assert.equal(await page.locator(`.tile[data-key="${K("a1")}"] img`).getAttribute("decoding"), "async");
    assert.equal(await (await tileOf(page, K("b0"))).getAttribute("aria-label"), "Photo, Saturday 14 June 2025");
    const recovered = page.locator(".tl-day", { hasText: "Recovered after an index restore" });
    assert.equal(await recovered.locator(".who").innerText(), "Recovered after an index restore · 1 item");
    const badges = async (pair) => (await tileOf(page, K(pair))).locator(".badge").allInnerTexts();
    assert.deepEqual(await badges("a3"), ["LIVE"]);
    assert.deepEqual(await badges("a4"), ["0:42"]);
    assert.deepEqual(await badges("ae"), ["Video"]);
    assert.deepEqual(await badges("aa"), ["PC only"]);
    assert.equal(
      await page.locator(`.tile[data-key="${K("aa")}"] .badge.pc`).getAttribute("title"),
      "Its phone freed up space: this PC has the only copy",
    );
    assert.deepEqual(await badges("a1"), []);
    await session.close();
  });

  test("a tile without a thumbnail shows its name as text and opens the file elsewhere", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await firstTile(page);
    const plain = await tileOf(page, K("a7"));
    assert.equal(await plain.getAttribute("class"), "tile plain");
    assert.equal(await plain.locator("img").count(), 0);
    assert.equal(await plain.locator(".tile-name").innerText(), '<img src=x onerror="window.__pwned=1">.HEIC');
    await plain.locator(".tile-open").click();
    await page.locator("#toast.show", { hasText: "Opening a copy…" }).waitFor();
    await asked(session, "open_elsewhere", 1);
    assert.deepEqual(session.calls("open_elsewhere")[0].args, { assetKey: K("a7"), n: 0 });
    assert.equal(await page.locator(".viewer").count(), 0);
    // An item whose record has no files says so instead.
    await (await tileOf(page, K("ac"))).locator(".tile-open").click();
    await page.locator("#toast.show.error", { hasText: "This item has no file to open." }).waitFor();
    assert.equal(session.calls("open_elsewhere").length, 1);
    await session.close();
  });
});

describe("filters", () => {
  test("each kind shows exactly its items, with its segment pressed", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await firstTile(page);
    const cases = [
      ["Photos", keysWhere((i) => i.media_type === "photo" && !i.screenshot)],
      ["Videos", keysWhere((i) => i.media_type === "video")],
      ["Live Photos", keysWhere((i) => i.media_type === "live_photo")],
      ["Screenshots", keysWhere((i) => i.screenshot)],
      ["Everything", ALL],
    ];
    for (const [label, expected] of cases) {
      await page.getByRole("button", { name: label, exact: true }).click();
      assert.deepEqual(await allKeys(page), expected, label);
      const pressed = await page.locator(".segment").evaluateAll((els) => els.map((el) => [el.textContent, el.getAttribute("aria-pressed")]));
      for (const [text, state] of pressed) assert.equal(state, String(text === label), `${label}: ${text}`);
    }
    // A screen recording is a video and a screenshot both.
    assert.ok(cases[1][1].includes(K("ae")) && cases[3][1].includes(K("ae")));
    await session.close();
  });

  test("the phone list is sorted by name and its choice outlives a reload and its last item", async () => {
    const backend = new LibraryBackend();
    const session = await open(backend);
    const { page } = session;
    await firstTile(page);
    const phone = page.getByRole("combobox", { name: "Phone" });
    assert.deepEqual(await phone.locator("option").allInnerTexts(), ["All phones", "Grandma’s phone", "Sam’s iPhone"]);
    await phone.selectOption(GRANDMA);
    assert.deepEqual(await allKeys(page), keysWhere((i) => i.device_id === GRANDMA));
    assert.equal(
      await page.evaluate((key) => localStorage.getItem(key), VIEW_KEY),
      `{"phone":"${GRANDMA}","kind":"all","onlyPc":false,"oldestFirst":false}`,
    );
    // Reloaded on a library that no longer has any of that phone's items.
    const timeline = structuredClone(backend.answers.timeline);
    timeline.ok.items = timeline.ok.items.filter((i) => i.device_id !== GRANDMA);
    backend.answer("timeline", timeline);
    await page.reload();
    await page.getByRole("heading", { name: "Nothing to show" }).waitFor();
    assert.equal(await phone.inputValue(), GRANDMA);
    assert.equal(await phone.locator("option:checked").innerText(), "Grandma’s phone");
    await session.close();
  });

  test("“Only on this PC” and “Oldest first”", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await firstTile(page);
    const onlyPc = page.getByRole("button", { name: "Only on this PC" });
    await onlyPc.click();
    assert.equal(await onlyPc.getAttribute("aria-pressed"), "true");
    assert.deepEqual(await allKeys(page), keysWhere((i) => i.freed));
    await onlyPc.click();
    await page.getByRole("button", { name: "Oldest first" }).click();
    assert.deepEqual(await allKeys(page), [...ALL].reverse());
    assert.deepEqual(await page.locator(".year-rail .year").allInnerTexts(), ["2024", "2025", "2026"]);
    assert.equal(await sub(page), "18 photos and videos from 2 phones · 2024 – 2026");
    await session.close();
  });

  test("a view that matches nothing, and “Show everything”, which keeps the order", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await firstTile(page);
    await page.getByRole("button", { name: "Oldest first" }).click();
    await page.getByRole("button", { name: "Live Photos" }).click();
    await page.getByRole("button", { name: "Only on this PC" }).click();
    await page.getByRole("heading", { name: "Nothing to show" }).waitFor();
    assert.equal(await page.locator(".timeline-scroll").isHidden(), true);
    assert.equal(await page.locator(".year-rail").isHidden(), true);
    assert.equal(await sub(page), "0 of 18 photos and videos shown");
    await shot(page, "timeline-nothing-to-show");
    await page.getByRole("button", { name: "Show everything" }).click();
    assert.equal(
      await page.evaluate((key) => localStorage.getItem(key), VIEW_KEY),
      '{"phone":null,"kind":"all","onlyPc":false,"oldestFirst":true}',
    );
    assert.deepEqual(await allKeys(page), [...ALL].reverse());
    await session.close();
  });

  test("a stored view that isn't one starts as everything; a storage that throws leaves the page working", async () => {
    for (const stored of ["not json", '{"phone":5,"kind":"panorama","onlyPc":"yes","oldestFirst":1}', "[1,2]", "null"]) {
      const session = await openWithView(new LibraryBackend(), stored);
      const { page } = session;
      await firstTile(page);
      assert.equal(await page.getByRole("button", { name: "Everything" }).getAttribute("aria-pressed"), "true", stored);
      assert.equal(await page.getByRole("button", { name: "Oldest first" }).getAttribute("aria-pressed"), "false", stored);
      assert.equal(await sub(page), "18 photos and videos from 2 phones · 2024 – 2026", stored);
      await session.close();
    }
    const session = await open(new LibraryBackend(), { storage: "throws" });
    const { page } = session;
    await firstTile(page);
    await page.getByRole("button", { name: "Live Photos" }).click();
    assert.deepEqual(await allKeys(page), [K("a3")]);
    await session.close();
  });
});

describe("rail", () => {
  test("years in order, the active year's months, jumps and marks that follow the scroll", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await firstTile(page);
    const rail = page.locator(".year-rail");
    assert.deepEqual(await rail.locator(".year").allInnerTexts(), ["2026", "2025", "2024"]);
    const labels = () => rail.locator("button").evaluateAll((els) => els.map((el) => [el.getAttribute("aria-label"), el.classList.contains("on")]));
    assert.deepEqual(await labels(), [
      ["Jump to 2026", true],
      ["Jump to October 2026", true],
      ["Jump to September 2026", false],
      ["Jump to 2025", false],
      ["Jump to 2024", false],
    ]);
    await page.getByRole("button", { name: "Oldest first" }).click();
    const headerTop = async (text) => {
      const [header, scroller] = await Promise.all([
        page.locator(".tl-month", { hasText: text }).first().boundingBox(),
        page.locator(".timeline-scroll").boundingBox(),
      ]);
      return header.y - scroller.y;
    };
    await afterScroll(page, () => rail.getByRole("button", { name: "Jump to 2025" }).click());
    assert.ok(Math.abs(await headerTop("June 2025")) < 1);
    assert.deepEqual(await labels(), [
      ["Jump to 2024", false],
      ["Jump to 2025", true],
      ["Jump to June 2025", true],
      ["Jump to 2026", false],
    ]);
    await afterScroll(page, () => rail.getByRole("button", { name: "Jump to 2026" }).click());
    assert.ok(Math.abs(await headerTop("September 2026")) < 1);
    assert.deepEqual((await labels()).slice(2), [
      ["Jump to 2026", true],
      ["Jump to September 2026", true],
      ["Jump to October 2026", false],
    ]);
    await afterScroll(page, () => rail.getByRole("button", { name: "Jump to October 2026" }).click());
    assert.ok(Math.abs(await headerTop("October 2026")) < 1);
    assert.deepEqual((await labels()).slice(3), [
      ["Jump to September 2026", false],
      ["Jump to October 2026", true],
    ]);
    await session.close();
  });
});

describe("choosing", () => {
  const choose = async (page, pairs) => {
    for (const pair of pairs) await (await tileOf(page, K(pair))).click();
  };

  test("choosing by click and by Enter, then adding to an album that held one of them", async () => {
    const backend = new LibraryBackend();
    const session = await open(backend);
    const { page } = session;
    await firstTile(page);
    await page.getByRole("button", { name: "Select" }).click();
    assert.equal(await sub(page), "Click photos and videos to choose them.");
    assert.equal(await page.getByRole("button", { name: "Add to album…" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Remove from library…" }).isDisabled(), true);
    await choose(page, ["a1", "a2", "a3"]);
    await page.locator(`.tile[data-key="${K("a4")}"]`).focus();
    await page.keyboard.press("Enter");
    assert.equal(await sub(page), "4 items chosen");
    assert.equal(await page.locator(".tile.selected").count(), 4);
    assert.equal(await page.locator(".viewer").count(), 0);
    await shot(page, "timeline-choosing");
    const polls = session.calls("status").length;
    await page.getByRole("button", { name: "Add to album…" }).click();
    await page.getByRole("button", { name: /^Birthdays/ }).click();
    await page.locator("#toast.show", { hasText: "Added 3 items to “Birthdays” (the rest were already in it)." }).waitFor();
    assert.deepEqual(session.calls("add_to_album")[0].args, { albumId: BIRTHDAYS, assetKeys: ["a1", "a2", "a3", "a4"].map(K) });
    await page.getByRole("heading", { name: "Timeline" }).waitFor();
    assert.ok(session.calls("status").length > polls, "refreshed");
    assert.equal(await page.locator(".tile.selected").count(), 0);
    assert.equal(await page.locator(".timeline-page.choosing").count(), 0);
    await session.close();
  });

  test("removing asks with the partial only-copy wording; cancelling keeps the choice", async () => {
    const backend = new LibraryBackend();
    const session = await open(backend);
    const { page } = session;
    await firstTile(page);
    await page.getByRole("button", { name: "Select" }).click();
    await choose(page, ["a9", "aa"]);
    await page.getByRole("button", { name: "Remove from library…" }).click();
    const dialog = page.getByRole("dialog", { name: "Remove 2 items from the library?" });
    assert.equal(
      await dialog.locator(".notice.warn").innerText(),
      "1 item of these is only on this PC: the phone already freed up the space. After the 30 days there’s no other copy.",
    );
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await dialog.count(), 0);
    assert.equal(await sub(page), "2 items chosen");
    assert.equal(session.calls("remove_items").length, 0);

    await page.getByRole("button", { name: "Remove from library…" }).click();
    restatus(backend, (s) => (s.library_seq = 121));
    backend.answer("timeline", { ok: { items: [], removed: [K("a9"), K("aa")], next: 121 } });
    await dialog.getByRole("button", { name: "Remove 2 items" }).click();
    await page.locator("#toast.show", { hasText: "Removed 2 items. They wait in Recently removed for 30 days." }).waitFor();
    assert.deepEqual(session.calls("remove_items")[0].args, { assetKeys: [K("a9"), K("aa")] });
    await page.getByRole("heading", { name: "Timeline" }).waitFor();
    await until(page, () => document.querySelector(".sub").textContent.startsWith("16 photos"));
    const left = await allKeys(page);
    assert.equal(left.includes(K("a9")) || left.includes(K("aa")), false);
    assert.equal(left.length, 16);
    await session.close();
  });

  test("changing the view while choosing keeps hidden keys chosen and counted", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await firstTile(page);
    await page.getByRole("button", { name: "Select" }).click();
    await choose(page, ["a1", "a4"]);
    await page.getByRole("button", { name: "Videos" }).click();
    assert.equal(await sub(page), "2 items chosen");
    assert.equal(await page.locator(`.tile[data-key="${K("a1")}"]`).count(), 0);
    assert.equal(await page.locator(`.tile[data-key="${K("a4")}"].selected`).count(), 1);
    await page.getByRole("button", { name: "Everything" }).click();
    assert.equal(await page.locator(`.tile[data-key="${K("a1")}"].selected`).count(), 1);
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.locator(".tile.selected").count(), 0);
    await session.close();
  });

  test("a dialog closed during its removal: the choosing ends once it is done, and stays when it fails", async () => {
    for (const fails of [false, true]) {
      const backend = new LibraryBackend();
      if (fails) backend.answer("remove_items", { error: "the library isn't open" });
      const release = backend.hold("remove_items");
      const session = await open(backend);
      const { page } = session;
      await firstTile(page);
      await page.getByRole("button", { name: "Select" }).click();
      await choose(page, ["a1", "a2"]);
      await page.getByRole("button", { name: "Remove from library…" }).click();
      await page.getByRole("button", { name: "Remove 2 items" }).click();
      await asked(session, "remove_items", 1);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".modal-backdrop").count(), 0);
      assert.equal(await sub(page), "2 items chosen");
      if (!fails) {
        restatus(backend, (s) => (s.library_seq = 121));
        backend.answer("timeline", { ok: { items: [], removed: [K("a1"), K("a2")], next: 121 } });
      }
      release();
      if (fails) {
        await page.locator("#toast.show.error", { hasText: "the library isn't open" }).waitFor();
        assert.equal(await sub(page), "2 items chosen");
        assert.equal(await page.locator(".tile.selected").count(), 2);
      } else {
        await page.locator("#toast.show", { hasText: "Removed 2 items." }).waitFor();
        await page.getByRole("heading", { name: "Timeline" }).waitFor();
        await until(page, () => document.querySelector(".sub").textContent.startsWith("16 photos"));
      }
      await session.close();
    }
  });
});

describe("library states", () => {
  test("the drive away: banner and empty state together, then back to the timeline", async () => {
    const backend = new LibraryBackend();
    const session = await open(backend);
    const { page } = session;
    await firstTile(page);
    restatus(backend, (s) => {
      s.library_link = { state: "away", since: "2026-11-02T10:29:00Z", reason: "the drive was unplugged" };
      s.library_seq = null;
    });
    await nextPoll(session);
    await page.getByRole("heading", { name: "Plug in the library’s drive" }).waitFor();
    assert.equal(
      await page.locator(".banner").innerText(),
      "Library drive not connected. Nothing is written anywhere else. The library opens by itself when the drive is back.",
    );
    assert.deepEqual(await page.locator(".timeline-page .empty p").allInnerTexts(), [
      "It was /media/family/PHOTOS last time; any mount point works.",
      "Phones keep their photos meanwhile and try again on their own.",
    ]);
    assert.equal(await page.locator(".filter-bar").isHidden(), true);
    assert.equal(await page.locator(".timeline-scroll").isHidden(), true);
    assert.equal(await sub(page), "18 photos and videos from 2 phones · 2024 – 2026");
    await shot(page, "timeline-drive-away");
    restatus(backend, (s) => {
      s.library_link = { state: "connected" };
      s.library_seq = 120;
    });
    await nextPoll(session);
    await firstTile(page);
    assert.equal(await page.locator(".banner").isHidden(), true);
    assert.equal(await page.locator(".filter-bar").isVisible(), true);
    assert.equal(await page.locator(`.tile[data-key="${K("a1")}"]`).count(), 1);
    await session.close();
  });

  test("an empty library: “No photos yet”, whose “Pair a phone” goes to Phones & library", async () => {
    const backend = new LibraryBackend();
    backend.answer("timeline", { ok: { items: [], removed: [], next: 120 } });
    const session = await open(backend);
    const { page } = session;
    await page.getByRole("heading", { name: "No photos yet" }).waitFor();
    assert.equal(await page.locator('.timeline-page .empty img[src="vault.png"]').getAttribute("alt"), "");
    assert.equal(await page.locator(".filter-bar").isHidden(), true);
    assert.equal(await page.getByRole("button", { name: "Select" }).count(), 0);
    await shot(page, "timeline-no-photos-yet");
    await page.locator(".timeline-page .empty").getByRole("button", { name: "Pair a phone" }).click();
    await page.locator(".nav-link.on", { hasText: "Phones & library" }).waitFor();
    await session.close();
  });

  test("screenshot of the timeline", async () => {
    const session = await open(new LibraryBackend());
    await firstTile(session.page);
    await shot(session.page, "timeline");
    await session.close();
  });
});

// ---------------------------------------------------------------------------------------------
// Generated answers

/** A seeded library of `count` items over `days` days, newest first, with mixed proportions. */
function generated(count, { seed = 7, newestTs = 1_793_000_000, days = 3650 } = {}) {
  let state = seed;
  const next = () => {
    state = (state * 1_103_515_245 + 12_345) % 2_147_483_648;
    return state / 2_147_483_648;
  };
  const shapes = [
    [4032, 3024],
    [3024, 4032],
    [1920, 1080],
    [1080, 1920],
    [1000, 1000],
    [5000, 1200],
  ];
  const span = days * 86_400;
  const items = [];
  for (let i = 0; i < count; i++) {
    const ts = newestTs - Math.floor((span * i) / count) - Math.floor(next() * 600);
    const [width, height] = shapes[Math.floor(next() * shapes.length)];
    items.push({
      asset_key: (seed * 1_000_000 + i).toString(16).padStart(64, "0"),
      media_type: "photo",
      sort_ts: ts,
      day: new Date(ts * 1000).toISOString().slice(0, 10),
      width,
      height,
      duration_s: null,
      thumb: Math.floor(next() * 2 ** 48).toString(16).padStart(16, "0"),
      device_id: null,
      screenshot: false,
      freed: false,
    });
  }
  return items;
}

/** Records in the page every tile it ever draws, from before the page's first paint. */
function recordDrawnTiles() {
  window.__drawn = new Set();
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        for (const tile of node.matches(".tile") ? [node] : node.querySelectorAll(".tile")) {
          window.__drawn.add(tile.getAttribute("data-key"));
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

describe("a large library", () => {
  test("only the band around the visible part is drawn, and only its thumbnails are asked for", async () => {
    const items = generated(20_000);
    const backend = new LibraryBackend();
    backend.answer("timeline", { ok: { items, removed: [], next: 120 } });
    const session = await open(backend, { load: false });
    const { page } = session;
    await session.context.addInitScript(recordDrawnTiles);
    await page.goto(`${shell.origin}/index.html`);
    await firstTile(page);
    const width = await page.locator(".timeline-scroll").evaluate((el) => el.clientWidth - 8);
    const { blocks, height } = layout(items, width);
    const client = await page.locator(".timeline-scroll").evaluate((el) => el.clientHeight);
    for (const at of [0, Math.floor(height / 2), height]) {
      await scrollTimeline(page, at);
      const scrollTop = await page.locator(".timeline-scroll").evaluate((el) => el.scrollTop);
      const top = scrollTop - OVERDRAW;
      const bottom = scrollTop + client + OVERDRAW;
      const drawn = await page
        .locator(".timeline-canvas > *")
        // Layout positions: the style's own text rounds large numbers to six digits.
        .evaluateAll((els) => els.map((el) => [el.offsetTop, el.offsetHeight]).sort((a, b) => a[0] - b[0]));
      const wanted = blocks.filter((b) => b.y + b.height >= top && b.y <= bottom).map((b) => [b.y, b.height]);
      assert.deepEqual(drawn, wanted, `at ${at}`);
      const tiles = await page.locator(".tile").count();
      assert.ok(tiles > 0 && tiles < items.length / 20, `${tiles} tiles at ${at}`);
      const everDrawn = await page.evaluate(() => [...window.__drawn]);
      const thumbs = () => backend.log.filter((e) => e.media?.startsWith("/thumb/")).map((e) => e.media.slice(7));
      while (thumbs().length < everDrawn.length) await new Promise((resolve) => setTimeout(resolve, 20));
      assert.deepEqual(new Set(thumbs()), new Set(everDrawn));
      assert.equal(thumbs().length, everDrawn.length);
    }
    await session.close();
  });

  test("tiles reused for other items show only those items; a scroll that outruns the band draws the visible part, its pictures once it rests", async () => {
    // Every kind of tile mixed, so that a row released by one item is filled again by another.
    const items = generated(6_000).map((item, i) => {
      if (i % 17 === 3) return { ...item, thumb: null, name: `IMG_${i}.HEIC` };
      if (i % 7 === 1) return { ...item, media_type: "live_photo" };
      if (i % 11 === 2) return { ...item, media_type: "video", duration_s: i % 2 === 0 ? 42 : null };
      if (i % 13 === 5) return { ...item, freed: true };
      return item;
    });
    const byKey = new Map(items.map((item) => [item.asset_key, item]));
    const backend = new LibraryBackend();
    backend.answer("timeline", { ok: { items, removed: [], next: 120 } });
    const session = await open(backend);
    const { page } = session;
    await firstTile(page);
    const client = await page.locator(".timeline-scroll").evaluate((el) => el.clientHeight);
    await page.evaluate(() => {
      window.__tiles = () =>
        [...document.querySelectorAll(".timeline-canvas .tile")].map((tile) => ({
          key: tile.getAttribute("data-key"),
          className: tile.className,
          src: tile.querySelector("img")?.getAttribute("src") ?? null,
          name: tile.querySelector(".tile-name")?.textContent ?? null,
          badges: [...tile.querySelectorAll(".badge")].map((b) => b.textContent),
          top: tile.parentElement.offsetTop,
          rising: tile.getAnimations().length > 0,
        }));
    });
    const drawnTiles = () => page.evaluate(() => window.__tiles());
    const expected = (item) => [
      ...(item.media_type === "live_photo" ? ["LIVE"] : []),
      ...(item.freed ? ["PC only"] : []),
      ...(item.media_type === "video" ? [item.duration_s ? "0:42" : "Video"] : []),
    ];
    // A tile drawn while the scroll outruns the band waits for its picture (`waiting`): no
    // address at all, never the one of the item it showed before.
    const check = (tiles, at, waiting = false) => {
      for (const tile of tiles) {
        const item = byKey.get(tile.key);
        assert.equal(tile.className, item.thumb === null ? "tile plain" : "tile", `${at}: ${tile.key}`);
        assert.equal(
          tile.src,
          item.thumb === null || waiting ? null : `http://glimmerbox.localhost/thumb/${item.asset_key}?v=${item.thumb}`,
          `${at}: ${tile.key}`,
        );
        assert.equal(tile.name, item.thumb === null ? item.name : null);
        assert.deepEqual(tile.badges, expected(item), `${at}: ${tile.key}`);
      }
    };
    // Scrolls in a row, each further than the band: from the second on, the paint at the next
    // frame draws the visible part only, without the rise. The tiles are read in that frame,
    // right after the paint (animation frames run in the order they were asked for).
    const outrun = async (y) => {
      await page.evaluate(() => {
        const scroller = document.querySelector(".timeline-scroll");
        window.__scrolled = new Promise((scrolled) =>
          scroller.addEventListener(
            "scroll",
            () => {
              window.__painted = new Promise((painted) => requestAnimationFrame(() => painted(window.__tiles())));
              scrolled();
            },
            { once: true },
          ),
        );
      });
      await page.locator(".timeline-scroll").evaluate((el, at) => (el.scrollTop = at), y);
      await page.evaluate(() => window.__scrolled);
      await page.clock.runFor(20);
      return page.evaluate(() => window.__painted);
    };
    let rises = 0;
    let stills = 0;
    for (let step = 1, last = 0; step <= 6; step++) {
      const y = step * (OVERDRAW + client + 500);
      // The fake clock may have run a further frame since, which filled the band: the scroll
      // then rested, and the next tiles rise in.
      const rested = (await drawnTiles()).some((tile) => tile.top > last + client);
      const tiles = await outrun(y);
      last = y;
      assert.ok(tiles.length > 0, `${y}`);
      for (const tile of tiles) {
        assert.ok(tile.top >= y - 180 - 6 && tile.top <= y + client, `only the visible part at ${y}: ${tile.top}`);
        assert.equal(tile.rising, rested, `rising at ${y}`);
      }
      if (rested) rises++;
      else stills++;
      check(tiles, `outrun ${y}`, true);
    }
    assert.ok(rises > 0 && stills > 0, `${rises} paints with the rise, ${stills} without`);
    await page.clock.runFor(20);
    const settled = await drawnTiles();
    const y = await page.locator(".timeline-scroll").evaluate((el) => el.scrollTop);
    assert.ok(settled.some((tile) => tile.top > y + client + OVERDRAW / 2), "the band is filled once the scroll rests");
    // Every tile drawn has its picture once the scroll rests, those drawn while it outran too.
    check(settled, "settled");
    await scrollTimeline(page, 0);
    check(await drawnTiles(), "back at the top");
    await session.close();
  });

  test("what the user looks at stays in place on a resize and on new items above; at the top new items show", async () => {
    const items = generated(2_000, { days: 180 });
    const backend = new LibraryBackend();
    backend.answer("timeline", { ok: { items, removed: [], next: 120 } });
    // Tiles rise in as they are drawn; measured without that motion.
    const session = await open(backend, { reducedMotion: "reduce" });
    const { page } = session;
    await firstTile(page);
    /** The first tile of the first row that reaches the top, and its offset from the top. */
    const anchor = () =>
      page.locator(".timeline-scroll").evaluate((scroller) => {
        const rows = [...scroller.querySelectorAll(".tl-row")]
          .filter((row) => row.offsetTop + row.offsetHeight >= scroller.scrollTop)
          .sort((a, b) => a.offsetTop - b.offsetTop);
        const tile = rows[0].querySelector(".tile");
        return { key: tile.getAttribute("data-key"), offset: tile.getBoundingClientRect().top - scroller.getBoundingClientRect().top };
      });
    const offsetOf = (key) =>
      page
        .locator(".timeline-scroll")
        .evaluate(
          (scroller, k) => scroller.querySelector(`.tile[data-key="${k}"]`).getBoundingClientRect().top - scroller.getBoundingClientRect().top,
          key,
        );
    const canvasHeight = () => page.locator(".timeline-canvas").evaluate((el) => el.style.height);

    const middle = await page.locator(".timeline-scroll").evaluate((el) => Math.floor(el.scrollHeight / 2) + 37);
    await scrollTimeline(page, middle);
    const before = await anchor();
    const heightBefore = await canvasHeight();
    await page.setViewportSize({ width: 1100, height: 860 });
    await until(page, (h) => document.querySelector(".timeline-canvas").style.height !== h, heightBefore);
    await page.clock.runFor(20);
    assert.ok(Math.abs((await offsetOf(before.key)) - before.offset) <= 1, "after the resize");

    const anchored = await anchor();
    const newer = generated(50, { seed: 9, newestTs: 1_794_000_000, days: 3 });
    restatus(backend, (s) => (s.library_seq = 121));
    backend.answer("timeline", { ok: { items: newer, removed: [], next: 121 } });
    const heightNow = await canvasHeight();
    await nextPoll(session);
    await until(page, (h) => document.querySelector(".timeline-canvas").style.height !== h, heightNow);
    await page.clock.runFor(20);
    assert.ok(Math.abs((await offsetOf(anchored.key)) - anchored.offset) <= 1, "after new items above");

    await scrollTimeline(page, 0);
    const more = generated(50, { seed: 11, newestTs: 1_795_000_000, days: 3 });
    restatus(backend, (s) => (s.library_seq = 122));
    backend.answer("timeline", { ok: { items: more, removed: [], next: 122 } });
    const heightThen = await canvasHeight();
    await nextPoll(session);
    await until(page, (h) => document.querySelector(".timeline-canvas").style.height !== h, heightThen);
    await page.clock.runFor(20);
    assert.equal(await page.locator(".timeline-scroll").evaluate((el) => el.scrollTop), 0);
    assert.equal(await page.locator(".tile").first().getAttribute("data-key"), more[0].asset_key);
    await session.close();
  });
});
