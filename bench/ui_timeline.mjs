// The timeline of a 100,000-item library in Chromium, through the front end's test shell with
// generated answers, paged by change number as the desktop pages them (the items' change
// numbers run in the order a phone's first backup sends them, newest first): how soon the first
// tile is painted, how long the page's longest task is while the rest of the library comes, how
// evenly a scripted scroll and a jump through the rail run, how many elements the canvas holds,
// how many thumbnails are asked for, and how long the page's longest task is when one new item
// arrives from a phone. It prints each figure beside its target and exits non-zero when a
// target is missed.
//
//   node bench/ui_timeline.mjs [build folder]
import path from "node:path";
import { checkAnswer } from "../ui/test/command_table.mjs";
import { RecordedBackend, Shell } from "../ui/test/shell.mjs";

const ITEMS = 100_000;
const YEARS = 10;
const SEED = 20_261_227;
/** How far the scripted scroll moves per frame. */
const SCROLL_STEP_PX = 3000;
/** Frames recorded after the jump through the rail. */
const FRAMES_AFTER_JUMP = 120;
const LONG_TASK_MS = 50;
const TARGETS = { firstPaintMs: 500, p95FrameMs: 17, arrivalTaskMs: LONG_TASK_MS };
/** How long the page is watched after the new item's answer, for the work it sets off. */
const ARRIVAL_WATCH_MS = 2000;

if (process.argv[2]) process.env.GLIMMERBOX_BUILD_DIR = path.resolve(process.argv[2]);

/** A seeded generator (mulberry32), so every run lays out the same library. */
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4_294_967_296;
  };
}

/** TimelineItem records, newest first, spread over ten years with mixed proportions. */
function library() {
  const next = random(SEED);
  const shapes = [
    [4032, 3024],
    [3024, 4032],
    [1920, 1080],
    [1080, 1920],
    [1000, 1000],
    [6000, 1500],
    [1170, 2532],
    [null, null],
  ];
  const devices = ["2f9c1d4e-7a3b-4c2d-9e8f-1a2b3c4d5e6f", "8b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"];
  const newest = Date.UTC(2026, 10, 1) / 1000;
  const span = YEARS * 365 * 86_400;
  const hex = (digits) => {
    let text = "";
    while (text.length < digits) text += Math.floor(next() * 2 ** 32).toString(16).padStart(8, "0");
    return text.slice(0, digits);
  };
  const items = [];
  for (let i = 0; i < ITEMS; i++) {
    const sortTs = newest - Math.floor((span * i) / ITEMS);
    const [width, height] = shapes[Math.floor(next() * shapes.length)];
    const roll = next();
    const mediaType = roll < 0.1 ? "video" : roll < 0.2 ? "live_photo" : "photo";
    items.push({
      asset_key: hex(64),
      media_type: mediaType,
      sort_ts: sortTs,
      day: new Date(sortTs * 1000).toISOString().slice(0, 10),
      width,
      height,
      duration_s: mediaType === "video" ? Math.round(next() * 300) : null,
      thumb: hex(16),
      device_id: devices[Math.floor(next() * devices.length)],
      screenshot: false,
      freed: next() < 0.05,
    });
  }
  return items;
}

/** Installed before the page loads: the first tile, the bridge's answer, long tasks. */
function measureInPage() {
  const marks = { firstTile: null, timelineAnswer: null, firstPageAnswer: null, firstStatusAsked: null, thumbsAtFirstTile: null, thumbs: 0, longTasks: [] };
  window.__bench = marks;
  const realFetch = window.fetch;
  window.fetch = async (input, init) => {
    const response = await realFetch(input, init);
    if (typeof init?.body === "string" && init.body.includes('"command":"timeline"')) {
      const copy = response.clone();
      await copy.arrayBuffer();
      marks.timelineAnswer = performance.now();
      marks.firstPageAnswer ??= marks.timelineAnswer;
    } else if (typeof init?.body === "string" && init.body.includes('"command":"status"')) {
      marks.firstStatusAsked ??= performance.now();
    }
    return response;
  };
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        const images = node.matches("img") ? [node] : node.querySelectorAll("img");
        for (const img of images) if (img.closest(".tile")) marks.thumbs += 1;
        if (marks.firstTile === null && (node.matches(".tile") || node.querySelector(".tile"))) {
          const added = performance.now();
          // Painted at the next frame after it was added.
          requestAnimationFrame(() => setTimeout(() => (marks.firstTile = Math.max(added, performance.now())), 0));
          marks.firstTile = undefined;
        }
      }
    }
    if (marks.firstTile !== null && marks.thumbsAtFirstTile === null) marks.thumbsAtFirstTile = marks.thumbs;
  }).observe(document, { childList: true, subtree: true });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) marks.longTasks.push([entry.startTime, entry.duration]);
  }).observe({ type: "longtask", buffered: true });
}

/** Scrolls the whole canvas at a fixed step per frame, then jumps to the middle year. */
function scrollRun([step, framesAfterJump]) {
  return new Promise((resolve) => {
    const scroller = document.querySelector(".timeline-scroll");
    const canvas = document.querySelector(".timeline-canvas");
    const scrollFrames = [];
    const jumpFrames = [];
    let largest = 0;
    let last = performance.now();
    const count = () => (largest = Math.max(largest, canvas.getElementsByTagName("*").length));
    const scroll = (now) => {
      scrollFrames.push(now - last);
      last = now;
      count();
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) {
        scroller.scrollTop = 0;
        requestAnimationFrame(() => {
          const years = [...document.querySelectorAll(".year-rail .year")];
          const thumbsBefore = window.__bench.thumbs;
          years[Math.floor(years.length / 2)].click();
          last = performance.now();
          let left = framesAfterJump;
          const after = (t) => {
            jumpFrames.push(t - last);
            last = t;
            count();
            if (--left > 0) requestAnimationFrame(after);
            else resolve({ scrollFrames, jumpFrames, largest, jumpThumbs: window.__bench.thumbs - thumbsBefore });
          };
          requestAnimationFrame(after);
        });
        return;
      }
      scroller.scrollTop += step;
      requestAnimationFrame(scroll);
    };
    requestAnimationFrame(scroll);
  });
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
};
const p95 = (values) => quantile(values, 0.95);
/** The renderer's main-thread totals that the scroll's frames are spent on, in seconds. */
const MAIN_THREAD = { TaskDuration: "all", ScriptDuration: "script", RecalcStyleDuration: "style", LayoutDuration: "layout" };
const ms = (value) => `${value.toFixed(1)} ms`;

const shell = await Shell.start();
try {
  // One small JPEG for every thumbnail address, drawn by the browser itself.
  const drawing = await shell.browser.newPage();
  const jpeg = Buffer.from(
    await drawing.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 64;
      canvas.height = 48;
      const g = canvas.getContext("2d");
      g.fillStyle = "#6f93c9";
      g.fillRect(0, 0, 64, 48);
      g.fillStyle = "#e9d9a6";
      g.fillRect(40, 8, 12, 12);
      return canvas.toDataURL("image/jpeg", 0.7).split(",")[1];
    }),
    "base64",
  );
  await drawing.close();

  // items[k] has change number k + 1; the counter is at the last of them.
  const byChange = library();
  const items = byChange;
  let counter = ITEMS;
  // Checked against the command table once, here: the shell would check the 100,000 items again
  // at the page's call, and that time is the test shell's, not the bridge's.
  const problems = checkAnswer("timeline", { items: byChange, removed: [], next: counter });
  if (problems.length > 0) throw new Error(`the generated timeline breaks the command table: ${problems[0]}`);
  /** The desktop's page: the items above `since` in change order, at most `limit` of them. */
  const pageOf = ({ since, limit = null }) => {
    const from = Math.max(0, since);
    const wanted = limit === null || limit === 0 ? Infinity : limit;
    const page = byChange.slice(from, Math.min(byChange.length, from + wanted));
    const full = page.length === wanted && from + page.length < counter;
    return { items: page, removed: [], next: full ? from + page.length : counter };
  };
  const timelineCalls = [];
  const backend = new RecordedBackend("family");
  const status = backend.recorded("status");
  status.library_seq = counter;
  backend.answer("status", { ok: status });
  let thumbRequests = 0;
  backend.media = async (mediaPath) => {
    if (mediaPath.startsWith("/thumb/")) thumbRequests += 1;
    return { status: 200, headers: [["Content-Type", "image/jpeg"], ["Cache-Control", "private, max-age=31536000, immutable"]], body: jpeg };
  };

  const session = await shell.open(backend, { load: false });
  const checked = session.answer.bind(session);
  session.answer = async (command, args) => {
    if (command !== "timeline") return checked(command, args);
    timelineCalls.push(args);
    return { ok: pageOf(args) };
  };
  const { page } = session;
  await session.context.addInitScript(measureInPage);
  await page.goto(`${shell.origin}/index.html`);
  await page.waitForFunction(() => typeof window.__bench.firstTile === "number", null, { polling: 50, timeout: 0 });
  const first = await page.evaluate(() => window.__bench);
  // The rest of the library follows the first screen; the scroll runs over all of it.
  const loadedAt = await (
    await page.waitForFunction(
      () => {
        const sub = document.querySelector(".timeline-page .page-head .sub");
        return sub && sub.textContent !== "Loading the library…" && performance.now();
      },
      null,
      { polling: 20, timeout: 0 },
    )
  ).jsonValue();
  const loadTasks = (await page.evaluate(() => window.__bench.longTasks)).filter(
    ([start, duration]) => start > first.firstTile && start < loadedAt && duration > LONG_TASK_MS,
  );
  const loadLongest = Math.max(0, ...loadTasks.map(([, duration]) => duration));
  const cdp = await session.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const before = await metrics();
  const run = await page.evaluate(scrollRun, [SCROLL_STEP_PX, FRAMES_AFTER_JUMP]);
  const after = await metrics();
  const spent = Object.fromEntries(Object.entries(MAIN_THREAD).map(([name, part]) => [part, after[name] - before[name]]));
  const longTasks = (await page.evaluate(() => window.__bench.longTasks)).filter(
    ([start, duration]) => start > loadedAt && duration > LONG_TASK_MS,
  );

  // One item arrives from a phone: the next status moves the change counter, and the timeline's
  // answer since the copy's number holds the one new item.
  const arrived = { ...items[0], asset_key: "f".repeat(64), sort_ts: items[0].sort_ts + 60 };
  byChange.push(arrived);
  counter += 1;
  const arrivalAt = await page.evaluate(() => performance.now());
  const seen = await page.evaluate(() => window.__bench.timelineAnswer);
  backend.answer("status", { ok: { ...status, library_seq: counter } });
  await page.waitForFunction((t) => window.__bench.timelineAnswer !== t, seen, { polling: 50, timeout: 0 });
  await page.waitForTimeout(ARRIVAL_WATCH_MS);
  const arrivalTasks = (await page.evaluate(() => window.__bench.longTasks)).filter(([start]) => start > arrivalAt);
  const arrivalLongest = Math.max(0, ...arrivalTasks.map(([, duration]) => duration));
  await session.close();

  const frames = [...run.scrollFrames.slice(1), ...run.jumpFrames];
  console.log(
    `ui_timeline: ${ITEMS.toLocaleString("en-GB")} items over ${YEARS} years, ` +
      `read in ${timelineCalls.length} timeline call(s), their limits ` +
      `${[...new Set(timelineCalls.map((args) => (args.limit ?? "none").toLocaleString("en-GB")))].join(", then ")}`,
  );
  console.log(
    `  (a) navigation to the first painted tile: ${ms(first.firstTile)} (target under ${ms(TARGETS.firstPaintMs)}); ` +
      `the first status asked at ${ms(first.firstStatusAsked ?? 0)}, the first timeline page's answer read at ${ms(first.firstPageAnswer ?? 0)}`,
  );
  console.log(
    `      the whole library shown at ${ms(loadedAt)}; longest task while the rest came after the first tile: ` +
      `${ms(loadLongest)} (target at most ${ms(LONG_TASK_MS)}), ${loadTasks.length} long task(s)`,
  );
  console.log(
    `  (b) frame intervals: p95 ${ms(p95(run.scrollFrames.slice(1)))} scrolling ${run.scrollFrames.length} frames at ${SCROLL_STEP_PX} px, ` +
      `p95 ${ms(p95(run.jumpFrames))} after the jump, p95 ${ms(p95(frames))} overall (target under ${ms(TARGETS.p95FrameMs)}); ` +
      `long tasks over ${LONG_TASK_MS} ms while scrolling: ${longTasks.length} (target 0)`,
  );
  const frameCount = run.scrollFrames.length + run.jumpFrames.length;
  const perFrame = (seconds) => ms((seconds * 1000) / frameCount);
  console.log(
    `      median ${ms(quantile(run.scrollFrames.slice(1), 0.5))} scrolling; the renderer's main thread per frame: ` +
      `${perFrame(spent.all)} in all, script ${perFrame(spent.script)}, style ${perFrame(spent.style)}, ` +
      `layout ${perFrame(spent.layout)}, the rest (paint, image loading, garbage collection) ` +
      `${perFrame(spent.all - spent.script - spent.style - spent.layout)}`,
  );
  console.log(`  (c) elements in the canvas at its largest: ${run.largest.toLocaleString("en-GB")} (of ${ITEMS.toLocaleString("en-GB")} items)`);
  console.log(
    `  (d) thumbnail requests by the first paint: ${first.thumbsAtFirstTile}; made by the jump: ${run.jumpThumbs}; ` +
      `answered in all: ${thumbRequests}`,
  );
  console.log(
    `  (e) one item arriving: longest task ${ms(arrivalLongest)} (target at most ${ms(TARGETS.arrivalTaskMs)}), ` +
      `${arrivalTasks.length} long task(s)`,
  );
  const missed = [
    first.firstTile >= TARGETS.firstPaintMs && "the first tile",
    loadLongest > LONG_TASK_MS && "the longest task while the rest of the library came",
    p95(run.scrollFrames.slice(1)) > TARGETS.p95FrameMs && "the scroll's p95 frame",
    arrivalLongest > TARGETS.arrivalTaskMs && "a new item's longest task",
  ].filter(Boolean);
  console.log(missed.length === 0 ? "ui_timeline: every target held" : `ui_timeline: missed ${missed.join(", ")}`);
  process.exitCode = missed.length === 0 ? 0 : 1;
} finally {
  await shell.close();
}
