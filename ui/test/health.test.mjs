// The Health card and the Away from home, Look, app and details cards of the Phones & library
// page, on recorded answers.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { asked, nextPoll, variant } from "./helpers.mjs";
import { openPhonesPage, flat, sideCard } from "./phones_page.mjs";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const openPhones = (backend, options) => openPhonesPage(shell, backend, options);

const check = (name, level, fields = {}) => ({ check: name, level, since: null, device_id: null, value: null, limit: null, detail: null, ...fields });
const RELAY = { origin: "https://relay.example.org", state: "connected", last_error: null, connected_since: null, down_since: null };
const RELEASE = { version: "0.1.2", release: true, start_with_windows: "on" };
const UPDATES = { release: true, version: "0.1.2", auto: true, checking: false, checked_at: null, ready: null, waiting_for: null, error: null, last_update: null };

describe("Health", () => {
  test("the card's states: none read, all fine, notes only, one thing to look at, and the hidden notes", async () => {
    const cases = [
      { health: { error: "not read" }, card: false },
      { health: { ok: [] }, summary: "Everything’s fine", icon: "check", ring: false, items: [] },
      { health: { ok: [check("sleep", "note", { value: 10 }), check("free_space", "good")] }, summary: "Fine, with a note", icon: "check", ring: false, items: ["Sleep"] },
      {
        health: { ok: [check("library_drive", "note"), check("relay", "note"), check("free_space", "act", { value: 1e9, limit: 2e10 })] },
        summary: "1 thing to look at",
        icon: "sun",
        ring: true,
        items: ["Free space"],
      },
      { health: { ok: [check("library_drive", "act"), check("relay", "act")] }, summary: "2 things to look at", icon: "sun", ring: true, items: ["Library drive", "Away from home"] },
    ];
    for (const c of cases) {
      const backend = new RecordedBackend("family-hand-made");
      backend.answer("health", c.health);
      const session = await openPhones(backend);
      const { page } = session;
      const card = page.locator(".health-card");
      if (c.card === false) {
        assert.equal(await card.count(), 0);
        await session.close();
        continue;
      }
      assert.equal(await card.locator(".card-head .small").innerText(), c.summary);
      assert.equal(await card.evaluate((el) => el.classList.contains("needs")), c.ring);
      const drawn = await card.locator(".icon-tile svg").evaluate((svg) => svg.innerHTML);
      const expected = await page.evaluate(async (name) => (await import("/ui.js")).icon(name, 22).innerHTML, c.icon);
      assert.equal(drawn, expected);
      assert.deepEqual(await card.locator(".health-item strong").allInnerTexts(), c.items);
      if (c.items.length === 0) {
        assert.match(await flat(card), /The drive, free space, the home network, the firewall, the relay, every phone and the index backups all look right\./);
      }
      if (c.ring) await shot(page, "phones-health-act");
      await session.close();
    }
  });

  test("a phone row for a phone the status doesn't list, and one with no phone", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("health", { ok: [check("phone", "act", { device_id: "0a1b2c3d-9999-4000-8000-000000000000" }), check("phone", "act")] });
    const session = await openPhones(backend);
    assert.deepEqual(await session.page.locator(".health-item strong").allInnerTexts(), ["0a1b2c3d", "Recovered after an index restore"]);
    await session.close();
  });

  test("“Let phones in” answered true, false and failing, each followed by the checks read again at once", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("health", { ok: [check("firewall", "act", { detail: "blocks" })] });
    backend.answer("allow_through_firewall", { turns: [{ ok: true }, { ok: false }, { error: "This system has no firewall rule to add." }] });
    const session = await openPhones(backend);
    const { page } = session;
    const said = [
      ["info", "Phones on your home network can reach Glimmerbox now."],
      ["error", "Nothing changed: the system wasn’t given permission."],
      ["error", "This system has no firewall rule to add."],
    ];
    for (const [i, [kind, text]] of said.entries()) {
      const before = session.calls("health").length;
      await page.getByRole("button", { name: "Let phones in" }).click();
      await page.locator(`#toast.show.${kind}`, { hasText: text }).waitFor();
      await asked(session, "allow_through_firewall", i + 1);
      await asked(session, "health", before + 1);
      await page.locator(".health-card").getByText("Checked just now").waitFor();
    }
    await session.close();
  });

  test("“Put back from the extra copy” only while the copy holds good files, with its two wordings", async () => {
    const rows = [check("changed_files", "act", { value: 2 }), check("missing_files", "act", { value: 1 })];
    const copy = (canPutBack) => ({
      root: "/media/spare",
      connected: true,
      state: "up_to_date",
      problem: null,
      files_in_library: 10,
      files_on_copy: 10,
      files_left: 0,
      bytes_left: 0,
      created_at: "2026-10-01T08:00:00Z",
      last_complete_at: null,
      last_seen_at: null,
      filesystem: "ext4",
      warning: null,
      free_bytes: null,
      total_bytes: null,
      problems_on_copy: 0,
      can_put_back: canPutBack,
      freed_on_copy: 0,
    });
    const none = variant("family-hand-made", (s) => (s.extra_copy = copy(0)));
    none.answer("health", { ok: rows });
    const first = await openPhones(none);
    assert.equal(await first.page.getByRole("button", { name: "Put back from the extra copy" }).count(), 0);
    await first.close();

    const backend = variant("family-hand-made", (s) => (s.extra_copy = copy(3)));
    backend.answer("health", { ok: rows });
    backend.answer("put_back_from_extra_copy", { turns: [{ ok: { put_back: 3, not_possible: 0 } }, { ok: { put_back: 2, not_possible: 1 } }] });
    const session = await openPhones(backend);
    const { page } = session;
    assert.equal(await page.getByRole("button", { name: "Put back from the extra copy" }).count(), 2);
    for (const [kind, text] of [
      ["info", "Put back 3 files from the extra copy. The bad ones are kept aside in the library, not deleted."],
      ["error", "Put back 2 files. 1 file on the copy wasn’t intact either."],
    ]) {
      const before = session.calls("health").length;
      await page.getByRole("button", { name: "Put back from the extra copy" }).first().click();
      await page.locator(`#toast.show.${kind}`, { hasText: text }).waitFor();
      await asked(session, "health", before + 1);
    }
    await session.close();
  });

  test("“Start at login” turns it on; “Check again” reads the checks at once, even while a command runs", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("health", { ok: [check("autostart", "act")] });
    backend.answer("set_start_with_windows", { ok: null });
    const session = await openPhones(backend);
    const { page } = session;
    const card = page.locator(".health-card");
    assert.equal(await card.locator(".health-item strong").innerText(), "Starting at login");
    let before = session.calls("health").length;
    await card.getByRole("button", { name: "Start at login" }).click();
    await page.locator("#toast.show.info", { hasText: "Glimmerbox will start when you log in to this PC." }).waitFor();
    assert.deepEqual(session.calls("set_start_with_windows")[0].args, { on: true });
    await asked(session, "health", before + 1);
    before = session.calls("health").length;
    await card.getByRole("button", { name: "Check again" }).click();
    await asked(session, "health", before + 1);
    await card.getByText("Checked just now").waitFor();
    await session.close();
  });

  test("the family's own report draws a card", async () => {
    const session = await openPhones(new RecordedBackend("family-hand-made"));
    assert.equal(await session.page.locator(".health-card .card-head .small").innerText(), "2 things to look at");
    await session.close();
  });
});

describe("Away from home, look and app", () => {
  test("relay off on a dev build: no sign-up, no updates, no start at login; the details", async () => {
    const backend = variant("family-hand-made", (s) => {
      s.mdns_name = null;
      s.mdns_error = "the Avahi daemon isn't running";
    });
    backend.answer("open_folder", { ok: null });
    const session = await openPhones(backend);
    const { page } = session;
    assert.equal(await flat(sideCard(page, "Away from home")), "Away from home\nOff: phones back up at home only.");
    assert.equal(await flat(sideCard(page, "Glimmerbox")), "Glimmerbox\nVersion 0.1.2, dev build");
    const details = page.locator(".details-card");
    assert.equal(await details.evaluate((d) => d.open), false);
    await details.locator("summary").click();
    assert.deepEqual(await details.locator("dt").allInnerTexts(), ["Phone address at home", "Announced on the network", "Library ID"]);
    assert.deepEqual(await details.locator("dd").allInnerTexts(), [
      "http://192.0.2.10:47821",
      "not announced: the Avahi daemon isn't running",
      "6d1c3f0e-8b2a-4c57-9e11-2f4a8b7c9d10",
    ]);
    await nextPoll(session);
    await nextPoll(session);
    assert.equal(await page.locator(".details-card").evaluate((d) => d.open), true);
    await page.getByRole("button", { name: "Phone logs folder" }).click();
    await asked(session, "open_folder", 1);
    assert.deepEqual(session.calls("open_folder")[0].args, { which: "logs" });
    await session.close();
  });

  test("Look: the marked look, Dark stored and kept after a reload, Auto back to the system's", async () => {
    const session = await openPhones(new RecordedBackend("family-hand-made"));
    const { page } = session;
    const group = page.getByRole("group", { name: "Light or dark" });
    const pressed = () => group.locator(".segment").evaluateAll((b) => b.map((x) => `${x.textContent}:${x.getAttribute("aria-pressed")}`));
    assert.deepEqual(await pressed(), ["Auto:true", "Light:false", "Dark:false"]);
    assert.equal(await group.getByRole("button", { name: "Auto" }).getAttribute("title"), "Light or dark, as the system is set");
    await group.getByRole("button", { name: "Dark" }).click();
    assert.deepEqual(await pressed(), ["Auto:false", "Light:false", "Dark:true"]);
    const look = () => page.evaluate(() => [document.documentElement.getAttribute("data-theme"), localStorage.getItem("glimmerbox.theme")]);
    assert.deepEqual(await look(), ["dark", "dark"]);
    await page.reload();
    await page.getByRole("button", { name: "Phones & library" }).click();
    await group.waitFor();
    assert.deepEqual(await look(), ["dark", "dark"]);
    assert.deepEqual(await pressed(), ["Auto:false", "Light:false", "Dark:true"]);
    await group.getByRole("button", { name: "Auto" }).click();
    assert.deepEqual(await look(), [null, "system"]);
    await session.close();
  });

  test("the relay's lines, with and without an account, and the sign-up dialog", async () => {
    const lines = [
      [(s) => (s.relay = RELAY), /Connected\. Phones can back up and browse from anywhere, end-to-end encrypted\.\nSign up with your email address/],
      [(s) => ((s.relay = RELAY), (s.account_email = "sam@example.org")), /Connected\. .*\nYour account: sam@example.org$/],
      [(s) => (s.relay = { ...RELAY, state: "connecting", last_error: "the relay didn't answer" }), /Connecting… the relay didn't answer\n/],
    ];
    for (const [change, want] of lines) {
      const session = await openPhones(variant("family-hand-made", change));
      assert.match(await flat(sideCard(session.page, "Away from home")), want);
      await session.close();
    }

    const backend = variant("family-hand-made", (s) => (s.relay = RELAY));
    backend.answer("ask_for_account_code", { ok: "sent" });
    backend.answer("sign_up", { turns: [{ error: "That code isn't right. Check the email, or ask for another code." }, { ok: true }, { ok: false }] });
    const session = await openPhones(backend);
    const { page } = session;
    const signUp = async () => {
      await page.getByRole("button", { name: "Sign up…" }).click();
      const dialog = page.getByRole("dialog", { name: "Sign up" });
      await dialog.getByRole("textbox", { name: "Email address" }).fill(" sam@example.org ");
      await dialog.getByRole("button", { name: "Email me a code" }).click();
      await dialog.getByText("We sent a code to sam@example.org. It works for 15 minutes. Not there? Look in the spam folder.").waitFor();
      const code = dialog.getByRole("textbox", { name: "Code from the email" });
      assert.equal(await code.evaluate((f) => document.activeElement === f), true);
      assert.equal(await dialog.getByRole("button", { name: "Send another code" }).count(), 1);
      await code.fill("1234567");
      assert.equal(await code.inputValue(), "123456");
      return dialog;
    };
    let dialog = await signUp();
    assert.equal(await dialog.getByRole("textbox", { name: "Email address" }).getAttribute("placeholder"), "sam@example.org");
    await shot(page, "phones-sign-up");
    await dialog.getByRole("button", { name: "Sign up", exact: true }).click();
    await page.locator("#toast.show.error", { hasText: "That code isn't right." }).waitFor();
    assert.equal(await dialog.count(), 1);
    await dialog.getByRole("button", { name: "Sign up", exact: true }).click();
    await page.locator("#toast.show.info", { hasText: "Signed up. This library is on your new account." }).waitFor();
    assert.equal(await dialog.count(), 0);
    dialog = await signUp();
    await dialog.getByRole("button", { name: "Sign up", exact: true }).click();
    await page.locator("#toast.show.info", { hasText: "Signed in. This library is on your account." }).waitFor();
    assert.deepEqual(session.calls("ask_for_account_code")[0].args, { email: " sam@example.org " });
    assert.deepEqual(session.calls("sign_up")[0].args, { email: " sam@example.org ", code: "123456" });
    await session.close();
  });

  test("a release build: the version lines and the five update lines with the error notice", async () => {
    const cases = [
      [{}, "Version 0.1.2", "Checks for updates every few hours."],
      [{ last_update: { from: "0.1.1", to: "0.1.2", at: "2026-11-01T09:00:00Z" } }, "Version 0.1.2, updated 1 November 2026, 09:00", null],
      [{ checked_at: "2026-11-02T10:00:00Z" }, null, "Up to date. Checked 30 minutes ago."],
      [{ checking: true }, null, "Checking for updates…"],
      [{ ready: "0.2.0", auto: false }, null, "Version 0.2.0 is ready to install."],
      [{ ready: "0.2.0" }, null, "Version 0.2.0 is ready. It installs by itself when the PC is quiet."],
      [{ ready: "0.2.0", waiting_for: "a phone is backing up" }, null, "Version 0.2.0 is ready. It installs by itself when the PC is quiet: waiting, because a phone is backing up."],
      [{ error: "The update server didn't answer." }, null, "Checks for updates every few hours."],
    ];
    for (const [change, version, line] of cases) {
      const backend = new RecordedBackend("family-hand-made");
      backend.answer("app_info", { ok: RELEASE });
      backend.answer("update_status", { ok: { ...UPDATES, ...change } });
      const session = await openPhones(backend);
      const card = sideCard(session.page, "Glimmerbox");
      const text = await flat(card);
      if (version) assert.equal(text.split("\n")[1], version);
      if (line) assert.match(text, new RegExp(`\\nUpdates\\n${line.replace(/[.?*()]/g, "\\$&")}\\n`));
      if (change.error) assert.equal(await card.locator(".notice.warn").innerText(), change.error);
      assert.equal(await card.getByRole("button", { name: "Install now" }).count(), change.ready ? 1 : 0);
      await session.close();
    }
  });

  test("Install now, Check now without a refresh, the segments, and start at login turned off elsewhere", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("app_info", { ok: { ...RELEASE, start_with_windows: "off_in_windows" } });
    backend.answer("update_status", { ok: UPDATES });
    // The check finds a version and keeps the updates' mode; from then on the desktop's status says
    // the same, so a poll between the check and the presses changes nothing.
    const checked = { ...UPDATES, ready: "0.2.0" };
    backend.answer("check_for_update", { ok: checked });
    for (const command of ["install_update_now", "set_auto_update", "set_start_with_windows"]) backend.answer(command, { ok: null });
    const session = await openPhones(backend);
    const { page } = session;
    const card = sideCard(page, "Glimmerbox");
    const statusCalls = session.calls("status").length;
    await card.getByRole("button", { name: "Check now" }).click();
    await card.getByRole("button", { name: "Install now" }).waitFor();
    assert.equal(session.calls("status").length, statusCalls);
    backend.answer("update_status", { ok: checked });
    await card.getByRole("button", { name: "Install now" }).click();
    await page.locator("#toast.show.info", { hasText: "Updating: Glimmerbox closes and opens again in about 10 seconds." }).waitFor();
    assert.equal(session.calls("install_update_now").length, 1);

    // Marked: "By itself" (auto) and "Off" (off in the desktop's settings). Pressing them sends nothing.
    const updates = card.getByRole("group", { name: "Updates" });
    const start = card.getByRole("group", { name: "Start at login" });
    assert.equal(await start.locator(".segment.on").innerText(), "Off");
    assert.match(await flat(card), /Turned off in the desktop’s startup settings\. Choosing On here turns it back on\./);
    await updates.getByRole("button", { name: "By itself" }).click();
    await start.getByRole("button", { name: "Off" }).click();
    assert.equal(session.calls("set_auto_update").length + session.calls("set_start_with_windows").length, 0);
    await start.getByRole("button", { name: "On" }).click();
    await asked(session, "set_start_with_windows", 1);
    assert.deepEqual(session.calls("set_start_with_windows")[0].args, { on: true });
    await updates.getByRole("button", { name: "When I say" }).click();
    await asked(session, "set_auto_update", 1);
    assert.deepEqual(session.calls("set_auto_update")[0].args, { on: false });
    await session.close();
  });
});
