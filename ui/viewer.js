// The viewer over the window: one item at a time, full size, stepping through a list with the
// arrow keys. Photos show the phone's preview or the file itself when the web view can show
// its type; Live Photos play their motion while a button is held; videos play when the web
// view can decode them and say why not when it can't. Nothing is converted.

import { fileUrl, invoke, previewUrl, thumbUrl } from "./api.js";
import { chooseAlbum } from "./pickers.js";
import { confirmRemove } from "./removing.js";
import {
  LINUX_TEXTS,
  attempt,
  bytes,
  dayLabel,
  duration,
  h,
  holdFocus,
  icon,
  localLabel,
  parseTime,
  takenLabel,
  toast,
} from "./ui.js";

/** @typedef {import("./api.js").ItemDetails} ItemDetails */
/** @typedef {import("./api.js").MediaFile} MediaFile */

/** The image types the web view shows itself. */
export const SHOWABLE = /\.(jpe?g|png|gif|webp|bmp|avif)$/i;

export const ROLE_LABELS = {
  original: "Original",
  edited: "Edited version",
  alternate: "Alternate (e.g. RAW)",
  live_video: "Live Photo motion",
  edited_live_video: "Edited Live Photo motion",
};

/** Above this size, opening a copy says how big it is and that it takes a moment. */
const BIG_COPY_BYTES = 50_000_000;
/** How many positions the strip shows on either side of the current one. */
const STRIP_REACH = 4;

/** @param {MediaFile[]} files */
export function mainFile(files) {
  return files.find((f) => f.role === "edited") ?? files.find((f) => f.role === "original") ?? files[0] ?? null;
}

/** @param {MediaFile[]} files */
export function motionFile(files) {
  return files.find((f) => f.role === "edited_live_video") ?? files.find((f) => f.role === "live_video") ?? null;
}

/** @param {ItemDetails} item */
export function kindLabel(item) {
  if (item.media_type === "video") return item.duration_s ? `Video, ${duration(item.duration_s)}` : "Video";
  if (item.media_type === "live_photo") return "Live Photo";
  return item.files.some((f) => f.role === "edited") ? "Photo, edited" : "Photo";
}

/**
 * When the item was taken, as the clock read where it was taken; null when the index holds no
 * capture time it can read, which the timeline then placed by when the item was stored.
 * @param {ItemDetails} item
 */
function takenText(item) {
  return parseTime(item.captured_at) !== null ? takenLabel(item.captured_at) : null;
}

/** The main file's type as the muted text names it: "HEIC", or "this" without a file. */
function typeName(file) {
  if (file === null) return "this";
  const dot = file.filename.lastIndexOf(".");
  return (dot >= 0 ? file.filename.slice(dot + 1) : file.filename).toUpperCase();
}

/** Opens a copy of one of the item's files in another program. */
async function openCopy(assetKey, file) {
  toast(file.size > BIG_COPY_BYTES ? `Opening a copy (${bytes(file.size)}, a few seconds)…` : "Opening a copy…");
  await attempt(() => invoke("open_elsewhere", { assetKey, n: file.n }));
}

/**
 * Opens the item's main file in another program, without the viewer (a plain tile's "Open").
 * @param {string} assetKey
 */
export async function openInAnotherApp(assetKey) {
  /** @type {ItemDetails | null} */
  let details;
  try {
    details = await invoke("item_details", { assetKey });
  } catch (error) {
    toast(String(error), "error");
    return;
  }
  const file = details ? mainFile(details.files) : null;
  if (file === null) {
    toast("This item has no file to open.", "error");
    return;
  }
  await openCopy(assetKey, file);
}

/**
 * Opens the viewer on keys[index]; an index outside the list opens nothing.
 * @param {import("./app.js").App} app
 * @param {string[]} keys
 * @param {number} index
 * @param {string} from what the viewer's Back says
 */
export function openViewer(app, keys, index, from) {
  if (!Number.isInteger(index) || index < 0 || index >= keys.length) return;
  new Viewer(app, [...keys], index, from).open();
}

class Viewer {
  constructor(app, keys, index, from) {
    this.app = app;
    this.keys = keys;
    this.index = index;
    /** @type {Map<string, ItemDetails | null>} */
    this.cache = new Map();
    /** @type {Map<string, Promise<ItemDetails | null>>} asks under way, shared by shows and prefetch */
    this.asking = new Map();
    this.returnFocus = /** @type {HTMLElement | null} */ (document.activeElement);
    this.showing = 0;
    this.closed = false;
    /** Ends the hold on the focus that opening takes. */
    this.release = () => {};

    this.back = h("button", { class: "v-back", type: "button", onClick: () => this.close() }, icon("back", 18), from);
    this.title = h("div", { class: "v-title" });
    this.sub = h("div", { class: "v-sub" });
    this.actions = h("div", { class: "v-actions" });
    this.prev = h("button", {
      class: "v-arrow",
      type: "button",
      attrs: { "aria-label": "Previous" },
      onClick: () => this.step(-1),
    });
    this.prev.append(icon("back", 22));
    this.next = h("button", {
      class: "v-arrow",
      type: "button",
      attrs: { "aria-label": "Next" },
      onClick: () => this.step(1),
    });
    this.next.append(icon("next", 22));
    this.media = h("div", { class: "v-media" });
    this.strip = h("div", { class: "v-strip", attrs: { role: "group", "aria-label": "Nearby items" } });
    this.info = h("aside", { class: "v-info", attrs: { "aria-label": "About this item" } });
    this.element = h(
      "div",
      { class: "viewer", attrs: { role: "dialog", "aria-modal": "true", "aria-label": "Viewer" } },
      h("header", { class: "v-head" }, this.back, h("div", { class: "v-heading" }, this.title, this.sub), this.actions),
      h(
        "div",
        { class: "v-body" },
        h("main", { class: "v-stage" }, h("div", { class: "v-row" }, this.prev, this.media, this.next), this.strip),
        this.info,
      ),
    );
    this.onKey = (event) => this.key(event);
  }

  open() {
    document.addEventListener("keydown", this.onKey, true);
    document.body.append(this.element);
    // The window behind is inert while the viewer is open; closing gives the focus back.
    this.release = holdFocus(this.element, this.back);
    this.show();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    document.removeEventListener("keydown", this.onKey, true);
    this.stopMedia();
    this.element.remove();
    this.release();
  }

  /** @param {KeyboardEvent} event */
  key(event) {
    // An open dialog over the viewer handles its own keys.
    if (document.querySelector(".modal-backdrop")) return;
    if (event.key !== "Escape" && event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.key === "Escape") this.close();
    else this.step(event.key === "ArrowLeft" ? -1 : 1);
  }

  step(by) {
    const to = this.index + by;
    if (to < 0 || to >= this.keys.length) return;
    this.index = to;
    this.show();
  }

  /** The item's details, from the cache or asked once even when several want them at once. */
  details(key) {
    if (this.cache.has(key)) return Promise.resolve(this.cache.get(key));
    let asking = this.asking.get(key);
    if (!asking) {
      asking = invoke("item_details", { assetKey: key }).then(
        (answer) => {
          this.asking.delete(key);
          this.cache.set(key, answer ?? null);
          return answer ?? null;
        },
        (error) => {
          this.asking.delete(key);
          throw error;
        },
      );
      this.asking.set(key, asking);
    }
    return asking;
  }

  async show() {
    const show = ++this.showing;
    this.prev.disabled = this.index === 0;
    this.next.disabled = this.index === this.keys.length - 1;
    this.drawStrip();
    const key = this.keys[this.index];
    /** @type {ItemDetails | null} */
    let item;
    try {
      item = await this.details(key);
    } catch (error) {
      if (show === this.showing && !this.closed) toast(String(error), "error");
      item = null;
    }
    if (show !== this.showing || this.closed) return;
    this.stopMedia();
    if (item === null) {
      this.title.textContent = "Not in the library";
      this.sub.textContent = "";
      this.media.replaceChildren(h("p", { class: "v-note", text: "This item isn’t in the library any more." }));
      this.actions.replaceChildren();
      this.info.replaceChildren();
      return;
    }
    const taken = takenText(item);
    const comma = taken ? taken.indexOf(",") : -1;
    this.title.textContent = taken
      ? comma >= 0
        ? taken.slice(0, comma)
        : taken
      : item.day
        ? dayLabel(item.day)
        : "Date unknown";
    const time = taken && comma >= 0 ? taken.slice(taken.indexOf(", ") + 2) : "";
    this.sub.textContent = [time, kindLabel(item)].filter((part) => part !== "").join(" · ");
    this.drawActions(item);
    this.drawMedia(item);
    this.drawInfo(item);
    this.prefetch();
  }

  drawActions(item) {
    const file = mainFile(item.files);
    const action = (name, label, onClick, attrs) =>
      h("button", { class: "btn on-dark", type: "button", attrs, onClick }, icon(name, 16), label);
    this.actions.replaceChildren(
      action("albums", "Add to album", () => this.addToAlbum(item)),
      file
        ? action("folder", "Show in folder", () =>
            attempt(() => invoke("show_in_folder", { assetKey: item.asset_key, n: file.n })),
          )
        : null,
      file ? action("external", "Open in another app", () => openCopy(item.asset_key, file)) : null,
      action("trash", "Remove", () => this.remove(item), { "aria-label": "Remove from library" }),
    );
  }

  // --- The stage -------------------------------------------------------------------------------

  /** Stops whatever the stage plays, so that no sound goes on after the item changed. */
  stopMedia() {
    for (const video of this.media.querySelectorAll("video")) {
      video.pause();
      video.removeAttribute("src");
      video.load();
    }
  }

  drawMedia(item) {
    const file = mainFile(item.files);
    if (item.media_type === "video" && file) {
      this.media.replaceChildren(this.videoPlayer(item, file));
      return;
    }
    const frame = h("div", { class: "v-frame" });
    if (item.media_type === "live_photo") {
      const motion = motionFile(item.files);
      const stillShowable = item.preview !== null || (file !== null && SHOWABLE.test(file.filename));
      frame.append(!stillShowable && motion ? this.firstFrame(item, motion) : this.stillImage(item));
      if (motion) frame.append(this.livePlayer(item, motion, frame));
    } else {
      frame.append(this.stillImage(item));
    }
    this.media.replaceChildren(frame);
  }

  stillImage(item) {
    const file = mainFile(item.files);
    if (item.preview !== null) {
      return h("img", { class: "v-img", attrs: { alt: "", src: previewUrl(item.asset_key, item.preview) } });
    }
    if (file !== null && SHOWABLE.test(file.filename)) {
      return h("img", { class: "v-img", attrs: { alt: "", src: fileUrl(item.asset_key, file.n) } });
    }
    return h(
      "div",
      { class: "v-missing" },
      item.thumb !== null
        ? h("img", { class: "v-img small", attrs: { alt: "", src: thumbUrl(item.asset_key, item.thumb) } })
        : null,
      h("p", { text: item.thumb !== null ? "Only a small preview is here so far." : "No preview yet." }),
      h("p", {
        class: "muted",
        text: `The phone hasn’t sent one, and this window can’t show ${typeName(file)} files itself. The file is safe and complete.`,
      }),
      file !== null
        ? h("button", {
            class: "btn primary",
            type: "button",
            text: "Open in another app",
            onClick: () => openCopy(item.asset_key, file),
          })
        : null,
    );
  }

  /** A Live Photo's picture taken from its motion's first frame, muted and never started. */
  firstFrame(item, motion) {
    const video = h("video", { class: "v-img" });
    video.preload = "auto";
    video.playsInline = true;
    video.muted = true;
    video.controls = false;
    video.addEventListener(
      "error",
      () => {
        if (video.isConnected) video.replaceWith(this.stillImage(item));
      },
      { once: true },
    );
    video.src = fileUrl(item.asset_key, motion.n);
    return video;
  }

  /** Press and hold plays the motion over the still; letting go stops it. */
  livePlayer(item, motion, frame) {
    /** @type {HTMLVideoElement | null} */
    let playing = null;
    const stop = () => {
      if (playing === null) return;
      const video = playing;
      playing = null;
      video.pause();
      video.removeAttribute("src");
      video.load();
      video.remove();
    };
    const failed = () => {
      if (playing === null) return;
      stop();
      toast("This Live Photo’s motion can’t play here. It’s probably HEVC (see the note on videos).", "error");
    };
    const start = () => {
      if (playing !== null) return;
      const video = h("video", { class: "v-live" });
      video.playsInline = true;
      video.autoplay = true;
      video.addEventListener("ended", stop);
      video.addEventListener("error", failed);
      playing = video;
      video.src = fileUrl(item.asset_key, motion.n);
      frame.append(video);
      video.play().catch((error) => {
        if (error?.name === "NotSupportedError" && playing === video) failed();
      });
    };
    const live = h("button", { class: "live-button", type: "button" }, icon("live", 16), "LIVE · hold to play");
    live.addEventListener("pointerdown", start);
    live.addEventListener("pointerup", stop);
    live.addEventListener("pointerleave", stop);
    live.addEventListener("keydown", (event) => {
      if (event.key !== " " && event.key !== "Enter") return;
      event.preventDefault();
      start();
    });
    live.addEventListener("keyup", stop);
    return live;
  }

  videoPlayer(item, file) {
    const frame = h("div", { class: "v-frame" });
    const video = h("video", { class: "v-video" });
    video.controls = true;
    video.preload = "metadata";
    video.playsInline = true;
    if (item.preview !== null) video.poster = previewUrl(item.asset_key, item.preview);
    let unplayable = false;
    const cantPlay = () => {
      if (unplayable) return;
      unplayable = true;
      video.pause();
      video.removeAttribute("src");
      video.load();
      frame.replaceChildren(
        item.preview !== null
          ? h("img", { class: "v-img dim", attrs: { alt: "", src: previewUrl(item.asset_key, item.preview) } })
          : h("div", { class: "v-blank" }),
        h(
          "div",
          { class: "v-cant", attrs: { role: "status" } },
          h("h2", { text: "This video can’t play here" }),
          h("p", {
            text: "It’s probably HEVC (H.265), the usual kind from iPhones, and this PC has nothing that can play HEVC, so no app on it can play this file yet.",
          }),
          h("p", { class: "muted", text: LINUX_TEXTS.hevcPlayers.linux }),
          h("button", {
            class: "btn primary",
            type: "button",
            text: "Open in another app",
            onClick: () => openCopy(item.asset_key, file),
          }),
        ),
      );
    };
    // The handlers come first, so that an answer that arrives at once is still seen.
    video.addEventListener("error", cantPlay);
    video.addEventListener("loadedmetadata", () => {
      if (video.videoWidth === 0 && video.videoHeight === 0) cantPlay();
    });
    video.src = fileUrl(item.asset_key, file.n);
    frame.append(video);
    return frame;
  }

  // --- Strip, side panel, prefetch ---------------------------------------------------------------

  drawStrip() {
    const count = this.keys.length;
    const buttons = [];
    for (let at = Math.max(0, this.index - STRIP_REACH); at <= Math.min(count - 1, this.index + STRIP_REACH); at++) {
      const key = this.keys[at];
      const known = this.app.data.items.get(key);
      const current = at === this.index;
      buttons.push(
        h(
          "button",
          {
            class: current ? "v-thumb on" : "v-thumb",
            type: "button",
            attrs: { "aria-label": `Item ${at + 1} of ${count}`, "aria-pressed": String(current) },
            onClick: () => {
              this.index = at;
              this.show();
            },
          },
          known?.thumb ? h("img", { attrs: { alt: "", src: thumbUrl(key, known.thumb) } }) : null,
        ),
      );
    }
    this.strip.replaceChildren(...buttons);
  }

  drawInfo(item) {
    const section = (title, ...content) => h("section", {}, h("h2", { text: title }), ...content);
    const size = [];
    if (item.width && item.height) size.push(`${item.width} × ${item.height}`);
    if (item.duration_s) size.push(duration(item.duration_s));
    const albums = [...item.albums];
    this.info.replaceChildren(
      section("From", h("div", { class: "v-from" }, icon("phone", 18), h("span", { text: this.app.data.phoneName(item.device_id), attrs: { title: this.app.data.phoneName(item.device_id) } }))),
      section("Taken", h("p", { text: takenText(item) ?? "Unknown: placed by when it was backed up" })),
      section(
        "Files",
        h(
          "ul",
          { class: "v-files" },
          item.files.map((f) =>
            h(
              "li",
              {},
              h("div", {}, h("div", { class: "v-filename", text: f.filename }), h("div", { class: "muted", text: ROLE_LABELS[f.role] ?? f.role })),
              h("span", { class: "muted", text: bytes(f.size) }),
            ),
          ),
        ),
      ),
      size.length > 0 ? section("Size", h("p", { text: size.join(" · ") })) : h("span"),
      section(
        "Albums",
        h(
          "div",
          { class: "chips" },
          albums.map((album) =>
            h("button", {
              class: "chip",
              type: "button",
              text: album.name,
              onClick: () => {
                this.close();
                this.app.go({ page: "album", albumId: album.album_id });
              },
            }),
          ),
          h("button", { class: "chip add", type: "button", text: "+ Add", onClick: () => this.addToAlbum(item) }),
        ),
      ),
      section(
        "Backed up",
        h(
          "div",
          { class: "v-stored" },
          h("span", { class: "ok-dot" }, icon("check", 12)),
          h("span", { text: item.stored_at ? localLabel(item.stored_at) : "Yes" }),
        ),
        h("p", { class: "muted small", text: "Every file was checked against the phone’s own fingerprint." }),
      ),
    );
  }

  prefetch() {
    for (const at of [this.index - 1, this.index + 1]) {
      if (at < 0 || at >= this.keys.length) continue;
      const key = this.keys[at];
      if (this.cache.has(key)) continue;
      this.details(key).then(
        (item) => {
          if (item && item.preview !== null) new Image().src = previewUrl(item.asset_key, item.preview);
        },
        () => {
          // Asked again, with its error shown, when the user steps onto it.
        },
      );
    }
  }

  // --- Actions ---------------------------------------------------------------------------------

  async addToAlbum(item) {
    const album = await chooseAlbum(this.app, 1);
    if (album === null) return;
    const done = await attempt(() => invoke("add_to_album", { albumId: album.albumId, assetKeys: [item.asset_key] }));
    if (!done) return;
    toast(`Added to “${album.name}”.`);
    this.cache.delete(item.asset_key);
    await this.app.refresh();
    if (this.closed) return;
    if (this.keys[this.index] === item.asset_key) this.show();
  }

  async remove(item) {
    const removed = await confirmRemove(this.app, [item.asset_key]);
    if (!removed || this.closed) return;
    const at = this.keys.indexOf(item.asset_key);
    if (at < 0) return;
    this.keys.splice(at, 1);
    this.cache.delete(item.asset_key);
    if (this.keys.length === 0) {
      this.close();
      return;
    }
    if (at < this.index) this.index -= 1;
    this.index = Math.min(this.index, this.keys.length - 1);
    this.show();
  }
}
