// The first-run setup card over the window, on recorded answers: when it shows, its two steps,
// the app's download code, and once per library.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { START, asked, nextPoll, variant } from "./helpers.mjs";
import { RecordedBackend, Shell, shot } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const LIBRARY_ID = "6d1c3f0e-8b2a-4c57-9e11-2f4a8b7c9d10";
const DONE_KEY = `glimmerbox.setup-done.${LIBRARY_ID}`;
const RELAY = { origin: "https://relay.example.org", state: "connected", last_error: null, connected_since: null, down_since: null };
const open = (backend, options = {}) => shell.open(backend, { clock: START, ...options });
/** A new library: running, no phone yet. */
const empty = (change = () => {}) =>
  variant("family-hand-made", (s) => {
    s.devices = [];
    change(s);
  });
const flat = async (locator) => (await locator.innerText()).replace(/\n+/g, "\n");

describe("first-run setup", () => {
  test("relay off: straight at step 3 with the app's code; Escape and clicks beside it do nothing; “Later” marks the library done", async () => {
    const session = await open(empty());
    const { page } = session;
    const card = page.locator(".setup-card");
    await card.getByText("Step 3 of 3").waitFor();
    assert.equal(await card.getByRole("heading").innerText(), "Pair your first phone");
    const image = card.getByRole("img", { name: "QR code for getting the Glimmerbox app" });
    await image.waitFor();
    const link = session.calls("install_code")[0].ok;
    assert.equal(await image.getAttribute("src"), `data:image/svg+xml;base64,${Buffer.from(link.qr_svg).toString("base64")}`);
    assert.equal(await card.locator(".setup-address").innerText(), "glimmerbox.app/get");
    assert.match(await flat(card), /Scan this with the phone’s camera to get the Glimmerbox app, or go to glimmerbox\.app\/get on the phone\.\nOpen the app\. It asks to scan the pairing code this PC shows next\.\nEach phone pairs once\./);
    await shot(page, "setup-step-3");
    await page.keyboard.press("Escape");
    await page.mouse.click(10, 10);
    assert.equal(await card.count(), 1);
    await card.getByRole("button", { name: "Later" }).click();
    assert.equal(await card.count(), 0);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), DONE_KEY), "1");
    await page.reload();
    await asked(session, "status", 2);
    await nextPoll(session);
    assert.equal(await page.locator(".setup-card").count(), 0);
    await session.close();
  });

  test("“Show the pairing code” opens Phones & library at the name step, no QR asked yet", async () => {
    const session = await open(empty());
    const { page } = session;
    await page.getByRole("button", { name: "Show the pairing code" }).click();
    await page.getByRole("heading", { name: "Whose phone is this?" }).waitFor();
    assert.equal(await page.locator('[aria-current="page"]').innerText(), "Phones & library");
    assert.equal(session.calls("start_pairing").length, 0);
    assert.equal(await page.locator(".setup-card").count(), 0);
    await session.close();
  });

  test("never on the family library, nor on the four screens, nor for a library whose only phone was removed", async () => {
    const backends = [
      new RecordedBackend("family-hand-made"),
      new RecordedBackend("no-library"),
      new RecordedBackend("waiting"),
      new RecordedBackend("failed"),
      new RecordedBackend("other-pc"),
      variant("family-hand-made", (s) => {
        s.devices = [s.devices[3]];
      }),
    ];
    for (const backend of backends) {
      const session = await open(backend);
      await asked(session, "status", 1);
      await nextPoll(session);
      assert.equal(await session.page.locator(".setup-card").count(), 0);
      await session.close();
    }
  });

  test("relay on without an account: step 2; “Skip for now” goes on without marking; signing up says so and goes on", async () => {
    const backend = empty((s) => (s.relay = RELAY));
    backend.answer("ask_for_account_code", { ok: "sent" });
    backend.answer("sign_up", { ok: true });
    const session = await open(backend);
    const { page } = session;
    const card = page.locator(".setup-card");
    await card.getByText("Step 2 of 3").waitFor();
    assert.equal(await card.getByRole("heading").innerText(), "Back up away from home too");
    await shot(page, "setup-step-2");
    await card.getByRole("button", { name: "Skip for now" }).click();
    await card.getByText("Step 3 of 3").waitFor();
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), DONE_KEY), null);
    await session.close();

    const second = await open(backend);
    const card2 = second.page.locator(".setup-card");
    await card2.getByRole("textbox", { name: "Email address" }).fill("sam@example.org");
    await card2.getByRole("button", { name: "Email me a code" }).click();
    await card2.getByRole("textbox", { name: "Code from the email" }).fill("123456");
    await card2.getByRole("button", { name: "Sign up", exact: true }).click();
    await second.page.locator("#toast.show.info", { hasText: "Signed up." }).waitFor();
    await card2.getByText("Step 3 of 3").waitFor();
    await second.close();
  });

  test("a cloud-synced folder: both steps begin with the warning, named or not", async () => {
    for (const [provider, start] of [
      ["Dropbox", "This library is in a folder Dropbox keeps in the cloud. Dropbox can upload"],
      ["a cloud service", "This library is in a folder a sync app keeps in the cloud. It can upload"],
    ]) {
      const session = await open(empty((s) => ((s.relay = RELAY), (s.drive.synced_by = provider))));
      const card = session.page.locator(".setup-card");
      assert.ok((await card.locator(".notice.warn").innerText()).startsWith(start));
      assert.ok((await flat(card)).startsWith(start));
      // The warning keeps its distance from the step's label below it.
      const gap = await card.evaluate((el) => el.querySelector(".step-label").getBoundingClientRect().top - el.querySelector(".notice.warn").getBoundingClientRect().bottom);
      assert.ok(gap >= 14, `${gap} px between the warning and the step label`);
      await card.getByRole("button", { name: "Skip for now" }).click();
      await card.getByText("Step 3 of 3").waitFor();
      assert.ok((await flat(card)).startsWith(start));
      await session.close();
    }
  });

  test("a failing install_code removes the picture silently; a storage that throws shows the card once per run", async () => {
    const backend = empty();
    backend.answer("install_code", { error: "no phone app address is set" });
    const session = await open(backend, { storage: "throws" });
    const { page } = session;
    const card = page.locator(".setup-card");
    await card.getByText("Step 3 of 3").waitFor();
    await asked(session, "install_code", 1);
    await card.locator(".setup-qr").waitFor({ state: "detached" });
    assert.equal(await card.locator(".setup-address").innerText(), "");
    assert.equal(await page.locator("#toast.show").count(), 0);
    await card.getByRole("button", { name: "Later" }).click();
    await nextPoll(session);
    await nextPoll(session);
    assert.equal(await page.locator(".setup-card").count(), 0);
    await session.close();
  });
});
