// The page's content security policy as the window serves it, and the media addresses the
// page loads through the desktop's media function.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { RecordedBackend, Shell, UI_ROOT } from "./shell.mjs";

let shell;
before(async () => {
  shell = await Shell.start();
});
after(() => shell.close());

const PNG = readFileSync(path.join(UI_ROOT, "vault.png"));
const KEY = "01".repeat(32);

/** Loads a picture in the page: its size once loaded, or "error". */
const loadPicture = (page, src) =>
  page.evaluate(
    (s) =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve("error");
        img.src = s;
        document.body.append(img);
      }),
    src,
  );

const violations = (page) =>
  page.evaluate(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.effectiveDirective));
  });

test("an inline script and a style attribute in markup neither run nor apply; a script's styles do", async () => {
  const session = await shell.open(new RecordedBackend("no-library"));
  const { page } = session;
  await page.locator(".screen-box").waitFor();
  await violations(page);
  const result = await page.evaluate(async () => {
    document.body.insertAdjacentHTML("beforeend", '<div id="marked" style="color: rgb(255, 0, 0)">x</div>');
    const script = document.createElement("script");
    script.textContent = "window.__inline = 1";
    document.body.append(script);
    const set = document.createElement("div");
    set.style.width = "123px";
    document.body.append(set);
    // The two refusals arrive as events; wait for them rather than for a while.
    while (window.__violations.length < 2) await new Promise((resolve) => setTimeout(resolve, 10));
    return {
      inline: window.__inline ?? null,
      color: getComputedStyle(document.getElementById("marked")).color,
      width: getComputedStyle(set).width,
      violations: window.__violations,
    };
  });
  assert.equal(result.inline, null);
  assert.notEqual(result.color, "rgb(255, 0, 0)");
  assert.equal(result.width, "123px");
  assert.deepEqual(result.violations.sort(), ["script-src-elem", "style-src-attr"]);
  await session.close();
});

test("pictures load from the page, data: addresses and the media listener, never from another port", async () => {
  let asked = 0;
  const other = http.createServer((request, response) => {
    asked++;
    response.writeHead(200, { "content-type": "image/png" });
    response.end(PNG);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const backend = new RecordedBackend("family-hand-made");
  // The timeline's tiles load their thumbnails under versions of their own, so that none of
  // the addresses below is already in the browser's cache.
  const timeline = backend.recorded("timeline");
  for (const item of timeline.items) if (item.thumb !== null) item.thumb = `b${item.thumb.slice(1)}`;
  backend.answer("timeline", { ok: timeline });
  backend.setMedia(`/thumb/${KEY}`, { status: 200, headers: [["Content-Type", "image/jpeg"], ["Cache-Control", "private, max-age=31536000, immutable"]], body: PNG });
  const session = await shell.open(backend);
  const { page } = session;
  await page.locator(".brand img").waitFor();
  // The timeline asks for its own tiles' thumbnails first; only the loads below are counted.
  await page.locator(".tile img").first().waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll(".tile img")].every((img) => img.complete));
  const ownLoads = backend.log.length;
  const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="21" height="21"><rect width="21" height="21"/></svg>').toString("base64");
  const thumb = await page.evaluate(async (key) => (await import("/api.js")).thumbUrl(key, "aaaaaaaaaaaaaaa1"), KEY);
  assert.equal(thumb, `http://glimmerbox.localhost/thumb/${KEY}?v=aaaaaaaaaaaaaaa1`);
  assert.equal(await loadPicture(page, "vault.png"), 256);
  assert.equal(await loadPicture(page, `data:image/svg+xml;base64,${svg}`), 21);
  assert.equal(await loadPicture(page, thumb), 256);
  assert.equal(await loadPicture(page, `glimmerbox://localhost/thumb/${KEY}?v=2`), 256);
  assert.equal(await loadPicture(page, `http://127.0.0.1:${other.address().port}/x.png`), "error");
  assert.equal(await loadPicture(page, `http://glimmerbox.localhost/thumb/${"ff".repeat(32)}?v=1`), "error");
  // A recorded item's thumbnail has a stand-in picture in the item's proportions (3:4).
  assert.equal(await loadPicture(page, `http://glimmerbox.localhost/thumb/${"02".repeat(32)}?v=1`), 240);
  assert.equal(asked, 0);
  // The media function gets the path without the query.
  assert.deepEqual(
    backend.log.slice(ownLoads).filter((entry) => entry.media).map((entry) => entry.media),
    [`/thumb/${KEY}`, `/thumb/${KEY}`, `/thumb/${"ff".repeat(32)}`, `/thumb/${"02".repeat(32)}`],
  );
  await session.close();
  await new Promise((resolve) => other.close(resolve));
});

test("a video plays only from the media listener, not from the page's own origin", async () => {
  const backend = new RecordedBackend("family-hand-made");
  const session = await shell.open(backend);
  const { page } = session;
  await page.locator(".brand img").waitFor();
  await violations(page);
  await page.evaluate(() => {
    const own = document.createElement("video");
    own.src = "/vault.png";
    const media = document.createElement("video");
    media.src = `http://glimmerbox.localhost/file/${"01".repeat(32)}/1`;
    document.body.append(own, media);
  });
  await page.waitForFunction(() => window.__violations.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__violations), ["media-src"]);
  await page.waitForFunction(() => document.querySelectorAll("video")[1].error !== null);
  assert.ok(backend.log.some((entry) => entry.media === `/file/${"01".repeat(32)}/1`));
  await session.close();
});
