// The Phones & library page against the real desktop commands (gx-commands) on copies of the
// fixture libraries, the relay off: the phone cards and what they do, pairing a simulated phone,
// the library's care cards with a real index restore, health, the app's cards and the first-run
// setup. The page's clock is a fake one set to now, so polls run only when a test moves it;
// everything the desktop does in real time is waited for by its state, never for a time.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { cp, mkdir, readFile, rename, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { asked, nextPoll } from "./helpers.mjs";
import { FIXTURE_DIR, RealBackend, Shell, makeTempDir, openRealWindow, realBackendMissing, required, shot } from "./shell.mjs";
import { flat, sideCard } from "./phones_page.mjs";
import { allKeys, tileOf } from "./timeline_page.mjs";

const missing = required(realBackendMissing());
const fixtureMissing = (scenario) =>
  required(existsSync(path.join(FIXTURE_DIR, scenario, "manifest.json")) ? false : `needs the "${scenario}" fixture library in ${FIXTURE_DIR}`);
const noFamily = fixtureMissing("family");
const noEmpty = fixtureMissing("empty");
const manifestOf = async (scenario) => JSON.parse(await readFile(path.join(FIXTURE_DIR, scenario, "manifest.json"), "utf8"));
const family = noFamily ? null : await manifestOf("family");
/** False, or fails the file when the family's manifest lacks a role that a case needs. */
const needsRole = (what, present) => required(present ? false : `needs ${what} in the family fixture's manifest`);

// The desktop's own checks (the server's library check, the drive watch) run every 3 s in real
// time: generous, so that only a state that never comes fails.
const STATE_WAIT_MS = 120_000;
// Far beyond what any case needs: only a case stuck waiting for a state that never comes ends
// here, and its after hooks close its browser context and backend so that the rest still runs.
const CASE_LIMIT_MS = 300_000;
/** The uploads the family fixture made after its index backup. */
const UPLOADS_AFTER_BACKUP = 3;

let shell;
before(async () => {
  if (!missing) shell = await Shell.start();
});
after(() => shell?.close());

/**
 * The window on a real backend (openRealWindow). Marks the library's first-run setup done unless
 * told not to, and opens Phones & library unless told not to.
 */
async function openWindow(t, backendOptions, { phones = true, setupDone = true } = {}) {
  const session = await openRealWindow(shell, t, backendOptions, { setupDone });
  if (phones) {
    await session.page.getByRole("button", { name: "Phones & library" }).click();
    await session.page.locator(".phones-side .side-card").first().waitFor();
  }
  return session;
}
const openFamily = (t, options) => openWindow(t, { scenario: "family" }, options);

/** The page's own wording functions, for values that come from the desktop (times, sizes). */
const words = (page, name, ...args) => page.evaluate(async ([fn, values]) => (await import("/ui.js"))[fn](...values), [name, args]);
/**
 * A command asked of the desktop by the test itself, past the call log, so that what the log
 * counts (the page's polls above all) is only the page's.
 */
async function ask(session, command, args = null) {
  const line = await session.backend._request({ command, args });
  if ("error" in line) throw new Error(`${command}: ${line.error}`);
  return line.ok;
}
const status = (session) => ask(session, "status");
const card = (page, name) => page.locator(".phone-card", { has: page.locator("h3", { hasText: name }) });
/** Polls until fn(status) holds, and answers that status. */
async function pollUntil(session, fn) {
  const until = Date.now() + STATE_WAIT_MS;
  for (;;) {
    await nextPoll(session);
    const last = session.calls("status").findLast((c) => "ok" in c);
    if (last && fn(last.ok)) return last.ok;
    if (Date.now() > until) throw new Error(`the status never came round: ${JSON.stringify(last?.ok?.library_link)}`);
  }
}
/** Waits until fn() holds, checked from here; fails saying `what` when it never does. */
async function eventually(fn, what) {
  const deadline = Date.now() + STATE_WAIT_MS;
  while (!(await fn())) {
    if (Date.now() > deadline) throw new Error(`never came: ${typeof what === "function" ? await what() : what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
/** Once the desktop has answered this call from the log. */
const settle = async (call) => {
  await eventually(() => "ok" in call || "error" in call, `an answer to ${call.command}`);
  return call;
};
/** The page's `index`th call of `command` (from 0), once the desktop has answered it. */
async function answered(session, command, index = 0) {
  await asked(session, command, index + 1);
  return settle(session.calls(command)[index]);
}
/** Every text the toast shows from now on, however soon the next one replaces it. */
const recordToasts = (page) =>
  page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      const toast = document.getElementById("toast");
      const text = toast?.classList.contains("show") ? `${toast.classList.contains("error") ? "error" : "info"}: ${toast.textContent}` : null;
      if (text && window.__toasts.at(-1) !== text) window.__toasts.push(text);
    }).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  });
const toasts = (page) => page.evaluate(() => window.__toasts);
// Checked from here: the page's own frames and timers run only when a test moves its clock.
const toastShown = (page, text) =>
  eventually(
    () => page.evaluate((t) => window.__toasts.includes(t), text),
    async () => `the toast “${text}”; it showed ${JSON.stringify(await toasts(page))}`,
  );
/** Items of the manifest each phone still holds (removed ones left out). */
const itemsOf = (role) => Object.values(family.items).filter((item) => item.phone === role && !family.removed.includes(item.asset_key)).length;
/** The launches of the recording xdg-open, once the count is reached. */
async function launched(session, count) {
  await eventually(() => session.backend.launches().length >= count, () => `${count} launches: ${session.backend.launches()}`);
  return session.backend.launches();
}

describe("phone cards on the family library", () => {
  test("state lines, dots, notes, names, counts and the actions each state offers", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const s = await status(session);
    const row = (role) => s.devices.find((d) => d.device_id === family.phones[role].device_id);
    const line = async (name) => ({
      name: await card(page, name).locator(".phone-name .muted").innerText(),
      state: await card(page, name).locator(".phone-state").innerText(),
      dot: await card(page, name).locator(".phone-state .dot").getAttribute("class"),
      classes: await card(page, name).getAttribute("class"),
      text: await card(page, name).innerText(),
      counts: (await card(page, name).locator(".phone-counts").innerText()).split("\n"),
      actions: await card(page, name).locator(".actions .btn").allInnerTexts(),
    });

    const guest = await line("Guest");
    assert.equal(guest.state, "Waiting for you to allow it");
    assert.equal(guest.dot, "dot accent");
    assert.equal(guest.classes, "card phone-card rise pending");
    assert.match(guest.text, /It paired with a 6-digit code\. Allow it only if you know whose phone this is\./);
    assert.deepEqual(guest.actions, ["Allow", "Deny"]);
    // The chosen name is text, never markup.
    assert.equal(await card(page, "Guest").locator("h3").innerText(), "Guest <b>phone</b>");
    assert.equal(await page.locator(".phone-card b").count(), 0);

    const work = await line(family.phones.tampered.name);
    assert.equal(work.state, "Changed outside Glimmerbox: pair it again");
    assert.equal(work.dot, "dot bad");

    const removed = await line(family.phones.removed.name);
    assert.equal(removed.state, `Removed ${await words(page, "ago", row("removed").revoked_at)}`);
    assert.equal(removed.dot, "dot off");
    assert.equal(removed.classes, "card phone-card rise removed");
    // Dimmed: what the card holds, not the card itself, whose entrance animates its own opacity.
    assert.equal(await card(page, family.phones.removed.name).evaluate((c) => getComputedStyle(c.firstElementChild).opacity), "0.7");
    assert.deepEqual(removed.actions, ["Open folder", "Pair as replacement"]);

    const sam = await line("Sam’s iPhone");
    assert.match(sam.state, /^Backed up /);
    assert.equal(sam.dot, "dot good");
    assert.match(sam.text, /iPhones back up while the app is open, and now and then while charging\. New photos can wait until then\./);
    assert.match(sam.text, /Its photos and videos are in the folder “Sam’s iPhone”\./);
    assert.deepEqual(sam.actions, ["Rename", "Open folder", "Pair as replacement", "Remove"]);

    const grandma = await line("Grandma’s phone");
    assert.match(grandma.name, /^Android[^·]* · calls itself “Pixel 8”$/);
    assert.doesNotMatch(grandma.text, /iPhones back up/);

    for (const [role, name] of [["sam", "Sam’s iPhone"], ["grandma", "Grandma’s phone"], ["removed", family.phones.removed.name]]) {
      const n = itemsOf(role);
      assert.deepEqual((await line(name)).counts, [`${n} ${n === 1 ? "item" : "items"}`, await words(page, "bytes", row(role).stored_bytes)], role);
    }
    // The relay is off: no code pairing anywhere.
    assert.equal(await page.getByRole("button", { name: "Pair with a code" }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Replace with a code" }).count(), 0);
    await shot(page, "real-phones-family");
  });

  test("Open folder starts the file manager on the phone's folder inside the library", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    await card(session.page, "Grandma’s phone").getByRole("button", { name: "Open folder" }).click();
    const library = path.join(session.backend.dir, "library");
    assert.deepEqual(await launched(session, 1), [path.join(library, "Grandma’s phone")]);
  });

  test("Rename selects the name, a poll leaves the field alone, and the phone's own name or none saves as no name", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const grandma = family.phones.grandma.device_id;
    await card(page, "Grandma’s phone").getByRole("button", { name: "Rename" }).click();
    const field = page.getByRole("textbox", { name: "Phone name" });
    assert.deepEqual(
      await field.evaluate((f) => [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f]),
      ["Grandma’s phone", 0, "Grandma’s phone".length, true],
    );
    await field.fill("Na");
    const element = await field.elementHandle();
    await nextPoll(session);
    await nextPoll(session);
    assert.equal(await element.evaluate((f) => f.isConnected && document.activeElement === f && f.value), "Na");
    await field.fill("Nana");
    await page.getByRole("button", { name: "Save" }).click();
    await card(page, "Nana").waitFor();
    assert.match(await card(page, "Nana").locator(".phone-name .muted").innerText(), /^Android[^·]* · calls itself “Pixel 8”$/);

    for (const [typed, from] of [["", "Nana"], [" Pixel 8 ", "Nana again"]]) {
      if (from === "Nana again") {
        // Named again first, so that saving the phone's own name has something to undo.
        assert.equal(await ask(session, "rename_device", { deviceId: grandma, name: "Nana" }), null);
        await nextPoll(session);
        await card(page, "Nana").waitFor();
      }
      await card(page, "Nana").getByRole("button", { name: "Rename" }).click();
      await page.getByRole("textbox", { name: "Phone name" }).fill(typed);
      await page.getByRole("button", { name: "Save" }).click();
      await card(page, "Pixel 8").waitFor();
      assert.match(await card(page, "Pixel 8").locator(".phone-name .muted").innerText(), /^Android[^·]*$/);
    }
    assert.deepEqual(
      session.calls("rename_device").map((c) => c.args),
      [
        { deviceId: grandma, name: "Nana" },
        { deviceId: grandma, name: null },
        { deviceId: grandma, name: null },
      ],
    );
    assert.equal((await status(session)).devices.find((d) => d.device_id === grandma).desktop_name, null);
  });

  test("Remove asks first, “Keep it” cancels, and “Remove” removes the phone", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const sam = card(page, "Sam’s iPhone");
    await sam.getByRole("button", { name: "Remove" }).click();
    assert.equal(await sam.locator(".confirm-text").innerText(), "Remove Sam’s iPhone? It stops backing up and can’t see the library. Its photos stay here.");
    await sam.getByRole("button", { name: "Keep it" }).click();
    assert.equal(await sam.locator(".confirm-text").count(), 0);
    assert.equal(session.calls("revoke_device").length, 0);
    await sam.getByRole("button", { name: "Remove" }).click();
    await sam.locator(".btn.danger-solid", { hasText: "Remove" }).click();
    await sam.locator(".phone-state", { hasText: "Removed just now" }).waitFor();
    assert.deepEqual(session.calls("revoke_device")[0], { command: "revoke_device", args: { deviceId: family.phones.sam.device_id }, ok: null });
    assert.deepEqual(await sam.locator(".actions .btn").allInnerTexts(), ["Open folder", "Pair as replacement"]);
  });

  test("Allow clears the pending state and two quick presses allow once; Deny on another copy removes", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const guest = family.phones.guest.device_id;
    const allow = card(page, "Guest").getByRole("button", { name: "Allow" });
    await allow.evaluate((b) => {
      b.click();
      b.click();
    });
    await card(page, "Guest").locator(".phone-state", { hasText: "Paired: nothing backed up yet" }).waitFor();
    assert.deepEqual(session.calls("allow_device"), [{ command: "allow_device", args: { deviceId: guest }, ok: null }]);
    assert.equal(await card(page, "Guest").getAttribute("class"), "card phone-card rise");
    assert.equal((await status(session)).devices.find((d) => d.device_id === guest).pending, false);

    const other = await openFamily(t);
    await card(other.page, "Guest").getByRole("button", { name: "Deny" }).click();
    await card(other.page, "Guest").locator(".phone-state", { hasText: "Removed just now" }).waitFor();
    assert.deepEqual(other.calls("revoke_device")[0].args, { deviceId: guest });
    assert.ok((await status(other)).devices.find((d) => d.device_id === guest).revoked_at);
  });
});

describe("pairing on the family library", () => {
  const tick = (session) => session.page.clock.runFor(1000);
  /** Moves the pairing timer on until the page has read one more poll's answer. */
  async function nextTick(session) {
    const before = session.calls("pairing_status").length;
    await tick(session);
    return answered(session, "pairing_status", before);
  }

  test("by QR: the name step, the offer's picture and countdown, a simulated phone pairs, and “Remove it” or “Done”", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    for (const [ending, name] of [["Remove it", "Ana’s phone"], ["Done", "Ben’s phone"]]) {
      await page.getByRole("button", { name: "Pair a phone" }).click();
      const field = page.getByRole("textbox", { name: "Whose phone is this?" });
      assert.equal(await field.evaluate((f) => document.activeElement === f), true);
      await field.pressSequentially(name);
      await nextPoll(session);
      assert.equal(await field.inputValue(), name);
      if (ending === "Remove it") await shot(page, "real-phones-name-step");
      await page.getByRole("button", { name: "Show the QR code" }).click();
      const image = page.getByRole("img", { name: "Pairing QR code" });
      await image.waitFor();
      const start = session.calls("start_pairing").at(-1);
      assert.deepEqual(start.args, { replaces: null, name });
      assert.equal(await image.getAttribute("src"), `data:image/svg+xml;base64,${Buffer.from(start.ok.qr_svg).toString("base64")}`);
      assert.equal(start.ok.seconds_left, 600);
      assert.equal(await page.locator(".countdown").innerText(), "expires in 10:00");
      const waiting = await nextTick(session);
      assert.equal(waiting.ok.state, "waiting");
      const left = waiting.ok.seconds_left;
      await page.locator(".countdown", { hasText: `expires in ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}` }).waitFor();
      if (ending === "Remove it") await shot(page, "real-phones-qr");

      const deviceId = await session.backend.pairPhone("Pixel 9");
      const paired = await nextTick(session);
      assert.deepEqual(paired.ok, { ...paired.ok, state: "paired", device_id: deviceId, name, pending: false });
      await page.getByRole("heading", { name: `${name} just paired` }).waitFor();
      await card(page, name).waitFor();
      if (ending === "Remove it") await shot(page, "real-phones-done");
      await page.locator(".pair-panel").getByRole("button", { name: ending }).click();
      assert.equal(await page.locator(".pair-panel").count(), 0);
      if (ending === "Remove it") {
        await card(page, name).locator(".phone-state", { hasText: "Removed just now" }).waitFor();
        assert.deepEqual(session.calls("revoke_device").at(-1).args, { deviceId });
      } else {
        assert.equal(session.calls("revoke_device").length, 1);
        const row = (await status(session)).devices.find((d) => d.device_id === deviceId);
        assert.deepEqual([row.revoked_at, row.desktop_name, row.name], [null, name, "Pixel 9"]);
        await nextPoll(session);
        assert.equal(await card(page, name).locator(".phone-state").innerText(), "Paired: nothing backed up yet");
      }
    }
  });

  test("Pair as replacement names the phone it takes over; Cancel withdraws the offer", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    await card(page, "Grandma’s phone").getByRole("button", { name: "Pair as replacement" }).click();
    await page.getByRole("img", { name: "Pairing QR code" }).waitFor();
    assert.deepEqual(session.calls("start_pairing")[0].args, { replaces: family.phones.grandma.device_id, name: null });
    assert.match(await page.locator(".pair-panel").innerText(), /It takes over Pixel 8 and keeps its backups\. At home, open Glimmerbox on the phone and choose Scan the QR code\./);
    await page.locator(".pair-panel").getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.locator(".pair-panel").count(), 0);
    assert.equal((await answered(session, "cancel_pairing")).ok, null);
    assert.equal((await ask(session, "pairing_status")).state, "none");
    // The page stopped asking with the panel.
    await tick(session);
    await tick(session);
    assert.equal(session.calls("pairing_status").length, 0);
    await assert.rejects(session.backend.pairPhone("Pixel 9"), /no pairing offer is shown/);
  });
});

describe("the library's drive", () => {
  test("This library: the path, the drive line, counts, free space, previews and the meter; Open folder; a cancelled New library…", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    await page.locator(".library-card .side-line").waitFor();
    const s = await status(session);
    const library = sideCard(page, "This library");
    const lines = (await flat(library)).split("\n");
    assert.equal(lines[1], s.library_path);
    // A library on the root file system is on this PC's own disk; any other mount point is named.
    const drive = s.drive.mount_point === "/" ? "This PC’s own disk" : `drive ${s.drive.mount_point}`;
    assert.equal(lines[2], `${drive} · ${s.drive.filesystem}`);
    const n = family.counts.items;
    const stored = s.devices.reduce((sum, d) => sum + d.stored_bytes, 0);
    assert.equal(await library.locator(".side-line strong").innerText(), `${n.toLocaleString("en-GB")} items · ${await words(page, "bytes", stored)}`);
    assert.equal(await library.locator(".side-line .muted").innerText(), `${await words(page, "bytes", s.free_bytes)} free`);
    const { made, couldnt } = family.pc_previews;
    assert.deepEqual([s.pc_previews.made, s.pc_previews.couldnt], [made, couldnt]);
    const previews = [
      made > 0 ? `This PC made the previews of ${made} ${made === 1 ? "item" : "items"} no phone could.` : null,
      couldnt === 1 ? "1 item this PC can’t show keeps a plain tile; it opens in another app." : null,
      couldnt > 1 ? `${couldnt} items this PC can’t show keep a plain tile; they open in another app.` : null,
    ].filter(Boolean);
    assert.ok(lines.includes(previews.join(" ")), lines.join("\n"));
    if (family.counts.freed !== undefined) {
      const m = family.counts.freed;
      const freedLine =
        m === 1
          ? "1 item is only on this PC now: its phone freed up space after the PC checked it again."
          : `${m} items are only on this PC now: their phones freed up space after the PC checked them again.`;
      assert.equal(s.freed_items, m);
      assert.ok(lines.includes(freedLine), lines.join("\n"));
    }
    const p = Math.round(((s.total_bytes - s.free_bytes) / s.total_bytes) * 100);
    assert.equal(await library.getByRole("meter").getAttribute("aria-label"), `${p} percent of the drive used`);

    await library.getByRole("button", { name: "Open folder" }).click();
    assert.deepEqual(await launched(session, 1), [s.library_path]);

    await recordToasts(page);
    const polls = session.calls("status").length;
    await library.getByRole("button", { name: "New library…" }).click();
    assert.deepEqual(await answered(session, "choose_library"), { command: "choose_library", args: { create: true }, ok: null });
    await asked(session, "status", polls + 1);
    assert.deepEqual(await toasts(page), []);
    assert.equal((await status(session)).library_path, s.library_path);
    assert.equal(await page.locator(".screen").isHidden(), true);
  });

  test("Disconnect library says so and shows the notice; Reconnect connects again", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const library = sideCard(page, "This library");
    await recordToasts(page);
    await library.getByRole("button", { name: "Disconnect library" }).click();
    await toastShown(page, "info: Disconnected. You can eject the drive now.");
    await library
      .locator(".notice.warn", { hasText: "Disconnected: you can eject the drive now (eject it in the file manager first). It reconnects when you plug it back in." })
      .waitFor();
    assert.equal((await status(session)).library_link.state, "disconnected");
    assert.equal(await library.getByRole("button", { name: "Disconnect library" }).count(), 0);
    await shot(page, "real-library-disconnected");
    await library.getByRole("button", { name: "Reconnect" }).click();
    await library.getByRole("button", { name: "Disconnect library" }).waitFor();
    assert.equal((await status(session)).library_link.state, "connected");
    assert.ok(!(await toasts(page)).some((text) => text.startsWith("error")));
  });

  test("the folder renamed away: the main column's notice, “Drive not connected since”, “Try now” failing until the folder is back", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const known = (await status(session)).devices;
    const folder = path.join(session.backend.dir, "library");
    await rename(folder, `${folder}-away`);
    t.after(() => rename(`${folder}-away`, folder).catch(() => {}));
    const away = await pollUntil(session, (s) => s.library_link?.state === "away");
    const main = page.locator(".phones-main");
    await main.locator(".notice.warn", { hasText: "The library’s drive isn’t connected, so phones can’t be paired or changed until it’s back." }).waitFor();
    assert.equal(await main.getByRole("button", { name: "Pair a phone" }).count(), 0);
    assert.equal(await main.getByText("No phones yet.", { exact: false }).count(), 0);
    assert.equal(await main.locator("ul.phone-list").count(), 1);
    // The desktop lists no phones while the store is closed; the page keeps the known ones, dimmed.
    assert.deepEqual(away.devices, []);
    assert.equal(await main.locator(".phone-card.kept").count(), known.length);

    const library = sideCard(page, "This library");
    const notice = library.locator(".notice.warn");
    assert.equal(
      await notice.innerText(),
      `Drive not connected since ${await words(page, "localLabel", away.library_link.since)}. Glimmerbox carries on by itself when it’s plugged back in, wherever it’s mounted.`,
    );
    await recordToasts(page);
    await library.getByRole("button", { name: "Try now" }).click();
    const failure = (await answered(session, "reconnect_library")).error;
    assert.ok(failure, "a reconnect without the folder fails");
    await toastShown(page, `error: ${failure}`);
    await shot(page, "real-library-away");

    await rename(`${folder}-away`, folder);
    // “Try now” with the folder back succeeds, whether or not the desktop's own check found it
    // first; the page then shows the library connected.
    await library.getByRole("button", { name: "Try now" }).click();
    assert.deepEqual(await answered(session, "reconnect_library", 1), { command: "reconnect_library", args: null, ok: null });
    const back = async () => (await library.getByRole("button", { name: "Disconnect library" }).count()) > 0;
    const deadline = Date.now() + STATE_WAIT_MS;
    while (!(await back())) {
      assert.ok(Date.now() < deadline, `the page never showed the library back; the desktop says ${JSON.stringify((await status(session)).library_link)}`);
      await nextPoll(session);
    }
    await main.getByRole("button", { name: "Pair a phone" }).waitFor();
    assert.equal(await main.locator(".notice.warn").count(), 0);
  });
});

describe("the extra copy and the index backups", () => {
  test("Extra copy: not kept yet, and a cancelled “Keep an extra copy…” records nothing and says nothing", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const copy = sideCard(page, "Extra copy");
    assert.equal(await copy.locator(".card-head .small").innerText(), "Not kept yet");
    const freed = family.counts.freed;
    if (freed !== undefined) {
      const many = freed !== 1;
      assert.equal(
        await copy.locator(".notice.warn").innerText(),
        `${freed} ${many ? "items are" : "item is"} only on this PC. An extra copy keeps ${many ? "them" : "it"} safe if this PC’s drive fails.`,
      );
    }
    await recordToasts(page);
    const polls = session.calls("status").length;
    await copy.getByRole("button", { name: "Keep an extra copy…" }).click();
    assert.deepEqual(await answered(session, "choose_extra_copy"), { command: "choose_extra_copy", args: null, ok: false });
    await asked(session, "status", polls + 1);
    assert.equal((await status(session)).extra_copy, null);
    assert.equal(await copy.locator(".card-head .small").innerText(), "Not kept yet");
    assert.deepEqual(await toasts(page), []);
  });

  test("Index backups: the summary, Back up now, and the restore list asking one row at a time", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const backups = sideCard(page, "Index backups");
    const before = (await status(session)).index_backups;
    const summary = async (b) =>
      `Newest checked copy ${await words(page, "ago", b.newest.made_at)}. ${b.copies} ${b.copies === 1 ? "copy" : "copies"}, on the drive and on this PC.`;
    assert.equal(await backups.locator("p.muted").first().innerText(), await summary(before));
    await recordToasts(page);
    await backups.getByRole("button", { name: "Back up now" }).click();
    await toastShown(page, "info: The index is backed up.");
    // A poll asked before the copy was made may still answer after the toast: the one to read
    // is the first that knows of the new copy.
    const afterwards = await pollUntil(session, (s) => s.index_backups.copies > before.copies);
    assert.ok(afterwards.index_backups.copies > before.copies, `${afterwards.index_backups.copies} copies after ${before.copies}`);
    await backups.locator("p.muted", { hasText: `${afterwards.index_backups.copies} copies` }).waitFor();

    await backups.getByRole("button", { name: "Restore…" }).click();
    const rows = backups.locator(".restore-row");
    await rows.first().waitFor();
    const listed = session.calls("index_backups").at(-1).ok;
    assert.ok(listed.length >= 2, "the fixture's copy and the new one");
    const expected = [];
    for (const copy of listed) {
      const kind = copy.kind === "daily" ? "daily copy" : `before upgrading to v${copy.kind.before_upgrade}`;
      const place = copy.location === "library" ? "on the library drive" : "on this PC";
      const n = copy.summary.stored_items;
      expected.push([await words(page, "localLabel", copy.made_at), `${kind} · ${place} · ${n} ${n === 1 ? "item" : "items"}`]);
    }
    const shown = await rows.evaluateAll((all) => all.map((r) => [r.querySelector("strong").textContent, r.querySelector(".small.muted").textContent]));
    assert.deepEqual(shown, expected);
    assert.ok(listed.some((c) => c.location === "library") && listed.some((c) => c.location !== "library"), JSON.stringify(listed));

    await rows.nth(0).getByRole("button", { name: "Restore" }).click();
    assert.equal(await rows.nth(0).getByRole("button", { name: "Really restore?" }).count(), 1);
    await rows.nth(1).getByRole("button", { name: "Restore" }).click();
    assert.equal(await backups.getByRole("button", { name: "Really restore?" }).count(), 1);
    assert.equal(await rows.nth(1).getByRole("button", { name: "Really restore?" }).count(), 1);
    await shot(page, "real-restore-list");
    await backups.getByRole("button", { name: "Hide copies" }).click();
    assert.equal(await rows.count(), 0);
    await backups.getByRole("button", { name: "Restore…" }).click();
    await rows.first().waitFor();
    assert.equal(await backups.getByRole("button", { name: "Really restore?" }).count(), 0);
    assert.equal(session.calls("restore_index").length, 0);
  });

  test("restoring the copy made before the last uploads: the result, and the timeline exactly as a fresh one from 0", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    const keysBefore = (await ask(session, "timeline", { since: 0 })).items.map((i) => i.asset_key);
    const backups = sideCard(page, "Index backups");
    await backups.getByRole("button", { name: "Restore…" }).click();
    const listed = (await answered(session, "index_backups")).ok;
    const at = listed.findIndex((c) => c.name === family.backup);
    assert.ok(at >= 0, `${family.backup} is listed`);
    const row = backups.locator(".restore-row").nth(at);
    await row.getByRole("button", { name: "Restore" }).click();
    await recordTexts(page, ".backups-card .restore-result");
    await row.getByRole("button", { name: "Really restore?" }).click();
    const result = backups.locator(".notice.restore-result", { hasText: "Restored the index" });
    await result.waitFor({ timeout: STATE_WAIT_MS });
    assert.equal((await page.evaluate(() => window.__texts))[0], "Restoring… backups are paused for a moment.");

    const restore = session.calls("restore_index")[0];
    assert.deepEqual(restore.args, { name: family.backup, location: listed[at].location });
    const view = restore.ok;
    const r = view.report;
    assert.equal(r.recovered_items, UPLOADS_AFTER_BACKUP);
    assert.ok(r.set_aside);
    const count = (n, one, many) => `${n.toLocaleString("en-GB")} ${n === 1 ? one : many}`;
    const others = r.recovered_other_files + r.recovered_waiting_files;
    const sentences = [
      `Restored the index from the copy made ${await words(page, "localLabel", listed[at].made_at)}.`,
      `${count(r.recovered_items, "photo or video", "photos or videos")} stored since were added back.`,
      r.adopted_files > 0 ? `${count(r.adopted_files, "file", "files")} it was still waiting for were found in the library.` : null,
      others > 0 ? `${count(others, "other file", "other files")} were recorded again.` : null,
      view.removals_reapplied > 0 ? `${count(view.removals_reapplied, "phone", "phones")} removed since stay removed.` : null,
      view.items_removed_again > 0 ? `${count(view.items_removed_again, "item", "items")} removed from the library since stay removed.` : null,
      `The previous index was set aside in ${r.set_aside}.`,
      view.error ? `But the library didn’t open again: ${view.error}` : null,
    ];
    assert.equal(await result.innerText(), sentences.filter(Boolean).join(" "));
    assert.equal(await backups.locator(".restore-row").count(), 0);

    // The window's copy holds exactly what the restored index holds, read afresh from 0: the
    // page's own read from 0 after the restore has been answered.
    const fresh = (await ask(session, "timeline", { since: 0 })).items;
    const restoredAt = session.calls().indexOf(restore);
    const reread = session.calls().slice(restoredAt).find((c) => c.command === "timeline" && c.args.since === 0);
    assert.ok(reread, "the window reads its copy again from 0");
    assert.ok("ok" in (await settle(reread)), JSON.stringify(reread));
    await page.getByRole("button", { name: "Timeline" }).click();
    await page.locator(".tile").first().waitFor({ timeout: STATE_WAIT_MS });
    const shownKeys = await allKeys(page);
    assert.deepEqual([...shownKeys].sort(), fresh.map((i) => i.asset_key).sort());
    const recovered = fresh.filter((i) => i.device_id === null);
    assert.equal(recovered.length, UPLOADS_AFTER_BACKUP);
    const gone = keysBefore.filter((key) => !fresh.some((i) => i.asset_key === key));
    assert.equal(gone.length, UPLOADS_AFTER_BACKUP);
    assert.ok(gone.every((key) => !shownKeys.includes(key)));
    // Their day's line names them under no phone's name.
    for (const item of recovered) {
      const tile = await tileOf(page, item.asset_key);
      const who = await tile.evaluate((t) => {
        const top = t.parentElement.offsetTop;
        const above = [...document.querySelectorAll(".tl-day")].filter((d) => d.offsetTop <= top).sort((x, y) => y.offsetTop - x.offsetTop);
        return above[0]?.querySelector(".who").textContent ?? "";
      });
      assert.match(who, /Recovered after an index restore/, item.asset_key);
    }
  });

  test("a library whose index was overwritten: the restore list under the screen's buttons, left alone by polls, and a restore brings the window back", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const dir = await makeTempDir("overwritten");
    const folder = path.join(dir, "library");
    await cp(family.root, folder, { recursive: true });
    await writeFile(path.join(folder, ".glimmerbox", "library.db"), "this is no index at all, only some words in its place");
    const session = await openWindow(
      t,
      { scenario: null, env: { XDG_DATA_HOME: path.join(FIXTURE_DIR, "family", "xdg-data"), GLIMMERBOX_LIBRARY: folder } },
      { phones: false, setupDone: false },
    );
    const { page } = session;
    await page.getByRole("heading", { name: "The library couldn’t be opened" }).waitFor();
    await page.getByRole("button", { name: "Restore the index from a backup…" }).click();
    const place = page.locator(".screen-restore");
    await place.locator(".restore-row").first().waitFor();
    const listed = session.calls("index_backups").at(-1).ok;
    assert.equal(await place.locator(".restore-row").count(), listed.length);
    assert.equal(await page.locator(".screen-box .actions").evaluate((buttons) => {
      const list = document.querySelector(".screen-restore");
      return Boolean(buttons.compareDocumentPosition(list) & Node.DOCUMENT_POSITION_FOLLOWING);
    }), true);
    await page.evaluate(() => {
      window.__rebuilt = 0;
      new MutationObserver((changes) => (window.__rebuilt += changes.length)).observe(document.querySelector(".screen"), {
        childList: true,
        subtree: true,
        characterData: true,
      });
    });
    for (let i = 0; i < 3; i++) await nextPoll(session);
    assert.equal(await page.evaluate(() => window.__rebuilt), 0);
    assert.equal(await page.locator(".setup-card").count(), 0);
    await shot(page, "real-screen-failed-restore");

    const at = listed.findIndex((c) => c.name === family.backup);
    const row = place.locator(".restore-row").nth(at);
    await row.getByRole("button", { name: "Restore" }).click();
    await row.getByRole("button", { name: "Really restore?" }).click();
    await page.locator(".shell").waitFor({ state: "visible" });
    assert.equal(await page.locator(".screen").isHidden(), true);
    const s = await status(session);
    assert.equal(s.state, "running");
    await page.getByText(`${(await ask(session, "timeline", { since: 0 })).items.length} items in the library`).waitFor();
  });
});

/** Every text the elements matching `selector` show from now on, in order. */
const recordTexts = (page, selector) =>
  page.evaluate((sel) => {
    window.__texts = [];
    new MutationObserver(() => {
      const text = document.querySelector(sel)?.textContent;
      if (text && window.__texts.at(-1) !== text) window.__texts.push(text);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, selector);

describe("health and the app's cards", () => {
  test("the family's real report draws the card it says, within the command table", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    await asked(session, "health", 1);
    const health = page.locator(".health-card");
    await health.waitFor();
    const checks = session.calls("health").at(-1).ok;
    const shown = checks.filter((c) => c.level === "act" || (c.level === "note" && c.check !== "library_drive" && c.check !== "relay"));
    const acts = shown.filter((c) => c.level === "act").length;
    const summary = acts > 0 ? `${acts} ${acts === 1 ? "thing" : "things"} to look at` : shown.length > 0 ? "Fine, with a note" : "Everything’s fine";
    assert.equal(await health.locator(".card-head .small").innerText(), summary);
    assert.equal(await health.locator(".health-item").count(), shown.length);
    assert.equal(await health.evaluate((c) => c.classList.contains("needs")), acts > 0);
    await health.getByText(/^Checked /).waitFor();
  });

  test("relay off on a dev build: away from home off, the version alone, the details, and the phone logs folder", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openFamily(t);
    const { page } = session;
    await page.locator(".app-card").waitFor();
    const s = await status(session);
    assert.equal(await flat(sideCard(page, "Away from home")), "Away from home\nOff: phones back up at home only.");
    assert.equal(await flat(sideCard(page, "Glimmerbox")), "Glimmerbox\nVersion 0.1.2, dev build");
    const details = page.locator(".details-card");
    await details.locator("summary").click();
    assert.deepEqual(await details.locator("dt").allInnerTexts(), ["Phone address at home", "Announced on the network", "Library ID"]);
    assert.ok(s.mdns_error, "no name is announced without an Avahi daemon");
    assert.deepEqual(await details.locator("dd").allInnerTexts(), [s.phone_url, `not announced: ${s.mdns_error}`, family.library_id]);
    await nextPoll(session);
    assert.equal(await page.locator(".details-card").evaluate((d) => d.open), true);
    await page.getByRole("button", { name: "Phone logs folder" }).click();
    assert.deepEqual(await launched(session, 1), [s.phone_logs_dir]);
  });
});

describe("first-run setup on a new library", () => {
  test("straight at step 3 with the app's code; Escape and clicks beside it do nothing; “Later” marks it done", { skip: noEmpty, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openWindow(t, { scenario: "empty" }, { phones: false, setupDone: false });
    const { page } = session;
    const setup = page.locator(".setup-card");
    await setup.getByText("Step 3 of 3").waitFor();
    assert.equal(await setup.getByRole("heading").innerText(), "Pair your first phone");
    const image = setup.getByRole("img", { name: "QR code for getting the Glimmerbox app" });
    await image.waitFor();
    const code = session.calls("install_code")[0].ok;
    assert.equal(await image.getAttribute("src"), `data:image/svg+xml;base64,${Buffer.from(code.qr_svg).toString("base64")}`);
    assert.equal(await setup.locator(".setup-address").innerText(), code.url.replace(/^https:\/\//, ""));
    await shot(page, "real-setup-step-3");
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    assert.equal(await setup.count(), 1);
    await setup.getByRole("button", { name: "Later" }).click();
    assert.equal(await setup.count(), 0);
    const key = `glimmerbox.setup-done.${session.backend.manifest.library_id}`;
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), "1");
    const polls = session.calls("status").length;
    await page.reload();
    await asked(session, "status", polls + 1);
    await nextPoll(session);
    assert.equal(await page.locator(".setup-card").count(), 0);
  });

  test("on a fresh copy, “Show the pairing code” opens Phones & library at the name step, no QR asked yet", { skip: noEmpty, timeout: CASE_LIMIT_MS }, async (t) => {
    const session = await openWindow(t, { scenario: "empty" }, { phones: false, setupDone: false });
    const { page } = session;
    await page.getByRole("button", { name: "Show the pairing code" }).click();
    await page.getByRole("heading", { name: "Whose phone is this?" }).waitFor();
    assert.equal(await page.locator('[aria-current="page"]').innerText(), "Phones & library");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Whose phone is this?");
    assert.equal(session.calls("start_pairing").length, 0);
    assert.equal(await page.locator(".setup-card").count(), 0);
  });

  test("the family library and the screens (no library, waiting for the drive, set up elsewhere) never show the card", { skip: noFamily, timeout: CASE_LIMIT_MS }, async (t) => {
    // Waiting for the drive: a first run saves a copy as this PC's library, whose folder is gone next time.
    const waiting = { XDG_CONFIG_HOME: path.join(await makeTempDir("setup-user"), "config"), XDG_DATA_HOME: path.join(FIXTURE_DIR, "family", "xdg-data") };
    await mkdir(waiting.XDG_CONFIG_HOME, { recursive: true, mode: 0o700 });
    const saved = path.join(await makeTempDir("setup-waiting"), "library");
    await cp(family.root, saved, { recursive: true });
    const first = await RealBackend.start({ scenario: null, env: waiting });
    await first.dialog(saved);
    assert.deepEqual(await first.call("choose_library", { create: false }), { ok: null });
    await first.close();
    await rename(saved, `${saved}-away`);
    // Set up elsewhere: the family's keys under another user's data folder.
    const elsewhere = path.join(await makeTempDir("setup-elsewhere"), "library");
    await cp(family.root, elsewhere, { recursive: true });
    const otherUser = path.join(await makeTempDir("setup-other-user"), "data");
    await mkdir(otherUser, { recursive: true, mode: 0o700 });
    const cases = [
      [{ scenario: "family" }, null],
      [{ scenario: null }, "Where should the family library live?"],
      [{ scenario: null, env: waiting }, "Plug in the library’s drive"],
      [{ scenario: null, env: { XDG_DATA_HOME: otherUser, GLIMMERBOX_LIBRARY: elsewhere } }, "This library was set up on another PC"],
    ];
    for (const [options, screen] of cases) {
      const session = await openWindow(t, options, { phones: false, setupDone: false });
      const { page } = session;
      if (screen) await page.getByRole("heading", { name: screen }).waitFor();
      else await page.locator(".status-title").waitFor();
      await nextPoll(session);
      await nextPoll(session);
      assert.equal(await page.locator(".setup-card").count(), 0, screen ?? "family");
    }
  });
});
