// The shared functions and dialogs in the page: toasts on the page's fake clock, the modal
// dialog, the two pickers, swap, and library text kept as text.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START } from "./helpers.mjs";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const open = (scenario = "no-library") => shell.open(new RecordedBackend(scenario), { clock: START });
const toastState = (page) =>
  page.evaluate(() => {
    const el = document.getElementById("toast");
    return { text: el.textContent, cls: el.className, role: el.getAttribute("role") };
  });

describe("toasts", () => {
  test("an error stays 8 s and information 4 s; a newer message replaces the shown one with its own time", async () => {
    const session = await open();
    const { page } = session;
    await page.locator(".screen-box").waitFor();
    const say = (text, kind) => page.evaluate(async ([t, k]) => (await import("/ui.js")).toast(t, k), [text, kind]);

    await say("Couldn't save the setting: disk full", "error");
    assert.deepEqual(await toastState(page), { text: "Couldn't save the setting: disk full", cls: "toast show error", role: "status" });
    await page.clock.runFor(7999);
    assert.match((await toastState(page)).cls, /show/);
    await page.clock.runFor(1);
    assert.doesNotMatch((await toastState(page)).cls, /show/);

    await say("first", "error");
    await page.clock.runFor(5000);
    await say("Saved.");
    assert.deepEqual(await toastState(page), { text: "Saved.", cls: "toast show info", role: "status" });
    // The error's timer would have ended it 3 s from here; the newer message gets its own 4 s.
    await page.clock.runFor(3500);
    assert.match((await toastState(page)).cls, /show/);
    await page.clock.runFor(500);
    assert.doesNotMatch((await toastState(page)).cls, /show/);
    assert.equal(await page.locator("#toast").count(), 1);
    await session.close();
  });

  test("a command's failure text reaches the error toast unchanged", async () => {
    const backend = new RecordedBackend("no-library");
    backend.answer("albums", { error: "No library is being served." });
    const session = await shell.open(backend, { clock: START });
    const { page } = session;
    await page.locator(".screen-box").waitFor();
    for (const [command, expected] of [
      ["albums", "No library is being served."],
      ["nope", "Command nope not found"],
    ]) {
      const done = await page.evaluate(async (name) => {
        const [{ attempt }, { invoke }] = await Promise.all([import("/ui.js"), import("/api.js")]);
        return attempt(() => invoke(name));
      }, command);
      assert.equal(done, false, command);
      assert.deepEqual(await toastState(page), { text: expected, cls: "toast show error", role: "status" });
    }
    await session.close();
  });

  test("a long error wraps within 640 px and keeps clear of the window's edges", async () => {
    const session = await open();
    const { page } = session;
    await page.evaluate(async () => (await import("/ui.js")).toast("x".repeat(600), "error"));
    await page.clock.runFor(300);
    const box = await page.locator("#toast").boundingBox();
    assert.ok(box.width <= 640, `${box.width}`);
    assert.ok(box.x >= 16 && box.x + box.width <= 1320 - 16, JSON.stringify(box));
    await session.close();
  });
});

describe("modal", () => {
  const openDialog = (page) =>
    page.evaluate(async () => {
      const { modal, button, h } = await import("/ui.js");
      window.__closes = 0;
      window.__bodyEscapes = 0;
      document.body.addEventListener("keydown", (e) => e.key === "Escape" && window.__bodyEscapes++);
      window.__close = modal(
        "Rename the album",
        (body, close) => body.append(h("p", { text: "A name" }), h("input", { type: "text" }), button("Done", close, "primary")),
        () => window.__closes++,
      );
    });

  test("a labelled modal dialog that takes the focus", async () => {
    const session = await open();
    const { page } = session;
    await openDialog(page);
    const dialog = page.getByRole("dialog", { name: "Rename the album" });
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.tagName), "INPUT");
    await shot(page, "modal");
    await page.evaluate(() => window.__close());
    // With no field, the focus goes to the first button.
    await page.evaluate(async () => {
      const { modal, button, h } = await import("/ui.js");
      modal("Remove the album?", (body, close) => body.append(h("p", { text: "Its photos stay." }), button("Cancel", close), button("Remove", close, "danger")), () => {});
    });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
    await session.close();
  });

  test("Escape, a press on the backdrop and its own button each close it and run onClose once", async () => {
    const session = await open();
    const { page } = session;
    const ways = {
      escape: () => page.keyboard.press("Escape"),
      backdrop: () => page.mouse.click(10, 10),
      button: () => page.getByRole("button", { name: "Done" }).click(),
    };
    for (const [way, close] of Object.entries(ways)) {
      await openDialog(page);
      await page.mouse.click(660, 430); // a press on the panel closes nothing
      assert.equal(await page.getByRole("dialog").count(), 1, way);
      await close();
      await page.evaluate(() => window.__close());
      assert.deepEqual(await page.evaluate(() => [window.__closes, window.__bodyEscapes]), [1, 0], way);
      assert.equal(await page.locator(".modal-backdrop").count(), 0, way);
    }
    await session.close();
  });
});

describe("chooseAlbum", () => {
  const pick = (page, count) =>
    page.evaluate(async (n) => {
      const { chooseAlbum } = await import("/pickers.js");
      const { LibraryData } = await import("/library.js");
      const data = new LibraryData();
      await data.sync(await window.glimmerbox.invoke("status"));
      window.__picked = chooseAlbum({ data }, n);
    }, count);
  const picked = (page) => page.evaluate(() => window.__picked);

  test("lists the albums with their covers, text kept as text; pressing one answers it", async () => {
    const session = await open("family-hand-made");
    const { page } = session;
    await pick(page, 3);
    const dialog = page.getByRole("dialog", { name: "Add 3 items to an album" });
    await dialog.waitFor();
    assert.deepEqual(await page.locator(".album-pick-name").allInnerTexts(), ["Summer at the lake", "Favorites", "<b>Holiday</b> & “friends”"]);
    assert.equal(await page.locator(".album-pick b").count(), 0);
    assert.deepEqual(await page.locator(".album-pick img").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("src").split("/").slice(-2).join("/"))), [
      `thumb/${"02".repeat(32)}?v=aaaaaaaaaaaaaaa2`,
      `thumb/${"01".repeat(32)}?v=aaaaaaaaaaaaaaa1`,
    ]);
    assert.equal(await page.locator(".album-pick-empty").count(), 1);
    await shot(page, "choose-album");
    await page.locator(".album-pick", { hasText: "Favorites" }).click();
    assert.deepEqual(await picked(page), { albumId: "00000000-0000-4000-8000-000000000001", name: "Favorites" });
    assert.equal(await page.getByRole("dialog").count(), 0);
    await session.close();
  });

  test("with no albums: a new one, spaces keep the dialog open, a refusal shows and stays", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("albums", { ok: [] });
    backend.answer("create_album", { turns: [{ error: "An album's name can be at most 100 characters" }, backend.answers.create_album] });
    const session = await shell.open(backend, { clock: START });
    const { page } = session;
    await pick(page, 1);
    await page.getByRole("dialog", { name: "Add 1 item to an album" }).waitFor();
    assert.equal(await page.locator(".album-pick-list").innerText(), "No albums yet. Make the first one:");
    const field = page.getByPlaceholder("New album name");
    assert.equal(await field.getAttribute("maxlength"), "100");
    await field.fill("   ");
    await page.getByRole("button", { name: "Make album" }).click();
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), "New album name");
    assert.equal(session.calls("create_album").length, 0);
    await field.fill("  Trip to the coast ");
    await page.getByRole("button", { name: "Make album" }).click();
    await page.locator("#toast.show.error", { hasText: "An album's name can be at most 100 characters" }).waitFor();
    assert.equal(await page.getByRole("dialog").count(), 1);
    await page.getByRole("button", { name: "Make album" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    assert.deepEqual(await picked(page), { albumId: "33333333-4444-4555-8666-777777777777", name: "Trip to the coast" });
    assert.deepEqual(session.calls("create_album").map((c) => c.args), [{ name: "Trip to the coast" }, { name: "Trip to the coast" }]);
    await session.close();
  });

  test("closed without a choice it answers null", async () => {
    const session = await open("family-hand-made");
    const { page } = session;
    await pick(page, 2);
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await picked(page), null);
    await session.close();
  });
});

describe("chooseLibrary", () => {
  const choose = (page, create) =>
    page.evaluate(async (c) => {
      const { chooseLibrary } = await import("/pickers.js");
      window.__chosen = chooseLibrary(c).then(
        () => "done",
        (error) => `failed: ${error}`,
      );
    }, create);

  test("an extra copy chosen: asks, opens it as the library, says so and closes", async () => {
    const backend = new RecordedBackend("no-library");
    backend.answer("choose_library", { ok: "/media/usb/Glimmerbox extra copy" });
    backend.answer("open_extra_copy_as_library", { ok: null });
    const session = await shell.open(backend, { clock: START });
    const { page } = session;
    await choose(page, false);
    const dialog = page.getByRole("dialog", { name: "Open the extra copy as your library?" });
    await dialog.waitFor();
    await shot(page, "open-extra-copy");
    await page.getByRole("button", { name: "Open it as the library" }).click();
    assert.equal(await page.evaluate(() => window.__chosen), "done");
    assert.deepEqual(session.calls("open_extra_copy_as_library")[0].args, { path: "/media/usb/Glimmerbox extra copy" });
    assert.equal((await toastState(page)).text, "The extra copy is your library now. Keep a new extra copy on another drive when you can.");
    assert.equal(await page.getByRole("dialog").count(), 0);
    await session.close();
  });

  test("a refused opening shows the refusal and closes; a failed choice is passed on", async () => {
    const backend = new RecordedBackend("no-library");
    backend.answer("choose_library", { ok: "/media/usb/copy" });
    backend.answer("open_extra_copy_as_library", { error: "This extra copy was never finished, so it can't be opened as the library yet." });
    const session = await shell.open(backend, { clock: START });
    const { page } = session;
    await choose(page, false);
    await page.getByRole("button", { name: "Open it as the library" }).click();
    assert.equal(await page.evaluate(() => window.__chosen), "done");
    assert.deepEqual(await toastState(page), {
      text: "This extra copy was never finished, so it can't be opened as the library yet.",
      cls: "toast show error",
      role: "status",
    });
    backend.answer("choose_library", { error: "Couldn't create a library in /x: permission denied" });
    await choose(page, true);
    assert.equal(await page.evaluate(() => window.__chosen), "failed: Couldn't create a library in /x: permission denied");
    backend.answer("choose_library", { ok: null });
    await choose(page, false);
    assert.equal(await page.evaluate(() => window.__chosen), "done");
    assert.equal(await page.getByRole("dialog").count(), 0);
    await session.close();
  });
});

test("swap replaces only changed markup, and text from the library stays text", async () => {
  const session = await open();
  const result = await session.page.evaluate(async () => {
    const { swap, h, plainTile, icon } = await import("/ui.js");
    const box = h("div");
    const first = swap(box, h("b", { text: "x" }), "tail");
    const kept = box.firstChild;
    const same = swap(box, h("b", { text: "x" }), "tail");
    const changed = swap(box, h("b", { text: "y" }), "tail");
    const name = '<img src=x onerror="window.__pwned=1">.HEIC';
    const tile = h("button", {}, plainTile("photo", name));
    const bare = h("button", {}, plainTile("video", undefined));
    document.body.append(tile);
    return {
      swaps: [first, same, changed],
      keptBeforeChange: kept !== box.firstChild,
      tile: [tile.querySelector(".tile-name").textContent, tile.querySelector(".tile-name").title, tile.querySelectorAll("img").length],
      open: tile.querySelector(".tile-open").textContent,
      bare: bare.textContent,
      unknownIcon: icon("nothing").childElementCount,
      iconHidden: icon("grid", 16).getAttribute("aria-hidden"),
      pwned: window.__pwned ?? null,
    };
  });
  assert.deepEqual(result.swaps, [true, false, true]);
  assert.equal(result.keptBeforeChange, true);
  assert.deepEqual(result.tile, ['<img src=x onerror="window.__pwned=1">.HEIC', '<img src=x onerror="window.__pwned=1">.HEIC', 0]);
  assert.equal(result.open, "Open");
  assert.equal(result.bare, "No preview yet");
  assert.equal(result.unknownIcon, 0);
  assert.equal(result.iconHidden, "true");
  assert.equal(result.pwned, null);
  await session.close();
});

test("entrance lets a page's cards rise once per opening, and settles 1.2 s after the last opening", async () => {
  const session = await open();
  const { page } = session;
  await page.evaluate(async () => {
    const { entrance, h } = await import("/ui.js");
    window.__entrance = entrance;
    window.__page = h("section", { class: "page settled" }, h("div", { class: "card rise" }));
    document.body.append(window.__page);
  });
  const state = () =>
    page.evaluate(() => [window.__page.classList.contains("settled"), getComputedStyle(window.__page.firstChild).animationName]);
  assert.deepEqual(await state(), [true, "none"]);
  await page.evaluate(() => window.__entrance(window.__page));
  assert.deepEqual(await state(), [false, "rise"]);
  await page.clock.runFor(1000);
  await page.evaluate(() => window.__entrance(window.__page));
  await page.clock.runFor(300);
  assert.deepEqual(await state(), [false, "rise"]);
  await page.clock.runFor(900);
  assert.deepEqual(await state(), [true, "none"]);
  await session.close();
});
