// Two dialogs: choosing a library folder (with the question asked when the chosen folder holds
// an extra copy) and choosing an album to add items to.

import { invoke, thumbUrl } from "./api.js";
import { attempt, button, h, icon, modal, plural, toast } from "./ui.js";

const ALBUM_NAME_MAX = 100;

/**
 * "New library…" (create true), "Open a library…" and "Open another library…" (create false).
 * A failure of `choose_library` is passed on; finishes when any question it asks has closed.
 * @param {boolean} create
 */
export async function chooseLibrary(create) {
  const path = await invoke("choose_library", { create });
  if (path === null || path === undefined || path === "") return;
  await new Promise((resolve) => {
    modal(
      "Open the extra copy as your library?",
      (body, close) => {
        const open = button(
          "Open it as the library",
          async () => {
            open.disabled = true;
            const done = await attempt(() => invoke("open_extra_copy_as_library", { path }));
            if (done) {
              toast("The extra copy is your library now. Keep a new extra copy on another drive when you can.");
            }
            close();
          },
          "primary",
        );
        body.append(
          h("p", {
            text: "This folder is an extra copy of a library. Open it only if the library itself is lost, for example when the PC or its drive died.",
          }),
          h("p", {
            class: "muted",
            text: "It becomes your library from now on, with every photo, video and album it held when it was last brought up to date. On another PC, each phone pairs again (nothing is uploaded twice).",
          }),
          h("div", { class: "modal-actions" }, button("Cancel", close), open),
        );
      },
      resolve,
    );
  });
}

/**
 * Asks which album to add `count` items to, offering to make a new one.
 * @param {import("./app.js").App} app
 * @param {number} count
 * @returns {Promise<{albumId: string, name: string} | null>} null when closed without a choice
 */
export function chooseAlbum(app, count) {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (answer) => {
      if (settled) return;
      settled = true;
      resolve(answer);
    };
    modal(
      `Add ${plural(count, "item")} to an album`,
      (body, close) => {
        const choose = (answer) => {
          settle(answer);
          close();
        };
        const list = h("div", { class: "album-pick-list" });
        const albums = app.data.albums;
        if (albums.length === 0) {
          list.append(h("p", { class: "muted", text: "No albums yet. Make the first one:" }));
        }
        for (const album of albums) {
          const cover =
            album.cover && album.cover_thumb
              ? h("img", { attrs: { src: thumbUrl(album.cover, album.cover_thumb), alt: "" } })
              : h("span", { class: "album-pick-empty" }, icon("albums", 18));
          list.append(
            h(
              "button",
              {
                class: "album-pick",
                type: "button",
                onClick: () => choose({ albumId: album.album_id, name: album.name }),
              },
              cover,
              h("span", { class: "album-pick-name", text: album.name, attrs: { title: album.name } }),
              h("span", { class: "album-pick-count muted", text: plural(album.count, "item") }),
            ),
          );
        }
        const field = h("input", {
          type: "text",
          attrs: { placeholder: "New album name", maxlength: String(ALBUM_NAME_MAX), "aria-label": "New album name" },
        });
        const form = h(
          "form",
          { class: "inline-form" },
          field,
          h("button", { class: "btn primary", type: "submit", text: "Make album" }),
        );
        form.addEventListener("submit", async (event) => {
          event.preventDefault();
          const name = field.value.trim();
          if (name === "") {
            field.focus();
            return;
          }
          try {
            const albumId = await invoke("create_album", { name });
            choose({ albumId, name });
          } catch (error) {
            toast(String(error), "error");
          }
        });
        body.append(list, form, h("div", { class: "modal-actions" }, button("Cancel", close)));
      },
      () => settle(null),
    );
  });
}
