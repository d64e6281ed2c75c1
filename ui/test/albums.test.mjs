// The Albums page and an album's page on recorded answers: the cards, making an album, the
// album's head, grid and five modes, and re-reading its items whenever the albums change.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { checkArgs } from "./command_table.mjs";
import { START, asked, nextPoll } from "./helpers.mjs";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const key = (n) => n.toString(16).padStart(2, "0").repeat(32);
const SUMMER = "11111111-2222-4333-8444-555555555555";
const FAVORITES = "00000000-0000-4000-8000-000000000001";
const HOLIDAY = "22222222-3333-4444-8555-666666666666";
const HOLIDAY_NAME = "<b>Holiday</b> & “friends”";
const SUMMER_KEYS = [2, 3, 4, 5, 6, 7, 8, 1].map(key);

/** The family recording, with `album_items` answered by album as the command does. */
class AlbumsBackend extends RecordedBackend {
  constructor() {
    super("family-hand-made");
    this.albumItems = { [SUMMER]: SUMMER_KEYS, [FAVORITES]: [key(1), key(2)], [HOLIDAY]: [] };
  }

  albums() {
    return structuredClone(this.answers.albums.ok);
  }

  /** The library moves on: a new change number, and `albums` answers what `change` made of it. */
  changeAlbums(change) {
    const albums = this.albums();
    this.answer("albums", { ok: change(albums) ?? albums });
    const status = this.recorded("status");
    status.library_seq += 1;
    this.answer("status", { ok: status });
    const timeline = structuredClone(this.answers.timeline.ok);
    timeline.next = status.library_seq;
    this.answer("timeline", { ok: timeline });
  }

  async call(command, args) {
    if (command !== "album_items" || checkArgs(command, args)) return super.call(command, args);
    const keys = this.albumItems[args.albumId];
    const answer = keys ? { ok: [...keys] } : { error: "no such album" };
    this.log.push({ command, args, ...answer });
    return answer;
  }
}

const open = (backend) => shell.open(backend, { clock: START });

async function toAlbums(session) {
  await session.page.locator(".side-nav").getByRole("button", { name: "Albums" }).click();
  await session.page.locator(".album-card").first().waitFor();
}

async function toAlbum(session, name, keys) {
  await toAlbums(session);
  await session.page.getByRole("button", { name: `Open ${name}`, exact: true }).click();
  await session.page.getByRole("heading", { level: 1, name, exact: true }).waitFor();
  if (keys.length > 0) await session.page.locator(`.square[data-key="${keys[0]}"]`).waitFor();
}

const headActions = (page) => page.locator(".page-head .actions .btn").allInnerTexts();
const squareKeys = (page) => page.locator(".album-items .square").evaluateAll((tiles) => tiles.map((t) => t.dataset.key));
const toastText = (page, text, kind = "info") => page.locator(`#toast.show.${kind}`, { hasText: text }).waitFor();

describe("the Albums list", () => {
  test("cards follow the answer, with cover, chip, years and label; a name with markup stays text", async () => {
    const session = await open(new AlbumsBackend());
    const { page } = session;
    await toAlbums(session);
    await page.locator(".album-card").nth(2).waitFor();
    const cards = page.locator(".album-card");
    assert.deepEqual(
      await cards.evaluateAll((all) => all.map((c) => c.getAttribute("aria-label"))),
      ["Open Summer at the lake", "Open Favorites", `Open ${HOLIDAY_NAME}`],
    );
    assert.equal(await page.locator(".page-head .sub").innerText(), "Made here on the PC. Every phone sees them in its Library.");
    const summer = cards.nth(0);
    assert.equal(
      await summer.locator(".album-cover img").getAttribute("src"),
      `http://glimmerbox.localhost/thumb/${key(2)}?v=aaaaaaaaaaaaaaa2`,
    );
    assert.equal(await summer.locator(".count-chip").innerText(), "8 items");
    assert.equal(await summer.locator(".album-years").innerText(), "2026");
    const holiday = cards.nth(2);
    assert.equal(await holiday.locator(".album-cover.empty img").count(), 0);
    assert.equal(await holiday.locator(".count-chip").innerText(), "Empty");
    assert.equal(await holiday.locator(".album-years").innerText(), "Add photos from the timeline");
    assert.equal(await holiday.locator(".album-name").innerText(), HOLIDAY_NAME);
    assert.equal(await page.locator(".albums-page b").count(), 0);
    // Columns at least 220 px wide, covers 4:3.
    const cover = await summer.locator(".album-cover").boundingBox();
    assert.ok(cover.width >= 220, `cover ${cover.width} px wide`);
    assert.ok(Math.abs(cover.height / cover.width - 3 / 4) < 0.01, `cover ${cover.width} × ${cover.height}`);
    await shot(page, "albums-list");
    await session.close();
  });

  test("no albums: the empty state", async () => {
    const backend = new AlbumsBackend();
    backend.answer("albums", { ok: [] });
    const session = await open(backend);
    const { page } = session;
    await page.locator(".side-nav").getByRole("button", { name: "Albums" }).click();
    await asked(session, "albums", 1);
    await page.getByRole("heading", { name: "No albums yet" }).waitFor();
    assert.equal(
      await page.locator(".empty p").innerText(),
      "Make one here, then add photos from the timeline. Deleting an album never deletes a photo.",
    );
    await shot(page, "albums-empty");
    await session.close();
  });

  test("twelve albums: each card starts 50 ms after the one before, the 11th and 12th 500 ms late", async () => {
    const backend = new AlbumsBackend();
    const template = backend.albums()[0];
    backend.answer("albums", {
      ok: Array.from({ length: 12 }, (_, i) => ({
        ...template,
        album_id: `11111111-2222-4333-8444-5555555555${String(i).padStart(2, "0")}`,
        name: `Album ${i + 1}`,
      })),
    });
    const session = await open(backend);
    const { page } = session;
    await toAlbums(session);
    await page.locator(".album-card").nth(11).waitFor();
    const delays = await page.locator(".album-card").evaluateAll((all) => all.map((c) => getComputedStyle(c).animationDelay));
    assert.deepEqual(delays, ["0s", "0.05s", "0.1s", "0.15s", "0.2s", "0.25s", "0.3s", "0.35s", "0.4s", "0.45s", "0.5s", "0.5s"]);
    await session.close();
  });

  test("a new album: sent as typed, a refusal keeps the form, a poll leaves the field, and the made album opens", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbums(session);
    await page.getByRole("button", { name: "New album" }).click();
    const field = page.getByRole("textbox", { name: "Album name" });
    assert.equal(await field.evaluate((f) => f === document.activeElement), true);
    assert.equal(await field.getAttribute("placeholder"), "Summer at the lake");
    assert.equal(await field.getAttribute("maxlength"), "100");

    backend.answer("create_album", { error: "An album needs a name" });
    await field.fill("   ");
    await page.getByRole("button", { name: "Make album" }).click();
    await toastText(page, "An album needs a name", "error");
    assert.equal(await field.inputValue(), "   ");
    assert.deepEqual(session.calls("create_album")[0].args, { name: "   " });

    // A poll that brings a changed list while the field has the focus leaves the field alone.
    await field.evaluate((f) => (f.__kept = true));
    await field.focus();
    await field.fill("Pic");
    const timeline = backend.recorded("timeline");
    const extra = { ...timeline.items[0], asset_key: key(0x30), sort_ts: timeline.items[0].sort_ts - 1 };
    backend.answer("timeline", { ok: { items: [extra], removed: [], next: 121 } });
    backend.changeAlbums((albums) => [...albums, { ...albums[2], album_id: "44444444-4444-4444-8444-444444444444", name: "Elsewhere" }]);
    await nextPoll(session);
    // The sidebar is drawn from the same change just before the page's update.
    await page.getByText("9 items in the library").waitFor();
    assert.equal(await page.locator(".inline-form input").evaluate((f) => f.__kept === true && f.value), "Pic");
    assert.equal(await page.locator(".album-card").count(), 3);

    const made = "33333333-4444-4555-8666-777777777777";
    backend.answer("create_album", { ok: made });
    backend.albumItems[made] = [];
    backend.changeAlbums((albums) => [{ ...albums[2], album_id: made, name: "Picnic" }, ...albums]);
    await field.fill("  Picnic  ");
    await page.getByRole("button", { name: "Make album" }).click();
    await page.getByRole("heading", { level: 1, name: "Picnic" }).waitFor();
    assert.deepEqual(session.calls("create_album")[1].args, { name: "  Picnic  " });
    assert.equal(await page.locator(".page-head .sub").innerText(), "No photos yet");
    await session.close();
  });
});

describe("an album's page", () => {
  test("the head and its actions: an album, Favorites, and the empty one", async () => {
    const session = await open(new AlbumsBackend());
    const { page } = session;
    const cases = [
      ["Summer at the lake", SUMMER_KEYS, "8 photos and videos · 2026", ["Add photos", "Rename", "Choose cover", "Select", "Delete album"]],
      ["Favorites", [key(1), key(2)], "2 photos and videos · 2026", ["Add photos", "Choose cover", "Select"]],
      [HOLIDAY_NAME, [], "No photos yet", ["Add photos", "Rename", "Delete album"]],
    ];
    for (const [name, keys, sub, actions] of cases) {
      await toAlbum(session, name, keys);
      assert.equal(await page.locator(".page-head .sub").innerText(), sub, name);
      assert.deepEqual(await headActions(page), actions, name);
      if (name === "Summer at the lake") await shot(page, "album-view");
    }
    // The empty album: its empty state offers "Add photos" too, and no markup ran or was made.
    await page.getByRole("heading", { name: "This album is empty" }).waitFor();
    assert.equal(
      await page.locator(".empty p").innerText(),
      "Add photos from the timeline: they go in the album and stay where they are on the timeline.",
    );
    assert.equal(await page.locator(".empty").getByRole("button", { name: "Add photos" }).count(), 1);
    assert.equal(await page.locator(".albums-page b").count(), 0);
    await page.getByRole("button", { name: "All albums" }).click();
    await page.getByRole("heading", { level: 1, name: "Albums" }).waitFor();
    await session.close();
  });

  test("Favorites is known by its id alone, never by its name", async () => {
    const backend = new AlbumsBackend();
    const other = "55555555-6666-4777-8888-999999999999";
    backend.albumItems[other] = [key(3)];
    backend.answer("albums", {
      ok: backend.albums().map((album) =>
        album.album_id === FAVORITES
          ? { ...album, name: "Starred" }
          : album.album_id === HOLIDAY
            ? { ...album, album_id: other, name: "Favorites", count: 1, cover: key(3), cover_thumb: "aaaaaaaaaaaaaaa3" }
            : album,
      ),
    });
    const session = await open(backend);
    for (const [name, keys, actions] of [
      ["Starred", [key(1), key(2)], ["Add photos", "Choose cover", "Select"]],
      ["Favorites", [key(3)], ["Add photos", "Rename", "Choose cover", "Select", "Delete album"]],
    ]) {
      await toAlbum(session, name, keys);
      assert.deepEqual(await headActions(session.page), actions, name);
    }
    await session.close();
  });

  test("the grid: squares in the album's order with their badges, the plain one with its name", async () => {
    const session = await open(new AlbumsBackend());
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    assert.deepEqual(await squareKeys(page), SUMMER_KEYS);
    // Squares at least 150 px wide, 6 px apart.
    const [first, second] = [await page.locator(".square").nth(0).boundingBox(), await page.locator(".square").nth(1).boundingBox()];
    assert.ok(first.width >= 150 && Math.abs(first.width - first.height) < 1, `square ${first.width} × ${first.height}`);
    assert.ok(Math.abs(second.x - first.x - first.width - 6) < 1, `gap ${second.x - first.x - first.width}`);
    const labels = await page.locator(".album-items .square").evaluateAll((all) => all.map((t) => t.getAttribute("aria-label")));
    assert.deepEqual(labels, Array(8).fill("Photo"));
    const square = (n) => page.locator(`.square[data-key="${key(n)}"]`);
    assert.equal(await square(2).locator("img").getAttribute("loading"), "lazy");
    assert.equal(await square(2).locator(".badge.cover").innerText(), "Cover");
    assert.equal(await page.locator(".badge.cover").count(), 1);
    assert.equal(await square(3).locator(".badge.video").innerText(), "Video");
    assert.equal(await square(4).locator(".badge.live").innerText(), "LIVE");
    assert.equal(await square(6).locator("img").count(), 0);
    assert.equal(await square(6).locator(".tile-name").innerText(), '<img src=x onerror="window.__pwned=1">.HEIC');
    assert.equal(await square(6).locator(".tile-open").isVisible(), true);
    await session.close();
  });

  test("Rename: the name is selected, spaces are refused with the form kept, a new name shows after the refresh", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    await page.getByRole("button", { name: "Rename" }).click();
    const field = page.getByRole("textbox", { name: "Album name" });
    assert.deepEqual(
      await field.evaluate((f) => [f === document.activeElement, f.value, f.selectionStart, f.selectionEnd, f.maxLength]),
      [true, "Summer at the lake", 0, 18, 100],
    );
    assert.deepEqual(await headActions(page), []);

    backend.answer("rename_album", { error: "An album needs a name" });
    await field.fill("   ");
    await page.getByRole("button", { name: "Save" }).click();
    await toastText(page, "An album needs a name", "error");
    assert.equal(await field.inputValue(), "   ");

    backend.answer("rename_album", { ok: null });
    backend.changeAlbums((albums) => void (albums[0].name = "Lakeside summer"));
    await field.fill("Lakeside summer ");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("heading", { level: 1, name: "Lakeside summer" }).waitFor();
    assert.deepEqual(session.calls("rename_album")[1].args, { albumId: SUMMER, name: "Lakeside summer " });
    assert.deepEqual(await headActions(page), ["Add photos", "Rename", "Choose cover", "Select", "Delete album"]);
    await session.close();
  });

  test("Choose cover: a click makes the cover, “Use the newest” only while chosen by hand sets it back", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    await page.getByRole("button", { name: "Choose cover" }).click();
    await page.getByText("Click the photo to show on this album’s card.").waitFor();
    assert.equal(await page.locator(".albums-page.choosing").count(), 1);
    assert.equal(await page.getByRole("button", { name: "Use the newest" }).count(), 1);
    await shot(page, "album-cover");

    // A refusal leaves the mode as it was.
    backend.answer("set_album_cover", { error: "the cover must be one of the album's items" });
    await page.locator(`.square[data-key="${key(5)}"]`).click();
    await toastText(page, "the cover must be one of the album's items", "error");
    assert.equal(await page.locator(".albums-page.choosing").count(), 1);

    backend.answer("set_album_cover", { ok: null });
    backend.changeAlbums((albums) => void Object.assign(albums[0], { cover: key(5), cover_thumb: "aaaaaaaaaaaaaaa5" }));
    await page.locator(`.square[data-key="${key(5)}"]`).click();
    await page.locator(`.square[data-key="${key(5)}"] .badge.cover`).waitFor();
    assert.deepEqual(session.calls("set_album_cover")[1].args, { albumId: SUMMER, assetKey: key(5) });
    assert.equal(await page.locator(".badge.cover").count(), 1);
    assert.equal(await page.locator(".albums-page.choosing").count(), 0);

    backend.changeAlbums(
      (albums) => void Object.assign(albums[0], { cover: key(2), cover_thumb: "aaaaaaaaaaaaaaa2", cover_chosen: false }),
    );
    await page.getByRole("button", { name: "Choose cover" }).click();
    await page.getByRole("button", { name: "Use the newest" }).click();
    await page.getByRole("button", { name: "Choose cover" }).waitFor();
    await page.locator(".badge.cover").waitFor({ state: "detached" });
    assert.deepEqual(session.calls("set_album_cover")[2].args, { albumId: SUMMER, assetKey: null });
    await page.getByRole("button", { name: "Choose cover" }).click();
    await page.getByText("Click the photo to show on this album’s card.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Use the newest" }).count(), 0);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "All albums" }).click();
    assert.equal(
      await page.locator(".album-card").first().locator("img").getAttribute("src"),
      `http://glimmerbox.localhost/thumb/${key(2)}?v=aaaaaaaaaaaaaaa2`,
    );
    await session.close();
  });

  test("Select: chosen in place as a rebuild draws it; a failed take-out keeps all; a take-out says so", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    await page.getByRole("button", { name: "Select" }).click();
    const bar = page.locator(".select-bar");
    await bar.waitFor();
    assert.equal(await bar.locator(".select-bar-text").innerText(), "Click the items to take out of the album. They stay in the library.");
    assert.equal(await page.getByRole("button", { name: "Remove from album" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Remove from library…" }).isDisabled(), true);
    await page.locator(".album-items").evaluate((grid) => (grid.__kept = true));
    const chosen = [key(7), key(3), key(5)];
    for (const k of chosen) await page.locator(`.square[data-key="${k}"]`).click();
    assert.equal(await bar.locator(".select-bar-text").innerText(), "3 items chosen. Taken out of the album, they stay in the library.");
    assert.equal(await page.locator(".square.selected").count(), 3);

    // The albums change elsewhere (a new name), so the page reads its items again and draws it
    // all anew: the grid drawn in place has exactly a rebuild's markup, so it stays.
    const reads = session.calls("album_items").length;
    backend.changeAlbums((albums) => void (albums[0].name = "Summer at the lake!"));
    await nextPoll(session);
    await page.getByRole("heading", { level: 1, name: "Summer at the lake!" }).waitFor();
    assert.equal(session.calls("album_items").length, reads + 1);
    assert.equal(await page.locator(".album-items").evaluate((grid) => grid.__kept === true), true);
    assert.equal(await page.locator(".square.selected").count(), 3);

    backend.answer("remove_from_album", { error: "the library was disconnected on the desktop" });
    await page.getByRole("button", { name: "Remove 3 items from album" }).click();
    await toastText(page, "the library was disconnected on the desktop", "error");
    assert.equal(await bar.locator(".select-bar-text").innerText(), "3 items chosen. Taken out of the album, they stay in the library.");
    assert.equal(await page.locator(".square.selected").count(), 3);

    backend.answer("remove_from_album", { ok: 3 });
    backend.albumItems[SUMMER] = SUMMER_KEYS.filter((k) => !chosen.includes(k));
    backend.changeAlbums((albums) => void Object.assign(albums[0], { name: "Summer at the lake", count: 5 }));
    await page.getByRole("button", { name: "Remove 3 items from album" }).click();
    await toastText(page, "Took 3 items out of “Summer at the lake!”. They’re still in the library.");
    await page.locator(".page-head .sub", { hasText: "5 photos and videos · 2026" }).waitFor();
    assert.deepEqual(session.calls("remove_from_album")[1].args, { albumId: SUMMER, assetKeys: chosen });
    assert.equal(await page.locator(".select-bar").count(), 0);
    assert.deepEqual(await squareKeys(page), backend.albumItems[SUMMER]);
    // The picture is taken last: it fixes the page's clock, after which no poll runs.
    await page.getByRole("button", { name: "Select" }).click();
    for (const k of [key(2), key(4)]) await page.locator(`.square[data-key="${k}"]`).click();
    await shot(page, "album-select");
    await session.close();
  });

  test("Delete album: the question, “Keep it”, a refusal keeps it, and deleting leads to the list", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    await page.getByRole("button", { name: "Delete album" }).click();
    const question = page.getByRole("alertdialog", { name: "Delete this album?" });
    await question.waitFor();
    assert.equal(await question.locator("strong").innerText(), "Delete the album “Summer at the lake”?");
    assert.equal(
      await question.locator(".muted").innerText(),
      "Only the album goes. Its 8 photos and videos stay in the library and on the timeline.",
    );
    assert.deepEqual(await headActions(page), ["Add photos", "Rename", "Choose cover", "Select"]);
    await shot(page, "album-delete");
    await question.getByRole("button", { name: "Keep it" }).click();
    await question.waitFor({ state: "detached" });
    assert.deepEqual(await headActions(page), ["Add photos", "Rename", "Choose cover", "Select", "Delete album"]);

    await page.getByRole("button", { name: "Delete album" }).click();
    backend.answer("delete_album", { error: "database error: disk I/O error" });
    await question.getByRole("button", { name: "Delete album" }).click();
    await toastText(page, "database error: disk I/O error", "error");
    assert.equal(await question.count(), 1);

    backend.answer("delete_album", { ok: null });
    backend.changeAlbums((albums) => albums.slice(1));
    await question.getByRole("button", { name: "Delete album" }).click();
    await toastText(page, "Deleted the album “Summer at the lake”. No photos were deleted.");
    await page.getByRole("heading", { level: 1, name: "Albums" }).waitFor();
    await page.locator(".album-card").nth(1).waitFor();
    assert.equal(await page.locator(".album-card").count(), 2);
    assert.deepEqual(session.calls("delete_album")[1].args, { albumId: SUMMER });
    assert.equal(await page.getByText("8 items in the library").count(), 1);
    await session.close();
  });

  test("a name with markup reads as text in the heading, the delete question and the toast", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbum(session, HOLIDAY_NAME, []);
    await page.getByRole("button", { name: "Delete album" }).click();
    const question = page.getByRole("alertdialog", { name: "Delete this album?" });
    assert.equal(await question.locator("strong").innerText(), `Delete the album “${HOLIDAY_NAME}”?`);
    assert.equal(await question.locator(".muted").innerText(), "It’s empty.");
    backend.answer("delete_album", { ok: null });
    backend.changeAlbums((albums) => albums.slice(0, 2));
    await question.getByRole("button", { name: "Delete album" }).click();
    await toastText(page, `Deleted the album “${HOLIDAY_NAME}”. No photos were deleted.`);
    assert.equal(await page.locator("b").count(), 0);
    await session.close();
  });

  test("an album deleted elsewhere: the next update shows the list", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    backend.changeAlbums((albums) => albums.slice(1));
    await nextPoll(session);
    await page.getByRole("heading", { level: 1, name: "Albums" }).waitFor();
    assert.equal(await page.locator(".album-card").count(), 2);
    await session.close();
  });

  test("the items are read again at every new albums answer, even with the same count and cover", async () => {
    const backend = new AlbumsBackend();
    const session = await open(backend);
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    // A poll that brings nothing new reads nothing.
    await nextPoll(session);
    assert.equal(session.calls("album_items").length, 1);
    // One edit took an item out and put another in: the count and the cover are as they were.
    const swapped = [...SUMMER_KEYS.slice(0, 7), key(0x14)];
    backend.albumItems[SUMMER] = swapped;
    backend.changeAlbums(() => {});
    await nextPoll(session);
    await page.locator(`.square[data-key="${key(0x14)}"]`).waitFor();
    assert.deepEqual(await squareKeys(page), swapped);
    await session.close();
  });

  test("reading the items failing shows its text and draws nothing; the next change reads again", async () => {
    const backend = new AlbumsBackend();
    delete backend.albumItems[SUMMER];
    const session = await open(backend);
    const { page } = session;
    await toAlbums(session);
    await page.getByRole("button", { name: "Open Summer at the lake" }).click();
    await toastText(page, "no such album", "error");
    assert.equal(await page.locator(".square").count(), 0);
    backend.albumItems[SUMMER] = SUMMER_KEYS;
    backend.changeAlbums(() => {});
    await nextPoll(session);
    await page.locator(".album-items .square").nth(7).waitFor();
    await session.close();
  });

  test("“Add photos” opens the timeline choosing for this album", async () => {
    const session = await open(new AlbumsBackend());
    const { page } = session;
    await toAlbum(session, "Summer at the lake", SUMMER_KEYS);
    await page.locator(".page-head").getByRole("button", { name: "Add photos" }).click();
    await page.locator(".main .timeline-page").waitFor();
    assert.equal(await page.locator(".nav-link.on").innerText(), "Timeline");
    await session.close();
  });
});
