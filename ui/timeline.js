// The Timeline page: every item of the library copy, newest (or oldest) first, grouped by month
// and day in justified rows of thumbnails. The layout of every block is worked out from the
// items' sizes and days alone; only the blocks near the visible part exist as elements, so a
// library of a hundred thousand items scrolls as lightly as a small one.

import { invoke, thumbUrl } from "./api.js";
import { chooseAlbum } from "./pickers.js";
import { confirmRemove } from "./removing.js";
import {
  LINUX_TEXTS,
  attempt,
  button,
  dayLabel,
  duration,
  h,
  icon,
  localDay,
  monthLabel,
  mountName,
  plainTile,
  plural,
  swap,
  toast,
  yearSpan,
} from "./ui.js";
import { openInAnotherApp } from "./viewer.js";

/** @typedef {import("./api.js").TimelineItem} TimelineItem */

export const VIEW_KEY = "glimmerbox.timeline.view";

/**
 * What the timeline shows; the member order is the stored order.
 * @typedef {{phone: string | null, kind: string, onlyPc: boolean, oldestFirst: boolean}} View
 */
export const EVERYTHING = Object.freeze({ phone: null, kind: "all", onlyPc: false, oldestFirst: false });

/** The kind segments, in the filter bar's order. */
export const KINDS = [
  { kind: "all", label: "Everything", matches: () => true },
  { kind: "photo", label: "Photos", matches: (item) => item.media_type === "photo" && !item.screenshot },
  { kind: "video", label: "Videos", matches: (item) => item.media_type === "video" },
  { kind: "live_photo", label: "Live Photos", matches: (item) => item.media_type === "live_photo" },
  { kind: "screenshot", label: "Screenshots", matches: (item) => item.screenshot },
];

// The layout's measures, in CSS pixels.
export const ROW_HEIGHT = 180;
export const GAP = 6;
export const MONTH_HEIGHT = 74;
export const DAY_HEIGHT = 46;
export const DAY_END = 10;
export const OVERDRAW = 900;
const MIN_ASPECT = 0.4;
const MAX_ASPECT = 3;
/** The scroller's right inset in the style sheet, which the rows stay clear of. */
const RIGHT_INSET = 8;
const CANVAS_END = 40;
/** Closer than this to the top there is no anchor: new items then show at the top. */
const ANCHOR_MIN = 10;
/** How far below the scroll position the active year and month are read. */
const ACTIVE_PROBE = 4;

/** @typedef {{item: TimelineItem, x: number, width: number}} Tile */
/**
 * @typedef {{type: "month", y: number, height: number, label: string, detail: string, year: string}
 *   | {type: "day", y: number, height: number, label: string, detail: string}
 *   | {type: "row", y: number, height: number, tiles: Tile[]}} Block
 */

// ---------------------------------------------------------------------------------------------
// Layout: pure functions of the items and the width

/** An item's width ÷ height, clamped; square when either is missing. */
export function aspectOf(item) {
  if (item.width > 0 && item.height > 0) return Math.min(MAX_ASPECT, Math.max(MIN_ASPECT, item.width / item.height));
  return 1;
}

/** The day an item belongs to: where it was taken, else the PC's local day of its sort time. */
function dayOf(item) {
  return item.day ?? localDay(item.sort_ts);
}

function emitRow(items, aspects, width, y, justified) {
  const g = (items.length - 1) * GAP;
  const sum = aspects.reduce((a, b) => a + b, 0);
  const h = justified ? (width - g) / sum : ROW_HEIGHT;
  const tiles = [];
  let x = 0;
  items.forEach((item, i) => {
    const w = justified && i === items.length - 1 ? width - x : Math.floor(aspects[i] * h);
    tiles.push({ item, x, width: w });
    x += w + GAP;
  });
  const height = Math.round(h);
  return { block: { type: "row", y, height, tiles }, next: y + height + GAP };
}

/**
 * One day's items packed into rows from y on: full rows are justified to the width exactly,
 * a last row that doesn't fill it stays at the row height, left-aligned.
 * @param {TimelineItem[]} items
 * @param {number} width
 * @param {number} [y]
 * @returns {{blocks: Block[], y: number}} the rows, and where the next block starts
 */
export function layoutRows(items, width, y = 0) {
  const blocks = [];
  let row = [];
  let aspects = [];
  let sum = 0;
  for (const item of items) {
    const aspect = aspectOf(item);
    row.push(item);
    aspects.push(aspect);
    sum += aspect;
    if (sum * ROW_HEIGHT + (row.length - 1) * GAP >= width) {
      const { block, next } = emitRow(row, aspects, width, y, true);
      blocks.push(block);
      y = next;
      row = [];
      aspects = [];
      sum = 0;
    }
  }
  if (row.length > 0) {
    const { block, next } = emitRow(row, aspects, width, y, false);
    blocks.push(block);
    y = next;
  }
  return { blocks, y };
}

/**
 * @typedef {{items: TimelineItem[], blocks: Block[], at: number[], height: number, placed: number}} Run
 *   a run of consecutive items laid out from y 0, with each block's offset within it (`at`), so
 *   that it can be placed anywhere in a later layout without being laid out again
 * @typedef {Run & {days: Map<string, Run>}} MonthRun a month's run, with the runs of its days
 * @typedef {{width: number, names: string, months: Map<string, MonthRun>, days: Map<string, Run>}} LayoutCache
 */

/** The run each laid-out block belongs to: a day's, or for a month header its month's. @type {WeakMap<Block, Run>} */
const runOf = new WeakMap();
/** Counts the layouts; a run placed by the latest carries its number in `placed`. */
let layouts = 0;

/** What a run is found by in the next layout: its day or month and its first item. */
const runId = (part, items, from) => `${part}|${items[from].asset_key}`;

/** The cached run of these items, when it holds the very same item objects. */
function sameRun(cached, items, from, to) {
  if (cached === undefined || cached.items.length !== to - from) return undefined;
  for (let k = from; k < to; k++) if (cached.items[k - from] !== items[k]) return undefined;
  return cached;
}

/** A run from its blocks as laid out from y 0. @returns {Run} */
function runOfBlocks(items, blocks, height) {
  const run = { items, blocks, at: blocks.map((block) => block.y), height, placed: 0 };
  for (const block of blocks) if (!runOf.has(block)) runOf.set(block, run);
  return run;
}

/** One day's run: its header, then its rows. */
function layoutDay(items, day, width, phoneName) {
  const names = [];
  for (const item of items) {
    const name = phoneName(item.device_id);
    if (!names.includes(name)) names.push(name);
  }
  const header = {
    type: "day",
    y: 0,
    height: DAY_HEIGHT,
    label: dayLabel(day),
    detail: [...names, plural(items.length, "item")].join(" · "),
  };
  const rows = layoutRows(items, width, DAY_HEIGHT);
  return runOfBlocks(items, [header, ...rows.blocks], rows.y + DAY_END);
}

/**
 * One run of a month's consecutive items: its header and its days. A day whose items are the
 * same objects as in the previous layout keeps its run.
 * @param {TimelineItem[]} items @param {string[]} days their days @param {number} width
 * @param {(deviceId: string | null) => string} phoneName
 * @param {Map<string, Run> | null} reuse the previous layout's days
 * @returns {MonthRun}
 */
function layoutMonth(items, days, width, phoneName, reuse) {
  const month = days[0].slice(0, 7);
  const header = {
    type: "month",
    y: 0,
    height: MONTH_HEIGHT,
    label: monthLabel(`${month}-01`),
    detail: plural(items.length, "item"),
    year: month.slice(0, 4),
  };
  const blocks = [header];
  const dayRuns = new Map();
  let y = MONTH_HEIGHT;
  let k = 0;
  while (k < items.length) {
    const day = days[k];
    let end = k + 1;
    while (end < items.length && days[end] === day) end++;
    const id = runId(day, items, k);
    const run = sameRun(reuse?.get(id), items, k, end) ?? layoutDay(items.slice(k, end), day, width, phoneName);
    dayRuns.set(id, run);
    for (let b = 0; b < run.blocks.length; b++) {
      run.blocks[b].y = y + run.at[b];
      blocks.push(run.blocks[b]);
    }
    y += run.height;
    k = end;
  }
  const run = /** @type {MonthRun} */ (runOfBlocks(items, blocks, y));
  run.days = dayRuns;
  return run;
}

/**
 * The blocks of the whole shown list: a header for each run of a month and of a day in the
 * shown order, each day's rows under its header. With the cache of the previous layout, a run
 * of a month or of a day whose items are the very same objects as then, at the same width and
 * under the same phone names, is placed again as it was laid out: an item arriving lays out
 * its own day (and its month's header) only, and every other block, with its drawn element,
 * stays what it was, only moved.
 * @param {TimelineItem[]} items
 * @param {number} width
 * @param {(deviceId: string | null) => string} [phoneName]
 * @param {LayoutCache | null} [cache] the previous layout's
 * @param {string} [names] what `phoneName` answers, as one text: other names, no reuse
 * @returns {{blocks: Block[], years: {year: string, y: number}[], months: {month: string, y: number}[], height: number, cache: LayoutCache, stamp: number}}
 */
export function layout(items, width, phoneName = (id) => String(id), cache = null, names = "") {
  const stamp = ++layouts;
  const usable = cache !== null && cache.width === width && cache.names === names;
  const next = { width, names, months: new Map(), days: new Map() };
  const blocks = [];
  const years = [];
  const months = [];
  const seenYears = new Set();
  let y = 0;
  let i = 0;
  while (i < items.length) {
    const month = dayOf(items[i]).slice(0, 7);
    let end = i + 1;
    while (end < items.length && dayOf(items[end]).startsWith(month)) end++;
    const id = runId(month, items, i);
    let run = usable ? sameRun(cache.months.get(id), items, i, end) : undefined;
    if (run === undefined) {
      const runItems = items.slice(i, end);
      run = layoutMonth(runItems, runItems.map(dayOf), width, phoneName, usable ? cache.days : null);
    }
    next.months.set(id, run);
    run.placed = stamp;
    for (const [dayId, dayRun] of run.days) {
      next.days.set(dayId, dayRun);
      dayRun.placed = stamp;
    }
    const year = month.slice(0, 4);
    if (!seenYears.has(year)) {
      seenYears.add(year);
      years.push({ year, y });
    }
    months.push({ month, y });
    for (let b = 0; b < run.blocks.length; b++) {
      run.blocks[b].y = y + run.at[b];
      blocks.push(run.blocks[b]);
    }
    y += run.height;
    i = end;
  }
  return { blocks, years, months, height: y + CANVAS_END, cache: next, stamp };
}

/**
 * The first block whose bottom reaches y (blocks.length when none does). The blocks' bottoms
 * grow with their index, so a binary search finds it.
 * @param {Block[]} blocks
 * @param {number} y
 */
export function firstBlockAt(blocks, y) {
  let lo = 0;
  let hi = blocks.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (blocks[mid].y + blocks[mid].height >= y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// ---------------------------------------------------------------------------------------------
// The view remembered on this PC

/** @returns {View} */
export function loadView() {
  let stored = null;
  try {
    stored = JSON.parse(window.localStorage.getItem(VIEW_KEY) ?? "null");
  } catch {
    return { ...EVERYTHING };
  }
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return { ...EVERYTHING };
  return {
    phone: typeof stored.phone === "string" ? stored.phone : null,
    kind: KINDS.some((k) => k.kind === stored.kind) ? stored.kind : "all",
    onlyPc: stored.onlyPc === true,
    oldestFirst: stored.oldestFirst === true,
  };
}

/** @param {View} view */
function viewText(view) {
  return JSON.stringify({ phone: view.phone, kind: view.kind, onlyPc: view.onlyPc, oldestFirst: view.oldestFirst });
}

function saveView(view) {
  try {
    window.localStorage.setItem(VIEW_KEY, viewText(view));
  } catch {
    // A storage that refuses: the view holds until the window closes.
  }
}

const KIND_WORDS = { video: "Video", live_photo: "Live Photo", photo: "Photo" };

/** Drawings every tile carries, made once and copied: a paint may draw a hundred tiles. */
const drawings = new Map();
function drawing(name, size) {
  const id = `${name}:${size}`;
  if (!drawings.has(id)) drawings.set(id, icon(name, size));
  return drawings.get(id).cloneNode(true);
}
const NO_ITEMS = Object.freeze([]);
/** The rows of tiles that stand in for the first screen while its answer is awaited. */
const PLACEHOLDER_ROWS = [
  [4, 3, 5, 3, 4],
  [5, 3, 3, 4],
  [3, 4, 4, 5, 3],
];

function placeholderTiles() {
  return h(
    "div",
    { class: "placeholder tl-loading", hidden: true, attrs: { "aria-hidden": "true" } },
    h("span", { class: "ph-line ph-day" }),
    PLACEHOLDER_ROWS.map((row) =>
      h(
        "div",
        { class: "ph-row" },
        row.map((grow) => {
          const tile = h("span", { class: "ph-tile" });
          tile.style.flexGrow = String(grow);
          return tile;
        }),
      ),
    ),
  );
}
/** A month's short name in the window's default locale, for the rail. */
const SHORT_MONTH = new Intl.DateTimeFormat(undefined, { month: "short", timeZone: "UTC" });

// ---------------------------------------------------------------------------------------------
// The page

export class TimelineView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    /** @type {Block[]} */
    this.blocks = [];
    /** @type {{year: string, y: number}[]} */
    this.years = [];
    /** @type {{month: string, y: number}[]} */
    this.months = [];
    this.laidOutWidth = 0;
    /** @type {TimelineItem[] | null} */
    this.laidOutItems = null;
    /** @type {LayoutCache | null} the last layout's month runs, for the next one */
    this.layoutCache = null;
    this.layoutStamp = 0;
    /** Each drawn block's element and the top it was drawn at. @type {Map<Block, {el: HTMLElement, y: number}>} */
    this.drawn = new Map();
    /** @type {HTMLElement[]} released rows, with their tiles, for the next rows drawn */
    this.rows = [];
    this.painting = false;
    /** Where the last paint was, and whether the scroll had outrun the band then. */
    this.paintedAt = 0;
    this.outrun = false;
    /**
     * Tiles drawn while the scroll outran the band, with the thumbnail address each waits for.
     * A fling would otherwise ask for, decode and paint pictures that are gone again a frame
     * later; they are given their pictures once the scroll slows down.
     * @type {Map<HTMLImageElement, string>}
     */
    this.waiting = new Map();
    /** @type {{selected: Set<string>, albumId: string | null, albumName: string | null} | null} */
    this.choosing = null;
    this.activeYear = "";
    this.activeMonth = "";
    this.savedScroll = 0;
    this.view = loadView();
    /** @type {{source: TimelineItem[], viewText: string, result: TimelineItem[]} | null} */
    this.shownFor = null;
    /** @type {{source: TimelineItem[], phones: Set<string>, anyFreed: boolean} | null} */
    this.factsFor = null;

    this.head = h("header", { class: "page-head" });
    this.filterBar = h("div", { class: "filter-bar", attrs: { role: "toolbar", "aria-label": "What to show" } });
    this.banner = h("div", { class: "banner", hidden: true });
    this.canvas = h("div", { class: "timeline-canvas" });
    this.scroller = h("div", { class: "timeline-scroll" }, this.canvas);
    this.empty = h("div", { class: "empty", hidden: true });
    this.loading = placeholderTiles();
    this.rail = h("nav", { class: "year-rail", attrs: { "aria-label": "Jump to a year" } });
    this.element = h(
      "section",
      { class: "timeline-page" },
      this.head,
      this.filterBar,
      this.banner,
      h("div", { class: "timeline-body" }, this.scroller, this.loading, this.empty, this.rail),
    );

    this.scroller.addEventListener("scroll", () => this.schedulePaint(), { passive: true });
    this.canvas.addEventListener("click", (event) => this.clicked(event));
    new ResizeObserver(() => this.update()).observe(this.scroller);
  }

  // --- What the window shell calls -----------------------------------------------------------

  update() {
    const data = this.app.data;
    this.drawHeader();
    const status = data.status;
    const away = status?.state === "running" && (status.library_link?.state ?? "connected") !== "connected";
    this.drawBanner(away);
    const shown = this.shown();
    const nothingAtAll = data.loaded && data.ordered.length === 0;
    const nothingMatches = data.loaded && data.ordered.length > 0 && shown.length === 0;
    this.filterBar.hidden = away || nothingAtAll || !data.loaded;
    if (!this.filterBar.hidden) this.drawFilterBar();
    this.element.classList.toggle("choosing", this.choosing !== null);
    // The placeholders stand in only until the first page has come: what it brought is drawn
    // while the rest of the library follows.
    this.loading.hidden = away || data.loaded || data.ordered.length > 0;
    if (!this.loading.hidden) {
      this.empty.hidden = true;
      this.scroller.hidden = true;
      this.rail.hidden = true;
      return;
    }
    if (away || nothingAtAll || nothingMatches) {
      this.drawEmpty(away, nothingMatches);
      this.empty.hidden = false;
      this.scroller.hidden = true;
      this.rail.hidden = true;
      return;
    }
    this.empty.hidden = true;
    this.scroller.hidden = false;
    this.rail.hidden = false;
    const width = this.scroller.clientWidth - RIGHT_INSET;
    if (width <= 0) return;
    if (width !== this.laidOutWidth || shown !== this.laidOutItems) this.relayout(shown, width);
    else this.markSelected();
  }

  hiding() {
    this.savedScroll = this.scroller.scrollTop;
  }

  showing() {
    this.update();
    this.scroller.scrollTop = this.savedScroll;
    this.paint(true);
  }

  /** @param {string} albumId @param {string} albumName */
  chooseFor(albumId, albumName) {
    this.startChoosing(albumId, albumName);
  }

  // --- The shown list and the view -----------------------------------------------------------

  /** The items of the library copy that match the view; the same list object while nothing changed. */
  shown() {
    const source = this.app.data.ordered;
    const text = viewText(this.view);
    if (this.shownFor && this.shownFor.source === source && this.shownFor.viewText === text) return this.shownFor.result;
    const { phone, onlyPc, oldestFirst } = this.view;
    const kind = KINDS.find((k) => k.kind === this.view.kind) ?? KINDS[0];
    // Everything, newest first, is the library's own list: no copy of a hundred thousand items.
    const result =
      !this.filtered() && !oldestFirst
        ? source
        : source.filter(
            (item) => (phone === null || item.device_id === phone) && (!onlyPc || item.freed) && kind.matches(item),
          );
    if (oldestFirst) result.reverse();
    this.shownFor = { source, viewText: text, result };
    return result;
  }

  /**
   * What the header and the filter bar need of the whole library: its phones and whether any
   * item is freed. Worked out once per list, not at every poll's redraw.
   * @returns {{phones: Set<string>, anyFreed: boolean}}
   */
  facts() {
    const source = this.app.data.ordered;
    if (this.factsFor?.source !== source) {
      const phones = new Set();
      let anyFreed = false;
      for (const item of source) {
        if (item.device_id !== null) phones.add(item.device_id);
        if (item.freed) anyFreed = true;
      }
      this.factsFor = { source, phones, anyFreed };
    }
    return this.factsFor;
  }

  filtered() {
    return this.view.phone !== null || this.view.kind !== "all" || this.view.onlyPc;
  }

  /** @param {Partial<View>} change */
  setView(change) {
    this.view = { ...this.view, ...change };
    saveView(this.view);
    this.scroller.scrollTop = 0;
    this.update();
  }

  // --- Header, filter bar, banner, empty states ----------------------------------------------

  drawHeader() {
    const data = this.app.data;
    const heading = h("div", { class: "page-title" });
    const actions = h("div", { class: "actions" });
    const choosing = this.choosing;
    if (choosing === null) {
      heading.append(h("h1", { text: "Timeline" }), h("p", { class: "sub", text: this.summary() }));
      if (data.ordered.length > 0) actions.append(button("Select", () => this.startChoosing(null, null)));
      actions.append(button("Pair a phone", () => this.app.go({ page: "phones" }), "primary"));
    } else {
      const n = choosing.selected.size;
      heading.append(
        h("h1", { text: choosing.albumId !== null ? `Add to “${choosing.albumName}”` : "Select" }),
        h("p", { class: "sub", text: n === 0 ? "Click photos and videos to choose them." : `${plural(n, "item")} chosen` }),
      );
      const chosenActions =
        choosing.albumId !== null
          ? [button(n === 0 ? "Add" : `Add ${plural(n, "item")}`, () => this.addChosen(), "primary")]
          : [
              button("Add to album…", () => this.addChosen(), "primary"),
              button("Remove from library…", () => this.removeChosen(), "danger"),
            ];
      for (const b of chosenActions) b.disabled = n === 0;
      actions.append(...chosenActions, button("Cancel", () => this.cancelChoosing()));
    }
    // Put in place only when it would differ, so that a poll's update keeps the focus on its
    // buttons; their handlers read the current state when pressed.
    swap(this.head, heading, actions);
  }

  summary() {
    const data = this.app.data;
    if (!data.loaded) return "Loading the library…";
    const total = plural(data.ordered.length, "photo and video", "photos and videos");
    if (this.filtered()) return `${new Intl.NumberFormat().format(this.shown().length)} of ${total} shown`;
    let text = total;
    const phones = this.facts().phones;
    if (phones.size > 0) text += ` from ${plural(phones.size, "phone")}`;
    if (data.ordered.length > 0) {
      text += ` · ${yearSpan(data.ordered[data.ordered.length - 1].sort_ts, data.ordered[0].sort_ts)}`;
    }
    return text;
  }

  drawFilterBar() {
    const data = this.app.data;
    const view = this.view;
    const segments = h(
      "div",
      { class: "segments", attrs: { role: "group", "aria-label": "Kind" } },
      KINDS.map(({ kind, label }) =>
        h("button", {
          class: kind === view.kind ? "segment on" : "segment",
          type: "button",
          text: label,
          attrs: { "aria-pressed": String(kind === view.kind) },
          onClick: () => this.setView({ kind }),
        }),
      ),
    );
    const { phones: known, anyFreed } = this.facts();
    const ids = new Set(known);
    if (view.phone !== null) ids.add(view.phone);
    const phones = [...ids]
      .map((id) => ({ id, name: data.phoneName(id) }))
      .sort((a, b) => a.name.localeCompare(b.name));
    const select = h(
      "select",
      { class: "filter-select", attrs: { "aria-label": "Phone" } },
      h("option", { text: "All phones", attrs: { value: "", ...(view.phone === null ? { selected: "" } : {}) } }),
      phones.map(({ id, name }) =>
        h("option", { text: name, attrs: { value: id, ...(view.phone === id ? { selected: "" } : {}) } }),
      ),
    );
    select.addEventListener("change", () => this.setView({ phone: select.value === "" ? null : select.value }));
    const toggle = (label, on, flip) =>
      h(
        "button",
        {
          class: on ? "toggle-chip on" : "toggle-chip",
          type: "button",
          attrs: { "aria-pressed": String(on) },
          onClick: flip,
        },
        on ? icon("check", 14) : null,
        label,
      );
    swap(
      this.filterBar,
      segments,
      select,
      anyFreed || view.onlyPc
        ? toggle("Only on this PC", view.onlyPc, () => this.setView({ onlyPc: !this.view.onlyPc }))
        : document.createTextNode(""),
      toggle("Oldest first", view.oldestFirst, () => this.setView({ oldestFirst: !this.view.oldestFirst })),
    );
  }

  drawBanner(away) {
    this.banner.hidden = !away;
    if (away) {
      swap(
        this.banner,
        h("b", { text: "Library drive not connected." }),
        " Nothing is written anywhere else. The library opens by itself when the drive is back.",
      );
    }
  }

  drawEmpty(away, nothingMatches) {
    if (nothingMatches && !away) {
      swap(
        this.empty,
        h("span", { class: "empty-icon" }, icon("grid", 44)),
        h("h2", { text: "Nothing to show" }),
        h("p", { text: "No photos or videos match what’s chosen above." }),
        h(
          "div",
          { class: "actions center" },
          button("Show everything", () => this.setView({ phone: null, kind: "all", onlyPc: false }), "primary"),
        ),
      );
    } else if (away) {
      const mount = this.app.data.status?.drive?.mount_point ?? null;
      swap(
        this.empty,
        h("span", { class: "empty-icon" }, icon("drive", 44)),
        h("h2", { text: "Plug in the library’s drive" }),
        h("p", {
          text: mount !== null ? LINUX_TEXTS.driveWasAt.linux.replace("{drive}", mountName(mount)) : LINUX_TEXTS.anyDrive.linux,
        }),
        h("p", { class: "muted", text: "Phones keep their photos meanwhile and try again on their own." }),
      );
    } else {
      swap(
        this.empty,
        h("img", { attrs: { src: "vault.png", width: "96", height: "96", alt: "" } }),
        h("h2", { text: "No photos yet" }),
        h("p", { text: "Pair a phone, and its photos and videos appear here as they’re backed up." }),
        h("div", { class: "actions center" }, button("Pair a phone", () => this.app.go({ page: "phones" }), "primary")),
      );
    }
  }

  // --- Layout and painting -------------------------------------------------------------------

  /** @param {TimelineItem[]} list @param {number} width */
  relayout(list, width) {
    let anchor = null;
    const position = this.scroller.scrollTop;
    if (this.blocks.length > 0 && position >= ANCHOR_MIN) {
      for (let i = firstBlockAt(this.blocks, position); i < this.blocks.length; i++) {
        const block = this.blocks[i];
        if (block.type === "row") {
          anchor = { block, key: block.tiles[0].item.asset_key, offset: block.y - position };
          break;
        }
      }
    }
    const data = this.app.data;
    // The names that day headers show: when one changes, every month is laid out anew.
    const names = [...data.names].join("\n");
    const result = layout(list, width, (id) => data.phoneName(id), this.layoutCache, names);
    this.blocks = result.blocks;
    this.years = result.years;
    this.months = result.months;
    this.layoutCache = result.cache;
    this.layoutStamp = result.stamp;
    this.laidOutWidth = width;
    this.laidOutItems = list;
    this.canvas.style.height = `${result.height}px`;
    if (anchor !== null) {
      // The anchor's month placed again as it was: the row itself, moved. Otherwise its tile
      // is looked for in the new rows.
      const row =
        runOf.get(anchor.block)?.placed === this.layoutStamp
          ? anchor.block
          : this.blocks.find((b) => b.type === "row" && b.tiles.some((t) => t.item.asset_key === anchor.key));
      if (row) this.scroller.scrollTop = row.y - anchor.offset;
    }
    this.activeYear = "";
    this.activeMonth = "";
    this.drawRail();
    this.paint(true);
  }

  schedulePaint() {
    if (this.painting) return;
    this.painting = true;
    requestAnimationFrame(() => {
      this.painting = false;
      this.paint();
    });
  }

  /**
   * Draws the blocks in the band around the visible part and releases the others. A scroll
   * that moved further than the band since the last paint outruns it: whatever the band would
   * add beyond the visible part is gone again before it could be seen, so only the visible
   * part is drawn then, and the next frame fills the band once the scroll rests. Tiles drawn
   * while the scroll keeps outrunning the band appear without rising in.
   * @param {boolean} [settled] draw the whole band whatever the scroll did (after a relayout)
   */
  paint(settled = false) {
    // Layout is read once, before anything is written.
    const position = this.scroller.scrollTop;
    const client = this.scroller.clientHeight;
    const outrun = !settled && Math.abs(position - this.paintedAt) > OVERDRAW;
    const rise = !(outrun && this.outrun);
    this.paintedAt = position;
    this.outrun = outrun;
    const margin = outrun ? 0 : OVERDRAW;
    const top = position - margin;
    const bottom = position + client + margin;
    const first = firstBlockAt(this.blocks, top);
    let last = first - 1;
    while (last + 1 < this.blocks.length && this.blocks[last + 1].y <= bottom) last++;
    const wanted = new Set(this.blocks.slice(first, last + 1));
    // Blocks of an earlier layout that this one placed again keep their elements, moved if
    // their month moved; the others' elements go.
    for (const [block, drawn] of this.drawn) {
      if (!wanted.has(block)) {
        this.release(drawn.el);
        this.drawn.delete(block);
      } else if (drawn.y !== block.y) {
        drawn.el.style.top = `${block.y}px`;
        drawn.y = block.y;
      }
    }
    const added = document.createDocumentFragment();
    for (let i = first; i <= last; i++) {
      const block = this.blocks[i];
      if (this.drawn.has(block)) continue;
      const el = this.drawBlock(block, rise, !outrun);
      this.drawn.set(block, { el, y: block.y });
      added.append(el);
    }
    if (added.firstChild !== null) this.canvas.append(added);
    if (!outrun && this.waiting.size > 0) {
      for (const [img, src] of this.waiting) if (img.isConnected) img.setAttribute("src", src);
      this.waiting.clear();
    }
    if (outrun) this.schedulePaint();
    this.followRail(position);
  }

  /** Takes a block's element out of the canvas; a row's goes back to the pool. @param {HTMLElement} el */
  release(el) {
    el.remove();
    if (!el.classList.contains("tl-row")) return;
    // A reused tile must never show the picture of the item it showed before.
    for (const img of el.getElementsByTagName("img")) {
      img.removeAttribute("src");
      this.waiting.delete(img);
    }
    this.rows.push(el);
  }

  /** @param {Block} block @param {boolean} rise @param {boolean} load ask for thumbnails now */
  drawBlock(block, rise, load = true) {
    let el;
    if (block.type === "month") {
      el = h("h2", { class: "tl-month" }, h("span", { class: "label", text: block.label }), h("span", { class: "count", text: block.detail }));
    } else if (block.type === "day") {
      el = h("h3", { class: "tl-day" }, h("span", { class: "label", text: block.label }), h("span", { class: "who", text: block.detail, attrs: { title: block.detail } }));
    } else {
      el = this.rows.pop() ?? h("div", { class: "tl-row" });
      el.className = rise ? "tl-row" : "tl-row still";
      // Every tile of a row belongs to one day.
      const label = dayLabel(dayOf(block.tiles[0].item));
      const tiles = /** @type {HTMLElement[]} */ ([...el.children]);
      for (let i = block.tiles.length; i < tiles.length; i++) tiles[i].remove();
      block.tiles.forEach((tile, i) => {
        if (i < tiles.length) this.fillTile(tiles[i], tile, block.height, label, load);
        else el.append(this.fillTile(h("button", { type: "button" }), tile, block.height, label, load));
      });
    }
    el.style.top = `${block.y}px`;
    el.style.height = `${block.height}px`;
    return el;
  }

  /**
   * Makes a tile element (new, or one a released row held) show this tile. A thumbnail is
   * asked for only here, as its row is drawn.
   * @param {HTMLElement} el @param {Tile} tile @param {number} height @param {string} label
   * @param {boolean} [load] give it its picture now, not once the scroll slows down
   */
  fillTile(el, tile, height, label, load = true) {
    const item = tile.item;
    const selected = this.choosing?.selected.has(item.asset_key) ?? false;
    const plain = item.thumb === null;
    el.className = `tile${plain ? " plain" : ""}${selected ? " selected" : ""}`;
    el.setAttribute("data-key", item.asset_key);
    el.setAttribute("aria-label", `${KIND_WORDS[item.media_type] ?? "Photo"}, ${label}`);
    const picture = el.firstElementChild;
    if (!plain && picture?.tagName === "IMG") {
      // The thumbnail and the tick stay, the badges between them go, the address changes.
      while (el.childElementCount > 2) el.children[1].remove();
      this.picture(/** @type {HTMLImageElement} */ (picture), thumbUrl(item.asset_key, item.thumb), load);
    } else {
      el.replaceChildren();
      if (plain) {
        el.append(...plainTile(item.media_type, item.name));
      } else {
        const img = /** @type {HTMLImageElement} */ (h("img", { attrs: { alt: "", decoding: "async", draggable: "false" } }));
        this.picture(img, thumbUrl(item.asset_key, item.thumb), load);
        el.append(img);
      }
      el.append(h("span", { class: "tick" }, drawing("check", 14)));
    }
    const tick = el.lastElementChild;
    if (item.media_type === "live_photo") el.insertBefore(h("span", { class: "badge live", text: "LIVE" }), tick);
    if (item.freed) {
      el.insertBefore(
        h("span", {
          class: "badge pc",
          text: "PC only",
          attrs: { title: "Its phone freed up space: this PC has the only copy" },
        }),
        tick,
      );
    }
    if (item.media_type === "video") {
      el.insertBefore(
        h("span", { class: "badge video" }, drawing("play", 10), item.duration_s ? duration(item.duration_s) : "Video"),
        tick,
      );
    }
    el.style.left = `${tile.x}px`;
    el.style.width = `${tile.width}px`;
    el.style.height = `${height}px`;
    return el;
  }

  /** @param {HTMLImageElement} img @param {string} src @param {boolean} load */
  picture(img, src, load) {
    if (load) {
      this.waiting.delete(img);
      img.setAttribute("src", src);
    } else {
      img.removeAttribute("src");
      this.waiting.set(img, src);
    }
  }

  markSelected() {
    const selected = this.choosing?.selected;
    for (const tile of this.canvas.querySelectorAll(".tile")) {
      tile.classList.toggle("selected", selected?.has(tile.dataset.key) ?? false);
    }
  }

  // --- The rail --------------------------------------------------------------------------------

  drawRail() {
    const buttons = [];
    for (const { year, y } of this.years) {
      buttons.push(
        h("button", {
          class: year === this.activeYear ? "year on" : "year",
          type: "button",
          text: year,
          attrs: { "data-year": year, "aria-label": `Jump to ${year}` },
          onClick: () => (this.scroller.scrollTop = y),
        }),
      );
      if (year !== this.activeYear) continue;
      for (const { month, y: monthY } of this.months) {
        if (!month.startsWith(year)) continue;
        const [yy, mm] = month.split("-").map(Number);
        buttons.push(
          h("button", {
            class: month === this.activeMonth ? "month on" : "month",
            type: "button",
            text: SHORT_MONTH.format(new Date(Date.UTC(yy, mm - 1, 1))),
            attrs: { "data-month": month, "aria-label": `Jump to ${monthLabel(`${month}-01`)}` },
            onClick: () => (this.scroller.scrollTop = monthY),
          }),
        );
      }
    }
    this.rail.replaceChildren(...buttons);
  }

  /** Moves the rail's marks to the year and month at the scroll position. */
  followRail(position) {
    const at = position + ACTIVE_PROBE;
    const pick = (list, name) => {
      let found = list.length > 0 ? list[0][name] : "";
      for (const entry of list) {
        if (entry.y <= at) found = entry[name];
        else break;
      }
      return found;
    };
    const year = pick(this.years, "year");
    const month = pick(this.months, "month");
    if (year !== this.activeYear) {
      this.activeYear = year;
      this.activeMonth = month;
      this.drawRail();
    } else if (month !== this.activeMonth) {
      this.activeMonth = month;
      for (const b of this.rail.querySelectorAll(".month")) {
        b.classList.toggle("on", b.getAttribute("data-month") === month);
      }
    }
  }

  // --- Clicks and choosing -------------------------------------------------------------------

  /** @param {MouseEvent} event */
  clicked(event) {
    const target = /** @type {Element} */ (event.target);
    const tile = target.closest(".tile");
    if (!tile || !this.canvas.contains(tile)) return;
    const key = tile.getAttribute("data-key");
    if (this.choosing === null && target.closest(".tile-open")) {
      openInAnotherApp(key);
      return;
    }
    if (this.choosing !== null) {
      const selected = this.choosing.selected;
      if (selected.has(key)) selected.delete(key);
      else selected.add(key);
      tile.classList.toggle("selected", selected.has(key));
      this.drawHeader();
      return;
    }
    const keys = (this.laidOutItems ?? NO_ITEMS).map((item) => item.asset_key);
    this.app.view(keys, keys.indexOf(key), "Timeline");
  }

  startChoosing(albumId, albumName) {
    this.choosing = { selected: new Set(), albumId, albumName };
    this.update();
    this.element.classList.add("choosing");
    this.markSelected();
  }

  cancelChoosing() {
    const choosing = this.choosing;
    this.choosing = null;
    this.update();
    if (choosing?.albumId) this.app.go({ page: "album", albumId: choosing.albumId });
  }

  async addChosen() {
    const choosing = this.choosing;
    if (choosing === null || choosing.selected.size === 0) return;
    const keys = [...choosing.selected];
    const album =
      choosing.albumId !== null
        ? { albumId: choosing.albumId, name: choosing.albumName }
        : await chooseAlbum(this.app, keys.length);
    if (album === null) return;
    let added = 0;
    const done = await attempt(async () => {
      added = await invoke("add_to_album", { albumId: album.albumId, assetKeys: keys });
    });
    if (!done) return;
    toast(
      added === keys.length
        ? `Added ${plural(added, "item")} to “${album.name}”.`
        : `Added ${plural(added, "item")} to “${album.name}” (the rest were already in it).`,
    );
    await this.app.refresh();
    if (this.choosing === choosing) this.choosing = null;
    this.update();
    if (choosing.albumId !== null) this.app.go({ page: "album", albumId: choosing.albumId });
  }

  async removeChosen() {
    const choosing = this.choosing;
    if (choosing === null || choosing.selected.size === 0) return;
    const removed = await confirmRemove(this.app, [...choosing.selected]);
    if (!removed) return;
    if (this.choosing === choosing) this.choosing = null;
    this.update();
  }
}

