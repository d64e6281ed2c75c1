// Recently removed, and asking before items leave the library. Removing is the one way the
// window deletes photos and videos, so it is slow and can be undone: removed items wait 30 days
// on the Recently removed page, where they can be put back as they were or, after a second
// question, deleted for good at once. The removal commands do the work; this module asks,
// shows and reports.

import { invoke, removedThumbUrl } from "./api.js";
import { attempt, button, dayLabel, h, icon, modal, parseTime, plural, swap, toast } from "./ui.js";

/** A day in milliseconds. */
export const DAY_MS = 24 * 60 * 60 * 1000;

const itemsText = (count) => plural(count, "item");

const ONLY_COPY_TAIL = "only on this PC: the phone already freed up the space. After the 30 days there’s no other copy.";

/**
 * Asks whether to remove these items from the library and, when the user agrees, removes them.
 * Answers true once they are removed, false when the user cancelled or the removal failed (its
 * error already shown). A dialog closed while the removal is under way answers with that
 * removal's outcome, so a caller never takes a removal that happened for one that didn't.
 * @param {import("./app.js").App} app
 * @param {string[]} keys asset keys
 * @returns {Promise<boolean>}
 */
export function confirmRemove(app, keys) {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (answer) => {
      if (settled) return;
      settled = true;
      resolve(answer);
    };
    let underWay = false;
    const only = keys.filter((key) => app.data.items.get(key)?.freed === true).length;
    const what = plural(keys.length, "item");
    const one = keys.length === 1;
    let notice = h("span");
    if (only > 0 && only === keys.length) {
      notice = h("p", {
        class: "notice warn",
        text: only === 1 ? `It’s ${ONLY_COPY_TAIL}` : `They’re ${ONLY_COPY_TAIL}`,
      });
    } else if (only > 0) {
      notice = h("p", {
        class: "notice warn",
        text: `${plural(only, "item")} of these ${only === 1 ? "is" : "are"} ${ONLY_COPY_TAIL}`,
      });
    }
    modal(
      `Remove ${what} from the library?`,
      (body, close) => {
        const remove = button(
          `Remove ${what}`,
          async () => {
            if (underWay) return;
            underWay = true;
            remove.disabled = true;
            /** @type {import("./api.js").Removed | null} */
            let answer = null;
            const done = await attempt(async () => {
              answer = await invoke("remove_items", { assetKeys: keys });
            });
            settle(done);
            close();
            if (done && answer !== null) {
              toast(`Removed ${plural(answer.removed, "item")}. They wait in Recently removed for 30 days.`);
              await app.refresh();
            }
          },
          "danger-solid",
        );
        body.append(
          h("p", {
            text: one
              ? "It leaves the timeline, the albums and the Library on every phone. A phone that still has it keeps it, and doesn’t back it up again."
              : "They leave the timeline, the albums and the Library on every phone. Phones that still have them keep them, and don’t back them up again.",
          }),
          h("p", {
            class: "muted",
            text: one
              ? "For 30 days it waits in Recently removed, where you can put it back. Then it’s deleted from this PC for good."
              : "For 30 days they wait in Recently removed, where you can put them back. Then they’re deleted from this PC for good.",
          }),
          notice,
          h("div", { class: "modal-actions" }, button("Cancel", close), remove),
        );
      },
      () => {
        // Closed by Cancel, Escape or a click outside: nothing was removed, unless a removal is
        // already under way, whose outcome is then the answer.
        if (!underWay) settle(false);
      },
    );
  });
}

/**
 * What is left of an item's 30 days: "12 days left", "Last day", or empty when the time can't
 * be read.
 * @param {string} deleteAfter RFC 3339
 * @param {number} [now] Unix milliseconds
 */
export function timeLeft(deleteAfter, now = Date.now()) {
  const at = parseTime(deleteAfter);
  if (!at) return "";
  const days = Math.ceil((at.getTime() - now) / DAY_MS);
  return days <= 1 ? "Last day" : `${days} days left`;
}

/**
 * The note under the "Delete now" question, by how many of the chosen items are only copies.
 * @param {number} count chosen items
 * @param {number} onlyCopies of them
 */
export function deleteNowNote(count, onlyCopies) {
  const its = count === 1 ? "Its" : "Their";
  let note;
  if (onlyCopies === 0) {
    note = count === 1 ? "A phone that still has it keeps it." : "Phones that still have them keep them.";
  } else if (onlyCopies === count) {
    note = count === 1 ? "It isn’t on a phone any more either." : "They aren’t on a phone any more either.";
  } else {
    note = `${onlyCopies} of them ${onlyCopies === 1 ? "isn’t" : "aren’t"} on a phone any more either.`;
  }
  return `${its} files are deleted from this PC now, and this can’t be undone. ${note}`;
}

export class RecentlyRemovedView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    // Always choosing: the ticks always show.
    this.element = h("section", { class: "page removed-page choosing" });
    /** @type {import("./api.js").RemovedItem[]} most recent removal first */
    this.items = [];
    /** @type {Set<string>} in the order chosen */
    this.selected = new Set();
    this.confirmingDelete = false;
    /** @type {number | null} the change number the list was read at; null: read it again */
    this.loadedAt = null;
    this.loading = false;
    // Counts the times the list was marked for reading, so that a read already under way when
    // it is marked doesn't count as the fresh one.
    this.marks = 0;
  }

  showing() {
    this.selected.clear();
    this.confirmingDelete = false;
    this.markStale();
    this.update();
  }

  update() {
    const seq = this.app.data.status?.library_seq ?? null;
    if (seq !== this.loadedAt) this.read(seq);
    else this.draw();
  }

  markStale() {
    this.loadedAt = null;
    this.marks++;
  }

  /** @param {number | null} seq */
  async read(seq) {
    if (this.loading) return;
    this.loading = true;
    const marks = this.marks;
    try {
      /** @type {import("./api.js").RemovedItem[]} */
      const items = await invoke("recently_removed");
      this.items = items;
      if (this.marks === marks) this.loadedAt = seq;
      // Items restored or deleted elsewhere aren't chosen any more.
      const listed = new Set(items.map((item) => item.asset_key));
      for (const key of [...this.selected]) if (!listed.has(key)) this.selected.delete(key);
    } catch (error) {
      toast(String(error), "error");
    } finally {
      this.loading = false;
    }
    // Marked again while this read was under way: what it read may already be out of date.
    if (this.marks !== marks && this.loadedAt === null) this.update();
    else this.draw();
  }

  draw() {
    const n = this.items.length;
    const head = h(
      "header",
      { class: "page-head" },
      h(
        "div",
        {},
        h("h1", { text: "Recently removed" }),
        h("p", {
          class: "sub",
          text:
            n === 0
              ? "Removed items wait here for 30 days."
              : `${itemsText(n)} · each is deleted for good 30 days after it was removed`,
        }),
      ),
    );
    const focused = document.activeElement;
    const focusedKey = focused && this.element.contains(focused) ? focused.closest(".square")?.getAttribute("data-key") : null;
    let replaced;
    if (n === 0) {
      replaced = swap(
        this.element,
        head,
        h(
          "div",
          { class: "empty" },
          h("span", { class: "empty-icon" }, icon("trash", 40)),
          h("h2", { text: "Nothing removed" }),
          h("p", { text: "Items you remove from the library wait here for 30 days, so they can be put back as they were." }),
        ),
      );
    } else {
      replaced = swap(
        this.element,
        head,
        this.selectBar(),
        this.confirmingDelete && this.selected.size > 0 ? this.deleteQuestion() : null,
        this.grid(),
      );
    }
    // A tile chosen from the keyboard keeps the focus through the redraw.
    if (replaced && focusedKey) {
      /** @type {HTMLElement | null} */
      const again = this.element.querySelector(`.square[data-key="${CSS.escape(focusedKey)}"]`);
      again?.focus();
    }
  }

  selectBar() {
    const n = this.selected.size;
    const all = this.items.length > 0 && this.items.every((item) => this.selected.has(item.asset_key));
    const restore = button(n === 0 ? "Restore" : `Restore ${itemsText(n)}`, () => this.restore(), "primary");
    restore.prepend(icon("restore", 16));
    restore.disabled = n === 0;
    const deleteNow = button(
      "Delete now…",
      () => {
        this.confirmingDelete = true;
        this.draw();
      },
      "danger",
    );
    deleteNow.disabled = n === 0;
    return h(
      "div",
      { class: "notice select-bar" },
      h("span", {
        class: "select-bar-text",
        text:
          n === 0
            ? "Click items to choose them. Restore puts them back in the timeline and their albums."
            : `${itemsText(n)} chosen`,
      }),
      button(
        all ? "Choose none" : "Choose all",
        () => {
          this.selected = all ? new Set() : new Set(this.items.map((item) => item.asset_key));
          this.confirmingDelete = false;
          this.draw();
        },
        "quiet",
      ),
      restore,
      deleteNow,
    );
  }

  deleteQuestion() {
    const chosen = this.items.filter((item) => this.selected.has(item.asset_key));
    const what = itemsText(chosen.length);
    const onlyCopies = chosen.filter((item) => item.only_copy).length;
    return h(
      "div",
      { class: "confirm", attrs: { role: "alertdialog", "aria-label": `Delete ${what} for good?` } },
      h("p", {}, h("strong", { text: `Delete ${what} for good?` })),
      h("p", { class: "muted", text: deleteNowNote(chosen.length, onlyCopies) }),
      h(
        "div",
        { class: "actions" },
        button(`Delete ${what}`, () => this.deleteNow(), "danger-solid"),
        button("Keep them", () => {
          this.confirmingDelete = false;
          this.draw();
        }),
      ),
    );
  }

  grid() {
    const tiles = this.items.map((item) => {
      const key = item.asset_key;
      const chosen = this.selected.has(key);
      const kind = item.media_type === "video" ? "Video" : "Photo";
      const label = item.day ? `${kind}, ${dayLabel(item.day)}` : kind;
      const tile = h(
        "button",
        {
          class: chosen ? "square selected" : "square",
          type: "button",
          attrs: { "data-key": key, "aria-pressed": String(chosen), "aria-label": label },
          onClick: () => {
            if (this.selected.has(key)) this.selected.delete(key);
            else this.selected.add(key);
            this.confirmingDelete = false;
            this.draw();
          },
        },
        item.thumb
          ? h("img", { attrs: { src: removedThumbUrl(key, item.thumb), alt: "", loading: "lazy", decoding: "async" } })
          : icon(item.media_type === "video" ? "video" : "photo", 26),
        item.only_copy
          ? h("span", {
              class: "badge only",
              text: "Only copy",
              attrs: { title: "Its phone freed up the space: this PC has the only copy" },
            })
          : null,
        h("span", { class: "badge left", text: timeLeft(item.delete_after) }),
        h("span", { class: "tick" }, icon("check", 14)),
      );
      return tile;
    });
    return h("div", { class: "album-items" }, tiles);
  }

  async restore() {
    const keys = [...this.selected];
    if (keys.length === 0) return;
    /** @type {number} */
    let restored = 0;
    const done = await attempt(async () => {
      restored = await invoke("restore_items", { assetKeys: keys });
    });
    if (!done) return;
    toast(`Restored ${itemsText(restored)}: back in the timeline and their albums.`);
    this.selected.clear();
    this.markStale();
    await this.app.refresh();
    this.update();
  }

  async deleteNow() {
    const keys = [...this.selected];
    if (keys.length === 0) return;
    /** @type {import("./api.js").Deleted | null} */
    let deleted = null;
    const done = await attempt(async () => {
      deleted = await invoke("delete_removed_now", { assetKeys: keys });
    });
    this.confirmingDelete = false;
    if (!done || deleted === null) {
      this.draw();
      return;
    }
    toast(`Deleted ${itemsText(deleted.items)} for good.`);
    this.selected.clear();
    // Deleting doesn't move the change counter (the items had already left every other list),
    // so the page reads its own list again now.
    this.markStale();
    this.update();
    await this.app.refresh();
  }
}
