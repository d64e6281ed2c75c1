// The Albums page and one album's page. An album is a name and a list of items, so nothing here
// changes or deletes a photo, deleting an album included; the one way out of the library from
// these pages is "Remove from library…" in an album's select bar, which asks first.

import { invoke, thumbUrl } from "./api.js";
import { FAVORITES_ALBUM_ID } from "./app.js";
import { confirmRemove } from "./removing.js";
import { attempt, button, h, icon, keepSwapped, plainTile, plural, swap, toast, yearSpan } from "./ui.js";
import { openInAnotherApp } from "./viewer.js";

/** The longest album name the fields take; the commands check the same limit. */
const ALBUM_NAME_MAX = 100;
/** Each card's entrance starts this much after the one before it… */
const ENTRANCE_STEP_MS = 50;
/** …and never later than this. */
const ENTRANCE_MAX_MS = 500;

/** @typedef {"view" | "rename" | "cover" | "select" | "delete"} AlbumMode */
/** @typedef {import("./api.js").AlbumSummary} AlbumSummary */

const photosAndVideos = (count) => plural(count, "photo and video", "photos and videos");
const itemsText = (count) => plural(count, "item");

/** The card's entrance delay at this position in the list, counted from 0. */
export function entranceDelay(position) {
  return Math.min(position * ENTRANCE_STEP_MS, ENTRANCE_MAX_MS);
}

export class AlbumsView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    // Two parts, each put in place by `swap` on its own: what is above the items (back link,
    // head, the mode's bar or question) and the cards or squares, so that a change above
    // leaves the grid, its pictures and its focus alone.
    this.top = h("div", { class: "albums-top" });
    this.body = h("div", { class: "albums-body" });
    this.element = h("section", { class: "page albums-page" }, this.top, this.body);
    /** @type {string | null} */
    this.albumId = null;
    this.creating = false;
    /** @type {AlbumMode} */
    this.mode = "view";
    /** @type {string[]} the album's asset keys, newest first */
    this.items = [];
    /** @type {Set<string>} in the order chosen */
    this.selected = new Set();
    /**
     * What `items` was read for: the album and the very `albums` list of the library copy then
     * held. The library copy replaces that list at each fetch, so any change brings a new read:
     * one edit may take an item out and put another in, leaving count and cover as they were.
     * @type {{albumId: string, albums: AlbumSummary[]} | null}
     */
    this.loadedFor = null;
    /** @type {{albumId: string, albums: AlbumSummary[]} | null} the read under way */
    this.loading = null;
  }

  showList() {
    this.albumId = null;
    this.mode = "view";
    this.selected.clear();
    this.update();
  }

  /** @param {string} albumId */
  showAlbum(albumId) {
    if (albumId !== this.albumId) {
      this.albumId = albumId;
      this.mode = "view";
      this.selected.clear();
      this.loadedFor = null;
    }
    this.update();
  }

  update() {
    // A page isn't rebuilt under someone typing an album's name.
    const focused = document.activeElement;
    if (focused instanceof HTMLInputElement && this.element.contains(focused)) return;
    if (this.albumId === null) {
      this.drawList();
      return;
    }
    const album = this.currentAlbum();
    if (!album) {
      if (this.app.data.loaded) this.app.go({ page: "albums" });
      return;
    }
    this.load(album);
  }

  /** @returns {AlbumSummary | undefined} */
  currentAlbum() {
    return this.app.data.albums.find((album) => album.album_id === this.albumId);
  }

  // --- The list ------------------------------------------------------------------------------

  drawList() {
    this.element.classList.remove("choosing");
    const albums = this.app.data.albums;
    const head = h(
      "header",
      { class: "page-head" },
      h(
        "div",
        {},
        h("h1", { text: "Albums" }),
        h("p", { class: "sub", text: "Made here on the PC. Every phone sees them in its Library." }),
      ),
      h(
        "div",
        { class: "actions" },
        this.creating ? this.newAlbumForm() : button("New album", () => this.startCreating(), "primary"),
      ),
    );
    const body =
      albums.length === 0
        ? h(
            "div",
            { class: "empty" },
            h("span", { class: "empty-icon" }, icon("albums", 40)),
            h("h2", { text: "No albums yet" }),
            h("p", { text: "Make one here, then add photos from the timeline. Deleting an album never deletes a photo." }),
          )
        : h(
            "div",
            { class: "album-grid" },
            albums.map((album, position) => this.card(album, position)),
          );
    swap(this.top, head);
    swap(this.body, body);
  }

  /** @param {AlbumSummary} album @param {number} position */
  card(album, position) {
    const hasCover = album.cover !== null && album.cover !== undefined;
    const picture =
      hasCover && album.cover_thumb
        ? h("img", { attrs: { src: thumbUrl(album.cover, album.cover_thumb), alt: "", decoding: "async" } })
        : icon("albums", 30);
    const card = h(
      "button",
      {
        class: "album-card rise",
        type: "button",
        attrs: { "aria-label": `Open ${album.name}` },
        onClick: () => this.app.go({ page: "album", albumId: album.album_id }),
      },
      h(
        "span",
        { class: hasCover ? "album-cover" : "album-cover empty" },
        picture,
        h("span", { class: "count-chip", text: album.count === 0 ? "Empty" : itemsText(album.count) }),
      ),
      h("span", { class: "album-name", text: album.name }),
      h("span", {
        class: "album-years muted",
        text: album.count === 0 ? "Add photos from the timeline" : yearSpan(album.oldest_ts, album.newest_ts),
      }),
    );
    card.style.animationDelay = `${entranceDelay(position)}ms`;
    return card;
  }

  startCreating() {
    this.creating = true;
    this.drawList();
    this.element.querySelector(".inline-form input")?.focus();
  }

  newAlbumForm() {
    const field = h("input", {
      type: "text",
      attrs: { placeholder: "Summer at the lake", maxlength: String(ALBUM_NAME_MAX), "aria-label": "Album name" },
    });
    const form = h(
      "form",
      { class: "inline-form" },
      field,
      h("button", { class: "btn primary", type: "submit", text: "Make album" }),
      button("Cancel", () => {
        this.creating = false;
        this.drawList();
      }),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      /** @type {string | null} */
      let albumId = null;
      // Sent as typed: the command trims the name and says what is wrong with it.
      const made = await attempt(async () => {
        albumId = await invoke("create_album", { name: field.value });
      });
      if (!made || albumId === null) return;
      this.creating = false;
      field.blur();
      await this.app.refresh();
      this.app.go({ page: "album", albumId });
    });
    return form;
  }

  // --- One album's page ----------------------------------------------------------------------

  /** @param {AlbumSummary} album */
  async load(album) {
    const albums = this.app.data.albums;
    if (this.loadedFor && this.loadedFor.albumId === album.album_id && this.loadedFor.albums === albums) {
      this.drawAlbum(album);
      return;
    }
    if (this.loading && this.loading.albumId === album.album_id && this.loading.albums === albums) return;
    const reading = { albumId: album.album_id, albums };
    this.loading = reading;
    let keys;
    try {
      keys = await invoke("album_items", { albumId: album.album_id });
    } catch (error) {
      if (this.loading === reading) this.loading = null;
      toast(String(error), "error");
      return;
    }
    // A newer read, or another album, has taken over meanwhile.
    if (this.loading !== reading) return;
    this.loading = null;
    if (this.albumId !== album.album_id) return;
    this.items = keys;
    this.loadedFor = reading;
    this.update();
  }

  /** @param {AlbumMode} mode */
  setMode(mode) {
    this.mode = mode;
    this.selected.clear();
    const album = this.currentAlbum();
    if (!album) return;
    this.drawAlbum(album);
    if (mode === "rename") this.element.querySelector(".page-head input")?.select();
  }

  /** @param {AlbumSummary} album */
  drawAlbum(album) {
    const mode = this.mode;
    const favorites = album.album_id === FAVORITES_ALBUM_ID;
    const addPhotos = () => button("Add photos", () => this.app.chooseForAlbum(album.album_id, album.name), "primary");
    const actions = [];
    if (mode === "view" || mode === "delete") {
      actions.push(addPhotos());
      if (!favorites) actions.push(button("Rename", () => this.setMode("rename")));
      if (album.count > 0) {
        actions.push(button("Choose cover", () => this.setMode("cover")));
        actions.push(button("Select", () => this.setMode("select")));
      }
      if (mode === "view" && !favorites) actions.push(button("Delete album", () => this.setMode("delete"), "danger"));
    }
    const head = h(
      "header",
      { class: "page-head" },
      h(
        "div",
        {},
        mode === "rename" ? this.renameForm(album) : h("h1", { text: album.name }),
        h("p", {
          class: "sub",
          text:
            album.count === 0
              ? "No photos yet"
              : `${photosAndVideos(album.count)} · ${yearSpan(album.oldest_ts, album.newest_ts)}`,
        }),
      ),
      actions.length > 0 ? h("div", { class: "actions" }, actions) : null,
    );

    let bar = null;
    if (mode === "delete") bar = this.deleteQuestion(album);
    else if (mode === "cover") {
      bar = h(
        "div",
        { class: "notice cover-bar" },
        h("span", { text: "Click the photo to show on this album’s card." }),
        album.cover_chosen ? button("Use the newest", () => this.setCover(null)) : null,
        button("Cancel", () => this.setMode("view")),
      );
    } else if (mode === "select") bar = this.selectBar(album);

    const body =
      album.count === 0
        ? h(
            "div",
            { class: "empty" },
            h("span", { class: "empty-icon" }, icon("albums", 40)),
            h("h2", { text: "This album is empty" }),
            h("p", { text: "Add photos from the timeline: they go in the album and stay where they are on the timeline." }),
            addPhotos(),
          )
        : this.grid(album);

    this.element.classList.toggle("choosing", mode === "select" || mode === "cover");
    swap(
      this.top,
      h(
        "button",
        { class: "back-link", type: "button", onClick: () => this.app.go({ page: "albums" }) },
        icon("back", 18),
        "All albums",
      ),
      head,
      bar,
    );
    swap(this.body, body);
  }

  /** @param {AlbumSummary} album */
  grid(album) {
    const data = this.app.data;
    const squares = this.items.map((key) => {
      const item = data.items.get(key);
      const parts = [];
      if (item && item.thumb) {
        parts.push(h("img", { attrs: { src: thumbUrl(key, item.thumb), alt: "", loading: "lazy", decoding: "async" } }));
      } else {
        parts.push(plainTile(item?.media_type ?? "photo", item?.name, 26));
      }
      if (item?.media_type === "live_photo") parts.push(h("span", { class: "badge live", text: "LIVE" }));
      if (item?.media_type === "video") parts.push(h("span", { class: "badge video" }, icon("play", 10), "Video"));
      if (album.cover_chosen && key === album.cover) parts.push(h("span", { class: "badge cover", text: "Cover" }));
      parts.push(h("span", { class: "tick" }, icon("check", 14)));
      const square = h(
        "button",
        {
          class: this.selected.has(key) ? "square selected" : "square",
          type: "button",
          attrs: { "data-key": key, "aria-label": "Photo" },
        },
        parts,
      );
      square.addEventListener("click", (event) => this.tileClicked(album, key, square, event));
      return square;
    });
    return h("div", { class: "album-items" }, squares);
  }

  /** @param {AlbumSummary} album @param {string} key @param {HTMLElement} square @param {Event} event */
  tileClicked(album, key, square, event) {
    const mode = this.mode;
    const target = event.target instanceof Element ? event.target : null;
    if (mode !== "select" && mode !== "cover" && target?.closest(".tile-open")) {
      openInAnotherApp(key);
      return;
    }
    if (mode === "cover") {
      this.setCover(key);
    } else if (mode === "select") {
      if (this.selected.has(key)) this.selected.delete(key);
      else this.selected.add(key);
      // Only the tile's mark and the bar change; the grid stays, and the page's markup is then
      // exactly what a rebuild would draw.
      square.classList.toggle("selected", this.selected.has(key));
      this.top.querySelector(".select-bar")?.replaceWith(this.selectBar(album));
      keepSwapped(this.top);
      keepSwapped(this.body);
    } else {
      this.app.view(this.items, this.items.indexOf(key), album.name);
    }
  }

  /** @param {AlbumSummary} album */
  selectBar(album) {
    const n = this.selected.size;
    const take = button(n === 0 ? "Remove from album" : `Remove ${itemsText(n)} from album`, () => this.takeOut(album), "danger");
    take.disabled = n === 0;
    const remove = button("Remove from library…", () => this.removeFromLibrary(), "danger");
    remove.disabled = n === 0;
    return h(
      "div",
      { class: "notice select-bar" },
      h("span", {
        class: "select-bar-text",
        text:
          n === 0
            ? "Click the items to take out of the album. They stay in the library."
            : `${itemsText(n)} chosen. Taken out of the album, they stay in the library.`,
      }),
      take,
      remove,
      button("Cancel", () => this.setMode("view")),
    );
  }

  /** @param {AlbumSummary} album */
  renameForm(album) {
    const field = h("input", {
      type: "text",
      attrs: { maxlength: String(ALBUM_NAME_MAX), "aria-label": "Album name" },
    });
    field.value = album.name;
    // The markup carries the name too, so that a form drawn for another name isn't kept by swap.
    field.setAttribute("value", album.name);
    const form = h(
      "form",
      { class: "inline-form big" },
      field,
      h("button", { class: "btn primary", type: "submit", text: "Save" }),
      button("Cancel", () => this.setMode("view")),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const done = await attempt(() => invoke("rename_album", { albumId: album.album_id, name: field.value }));
      if (!done) return;
      this.mode = "view";
      this.selected.clear();
      field.blur();
      await this.app.refresh();
      this.update();
    });
    return form;
  }

  /** @param {AlbumSummary} album */
  deleteQuestion(album) {
    return h(
      "div",
      { class: "confirm", attrs: { role: "alertdialog", "aria-label": "Delete this album?" } },
      h("p", {}, h("strong", { text: `Delete the album “${album.name}”?` })),
      h("p", {
        class: "muted",
        text:
          album.count === 0
            ? "It’s empty."
            : `Only the album goes. Its ${photosAndVideos(album.count)} stay in the library and on the timeline.`,
      }),
      h(
        "div",
        { class: "actions" },
        button("Delete album", () => this.deleteAlbum(album), "danger-solid"),
        button("Keep it", () => this.setMode("view")),
      ),
    );
  }

  /** @param {AlbumSummary} album */
  async takeOut(album) {
    const keys = [...this.selected];
    if (keys.length === 0) return;
    const done = await attempt(() => invoke("remove_from_album", { albumId: album.album_id, assetKeys: keys }));
    if (!done) return;
    toast(`Took ${itemsText(keys.length)} out of “${album.name}”. They’re still in the library.`);
    this.setMode("view");
    await this.app.refresh();
  }

  async removeFromLibrary() {
    const keys = [...this.selected];
    if (keys.length === 0) return;
    if (await confirmRemove(this.app, keys)) this.setMode("view");
  }

  /** @param {string | null} assetKey null for the newest item */
  async setCover(assetKey) {
    const albumId = this.albumId;
    if (albumId === null) return;
    const done = await attempt(() => invoke("set_album_cover", { albumId, assetKey }));
    if (!done) return;
    this.setMode("view");
    await this.app.refresh();
  }

  /** @param {AlbumSummary} album */
  async deleteAlbum(album) {
    const done = await attempt(() => invoke("delete_album", { albumId: album.album_id }));
    if (!done) return;
    toast(`Deleted the album “${album.name}”. No photos were deleted.`);
    this.albumId = null;
    this.mode = "view";
    this.selected.clear();
    await this.app.refresh();
    this.app.go({ page: "albums" });
  }
}
