// The viewer in Chromium on recorded answers: opening and stepping, each kind of stage, the
// side panel, its actions, and answers that come late, fail or find nothing.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START, asked } from "./helpers.mjs";
import { LibraryBackend } from "./library_backend.mjs";
import { Shell, shot } from "./shell.mjs";
import { BIRTHDAYS, K, SCENARIO, tileOf } from "./timeline_page.mjs";
import { LINUX_TEXTS } from "../ui.js";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const open = (backend, options = {}) => shell.open(backend, { clock: START, ...options });
const details = (pair) => SCENARIO.item_details_by_key[K(pair)].ok;

/** Opens the page and the viewer on one item's tile. */
async function viewerOn(pair, backend = new LibraryBackend(), options = {}) {
  const session = await open(backend, options);
  const { page } = session;
  await page.locator(".tile").first().waitFor();
  await (await tileOf(page, K(pair))).click();
  await page.getByRole("dialog", { name: "Viewer" }).waitFor();
  return session;
}

const heading = async (page) => [await page.locator(".v-title").innerText(), await page.locator(".v-sub").innerText()];
const stage = (page) => page.locator(".v-media");

describe("opening and stepping", () => {
  test("a modal overlay with its focus on Back, titled by the capture time, with a strip of nearby items", async () => {
    const session = await viewerOn("a1");
    const { page } = session;
    const viewer = page.locator(".viewer");
    assert.equal(await viewer.getAttribute("role"), "dialog");
    assert.equal(await viewer.getAttribute("aria-modal"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.className), "v-back");
    assert.equal(await page.locator(".v-back").innerText(), "Timeline");
    assert.deepEqual(await heading(page), ["Saturday 31 October 2026", "23:30 · Photo"]);
    const strip = () =>
      page.locator(".v-thumb").evaluateAll((els) => els.map((el) => [el.getAttribute("aria-label"), el.getAttribute("aria-pressed")]));
    assert.deepEqual(await strip(), [
      ["Item 1 of 18", "true"],
      ["Item 2 of 18", "false"],
      ["Item 3 of 18", "false"],
      ["Item 4 of 18", "false"],
      ["Item 5 of 18", "false"],
    ]);
    await page.getByRole("button", { name: "Item 5 of 18" }).click();
    await page.locator(".v-thumb.on[aria-label='Item 5 of 18']").waitFor();
    assert.equal((await strip()).length, 9);
    assert.deepEqual((await strip())[4], ["Item 5 of 18", "true"]);
    await session.close();
  });

  test("Previous and Next stop at the ends; Escape closes and gives the focus back to the tile", async () => {
    const session = await viewerOn("a1");
    const { page } = session;
    assert.equal(await page.getByRole("button", { name: "Previous" }).isDisabled(), true);
    await page.keyboard.press("ArrowLeft");
    assert.deepEqual(await heading(page), ["Saturday 31 October 2026", "23:30 · Photo"]);
    await page.keyboard.press("ArrowRight");
    await page.locator(".v-title", { hasText: "Friday 30 October 2026" }).waitFor();
    assert.equal(await page.locator(".v-sub").innerText(), "12:00 · Photo, edited");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".viewer").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-key")), K("a1"));

    await (await tileOf(page, K("b2"))).click();
    await page.locator(".v-title", { hasText: "Not in the library" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Next" }).isDisabled(), true);
    const asks = session.calls("item_details").length;
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.locator(".v-thumb.on").getAttribute("aria-label"), "Item 18 of 18");
    assert.equal(session.calls("item_details").length, asks);
    assert.equal(await stage(page).innerText(), "This item isn’t in the library any more.");
    assert.equal(await page.locator(".v-actions button").count(), 0);
    await session.close();
  });
});

describe("the stage", () => {
  test("photos: the preview, the file itself, a small thumbnail, or nothing to show yet", async () => {
    const session = await viewerOn("a1");
    const { page } = session;
    assert.equal(await stage(page).locator("img.v-img").getAttribute("src"), `http://glimmerbox.localhost/preview/${K("a1")}?v=${details("a1").preview}`);
    await shot(page, "viewer-photo");
    const showKey = async (pair) => {
      await page.keyboard.press("Escape");
      await (await tileOf(page, K(pair))).click();
      await page.getByRole("dialog", { name: "Viewer" }).waitFor();
    };
    await showKey("a9");
    await stage(page).locator("img.v-img").waitFor({ state: "attached" });
    assert.equal(await stage(page).locator("img.v-img").getAttribute("src"), `http://glimmerbox.localhost/file/${K("a9")}/0`);
    await showKey("a8");
    await stage(page).locator(".v-missing").waitFor();
    assert.equal(await stage(page).locator(".v-missing img.v-img.small").getAttribute("src"), `http://glimmerbox.localhost/thumb/${K("a8")}?v=${details("a8").thumb}`);
    assert.equal(await stage(page).locator(".v-missing p").first().innerText(), "Only a small preview is here so far.");
    await showKey("a7");
    await stage(page).locator(".v-missing").waitFor();
    assert.deepEqual(await stage(page).locator(".v-missing p").allInnerTexts(), [
      "No preview yet.",
      "The phone hasn’t sent one, and this window can’t show HEIC files itself. The file is safe and complete.",
    ]);
    assert.equal(await stage(page).locator("img").count(), 0);
    await stage(page).getByRole("button", { name: "Open in another app" }).waitFor();
    await shot(page, "viewer-heic-no-preview");
    // An item without files: no way to open one, anywhere.
    await showKey("ac");
    await stage(page).locator(".v-missing").waitFor();
    assert.match(await stage(page).innerText(), /can’t show this files itself/);
    assert.equal(await page.getByRole("button", { name: "Open in another app" }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Show in folder" }).count(), 0);
    await session.close();
  });

  test("a video that can't play says why, over its dimmed preview or a blank", async () => {
    // The recorded backend has no such file: the player reports an error, as for an HEVC file.
    const session = await viewerOn("a5");
    const { page } = session;
    const panel = page.getByRole("status").filter({ hasText: "This video can’t play here" });
    await panel.waitFor();
    assert.deepEqual(await panel.locator("p").allInnerTexts(), [
      "It’s probably HEVC (H.265), the usual kind from iPhones, and this PC has nothing that can play HEVC, so no app on it can play this file yet.",
      LINUX_TEXTS.hevcPlayers.linux,
    ]);
    assert.equal(LINUX_TEXTS.hevcPlayers.linux, "Installing a player such as VLC, or the system’s HEVC codecs, fixes it. The file itself is safe and complete.");
    assert.equal(await stage(page).locator("img.v-img.dim").count(), 1);
    assert.equal(await stage(page).locator("video").count(), 0);
    await panel.getByRole("button", { name: "Open in another app" }).click();
    await asked(session, "open_elsewhere", 1);
    assert.deepEqual(session.calls("open_elsewhere")[0].args, { assetKey: K("a5"), n: 0 });
    await shot(page, "viewer-video-cant-play");
    await page.keyboard.press("ArrowRight");
    await page.locator(".v-title", { hasText: "Monday 26 October 2026" }).waitFor();
    await panel.waitFor();
    assert.equal(await stage(page).locator(".v-blank").count(), 1);
    await session.close();
  });

  test("a Live Photo plays its motion while held, by pointer and by Space", async () => {
    const backend = new LibraryBackend();
    // The motion's file is held back, so that the video stays while the button is held.
    let release;
    backend.setMedia(`/file/${K("a3")}/1`, new Promise((resolve) => (release = () => resolve({ status: 404, headers: [], body: Buffer.alloc(0) }))));
    const session = await viewerOn("a3", backend);
    const { page } = session;
    const live = page.getByRole("button", { name: "LIVE · hold to play" });
    await live.hover();
    await page.mouse.down();
    assert.equal(await page.locator(".v-frame video.v-live").count(), 1);
    assert.equal(await page.locator("video.v-live").evaluate((v) => v.muted), false);
    await page.mouse.up();
    assert.equal(await page.locator("video.v-live").count(), 0);
    await live.focus();
    await page.keyboard.down(" ");
    assert.equal(await page.locator("video.v-live").count(), 1);
    await page.keyboard.up(" ");
    assert.equal(await page.locator("video.v-live").count(), 0);
    release();
    await session.close();
  });
});

describe("side panel and actions", () => {
  test("From, Taken, Files, Size, Albums and Backed up", async () => {
    const session = await viewerOn("a1");
    const { page } = session;
    const section = (title) => page.locator(".v-info section", { has: page.locator("h2", { hasText: title }) });
    assert.equal(await section("From").locator(".v-from").innerText(), "Sam’s iPhone");
    assert.equal(await section("Taken").locator("p").innerText(), "Saturday 31 October 2026, 23:30");
    assert.equal(await section("Size").locator("p").innerText(), "4032 × 3024");
    assert.deepEqual(await section("Albums").locator(".chip").allInnerTexts(), ["<b>Holiday</b> & “friends”", "Birthdays", "summer walks", "+ Add"]);
    // Stored at 04:30 UTC on 1 November: 04:30 in London, where the test's PC is.
    assert.equal(details("a1").stored_at, "2026-11-01T04:30:00Z");
    assert.equal(await section("Backed up").locator(".v-stored").innerText(), "1 November 2026, 04:30");
    await page.keyboard.press("ArrowRight");
    await page.locator(".v-title", { hasText: "Friday 30 October 2026" }).waitFor();
    const files = await section("Files").locator("li").evaluateAll((els) => els.map((el) => el.innerText.split("\n").filter(Boolean)));
    assert.deepEqual(files, [
      ["IMG_0002.HEIC", "Original", "3.1 MB"],
      ["IMG_E0002.JPG", "Edited version", "1.5 MB"],
    ]);
    await page.keyboard.press("Escape");
    await (await tileOf(page, K("af"))).click();
    await page.locator(".v-title", { hasText: "Date unknown" }).waitFor();
    assert.equal(await section("Taken").locator("p").innerText(), "Unknown: placed by when it was backed up");
    assert.equal(await section("From").locator(".v-from").innerText(), "Recovered after an index restore");
    await session.close();
  });

  test("Add to album, Show in folder, and Escape over a dialog closing only the dialog", async () => {
    const backend = new LibraryBackend();
    const session = await viewerOn("a2", backend);
    const { page } = session;
    await page.locator(".v-title", { hasText: "Friday 30 October 2026" }).waitFor();
    await page.getByRole("button", { name: "Add to album" }).click();
    await page.getByRole("dialog", { name: "Add 1 item to an album" }).waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal-backdrop").count(), 0);
    assert.equal(await page.locator(".viewer").count(), 1);

    const withAlbum = structuredClone(details("a2"));
    withAlbum.albums = [{ album_id: BIRTHDAYS, name: "Birthdays" }];
    backend.details(K("a2"), { ok: withAlbum });
    await page.getByRole("button", { name: "Add to album" }).click();
    await page.getByRole("button", { name: /^Birthdays/ }).click();
    await page.locator("#toast.show", { hasText: "Added to “Birthdays”." }).waitFor();
    await page.locator(".v-info .chip", { hasText: "Birthdays" }).waitFor();
    assert.deepEqual(session.calls("add_to_album").at(-1).args, { albumId: BIRTHDAYS, assetKeys: [K("a2")] });

    await page.getByRole("button", { name: "Show in folder" }).click();
    await asked(session, "show_in_folder", 1);
    // The main file is the edited one.
    assert.deepEqual(session.calls("show_in_folder")[0].args, { assetKey: K("a2"), n: 1 });

    await page.getByRole("button", { name: "Remove from library" }).click();
    await page.getByRole("dialog", { name: "Remove 1 item from the library?" }).waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal-backdrop").count(), 0);
    assert.equal(await page.locator(".viewer").count(), 1);
    assert.equal(session.calls("remove_items").length, 0);
    await session.close();
  });

  test("Remove moves on to the next item, back from the last, and closes on the only one", async () => {
    const backend = new LibraryBackend();
    backend.answer("remove_items", { ok: { removed: 1, only_copy: 0 } });
    const session = await viewerOn("a2", backend);
    const { page } = session;
    const remove = async () => {
      await page.getByRole("button", { name: "Remove from library" }).click();
      await page.getByRole("button", { name: "Remove 1 item" }).click();
      await page.locator("#toast.show", { hasText: "Removed 1 item. They wait in Recently removed for 30 days." }).waitFor();
    };
    await page.locator(".v-title", { hasText: "Friday 30 October 2026" }).waitFor();
    await remove();
    await page.locator(".v-title", { hasText: "Thursday 29 October 2026" }).waitFor();
    assert.equal(await page.locator(".v-thumb.on").getAttribute("aria-label"), "Item 2 of 17");
    await page.keyboard.press("Escape");

    // The last of the videos, then the one before it.
    await page.getByRole("button", { name: "Videos" }).click();
    await (await tileOf(page, K("ae"))).click();
    await page.locator(".v-thumb.on[aria-label='Item 4 of 4']").waitFor();
    await remove();
    await page.locator(".v-title", { hasText: "Monday 26 October 2026" }).waitFor();
    assert.equal(await page.locator(".v-thumb.on").getAttribute("aria-label"), "Item 3 of 3");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Live Photos" }).click();
    await (await tileOf(page, K("a3"))).click();
    await page.locator(".v-title", { hasText: "Thursday 29 October 2026" }).waitFor();
    await remove();
    assert.equal(await page.locator(".viewer").count(), 0);
    await session.close();
  });
});

describe("answers that come late, fail or find nothing", () => {
  test("a late answer draws nothing over the item shown since", async () => {
    const backend = new LibraryBackend();
    const release = backend.hold("item_details", K("a2"));
    const session = await viewerOn("a1", backend);
    const { page } = session;
    await page.locator(".v-title", { hasText: "Saturday 31 October 2026" }).waitFor();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.locator(".v-title", { hasText: "Thursday 29 October 2026" }).waitFor();
    const arrived = page.waitForEvent("requestfinished", (request) => (request.postData() ?? "").includes(K("a2")));
    release();
    await arrived;
    // A round trip of the page's own after the late answer, so that the page has handled it.
    await page.evaluate(() => fetch("/index.html").then((response) => response.text()));
    assert.deepEqual(await heading(page), ["Thursday 29 October 2026", "12:00 · Live Photo"]);
    assert.equal(await page.locator(".v-info .v-from").innerText(), "Sam’s iPhone");
    // The late answer was kept: stepping back shows it without asking again.
    await page.keyboard.press("ArrowLeft");
    await page.locator(".v-title", { hasText: "Friday 30 October 2026" }).waitFor();
    assert.equal(session.calls("item_details").filter((c) => c.args.assetKey === K("a2")).length, 1);
    await session.close();
  });

  test("a failing item_details shows its error and “Not in the library”, and is asked again later", async () => {
    const backend = new LibraryBackend();
    backend.details(K("a2"), { error: "the library isn't open" });
    const session = await viewerOn("a2", backend);
    const { page } = session;
    await page.locator("#toast.show.error", { hasText: "the library isn't open" }).waitFor();
    await page.locator(".v-title", { hasText: "Not in the library" }).waitFor();
    backend.details(K("a2"), { ok: details("a2") });
    const asks = session.calls("item_details").filter((c) => c.args.assetKey === K("a2")).length;
    await page.keyboard.press("ArrowRight");
    await page.locator(".v-title", { hasText: "Thursday 29 October 2026" }).waitFor();
    await page.keyboard.press("ArrowLeft");
    await page.locator(".v-title", { hasText: "Friday 30 October 2026" }).waitFor();
    assert.ok(session.calls("item_details").filter((c) => c.args.assetKey === K("a2")).length > asks);
    await session.close();
  });

  test("opening a copy says how big it is when it is over 50 MB", async () => {
    const session = await viewerOn("aa");
    const { page } = session;
    await page.locator(".v-actions").getByRole("button", { name: "Open in another app" }).click();
    await page.locator("#toast.show", { hasText: "Opening a copy (60.0 MB, a few seconds)…" }).waitFor();
    await page.keyboard.press("ArrowRight");
    await page.locator(".v-title", { hasText: "Wednesday 21 October 2026" }).waitFor();
    await page.locator(".v-actions").getByRole("button", { name: "Open in another app" }).click();
    await page.locator("#toast.show", { hasText: /^Opening a copy…$/ }).waitFor();
    assert.deepEqual(
      session.calls("open_elsewhere").map((c) => c.args),
      [
        { assetKey: K("aa"), n: 0 },
        { assetKey: K("ab"), n: 0 },
      ],
    );
    await session.close();
  });

  test("an index outside the list opens nothing", async () => {
    const session = await open(new LibraryBackend());
    const { page } = session;
    await page.locator(".tile").first().waitFor();
    await page.evaluate(async () => {
      const { openViewer } = await import("./viewer.js");
      openViewer({ data: null }, ["a"], 1, "Timeline");
      openViewer({ data: null }, ["a"], -1, "Timeline");
      openViewer({ data: null }, [], 0, "Timeline");
    });
    assert.equal(await page.locator(".viewer").count(), 0);
    await session.close();
  });
});
