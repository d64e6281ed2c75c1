// The Albums pages and Recently removed against the real desktop commands (gx-commands), each
// test on its own copy of the "family" fixture library, with what to expect read from the
// fixture's manifest and from the commands themselves. "Elsewhere" means a command sent to the
// backend directly, past the page, as another window or a phone would change the library.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { START, nextPoll } from "./helpers.mjs";
import { FIXTURE_DIR, RealBackend, Shell, realBackendMissing, required, shot } from "./shell.mjs";

const skip =
  required(realBackendMissing()) ||
  required(existsSync(path.join(FIXTURE_DIR, "family", "manifest.json")) ? false : `needs the "family" fixture library in ${FIXTURE_DIR}`);

let shell;
before(async () => {
  if (!skip) shell = await Shell.start();
});
after(() => shell?.close());

const HOUR_MS = 3600 * 1000;
/** How long a test waits in real time for a state it can't be told of: only a state that never comes fails. */
const STATE_WAIT_MS = 120_000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The family library served by its own gx-commands, in a page whose clock is paused at `clock`. */
async function family(t, clock = START) {
  const backend = await RealBackend.start({ scenario: "family" });
  let session = null;
  t.after(() => (session ? session.close() : backend.close()));
  session = await shell.open(backend, { clock });
  const items = backend.manifest.counts.items.toLocaleString("en-GB");
  await session.page.getByText(`${items} items in the library`).waitFor();
  return session;
}

/** Asks the backend directly and answers the result, failing the test on an error. */
async function ask(session, command, args) {
  const answer = await session.backend.call(command, args);
  assert.ok(!("error" in answer), `${command}: ${answer.error}`);
  return answer.ok;
}

/** Waits until `check` answers true, asking again every few milliseconds. */
async function until(check, what) {
  const deadline = Date.now() + STATE_WAIT_MS;
  while (Date.now() < deadline) {
    if (await check()) return;
    await sleep(20);
  }
  throw new Error(`never came: ${what}`);
}

const albumOf = async (session, role) => {
  const id = session.backend.manifest.albums[role].album_id;
  return (await ask(session, "albums")).find((album) => album.album_id === id);
};
const timelineKeys = async (session) => (await ask(session, "timeline", { since: 0 })).items.map((item) => item.asset_key);

// The window's wordings, written out here as a reader of the page expects them.
const count = (n, one, many) => `${n.toLocaleString("en-GB")} ${n === 1 ? one : many}`;
const items = (n) => count(n, "item", "items");
const photosAndVideos = (n) => count(n, "photo and video", "photos and videos");
const yearOf = (ts) => Number(new Intl.DateTimeFormat("en-GB", { year: "numeric", timeZone: "Europe/London" }).format(ts * 1000));
const years = (album) => {
  const [a, b] = [yearOf(album.oldest_ts), yearOf(album.newest_ts)];
  return a === b ? String(a) : `${a} – ${b}`;
};
/** "Saturday 8 March 2025": the year only when it isn't the page clock's. */
function dayLabel(day, clockYear) {
  const date = new Date(`${day}T12:00:00Z`);
  const part = (options) => new Intl.DateTimeFormat("en-GB", { timeZone: "UTC", ...options }).format(date);
  const label = `${part({ weekday: "long" })} ${date.getUTCDate()} ${part({ month: "long" })}`;
  return date.getUTCFullYear() === clockYear ? label : `${label} ${date.getUTCFullYear()}`;
}

const toastText = (page, text, kind = "info") => page.locator(`#toast.show.${kind}`, { hasText: text }).waitFor();
const headActions = (page) => page.locator(".page-head .actions .btn").allInnerTexts();
const squareKeys = (page) => page.locator(".album-items .square").evaluateAll((tiles) => tiles.map((t) => t.dataset.key));
const heading = (page, name) => page.getByRole("heading", { level: 1, name, exact: true });

async function toAlbums(page) {
  await page.locator(".side-nav").getByRole("button", { name: "Albums" }).click();
  await page.locator(".album-card").first().waitFor();
}

/** Opens the album of that manifest role from the list; answers its summary and its keys. */
async function toAlbum(session, role) {
  const { page } = session;
  const album = await albumOf(session, role);
  const keys = await ask(session, "album_items", { albumId: album.album_id });
  await toAlbums(page);
  await page.getByRole("button", { name: `Open ${album.name}`, exact: true }).click();
  await heading(page, album.name).waitFor();
  if (keys.length > 0) await page.locator(`.square[data-key="${keys[0]}"]`).waitFor();
  return { album, keys };
}

describe("the Albums list on the real desktop", { skip }, () => {
  test("cards in the answer's order with cover, chip, years and label; a name with markup stays text", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { manifest } = session.backend;
    const albums = await ask(session, "albums");
    await toAlbums(page);
    await page.locator(".album-card").nth(albums.length - 1).waitFor();
    const cards = page.locator(".album-card");
    assert.deepEqual(
      await cards.evaluateAll((all) => all.map((c) => c.getAttribute("aria-label"))),
      albums.map((album) => `Open ${album.name}`),
    );
    // By newest item, newest first; an album without stored items by when it was made.
    const sortKey = (album) => album.newest_ts ?? Math.floor(Date.parse(album.created_at) / 1000);
    // Equal keys keep ascending album ids.
    albums.slice(1).forEach((album, i) => {
      const [a, b] = [sortKey(albums[i]), sortKey(album)];
      assert.ok(a > b || (a === b && albums[i].album_id < album.album_id), `${albums[i].name} before ${album.name}`);
    });
    const emptyAt = albums.findIndex((album) => album.album_id === manifest.albums.empty.album_id);
    const summerAt = albums.findIndex((album) => album.album_id === manifest.albums.summer.album_id);
    assert.ok(emptyAt < summerAt, "the album made last, though empty, comes before the summer's photos");

    const card = (role) => cards.nth(albums.findIndex((album) => album.album_id === manifest.albums[role].album_id));
    const summer = albums[summerAt];
    assert.equal(summer.cover, manifest.albums.summer.cover);
    assert.equal(
      await card("summer").locator(".album-cover img").getAttribute("src"),
      `http://glimmerbox.localhost/thumb/${summer.cover}?v=${summer.cover_thumb}`,
    );
    assert.equal(await card("summer").locator(".count-chip").innerText(), items(manifest.albums.summer.items));
    assert.equal(await card("summer").locator(".album-years").innerText(), years(summer));
    // The empty album, and the one whose items are all in Recently removed, read alike.
    for (const role of ["empty", "all_removed"]) {
      assert.equal(await card(role).locator(".album-cover.empty img").count(), 0, role);
      assert.equal(await card(role).locator(".count-chip").innerText(), "Empty", role);
      assert.equal(await card(role).locator(".album-years").innerText(), "Add photos from the timeline", role);
    }
    assert.equal(await card("markup").locator(".album-name").innerText(), manifest.albums.markup.name);
    assert.equal(await page.locator(".albums-page b").count(), 0);
    await shot(page, "real-albums-list");
  });

  test("a new album: trimmed by the command, spaces refused with the form kept, a poll leaves the field", async (t) => {
    const session = await family(t);
    const { page } = session;
    const before = (await ask(session, "albums")).length;
    await toAlbums(page);
    await page.getByRole("button", { name: "New album" }).click();
    const field = page.getByRole("textbox", { name: "Album name" });
    await field.fill("   ");
    await page.getByRole("button", { name: "Make album" }).click();
    await toastText(page, "An album needs a name", "error");
    assert.equal(await field.inputValue(), "   ");
    assert.equal((await ask(session, "albums")).length, before);

    // An album made elsewhere moves the change number; the poll that brings it leaves the field.
    await field.evaluate((f) => (f.__kept = true));
    await field.focus();
    await field.fill("  Picnic  ");
    const seq = (await ask(session, "status")).library_seq;
    await ask(session, "create_album", { name: "Made elsewhere" });
    const polledAlbums = session.calls("albums").length;
    // Once a second poll has started, the first one has fetched the change and updated the page.
    await nextPoll(session);
    await nextPoll(session);
    assert.ok(session.calls("albums").length > polledAlbums, "the poll read the albums again");
    assert.ok((await ask(session, "status")).library_seq > seq);
    assert.deepEqual(await page.locator(".inline-form input").evaluate((f) => [f.__kept === true, f.value, f === document.activeElement]), [
      true,
      "  Picnic  ",
      true,
    ]);
    assert.equal(await page.getByRole("button", { name: "Open Made elsewhere" }).count(), 0);

    await page.getByRole("button", { name: "Make album" }).click();
    await heading(page, "Picnic").waitFor();
    assert.equal(await page.locator(".page-head .sub").innerText(), "No photos yet");
    const made = (await ask(session, "albums")).filter((album) => album.name.includes("Picnic"));
    assert.deepEqual(made.map((album) => album.name), ["Picnic"]);
    // The change the poll brought shows once nobody is typing.
    await page.getByRole("button", { name: "All albums" }).click();
    await page.getByRole("button", { name: "Open Made elsewhere" }).waitFor();
  });
});

describe("an album's page on the real desktop", { skip }, () => {
  test("the head and its actions: an album, Favorites, and the empty ones", async (t) => {
    const session = await family(t);
    const { page } = session;
    const cases = [
      ["summer", ["Add photos", "Rename", "Choose cover", "Select", "Delete album"]],
      ["favorites", ["Add photos", "Choose cover", "Select"]],
      // Its items are all in Recently removed: it reads as the empty one.
      ["all_removed", ["Add photos", "Rename", "Delete album"]],
      ["empty", ["Add photos", "Rename", "Delete album"]],
    ];
    for (const [role, actions] of cases) {
      const { album, keys } = await toAlbum(session, role);
      const sub = album.count === 0 ? "No photos yet" : `${photosAndVideos(album.count)} · ${years(album)}`;
      assert.equal(await page.locator(".page-head .sub").innerText(), sub, role);
      assert.deepEqual(await headActions(page), actions, role);
      assert.deepEqual(await squareKeys(page), keys, role);
    }
    await page.getByRole("heading", { name: "This album is empty" }).waitFor();
    assert.equal(await page.locator(".empty").getByRole("button", { name: "Add photos" }).count(), 1);
    await toAlbum(session, "summer");
    await shot(page, "real-album-view");
  });

  test("Rename: the name is selected, spaces are refused with the form kept, a new name shows after the refresh", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { album } = await toAlbum(session, "summer");
    await page.getByRole("button", { name: "Rename" }).click();
    const field = page.getByRole("textbox", { name: "Album name" });
    assert.deepEqual(
      await field.evaluate((f) => [f === document.activeElement, f.value, f.selectionStart, f.selectionEnd]),
      [true, album.name, 0, album.name.length],
    );
    await field.fill("   ");
    await page.getByRole("button", { name: "Save" }).click();
    await toastText(page, "An album needs a name", "error");
    assert.equal(await field.inputValue(), "   ");

    await field.fill("Lakeside summer ");
    await page.getByRole("button", { name: "Save" }).click();
    await heading(page, "Lakeside summer").waitFor();
    assert.equal((await albumOf(session, "summer")).name, "Lakeside summer");
    assert.deepEqual(await headActions(page), ["Add photos", "Rename", "Choose cover", "Select", "Delete album"]);
  });

  test("Choose cover: a click makes the cover, “Use the newest” only while chosen by hand sets it back", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { album, keys } = await toAlbum(session, "summer");
    const square = (key) => page.locator(`.square[data-key="${key}"]`);
    // The fixture chose its cover by hand.
    assert.equal(album.cover_chosen, true);
    assert.deepEqual(await page.locator(".badge.cover").evaluateAll((all) => all.map((b) => b.closest(".square").dataset.key)), [album.cover]);

    await page.getByRole("button", { name: "Choose cover" }).click();
    await page.getByText("Click the photo to show on this album’s card.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Use the newest" }).count(), 1);
    const chosen = keys.find((key) => key !== album.cover && key !== keys[0]);
    await square(chosen).click();
    await square(chosen).locator(".badge.cover", { hasText: "Cover" }).waitFor();
    assert.equal(await page.locator(".badge.cover").count(), 1);
    assert.equal(await page.locator(".albums-page.choosing").count(), 0);
    assert.deepEqual(await albumOf(session, "summer").then((a) => [a.cover, a.cover_chosen]), [chosen, true]);

    await page.getByRole("button", { name: "Choose cover" }).click();
    await page.getByRole("button", { name: "Use the newest" }).click();
    await page.locator(".badge.cover").waitFor({ state: "detached" });
    const after = await albumOf(session, "summer");
    assert.deepEqual([after.cover, after.cover_chosen], [keys[0], false]);
    await page.getByRole("button", { name: "Choose cover" }).click();
    await page.getByText("Click the photo to show on this album’s card.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Use the newest" }).count(), 0);
    await shot(page, "real-album-cover");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "All albums" }).click();
    assert.equal(
      await page.getByRole("button", { name: `Open ${album.name}`, exact: true }).locator("img").getAttribute("src"),
      `http://glimmerbox.localhost/thumb/${keys[0]}?v=${after.cover_thumb}`,
    );
  });

  test("Select: three taken out stay on the timeline; “Remove from library…” asks, removes and leaves select mode", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { album, keys } = await toAlbum(session, "summer");
    await page.getByRole("button", { name: "Select" }).click();
    const chosen = [keys[5], keys[1], keys[3]];
    for (const key of chosen) await page.locator(`.square[data-key="${key}"]`).click();
    assert.equal(await page.locator(".select-bar-text").innerText(), "3 items chosen. Taken out of the album, they stay in the library.");
    await page.getByRole("button", { name: "Remove 3 items from album" }).click();
    await toastText(page, `Took 3 items out of “${album.name}”. They’re still in the library.`);
    await page.locator(".page-head .sub", { hasText: photosAndVideos(album.count - 3) }).waitFor();
    assert.equal(await page.locator(".select-bar").count(), 0);
    const left = keys.filter((key) => !chosen.includes(key));
    await until(async () => (await squareKeys(page)).join() === left.join(), "the album's squares without the three");
    assert.deepEqual(await ask(session, "album_items", { albumId: album.album_id }), left);
    const onTimeline = await timelineKeys(session);
    for (const key of chosen) assert.ok(onTimeline.includes(key), `${key} is still on the timeline`);

    await page.getByRole("button", { name: "Select" }).click();
    await page.locator(`.square[data-key="${left[0]}"]`).click();
    await page.locator(`.square[data-key="${left[1]}"]`).click();
    await shot(page, "real-album-select");
    await page.locator(`.square[data-key="${left[1]}"]`).click();
    await page.getByRole("button", { name: "Remove from library…" }).click();
    const question = page.getByRole("dialog", { name: "Remove 1 item from the library?" });
    await question.getByRole("button", { name: "Remove 1 item" }).click();
    await toastText(page, "Removed 1 item. They wait in Recently removed for 30 days.");
    await page.locator(".select-bar").waitFor({ state: "detached" });
    await page.locator(`.square[data-key="${left[0]}"]`).waitFor({ state: "detached" });
    assert.ok((await ask(session, "recently_removed")).some((item) => item.asset_key === left[0]));
    assert.ok(!(await timelineKeys(session)).includes(left[0]));
  });

  test("Delete album: a name with markup is text in the heading, the question and the toast; the items stay", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { album } = await toAlbum(session, "markup");
    const itemsBefore = (await timelineKeys(session)).length;
    await page.getByRole("button", { name: "Delete album" }).click();
    const question = page.getByRole("alertdialog", { name: "Delete this album?" });
    await question.waitFor();
    assert.equal(await question.locator("strong").innerText(), `Delete the album “${album.name}”?`);
    assert.equal(
      await question.locator(".muted").innerText(),
      `Only the album goes. Its ${photosAndVideos(album.count)} stay in the library and on the timeline.`,
    );
    await question.getByRole("button", { name: "Keep it" }).click();
    await question.waitFor({ state: "detached" });
    assert.deepEqual(await headActions(page), ["Add photos", "Rename", "Choose cover", "Select", "Delete album"]);

    await page.getByRole("button", { name: "Delete album" }).click();
    assert.equal(await page.locator("b").count(), 0);
    await shot(page, "real-album-delete");
    await question.getByRole("button", { name: "Delete album" }).click();
    await toastText(page, `Deleted the album “${album.name}”. No photos were deleted.`);
    await heading(page, "Albums").waitFor();
    await page.getByRole("button", { name: `Open ${album.name}`, exact: true }).waitFor({ state: "detached" });
    assert.equal(await albumOf(session, "markup"), undefined);
    assert.equal((await timelineKeys(session)).length, itemsBefore);
    const total = session.backend.manifest.counts.items.toLocaleString("en-GB");
    assert.equal(await page.getByText(`${total} items in the library`).count(), 1);
    assert.equal(await page.locator("b").count(), 0);
  });

  test("the viewer from a square steps through the album newest first, its back button named for the album", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { album, keys } = await toAlbum(session, "summer");
    await page.locator(`.square[data-key="${keys[0]}"]`).click();
    const viewer = page.getByRole("dialog", { name: "Viewer" });
    await viewer.waitFor();
    assert.equal(await viewer.locator(".v-back").innerText(), album.name);
    for (let i = 0; i < keys.length; i++) {
      const current = viewer.getByRole("button", { name: `Item ${i + 1} of ${keys.length}`, pressed: true });
      await current.waitFor();
      // The strip's picture names the item shown (a plain item has none).
      const src = await current.evaluate((b) => b.querySelector("img")?.getAttribute("src") ?? null);
      if (src !== null) assert.match(src, new RegExp(`/thumb/${keys[i]}\\?`), `item ${i + 1}`);
      if (i < keys.length - 1) await page.keyboard.press("ArrowRight");
    }
    assert.equal(await viewer.getByRole("button", { name: "Next" }).isDisabled(), true);
    await viewer.locator(".v-back").click();
    await viewer.waitFor({ state: "detached" });
    await heading(page, album.name).waitFor();
  });

  test("a plain square's “Open” opens the item's file in another program", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { manifest } = session.backend;
    const heic = manifest.items.heic_undecodable.asset_key;
    await ask(session, "add_to_album", { albumId: manifest.albums.birthdays.album_id, assetKeys: [heic] });
    await toAlbum(session, "birthdays");
    const square = page.locator(`.square[data-key="${heic}"]`);
    await square.locator(".tile-open").click();
    // The command starts the program without waiting for it, so either may be seen first.
    const answered = () => session.calls("open_elsewhere").some((call) => "ok" in call || "error" in call);
    await until(() => session.backend.launches().length === 1 && answered(), "the recording xdg-open's launch and the command's answer");
    assert.equal(session.calls("open_elsewhere").length, 1);
    assert.equal(session.calls("open_elsewhere")[0].args.assetKey, heic);
    assert.deepEqual(session.calls("open_elsewhere")[0].ok, null);
    // The copy it opens is a real file.
    assert.ok(existsSync(session.backend.launches()[0]), session.backend.launches()[0]);
    assert.equal(await page.getByRole("dialog", { name: "Viewer" }).count(), 0);
  });

  test("Add photos: the timeline chooses for the album, adds two, and Cancel goes back", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { album, keys } = await toAlbum(session, "summer");
    await page.locator(".page-head").getByRole("button", { name: "Add photos" }).click();
    await heading(page, `Add to “${album.name}”`).waitFor();
    assert.equal(await page.getByRole("button", { name: "Add", exact: true }).isDisabled(), true);
    await page.locator(".timeline-page .tile").first().waitFor();
    const outside = (await page.locator(".timeline-page .tile:not(.plain)").evaluateAll((all) => all.map((tile) => tile.dataset.key)))
      .filter((key) => !keys.includes(key))
      .slice(0, 2);
    for (const key of outside) await page.locator(`.timeline-page .tile[data-key="${key}"]`).click();
    await page.getByRole("button", { name: "Add 2 items" }).click();
    await toastText(page, `Added 2 items to “${album.name}”.`);
    await heading(page, album.name).waitFor();
    await page.locator(".page-head .sub", { hasText: photosAndVideos(album.count + 2) }).waitFor();
    const now = await ask(session, "album_items", { albumId: album.album_id });
    for (const key of outside) assert.ok(now.includes(key), key);

    await page.locator(".page-head").getByRole("button", { name: "Add photos" }).click();
    await heading(page, `Add to “${album.name}”`).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await heading(page, album.name).waitFor();
  });

  test("an album deleted elsewhere while its page is open: the next update shows the list", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { album } = await toAlbum(session, "summer");
    await ask(session, "delete_album", { albumId: album.album_id });
    await nextPoll(session);
    await heading(page, "Albums").waitFor();
    await page.locator(".album-card").first().waitFor();
    assert.equal(await page.getByRole("button", { name: `Open ${album.name}`, exact: true }).count(), 0);
  });
});

describe("Recently removed on the real desktop", { skip }, () => {
  const tiles = (page) => page.locator(".removed-page .square");
  const tile = (page, key) => page.locator(`.removed-page .square[data-key="${key}"]`);
  const pressed = (page) => tiles(page).evaluateAll((all) => all.map((t) => t.getAttribute("aria-pressed")));
  const barText = (page) => page.locator(".select-bar-text").innerText();

  /** The keys of the items their phones freed, as the manifest names them. */
  const freedKeys = (manifest) => (manifest.freed ?? []).map((role) => manifest.items[role].asset_key);

  /** Removes a freed item that is still stored through the backend, when the fixture has one; answers its key. */
  async function removeFreed(session) {
    const { manifest } = session.backend;
    const key = freedKeys(manifest).find((k) => !manifest.removed.includes(k));
    if (!key) return null;
    await ask(session, "remove_items", { assetKeys: [key] });
    return key;
  }

  /**
   * Removes a photo that has a thumbnail through the backend (the fixture's removed items went
   * before the PC made theirs); answers its key.
   */
  async function removePictured(session) {
    const { manifest } = session.backend;
    const freed = new Set(manifest.freed ?? []);
    const { items } = await ask(session, "timeline", { since: 0 });
    const pictured = (role) => items.find((item) => item.asset_key === manifest.items[role].asset_key)?.thumb;
    const role = ["photo_1", "photo_3", "photo_4"].find((r) => !freed.has(r) && pictured(r));
    assert.ok(role, "a stored photo with a thumbnail");
    const key = manifest.items[role].asset_key;
    await ask(session, "remove_items", { assetKeys: [key] });
    return key;
  }

  async function toRemoved(session) {
    const list = await ask(session, "recently_removed");
    await session.page.locator(".side-nav").getByRole("button", { name: "Recently removed" }).click();
    if (list.length > 0) await tiles(session.page).nth(list.length - 1).waitFor();
    return list;
  }

  test("the head and tiles: labels, only copies, faded until chosen, and Enter on a focused tile", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { manifest } = session.backend;
    const freed = await removeFreed(session);
    const withThumb = await removePictured(session);
    const video = manifest.items.video_h264?.asset_key ?? null;
    if (video) await ask(session, "remove_items", { assetKeys: [video] });
    else t.diagnostic("the fixture has no video yet: no tile here is labelled as one");
    const list = await toRemoved(session);
    assert.equal(list.length, manifest.removed.length + 1 + (freed ? 1 : 0) + (video ? 1 : 0));
    assert.equal(await page.locator(".removed-page.page.choosing").count(), 1);
    assert.equal(await page.locator(".page-head .sub").innerText(), `${items(list.length)} · each is deleted for good 30 days after it was removed`);
    assert.deepEqual(
      await tiles(page).evaluateAll((all) => all.map((t) => [t.tagName, t.dataset.key, t.getAttribute("aria-label")])),
      list.map((item) => {
        const kind = item.media_type === "video" ? "Video" : "Photo";
        return ["BUTTON", item.asset_key, item.day ? `${kind}, ${dayLabel(item.day, START.getUTCFullYear())}` : kind];
      }),
    );
    if (video) assert.match(await tile(page, video).getAttribute("aria-label"), /^Video, /);
    const only = list.filter((item) => item.only_copy).map((item) => item.asset_key);
    const freedListed = freedKeys(manifest).filter((k) => list.some((item) => item.asset_key === k));
    assert.deepEqual([...only].sort(), [...freedListed].sort());
    assert.deepEqual(await page.locator(".badge.only").evaluateAll((all) => all.map((b) => b.closest(".square").dataset.key)), only);
    if (only.length > 0) {
      assert.equal(await tile(page, only[0]).locator(".badge.only").innerText(), "Only copy");
      assert.equal(await tile(page, only[0]).locator(".badge.only").getAttribute("title"), "Its phone freed up the space: this PC has the only copy");
    } else {
      t.diagnostic("the fixture has no freed items yet: the “Only copy” badge isn't seen here");
    }

    const pictured = list.find((item) => item.asset_key === withThumb);
    assert.ok(pictured.thumb, "the removed photo keeps its thumbnail");
    const img = tile(page, pictured.asset_key).locator("img");
    assert.equal(await img.getAttribute("src"), `http://glimmerbox.localhost/removed-thumb/${pictured.asset_key}?v=${pictured.thumb}`);
    await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), "the removed item's thumbnail");
    const filter = () => img.evaluate((i) => getComputedStyle(i).filter);
    assert.equal(await filter(), "saturate(0.55)");
    await tile(page, pictured.asset_key).click();
    assert.equal(await filter(), "none");

    const other = list.find((item) => item.asset_key !== pictured.asset_key);
    await tile(page, other.asset_key).focus();
    await page.keyboard.press("Enter");
    await page.locator(".select-bar-text", { hasText: "2 items chosen" }).waitFor();
    assert.deepEqual(
      await pressed(page),
      list.map((item) => String(item === pictured || item === other)),
    );
    await shot(page, "real-removed-select");
  });

  test("days left with the page's clock fixed: 36 hours before reads 2 days, 20 hours before and after it the last day", async (t) => {
    const session = await family(t);
    const { page } = session;
    const [first] = await ask(session, "recently_removed");
    const due = Date.parse(first.delete_after);
    const badge = tile(page, first.asset_key).locator(".badge.left");
    for (const [at, text] of [
      [due - 36 * HOUR_MS, "2 days left"],
      [due - 20 * HOUR_MS, "Last day"],
      [due + HOUR_MS, "Last day"],
    ]) {
      await page.clock.setSystemTime(at);
      // Shown again, the page reads its list and draws it at the new time.
      await page.locator(".side-nav").getByRole("button", { name: "Timeline" }).click();
      await toRemoved(session);
      await page.locator(".removed-page .badge.left", { hasText: text }).first().waitFor();
      assert.equal(await badge.innerText(), text, new Date(at).toISOString());
    }
  });

  test("“Choose all” chooses every tile and turns into “Choose none”", async (t) => {
    const session = await family(t);
    const { page } = session;
    const list = await toRemoved(session);
    await page.getByRole("button", { name: "Choose all" }).click();
    assert.deepEqual(await pressed(page), list.map(() => "true"));
    assert.equal(await barText(page), `${items(list.length)} chosen`);
    await page.getByRole("button", { name: "Choose none" }).click();
    assert.deepEqual(await pressed(page), list.map(() => "false"));
    assert.equal(await page.getByRole("button", { name: "Choose all" }).count(), 1);
  });

  test("Restore: back in the timeline and their album, the list read again, then nothing removed", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { manifest } = session.backend;
    const list = await toRemoved(session);
    assert.deepEqual(list.map((item) => item.asset_key).sort(), [...manifest.removed].sort());
    assert.equal((await albumOf(session, "all_removed")).count, 0);
    await page.getByRole("button", { name: "Choose all" }).click();
    const reads = session.calls("recently_removed").length;
    await page.getByRole("button", { name: `Restore ${items(list.length)}` }).click();
    await toastText(page, `Restored ${items(list.length)}: back in the timeline and their albums.`);
    await page.getByRole("heading", { name: "Nothing removed" }).waitFor();
    assert.ok(session.calls("recently_removed").length > reads);
    assert.equal(
      await page.locator(".removed-page .empty p").innerText(),
      "Items you remove from the library wait here for 30 days, so they can be put back as they were.",
    );
    assert.equal(await page.locator(".page-head .sub").innerText(), "Removed items wait here for 30 days.");
    const onTimeline = await timelineKeys(session);
    for (const key of manifest.removed) assert.ok(onTimeline.includes(key), key);
    const car = await albumOf(session, "all_removed");
    assert.equal(car.count, manifest.albums.all_removed.items);
    await toAlbums(page);
    assert.equal(
      await page.getByRole("button", { name: `Open ${car.name}`, exact: true }).locator(".count-chip").innerText(),
      items(car.count),
    );
  });

  test("Delete now: the question, “Keep them”, then gone for good with the list read again at once", async (t) => {
    const session = await family(t);
    const { page } = session;
    const { manifest } = session.backend;
    const freed = await removeFreed(session);
    const withThumb = await removePictured(session);
    const list = await toRemoved(session);
    const chosen = [freed ?? manifest.removed[0], withThumb];
    const onlyCopies = chosen.filter((key) => freedKeys(manifest).includes(key)).length;
    const note = ["Phones that still have them keep them.", "1 of them isn’t on a phone any more either.", "They aren’t on a phone any more either."][onlyCopies];
    if (onlyCopies !== 1) t.diagnostic("the fixture has no stored freed item: the note for some only copies isn't seen here");
    for (const key of chosen) await tile(page, key).click();
    await page.getByRole("button", { name: "Delete now…" }).click();
    const question = page.getByRole("alertdialog", { name: "Delete 2 items for good?" });
    await question.waitFor();
    assert.equal(await question.locator("strong").innerText(), "Delete 2 items for good?");
    assert.equal(await question.locator(".muted").innerText(), `Their files are deleted from this PC now, and this can’t be undone. ${note}`);
    await shot(page, "real-removed-delete");
    await question.getByRole("button", { name: "Keep them" }).click();
    await question.waitFor({ state: "detached" });
    assert.deepEqual(await pressed(page), list.map((item) => String(chosen.includes(item.asset_key))));

    const thumbs = list.filter((item) => chosen.includes(item.asset_key) && item.thumb).map((item) => item.asset_key);
    assert.ok(thumbs.length > 0, "a chosen item with a thumbnail");
    for (const key of thumbs) assert.equal((await session.backend.media(`/removed-thumb/${key}`, null)).status, 200, key);
    const seq = (await ask(session, "status")).library_seq;
    await page.getByRole("button", { name: "Delete now…" }).click();
    const reads = session.calls("recently_removed").length;
    await question.getByRole("button", { name: "Delete 2 items" }).click();
    await toastText(page, "Deleted 2 items for good.");
    for (const key of chosen) await tile(page, key).waitFor({ state: "detached" });
    assert.ok(session.calls("recently_removed").length > reads);
    assert.equal((await ask(session, "status")).library_seq, seq);
    assert.equal(await page.locator(".select-bar-text").innerText(), "Click items to choose them. Restore puts them back in the timeline and their albums.");
    for (const key of thumbs) assert.equal((await session.backend.media(`/removed-thumb/${key}`, null)).status, 404, key);
  });

  test("a chosen item deleted for good elsewhere leaves the selection at the next read", async (t) => {
    const session = await family(t);
    const { page } = session;
    const list = await toRemoved(session);
    await page.getByRole("button", { name: "Choose all" }).click();
    const [gone, ...kept] = list.map((item) => item.asset_key);
    await ask(session, "delete_removed_now", { assetKeys: [gone] });
    // Deleting doesn't move the change number: an album made elsewhere does, and the page reads.
    await ask(session, "create_album", { name: "Made elsewhere" });
    const reads = session.calls("recently_removed").length;
    await nextPoll(session);
    await tile(page, gone).waitFor({ state: "detached" });
    assert.ok(session.calls("recently_removed").length > reads);
    assert.equal(await barText(page), `${items(kept.length)} chosen`);
    assert.deepEqual(await pressed(page), kept.map(() => "true"));
    await page.getByRole("button", { name: `Restore ${items(kept.length)}` }).waitFor();
  });

  test("the library disconnected through the backend: Restore says so and the selection stays", async (t) => {
    const session = await family(t);
    const { page } = session;
    const list = await toRemoved(session);
    await tile(page, list[0].asset_key).click();
    await ask(session, "disconnect_library");
    await page.getByRole("button", { name: "Restore 1 item" }).click();
    await toastText(page, "the library was disconnected on the desktop", "error");
    assert.equal(await barText(page), "1 item chosen");
    assert.deepEqual(await pressed(page), list.map((_, i) => String(i === 0)));
    await ask(session, "reconnect_library");
  });
});
