// The window in the states a user meets beside the usual one, against the real desktop commands
// (gx-commands) on copies of the fixture libraries: the library's folder gone away and back, the
// keyboard inside overlays, the longest names at the narrowest window, loading and failing
// answers, and the words of this platform. The page's clock is a fake one set to now, so polls
// run only when a test moves it; what the desktop does in real time is waited for by its state.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, rename } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { nextPoll } from "./helpers.mjs";
import { FIXTURE_DIR, Shell, openRealWindow, realBackendMissing, required, shot } from "./shell.mjs";
import { sideCard } from "./phones_page.mjs";

const missing = required(realBackendMissing());
const fixtureMissing = (scenario) =>
  required(existsSync(path.join(FIXTURE_DIR, scenario, "manifest.json")) ? false : `needs the "${scenario}" fixture library in ${FIXTURE_DIR}`);
const noFamily = fixtureMissing("family");
const noEmpty = fixtureMissing("empty");

// The desktop's own checks (the server's library check, the drive watch) run every 3 s in real
// time: generous, so that only a state that never comes fails.
const STATE_WAIT_MS = 120_000;
// Far beyond what any case needs: only a case stuck waiting ends here, and its after hooks close
// its browser context and backend so that the rest of the file still runs.
const CASE_LIMIT_MS = 300_000;
const runs = (skip) => ({ skip, timeout: CASE_LIMIT_MS });

let shell;
before(async () => {
  if (!missing) shell = await Shell.start();
});
after(() => shell?.close());

/** The window on a real backend (openRealWindow), with the setup not yet done unless told. */
function openWindow(t, backendOptions, { setupDone = false, viewport = null, before: prepare = null } = {}) {
  return openRealWindow(shell, t, backendOptions, { setupDone, viewport, prepare });
}

/** Polls the page until the status it was given satisfies fn; answers that status. */
async function pollUntil(session, fn) {
  const until = Date.now() + STATE_WAIT_MS;
  for (;;) {
    await nextPoll(session);
    const last = session.calls("status").findLast((c) => "ok" in c);
    if (last && fn(last.ok)) return last.ok;
    if (Date.now() > until) throw new Error(`the status never came round: ${JSON.stringify(last?.ok?.library_link)}`);
  }
}
/** Lets the page's own timers and frames run a little, so that what a poll started settles. */
const settle = (page) => page.clock.runFor(50);

describe("the library's folder away while the window is open", () => {
  test("no first-run card, the phones kept and dimmed, nothing offered to pair, Health not fine; back, the same phones", runs(noFamily), async (t) => {
    const session = await openWindow(t, { scenario: "family" });
    const { page } = session;
    const known = (await pollUntil(session, (s) => s.library_link?.state === "connected" && s.devices.length > 0)).devices;
    const shownInSide = known.filter((d) => d.paired && !d.revoked_at).slice(0, 6).length;
    await page.locator(".side-phones .side-phone:not(.add)").nth(shownInSide - 1).waitFor();
    assert.equal(await page.locator(".setup-backdrop").count(), 0);

    const folder = path.join(session.backend.dir, "library");
    await rename(folder, `${folder}-away`);
    t.after(() => rename(`${folder}-away`, folder).catch(() => {}));
    const away = await pollUntil(session, (s) => s.library_link?.state === "away");
    assert.deepEqual(away.devices, [], "the desktop lists no phones while the store is closed");
    await nextPoll(session);
    await settle(page);

    assert.equal(await page.locator(".setup-backdrop").count(), 0, "no first-run card over a library that has phones");
    const side = page.locator(".side-phones");
    assert.equal(await side.locator(".side-phone.kept").count(), shownInSide);
    assert.equal(await side.getByRole("button", { name: "Pair a phone" }).count(), 0);

    await page.getByRole("button", { name: "Phones & library" }).click();
    const main = page.locator(".phones-main");
    await main.locator(".phone-card").first().waitFor();
    assert.equal(await main.locator(".phone-card.kept").count(), known.length);
    assert.equal(await main.locator(".phone-card .actions").count(), 0, "nothing about a phone changes while the store is closed");
    assert.equal(await main.getByRole("button", { name: "Pair a phone" }).count(), 0);
    // A fresh health report, read while the folder is away.
    const health = sideCard(page, "Health");
    await health.getByRole("button", { name: "Check again" }).click();
    await nextPoll(session);
    await settle(page);
    const summary = await health.locator(".card-head-text .small").innerText();
    assert.notEqual(summary, "Everything’s fine");
    assert.ok(!/^Fine/.test(summary), summary);
    assert.equal(await health.getByText("all look right", { exact: false }).count(), 0);
    await shot(page, "states-away-with-phones");

    await rename(`${folder}-away`, folder);
    await pollUntil(session, (s) => s.library_link?.state === "connected" && s.devices.length > 0);
    await nextPoll(session);
    await settle(page);
    assert.equal(await page.locator(".setup-backdrop").count(), 0, "the card doesn't come when the drive is back either");
    assert.equal(await main.locator(".phone-card.kept").count(), 0);
    assert.equal(await main.locator(".phone-card").count(), known.length);
    assert.equal(await side.locator(".side-phone.kept").count(), 0);
  });
});

/** Presses Tab (or Shift+Tab) `times` times; answers where the focus was after each press. */
async function tabAround(page, times, shift = false) {
  const where = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(shift ? "Shift+Tab" : "Tab");
    where.push(
      await page.evaluate(() => {
        const at = document.activeElement;
        const overlay = at?.closest(".viewer, .modal-backdrop");
        return { overlay: overlay ? overlay.className : null, tag: at?.tagName ?? null, text: (at?.textContent ?? "").trim().slice(0, 40) };
      }),
    );
  }
  return where;
}
/** The topmost overlay's class, and which of the page's top-level parts are inert. */
const inertness = (page) =>
  page.evaluate(() => [...document.body.children].filter((el) => el.id !== "toast").map((el) => `${el.className.split(" ")[0]}:${el.inert}`));

describe("the keyboard stays in the topmost overlay", () => {
  test("the viewer and the album chooser over it: Tab goes round inside, the page behind is inert, closing gives the focus back", runs(noFamily), async (t) => {
    const session = await openWindow(t, { scenario: "family" }, { setupDone: true });
    const { page } = session;
    const tile = page.locator(".tl-row .tile").first();
    await tile.waitFor();
    const key = await tile.getAttribute("data-key");
    await tile.focus();
    await page.keyboard.press("Enter");
    await page.locator(".viewer .v-title").filter({ hasText: /\S/ }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("v-back")), true, "the focus starts on the back button");
    assert.deepEqual(await inertness(page), ["shell:true", "screen:true", "viewer:false"]);
    const forth = await tabAround(page, 30);
    const back = await tabAround(page, 8, true);
    for (const at of [...forth, ...back]) assert.equal(at.overlay, "viewer", `Tab left the viewer: ${JSON.stringify(at)}`);
    // Round: some press came back to the back button.
    assert.ok(forth.some((at) => at.text.startsWith("Timeline")), JSON.stringify(forth));

    const addButton = page.locator(".v-actions").getByRole("button", { name: "Add to album" });
    await addButton.click();
    const dialog = page.getByRole("dialog", { name: /^Add 1 item to an album$/ });
    await dialog.waitFor();
    assert.deepEqual(await inertness(page), ["shell:true", "screen:true", "viewer:true", "modal-backdrop:false"]);
    await shot(page, "states-dialog-focus");
    for (const at of await tabAround(page, 12)) assert.equal(at.overlay, "modal-backdrop", `Tab left the dialog: ${JSON.stringify(at)}`);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "Add to album", "the focus is back on what opened it");
    assert.deepEqual(await inertness(page), ["shell:true", "screen:true", "viewer:false"]);

    await page.keyboard.press("Escape");
    await page.locator(".viewer").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-key")), key);
    assert.deepEqual(await inertness(page), ["shell:false", "screen:false"]);
  });

  test("the first-run card: the focus on its first control, Tab goes round inside it, the window behind is inert", runs(noEmpty), async (t) => {
    const session = await openWindow(t, { scenario: "empty" });
    const { page } = session;
    const card = page.locator(".setup-card");
    await card.getByRole("heading", { name: "Pair your first phone" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".setup-card") !== null), true);
    assert.deepEqual(await inertness(page), ["shell:true", "screen:true", "modal-backdrop:false"]);
    for (const at of await tabAround(page, 10)) assert.equal(at.overlay, "modal-backdrop setup-backdrop", `Tab left the card: ${JSON.stringify(at)}`);
    for (const at of await tabAround(page, 4, true)) assert.equal(at.overlay, "modal-backdrop setup-backdrop", `Tab left the card: ${JSON.stringify(at)}`);
    await card.getByRole("button", { name: "Later" }).click();
    await card.waitFor({ state: "detached" });
    assert.deepEqual(await inertness(page), ["shell:false", "screen:false"]);
  });
});

/** A command asked of the desktop by the test itself, past the page's call log. */
async function ask(session, command, args = null) {
  const line = await session.backend._request({ command, args });
  if ("error" in line) throw new Error(`${command}: ${line.error}`);
  return line.ok;
}

/**
 * The boxes that spill: each element of `selector` whose box reaches past the box of its
 * closest `within`, or whose text runs out of its own box (visible overflow wider or taller
 * than the box). A clipped text must carry its whole text as its title.
 */
const spills = (page, selector, within) =>
  page.evaluate(
    ([sel, box]) => {
      const out = [];
      for (const el of document.querySelectorAll(sel)) {
        const parent = el.parentElement.closest(box);
        if (!parent || el.getClientRects().length === 0) continue;
        const r = el.getBoundingClientRect();
        const p = parent.getBoundingClientRect();
        const style = getComputedStyle(el);
        const what = `${sel} “${el.textContent.slice(0, 30)}”`;
        if (r.left < p.left - 0.5 || r.right > p.right + 0.5 || r.top < p.top - 0.5 || r.bottom > p.bottom + 0.5) {
          out.push(`${what} reaches past its ${box}: ${JSON.stringify([r.left, r.right, r.top, r.bottom])} in ${JSON.stringify([p.left, p.right, p.top, p.bottom])}`);
        }
        const clipped = style.overflowX !== "visible";
        if (!clipped && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) && el.clientWidth > 0) {
          out.push(`${what} runs out of its box`);
        }
        if (clipped && el.scrollWidth > el.clientWidth + 1 && el.title !== el.textContent) out.push(`${what} is cut without its whole text as title`);
      }
      return out;
    },
    [selector, within],
  );

describe("the longest names at the narrowest window", () => {
  test("60-character phone names and a 100-character album name keep to their boxes at 960 wide, whole on hover", runs(noFamily), async (t) => {
    const names = [
      "Grandma Margaret’s brand new Android phone from the birthday!!",
      "TheFamilyTabletThatLivesInTheKitchenDrawerNextToTheSpoons01",
    ].map((name) => name.padEnd(60, "!").slice(0, 60));
    const album = "Summer holidays at the seaside with everybody, the dogs and the cousins from far away, 2026 edition!".padEnd(100, "!");
    // Named before the page opens, as a library that has had these names for a while.
    const session = await openWindow(t, { scenario: "family" }, {
      setupDone: true,
      viewport: { width: 960, height: 620 },
      before: async (s) => {
        const until = Date.now() + STATE_WAIT_MS;
        let status = await ask(s, "status");
        while (!(status.library_link?.state === "connected" && status.devices.filter((d) => d.stored_assets > 0).length >= 2)) {
          if (Date.now() > until) throw new Error("the library never opened with two phones");
          await new Promise((resolve) => setTimeout(resolve, 100));
          status = await ask(s, "status");
        }
        // The two phones with the most items, so that their names head the timeline's days.
        const phones = [...status.devices].sort((a, b) => b.stored_assets - a.stored_assets);
        for (const [i, name] of names.entries()) await ask(s, "rename_device", { deviceId: phones[i].device_id, name });
        await ask(s, "create_album", { name: album });
        await ask(s, "create_album", { name: "X".repeat(100) });
      },
    });
    const { page } = session;
    for (const name of names) assert.equal(name.length, 60);
    assert.equal(album.length, 100);
    await page.evaluate(() => document.fonts.ready);

    // The timeline's day headers: the date whole, the phones cut short with their whole text as title.
    const named = page.locator(".tl-day", { hasText: /Grandma Margaret|TheFamilyTablet/ });
    await named.first().waitFor();
    const day = named.first();
    assert.equal(await day.locator(".who").getAttribute("title"), await day.locator(".who").textContent());
    assert.deepEqual(
      [
        ...(await spills(page, ".tl-day > span", ".tl-day")),
        ...(await spills(page, ".tl-month > span", ".tl-month")),
        ...(await spills(page, ".side-phone-name, .side-phone-state", ".side-phone")),
        ...(await spills(page, ".status-card .status-text > *", ".status-card")),
      ],
      [],
    );
    await shot(page, "states-long-names-timeline-960");

    // The viewer's From row: the icon whole, the name cut short.
    const tile = page.locator(".tl-row .tile").first();
    await tile.click();
    await page.locator(".v-from span").waitFor();
    const iconWidth = await page.locator(".v-from svg").evaluate((svg) => svg.getBoundingClientRect().width);
    assert.equal(iconWidth, 18);
    assert.deepEqual(await spills(page, ".v-from > *", ".v-from"), []);
    // The album chooser: every name cut short, every count whole.
    await page.locator(".v-actions").getByRole("button", { name: "Add to album" }).click();
    await page.locator(".album-pick").first().waitFor();
    assert.deepEqual(await spills(page, ".album-pick > *", ".album-pick"), []);
    const counts = await page.locator(".album-pick .muted").evaluateAll((els) => els.map((el) => el.scrollWidth <= el.clientWidth + 1 && el.getBoundingClientRect().width > 0));
    assert.ok(counts.length >= 2 && counts.every(Boolean), JSON.stringify(counts));
    await shot(page, "states-long-names-album-chooser-960");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");

    // The phone cards on Phones & library.
    await page.getByRole("button", { name: "Phones & library" }).click();
    await page.locator(".phone-card h3", { hasText: names[1].slice(0, 20) }).waitFor();
    assert.deepEqual(
      [...(await spills(page, ".phone-name > *", ".phone-card")), ...(await spills(page, ".phone-card h3", ".phone-name"))],
      [],
    );
    assert.equal(await page.locator(".phone-card h3", { hasText: names[1].slice(0, 20) }).getAttribute("title"), names[1]);
    await shot(page, "states-long-names-phones-960");
  });
});

/**
 * Holds the backend's answers to `command` until the returned function is called; the page
 * waits for them as it would for a slow desktop.
 */
function hold(session, command) {
  const call = session.backend.call.bind(session.backend);
  let release;
  const released = new Promise((resolve) => (release = resolve));
  session.backend.call = async (name, args) => {
    if (name === command) await released;
    return call(name, args);
  };
  return release;
}

describe("loading and failing answers", () => {
  test("while the first answers are awaited: placeholder tiles, the status card's shapes, placeholder cards; then the library", runs(noFamily), async (t) => {
    let releaseStatus;
    let releaseTimeline;
    const session = await openWindow(t, { scenario: "family" }, {
      setupDone: true,
      before: (s) => {
        releaseStatus = hold(s, "status");
        releaseTimeline = hold(s, "timeline");
      },
    });
    const { page } = session;
    await page.locator(".tl-loading .ph-tile").first().waitFor();
    assert.ok((await page.locator(".tl-loading .ph-tile").count()) >= 10);
    assert.equal(await page.locator(".status-card .status-text.placeholder").count(), 1);
    await page.getByRole("button", { name: "Phones & library" }).click();
    assert.equal(await page.locator(".phones-main .phone-card .placeholder").count(), 2);
    assert.equal(await page.locator(".phones-side .side-card .placeholder").count(), 3);
    await shot(page, "states-loading-phones");
    await page.getByRole("button", { name: "Timeline" }).click();
    await shot(page, "states-loading-timeline");

    releaseStatus();
    await page.locator(".status-title", { hasText: "All safe" }).waitFor();
    assert.equal(await page.locator(".tl-loading").isVisible(), true, "the tiles still stand in while the timeline is awaited");
    releaseTimeline();
    await page.locator(".tl-row .tile").first().waitFor();
    assert.equal(await page.locator(".tl-loading").isVisible(), false);
  });

  test("a status that fails poll after poll: one toast that stays; a good answer takes it down", runs(noFamily), async (t) => {
    const failure = "The desktop program didn’t answer.";
    let failing = true;
    const session = await openWindow(t, { scenario: "family" }, {
      setupDone: true,
      before: (s) => {
        const call = s.backend.call.bind(s.backend);
        s.backend.call = async (name, args) => {
          if (name !== "status" || !failing) return call(name, args);
          // Logged as the backend logs its own answers, so that the polls are counted.
          s.backend.log.push({ command: name, args: args ?? null, error: failure });
          return { error: failure };
        };
      },
    });
    const { page } = session;
    await page.locator("#toast.show", { hasText: failure }).waitFor();
    await page.evaluate(() => {
      window.__toastWrites = 0;
      new MutationObserver((records) => (window.__toastWrites += records.length)).observe(document.getElementById("toast"), {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    for (let i = 0; i < 4; i++) await nextPoll(session);
    await settle(page);
    assert.equal(await page.evaluate(() => window.__toastWrites), 0, "the same failure isn't said again");
    assert.equal(await page.locator("#toast").getAttribute("class"), "toast show error", "it stays past a toast's 8 s");
    assert.equal(await page.locator(".status-card .status-text.placeholder").count(), 1, "the card keeps its shapes, not an empty pill");
    await shot(page, "states-status-failing");

    failing = false;
    await nextPoll(session);
    await page.locator(".status-title", { hasText: "All safe" }).waitFor();
    // The poll that brought the status takes the message down once it has finished.
    await page.locator("#toast:not(.show)").waitFor({ state: "attached" });
    assert.equal(await page.locator("#toast").getAttribute("class"), "toast error");
  });

  test("a failed update check: its reason, and never “Up to date” beside it", runs(noFamily), async (t) => {
    const checkedAt = new Date(Date.now() - 5 * 3600_000).toISOString().replace(/\.\d+Z$/, "Z");
    const error = "Couldn't check for updates: the server answered 503.";
    const session = await openWindow(t, { scenario: "family" }, {
      setupDone: true,
      before: (s) => {
        // This tool is a development build with no updater: the release build's answers stand in.
        const call = s.backend.call.bind(s.backend);
        s.backend.call = async (name, args) => {
          if (name === "app_info") return { ok: { version: "0.1.2", release: true, start_with_windows: "on" } };
          if (name === "update_status") {
            return { ok: { release: true, version: "0.1.2", auto: true, checking: false, checked_at: checkedAt, ready: null, waiting_for: null, error, last_update: null } };
          }
          return call(name, args);
        };
      },
    });
    const { page } = session;
    await page.getByRole("button", { name: "Phones & library" }).click();
    const card = sideCard(page, "Glimmerbox");
    await card.locator(".notice.warn", { hasText: error }).waitFor();
    assert.equal(await card.getByText("Up to date", { exact: false }).count(), 0);
    assert.equal(await card.getByText("Checks for updates every few hours.").count(), 1);
    await card.scrollIntoViewIfNeeded();
    await shot(page, "states-update-check-failed");
  });
});

describe("the words of this platform", () => {
  test("the first screen's drive hint names the file systems the drive check takes", runs(missing), async (t) => {
    const session = await openWindow(t, { scenario: null });
    const { page } = session;
    await page.getByRole("heading", { name: "Where should the family library live?" }).waitFor();
    assert.equal(
      await page.locator(".screen-box .small.muted").innerText(),
      "A new library needs an empty folder. Drives formatted as ext4, btrfs, XFS or NTFS are best; FAT32 and network folders can’t be used.",
    );
  });
});
