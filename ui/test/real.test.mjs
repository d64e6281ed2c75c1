// The window against the real desktop commands (gx-commands) on real library folders. These
// need the tool and the fixture libraries, which the build makes; without them the file fails.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { existsSync } from "node:fs";
import { cp, mkdir, readFile, rename, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { asked, recordToasts, toastShown, nextPoll, START } from "./helpers.mjs";
import { FIXTURE_DIR, RealBackend, Shell, makeTempDir, realBackendMissing, required, shot } from "./shell.mjs";

const missing = required(realBackendMissing());
const fixtureMissing = (scenario) =>
  required(existsSync(path.join(FIXTURE_DIR, scenario, "manifest.json")) ? false : `needs the "${scenario}" fixture library in ${FIXTURE_DIR}`);

// Far beyond what any case needs, the drive watch's wait included: only a case stuck waiting for
// a state that never comes ends here, and its after hooks close its browser context and backend
// so that the rest of the file still runs.
const CASE_LIMIT_MS = 300_000;
/** A case's options: the reason given is false (a missing one has failed the file), and the case's limit. */
const runs = (skip) => ({ skip, timeout: CASE_LIMIT_MS });

/** A backend that is closed once the test ends, however it ends. */
async function backendFor(t, options) {
  const backend = await RealBackend.start(options);
  t.after(() => backend.close());
  return backend;
}
/** A page on the backend; the session (and with it the backend) closes once the test ends. */
async function openOn(t, backend, options) {
  t.after(() => backend.close());
  const session = await shell.open(backend, options);
  t.after(() => session.close());
  return session;
}

const manifestOf = async (scenario) => JSON.parse(await readFile(path.join(FIXTURE_DIR, scenario, "manifest.json"), "utf8"));
/** A copy of a fixture library in a folder of the test's own, on the fixture's disk. */
async function libraryCopy(scenario) {
  const manifest = await manifestOf(scenario);
  const folder = path.join(await makeTempDir(`copy-${scenario}`), "library");
  await cp(manifest.root, folder, { recursive: true });
  return { folder, manifest };
}
/** An extra copy's marker, as the desktop writes it, in the folder's .glimmerbox. */
async function addCopyMarker(folder, libraryId) {
  await mkdir(path.join(folder, ".glimmerbox"), { recursive: true });
  const marker = { format_version: 1, copy_id: randomUUID(), library_id: libraryId, made_on: "", created_at: "2026-11-01T10:00:00Z" };
  await writeFile(path.join(folder, ".glimmerbox", "extra-copy.json"), JSON.stringify(marker, null, 2));
}
/** Per-user folders that outlive one run of the desktop: its settings and its keys. */
async function userFolders(dataHome) {
  const dir = await makeTempDir("user");
  await mkdir(path.join(dir, "config"), { recursive: true, mode: 0o700 });
  return { XDG_CONFIG_HOME: path.join(dir, "config"), XDG_DATA_HOME: dataHome ?? path.join(FIXTURE_DIR, "family", "xdg-data") };
}

// The drive watch looks every 3 s and the server's own library check as often: generous, so that
// only a library that never comes back fails.
const DRIVE_WAIT_MS = 120_000;

let shell;
before(async () => {
  if (!missing) shell = await Shell.start();
});
after(() => shell?.close());

test("with no library set: the first screen, and the desktop's own failure texts", runs(missing), async (t) => {
  const session = await openOn(t, await RealBackend.start({ scenario: null }));
  const { page } = session;
  await page.getByRole("heading", { name: "Where should the family library live?" }).waitFor();
  const texts = await page.evaluate(async () => {
    const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
    return [
      await settle(window.glimmerbox.invoke("albums")),
      await settle(window.glimmerbox.invoke("Status")),
      await settle(window.glimmerbox.invoke("timeline", { since: "0" })),
      await settle(window.glimmerbox.invoke("pairing_status")),
    ];
  });
  assert.deepEqual(texts[0], { error: "No library is being served." });
  assert.deepEqual(texts[1], { error: "Command Status not found" });
  assert.match(texts[2].error, /^invalid args `since` for command `timeline`/);
  assert.equal(texts[3].ok.state, "none");
  assert.equal(session.calls("health").length, 0);
  await session.close();
});

test("an empty library: the timeline from 0, loaded, and no phone yet", runs(fixtureMissing("empty")), async (t) => {
  const session = await openOn(t, await RealBackend.start({ scenario: "empty" }));
  const { page } = session;
  await page.getByText("0 items in the library").waitFor();
  assert.equal(session.calls("timeline")[0].args.since, 0);
  await page.locator(".side-phone.add", { hasText: "Pair a phone" }).waitFor();
  await session.close();
});

describe("the window shell on the real desktop", () => {
  test("no library: only the first screen; health never asked, app information once", runs(missing), async (t) => {
    const session = await openOn(t, await RealBackend.start({ scenario: null }), { clock: START });
    const { page } = session;
    await page.getByRole("heading", { name: "Where should the family library live?" }).waitFor();
    assert.equal(await page.locator(".shell").isHidden(), true);
    for (let i = 0; i < 3; i++) await nextPoll(session);
    assert.equal(session.calls("health").length, 0);
    assert.equal(session.calls("app_info").length, 1);
    assert.equal(session.calls("update_status").length, 1);
    await session.close();
  });

  test("New library… in an empty folder: the sidebar, all safe, no items", runs(missing), async (t) => {
    const backend = await backendFor(t, { scenario: null });
    const folder = await makeTempDir("new");
    const session = await openOn(t, backend);
    const { page } = session;
    await backend.dialog(folder);
    await page.getByRole("button", { name: "New library…" }).click();
    await page.locator(".status-title", { hasText: "All safe" }).waitFor();
    await page.getByText("0 items in the library").waitFor();
    assert.equal(await page.locator(".screen").isHidden(), true);
    await session.close();
  });

  test("Open a library…: a cancelled dialog, an empty folder, and an extra copy in two forms", runs(fixtureMissing("family")), async (t) => {
    // The family's keys open under its own data folder.
    const backend = await backendFor(t, { scenario: null, env: await userFolders() });
    const session = await openOn(t, backend);
    const { page } = session;
    const open = page.getByRole("button", { name: "Open a library…" });
    await open.waitFor();

    // Cancelled: nothing changes and nothing is said.
    await open.click();
    await asked(session, "status", 2);
    assert.deepEqual(session.calls("choose_library").at(-1).ok, null);
    assert.equal(await page.locator("#toast.show").count(), 0);
    assert.equal(await page.getByRole("heading", { name: "Where should the family library live?" }).count(), 1);

    // An empty folder is no library.
    const empty = await makeTempDir("empty");
    await backend.dialog(empty);
    await open.click();
    await page
      .locator("#toast.show.error", {
        hasText: `There's no Glimmerbox library in ${empty}. To start one there, choose New library… (it needs an empty folder).`,
      })
      .waitFor();

    // A folder that holds only an extra copy's marker: the question, then a copy never finished.
    const markerOnly = await makeTempDir("marker");
    const { folder, manifest } = await libraryCopy("family");
    await addCopyMarker(markerOnly, manifest.library_id);
    await backend.dialog(markerOnly);
    await open.click();
    const question = page.getByRole("dialog", { name: "Open the extra copy as your library?" });
    await question.waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    await backend.dialog(markerOnly);
    await open.click();
    await question.getByRole("button", { name: "Open it as the library" }).click();
    await page.locator("#toast.show.error", { hasText: "This extra copy was never finished, so it can't be opened as the library yet." }).waitFor();
    await question.waitFor({ state: "detached" });

    // A whole copy of the library with its marker opens as the library.
    await addCopyMarker(folder, manifest.library_id);
    await backend.dialog(folder);
    await open.click();
    await recordToasts(page);
    await question.getByRole("button", { name: "Open it as the library" }).click();
    await toastShown(page, "The extra copy is your library now. Keep a new extra copy on another drive when you can.");
    await page.locator(".status-title").waitFor();
    assert.equal(await page.locator(".screen").isHidden(), true);
    await session.close();
  });

  test("waiting for the drive: the screen names the folder, is built once, and the sidebar comes back with it", runs(fixtureMissing("family")), async (t) => {
    const { folder } = await libraryCopy("family");
    const env = await userFolders();
    // A first run saves the library as this PC's; the second finds its folder gone.
    const first = await backendFor(t, { scenario: null, env });
    await first.dialog(folder);
    assert.deepEqual(await first.call("choose_library", { create: false }), { ok: null });
    await first.close();
    const away = `${folder}-away`;
    await rename(folder, away);

    const session = await openOn(t, await RealBackend.start({ scenario: null, env }), { clock: START });
    const { page } = session;
    await page.getByRole("heading", { name: "Plug in the library’s drive" }).waitFor();
    assert.ok((await page.locator(".screen-box p").first().innerText()).startsWith(`The library was in ${folder}. `));
    await page.evaluate(() => {
      window.__builds = 0;
      new MutationObserver((changes) => {
        for (const change of changes) window.__builds += [...change.addedNodes].filter((n) => n.classList?.contains("screen-box")).length;
      }).observe(document.querySelector(".screen"), { childList: true, subtree: true });
    });
    for (let i = 0; i < 3; i++) await nextPoll(session);
    assert.equal(await page.evaluate(() => window.__builds), 0);
    await shot(page, "real-screen-waiting");

    await rename(away, folder);
    const until = Date.now() + DRIVE_WAIT_MS;
    while ((await page.locator(".shell").isHidden()) && Date.now() < until) await nextPoll(session);
    await page.locator(".status-title").waitFor();
    assert.equal(await page.locator(".screen").isHidden(), true);
    await session.close();
  });

  test("a damaged index: the start's error, and “Try again” rebuilds the screen with the current one", runs(fixtureMissing("family")), async (t) => {
    const { folder } = await libraryCopy("family");
    await writeFile(path.join(folder, ".glimmerbox", "library.db"), "this is no index at all, only some words in its place");
    const backend = await backendFor(t, { scenario: null, env: { ...(await userFolders()), GLIMMERBOX_LIBRARY: folder } });
    const session = await openOn(t, backend);
    const { page } = session;
    await page.getByRole("heading", { name: "The library couldn’t be opened" }).waitFor();
    const status = (await backend.call("status")).ok;
    assert.equal(status.state, "failed");
    assert.ok(status.error);
    assert.equal(await page.locator(".notice.warn").innerText(), status.error);
    await shot(page, "real-screen-failed");
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator("#toast.show.error").waitFor();
    await asked(session, "status", 3);
    assert.equal(await page.locator("#toast").innerText(), session.calls("retry")[0].error);
    assert.equal(await page.locator(".notice.warn").innerText(), (await backend.call("status")).ok.error);
    await session.close();
  });

  test("set up on another PC: adopting it says how many phones pair again, then the sidebar", runs(fixtureMissing("family")), async (t) => {
    const { folder, manifest } = await libraryCopy("family");
    const otherUser = path.join(await makeTempDir("other-user"), "data");
    await mkdir(otherUser, { recursive: true, mode: 0o700 });
    const backend = await backendFor(t, { scenario: null, env: { ...(await userFolders(otherUser)), GLIMMERBOX_LIBRARY: folder } });
    const session = await openOn(t, backend);
    const { page } = session;
    await page.getByRole("heading", { name: "This library was set up on another PC" }).waitFor();
    assert.match(await page.locator(".screen-box").innerText(), /the PC, or the user account, that set it up/);
    await shot(page, "real-screen-other-pc");
    await recordToasts(page);
    await page.getByRole("button", { name: "Use it on this PC" }).click();
    const n = manifest.counts.phones_to_pair;
    await toastShown(
      page,
      `It’s this PC’s library now. ${n} ${n === 1 ? "phone needs" : "phones need"} to pair again: in Phones & library, choose Pair as replacement on each.`,
    );
    await page.locator(".status-title").waitFor();
    assert.equal(await page.locator(".screen").isHidden(), true);
    await session.close();
  });

  test("running on the family library: the card, the meter, the phones and the navigation", runs(fixtureMissing("family")), async (t) => {
    const session = await openOn(t, await RealBackend.start({ scenario: "family" }));
    const { page } = session;
    const { manifest } = session.backend;
    await page.getByText(`${manifest.counts.items.toLocaleString("en-GB")} items in the library`).waitFor();
    assert.equal(await page.locator(".status-title").innerText(), "All safe");
    assert.equal(await page.locator(".orb").getAttribute("class"), "orb calm");
    assert.equal(await page.locator(".brand .wordmark").innerText(), "Glimmerbox");
    assert.match(await page.locator(".meter-line").innerText(), / free$/);
    const devices = (await session.backend.call("status")).ok.devices.filter((d) => d.paired && !d.revoked_at);
    const rows = await page.locator(".side-phone").allInnerTexts();
    assert.equal(rows.length, devices.length);
    const byId = Object.fromEntries(Object.entries(manifest.phones).map(([role, phone]) => [phone.device_id, role]));
    devices.forEach((device, i) => {
      const [name, state] = rows[i].split("\n");
      const role = byId[device.device_id];
      assert.equal(name, manifest.phones[role].name);
      if (role === "guest") assert.equal(state, "Waiting for you to allow it");
      else if (role === "tampered") assert.equal(state, "Needs pairing again");
      else assert.match(state, /^Backed up /);
    });
    assert.ok(!rows.some((row) => row.startsWith(manifest.phones.removed.name)));
    // The pending phone's name is text, never markup.
    assert.equal(await page.locator(".side-phones b").count(), 0);
    for (const name of ["Albums", "Recently removed", "Phones & library", "Timeline"]) {
      await page.getByRole("button", { name }).click();
      assert.deepEqual(await page.locator('[aria-current="page"]').allInnerTexts(), [name]);
    }
    // Tab reaches the navigation in order, Enter presses, and a keyboard focus shows its outline.
    // Focus put there by a script after mouse clicks shows no outline: a key press makes it the
    // keyboard's focus, as for someone who tabs in.
    await page.locator(".nav-link").first().focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const order = [];
    for (let i = 0; i < 4; i++) {
      order.push(await page.evaluate(() => document.activeElement.textContent));
      assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineWidth), "2px");
      await page.keyboard.press("Tab");
    }
    assert.deepEqual(order, ["Timeline", "Albums", "Recently removed", "Phones & library"]);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    assert.deepEqual(await page.locator('[aria-current="page"]').allInnerTexts(), ["Phones & library"]);
    await shot(page, "real-running-family");
    await session.close();
  });

  // Brought back, the copy catches up with the timeline before the sidebar is drawn again.
  test("the drive taken away while running, and brought back", runs(fixtureMissing("family")), async (t) => {
    const backend = await backendFor(t, { scenario: "family" });
    const session = await openOn(t, backend);
    const { page } = session;
    await page.locator(".status-title", { hasText: "All safe" }).waitFor();
    const folder = path.join(backend.dir, "library");
    await rename(folder, `${folder}-away`);
    await page.locator(".status-title", { hasText: "Drive not connected" }).waitFor({ timeout: DRIVE_WAIT_MS });
    assert.equal(await page.locator(".orb").getAttribute("class"), "orb off");
    await rename(`${folder}-away`, folder);
    await page.locator(".status-title", { hasText: "All safe" }).waitFor({ timeout: DRIVE_WAIT_MS });
    await session.close();
  });
});

describe("the page's policy on the real desktop", () => {
  /** Loads a picture in the page: its width once loaded, or "error". */
  const loadPicture = (page, src) =>
    page.evaluate(
      (s) =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth);
          img.onerror = () => resolve("error");
          img.src = s;
        }),
      src,
    );

  test("an inline script and a style attribute are refused with a report; data: pictures load, another port's don't", runs(missing), async (t) => {
    const session = await openOn(t, await RealBackend.start({ scenario: null }));
    const { page } = session;
    await page.locator(".screen-box").waitFor();
    const result = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
      document.body.insertAdjacentHTML("beforeend", '<div id="marked" style="color: rgb(255, 0, 0)">x</div>');
      const script = document.createElement("script");
      script.textContent = "window.__inline = 1";
      document.body.append(script);
      while (violations.length < 2) await new Promise((resolve) => setTimeout(resolve, 10));
      return { inline: window.__inline ?? null, color: getComputedStyle(document.getElementById("marked")).color, violations: violations.sort() };
    });
    assert.deepEqual(result, { inline: null, color: result.color, violations: ["script-src-elem", "style-src-attr"] });
    assert.notEqual(result.color, "rgb(255, 0, 0)");
    const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="21" height="21"><rect width="21" height="21"/></svg>').toString("base64");
    assert.equal(await loadPicture(page, `data:image/svg+xml;base64,${svg}`), 21);
    assert.equal(await loadPicture(page, `http://127.0.0.1:9/x.png`), "error");
    await session.close();
  });

  test("a video from the page's own origin is refused, and the family's H.264 video plays from the media address", runs(fixtureMissing("family")), async (t) => {
    const session = await openOn(t, await RealBackend.start({ scenario: "family" }));
    const { page } = session;
    await page.locator(".brand img").waitFor();
    const key = session.backend.manifest.items.video_h264.asset_key;
    const played = await page.evaluate(async (src) => {
      const refused = [];
      document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
      const own = document.createElement("video");
      own.src = "/vault.png";
      const video = document.createElement("video");
      video.muted = true;
      video.src = src;
      document.body.append(own, video);
      await new Promise((resolve, reject) => {
        video.addEventListener("loadeddata", resolve);
        video.addEventListener("error", () => reject(new Error(`the video didn't load: ${video.error?.message}`)));
      });
      await video.play();
      while (refused.length === 0) await new Promise((resolve) => setTimeout(resolve, 10));
      return { refused, width: video.videoWidth, ready: video.readyState };
    }, `http://glimmerbox.localhost/file/${key}/0`);
    assert.deepEqual(played.refused, ["media-src"]);
    assert.equal(played.width, 320);
    assert.ok(played.ready >= 2);
    await session.close();
  });

  test("a thumbnail loads under both forms of the media address", runs(fixtureMissing("family")), async (t) => {
    const session = await openOn(t, await RealBackend.start({ scenario: "family" }));
    const { page } = session;
    await page.locator(".brand img").waitFor();
    const key = session.backend.manifest.items.photo_1.asset_key;
    for (const base of ["http://glimmerbox.localhost/", "glimmerbox://localhost/"]) {
      assert.equal(typeof (await loadPicture(page, `${base}thumb/${key}?v=1`)), "number", base);
    }
    await session.close();
  });
});
