// The Phones & library page's main column on recorded answers: the phone cards and their
// actions, renaming and removing, and the pairing panel with its poll.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START, asked, nextPoll, restatus, variant } from "./helpers.mjs";
import { openPhonesPage } from "./phones_page.mjs";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const SAM = "2f9c1d4e-7a3b-4c2d-9e8f-1a2b3c4d5e6f";
const GRANDMA = "8b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
const GUEST = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6a";
const NEW_PHONE = "f6a7b8c9-d0e1-4f2a-9b3c-4d5e6f7a8b9d";
const QR_SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><path d="M0 0h7v7H0zM22 0h7v7h-7zM0 22h7v7H0z"/><path d="M10 10h9v9h-9z"/></svg>';
const OFFER = { qr_svg: QR_SVG, seconds_left: 600, replaces_name: null };
const CODE = { code: "123456", seconds_left: 300, replaces_name: null };
const poll = (state, extra = {}) => ({ state, seconds_left: 0, device_id: null, name: null, pending: false, ...extra });

/** Runs `change` on the backend just before it answers `command`, as the desktop's own effect. */
function onCall(backend, command, change) {
  const call = backend.call.bind(backend);
  backend.call = async (name, args) => {
    if (name === command) change(args);
    return call(name, args);
  };
}

const openPhones = (backend, options) => openPhonesPage(shell, backend, options);

const card = (page, name) => page.locator(".phone-card", { has: page.locator("h3", { hasText: name }) });
/** A promise with its resolve beside it. */
function gate() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

/**
 * Counts the bridge's answers as the page reads them, so that `settled` can wait for them. The
 * page's fake clock also stands in for `performance`, so its resource entries can't be used.
 */
async function countAnswers(session) {
  session.countedFrom = session.calls().length;
  await session.page.evaluate(() => {
    const plain = window.fetch;
    window.__answers = 0;
    window.fetch = (...args) =>
      plain(...args).then((response) => {
        const json = response.json.bind(response);
        response.json = () => json().finally(() => (window.__answers += 1));
        return response;
      });
  });
}

/** Waits until the page has read every answer given so far and run what follows from them. */
async function settled(session) {
  const answered = session.calls().slice(session.countedFrom).filter((c) => "ok" in c || "error" in c).length;
  await session.page.evaluate(async (count) => {
    // Tasks posted through a channel, which the page's fake clock doesn't hold back.
    const turn = () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
    while (window.__answers < count) await turn();
    for (let i = 0; i < 20; i++) await turn();
  }, answered);
}

/** Moves the page's clock on by one pairing tick. */
const tick = (session) => session.page.clock.runFor(1000);

describe("phone cards", () => {
  test("state lines, dots, notes, names and counts follow each phone's row", async () => {
    const session = await openPhones(new RecordedBackend("family-hand-made"));
    const { page } = session;
    const rows = await page.locator(".phone-card").evaluateAll((cards) =>
      cards.map((c) => ({
        name: c.querySelector("h3").textContent,
        line: c.querySelector(".phone-name .muted").textContent,
        state: c.querySelector(".phone-state").textContent,
        dot: c.querySelector(".phone-state .dot").className,
        classes: c.className,
        counts: c.querySelector(".phone-counts").innerText.split("\n"),
      })),
    );
    assert.deepEqual(
      rows.map((r) => [r.name, r.line, r.state, r.dot]),
      [
        ["Sam’s iPhone", "iOS 17.4", "Backed up an hour ago", "dot good"],
        ["Grandma’s phone", "Android 14 · calls itself “Pixel 8”", "Backed up 31 October, 20:05", "dot good"],
        ["Guest <b>phone</b>", "Android 15 · calls itself “Guest <b>phone</b>”", "Waiting for you to allow it", "dot accent"],
        ["Old iPad", "iOS 16.7", "Removed 1 September, 13:00", "dot off"],
        ["Work phone", "Android 13", "Changed outside Glimmerbox: pair it again", "dot bad"],
      ],
    );
    assert.deepEqual(rows[0].counts, ["31 items", "187.7 MB"]);
    assert.deepEqual(rows[2].counts, ["0 items", "0 bytes"]);
    assert.equal(rows[2].classes, "card phone-card rise pending");
    assert.equal(rows[3].classes, "card phone-card rise removed");
    assert.equal(await page.locator(".phone-card b").count(), 0);
    assert.match(await card(page, "Sam’s iPhone").innerText(), /iPhones back up while the app is open, and now and then while charging\. New photos can wait until then\./);
    assert.match(await card(page, "Guest").innerText(), /It paired with a 6-digit code\. Allow it only if you know whose phone this is\./);
    // A removed iPad is not trusted: no iOS note.
    assert.doesNotMatch(await card(page, "Old iPad").innerText(), /iPhones back up/);
    assert.match(await card(page, "Sam’s iPhone").innerText(), /Its photos and videos are in the folder “Sam’s iPhone”\./);
    await shot(page, "phones-family");
    await session.close();
  });

  test("the other states: older version, unsigned, uploading, nothing yet, a bare id, and a tampered row that is also removed", async () => {
    const backend = variant("family-hand-made", (status) => {
      const [sam, grandma, guest, ipad, work] = status.devices;
      grandma.paired = false;
      guest.pending = false;
      guest.integrity = "unsigned";
      ipad.revoked_at = null;
      ipad.last_stored_at = null;
      ipad.name = null;
      ipad.desktop_name = null;
      ipad.platform = "Android 16";
      work.revoked_at = "2026-11-01T08:00:00Z";
      status.active_uploads = [{ device_id: sam.device_id, uploads: 2 }];
    });
    const session = await openPhones(backend);
    const { page } = session;
    const states = await page.locator(".phone-state").allInnerTexts();
    assert.deepEqual(states, [
      "Backing up now",
      "From an older version: pair it as a replacement",
      "Pair it again (as a replacement) to keep backing up",
      "Paired: nothing backed up yet",
      "Changed outside Glimmerbox: pair it again",
    ]);
    assert.equal(await page.locator(".phone-card").first().locator(".dot").getAttribute("class"), "dot accent pulse");
    assert.equal(await page.locator(".phone-card h3").nth(3).innerText(), "d4e5f6a7");
    await session.close();
  });
});

describe("actions by state", () => {
  test("a removed phone can be paired again or opened; with the relay off no code buttons show", async () => {
    const session = await openPhones(new RecordedBackend("family-hand-made"));
    const { page } = session;
    const actions = async (name) => card(page, name).locator(".actions .btn").allInnerTexts();
    assert.deepEqual(await actions("Old iPad"), ["Open folder", "Pair as replacement"]);
    assert.deepEqual(await actions("Sam’s iPhone"), ["Rename", "Open folder", "Pair as replacement", "Remove"]);
    assert.deepEqual(await actions("Guest"), ["Allow", "Deny"]);
    assert.deepEqual(await actions("Work phone"), ["Rename", "Pair as replacement"]);
    assert.equal(await page.getByRole("button", { name: "Pair with a code" }).count(), 0);
    assert.equal(await page.getByRole("button", { name: "Replace with a code" }).count(), 0);
    await session.close();
  });

  test("with the relay on: “Pair with a code” first, and “Replace with a code” on each card", async () => {
    const backend = variant("family-hand-made", (status) => {
      status.relay = { origin: "https://relay.example.org", state: "connected", last_error: null, connected_since: null, down_since: null };
    });
    const session = await openPhones(backend);
    const { page } = session;
    assert.deepEqual(await page.locator(".page-head .btn").allInnerTexts(), ["Pair with a code", "Pair a phone"]);
    assert.equal(await page.getByRole("button", { name: "Replace with a code" }).count(), 4);
    await session.close();
  });

  test("“Open folder” on a card opens that phone's folder", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("open_folder", { ok: null });
    const session = await openPhones(backend);
    await card(session.page, "Grandma’s phone").getByRole("button", { name: "Open folder" }).click();
    await asked(session, "open_folder", 1);
    assert.deepEqual(session.calls("open_folder")[0].args, { which: "phone", deviceId: GRANDMA });
    await session.close();
  });

  test("Allow clears the pending state; two quick presses send one allow_device; Deny removes", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("allow_device", { ok: null });
    backend.answer("revoke_device", { ok: null });
    onCall(backend, "allow_device", () => restatus(backend, (status) => (status.devices[2].pending = false)));
    const session = await openPhones(backend);
    const { page } = session;
    const allow = card(page, "Guest").getByRole("button", { name: "Allow" });
    // Two presses before the first answer is back.
    await allow.evaluate((b) => {
      b.click();
      b.click();
    });
    await card(page, "Guest").locator(".phone-state", { hasText: "Paired: nothing backed up yet" }).waitFor();
    assert.equal(session.calls("allow_device").length, 1);
    assert.deepEqual(session.calls("allow_device")[0].args, { deviceId: GUEST });
    assert.equal(await card(page, "Guest").getAttribute("class"), "card phone-card rise");
    await session.close();

    // Deny, on another copy of the same answers.
    const other = new RecordedBackend("family-hand-made");
    other.answer("revoke_device", { ok: null });
    onCall(other, "revoke_device", () => restatus(other, (status) => (status.devices[2].revoked_at = START.toISOString())));
    const second = await openPhones(other);
    await card(second.page, "Guest").getByRole("button", { name: "Deny" }).click();
    await card(second.page, "Guest").locator(".phone-state", { hasText: "Removed just now" }).waitFor();
    assert.deepEqual(second.calls("revoke_device")[0].args, { deviceId: GUEST });
    await second.close();
  });
});

describe("rename and remove", () => {
  test("Rename selects the name; saving another name shows it with what the phone calls itself", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("rename_device", { ok: null });
    onCall(backend, "rename_device", ({ name }) => restatus(backend, (status) => (status.devices[1].desktop_name = name)));
    const session = await openPhones(backend);
    const { page } = session;
    await card(page, "Grandma’s phone").getByRole("button", { name: "Rename" }).click();
    const field = page.getByRole("textbox", { name: "Phone name" });
    assert.deepEqual(
      await field.evaluate((f) => [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f, f.placeholder, f.maxLength]),
      ["Grandma’s phone", 0, "Grandma’s phone".length, true, "Pixel 8", 60],
    );
    assert.match(await page.locator(".phone-rename").innerText(), /Its folder keeps the name “Grandma’s phone”\./);
    // A poll while the field has the focus leaves it and its text alone.
    await field.fill("Na");
    const element = await field.elementHandle();
    await nextPoll(session);
    await nextPoll(session);
    assert.equal(await element.evaluate((f) => f.isConnected && document.activeElement === f && f.value), "Na");
    await field.fill("  Nana ");
    await page.getByRole("button", { name: "Save" }).click();
    await card(page, "Nana").waitFor();
    assert.deepEqual(session.calls("rename_device")[0].args, { deviceId: GRANDMA, name: "Nana" });
    assert.equal(await card(page, "Nana").locator(".phone-name .muted").innerText(), "Android 14 · calls itself “Pixel 8”");
    await session.close();
  });

  test("saving the field emptied or set to the phone's own name sends no name; an unnamed phone keeps its id", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("rename_device", { ok: null });
    onCall(backend, "rename_device", ({ name }) => restatus(backend, (status) => (status.devices[1].desktop_name = name)));
    const session = await openPhones(backend);
    const { page } = session;
    for (const typed of ["", "  Pixel 8 "]) {
      restatus(backend, (status) => (status.devices[1].desktop_name = "Grandma’s phone"));
      await nextPoll(session);
      await card(page, "Grandma’s phone").getByRole("button", { name: "Rename" }).click();
      await page.getByRole("textbox", { name: "Phone name" }).fill(typed);
      await page.getByRole("button", { name: "Save" }).click();
      await card(page, "Pixel 8").waitFor();
      assert.equal(await card(page, "Pixel 8").locator(".phone-name .muted").innerText(), "Android 14");
    }
    assert.deepEqual(
      session.calls("rename_device").map((c) => c.args),
      [
        { deviceId: GRANDMA, name: null },
        { deviceId: GRANDMA, name: null },
      ],
    );
    await session.close();

    const bare = variant("family-hand-made", (status) => {
      status.devices[0].name = null;
    });
    bare.answer("rename_device", { ok: null });
    const second = await openPhones(bare);
    await card(second.page, "2f9c1d4e").getByRole("button", { name: "Rename" }).click();
    await second.page.getByRole("button", { name: "Save" }).click();
    await asked(second, "rename_device", 1);
    assert.deepEqual(second.calls("rename_device")[0].args, { deviceId: SAM, name: "2f9c1d4e" });
    await second.close();
  });

  test("Remove asks first; “Keep it” cancels, “Remove” sends revoke_device and the card reads “Removed just now”", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("revoke_device", { ok: null });
    onCall(backend, "revoke_device", () => restatus(backend, (status) => (status.devices[0].revoked_at = START.toISOString())));
    const session = await openPhones(backend);
    const { page } = session;
    const sam = card(page, "Sam’s iPhone");
    await sam.getByRole("button", { name: "Remove" }).click();
    assert.equal(
      await sam.locator(".confirm-text").innerText(),
      "Remove Sam’s iPhone? It stops backing up and can’t see the library. Its photos stay here.",
    );
    await sam.getByRole("button", { name: "Keep it" }).click();
    assert.equal(await sam.locator(".confirm-text").count(), 0);
    assert.equal(session.calls("revoke_device").length, 0);
    await sam.getByRole("button", { name: "Remove" }).click();
    await sam.locator(".btn.danger-solid", { hasText: "Remove" }).click();
    await sam.locator(".phone-state", { hasText: "Removed just now" }).waitFor();
    assert.deepEqual(session.calls("revoke_device")[0].args, { deviceId: SAM });
    await session.close();
  });
});

describe("pairing", () => {
  test("by QR: the name step keeps what is typed, the picture is the offer's SVG, the countdown follows the polls, and the done panel", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("start_pairing", { ok: OFFER });
    backend.answer("revoke_device", { ok: null });
    backend.answer("pairing_status", {
      turns: [{ ok: poll("waiting", { seconds_left: 599 }) }, { ok: poll("paired", { device_id: NEW_PHONE, name: "Ana’s phone" }) }],
    });
    const session = await openPhones(backend);
    const { page } = session;
    await page.getByRole("button", { name: "Pair a phone" }).click();
    const field = page.getByRole("textbox", { name: "Whose phone is this?" });
    assert.equal(await field.evaluate((f) => document.activeElement === f), true);
    assert.equal(await field.getAttribute("placeholder"), "For example, Sam’s iPhone");
    // While the panel is open the head's pair button is hidden.
    assert.equal(await page.locator(".page-head .btn").count(), 0);
    await field.pressSequentially("Ana’s phone");
    await nextPoll(session);
    assert.equal(await field.inputValue(), "Ana’s phone");
    await shot(page, "phones-name-step");
    await page.getByRole("button", { name: "Show the QR code" }).click();
    const image = page.getByRole("img", { name: "Pairing QR code" });
    await image.waitFor();
    assert.deepEqual(session.calls("start_pairing")[0].args, { replaces: null, name: "Ana’s phone" });
    const expected = `data:image/svg+xml;base64,${Buffer.from(session.calls("start_pairing")[0].ok.qr_svg).toString("base64")}`;
    assert.equal(await image.getAttribute("src"), expected);
    const countdown = page.locator(".countdown");
    assert.equal(await countdown.innerText(), "expires in 10:00");
    assert.equal(session.calls("pairing_status").length, 0);
    await shot(page, "phones-qr");
    await tick(session);
    await asked(session, "pairing_status", 1);
    await page.locator(".countdown", { hasText: "expires in 9:59" }).waitFor();
    await tick(session);
    await page.getByRole("heading", { name: "Ana’s phone just paired" }).waitFor();
    assert.match(await page.locator(".pair-panel.done").innerText(), /If that isn’t the phone you scanned with, remove it now\./);
    await shot(page, "phones-done");
    // The timer stopped with the answer.
    await tick(session);
    await tick(session);
    assert.equal(session.calls("pairing_status").length, 2);
    await page.getByRole("button", { name: "Remove it" }).click();
    await asked(session, "revoke_device", 1);
    assert.deepEqual(session.calls("revoke_device")[0].args, { deviceId: NEW_PHONE });
    assert.equal(await page.locator(".pair-panel").count(), 0);
    await session.close();
  });

  test("“Done” only closes; “Pair as replacement” names the phone it takes over", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("start_pairing", { ok: { ...OFFER, replaces_name: "Pixel 8" } });
    backend.answer("pairing_status", { ok: poll("paired", { device_id: NEW_PHONE, name: "Ana’s phone" }) });
    const session = await openPhones(backend);
    const { page } = session;
    await card(page, "Grandma’s phone").getByRole("button", { name: "Pair as replacement" }).click();
    await page.getByRole("img", { name: "Pairing QR code" }).waitFor();
    assert.deepEqual(session.calls("start_pairing")[0].args, { replaces: GRANDMA, name: null });
    assert.match(await page.locator(".pair-panel").innerText(), /It takes over Pixel 8 and keeps its backups\. At home, open Glimmerbox/);
    await tick(session);
    await page.getByRole("button", { name: "Done" }).click();
    assert.equal(await page.locator(".pair-panel").count(), 0);
    assert.equal(session.calls("revoke_device").length, 0);
    await session.close();
  });

  test("by code: six digits in two groups, others unchanged; the countdown's minutes and seconds", async () => {
    const backend = variant("family-hand-made", (status) => {
      status.relay = { origin: "https://relay.example.org", state: "connected", last_error: null, connected_since: null, down_since: null };
    });
    backend.answer("start_code_pairing", { turns: [{ ok: CODE }, { ok: { ...CODE, code: "12345", seconds_left: 61 } }] });
    backend.answer("pairing_status", { ok: poll("waiting", { seconds_left: 61 }) });
    backend.answer("cancel_pairing", { ok: null });
    const session = await openPhones(backend);
    const { page } = session;
    await page.getByRole("button", { name: "Pair with a code" }).click();
    await page.getByRole("button", { name: "Show the code" }).click();
    await page.locator(".big-code").waitFor();
    assert.equal(await page.locator(".big-code").innerText(), "123 456");
    assert.equal(await page.locator(".countdown").innerText(), "expires in 5:00");
    assert.match(await page.locator(".pair-panel").innerText(), /On the phone, choose Enter a 6-digit code\. You’ll be asked to allow the phone here\./);
    await shot(page, "phones-code");
    await tick(session);
    await page.locator(".countdown", { hasText: "expires in 1:01" }).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Pair with a code" }).click();
    await page.getByRole("button", { name: "Show the code" }).click();
    await page.locator(".big-code", { hasText: "12345" }).waitFor();
    assert.equal(await page.locator(".big-code").innerText(), "12345");
    assert.equal(await page.locator(".countdown").innerText(), "expires in 1:01");
    await session.close();
  });

  test("poll answers: expired, paired with no name (pending and not), a failing poll, and a failing start", async () => {
    const cases = [
      { answer: { ok: poll("expired") }, panel: null, toast: "The pairing code expired. Press “Pair a phone” for a new one.", kind: "info" },
      { answer: { ok: poll("paired", { device_id: NEW_PHONE }) }, panel: "A phone just paired" },
      { answer: { ok: poll("paired", { device_id: NEW_PHONE, pending: true }) }, panel: "A phone is waiting" },
      { answer: { ok: poll("none") }, panel: null },
      { answer: { error: "No library is being served." }, panel: null, toast: "No library is being served.", kind: "error" },
    ];
    for (const c of cases) {
      const backend = new RecordedBackend("family-hand-made");
      backend.answer("start_pairing", { ok: OFFER });
      backend.answer("pairing_status", c.answer);
      backend.answer("allow_device", { ok: null });
      const session = await openPhones(backend);
      const { page } = session;
      await page.getByRole("button", { name: "Pair a phone" }).click();
      await page.getByRole("button", { name: "Show the QR code" }).click();
      await page.getByRole("img", { name: "Pairing QR code" }).waitFor();
      await tick(session);
      await asked(session, "pairing_status", 1);
      if (c.panel) {
        await page.getByRole("heading", { name: c.panel }).waitFor();
      } else {
        await page.locator(".pair-panel").waitFor({ state: "detached" });
        if (c.toast) await page.locator(`#toast.show.${c.kind}`, { hasText: c.toast }).waitFor();
      }
      if (c.panel === "A phone is waiting") {
        assert.match(await page.locator(".pair-panel.done").innerText(), /It paired with the code and can’t back up yet\. Allow it only if it’s the phone you just set up\./);
        await shot(page, "phones-done-pending");
        await page.locator(".pair-panel").getByRole("button", { name: "Allow" }).click();
        await asked(session, "allow_device", 1);
        assert.deepEqual(session.calls("allow_device")[0].args, { deviceId: NEW_PHONE });
      }
      // The page never withdraws an offer it stopped asking about.
      assert.equal(session.calls("cancel_pairing").length, 0, JSON.stringify(c.answer));
      await session.close();
    }

    const backend = new RecordedBackend("family-hand-made");
    backend.answer("start_pairing", { error: "A pairing is already open: finish or cancel it first." });
    const session = await openPhones(backend);
    const { page } = session;
    await page.getByRole("button", { name: "Pair a phone" }).click();
    await page.getByRole("textbox", { name: "Whose phone is this?" }).fill("Ana");
    await page.getByRole("button", { name: "Show the QR code" }).click();
    await page.locator("#toast.show.error", { hasText: "A pairing is already open" }).waitFor();
    assert.equal(await page.getByRole("textbox", { name: "Whose phone is this?" }).inputValue(), "Ana");
    await nextPoll(session);
    assert.equal(await page.getByRole("textbox", { name: "Whose phone is this?" }).inputValue(), "Ana");
    await session.close();
  });

  test("a slow “paired” answer is kept: later ticks' “none”, answered after it, don't close the panel it opened", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("start_pairing", { ok: OFFER });
    backend.answer("pairing_status", {
      turns: [{ ok: poll("paired", { device_id: NEW_PHONE, name: "Ana’s phone", pending: true }) }, { ok: poll("none") }],
    });
    // The first answer waits for the store lock; the ticks sent meanwhile are answered after it,
    // once it has cleared the offer. Each waits for its gate, so the order holds however slow.
    const gates = [gate(), gate()];
    let asks = 0;
    let answered = 0;
    const call = backend.call.bind(backend);
    backend.call = async (name, args) => {
      if (name !== "pairing_status") return call(name, args);
      await gates[asks++ === 0 ? 0 : 1].promise;
      const answer = await call(name, args);
      answered += 1;
      return answer;
    };
    const session = await openPhones(backend);
    const { page } = session;
    await countAnswers(session);
    await page.getByRole("button", { name: "Pair a phone" }).click();
    await page.getByRole("button", { name: "Show the QR code" }).click();
    await page.getByRole("img", { name: "Pairing QR code" }).waitFor();
    for (let i = 1; i <= 3; i++) {
      await tick(session);
      while (asks < i) await new Promise((r) => setTimeout(r, 10));
    }
    gates[0].resolve();
    await page.getByRole("heading", { name: "Ana’s phone is waiting" }).waitFor();
    gates[1].resolve();
    while (answered < 3) await new Promise((r) => setTimeout(r, 10));
    await settled(session);
    assert.equal(await page.getByRole("heading", { name: "Ana’s phone is waiting" }).count(), 1);
    assert.deepEqual(await page.locator(".pair-panel .btn").allInnerTexts(), ["Allow", "Deny"]);
    await session.close();
  });

  test("Cancel under a QR closes the panel at once and withdraws the offer", async () => {
    const backend = new RecordedBackend("family-hand-made");
    backend.answer("start_pairing", { ok: OFFER });
    backend.answer("cancel_pairing", { ok: null });
    const session = await openPhones(backend);
    const { page } = session;
    await page.getByRole("button", { name: "Pair a phone" }).click();
    await page.getByRole("button", { name: "Show the QR code" }).click();
    await page.getByRole("img", { name: "Pairing QR code" }).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.locator(".pair-panel").count(), 0);
    await asked(session, "cancel_pairing", 1);
    await tick(session);
    await tick(session);
    assert.equal(session.calls("pairing_status").length, 0);
    await session.close();
  });

  test("with the drive away: no pair buttons, the notice, no “No phones yet”, and the list box still there", async () => {
    for (const devices of [true, false]) {
      const backend = variant("family-hand-made", (status) => {
        status.library_link = { state: "away", since: "2026-11-02T09:00:00Z", reason: "the folder is gone" };
        if (!devices) status.devices = [];
      });
      const session = await openPhones(backend);
      const { page } = session;
      assert.equal(await page.locator(".phones-main").getByRole("button", { name: "Pair a phone" }).count(), 0);
      assert.match(await page.locator(".phones-main .notice.warn").innerText(), /The library’s drive isn’t connected, so phones can’t be paired or changed until it’s back\./);
      assert.equal(await page.getByText("No phones yet.", { exact: false }).count(), 0);
      assert.equal(await page.locator("ul.phone-list").count(), 1);
      await session.close();
    }
    const empty = await openPhones(variant("family-hand-made", (status) => (status.devices = [])));
    await empty.page.getByText("No phones yet. Press “Pair a phone” and scan the code with the Glimmerbox app.").waitFor();
    await empty.close();
  });
});
