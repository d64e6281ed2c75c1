// The window's copy of the library: every timeline item, the albums and the names phones are
// shown under. It follows the index's change counter: each status says which change number
// the library has reached, and only what changed since the copy's own number is asked for.

import { invoke } from "./api.js";
import { localDay } from "./ui.js";

/** @typedef {import("./api.js").TimelineItem} TimelineItem */
/** @typedef {import("./api.js").Status} Status */

const RECOVERED_NAME = "Recovered after an index restore";
const SHORT_ID = 8;
/**
 * The most items one `timeline` answer brings. A large library comes a page at a time, so that
 * the window draws its first screen from the first page while the rest follows; the first page
 * of a load is small, as it only has to fill one screen.
 */
export const TIMELINE_PAGE = 2000;
export const TIMELINE_FIRST_PAGE = 300;

/** Newest first: `sort_ts` descending, ties by asset key in plain character-code order. */
function newestFirst(a, b) {
  if (a.sort_ts !== b.sort_ts) return b.sort_ts - a.sort_ts;
  return a.asset_key < b.asset_key ? -1 : a.asset_key > b.asset_key ? 1 : 0;
}

/**
 * The list newest first without the items of `leaving`, with `arriving` (already newest first)
 * merged into their places: one pass over the list, not a sort of all of it.
 * @param {TimelineItem[]} list @param {Set<TimelineItem>} leaving @param {TimelineItem[]} arriving
 */
function merged(list, leaving, arriving) {
  const out = [];
  let a = 0;
  for (const item of list) {
    if (leaving.has(item)) continue;
    while (a < arriving.length && newestFirst(arriving[a], item) < 0) out.push(arriving[a++]);
    out.push(item);
  }
  while (a < arriving.length) out.push(arriving[a++]);
  return out;
}

/** Whether a running library's store is open (its folder linked). */
export function storeOpen(status) {
  return status.state === "running" && (!status.library_link || status.library_link.state === "connected");
}

export class LibraryData {
  constructor() {
    /** @type {Map<string, TimelineItem>} */
    this.items = new Map();
    /** @type {TimelineItem[]} */
    this.ordered = [];
    /** @type {import("./api.js").AlbumSummary[]} */
    this.albums = [];
    /** @type {Map<string, string>} entries are only added or changed, never dropped */
    this.names = new Map();
    /** @type {Status | null} */
    this.status = null;
    /** @type {import("./api.js").HealthCheck[] | null} */
    this.health = null;
    this.healthAt = 0;
    /** @type {import("./api.js").AppInfo | null} */
    this.appInfo = null;
    /** @type {import("./api.js").UpdateView | null} */
    this.updates = null;
    this.loaded = false;
    this._next = 0;
    /** @type {string | null} */
    this._libraryId = null;
    /**
     * The phones of the last status with the store open. The desktop lists none while the
     * store is closed; the window keeps showing these (dimmed) instead of an empty library.
     * @type {import("./api.js").DeviceRow[]}
     */
    this._knownDevices = [];
    this._syncing = false;
    /** Counts the clearings, so that a fetch under way stops filling a copy that was cleared. */
    this._generation = 0;
    /** @type {Array<() => void>} */
    this._listeners = [];
  }

  /** @param {() => void} listener @returns {() => void} removes it again */
  subscribe(listener) {
    this._listeners.push(listener);
    return () => {
      const at = this._listeners.indexOf(listener);
      if (at >= 0) this._listeners.splice(at, 1);
    };
  }

  _notify() {
    for (const listener of [...this._listeners]) listener();
  }

  /** Empties the copy so that it is filled again from change number 0. */
  reset() {
    this.items = new Map();
    this.ordered = [];
    this.albums = [];
    this._next = 0;
    this.loaded = false;
    this._generation += 1;
    this._notify();
  }

  /**
   * Takes one timeline page into the copy: its removals, then its items by asset key, with
   * `ordered` a new list whenever the page brought something. @returns {boolean} whether it did
   * @param {import("./api.js").TimelinePage} page
   */
  _take(page) {
    const leaving = new Set();
    for (const key of page.removed) {
      const old = this.items.get(key);
      if (old === undefined) continue;
      leaving.add(old);
      this.items.delete(key);
    }
    for (const item of page.items) {
      const old = this.items.get(item.asset_key);
      if (old !== undefined) leaving.add(old);
      this.items.set(item.asset_key, item);
    }
    if (leaving.size === 0 && page.items.length === 0) return false;
    const arriving = [...page.items].sort(newestFirst);
    this.ordered = merged(this.ordered, leaving, arriving);
    return true;
  }

  /**
   * Brings the copy up to date with a fresh status.
   * @param {Status} status
   * @param {boolean} [force] ask even when the counter seems not to have moved
   */
  async sync(status, force = false) {
    this.status = status;
    let namesChanged = false;
    for (const device of status.devices ?? []) {
      const shown = device.desktop_name ?? device.name ?? device.device_id.slice(0, SHORT_ID);
      if (this.names.get(device.device_id) !== shown) {
        this.names.set(device.device_id, shown);
        namesChanged = true;
      }
    }
    const libraryId = status.library_id ?? null;
    if (libraryId !== this._libraryId) {
      this._libraryId = libraryId;
      this._knownDevices = [];
      namesChanged = false; // the clearing below tells the listeners
      this.reset();
    }
    if (storeOpen(status)) this._knownDevices = status.devices ?? [];
    const seq = status.library_seq ?? null;
    if (seq === null || this._syncing) {
      if (namesChanged) this._notify();
      return;
    }
    if (seq < this._next) {
      namesChanged = false;
      this.reset();
    }
    if (!force && seq === this._next && this.loaded) {
      if (namesChanged) this._notify();
      return;
    }
    this._syncing = true;
    const generation = this._generation;
    try {
      // Page after page until the copy has reached the status's change number. Each page that
      // brings something is shown at once, the first screen from the first page; awaiting the
      // next one leaves the page's thread free between them.
      for (;;) {
        const since = this._next;
        const limit = this.loaded || since !== 0 ? TIMELINE_PAGE : TIMELINE_FIRST_PAGE;
        /** @type {import("./api.js").TimelinePage} */
        const page = await invoke("timeline", { since, limit });
        if (generation !== this._generation) return;
        const brought = this._take(page);
        this._next = page.next;
        // A page that stops short of the status's number was cut at its limit, and the next
        // carries on from where it stopped; one whose next doesn't move on (a counter that went
        // back meanwhile) is the last. Changes after the status wait for the next poll.
        if (page.next >= seq || page.next <= since) break;
        if (brought) this._notify();
      }
      // A new list at every fetch, and only then: an album's page tells by it when to read its
      // items again.
      const albums = await invoke("albums");
      if (generation !== this._generation) return;
      this.albums = albums;
      this.loaded = true;
      this._notify();
    } finally {
      this._syncing = false;
    }
  }

  /**
   * The phones to show for a status: its own while the store is open; while the library runs
   * with its store closed, the last ones known, marked as kept (`kept` true).
   * @param {Status} status
   * @returns {{devices: import("./api.js").DeviceRow[], kept: boolean}}
   */
  phonesOf(status) {
    if (status.state === "running" && !storeOpen(status)) {
      return { devices: (status.library_id ?? null) === this._libraryId ? this._knownDevices : [], kept: true };
    }
    return { devices: status.devices ?? [], kept: false };
  }

  /** The day an item belongs to: where it was taken, else the PC's local day of its sort time. */
  dayOf(item) {
    return item.day ?? localDay(item.sort_ts);
  }

  /** @param {string | null} deviceId */
  phoneName(deviceId) {
    if (deviceId === null || deviceId === undefined) return RECOVERED_NAME;
    return this.names.get(deviceId) ?? deviceId.slice(0, SHORT_ID);
  }
}
