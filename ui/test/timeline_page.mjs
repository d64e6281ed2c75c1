// What the timeline's and the viewer's browser tests share: the recorded library's keys, and
// moving around a page whose clock (and so its animation frames) runs only when told.
import { readFileSync } from "node:fs";
import path from "node:path";
import { RECORDED_DIR } from "./shell.mjs";

export const SCENARIO = JSON.parse(readFileSync(path.join(RECORDED_DIR, "timeline.json"), "utf8"));
export const ITEMS = SCENARIO.answers.timeline.ok.items;
/** The recorded items' keys are two hex digits repeated; K("a1") is the first item's. */
export const K = (pair) => pair.repeat(32);
export const SAM = "2f9c1d4e-7a3b-4c2d-9e8f-1a2b3c4d5e6f";
export const GRANDMA = "8b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
export const BIRTHDAYS = "44444444-5555-4666-8777-888888888888";
/** One animation frame's worth of the page's fake clock. */
const FRAME_MS = 20;

/**
 * Runs an action that scrolls the timeline, waits for the scroll event (which the browser
 * sends at its next frame), then lets the paints that it scheduled run: a scroll further than
 * the drawing band draws the visible part at the next frame and fills the band at the one after.
 */
export async function afterScroll(page, action) {
  await page.evaluate(() => {
    const scroller = document.querySelector(".timeline-scroll");
    window.__scrolled = new Promise((resolve) => scroller.addEventListener("scroll", resolve, { once: true }));
  });
  await action();
  await page.evaluate(() => window.__scrolled);
  await page.clock.runFor(FRAME_MS);
  await page.clock.runFor(FRAME_MS);
}

/** Scrolls the timeline to y (or as far as it goes) and lets the paint run. */
export async function scrollTimeline(page, y) {
  const scroller = page.locator(".timeline-scroll");
  const { from, to } = await scroller.evaluate((el, want) => {
    const max = el.scrollHeight - el.clientHeight;
    return { from: el.scrollTop, to: Math.max(0, Math.min(Math.floor(want), max)) };
  }, y);
  if (from === to) return;
  await afterScroll(page, () => scroller.evaluate((el, at) => (el.scrollTop = at), to));
}

/**
 * Every tile's key in the shown order, collected by scrolling through the whole canvas with
 * `scroll` (the page's fake clock's by default).
 */
export async function allKeys(page, scroll = scrollTimeline) {
  const seen = [];
  const { height, client } = await page
    .locator(".timeline-scroll")
    .evaluate((el) => ({ height: el.scrollHeight, client: el.clientHeight }));
  for (let y = 0; y < height; y += client) {
    await scroll(page, y);
    const keys = await page
      .locator(".tile")
      .evaluateAll((tiles) =>
        tiles
          .map((t) => [t.parentElement.offsetTop, t.offsetLeft, t.getAttribute("data-key")])
          .sort((a, b) => a[0] - b[0] || a[1] - b[1])
          .map((t) => t[2]),
      );
    for (const key of keys) if (!seen.includes(key)) seen.push(key);
  }
  await scroll(page, 0);
  return seen;
}

/** Scrolls with `scroll` until the tile of this key is drawn, and answers its locator. */
export async function tileOf(page, key, scroll = scrollTimeline) {
  const tile = page.locator(`.tile[data-key="${key}"]`);
  const height = await page.locator(".timeline-scroll").evaluate((el) => el.scrollHeight);
  for (let y = 0; y < height && (await tile.count()) === 0; y += 1000) await scroll(page, y);
  return tile;
}

/**
 * Waits until fn(arg) is true in the page. Checked from here: the page's own animation frames
 * and timers run only when a test moves its clock.
 */
export async function until(page, fn, arg) {
  while (!(await page.evaluate(fn, arg))) await new Promise((resolve) => setTimeout(resolve, 20));
}
