// The Timeline page and the viewer against the real desktop commands (gx-commands) on a copy of
// the "family" fixture library. What the page should show is worked out from the fixture's
// manifest and from the desktop's own answers, never written down here: a changed fixture
// changes the expectations with it. A manifest that doesn't name an item a case needs fails the
// file, saying which.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { readFile, readdir, rename } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { asked, recordToasts, toastShown } from "./helpers.mjs";
import { FIXTURE_DIR, RealBackend, Shell, realBackendMissing, required, shot } from "./shell.mjs";
import { LINUX_TEXTS, bytes, duration, plural } from "../ui.js";
import { VIEW_KEY } from "../timeline.js";
import { allKeys as keysInOrder, tileOf as tileBy } from "./timeline_page.mjs";

// ---------------------------------------------------------------------------------------------
// The fixture, and what it names

const missing = required(realBackendMissing());
const MANIFEST_FILE = path.join(FIXTURE_DIR, "family", "manifest.json");
const FAMILY = existsSync(MANIFEST_FILE) ? JSON.parse(readFileSync(MANIFEST_FILE, "utf8")) : null;
const noFamily = required(FAMILY ? false : `needs the "family" fixture library in ${FIXTURE_DIR}`);
const noEmpty = required(
  existsSync(path.join(FIXTURE_DIR, "empty", "manifest.json")) ? false : `needs the "empty" fixture library in ${FIXTURE_DIR}`,
);

/** The manifest's role of an item, through its aliases. */
const roleName = (manifest, role) => manifest.roles?.[role] ?? role;
/** The asset key of the item with this role, or null when the manifest has none. */
const keyOf = (manifest, role) => manifest.items[roleName(manifest, role)]?.asset_key ?? null;
/** The keys of the items still in the library that their phone freed, so that only this PC holds them. */
const freedKeys = (manifest) =>
  (manifest.freed ?? []).map((role) => keyOf(manifest, role)).filter((key) => key !== null && !(manifest.removed ?? []).includes(key));
const VIDEO_ROLES = ["video_h264", "video_hevc", "audio_only"];

/** False, or fails the file: no fixture, or a role (or count) the manifest lacks. */
function needs({ roles = [], counts = [], freed = false } = {}) {
  if (noFamily) return noFamily;
  const absent = [
    ...roles.filter((role) => keyOf(FAMILY, role) === null).map((role) => `the item "${role}"`),
    ...counts.filter((name) => typeof FAMILY.counts?.[name] !== "number").map((name) => `the count "${name}"`),
    ...(freed && freedKeys(FAMILY).length === 0 ? ["freed items"] : []),
  ];
  return required(absent.length > 0 ? `the family fixture's manifest doesn't name ${absent.join(", ")}` : false);
}

// ---------------------------------------------------------------------------------------------
// Talking to the backend beside the page

/** Asks the backend directly, outside the page's log, so that the page's own calls stay countable. */
async function direct(backend, command, args) {
  const answer = await backend._request({ command, args: args ?? null });
  if ("error" in answer) throw new Error(`${command}: ${answer.error}`);
  return answer.ok;
}

/** The library as the page orders it: newest first, ties by asset key. */
async function orderedItems(backend) {
  const { items } = await direct(backend, "timeline", { since: 0 });
  return items.sort((a, b) => b.sort_ts - a.sort_ts || (a.asset_key < b.asset_key ? -1 : a.asset_key > b.asset_key ? 1 : 0));
}

/** Holds every call of `command` until released; `reached` settles when the first one waits. */
function hold(backend, command) {
  let release;
  let reach;
  const gate = new Promise((resolve) => (release = resolve));
  const reached = new Promise((resolve) => (reach = resolve));
  const call = backend.call.bind(backend);
  backend.call = async (name, args) => {
    if (name === command) {
      reach();
      await gate;
    }
    return call(name, args);
  };
  return { release, reached };
}

/** Records what every media request asked and what it was answered. */
function recordMedia(backend) {
  const log = [];
  const media = backend.media.bind(backend);
  backend.media = async (mediaPath, range) => {
    const answer = await media(mediaPath, range);
    log.push({ path: mediaPath, range, status: answer.status, headers: Object.fromEntries(answer.headers) });
    return answer;
  };
  return log;
}

/** The whole file a media address serves, as the library holds it. */
async function fileBytes(backend, key, n) {
  const answer = await backend.media(`/file/${key}/${n}`, null);
  assert.equal(answer.status, 200);
  return answer.body;
}

/**
 * A case that hangs fails after this long and its after hooks close its browser and backend, so
 * that the rest of the file still runs. Generous: only a wait that never ends reaches it.
 */
const CASE_MS = 300_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Generous, so that only something that never happens fails.
const WAIT_MS = 120_000;
async function eventually(check, what) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`never happened: ${what}`);
    await sleep(25);
  }
}

/** The programs the desktop started, once there are `count` of them. */
const launched = (backend, count) => eventually(() => backend.launches().length >= count && backend.launches(), `${count} launches`);

// ---------------------------------------------------------------------------------------------
// The page

let shell;
before(async () => {
  if (!missing) shell = await Shell.start();
});
after(() => shell?.close());

/**
 * The window on a new backend, closed (with the backend) when the test ends however it ends.
 * @param {import("node:test").TestContext} t
 */
async function openOn(t, backend, options = {}) {
  let session = null;
  t.after(async () => {
    if (session) await session.close();
    else await backend.close();
  });
  session = await shell.open(backend, options);
  return session;
}

/** A family session with the library as the page orders it. */
async function family(t, options = {}) {
  const backend = await RealBackend.start({ scenario: "family" });
  const ordered = await orderedItems(backend);
  const session = await openOn(t, backend, options);
  return { session, page: session.page, backend, manifest: backend.manifest, ordered };
}

/** Waits for the page's next frames, so that a scroll's paint has run. */
const frames = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)))));

async function scrollTimeline(page, y) {
  await page.locator(".timeline-scroll").evaluate((el, at) => (el.scrollTop = at), y);
  await frames(page);
}

/** Every tile's key in the shown order, scrolling in real frames. */
const allKeys = (page) => keysInOrder(page, scrollTimeline);
/** Scrolls in real frames until the tile of this key is drawn, and answers its locator. */
const tileOf = (page, key) => tileBy(page, key, scrollTimeline);

const sub = (page) => page.locator(".timeline-page .page-head .sub").innerText();
const firstTile = (page) => page.locator(".tile").first().waitFor();


/** A Unix time's calendar parts in the test page's time zone. */
function londonParts(unixSeconds) {
  const parts = new Intl.DateTimeFormat("en-GB", {
    timeZone: "Europe/London",
    year: "numeric",
    month: "long",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).formatToParts(new Date(unixSeconds * 1000));
  return Object.fromEntries(parts.map((p) => [p.type, p.value]));
}
/** The day an item is placed on: where it was taken, else the page's local day of its sort time. */
function dayOf(item) {
  if (item.day) return item.day;
  const date = new Date(item.sort_ts * 1000);
  const [d, m, y] = new Intl.DateTimeFormat("en-GB", { timeZone: "Europe/London", day: "2-digit", month: "2-digit", year: "numeric" })
    .format(date)
    .split("/");
  return `${y}-${m}-${d}`;
}
/** The run of consecutive items around position i whose `part` of the day is the same. */
function runAround(ordered, i, part) {
  const of = (item) => part(dayOf(item));
  let from = i;
  let to = i;
  while (from > 0 && of(ordered[from - 1]) === of(ordered[i])) from--;
  while (to + 1 < ordered.length && of(ordered[to + 1]) === of(ordered[i])) to++;
  return ordered.slice(from, to + 1);
}
const uniq = (list) => [...new Set(list)];
const phoneNames = (manifest) => Object.fromEntries(Object.values(manifest.phones).map((p) => [p.device_id, p.name]));
/** The keys of a phone's items that are still in the library, by the manifest. */
const keysOfPhone = (manifest, phone) =>
  Object.values(manifest.items)
    .filter((item) => item.phone === phone && !(manifest.removed ?? []).includes(item.asset_key))
    .map((item) => item.asset_key);
/** The header's line for the whole library. */
function headerOf(manifest, ordered) {
  const phones = uniq(ordered.map((i) => i.device_id).filter((id) => id !== null)).length;
  const years = uniq([ordered.at(-1), ordered[0]].map((i) => londonParts(i.sort_ts).year));
  return `${plural(manifest.counts.items, "photo and video", "photos and videos")} from ${plural(phones, "phone")} · ${years.join(" – ")}`;
}

// ---------------------------------------------------------------------------------------------
// The timeline

describe("the timeline on the real desktop", () => {
  test("the header: loading, then the library's count, phones and years, and a filtered count", { timeout: CASE_MS, skip: noFamily }, async (t) => {
    const backend = await RealBackend.start({ scenario: "family" });
    const ordered = await orderedItems(backend);
    const { release, reached } = hold(backend, "timeline");
    const session = await openOn(t, backend);
    const { page } = session;
    const { manifest } = backend;
    await reached;
    assert.equal(await sub(page), "Loading the library…");
    assert.equal(await page.locator(".filter-bar").isHidden(), true);
    release();
    await firstTile(page);
    assert.equal(ordered.length, manifest.counts.items);
    assert.equal(await sub(page), headerOf(manifest, ordered));
    assert.deepEqual(await page.locator(".timeline-page .page-head .actions button").allInnerTexts(), ["Select", "Pair a phone"]);

    await page.getByRole("combobox", { name: "Phone" }).selectOption(manifest.phones.sam.device_id);
    const total = plural(manifest.counts.items, "photo and video", "photos and videos");
    assert.equal(await sub(page), `${keysOfPhone(manifest, "sam").length} of ${total} shown`);
    await page.getByRole("combobox", { name: "Phone" }).selectOption("");
    await firstTile(page);
    await shot(page, "real-timeline");
  });

  test("month and day headers, and each tile's label under a clock in December 2026", { timeout: CASE_MS, skip: needs({ roles: ["late_evening"] }) }, async (t) => {
    const backend = await RealBackend.start({ scenario: "family" });
    const ordered = await orderedItems(backend);
    const session = await openOn(t, backend, { load: false });
    const { page } = session;
    const { manifest } = backend;
    await page.clock.setFixedTime(new Date("2026-12-15T12:00:00Z"));
    await page.goto(`${shell.origin}/index.html`);
    await firstTile(page);

    const late = keyOf(manifest, "late_evening");
    const at = ordered.findIndex((i) => i.asset_key === late);
    // Captured at 23:30 on 31 October in New York: its own day, though London was already in November.
    assert.equal(await (await tileOf(page, late)).getAttribute("aria-label"), "Photo, Saturday 31 October");
    assert.equal(await page.locator(`.tile[data-key="${late}"] img`).getAttribute("decoding"), "async");
    const names = phoneNames(manifest);
    const day = runAround(ordered, at, (d) => d);
    const month = runAround(ordered, at, (d) => d.slice(0, 7));
    const dayHead = page.locator(".tl-day", { hasText: "Saturday 31 October" });
    assert.equal(await dayHead.count(), 1);
    assert.equal(await dayHead.locator(".who").innerText(), [...uniq(day.map((i) => names[i.device_id])), plural(day.length, "item")].join(" · "));
    const monthHead = page.locator(".tl-month", { hasText: "October 2026" }).first();
    assert.equal(await monthHead.locator(".count").innerText(), plural(month.length, "item"));

    // An item of another year carries its year.
    const old = keyOf(manifest, "from_2025") ?? ordered.find((i) => dayOf(i).startsWith("2025")).asset_key;
    assert.match(await (await tileOf(page, old)).getAttribute("aria-label"), /^(Photo|Video|Live Photo), \w+day \d{1,2} \w+ 2025$/);
  });

  test("badges: LIVE, PC only with its title, and the video's length", { timeout: CASE_MS, skip: needs({ roles: ["live_photo", "video_h264"], freed: true }) }, async (t) => {
    const { page, manifest, ordered } = await family(t);
    await firstTile(page);
    const badges = async (key) => (await tileOf(page, key)).locator(".badge").allInnerTexts();
    assert.ok((await badges(keyOf(manifest, "live_photo"))).includes("LIVE"));
    const video = ordered.find((i) => i.asset_key === keyOf(manifest, "video_h264"));
    assert.ok((await badges(video.asset_key)).includes(video.duration_s ? duration(video.duration_s) : "Video"));
    for (const key of freedKeys(manifest)) {
      assert.ok((await badges(key)).includes("PC only"), key);
      assert.equal(
        await page.locator(`.tile[data-key="${key}"] .badge.pc`).getAttribute("title"),
        "Its phone freed up space: this PC has the only copy",
      );
    }
    const plainPhoto = keyOf(manifest, "late_evening");
    assert.deepEqual(await badges(plainPhoto), []);
  });

  test("a tile without a thumbnail shows its name as text, and Open hands a copy of the file to another program", { timeout: CASE_MS, skip: needs({ roles: ["heic_undecodable"] }) }, async (t) => {
    const { page, backend, manifest, ordered } = await family(t);
    await firstTile(page);
    const key = keyOf(manifest, "heic_undecodable");
    const plain = await tileOf(page, key);
    assert.equal(await plain.getAttribute("class"), "tile plain");
    assert.equal(await plain.locator("img").count(), 0);
    const name = ordered.find((i) => i.asset_key === key).name;
    assert.equal(name, '<img src=x onerror="window.__pwned=1">.HEIC');
    assert.equal(await plain.locator(".tile-name").innerText(), name);
    await plain.locator(".tile-open").click();
    const [copy] = await launched(backend, 1);
    assert.equal(backend.launches().length, 1);
    assert.ok(copy.startsWith(path.join(backend.dir, "cache", "Glimmerbox", "open") + path.sep), copy);
    assert.deepEqual(await readFile(copy), await fileBytes(backend, key, 0));
    assert.equal(await page.locator(".viewer").count(), 0);
  });

  describe("filters", () => {
    test("each kind shows exactly the fixture's items of that kind, with its segment pressed", {
      timeout: CASE_MS,
      skip: needs({ roles: [...VIDEO_ROLES, "live_photo", "screenshot_ios", "screenshot_android"], counts: ["photos", "videos", "screenshots"] }),
    }, async (t) => {
      const { page, manifest } = await family(t);
      await firstTile(page);
      const screenshots = ["screenshot_ios", "screenshot_android"].map((r) => keyOf(manifest, r));
      const cases = [
        ["Photos", manifest.counts.photos, [], screenshots],
        ["Videos", manifest.counts.videos, VIDEO_ROLES.map((r) => keyOf(manifest, r)), [keyOf(manifest, "live_photo")]],
        ["Live Photos", null, [keyOf(manifest, "live_photo")], VIDEO_ROLES.map((r) => keyOf(manifest, r))],
        // Whatever their media type.
        ["Screenshots", manifest.counts.screenshots, screenshots, []],
        ["Everything", manifest.counts.items, [], []],
      ];
      for (const [label, count, within, without] of cases) {
        await page.getByRole("button", { name: label, exact: true }).click();
        const keys = await allKeys(page);
        if (count !== null) assert.equal(keys.length, count, label);
        for (const key of within) assert.ok(keys.includes(key), `${label} holds ${key}`);
        for (const key of without) assert.ok(!keys.includes(key), `${label} leaves out ${key}`);
        const pressed = await page.locator(".segment").evaluateAll((els) => els.map((el) => [el.textContent, el.getAttribute("aria-pressed")]));
        for (const [text, state] of pressed) assert.equal(state, String(text === label), `${label}: ${text}`);
      }
      await page.getByRole("button", { name: "Live Photos", exact: true }).click();
      for (const label of await page.locator(".tile").evaluateAll((els) => els.map((el) => el.getAttribute("aria-label")))) {
        assert.match(label, /^Live Photo, /);
      }
    });

    test("the phone list is sorted by name, and its choice outlives a reload and its phone's last item", { timeout: CASE_MS, skip: noFamily }, async (t) => {
      const { page, backend, manifest, ordered } = await family(t);
      await firstTile(page);
      const phone = page.getByRole("combobox", { name: "Phone" });
      const names = phoneNames(manifest);
      const withItems = uniq(ordered.map((i) => i.device_id).filter((id) => id !== null));
      const sorted = withItems.map((id) => names[id]).sort((a, b) => a.localeCompare(b, "en-GB"));
      assert.deepEqual(await phone.locator("option").allInnerTexts(), ["All phones", ...sorted]);

      // The revoked phone's items stay; choosing it shows exactly them.
      const { device_id: chosen } = manifest.phones.removed;
      const itsKeys = keysOfPhone(manifest, "removed");
      assert.ok(itsKeys.length > 0);
      await phone.selectOption(chosen);
      assert.deepEqual(await allKeys(page), ordered.filter((i) => i.device_id === chosen).map((i) => i.asset_key));
      assert.deepEqual(new Set(await allKeys(page)), new Set(itsKeys));
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), VIEW_KEY), `{"phone":"${chosen}","kind":"all","onlyPc":false,"oldestFirst":false}`);

      // Its items removed, then the page loaded again: still the choice, still named.
      await direct(backend, "remove_items", { assetKeys: itsKeys });
      await page.reload();
      await page.getByRole("heading", { name: "Nothing to show" }).waitFor();
      assert.equal(await phone.inputValue(), chosen);
      assert.equal(await phone.locator("option:checked").innerText(), names[chosen]);
    });

    test("“Only on this PC” is there and shows the freed items", { timeout: CASE_MS, skip: needs({ freed: true }) }, async (t) => {
      const { page, manifest, ordered } = await family(t);
      await firstTile(page);
      const onlyPc = page.getByRole("button", { name: "Only on this PC" });
      await onlyPc.click();
      assert.equal(await onlyPc.getAttribute("aria-pressed"), "true");
      const freed = new Set(freedKeys(manifest));
      assert.deepEqual(await allKeys(page), ordered.filter((i) => freed.has(i.asset_key)).map((i) => i.asset_key));
      if (typeof manifest.counts.freed === "number") assert.equal(freed.size, manifest.counts.freed);
    });

    test("“Oldest first” reverses the rows and the rail; the header's years still run oldest to newest", { timeout: CASE_MS, skip: noFamily }, async (t) => {
      const { page, manifest, ordered } = await family(t);
      await firstTile(page);
      const years = uniq(ordered.map((i) => dayOf(i).slice(0, 4)));
      assert.deepEqual(await page.locator(".year-rail .year").allInnerTexts(), years);
      await page.getByRole("button", { name: "Oldest first" }).click();
      assert.equal(await page.getByRole("button", { name: "Oldest first" }).getAttribute("aria-pressed"), "true");
      assert.deepEqual(await allKeys(page), ordered.map((i) => i.asset_key).reverse());
      assert.deepEqual(await page.locator(".year-rail .year").allInnerTexts(), [...years].reverse());
      assert.equal(await sub(page), headerOf(manifest, ordered));
    });

    test("a view that matches nothing, and “Show everything”, which keeps the order", { timeout: CASE_MS, skip: noFamily }, async (t) => {
      const { page, manifest, ordered } = await family(t);
      await firstTile(page);
      // The revoked phone's items are photos only.
      const phoneRoles = Object.entries(manifest.items).filter(([, item]) => item.phone === "removed").map(([role]) => role);
      assert.ok(!phoneRoles.some((role) => VIDEO_ROLES.includes(role)));
      await page.getByRole("button", { name: "Oldest first" }).click();
      await page.getByRole("combobox", { name: "Phone" }).selectOption(manifest.phones.removed.device_id);
      await page.getByRole("button", { name: "Videos", exact: true }).click();
      await page.getByRole("heading", { name: "Nothing to show" }).waitFor();
      assert.equal(await page.locator(".timeline-scroll").isHidden(), true);
      assert.equal(await page.locator(".year-rail").isHidden(), true);
      assert.equal(await sub(page), `0 of ${plural(manifest.counts.items, "photo and video", "photos and videos")} shown`);
      await shot(page, "real-timeline-nothing-to-show");
      await page.getByRole("button", { name: "Show everything" }).click();
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), VIEW_KEY), '{"phone":null,"kind":"all","onlyPc":false,"oldestFirst":true}');
      assert.equal(await page.getByRole("combobox", { name: "Phone" }).inputValue(), "");
      assert.deepEqual(await allKeys(page), ordered.map((i) => i.asset_key).reverse());
    });

    test("a stored view that isn't one starts as everything; a storage that throws leaves the page working", { timeout: CASE_MS, skip: noFamily }, async (t) => {
      for (const stored of ["not json", '{"phone":5,"kind":"panorama","onlyPc":"yes","oldestFirst":1}']) {
        await t.test(stored, async (t) => {
          const backend = await RealBackend.start({ scenario: "family" });
          const ordered = await orderedItems(backend);
          const session = await openOn(t, backend, { load: false });
          const { page } = session;
          await session.context.addInitScript(([key, text]) => localStorage.setItem(key, text), [VIEW_KEY, stored]);
          await page.goto(`${shell.origin}/index.html`);
          await firstTile(page);
          assert.equal(await page.getByRole("button", { name: "Everything" }).getAttribute("aria-pressed"), "true");
          assert.equal(await page.getByRole("button", { name: "Oldest first" }).getAttribute("aria-pressed"), "false");
          assert.equal(await sub(page), headerOf(backend.manifest, ordered));
        });
      }
      await t.test("a storage that throws", async (t) => {
        const { page, manifest } = await family(t, { storage: "throws" });
        await firstTile(page);
        await page.getByRole("combobox", { name: "Phone" }).selectOption(manifest.phones.sam.device_id);
        assert.deepEqual(new Set(await allKeys(page)), new Set(keysOfPhone(manifest, "sam")));
      });
    });
  });

  test("the rail: years in order, the active year's months, jumps, and marks that follow the scroll", { timeout: CASE_MS, skip: noFamily }, async (t) => {
    const { page, ordered } = await family(t);
    await firstTile(page);
    const rail = page.locator(".year-rail");
    const years = uniq(ordered.map((i) => dayOf(i).slice(0, 4)));
    const monthsOf = (year) => uniq(ordered.map((i) => dayOf(i).slice(0, 7)).filter((m) => m.startsWith(year)));
    const monthName = (month) => new Date(`${month}-01T12:00:00Z`).toLocaleString("en-GB", { month: "long", year: "numeric", timeZone: "UTC" });
    const labels = () => rail.locator("button").evaluateAll((els) => els.map((el) => [el.getAttribute("aria-label"), el.classList.contains("on")]));
    const expected = (active, activeMonth) =>
      years.flatMap((year) => [
        [`Jump to ${year}`, year === active],
        ...(year === active ? monthsOf(year).map((m) => [`Jump to ${monthName(m)}`, m === activeMonth]) : []),
      ]);
    assert.deepEqual(await labels(), expected(years[0], monthsOf(years[0])[0]));

    const headerTop = async (text) => {
      const [header, scroller] = await Promise.all([
        page.locator(".tl-month", { hasText: text }).first().boundingBox(),
        page.locator(".timeline-scroll").boundingBox(),
      ]);
      return header.y - scroller.y;
    };
    const jumpTo = years[1];
    await rail.getByRole("button", { name: `Jump to ${jumpTo}` }).click();
    await frames(page);
    const first = monthsOf(jumpTo)[0];
    assert.ok(Math.abs(await headerTop(monthName(first))) < 1, `${monthName(first)} at the top`);
    assert.deepEqual(await labels(), expected(jumpTo, first));
    // A month of the year further down: the mark moves with the scroll.
    const second = monthsOf(jumpTo)[1];
    if (second) {
      await rail.getByRole("button", { name: `Jump to ${monthName(second)}` }).click();
      await frames(page);
      assert.deepEqual(await labels(), expected(jumpTo, second));
    }
    await scrollTimeline(page, 0);
    assert.deepEqual(await labels(), expected(years[0], monthsOf(years[0])[0]));
  });

  describe("choosing", () => {
    test("three by click and one by Enter, then added to “Birthdays”, which held one of them", { timeout: CASE_MS, skip: noFamily }, async (t) => {
      const { session, page, backend, manifest, ordered } = await family(t);
      await firstTile(page);
      await recordToasts(page);
      const birthdays = manifest.albums.birthdays;
      const inIt = await direct(backend, "album_items", { albumId: birthdays.album_id });
      const before = (await direct(backend, "albums")).find((a) => a.album_id === birthdays.album_id).count;
      const others = ordered.map((i) => i.asset_key).filter((key) => !inIt.includes(key)).slice(0, 3);
      await page.getByRole("button", { name: "Select" }).click();
      assert.equal(await sub(page), "Click photos and videos to choose them.");
      for (const key of others) await (await tileOf(page, key)).click();
      await (await tileOf(page, inIt[0])).focus();
      await page.keyboard.press("Enter");
      assert.equal(await sub(page), "4 items chosen");
      assert.equal(await page.locator(".viewer").count(), 0);
      await shot(page, "real-timeline-choosing");
      await page.getByRole("button", { name: "Add to album…" }).click();
      await page.getByRole("button", { name: /^Birthdays/ }).click();
      await toastShown(page, "Added 3 items to “Birthdays” (the rest were already in it).");
      // The refresh reads the albums again, with the three more.
      await eventually(() => session.calls("albums").at(-1)?.ok?.find((a) => a.album_id === birthdays.album_id)?.count === before + 3, "the albums read again");
      await page.locator(".timeline-page.choosing").waitFor({ state: "detached" });
      assert.equal(await page.locator(".tile.selected").count(), 0);
    });

    test("removing asks with the partial only-copy wording; cancelling keeps the choice; removing ends it", { timeout: CASE_MS, skip: needs({ freed: true }) }, async (t) => {
      const { session, page, manifest, ordered } = await family(t);
      await firstTile(page);
      await recordToasts(page);
      const freed = freedKeys(manifest)[0];
      const kept = ordered.find((i) => !i.freed).asset_key;
      await page.getByRole("button", { name: "Select" }).click();
      for (const key of [kept, freed]) await (await tileOf(page, key)).click();
      await page.getByRole("button", { name: "Remove from library…" }).click();
      const dialog = page.getByRole("dialog", { name: "Remove 2 items from the library?" });
      assert.equal(
        await dialog.locator(".notice.warn").innerText(),
        "1 item of these is only on this PC: the phone already freed up the space. After the 30 days there’s no other copy.",
      );
      await dialog.getByRole("button", { name: "Cancel" }).click();
      assert.equal(await dialog.count(), 0);
      assert.equal(await sub(page), "2 items chosen");
      assert.equal(session.calls("remove_items").length, 0);

      await page.getByRole("button", { name: "Remove from library…" }).click();
      await dialog.getByRole("button", { name: "Remove 2 items" }).click();
      await toastShown(page, "Removed 2 items. They wait in Recently removed for 30 days.");
      await page.getByRole("heading", { name: "Timeline" }).waitFor();
      const left = plural(manifest.counts.items - 2, "photo and video", "photos and videos");
      await eventually(async () => (await sub(page)).startsWith(`${left} `), "the header counting two fewer");
      const keys = await allKeys(page);
      assert.equal(keys.length, manifest.counts.items - 2);
      assert.ok(!keys.includes(kept) && !keys.includes(freed));
      assert.equal(await page.locator(".timeline-page.choosing").count(), 0);
    });

    test("changing the view while choosing keeps hidden keys chosen and counted", { timeout: CASE_MS, skip: noFamily }, async (t) => {
      const { page, manifest } = await family(t);
      await firstTile(page);
      const [sams, grandmas] = [keysOfPhone(manifest, "sam")[0], keysOfPhone(manifest, "grandma")[0]];
      await page.getByRole("button", { name: "Select" }).click();
      for (const key of [sams, grandmas]) await (await tileOf(page, key)).click();
      await page.getByRole("combobox", { name: "Phone" }).selectOption(manifest.phones.grandma.device_id);
      assert.equal(await sub(page), "2 items chosen");
      assert.equal(await page.locator(`.tile[data-key="${sams}"]`).count(), 0);
      assert.equal(await (await tileOf(page, grandmas)).getAttribute("class"), "tile selected");
      await page.getByRole("combobox", { name: "Phone" }).selectOption("");
      assert.equal(await (await tileOf(page, sams)).getAttribute("class"), "tile selected");
      assert.equal(await sub(page), "2 items chosen");
    });
  });

  test("the drive taken away: banner and “Plug in the library’s drive” together; brought back, the timeline as before", { timeout: CASE_MS, skip: noFamily }, async (t) => {
    const { session, page, backend, manifest, ordered } = await family(t);
    await firstTile(page);
    const header = headerOf(manifest, ordered);
    const keys = await allKeys(page);
    const folder = path.join(backend.dir, "library");
    await rename(folder, `${folder}-away`);
    await page.getByRole("heading", { name: "Plug in the library’s drive" }).waitFor();
    assert.equal(
      await page.locator(".banner").innerText(),
      "Library drive not connected. Nothing is written anywhere else. The library opens by itself when the drive is back.",
    );
    const mount = session.calls("status").at(-1).ok.drive?.mount_point ?? null;
    assert.deepEqual(await page.locator(".timeline-page .empty p").allInnerTexts(), [
      // The root file system is this PC's own disk, never a bare "/".
      mount === null ? LINUX_TEXTS.anyDrive.linux : LINUX_TEXTS.driveWasAt.linux.replace("{drive}", mount === "/" ? "this PC’s own disk" : mount),
      "Phones keep their photos meanwhile and try again on their own.",
    ]);
    assert.equal(await page.locator(".filter-bar").isHidden(), true);
    assert.equal(await page.locator(".timeline-scroll").isHidden(), true);
    assert.equal(await sub(page), header);
    await shot(page, "real-timeline-drive-away");

    await rename(`${folder}-away`, folder);
    await firstTile(page);
    assert.equal(await page.locator(".banner").isHidden(), true);
    assert.equal(await page.locator(".filter-bar").isVisible(), true);
    assert.equal(await sub(page), header);
    assert.deepEqual(await allKeys(page), keys);
  });

  test("an empty library: “No photos yet” and “Pair a phone”, which goes to Phones & library", { timeout: CASE_MS, skip: noEmpty }, async (t) => {
    const session = await openOn(t, await RealBackend.start({ scenario: "empty" }));
    const { page } = session;
    // A library without phones first offers to pair one.
    await page.getByRole("button", { name: "Later" }).click();
    await page.getByRole("heading", { name: "No photos yet" }).waitFor();
    assert.equal(await page.locator('.timeline-page .empty img[src="vault.png"]').getAttribute("alt"), "");
    assert.equal(await page.locator(".filter-bar").isHidden(), true);
    assert.equal(await page.getByRole("button", { name: "Select" }).count(), 0);
    await shot(page, "real-timeline-no-photos-yet");
    await page.locator(".timeline-page .empty").getByRole("button", { name: "Pair a phone" }).click();
    await page.locator(".nav-link.on", { hasText: "Phones & library" }).waitFor();
  });
});

// ---------------------------------------------------------------------------------------------
// The viewer

/** Opens the viewer from the tile of this key. */
async function viewerOn(page, key) {
  await (await tileOf(page, key)).click();
  await page.getByRole("dialog", { name: "Viewer" }).waitFor();
}
const heading = async (page) => [await page.locator(".v-title").innerText(), await page.locator(".v-sub").innerText()];
const stage = (page) => page.locator(".v-media");
const strip = (page) =>
  page.locator(".v-thumb").evaluateAll((els) => els.map((el) => [el.getAttribute("aria-label"), el.getAttribute("aria-pressed")]));
/** The strip of the item at position k (from 1) of n. */
function stripOf(k, n) {
  const out = [];
  for (let at = Math.max(1, k - 4); at <= Math.min(n, k + 4); at++) out.push([`Item ${at} of ${n}`, String(at === k)]);
  return out;
}
/** Waits until a picture of the stage has loaded for real, through the media scheme. */
const loaded = (locator) => locator.evaluate((img) => new Promise((resolve) => (img.complete ? resolve(img.naturalWidth) : img.addEventListener("load", () => resolve(img.naturalWidth)))));
const section = (page, title) => page.locator(".v-info section", { has: page.locator("h2", { hasText: title }) });

describe("a library read a page at a time, on the real desktop", () => {
  /** Drawn tiles' keys, in no particular order. */
  const drawnKeys = (page) => page.locator(".timeline-canvas .tile").evaluateAll((els) => els.map((el) => el.getAttribute("data-key")));

  test("the first page's tiles are drawn while the rest is still coming; the rest follows page by page from each next", { timeout: CASE_MS, skip: noFamily }, async (t) => {
    const backend = await RealBackend.start({ scenario: "family" });
    const ordered = await orderedItems(backend);
    // The fixture is small, so the page's own page size would hold all of it: the desktop is
    // asked for pages of four instead, and every page after the first waits until released.
    const PAGE = 4;
    assert.ok(ordered.length > 3 * PAGE, `the family library has ${ordered.length} items`);
    const asked = [];
    const answers = [];
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    const call = backend.call.bind(backend);
    backend.call = async (name, args) => {
      if (name !== "timeline") return call(name, args);
      asked.push(args);
      if (asked.length > 1) await gate;
      const answer = await call(name, typeof args?.limit === "number" ? { ...args, limit: Math.min(args.limit, PAGE) } : args);
      answers.push(answer.ok);
      return answer;
    };
    const session = await openOn(t, backend);
    const { page } = session;
    await firstTile(page);
    assert.equal(typeof asked[0]?.limit, "number", "the timeline is asked for a page, not the whole library");
    assert.equal(asked[0].since, 0);
    await eventually(() => asked.length >= 2, "the second page asked");
    // Drawn from the first page alone: its items, all of them, and none other.
    const firstPage = answers[0].items.map((item) => item.asset_key);
    assert.equal(firstPage.length, PAGE);
    assert.deepEqual(new Set(await drawnKeys(page)), new Set(firstPage));
    assert.equal(await sub(page), "Loading the library…");
    assert.equal(await page.locator(".tl-loading").isVisible(), false, "no placeholders over the first page's tiles");
    assert.equal(asked[1].since, answers[0].next);

    release();
    await eventually(async () => (await sub(page)) !== "Loading the library…", "the whole library loaded");
    assert.deepEqual(await allKeys(page), ordered.map((item) => item.asset_key));
    assert.equal(await sub(page), headerOf(backend.manifest, ordered));
    for (let k = 1; k < asked.length; k++) assert.equal(asked[k].since, answers[k - 1].next, `page ${k + 1} asked from the previous next`);
    assert.ok(answers.slice(0, -1).every((answer) => answer.items.length === PAGE), "every page but the last is full");
  });

  test("an item that comes back is placed into its day; the rows of other days stay the same elements", { timeout: CASE_MS, skip: noFamily }, async (t) => {
    const { page, backend, ordered } = await family(t);
    await firstTile(page);
    // An item on the first screen whose day holds other items too, and rows of other days drawn.
    const days = ordered.map(dayOf);
    const at = days.findIndex((day, i) => i < 8 && days.filter((d) => d === day).length > 1);
    assert.ok(at >= 0, "an item on the first screen shares its day");
    const item = ordered[at];
    const day = days[at];
    const watch = () =>
      page.evaluate((dayKeys) => {
        const rows = [...document.querySelectorAll(".timeline-canvas .tl-row")];
        const keysOf = (row) => [...row.querySelectorAll(".tile")].map((tile) => tile.getAttribute("data-key")).join(" ");
        window.__others = rows.filter((row) => ![...row.querySelectorAll(".tile")].some((tile) => dayKeys.includes(tile.getAttribute("data-key"))));
        window.__othersKeys = window.__others.map(keysOf);
        window.__gone = new Set();
        new MutationObserver((records) => {
          for (const record of records) for (const node of record.removedNodes) window.__gone.add(node);
        }).observe(document.querySelector(".timeline-canvas"), { childList: true });
        window.__check = () => ({
          others: window.__others.length,
          removed: window.__others.filter((row) => window.__gone.has(row) || !row.isConnected).length,
          same: window.__others.every((row, i) => keysOf(row) === window.__othersKeys[i]),
        });
        return window.__others.length;
      }, ordered.filter((i) => dayOf(i) === day).map((i) => i.asset_key));

    await direct(backend, "remove_items", { assetKeys: [item.asset_key] });
    await page.locator(`.tile[data-key="${item.asset_key}"]`).waitFor({ state: "detached" });
    assert.ok((await watch()) >= 2, "rows of other days are drawn");

    await direct(backend, "restore_items", { assetKeys: [item.asset_key] });
    const tile = page.locator(`.tile[data-key="${item.asset_key}"]`);
    await tile.waitFor();
    // In its day's row, beside that day's other items.
    const rowKeys = await tile.evaluate((el) => [...el.parentElement.querySelectorAll(".tile")].map((t) => t.getAttribute("data-key")));
    assert.ok(rowKeys.every((key) => dayOf(ordered.find((i) => i.asset_key === key)) === day), `${rowKeys} all of ${day}`);
    // Every drawn tile in the library's order, read by position.
    const drawn = await page.locator(".timeline-canvas .tile").evaluateAll((els) =>
      els
        .map((el) => [el.parentElement.offsetTop, el.offsetLeft, el.getAttribute("data-key")])
        .sort((a, b) => a[0] - b[0] || a[1] - b[1])
        .map(([, , key]) => key),
    );
    assert.deepEqual(drawn, ordered.map((i) => i.asset_key).filter((key) => drawn.includes(key)));
    const check = await page.evaluate(() => window.__check());
    assert.deepEqual(check, { others: check.others, removed: 0, same: true }, "no row of another day was taken out or refilled");
  });
});

describe("the viewer on the real desktop", () => {
  test("opening: a modal labelled overlay, its title, its strip, and the ends of the list", { timeout: CASE_MS, skip: needs({ roles: ["late_evening"] }) }, async (t) => {
    const { page, manifest, ordered } = await family(t);
    await firstTile(page);
    const late = keyOf(manifest, "late_evening");
    await viewerOn(page, late);
    const viewer = page.locator(".viewer");
    assert.equal(await viewer.getAttribute("role"), "dialog");
    assert.equal(await viewer.getAttribute("aria-modal"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.className), "v-back");
    assert.equal(await page.locator(".v-back").innerText(), "Timeline");
    await page.locator(".v-title", { hasText: "Saturday 31 October 2026" }).waitFor();
    assert.deepEqual(await heading(page), ["Saturday 31 October 2026", "23:30 · Photo"]);
    const n = manifest.counts.items;
    const k = ordered.findIndex((i) => i.asset_key === late) + 1;
    assert.deepEqual(await strip(page), stripOf(k, n));
    await page.keyboard.press("Escape");
    assert.equal(await viewer.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-key")), late);

    // The first item: Previous is off and ArrowLeft does nothing; the last likewise with Next.
    for (const [at, arrow, name] of [
      [1, "ArrowLeft", "Previous"],
      [n, "ArrowRight", "Next"],
    ]) {
      const key = ordered[at - 1].asset_key;
      await viewerOn(page, key);
      await page.locator(".v-title").filter({ hasNotText: /^$/ }).waitFor();
      assert.equal(await page.getByRole("button", { name, exact: true }).isDisabled(), true, name);
      const shown = await heading(page);
      await page.keyboard.press(arrow);
      await frames(page);
      assert.deepEqual(await strip(page), stripOf(at, n));
      assert.deepEqual(await heading(page), shown);
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-key")), key);
    }
  });

  test("photos: the preview, the HEIC without one, and the HEIC with only the phone's thumbnail", { timeout: CASE_MS, skip: needs({ roles: ["late_evening", "heic_undecodable", "heic_phone_thumb"] }) }, async (t) => {
    const { page, backend, manifest } = await family(t);
    await firstTile(page);
    const late = keyOf(manifest, "late_evening");
    const lateDetails = await direct(backend, "item_details", { assetKey: late });
    await viewerOn(page, late);
    const picture = stage(page).locator("img.v-img");
    await picture.waitFor();
    assert.equal(await picture.getAttribute("src"), `http://glimmerbox.localhost/preview/${late}?v=${lateDetails.preview}`);
    assert.ok((await loaded(picture)) > 0);
    await shot(page, "real-viewer-photo");
    await page.keyboard.press("Escape");

    await viewerOn(page, keyOf(manifest, "heic_undecodable"));
    await stage(page).locator(".v-missing").waitFor();
    assert.deepEqual(await stage(page).locator(".v-missing p").allInnerTexts(), [
      "No preview yet.",
      "The phone hasn’t sent one, and this window can’t show HEIC files itself. The file is safe and complete.",
    ]);
    assert.equal(await stage(page).locator("img").count(), 0);
    await stage(page).getByRole("button", { name: "Open in another app" }).waitFor();
    await shot(page, "real-viewer-heic-no-preview");
    await page.keyboard.press("Escape");

    const withThumb = keyOf(manifest, "heic_phone_thumb");
    const thumbDetails = await direct(backend, "item_details", { assetKey: withThumb });
    await viewerOn(page, withThumb);
    const small = stage(page).locator(".v-missing img.v-img.small");
    await small.waitFor();
    assert.equal(await small.getAttribute("src"), `http://glimmerbox.localhost/thumb/${withThumb}?v=${thumbDetails.thumb}`);
    assert.ok((await loaded(small)) > 0);
    assert.equal(await stage(page).locator(".v-missing p").first().innerText(), "Only a small preview is here so far.");
  });

  test("the H.264 video plays its picture from 206 answers with their Content-Range, and seeks", { timeout: CASE_MS, skip: needs({ roles: ["video_h264"] }) }, async (t) => {
    const backend = await RealBackend.start({ scenario: "family" });
    const media = recordMedia(backend);
    const session = await openOn(t, backend);
    const { page } = session;
    await firstTile(page);
    const key = keyOf(backend.manifest, "video_h264");
    await viewerOn(page, key);
    const video = stage(page).locator("video.v-video");
    await video.waitFor();
    await page.waitForFunction(() => document.querySelector("video.v-video")?.videoWidth > 0);
    const ranged = media.filter((m) => m.path.startsWith(`/file/${key}/`) && m.range !== null);
    assert.ok(ranged.length > 0, "the player asked for ranges");
    for (const answer of ranged) {
      assert.equal(answer.status, 206, answer.range);
      assert.match(answer.headers["Content-Range"], /^bytes \d+-\d+\/\d+$/);
    }
    const seeked = await video.evaluate(
      (v) =>
        new Promise((resolve) => {
          const to = v.duration / 2;
          v.addEventListener("seeked", () => resolve({ to, at: v.currentTime }), { once: true });
          v.currentTime = to;
        }),
    );
    assert.ok(seeked.to > 0 && Math.abs(seeked.at - seeked.to) < 0.5, JSON.stringify(seeked));
    assert.equal(await page.getByRole("status").filter({ hasText: "This video can’t play here" }).count(), 0);
  });

  test("a video that can't play, HEVC or sound only, says why and offers another app", { timeout: CASE_MS, skip: needs({ roles: ["video_hevc", "audio_only"] }) }, async (t) => {
    const { session, page, backend, manifest } = await family(t);
    await firstTile(page);
    for (const role of ["video_hevc", "audio_only"]) {
      const key = keyOf(manifest, role);
      const details = await direct(backend, "item_details", { assetKey: key });
      await viewerOn(page, key);
      const panel = page.getByRole("status").filter({ hasText: "This video can’t play here" });
      await panel.waitFor();
      assert.deepEqual(await panel.locator("p").allInnerTexts(), [
        "It’s probably HEVC (H.265), the usual kind from iPhones, and this PC has nothing that can play HEVC, so no app on it can play this file yet.",
        LINUX_TEXTS.hevcPlayers.linux,
      ]);
      assert.equal(await stage(page).locator("video").count(), 0, role);
      assert.equal(await stage(page).locator(details.preview !== null ? "img.v-img.dim" : ".v-blank").count(), 1, role);
      if (role === "video_hevc") await shot(page, "real-viewer-video-cant-play");
      const opens = session.calls("open_elsewhere").length;
      await panel.getByRole("button", { name: "Open in another app" }).click();
      await asked(session, "open_elsewhere", opens + 1);
      assert.deepEqual(session.calls("open_elsewhere").at(-1).args, { assetKey: key, n: details.files.find((f) => f.role === "original").n });
      await page.keyboard.press("Escape");
    }
  });

  test("a Live Photo plays its motion while held, by pointer and by Space", { timeout: CASE_MS, skip: needs({ roles: ["live_photo"] }) }, async (t) => {
    const { page, manifest } = await family(t);
    await firstTile(page);
    await viewerOn(page, keyOf(manifest, "live_photo"));
    const live = page.getByRole("button", { name: "LIVE · hold to play" });
    const playing = () => page.waitForFunction(() => {
      const v = document.querySelector(".v-frame video.v-live");
      return v !== null && !v.paused && v.currentTime > 0;
    });
    await live.hover();
    await page.mouse.down();
    await playing();
    await page.mouse.up();
    assert.equal(await page.locator("video.v-live").count(), 0);
    await live.focus();
    await page.keyboard.down(" ");
    await playing();
    await page.keyboard.up(" ");
    assert.equal(await page.locator("video.v-live").count(), 0);
  });

  test("the side panel: From, Taken, Files, Size, Albums and Backed up", { timeout: CASE_MS, skip: needs({ roles: ["late_evening", "with_edit"] }) }, async (t) => {
    const backend = await RealBackend.start({ scenario: "family" });
    const { manifest } = backend;
    // A lower-case album, so that the chips' order shows that case doesn't count.
    const [markupItem] = await direct(backend, "album_items", { albumId: manifest.albums.markup.album_id });
    const apples = await direct(backend, "create_album", { name: "apples" });
    await direct(backend, "add_to_album", { albumId: apples, assetKeys: [markupItem] });
    await direct(backend, "add_to_album", { albumId: manifest.albums.birthdays.album_id, assetKeys: [markupItem] });
    const session = await openOn(t, backend);
    const { page } = session;
    await firstTile(page);

    const late = keyOf(manifest, "late_evening");
    const lateDetails = await direct(backend, "item_details", { assetKey: late });
    await viewerOn(page, late);
    await page.locator(".v-title", { hasText: "Saturday 31 October 2026" }).waitFor();
    const owner = Object.values(manifest.phones).find((p) => p.device_id === lateDetails.device_id);
    assert.equal(await section(page, "From").locator(".v-from").innerText(), owner.name);
    assert.equal(await section(page, "Taken").locator("p").innerText(), "Saturday 31 October 2026, 23:30");
    assert.equal(await section(page, "Size").locator("p").innerText(), `${lateDetails.width} × ${lateDetails.height}`);
    const stored = londonParts(Date.parse(lateDetails.stored_at) / 1000);
    assert.equal(await section(page, "Backed up").locator(".v-stored").innerText(), `${stored.day} ${stored.month} ${stored.year}, ${stored.hour}:${stored.minute}`);
    await page.keyboard.press("Escape");

    const edited = keyOf(manifest, "with_edit");
    const editedDetails = await direct(backend, "item_details", { assetKey: edited });
    await viewerOn(page, edited);
    await section(page, "Files").locator("li").nth(1).waitFor();
    const files = await section(page, "Files").locator("li").evaluateAll((els) => els.map((el) => el.innerText.split("\n").filter(Boolean)));
    const label = { original: "Original", edited: "Edited version" };
    assert.deepEqual(files, editedDetails.files.map((f) => [f.filename, label[f.role], bytes(f.size)]));
    assert.deepEqual(files.map((f) => f[1]).sort(), ["Edited version", "Original"]);
    await page.keyboard.press("Escape");

    await viewerOn(page, markupItem);
    const chips = section(page, "Albums").locator(".chip");
    await chips.nth(3).waitFor();
    const names = [manifest.albums.markup.name, "apples", manifest.albums.birthdays.name].sort((a, b) => {
      const [x, y] = [a.toLowerCase(), b.toLowerCase()];
      return x < y ? -1 : x > y ? 1 : 0;
    });
    assert.deepEqual(await chips.allInnerTexts(), [...names, "+ Add"]);
    assert.equal(await section(page, "Albums").locator("b").count(), 0);

  });

  test("an item whose capture time can't be read: placed by when it was stored, and the viewer says so", { timeout: CASE_MS, skip: needs({ roles: ["bad_capture_time"] }) }, async (t) => {
    const { page, backend, manifest, ordered } = await family(t);
    await firstTile(page);
    const key = keyOf(manifest, "bad_capture_time");
    const details = await direct(backend, "item_details", { assetKey: key });
    const item = ordered.find((i) => i.asset_key === key);
    assert.equal(item.day, null);
    assert.equal(item.sort_ts, Date.parse(details.stored_at) / 1000);
    const stored = londonParts(item.sort_ts);
    assert.match(await (await tileOf(page, key)).getAttribute("aria-label"), new RegExp(`, \\w+day ${stored.day} ${stored.month}( ${stored.year})?$`));
    await viewerOn(page, key);
    await page.locator(".v-title", { hasText: "Date unknown" }).waitFor();
    assert.equal(await page.locator(".v-sub").innerText(), "Photo");
    assert.equal(await section(page, "Taken").locator("p").innerText(), "Unknown: placed by when it was backed up");
  });

  test("Add to album, Show in folder, and Escape over a dialog closing only the dialog", { timeout: CASE_MS, skip: needs({ roles: ["late_evening"] }) }, async (t) => {
    const { session, page, backend, manifest } = await family(t);
    await firstTile(page);
    await recordToasts(page);
    const key = keyOf(manifest, "late_evening");
    await viewerOn(page, key);
    await page.locator(".v-title", { hasText: "Saturday 31 October 2026" }).waitFor();

    await page.getByRole("button", { name: "Add to album" }).click();
    await page.getByRole("dialog", { name: "Add 1 item to an album" }).waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal-backdrop").count(), 0);
    assert.equal(await page.locator(".viewer").count(), 1);
    await page.getByRole("button", { name: "Add to album" }).click();
    await page.getByRole("button", { name: /^Birthdays/ }).click();
    await toastShown(page, "Added to “Birthdays”.");
    await section(page, "Albums").locator(".chip", { hasText: "Birthdays" }).waitFor();
    assert.ok((await direct(backend, "album_items", { albumId: manifest.albums.birthdays.album_id })).includes(key));

    await page.getByRole("button", { name: "Show in folder" }).click();
    const [folder] = await launched(backend, 1);
    const library = path.join(backend.dir, "library");
    assert.ok(folder.startsWith(library + path.sep), folder);
    const details = await direct(backend, "item_details", { assetKey: key });
    const original = await fileBytes(backend, key, details.files[0].n);
    const held = await Promise.all((await readdir(folder)).map((name) => readFile(path.join(folder, name)).catch(() => null)));
    assert.ok(held.some((body) => body !== null && body.equals(original)), "the folder holds the item's file");

    await page.getByRole("button", { name: "Remove from library" }).click();
    await page.getByRole("dialog", { name: "Remove 1 item from the library?" }).waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal-backdrop").count(), 0);
    assert.equal(await page.locator(".viewer").count(), 1);
    assert.equal(session.calls("remove_items").length, 0);
  });

  test("Remove moves on to the next item, back from the last, and closes on the only one", { timeout: CASE_MS, skip: noFamily }, async (t) => {
    const { session, page, manifest, ordered } = await family(t);
    await firstTile(page);
    await recordToasts(page);
    const n = manifest.counts.items;
    const onStrip = () => page.locator(".v-thumb.on").getAttribute("aria-label");
    const shownKey = async () => (await page.locator(".v-thumb.on img").getAttribute("src")).match(/\/thumb\/([0-9a-f]{64})/)[1];
    const remove = async (removed) => {
      await page.getByRole("button", { name: "Remove from library" }).click();
      await page.getByRole("button", { name: "Remove 1 item" }).click();
      await asked(session, "remove_items", removed);
      await toastShown(page, "Removed 1 item. They wait in Recently removed for 30 days.");
    };
    // A phone with one item, whose list is that item alone; it stays until the last step.
    const phone = Object.keys(manifest.phones).find((role) => keysOfPhone(manifest, role).length === 1);
    assert.ok(phone, "a phone with one item");
    const [only] = keysOfPhone(manifest, phone);
    // Two items with thumbnails one after the other, so that the strip shows which one is current.
    const middle = ordered.findIndex(
      (item, i) => i > 0 && i + 1 < ordered.length && [item, ordered[i + 1]].every((x) => x.thumb !== null && x.asset_key !== only),
    );
    assert.ok(middle > 0);
    assert.notEqual(ordered.at(-1).asset_key, only);
    await viewerOn(page, ordered[middle].asset_key);
    await page.locator(".v-title").filter({ hasNotText: /^$/ }).waitFor();
    await remove(1);
    await page.locator(`.v-thumb.on[aria-label="Item ${middle + 1} of ${n - 1}"]`).waitFor();
    assert.equal(await shownKey(), ordered[middle + 1].asset_key);
    await page.keyboard.press("Escape");

    // The last of several: the one before it.
    const last = ordered.at(-1);
    await viewerOn(page, last.asset_key);
    await page.locator(`.v-thumb.on[aria-label="Item ${n - 1} of ${n - 1}"]`).waitFor();
    await remove(2);
    await page.locator(`.v-thumb.on[aria-label="Item ${n - 2} of ${n - 2}"]`).waitFor();
    assert.equal(await onStrip(), `Item ${n - 2} of ${n - 2}`);
    await page.keyboard.press("Escape");

    // The only item of a list: the viewer closes.
    await page.getByRole("combobox", { name: "Phone" }).selectOption(manifest.phones[phone].device_id);
    await viewerOn(page, only);
    await page.locator('.v-thumb.on[aria-label="Item 1 of 1"]').waitFor();
    await remove(3);
    await page.locator(".viewer").waitFor({ state: "detached" });
  });
});
