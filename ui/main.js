// The frame of the front end: the sidebar with the brand, the status card, the navigation and
// the phones; beside it one page at a time; the full-window screens while no library runs.
// Every few seconds it asks the desktop for its status and brings the window and the library
// copy up to date. All work happens in the desktop program: the shell shows state and
// forwards presses as commands.

import { invoke } from "./api.js";
import { LibraryData } from "./library.js";
import { AlbumsView } from "./albums.js";
import { PhonesView, phoneLabel } from "./phones.js";
import { chooseLibrary } from "./pickers.js";
import { RecentlyRemovedView } from "./removing.js";
import { maybeShowSetup } from "./setup.js";
import { TimelineView } from "./timeline.js";
import {
  LINUX_TEXTS,
  ago,
  applyTheme,
  button,
  bytes,
  clearStayingToast,
  entrance,
  h,
  icon,
  meterWidth,
  mountName,
  placeholderLines,
  plural,
  savedTheme,
  stayingToast,
  swap,
  toast,
} from "./ui.js";
import { openViewer } from "./viewer.js";

/** The time between status polls. */
export const POLL_MS = 3000;
/** The health checks ask the system several things, so they are asked at most this often. */
export const HEALTH_MS = 60000;
/** Phones shown in the sidebar. */
const SIDE_PHONES_MAX = 6;

const NAV = [
  { page: "timeline", label: "Timeline", icon: "grid" },
  { page: "albums", label: "Albums", icon: "albums" },
  { page: "removed", label: "Recently removed", icon: "trash" },
  { page: "phones", label: "Phones & library", icon: "phone" },
];

function wordmark() {
  return h("span", { class: "wordmark" }, "Glimmer", h("span", { class: "gleam", text: "box" }));
}

/** The one implementation of `App`. */
export class LibraryWindow {
  constructor() {
    this.data = new LibraryData();
    /** @type {import("./app.js").Route} */
    this.route = { page: "timeline" };
    this.polling = false;
    /** The text of the failure that the last poll ended with and that stays shown, or null. */
    this.failure = null;
    /** The state the full-window screen was last built for. */
    this.screenFor = null;

    this.timeline = new TimelineView(this);
    this.albums = new AlbumsView(this);
    this.removed = new RecentlyRemovedView(this);
    this.phones = new PhonesView(this);

    this.cardHead = h("div", { class: "status-head" });
    this.cardMeter = h("div", { class: "status-meter" });
    this.cardHealth = h("div", { class: "status-health" });
    // Until the first status: the card's own shapes, no words.
    swap(this.cardHead, h("div", { class: "orb placeholder" }), placeholderLines("status-text", [60, 85]));
    this.nav = h("nav", { class: "side-nav", attrs: { "aria-label": "Library" } });
    this.sidePhones = h("div", { class: "side-phones" });
    this.main = h("main", { class: "main" });
    this.shell = h(
      "div",
      { class: "shell" },
      h(
        "aside",
        { class: "side" },
        h("div", { class: "brand" }, h("img", { attrs: { src: "vault.png", width: "40", height: "40", alt: "" } }), wordmark()),
        h("div", { class: "status-card card" }, this.cardHead, this.cardMeter, this.cardHealth),
        this.nav,
        this.sidePhones,
        h("p", { class: "side-note", text: "Closing this window keeps backups running in the tray." }),
      ),
      this.main,
    );
    this.screen = h("div", { class: "screen", hidden: true });
    document.body.append(this.shell, this.screen);

    this.data.subscribe(() => this.dataChanged());
    this.drawNav();
    this.go({ page: "timeline" });
  }

  // --- App ---------------------------------------------------------------------------------

  /** @param {import("./app.js").Route} route */
  go(route) {
    if (this.route.page === "timeline" && route.page !== "timeline") this.timeline.hiding();
    this.route = route;
    this.drawNav();
    switch (route.page) {
      case "timeline":
        this.main.replaceChildren(this.timeline.element);
        this.timeline.showing();
        break;
      case "albums":
        entrance(this.albums.element);
        this.main.replaceChildren(this.albums.element);
        this.albums.showList();
        break;
      case "album":
        entrance(this.albums.element);
        this.main.replaceChildren(this.albums.element);
        this.albums.showAlbum(route.albumId);
        break;
      case "removed":
        entrance(this.removed.element);
        this.main.replaceChildren(this.removed.element);
        this.removed.showing();
        break;
      case "phones":
        entrance(this.phones.element);
        this.main.replaceChildren(this.phones.element);
        this.phones.update();
        break;
    }
    this.main.scrollTop = 0;
  }

  view(keys, index, from) {
    openViewer(this, keys, index, from);
  }

  chooseForAlbum(albumId, albumName) {
    this.go({ page: "timeline" });
    this.timeline.chooseFor(albumId, albumName);
  }

  refresh() {
    return this.poll(true);
  }

  // --- Polling -------------------------------------------------------------------------------

  /** @param {boolean} force a forced poll runs even beside a running one */
  async poll(force) {
    if (this.polling && !force) return;
    this.polling = true;
    try {
      /** @type {import("./api.js").Status} */
      const status = await invoke("status");
      this.drawScreen(status);
      const data = this.data;
      // The library copy is brought up to date beside the checks below, not after them: the
      // first screen of the timeline waits only for its first page. Its failure is taken up
      // where the poll waits for it.
      const syncing = data.sync(status, force).then(
        () => null,
        (error) => ({ error }),
      );
      const healthDue = status.state === "running" && (force || Date.now() - data.healthAt > HEALTH_MS);
      if (healthDue) {
        data.healthAt = Date.now();
        try {
          data.health = await invoke("health");
        } catch {
          // The old checks stay; they are asked again at the next due poll.
        }
      }
      if (healthDue || data.appInfo === null) {
        try {
          data.appInfo = await invoke("app_info");
          try {
            data.updates = await invoke("update_status");
          } catch {
            // The page leaves the update line out.
          }
        } catch {
          // Asked again at the next poll while no app information is held.
        }
      }
      const synced = await syncing;
      if (synced !== null) throw synced.error;
      this.drawSide(status);
      if (this.route.page === "phones") this.phones.update();
      // The timeline also shows whether the library's drive is there, which a status changes
      // without changing the library copy.
      if (this.route.page === "timeline") this.timeline.update();
      maybeShowSetup(this, status, () => {
        this.go({ page: "phones" });
        this.phones.askName("qr");
      });
      if (this.failure !== null) {
        clearStayingToast(this.failure);
        this.failure = null;
      }
    } catch (error) {
      // The same failure poll after poll is one message that stays, not a new one every time.
      this.failure = String(error);
      stayingToast(this.failure);
    } finally {
      this.polling = false;
    }
  }

  dataChanged() {
    if (this.data.status) this.drawSide(this.data.status);
    switch (this.route.page) {
      case "timeline":
        this.timeline.update();
        break;
      case "albums":
      case "album":
        this.albums.update();
        break;
      case "removed":
        this.removed.update();
        break;
      case "phones":
        this.phones.update();
        break;
    }
  }

  // --- The sidebar ---------------------------------------------------------------------------

  drawNav() {
    const current = this.route.page === "album" ? "albums" : this.route.page;
    swap(
      this.nav,
      NAV.map((link) =>
        h(
          "button",
          {
            class: link.page === current ? "nav-link on" : "nav-link",
            type: "button",
            attrs: link.page === current ? { "aria-current": "page" } : {},
            onClick: () => this.go({ page: link.page }),
          },
          icon(link.icon, 20),
          h("span", { text: link.label }),
        ),
      ),
    );
  }

  /** @param {import("./api.js").Status} status */
  drawSide(status) {
    const data = this.data;
    const link = status.library_link?.state ?? "connected";
    const away = status.state === "running" && link !== "connected";
    const uploads = status.active_uploads ?? [];
    const busy = !away && uploads.length > 0;

    let title;
    let detail;
    if (away) {
      title = link === "disconnected" ? "Disconnected" : "Drive not connected";
      detail = "Phones wait and keep their photos";
    } else if (busy) {
      title = "Backing up";
      const others = uploads.length - 1;
      detail = `from ${data.phoneName(uploads[0].device_id)}`;
      if (others > 0) detail += ` and ${plural(others, "more phone")}`;
    } else if (!data.loaded) {
      title = "All safe";
      detail = "Opening the library…";
    } else {
      title = "All safe";
      detail = `${plural(data.items.size, "item")} in the library`;
    }
    const orb = h(
      "div",
      { class: `orb ${away ? "off" : busy ? "busy" : "calm"}` },
      h("span", { class: "orb-halo" }),
      h("span", { class: "orb-ring" }),
      h("span", { class: "orb-disc" }, h("span", { class: "orb-key" }, icon("key", 13))),
    );
    swap(
      this.cardHead,
      orb,
      h(
        "div",
        { class: "status-text" },
        h("div", { class: "status-title", text: title }),
        h("div", { class: "status-detail muted small", text: detail, attrs: { title: detail } }),
      ),
    );

    const free = status.free_bytes;
    const total = status.total_bytes;
    if (!away && free !== null && free !== undefined && total !== null && total !== undefined && total !== 0) {
      const mount = status.drive?.mount_point;
      // A mount point's final separator is left out; the root is this PC's own disk.
      const name = mount ? mountName(mount) : "Drive";
      const driveName = name.charAt(0).toUpperCase() + name.slice(1);
      const fill = h("div", { class: "meter-fill" });
      fill.style.width = meterWidth(total - free, total);
      swap(
        this.cardMeter,
        h(
          "div",
          { class: "meter-line" },
          h("span", { class: "meter-drive", text: driveName }),
          h("span", { class: "muted", text: `${bytes(free)} free` }),
        ),
        h("div", { class: "meter" }, fill),
      );
    } else {
      swap(this.cardMeter);
    }

    const acts = (data.health ?? []).filter((check) => check.level === "act").length;
    if (acts > 0) {
      swap(
        this.cardHealth,
        h(
          "button",
          { class: "side-health", type: "button", onClick: () => this.go({ page: "phones" }) },
          h("span", { class: "dot bad" }),
          h("span", { text: `${plural(acts, "thing")} to look at` }),
        ),
      );
    } else {
      swap(this.cardHealth);
    }

    this.drawSidePhones(status);
  }

  /** @param {import("./api.js").Status} status */
  drawSidePhones(status) {
    const uploading = new Set((status.active_uploads ?? []).map((upload) => upload.device_id));
    // While the store is closed the last known phones stay, dimmed; no phone can be paired then.
    const { devices, kept } = this.data.phonesOf(status);
    const phones = devices.filter((device) => device.paired && !device.revoked_at).slice(0, SIDE_PHONES_MAX);
    const toPhones = () => this.go({ page: "phones" });
    const rows = phones.map((device) => {
      let state;
      let dot;
      if (device.pending) {
        state = "Waiting for you to allow it";
        dot = "accent";
      } else if (device.integrity !== "signed") {
        state = "Needs pairing again";
        dot = "bad";
      } else if (uploading.has(device.device_id)) {
        state = "Backing up now";
        dot = "accent pulse";
      } else if (device.last_stored_at) {
        state = `Backed up ${ago(device.last_stored_at)}`;
        dot = "good";
      } else {
        state = "Nothing backed up yet";
        dot = "good";
      }
      return h(
        "button",
        { class: kept ? "side-phone kept" : "side-phone", type: "button", onClick: toPhones },
        h("span", { class: `dot ${dot}` }),
        h(
          "span",
          { class: "side-phone-text" },
          h("span", { class: "side-phone-name", text: phoneLabel(device), attrs: { title: phoneLabel(device) } }),
          h("span", { class: "side-phone-state muted small", text: state }),
        ),
      );
    });
    if (rows.length === 0 && !kept) {
      rows.push(
        h("button", { class: "side-phone add", type: "button", onClick: toPhones }, icon("plus", 16), h("span", { text: "Pair a phone" })),
      );
    }
    swap(this.sidePhones, h("div", { class: "side-label", text: "Phones" }), rows);
  }

  // --- The full-window screens ---------------------------------------------------------------

  /** @param {import("./api.js").Status} status */
  drawScreen(status) {
    if (status.state === "running") {
      this.screen.hidden = true;
      this.shell.hidden = false;
      // A later failure is drawn afresh, not as whatever failure was shown before.
      this.screenFor = null;
      return;
    }
    this.shell.hidden = true;
    this.screen.hidden = false;
    // A restore under way on the failure screen is left alone while the library still fails.
    if (this.screenFor === "failed" && status.state === "failed") return;
    this.screenFor = status.state;
    const restorePlace = status.state === "failed" && !status.other_pc ? h("div", { class: "screen-restore" }) : null;
    const replaced = swap(this.screen, this.screenBox(status, restorePlace));
    if (replaced && restorePlace) this.phones.attachRestore(restorePlace);
  }

  /** @param {import("./api.js").Status} status @param {HTMLElement | null} restorePlace */
  screenBox(status, restorePlace) {
    const choose = (create) => async () => {
      try {
        await chooseLibrary(create);
      } catch (error) {
        toast(String(error), "error");
      }
      await this.poll(true);
    };
    const parts = [];
    switch (status.state) {
      case "no_library":
        parts.push(
          h("h1", { text: "Where should the family library live?" }),
          h("p", {
            text: "Choose a folder on this PC or on a drive of its own. Glimmerbox keeps every photo and video there, in plain folders by month, and never changes them.",
          }),
          h(
            "div",
            { class: "actions center" },
            button("New library…", choose(true), "primary"),
            button("Open a library…", choose(false)),
          ),
          h("p", { class: "small muted", text: LINUX_TEXTS.newLibraryDrives.linux }),
        );
        break;
      case "waiting":
        parts.push(
          h("h1", { text: "Plug in the library’s drive" }),
          h("p", {
            text: `The library was in ${status.library_path ?? "a folder on another drive"}. ${LINUX_TEXTS.waitingDrive.linux}`,
          }),
          status.copy_at
            ? h("div", {
                class: "notice warn",
                text: `${status.copy_at} holds a copy of this library on another drive. It isn’t used. To use that drive from now on, choose “Open a library…” and pick it.`,
              })
            : null,
          h("div", { class: "actions center" }, button("Open a library…", choose(false))),
        );
        break;
      case "failed":
        if (status.other_pc) {
          parts.push(
            h("h1", { text: "This library was set up on another PC" }),
            h("p", { text: LINUX_TEXTS.otherPcKeys.linux }),
            h(
              "div",
              { class: "actions center" },
              button("Use it on this PC", () => this.useHere(), "primary"),
              button("Open another library…", choose(false)),
            ),
            h("p", {
              class: "small muted",
              text: "Use a library on one PC at a time. The old keys are kept in the library’s .glimmerbox folder, not deleted.",
            }),
          );
        } else {
          parts.push(
            h("h1", { text: "The library couldn’t be opened" }),
            h("div", { class: "notice warn", text: status.error || "Something went wrong." }),
            h(
              "div",
              { class: "actions center" },
              button("Try again", () => this.tryAgain(), "primary"),
              button("Restore the index from a backup…", () => this.phones.openRestore()),
              button("Open another library…", choose(false)),
            ),
            restorePlace,
          );
        }
        break;
    }
    return h(
      "div",
      { class: "screen-box rise" },
      h("img", { class: "screen-logo", attrs: { src: "vault.png", width: "112", height: "112", alt: "" } }),
      wordmark(),
      parts,
    );
  }

  async useHere() {
    try {
      const report = await invoke("use_library_on_this_pc");
      const n = report.phones_to_pair;
      toast(
        n > 0
          ? `It’s this PC’s library now. ${plural(n, "phone needs", "phones need")} to pair again: in Phones & library, choose Pair as replacement on each.`
          : "It’s this PC’s library now.",
      );
    } catch (error) {
      toast(String(error), "error");
    }
    this.screenFor = null;
    await this.poll(true);
  }

  async tryAgain() {
    try {
      await invoke("retry");
    } catch (error) {
      toast(String(error), "error");
    }
    this.screenFor = null;
    await this.poll(true);
  }
}

// The page's start: the saved look without writing it again, the one window, a forced poll at
// once, then an unforced one on a fixed period (a tick that finds a poll running does nothing).
applyTheme(savedTheme(), false);
const libraryWindow = new LibraryWindow();
libraryWindow.poll(true);
setInterval(() => libraryWindow.poll(false), POLL_MS);
