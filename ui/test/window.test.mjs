// The window shell on recorded answers: the full-window screens, the sidebar's status card and
// phones, the navigation, and what the polls ask.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START, asked, nextPoll, restatus, variant } from "./helpers.mjs";
import { LINUX_TEXTS } from "../ui.js";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const open = (backend, options = {}) => shell.open(backend, { clock: START, ...options });
const text = (page, selector) => page.locator(selector).innerText();

describe("full-window screens", () => {
  test("with no library only the screen shows; health is never asked, app information until held", async () => {
    const backend = new RecordedBackend("no-library");
    backend.answer("app_info", { turns: [{ error: "not yet" }, { error: "not yet" }, backend.answers.app_info] });
    const session = await open(backend);
    const { page } = session;
    await page.getByRole("heading", { name: "Where should the family library live?" }).waitFor();
    assert.equal(await page.locator(".shell").isHidden(), true);
    for (let i = 0; i < 5; i++) await nextPoll(session);
    assert.equal(session.calls("health").length, 0);
    // Asked at every poll until an answer is held, then no more.
    assert.equal(session.calls("app_info").length, 3);
    assert.equal(session.calls("update_status").length, 1);
    assert.match(await text(page, ".screen-box"), /A new library needs an empty folder\. Drives formatted as ext4, btrfs, XFS or NTFS are best; FAT32 and network folders can’t be used\./);
    await shot(page, "screen-no-library");
    await session.close();
  });

  test("“Open a library…” chooses without creating, then polls at once", async () => {
    const session = await open(new RecordedBackend("no-library"));
    const { page } = session;
    await page.getByRole("button", { name: "Open a library…" }).click();
    await asked(session, "status", 2);
    assert.deepEqual(session.calls("choose_library")[0].args, { create: false });
    await page.getByRole("button", { name: "New library…" }).click();
    await asked(session, "status", 3);
    assert.deepEqual(session.calls("choose_library")[1].args, { create: true });
    await session.close();
  });

  test("a choice that fails shows its text and polls again", async () => {
    const backend = new RecordedBackend("no-library");
    const refusal =
      "There's no Glimmerbox library in /media/usb/empty. To start one there, choose New library… (it needs an empty folder).";
    backend.answer("choose_library", { error: refusal });
    const session = await open(backend);
    await session.page.getByRole("button", { name: "Open a library…" }).click();
    await session.page.locator("#toast.show.error", { hasText: refusal }).waitFor();
    await asked(session, "status", 2);
    await session.close();
  });

  test("waiting for the drive: built once, rebuilt once when a copy turns up elsewhere", async () => {
    const backend = new RecordedBackend("waiting");
    const session = await open(backend);
    const { page } = session;
    await page.getByRole("heading", { name: "Plug in the library’s drive" }).waitFor();
    assert.equal(
      await page.locator(".screen-box p").first().innerText(),
      `The library was in /glimmerbox-test/library. ${LINUX_TEXTS.waitingDrive.linux}`,
    );
    await page.locator(".screen-box").evaluate((box) => (box.dataset.first = "yes"));
    await nextPoll(session);
    await nextPoll(session);
    assert.equal(await page.locator(".screen-box").getAttribute("data-first"), "yes");
    restatus(backend, (s) => (s.copy_at = "/media/usb/Glimmerbox"));
    await nextPoll(session);
    await page.locator(".notice.warn").waitFor();
    assert.equal(
      await text(page, ".notice.warn"),
      "/media/usb/Glimmerbox holds a copy of this library on another drive. It isn’t used. To use that drive from now on, choose “Open a library…” and pick it.",
    );
    assert.equal(await page.locator(".screen-box").getAttribute("data-first"), null);
    await page.locator(".screen-box").evaluate((box) => (box.dataset.second = "yes"));
    await nextPoll(session);
    await nextPoll(session);
    assert.equal(await page.locator(".screen-box").getAttribute("data-second"), "yes");
    await shot(page, "screen-waiting");
    await session.close();
  });

  test("a library that couldn't be opened: left alone while it still fails, rebuilt by “Try again”", async () => {
    const backend = new RecordedBackend("failed");
    const session = await open(backend);
    const { page } = session;
    await page.getByRole("heading", { name: "The library couldn’t be opened" }).waitFor();
    assert.match(await text(page, ".notice.warn"), /database disk image is malformed/);
    assert.equal(await page.locator(".screen-restore").count(), 1);
    await shot(page, "screen-failed");
    restatus(backend, (s) => (s.error = "Couldn't open the library in /glimmerbox-test/library: the index is newer than this app"));
    await nextPoll(session);
    await nextPoll(session);
    assert.match(await text(page, ".notice.warn"), /database disk image is malformed/);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator(".notice.warn", { hasText: "the index is newer than this app" }).waitFor();
    assert.equal(session.calls("retry").length, 1);
    await session.close();
  });

  test("a failed start with no error text says something went wrong", async () => {
    const session = await open(variant("failed", (s) => (s.error = null)));
    await session.page.locator(".notice.warn", { hasText: "Something went wrong." }).waitFor();
    await session.close();
  });

  test("set up on another PC: the Linux wording, and adopting it says how many phones pair again", async () => {
    const cases = [
      [2, "It’s this PC’s library now. 2 phones need to pair again: in Phones & library, choose Pair as replacement on each."],
      [1, "It’s this PC’s library now. 1 phone needs to pair again: in Phones & library, choose Pair as replacement on each."],
      [0, "It’s this PC’s library now."],
    ];
    for (const [phones, said] of cases) {
      const backend = new RecordedBackend("other-pc");
      backend.answer("use_library_on_this_pc", { ok: { phones_to_pair: phones, old_keys: "/glimmerbox-test/old-keys" } });
      const session = await open(backend);
      const { page } = session;
      await page.getByRole("heading", { name: "This library was set up on another PC" }).waitFor();
      const screen = await text(page, ".screen-box");
      assert.ok(screen.includes(LINUX_TEXTS.otherPcKeys.linux));
      assert.doesNotMatch(screen, /Windows/);
      if (phones === 2) await shot(page, "screen-other-pc");
      await page.getByRole("button", { name: "Use it on this PC" }).click();
      await page.locator("#toast.show").waitFor();
      assert.equal(await text(page, "#toast"), said);
      await asked(session, "status", 2);
      await session.close();
    }
  });
});

describe("the sidebar", () => {
  const card = (page) => text(page, ".status-card");

  test("a running library: all safe, the drive's space, the health line and the phones", async () => {
    const session = await open(new RecordedBackend("family-hand-made"));
    const { page } = session;
    await page.locator(".status-title", { hasText: "All safe" }).waitFor();
    await page.getByText("8 items in the library").waitFor();
    assert.equal(await page.locator(".orb").getAttribute("class"), "orb calm");
    assert.equal(await text(page, ".meter-line"), "/media/family/PHOTOS\n612.3 GB free");
    const health = page.getByRole("button", { name: "2 things to look at" });
    await health.waitFor();
    const phones = await page.locator(".side-phone").allInnerTexts();
    assert.deepEqual(phones, [
      "Sam’s iPhone\nBacked up an hour ago",
      "Grandma’s phone\nBacked up 31 October, 20:05",
      "Guest <b>phone</b>\nWaiting for you to allow it",
      "Work phone\nNeeds pairing again",
    ]);
    assert.deepEqual(await page.locator(".side-phone .dot").evaluateAll((dots) => dots.map((d) => d.className)), [
      "dot good",
      "dot good",
      "dot accent",
      "dot bad",
    ]);
    await shot(page, "sidebar-family");
    await health.click();
    assert.equal(await page.locator('[aria-current="page"]').innerText(), "Phones & library");
    await session.close();
  });

  test("a 2 TB drive with 1.5 TB free: 1.50 TB free and a quarter used, in any locale", async () => {
    const backend = variant("family-hand-made", (s) => {
      s.total_bytes = 2_000_000_000_000;
      s.free_bytes = 1_500_000_000_000;
      s.drive.mount_point = "/media/family/PHOTOS/";
    });
    const session = await open(backend, { locale: "de-DE" });
    const { page } = session;
    await page.locator(".meter-line", { hasText: "1.50 TB free" }).waitFor();
    assert.equal(await text(page, ".meter-drive"), "/media/family/PHOTOS");
    assert.equal(await page.locator(".meter-fill").evaluate((el) => el.style.width), "25%");
    assert.match(await card(page), /8 items in the library/);
    const words = await page.evaluate(async () => {
      const { plural, bytes } = await import("/ui.js");
      return [plural(1234, "item"), bytes(1_500_000_000_000), (1234.5).toLocaleString()];
    });
    // The page's default locale really is German, and the wording keeps en-GB grouping anyway.
    assert.deepEqual(words, ["1,234 items", "1.50 TB", "1.234,5"]);
    await session.close();
  });

  test("the drive away or disconnected: the orb goes off and the meter goes", async () => {
    const cases = [
      [{ state: "away", since: "2026-11-02T10:00:00Z", reason: "the library's drive isn't plugged in" }, "Drive not connected"],
      [{ state: "disconnected", since: "2026-11-02T10:00:00Z", unplugged: false }, "Disconnected"],
    ];
    for (const [link, title] of cases) {
      const session = await open(
        variant("family-hand-made", (s) => {
          s.library_link = link;
          s.library_seq = null;
          s.active_uploads = [{ device_id: s.devices[0].device_id, uploads: 2 }];
        }),
      );
      const { page } = session;
      await page.locator(".status-title", { hasText: title }).waitFor();
      assert.match(await card(page), /Phones wait and keep their photos/);
      assert.equal(await page.locator(".orb").getAttribute("class"), "orb off");
      assert.equal(await page.locator(".meter").count(), 0);
      assert.equal(session.calls("timeline").length, 0);
      await session.close();
    }
  });

  test("three phones uploading: from the first and 2 more phones; a pending phone still waits", async () => {
    const backend = variant("family-hand-made", (s) => {
      const [sam, grandma, guest] = s.devices;
      s.active_uploads = [sam, grandma, guest].map((d) => ({ device_id: d.device_id, uploads: 1 }));
    });
    const session = await open(backend);
    const { page } = session;
    await page.locator(".status-title", { hasText: "Backing up" }).waitFor();
    assert.match(await card(page), /from Sam’s iPhone and 2 more phones/);
    assert.equal(await page.locator(".orb").getAttribute("class"), "orb busy");
    const states = await page.locator(".side-phone-state").allInnerTexts();
    assert.deepEqual(states.slice(0, 3), ["Backing up now", "Backing up now", "Waiting for you to allow it"]);
    assert.equal(await page.locator(".side-phone .dot").first().getAttribute("class"), "dot accent pulse");
    await shot(page, "sidebar-uploading");
    await session.close();
  });

  test("seven paired phones: the first six; none: “Pair a phone”", async () => {
    const seven = variant("family-hand-made", (s) => {
      const base = s.devices[0];
      s.devices = Array.from({ length: 7 }, (_, i) => ({ ...base, device_id: `${i}0000000-0000-4000-8000-00000000000${i}`, name: `Phone ${i + 1}` }));
    });
    let session = await open(seven);
    await session.page.getByText("Phone 6").waitFor();
    assert.equal(await session.page.locator(".side-phone").count(), 6);
    await session.close();

    // A library with no phone shows its first-run setup over the window: marked done here.
    const none = variant("family-hand-made", (s) => (s.devices = []));
    session = await open(none, { load: false });
    await session.context.addInitScript((id) => localStorage.setItem(`glimmerbox.setup-done.${id}`, "1"), none.recorded("status").library_id);
    await session.page.goto(`${shell.origin}/index.html`);
    await session.page.locator(".side-phone.add", { hasText: "Pair a phone" }).waitFor();
    await session.page.locator(".side-phone.add").click();
    assert.equal(await session.page.locator('[aria-current="page"]').innerText(), "Phones & library");
    await session.close();
  });

  test("a new name on this PC shows at the next poll; a poll with no change asks only the status", async () => {
    const backend = new RecordedBackend("family-hand-made");
    const session = await open(backend);
    const { page } = session;
    await page.getByText("8 items in the library").waitFor();
    const orb = await page.locator(".orb").elementHandle();
    restatus(backend, (s) => {
      s.devices[1].desktop_name = "Nan’s phone";
      s.free_bytes -= 4096;
    });
    await nextPoll(session);
    // The timeline names phones too; the sidebar is where the new name must show.
    await page.locator(".side").getByText("Nan’s phone").waitFor();
    await nextPoll(session);
    assert.equal(session.calls("timeline").length, 1);
    assert.equal(session.calls("albums").length, 1);
    // The head wasn't replaced when only the free space moved, so the orb kept its animation.
    assert.equal(await orb.evaluate((el) => el.isConnected), true);
    await session.close();
  });

  test("the navigation marks the current page, the album route counting as Albums", async () => {
    const session = await open(new RecordedBackend("family-hand-made"));
    const { page } = session;
    const current = () => page.locator('[aria-current="page"]').allInnerTexts();
    assert.deepEqual(await current(), ["Timeline"]);
    assert.deepEqual(await page.locator(".nav-link svg").evaluateAll((svgs) => svgs.map((s) => s.getAttribute("aria-hidden"))), [
      "true",
      "true",
      "true",
      "true",
    ]);
    for (const [name, heading] of [
      ["Albums", "Albums"],
      ["Recently removed", "Recently removed"],
      ["Phones & library", "Phones"],
      ["Timeline", "Timeline"],
    ]) {
      await page.getByRole("button", { name }).click();
      assert.deepEqual(await current(), [name]);
      assert.equal(await page.locator("main h1").innerText(), heading);
    }
    assert.equal(await page.locator(".nav-link.on").count(), 1);
    await session.close();
  });

  test("Tab reaches the navigation buttons in order and Enter presses them", async () => {
    const session = await open(new RecordedBackend("family-hand-made"));
    const { page } = session;
    await page.locator(".nav-link").first().waitFor();
    const order = ["Timeline", "Albums", "Recently removed", "Phones & library"];
    const focused = () => page.evaluate(() => (document.activeElement.classList.contains("nav-link") ? document.activeElement.textContent : null));
    const reached = [];
    // The brand and other controls may come first; the four links come in their order.
    for (let step = 0; step < 12 && reached.length < order.length; step++) {
      await page.keyboard.press("Tab");
      const name = await focused();
      if (name !== null) reached.push(name);
    }
    assert.deepEqual(reached, order);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    assert.deepEqual(await page.locator('[aria-current="page"]').allInnerTexts(), ["Recently removed"]);
    assert.equal(await page.locator("main h1").innerText(), "Recently removed");
    await session.close();
  });

  test("a failed status shows its text; a failed health check shows nothing and keeps the old one", async () => {
    const backend = new RecordedBackend("family-hand-made");
    const session = await open(backend);
    const { page } = session;
    await page.getByRole("button", { name: "2 things to look at" }).waitFor();
    backend.answer("health", { error: "health went wrong" });
    await page.evaluate(() => document.querySelector(".nav-link").click());
    backend.answer("status", { error: "status check failed: task panicked" });
    await nextPoll(session);
    await page.locator("#toast.show.error", { hasText: "status check failed: task panicked" }).waitFor();
    assert.equal(await page.locator(".status-title", { hasText: "All safe" }).count(), 1);
    backend.answer("status", new RecordedBackend("family-hand-made").answers.status);
    await nextPoll(session);
    assert.equal(await page.getByRole("button", { name: "2 things to look at" }).count(), 1);
    await session.close();
  });
});
