// The window against the real desktop commands (gx-commands) on real library folders. These
// run once the build has the tool and the fixture libraries; until then they are skipped.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FIXTURE_DIR, RealBackend, Shell, realBackendMissing } from "./shell.mjs";

const missing = realBackendMissing();
const fixtureMissing = (scenario) =>
  missing || (existsSync(path.join(FIXTURE_DIR, scenario, "manifest.json")) ? false : `needs the "${scenario}" fixture library in ${FIXTURE_DIR}`);

let shell;
before(async () => {
  if (!missing) shell = await Shell.start();
});
after(() => shell?.close());

test("with no library set: the first screen, and the desktop's own failure texts", { skip: missing }, async () => {
  const session = await shell.open(await RealBackend.start({ scenario: null }));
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

test("an empty library: the whole timeline from 0, loaded, and no phone yet", { skip: fixtureMissing("empty") }, async () => {
  const session = await shell.open(await RealBackend.start({ scenario: "empty" }));
  const { page } = session;
  await page.getByText("0 items in the library").waitFor();
  assert.deepEqual(session.calls("timeline")[0].args, { since: 0 });
  await page.locator(".side-phone.add", { hasText: "Pair a phone" }).waitFor();
  await session.close();
});
