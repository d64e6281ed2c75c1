// Removing items from the library, the one way the window deletes photos and videos: one
// question that says plainly which items are the only copy, then the removal, which waits 30
// days in Recently removed. The page of Recently removed is still in its least form here.

import { invoke } from "./api.js";
import { attempt, button, h, modal, plural, toast } from "./ui.js";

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

export class RecentlyRemovedView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    this.element = h(
      "section",
      { class: "page removed-page choosing" },
      h("header", { class: "page-head" }, h("h1", { text: "Recently removed" })),
    );
  }

  showing() {}

  update() {}
}
