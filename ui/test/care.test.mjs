// The Phones & library page's side column on recorded answers: the library's drive, the extra
// copy, the index backups with their restore list, health, away from home, the look and the app.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START, asked, nextPoll, restatus, variant } from "./helpers.mjs";
import { openPhonesPage, flat, sideCard } from "./phones_page.mjs";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const openPhones = (backend, options) => openPhonesPage(shell, backend, options);

const COPY = {
  root: "/media/family/SPARE/Glimmerbox copy",
  connected: true,
  state: "copying",
  problem: null,
  files_in_library: 3639,
  files_on_copy: 3000,
  files_left: 639,
  bytes_left: 2_500_000_000,
  created_at: "2026-10-01T08:00:00Z",
  last_complete_at: null,
  last_seen_at: null,
  filesystem: "ext4",
  warning: null,
  free_bytes: 250_000_000_000,
  total_bytes: 1_000_000_000_000,
  problems_on_copy: 0,
  can_put_back: 0,
  freed_on_copy: 3,
};
const problem = (filename) => ({ asset_key: "ab".repeat(32), filename, path: `/lib/${filename}`, found_at: "2026-11-01T08:00:00Z" });
const backup = (name, fields = {}) => ({
  name,
  location: "library",
  kind: "daily",
  made_at: "2026-11-01T09:00:00Z",
  summary: { schema_version: 11, stored_items: 41, size_bytes: 409600 },
  problem: null,
  ...fields,
});

/** Runs `change` on the backend just before it answers `command`, as the desktop's own effect. */
function onCall(backend, command, change) {
  const call = backend.call.bind(backend);
  backend.call = async (name, args) => {
    if (name === command) change(args);
    return call(name, args);
  };
}

describe("This library", () => {
  test("the drive, the counts, free space, freed items, previews and the meter", async () => {
    const session = await openPhones(new RecordedBackend("family-hand-made"));
    const card = sideCard(session.page, "This library");
    const text = await flat(card);
    assert.match(text, /\/glimmerbox-test\/library\ndrive \/media\/family\/PHOTOS · ext4\n/);
    assert.match(text, /8 items · 287\.3 MB\n612\.3 GB free/);
    assert.match(text, /3 items are only on this PC now: their phones freed up space after the PC checked them again\.\n/);
    assert.match(text, /This PC made the previews of 5 items no phone could\. 1 item this PC can’t show keeps a plain tile; it opens in another app\./);
    // (2,000,398,934,016 − 612,345,678,901) / 2,000,398,934,016 is 69.4 %.
    await card.getByRole("meter", { name: "69 percent of the drive used" }).waitFor();
    await session.close();
  });

  test("changed files, the freed line with an extra copy, a mount point with a backslash, and no meter for a size of 0", async () => {
    const cases = [
      {
        change: (s) => {
          s.free_up_problems = ["a.jpg", "b.jpg", "c.jpg", "d.jpg"].map(problem);
          s.freed_items = 5;
          s.extra_copy = { ...COPY, freed_on_copy: 5 };
          s.drive.mount_point = "E:\\";
          s.total_bytes = 0;
        },
        want: [
          /4 library files have changed on disk since they were backed up: b\.jpg, c\.jpg, d\.jpg…\. Glimmerbox never changes them, so something else did\. Phones keep their own copy of them\./,
          /5 items are only on this PC now: .* All of them are on the extra copy too\./,
          /drive E: · ext4/,
        ],
        meter: false,
      },
      {
        change: (s) => {
          s.free_up_problems = [problem("IMG_0001.HEIC")];
          s.freed_items = 1;
          s.extra_copy = { ...COPY, freed_on_copy: 1 };
        },
        want: [
          /1 library file has changed on disk since it was backed up: IMG_0001\.HEIC\. Glimmerbox never changes them, so something else did\. Phones keep their own copy of it\./,
          /1 item is only on this PC now: its phone freed up space after the PC checked it again\. It’s on the extra copy too\./,
        ],
        meter: true,
      },
      {
        change: (s) => {
          s.freed_items = 5;
          s.extra_copy = { ...COPY, freed_on_copy: 2 };
        },
        want: [/checked them again\. 2 of them are on the extra copy too\./],
        meter: true,
      },
    ];
    for (const c of cases) {
      const session = await openPhones(variant("family-hand-made", c.change));
      const card = sideCard(session.page, "This library");
      const text = await flat(card);
      for (const want of c.want) assert.match(text, want);
      assert.equal(await card.getByRole("meter").count(), c.meter ? 1 : 0);
      await session.close();
    }
  });

  test("disconnecting says so; away, “Try now” shows its failure; disconnected, “Reconnect”", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("disconnect_library", { ok: null });
    backend.answer("reconnect_library", { ok: null });
    onCall(backend, "disconnect_library", () =>
      restatus(backend, (s) => (s.library_link = { state: "disconnected", since: "2026-11-02T10:30:00Z", unplugged: false })),
    );
    onCall(backend, "reconnect_library", () => restatus(backend, (s) => (s.library_link = { state: "connected" })));
    const session = await openPhones(backend);
    const { page } = session;
    await page.getByRole("button", { name: "Disconnect library" }).click();
    await page.locator("#toast.show.info", { hasText: "Disconnected. You can eject the drive now." }).waitFor();
    const card = sideCard(page, "This library");
    await card.getByText("Disconnected: you can eject the drive now (eject it in the file manager first). It reconnects when you plug it back in.").waitFor();
    assert.equal(await card.getByRole("button", { name: "Disconnect library" }).count(), 0);
    await card.getByRole("button", { name: "Reconnect" }).click();
    await card.getByRole("button", { name: "Disconnect library" }).waitFor();
    await session.close();

    const away = variant("family-hand-made", (s) => (s.library_link = { state: "away", since: "2026-11-02T09:00:00Z", reason: "gone" }));
    away.answer("reconnect_library", { error: "The library's folder still isn't there." });
    const second = await openPhones(away);
    const awayCard = sideCard(second.page, "This library");
    assert.match(await awayCard.locator(".notice.warn").innerText(), /^Drive not connected since 2 November 2026, 09:00\. Glimmerbox carries on by itself when it’s plugged back in, wherever it’s mounted\.$/);
    await awayCard.getByRole("button", { name: "Try now" }).click();
    await second.page.locator("#toast.show.error", { hasText: "The library's folder still isn't there." }).waitFor();
    await second.close();
  });

  test("“Open folder” opens the library; “New library…” with a cancelled dialog changes nothing", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("open_folder", { ok: null });
    backend.answer("choose_library", { ok: null });
    const session = await openPhones(backend);
    const card = sideCard(session.page, "This library");
    await card.getByRole("button", { name: "Open folder" }).click();
    await asked(session, "open_folder", 1);
    assert.deepEqual(session.calls("open_folder")[0].args, { which: "library" });
    await card.getByRole("button", { name: "New library…" }).click();
    await asked(session, "choose_library", 1);
    assert.deepEqual(session.calls("choose_library")[0].args, { create: true });
    assert.equal(session.calls("open_extra_copy_as_library").length, 0);
    assert.equal(await session.page.locator(".modal").count(), 0);
    await session.close();
  });
});

describe("Extra copy", () => {
  test("none kept: the warning for freed items; a cancelled choice says nothing, a refusal its reason", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("choose_extra_copy", { turns: [{ ok: false }, { error: "That's the library's own drive, so it can't hold its extra copy." }] });
    const session = await openPhones(backend);
    const { page } = session;
    const card = sideCard(page, "Extra copy");
    assert.match(await flat(card), /Not kept yet\n.*\n3 items are only on this PC\. An extra copy keeps them safe if this PC’s drive fails\./);
    await card.getByRole("button", { name: "Keep an extra copy…" }).click();
    await asked(session, "choose_extra_copy", 1);
    await asked(session, "status", 2);
    assert.equal(await page.locator("#toast.show").count(), 0);
    await card.getByRole("button", { name: "Keep an extra copy…" }).click();
    await page.locator("#toast.show.error", { hasText: "That's the library's own drive, …".slice(0, 30) }).waitFor();
    await session.close();
  });

  test("connected and copying: the counts, the meter and the buttons with their done texts; exFAT warns; ejected has no Eject", async () => {
    const backend = variant("family-hand-made", (s) => (s.extra_copy = { ...COPY, filesystem: "exFAT" }));
    for (const command of ["extra_copy_now", "eject_extra_copy", "open_folder"]) backend.answer(command, { ok: null });
    const session = await openPhones(backend);
    const { page } = session;
    const card = sideCard(page, "Extra copy");
    const text = await flat(card);
    assert.match(text, /\/media\/family\/SPARE\/Glimmerbox copy\nCopying · 639 files, 2\.5 GB to go\. Each file is checked once it’s on the drive\./);
    assert.match(text, /This drive is formatted as exFAT, which is more easily damaged if it’s pulled out while copying\. Press Eject before unplugging it\./);
    assert.match(text, /3,000 of 3,639 files\n250\.0 GB free/);
    await card.getByRole("meter", { name: "75 percent of the copy’s drive used" }).waitFor();
    await card.getByRole("button", { name: "Copy now" }).click();
    await page.locator("#toast.show.info", { hasText: "Copying now." }).waitFor();
    await card.getByRole("button", { name: "Eject" }).click();
    await page.locator("#toast.show.info", { hasText: "Stopped. Eject the drive in the file manager, then unplug it." }).waitFor();
    await card.getByRole("button", { name: "Open folder" }).click();
    await asked(session, "open_folder", 1);
    assert.deepEqual(session.calls("open_folder")[0].args, { which: "extra_copy" });
    await shot(page, "phones-care-copying");
    restatus(backend, (s) => (s.extra_copy = { ...COPY, state: "ejected" }));
    await nextPoll(session);
    await card.getByText("Stopped", { exact: true }).waitFor();
    assert.deepEqual(await card.locator(".actions .btn").allInnerTexts(), ["Copy now", "Open folder", "Stop keeping it…"]);
    await session.close();
  });

  test("not connected: only the state line and “Stop keeping it…”, whose dialog stops it", async () => {
    const backend = variant("family-hand-made", (s) => (s.extra_copy = { ...COPY, connected: false, state: "away", last_seen_at: "2026-11-02T10:00:00Z" }));
    backend.answer("stop_extra_copy", { ok: null });
    const session = await openPhones(backend);
    const { page } = session;
    const card = sideCard(page, "Extra copy");
    assert.equal(
      await card.locator(".notice.warn").innerText(),
      "Drive not connected · last seen 30 minutes ago. Plug it in and the copy catches up by itself, wherever it’s mounted.",
    );
    assert.equal(await card.getByRole("meter").count(), 0);
    assert.deepEqual(await card.locator(".btn").allInnerTexts(), ["Stop keeping it…"]);
    await card.getByRole("button", { name: "Stop keeping it…" }).click();
    const dialog = page.getByRole("dialog", { name: "Stop keeping the extra copy?" });
    assert.match(await flat(dialog), /Glimmerbox stops bringing it up to date\. The files already on the drive stay there\.\nChoosing the same drive again later carries on/);
    await dialog.getByRole("button", { name: "Stop keeping it" }).click();
    await page.locator("#toast.show.info", { hasText: "No longer keeping an extra copy." }).waitFor();
    assert.equal(session.calls("stop_extra_copy").length, 1);
    await session.close();
  });
});

describe("Index backups", () => {
  test("the summary line, the five warnings in order, no copy yet, and no record at all", async () => {
    const session = await openPhones(
      variant("family-hand-made", (s) =>
        Object.assign(s.index_backups, {
          last_error: "disk full",
          removed_phones_problem: "it can't be read",
          removals_reapplied: 2,
          removed_items_problem: "it is damaged",
          items_removed_again: 1,
        }),
      ),
    );
    const card = sideCard(session.page, "Index backups");
    assert.equal(await card.locator("p.muted").first().innerText(), "Newest checked copy yesterday, 09:00. 4 copies, on the drive and on this PC.");
    assert.deepEqual(await card.locator(".notice.warn").allInnerTexts(), [
      "The last backup failed: disk full",
      "The list of removed phones can’t be trusted: it can't be read",
      "2 phones removed again at startup: the index had lost the removal.",
      "The list of removed items can’t be trusted: it is damaged",
      "1 item removed from the library again at startup: the index had lost the removal.",
    ]);
    await session.close();

    for (const [change, want] of [
      [(s) => (s.index_backups.newest = null), "No copy yet."],
      [(s) => (s.index_backups = null), null],
    ]) {
      const other = await openPhones(variant("family-hand-made", change));
      const otherCard = sideCard(other.page, "Index backups");
      if (want) assert.equal(await otherCard.locator("p.muted").innerText(), want);
      else assert.equal(await otherCard.innerText(), "Index backups\nBack up now\nRestore…");
      await other.close();
    }
  });

  test("Back up now; the restore list with one question at a time, forgotten on reopening", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("back_up_index_now", { ok: null });
    onCall(backend, "back_up_index_now", () => restatus(backend, (s) => (s.index_backups.copies = 5)));
    backend.answer("index_backups", {
      ok: [
        backup("library-2026-11-01.db"),
        backup("library-2026-10-31.db", { location: "this_pc", made_at: "2026-10-31T09:00:00Z", summary: { schema_version: 11, stored_items: 1, size_bytes: 1 } }),
        backup("library-before-v11.db", { kind: { before_upgrade: 11 }, made_at: "2026-10-01T09:00:00Z", summary: null, problem: "file is not a database" }),
      ],
    });
    const session = await openPhones(backend);
    const { page } = session;
    const card = sideCard(page, "Index backups");
    await card.getByRole("button", { name: "Back up now" }).click();
    await page.locator("#toast.show.info", { hasText: "The index is backed up." }).waitFor();
    await card.getByText("5 copies, on the drive and on this PC.", { exact: false }).waitFor();
    await card.getByRole("button", { name: "Restore…" }).click();
    const rows = card.locator(".restore-row");
    await rows.first().waitFor();
    assert.match(await flat(card), /Choose the copy to go back to\. The current index is set aside, not deleted\./);
    assert.deepEqual(
      await rows.locator(".small.muted").allInnerTexts(),
      ["daily copy · on the library drive · 41 items", "daily copy · on this PC · 1 item", "before upgrading to v11 · on the library drive · can’t be read: file is not a database"],
    );
    assert.equal(await rows.nth(2).locator(".btn").count(), 0);
    await rows.nth(0).getByRole("button", { name: "Restore" }).click();
    assert.equal(await card.getByRole("button", { name: "Really restore?" }).count(), 1);
    await rows.nth(1).getByRole("button", { name: "Restore" }).click();
    assert.equal(await card.getByRole("button", { name: "Really restore?" }).count(), 1);
    assert.equal(await rows.nth(1).getByRole("button", { name: "Really restore?" }).count(), 1);
    await shot(page, "phones-restore-list");
    await card.getByRole("button", { name: "Hide copies" }).click();
    assert.equal(await rows.count(), 0);
    await card.getByRole("button", { name: "Restore…" }).click();
    await rows.first().waitFor();
    assert.equal(await card.getByRole("button", { name: "Really restore?" }).count(), 0);
    assert.equal(session.calls("index_backups").length, 2);
    await session.close();
  });

  test("a restore: the notice meanwhile, the composed result, and the window's copy read again from 0", async () => {
    const backend = new RecordedBackend("family-hand-made");
    const view = {
      report: { recovered_items: 3, recovered_other_files: 0, adopted_files: 0, recovered_waiting_files: 0, duplicate_copies: 0, set_aside: "/glimmerbox-test/library/.glimmerbox/set-aside/index-1", unreadable_files: 0 },
      removals_reapplied: 0,
      items_removed_again: 0,
      error: null,
    };
    const release = {};
    const waiting = new Promise((resolve) => (release.go = resolve));
    backend.answer("restore_index", { ok: view });
    const call = backend.call.bind(backend);
    backend.call = async (name, args) => {
      if (name === "restore_index") await waiting;
      return call(name, args);
    };
    const session = await openPhones(backend);
    const { page } = session;
    const card = sideCard(page, "Index backups");
    await card.getByRole("button", { name: "Restore…" }).click();
    await card.getByRole("button", { name: "Restore" }).click();
    const timelinesBefore = session.calls("timeline").length;
    await card.getByRole("button", { name: "Really restore?" }).click();
    await card.locator(".notice", { hasText: "Restoring… backups are paused for a moment." }).waitFor();
    release.go();
    const result = card.locator(".notice", { hasText: "Restored the index" });
    await result.waitFor();
    assert.match(
      await result.innerText(),
      /^Restored the index from the copy made 1 November 2026, 09:00\. 3 photos or videos stored since were added back\. The previous index was set aside in \/glimmerbox-test\/library\/\.glimmerbox\/set-aside\/index-1\.$/,
    );
    assert.deepEqual(session.calls("restore_index")[0].args, { name: "library-2026-11-01.db", location: "library" });
    assert.equal(await card.locator(".restore-row").count(), 0);
    // The status's counter didn't move back, yet the copy is read again from change 0.
    await asked(session, "timeline", timelinesBefore + 1);
    assert.equal(session.calls("timeline").at(-1).args.since, 0);
    await session.close();
  });

  test("a restore that can't reopen the library, and one that fails", async () => {
    const backend = new RecordedBackend("family-hand-made");
    const report = { recovered_items: 1, recovered_other_files: 2, adopted_files: 3, recovered_waiting_files: 1, duplicate_copies: 0, set_aside: "/x", unreadable_files: 0 };
    backend.answer("restore_index", {
      turns: [{ ok: { report, removals_reapplied: 1, items_removed_again: 4, error: "the index is locked" } }, { error: "The backup can't be read: file is not a database" }],
    });
    const session = await openPhones(backend);
    const { page } = session;
    const card = sideCard(page, "Index backups");
    const restore = async () => {
      await card.getByRole("button", { name: "Restore…" }).click();
      await card.getByRole("button", { name: "Restore", exact: true }).click();
      await card.getByRole("button", { name: "Really restore?" }).click();
    };
    await restore();
    const notice = card.locator(".notice.restore-result");
    await notice.locator("text=But the library didn’t open again: the index is locked").waitFor();
    assert.match(await notice.innerText(), /1 photo or video stored since were added back\. 3 files it was still waiting for were found in the library\. 3 other files were recorded again\. 1 phone removed since stay removed\. 4 items removed from the library since stay removed\. The previous index was set aside in \/x\. But the library didn’t open again: the index is locked$/);
    // The first restore's copy, read again from 0, has come in.
    while (!session.calls("timeline").some((c) => c.args.since === 0 && "ok" in c && c !== session.calls("timeline")[0])) {
      await new Promise((r) => setTimeout(r, 10));
    }
    const timelines = session.calls("timeline").length;
    await restore();
    await notice.getByText("The backup can't be read: file is not a database").waitFor();
    assert.equal(await card.locator(".restore-row").count(), 1);
    await nextPoll(session);
    // A failed restore left the old index in place: nothing was read again from 0.
    assert.ok(session.calls("timeline").slice(timelines).every((c) => c.args.since !== 0));
    await session.close();
  });

  test("the failed screen shows the same list under its buttons, polls leave it open, and a restore brings the window back", async () => {
    const backend = new RecordedBackend("failed");
    backend.answer("index_backups", { ok: [backup("library-2026-11-01.db")] });
    backend.answer("restore_index", {
      ok: { report: { recovered_items: 0, recovered_other_files: 0, adopted_files: 0, recovered_waiting_files: 0, duplicate_copies: 0, set_aside: null, unreadable_files: 0 }, removals_reapplied: 0, items_removed_again: 0, error: null },
    });
    const running = new RecordedBackend("family-hand-made").recorded("status");
    onCall(backend, "restore_index", () => backend.answer("status", { ok: running }));
    for (const command of ["health", "timeline", "albums"]) backend.answer(command, new RecordedBackend("family-hand-made").answers[command]);
    const session = await shell.open(backend, { clock: START });
    const { page } = session;
    await page.getByRole("button", { name: "Restore the index from a backup…" }).click();
    const place = page.locator(".screen-restore");
    await place.locator(".restore-row").waitFor();
    const row = await place.locator(".restore-row").elementHandle();
    await nextPoll(session);
    assert.equal(await row.evaluate((r) => r.isConnected), true);
    await place.getByRole("button", { name: "Restore" }).click();
    await place.getByRole("button", { name: "Really restore?" }).click();
    await page.locator(".shell").waitFor({ state: "visible" });
    assert.equal(await page.locator(".screen").isHidden(), true);
    await session.close();
  });
});
