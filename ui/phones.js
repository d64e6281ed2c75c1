// The "Phones & library" page. Its main column lists every phone with what it is doing and
// what can be done with it, and hosts the pairing panel; its side column looks after the
// library: health, the drive, the extra copy, the index backups, away from home, the look, the
// app and details for troubleshooting.
//
// The page keeps no copy of the library's state: it draws from the window's latest status and
// forwards presses as commands. Its own state (the pairing panel, which phone is renamed or
// asked about, the restore list) lives as long as the window.

import { invoke } from "./api.js";
import { chooseLibrary as pickLibrary } from "./pickers.js";
import { cloudSyncWarning } from "./setup.js";
import { SIGN_UP_PRIVACY, signUpForm } from "./signup.js";
import {
  LINUX_TEXTS,
  LINUX_TEXTS_FROM_START,
  ago,
  applyTheme,
  attempt,
  bytes,
  button,
  h,
  icon,
  localLabel,
  meterWidth,
  modal,
  mountName,
  OWN_DISK,
  placeholderLines,
  plural,
  savedTheme,
  svgDataUrl,
  swap,
  toast,
} from "./ui.js";

const SHORT_ID = 8;
/** How often an offer on screen asks whether a phone has used it. */
export const PAIRING_POLL_MS = 1000;
/** Phone cards rise in one after another, this far apart, up to the last delay. */
const CARD_DELAY_MS = 60;
const CARD_DELAY_MAX_MS = 400;
/** The longest phone name the fields take. */
const PHONE_NAME_MAX = 60;
/** Changed files named on the library card; more are shown as "…". */
const CHANGED_NAMES_SHOWN = 3;

const linux = (row) => LINUX_TEXTS[row].linux;
const fromStart = (row) => LINUX_TEXTS_FROM_START[row].linux;
/** A text with its {words} filled in. */
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (whole, key) => (key in values ? values[key] : whole));
/** The first form for one, the second for any other count. */
const one = (n, single, many) => (n === 1 ? single : many);
const present = (value) => value !== null && value !== undefined;
const two = (n) => String(n).padStart(2, "0");

/** The name a phone is shown under: chosen on this PC, else its own, else the start of its id. */
export function phoneLabel(device) {
  return device.desktop_name ?? device.name ?? device.device_id.slice(0, SHORT_ID);
}

/** "android 16" gives "Android 16", "ios 16.7" gives "iOS 16.7"; none gives "". */
export function platformLabel(platform) {
  if (!platform) return "";
  const lower = platform.toLowerCase();
  if (lower.startsWith("android")) return `Android${platform.slice("android".length)}`;
  if (lower.startsWith("ios")) return `iOS${platform.slice("ios".length)}`;
  return platform;
}

/** "expires in 4:05": whole minutes, then the seconds as two digits. */
export function countdownText(seconds) {
  return `expires in ${Math.floor(seconds / 60)}:${two(seconds % 60)}`;
}

/** Six digits as two groups of three; anything else as it is. */
export function codeText(code) {
  return /^\d{6}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

function isConnected(status) {
  return !status.library_link || status.library_link.state === "connected";
}

function isTrusted(device) {
  return device.paired && !device.revoked_at && device.integrity === "signed";
}

function usedPercent(free, total) {
  return Math.round(((total - free) / total) * 100);
}

/** A meter of the used share of a drive, or null when its sizes aren't both known. */
function meter(free, total, label) {
  if (!present(free) || !present(total) || total === 0) return null;
  const p = usedPercent(free, total);
  const bar = h("div", { class: "meter-fill" });
  bar.style.width = meterWidth(total - free, total);
  return h(
    "div",
    {
      class: "meter",
      attrs: { role: "meter", "aria-label": fill(label, { p }), "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": p },
    },
    bar,
  );
}

function sideCard(extraClass, ...children) {
  return h("section", { class: `card side-card rise${extraClass ? ` ${extraClass}` : ""}` }, ...children);
}

function cardHead(iconName, title, subtitle) {
  return h(
    "div",
    { class: "card-head" },
    h("span", { class: "icon-tile" }, icon(iconName, 22)),
    h(
      "div",
      { class: "card-head-text" },
      h("h2", { class: "card-title", text: title }),
      present(subtitle) ? h("div", { class: "small muted breakable", text: subtitle }) : null,
    ),
  );
}

const muted = (text, extra = "") => h("p", { class: `muted${extra ? ` ${extra}` : ""}`, text });
const smallMuted = (text) => muted(text, "small");
const warnNotice = (text) => h("div", { class: "notice warn small", text });

// ---------------------------------------------------------------------------------------------
// The words of the cards

/** The extra copy's state as a title and an optional detail. */
export function copyStateWords(copy) {
  switch (copy.state) {
    case "up_to_date":
      return {
        title: "Up to date",
        detail: present(copy.last_complete_at) ? `last brought up to date ${ago(copy.last_complete_at)}.` : null,
      };
    case "copying":
      return {
        title: "Copying",
        detail: `${plural(copy.files_left, "file")}, ${bytes(copy.bytes_left)} to go. Each file is checked once it’s on the drive.`,
      };
    case "checking":
      return { title: "Checking", detail: "reading files on the copy again, to be sure they’re still as copied." };
    case "waiting":
      return { title: "Waiting", detail: "phones are backing up; copying carries on when they’ve finished." };
    case "ejected":
      return { title: "Stopped", detail: linux("copyEjected") };
    case "away":
      return {
        title: "Drive not connected",
        detail: `${present(copy.last_seen_at) ? `last seen ${ago(copy.last_seen_at)}. ` : ""}${linux("copyAway")}`,
      };
    case "problem":
      return { title: "Needs a look", detail: copy.problem };
    default:
      return { title: "Starting", detail: "the first copy starts in a moment." };
  }
}

function changedFilesText(problems) {
  const n = problems.length;
  const names = problems
    .slice(-CHANGED_NAMES_SHOWN)
    .map((problem) => problem.filename)
    .join(", ");
  const more = n > CHANGED_NAMES_SHOWN ? "…" : "";
  return `${plural(n, "library file has", "library files have")} changed on disk since ${one(n, "it was", "they were")} backed up: ${names}${more}. Glimmerbox never changes them, so something else did. Phones keep their own copy of ${one(n, "it", "them")}.`;
}

function freedText(n, copy) {
  let text = `${plural(n, "item is", "items are")} only on this PC now: ${one(n, "its phone", "their phones")} freed up space after the PC checked ${one(n, "it", "them")} again.`;
  if (copy) {
    const m = copy.freed_on_copy;
    if (m === n) text += ` ${one(n, "It’s", "All of them are")} on the extra copy too.`;
    else text += ` ${m} of them ${one(m, "is", "are")} on the extra copy too.`;
  }
  return text;
}

function previewsText(previews) {
  const sentences = [];
  if (previews.made > 0) sentences.push(`This PC made the previews of ${plural(previews.made, "item")} no phone could.`);
  if (previews.couldnt > 0) {
    const n = previews.couldnt;
    sentences.push(
      fill(linux("previewsCouldnt"), { items: plural(n, "item"), keep: one(n, "keeps", "keep"), open: one(n, "it opens", "they open") }),
    );
  }
  return sentences.join(" ");
}

function backupKindText(kind) {
  return kind === "daily" ? "daily copy" : `before upgrading to v${kind.before_upgrade}`;
}

/** The outcome of a restore, in the sentences that apply. */
export function restoreWords(copy, view) {
  const r = view.report;
  const sentences = [`Restored the index from the copy made ${localLabel(copy.made_at)}.`];
  if (r.recovered_items > 0) sentences.push(`${plural(r.recovered_items, "photo or video", "photos or videos")} stored since were added back.`);
  if (r.adopted_files > 0) sentences.push(`${plural(r.adopted_files, "file")} it was still waiting for were found in the library.`);
  const others = r.recovered_other_files + r.recovered_waiting_files;
  if (others > 0) sentences.push(`${plural(others, "other file", "other files")} were recorded again.`);
  if (view.removals_reapplied > 0) sentences.push(`${plural(view.removals_reapplied, "phone")} removed since stay removed.`);
  if (view.items_removed_again > 0) {
    sentences.push(`${plural(view.items_removed_again, "item")} removed from the library since stay removed.`);
  }
  // Files the restore couldn't read are left out of it: the recovery is partial, and says so.
  if (r.unreadable_files > 0) {
    sentences.push(`${plural(r.unreadable_files, "file")} in the library couldn’t be read and ${r.unreadable_files === 1 ? "was" : "were"} left out; the log names them.`);
  }
  if (present(r.set_aside)) sentences.push(`The previous index was set aside in ${r.set_aside}.`);
  if (present(view.error)) sentences.push(`But the library didn’t open again: ${view.error}`);
  return sentences.join(" ");
}

/**
 * A health check's title and text in the family's words.
 * @param {import("./api.js").HealthCheck} check
 * @param {(deviceId: string | null) => string} phoneName
 */
export function healthWords(check, phoneName) {
  const n = check.value ?? 0;
  const value = bytes(check.value ?? 0);
  const limit = bytes(check.limit ?? 0);
  const local = (absent) => (present(check.since) ? localLabel(check.since) : absent);
  switch (check.check) {
    case "library_drive": {
      const disconnected = check.detail === "disconnected";
      return {
        title: "Library drive",
        text: `${disconnected ? "Disconnected" : "Not connected"} since ${local("a while")}. Phones keep their photos and wait; plug the drive back in${disconnected ? ", then press Reconnect" : ""}.`,
      };
    }
    case "free_space":
      return {
        title: "Free space",
        text: `Only ${value} free on the library’s drive (Glimmerbox warns under ${limit}). Backups stop when it’s full: free some space, or move the library to a bigger drive.`,
      };
    case "network":
      return {
        title: "Home network",
        text: fill(fromStart(check.level === "act" ? "networkPublic" : "networkPublicAllowed"), { network: check.detail ?? "this network" }),
      };
    case "firewall":
      return { title: "Firewall", text: fromStart(check.detail === "blocks" ? "firewallBlocks" : "firewallNoRule") };
    case "extra_copy":
      if (check.detail === "none") {
        return {
          title: "Only on this PC",
          text: `${plural(n, "item is", "items are")} only on this PC: ${one(n, "its phone", "their phones")} freed up the space. If this PC’s drive failed, ${one(n, "it", "they")} would be lost. Keep an extra copy on a USB drive (Extra copy, below).`,
        };
      }
      if (check.detail === "marker_lost") {
        return {
          title: "Extra copy",
          text: "The extra copy’s drive is plugged in, but its folder has lost the file that marks it as the copy, so nothing is copied to it. Stop keeping the extra copy, then choose that folder again: Glimmerbox takes the copy back without copying everything again.",
        };
      }
      return {
        title: "Extra copy",
        text: `The extra copy hasn’t been brought up to date since ${local("it was started")}. Plug its drive in; it catches up by itself.`,
      };
    case "extra_copy_space":
      return {
        title: "Extra copy drive nearly full",
        text: `The extra copy’s drive has ${value} free, and about ${limit} is waiting to go there. Use a bigger drive: Stop keeping it, then choose the new drive.`,
      };
    case "extra_copy_problems":
      return {
        title: "Files changed on the extra copy",
        text: `${plural(n, "file")} on the extra copy ${one(n, "has", "have")} changed on that drive since ${one(n, "it was", "they were")} copied. Glimmerbox copies ${one(n, "it", "them")} again; if this keeps happening, the drive may be failing.`,
      };
    case "autostart":
      return {
        title: linux("startingWithWindows"),
        text: check.detail === "off_in_windows" ? linux("autostartOffInWindows") : linux("autostartOff"),
      };
    case "relay":
      return {
        title: "Away from home",
        text: `Not connected to the relay since ${local("a while")}, so phones away from home can’t back up. It keeps trying by itself.${present(check.detail) ? ` (${check.detail})` : ""}`,
      };
    case "phone":
      return {
        title: phoneName(check.device_id ?? null),
        text: `Not heard from since ${present(check.since) ? ago(check.since) : "it was paired"}. Open Glimmerbox on it and check it’s on Wi-Fi. An iPhone backs up mostly while the app is open.`,
      };
    case "index_backups":
      return {
        title: "Index backups",
        text: present(check.detail)
          ? `The last backup of the index failed: ${check.detail}. Press Back up now below.`
          : `The newest backup of the index is from ${local("never")}; one is made every day. Press Back up now below.`,
      };
    case "changed_files":
      return {
        title: "Changed files",
        text: `${plural(n, "library file has", "library files have")} changed on disk since ${one(n, "it was", "they were")} backed up. Glimmerbox never changes them, so something else did, or the drive is failing. Their phones keep their own copy unless they freed up space.`,
      };
    case "missing_files":
      return {
        title: "Missing files",
        text: `${plural(n, "library file is", "library files are")} gone from the library’s folders or can’t be read. Glimmerbox never deletes them, so they were moved or deleted outside it, or the drive is failing. Put them back where they were if you can.`,
      };
    case "cloud_sync": {
      const named = present(check.detail) && check.detail !== "a cloud service";
      return {
        title: `Library in ${named ? check.detail : "a synced folder"}`,
        text: cloudSyncWarning(check.detail ?? "a cloud service"),
      };
    }
    case "sleep":
      return { title: "Sleep", text: fill(linux("sleep"), { minutes: plural(n, "minute") }) };
    default:
      // A check this page doesn't know yet: its own word and detail, so it is still seen.
      return { title: check.check, text: check.detail ?? "" };
  }
}

// ---------------------------------------------------------------------------------------------
// The page

export class PhonesView {
  /** @param {import("./app.js").App} app */
  constructor(app) {
    this.app = app;
    /** @type {null | {kind: "name", next: "qr" | "code", typed: string} | {kind: "qr", qrSvg: string, seconds: number,
     *   replacesName: string | null} | {kind: "code", code: string, seconds: number, replacesName: string | null}
     *   | {kind: "done", deviceId: string | null, name: string, pending: boolean}} */
    this.pairing = null;
    this.pairingTimer = null;
    /** Offers shown so far: a poll's answer counts only for the offer it was asked about. */
    this.offersShown = 0;
    /** @type {string | null} */
    this.renaming = null;
    /** @type {string | null} */
    this.confirmingRemove = null;
    this.busy = false;
    this.restoreOpen = false;
    /** @type {import("./api.js").BackupView[]} */
    this.restoreCopies = [];
    /** @type {string | null} */
    this.confirmingRestore = null;
    /** @type {string | null} */
    this.restoreResult = null;
    /** @type {HTMLElement | null} */
    this.restoreHost = null;
    this.detailsOpen = false;

    this.main = h("div", { class: "phones-main" });
    this.side = h("div", { class: "phones-side" });
    this.element = h("section", { class: "page phones-page" }, h("div", { class: "phones-layout" }, this.main, this.side));
  }

  // --- Rebuilding --------------------------------------------------------------------------

  update() {
    this.refillRestoreHost();
    const focused = document.activeElement;
    // Nothing is rebuilt while someone types a phone's new name or whose phone it is.
    if (focused instanceof HTMLInputElement && this.element.contains(focused)) return;
    const status = this.app.data.status;
    if (!status) {
      // The first status is awaited: cards in the page's own shapes stand in.
      swap(
        this.main,
        h("header", { class: "page-head" }, h("div", { class: "page-title" }, h("h1", { text: "Phones" }))),
        h("ul", { class: "phone-list" }, [0, 1].map(() => h("li", { class: "card phone-card" }, placeholderLines("ph-card", [45, 70, 30])))),
      );
      swap(this.side, [0, 1, 2].map(() => h("section", { class: "card side-card" }, placeholderLines("ph-card", [35, 80, 60]))));
      return;
    }
    swap(this.main, ...this.mainColumn(status));
    swap(this.side, ...this.sideColumn(status));
    this.paintCountdown();
  }

  paintCountdown() {
    const span = this.main.querySelector(".countdown");
    const pairing = this.pairing;
    if (span && pairing && (pairing.kind === "qr" || pairing.kind === "code")) span.textContent = countdownText(pairing.seconds);
  }

  /** The button runner: one command at a time, its outcome said, then a forced refresh. */
  async run(command, args, done) {
    if (this.busy) return;
    this.busy = true;
    try {
      await invoke(command, args);
      if (done) toast(done);
    } catch (error) {
      toast(String(error), "error");
    }
    this.busy = false;
    await this.app.refresh();
    this.update();
  }

  // --- The main column ---------------------------------------------------------------------

  mainColumn(status) {
    const connected = isConnected(status);
    // While the store is closed the last known phones stay on the page, dimmed and unchangeable.
    const { devices, kept } = this.app.data.phonesOf(status);
    const head = h(
      "header",
      { class: "page-head" },
      h(
        "div",
        { class: "page-title" },
        h("h1", { text: "Phones" }),
        muted("Each phone backs up its own photos and sees the whole library."),
      ),
      this.pairing === null && connected
        ? h(
            "div",
            { class: "actions" },
            status.relay ? button("Pair with a code", () => this.askName("code")) : null,
            button("Pair a phone", () => this.askName("qr"), "primary"),
          )
        : null,
    );
    return [
      head,
      connected
        ? null
        : h("div", {
            class: "notice warn",
            text: "The library’s drive isn’t connected, so phones can’t be paired or changed until it’s back.",
          }),
      this.pairingPanel(),
      connected && devices.length === 0
        ? h("div", {
            class: "card phones-empty",
            text: "No phones yet. Press “Pair a phone” and scan the code with the Glimmerbox app.",
          })
        : null,
      h(
        "ul",
        { class: "phone-list", attrs: { "aria-label": "Phones" } },
        devices.map((device, index) => this.phoneCard(status, device, index, kept)),
      ),
    ];
  }

  /** @param {boolean} [kept] a phone kept from before the store closed: shown, not changed */
  phoneCard(status, device, index, kept = false) {
    const trusted = isTrusted(device);
    const uploading = (status.active_uploads ?? []).some((u) => u.device_id === device.device_id && u.uploads > 0);
    let state;
    let dot;
    let note = null;
    if (device.integrity === "tampered") {
      state = "Changed outside Glimmerbox: pair it again";
      dot = "bad";
    } else if (device.revoked_at) {
      state = `Removed ${ago(device.revoked_at)}`;
      dot = "off";
    } else if (!device.paired) {
      state = "From an older version: pair it as a replacement";
      dot = "off";
    } else if (device.integrity === "unsigned") {
      state = "Pair it again (as a replacement) to keep backing up";
      dot = "bad";
    } else if (device.pending) {
      state = "Waiting for you to allow it";
      note = "It paired with a 6-digit code. Allow it only if you know whose phone this is.";
      dot = "accent";
    } else if (uploading) {
      state = "Backing up now";
      dot = "accent pulse";
    } else {
      state = device.last_stored_at ? `Backed up ${ago(device.last_stored_at)}` : "Paired: nothing backed up yet";
      dot = "good";
    }
    if (note === null && trusted && (device.platform ?? "").toLowerCase().startsWith("ios")) {
      note = "iPhones back up while the app is open, and now and then while charging. New photos can wait until then.";
    }
    const label = phoneLabel(device);
    const renaming = this.renaming === device.device_id;
    const nameParts = [platformLabel(device.platform)];
    if (device.desktop_name && device.name) nameParts.push(`calls itself “${device.name}”`);
    const nameLine = renaming
      ? this.renameForm(device)
      : h(
          "div",
          { class: "phone-name" },
          h("h3", { text: label, attrs: { title: label } }),
          h("span", { class: "muted", text: nameParts.filter((part) => part !== "").join(" · "), attrs: { title: nameParts.filter((part) => part !== "").join(" · ") } }),
        );

    let actions = [];
    if (trusted && device.pending) {
      actions = [
        button("Allow", () => this.run("allow_device", { deviceId: device.device_id }), "primary"),
        button("Deny", () => this.run("revoke_device", { deviceId: device.device_id }), "danger"),
      ];
    } else if (this.confirmingRemove === device.device_id) {
      actions = [
        h("span", {
          class: "confirm-text",
          text: `Remove ${label}? It stops backing up and can’t see the library. Its photos stay here.`,
        }),
        button(
          "Remove",
          () => {
            this.confirmingRemove = null;
            this.run("revoke_device", { deviceId: device.device_id });
          },
          "danger-solid",
        ),
        button("Keep it", () => {
          this.confirmingRemove = null;
          this.update();
        }),
      ];
    } else if (!renaming) {
      if (device.paired && !device.revoked_at) actions.push(button("Rename", () => this.startRename(device.device_id)));
      if (device.folder) {
        actions.push(button("Open folder", () => this.run("open_folder", { which: "phone", deviceId: device.device_id })));
      }
      actions.push(button("Pair as replacement", () => this.startPairing(device.device_id, null)));
      if (status.relay) actions.push(button("Replace with a code", () => this.startCodePairing(device.device_id, null)));
      if (trusted) {
        actions.push(
          button(
            "Remove",
            () => {
              this.confirmingRemove = device.device_id;
              this.update();
            },
            "danger",
          ),
        );
      }
    }

    // Nothing about a phone can change while the store is closed.
    if (kept) actions = [];
    const classes = ["card", "phone-card", "rise"];
    if (device.pending && trusted) classes.push("pending");
    if (device.revoked_at) classes.push("removed");
    if (kept) classes.push("kept");
    const card = h(
      "li",
      { class: classes.join(" ") },
      h(
        "div",
        { class: "phone-top" },
        h("span", { class: "icon-tile" }, icon("phone", 22)),
        h(
          "div",
          { class: "phone-body" },
          nameLine,
          h("div", { class: "phone-state" }, h("span", { class: `dot ${dot}` }), h("span", { text: state })),
          note ? h("p", { class: "muted small", text: note }) : null,
          device.folder ? h("p", { class: "small", text: `Its photos and videos are in the folder “${device.folder}”.` }) : null,
        ),
        h(
          "div",
          { class: "phone-counts" },
          h("strong", { text: plural(device.stored_assets, "item") }),
          h("span", { class: "muted small", text: bytes(device.stored_bytes) }),
        ),
      ),
      actions.length > 0 ? h("div", { class: "actions secondary" }, actions) : null,
    );
    card.style.animationDelay = `${Math.min(index * CARD_DELAY_MS, CARD_DELAY_MAX_MS)}ms`;
    return card;
  }

  startRename(deviceId) {
    this.renaming = deviceId;
    this.confirmingRemove = null;
    this.update();
    const field = this.main.querySelector(".rename-form input");
    if (field) {
      field.focus();
      field.select();
    }
  }

  renameForm(device) {
    const field = h("input", {
      attrs: {
        type: "text",
        maxlength: PHONE_NAME_MAX,
        "aria-label": "Phone name",
        placeholder: device.name ?? "",
        value: phoneLabel(device),
      },
    });
    const form = h(
      "form",
      { class: "inline-form rename-form" },
      field,
      h("button", { class: "btn primary", type: "submit", text: "Save" }),
      button("Cancel", () => {
        field.blur();
        this.renaming = null;
        this.update();
      }),
    );
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const text = field.value.trim();
      // No name chosen on this PC: the phone's own name serves.
      const name = text === "" || text === device.name ? null : text;
      field.blur();
      this.renaming = null;
      this.run("rename_device", { deviceId: device.device_id, name });
    });
    return h(
      "div",
      { class: "phone-rename" },
      form,
      device.folder ? h("p", { class: "muted small", text: `Its folder keeps the name “${device.folder}”.` }) : null,
    );
  }

  // --- Pairing -----------------------------------------------------------------------------

  /** @param {"qr" | "code"} next */
  askName(next) {
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && this.element.contains(focused)) focused.blur();
    this.stopPoll();
    this.pairing = { kind: "name", next, typed: "" };
    this.update();
    this.main.querySelector(".name-step input")?.focus();
  }

  pairingPanel() {
    const pairing = this.pairing;
    if (pairing === null) return null;
    switch (pairing.kind) {
      case "name":
        return this.nameStep(pairing);
      case "qr":
      case "code":
        return this.offerPanel(pairing);
      case "done":
        return this.donePanel(pairing);
    }
    return null;
  }

  nameStep(pairing) {
    const field = h("input", {
      attrs: {
        type: "text",
        maxlength: PHONE_NAME_MAX,
        "aria-label": "Whose phone is this?",
        placeholder: "For example, Sam’s iPhone",
        value: pairing.typed,
      },
    });
    field.addEventListener("input", () => {
      if (this.pairing === pairing) pairing.typed = field.value;
    });
    const form = h(
      "form",
      { class: "inline-form" },
      field,
      h("button", { class: "btn primary", type: "submit", text: pairing.next === "qr" ? "Show the QR code" : "Show the code" }),
      button("Cancel", () => {
        field.blur();
        this.pairing = null;
        this.update();
      }),
    );
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const name = field.value.trim() || null;
      field.blur();
      if (pairing.next === "qr") this.startPairing(null, name);
      else this.startCodePairing(null, name);
    });
    return h(
      "section",
      { class: "card pair-panel name-step rise", attrs: { "aria-label": "Pair a phone" } },
      h("h2", { text: "Whose phone is this?" }),
      muted(
        "Its photos and videos go in a folder with this name, inside the library. Leave it empty to use the name the phone gives itself.",
      ),
      form,
    );
  }

  offerPanel(pairing) {
    const qr = pairing.kind === "qr";
    const picture = qr
      ? h("img", { class: "qr", attrs: { src: svgDataUrl(pairing.qrSvg), alt: "Pairing QR code", width: 220, height: 220 } })
      : h("div", { class: "big-code", text: codeText(pairing.code) });
    const takesOver = pairing.replacesName ? `It takes over ${pairing.replacesName} and keeps its backups. ` : "";
    return h(
      "section",
      { class: "card pair-panel rise", attrs: { "aria-label": "Pair a phone" } },
      h("div", { class: "pair-picture" }, picture),
      h(
        "div",
        { class: "pair-text" },
        h("h2", { text: qr ? "Scan this with the Glimmerbox app" : "Type this code in the Glimmerbox app" }),
        muted(
          takesOver +
            (qr
              ? "At home, open Glimmerbox on the phone and choose Scan the QR code."
              : "On the phone, choose Enter a 6-digit code. You’ll be asked to allow the phone here."),
        ),
        h(
          "p",
          { class: "small" },
          "Works once, for one phone · ",
          h("span", { class: "countdown" }),
          ". Don’t share or photograph it.",
        ),
        h("div", { class: "actions" }, button("Cancel", () => this.cancelPairing())),
      ),
    );
  }

  donePanel(pairing) {
    const buttons = pairing.pending
      ? [
          button("Allow", () => this.settleJustPaired("allow_device"), "primary"),
          button("Deny", () => this.settleJustPaired("revoke_device"), "danger"),
        ]
      : [
          button(
            "Done",
            () => {
              this.pairing = null;
              this.update();
            },
            "primary",
          ),
          button("Remove it", () => this.settleJustPaired("revoke_device"), "danger"),
        ];
    return h(
      "section",
      { class: "card pair-panel done rise", attrs: { "aria-label": "Pair a phone" } },
      h("h2", { text: pairing.pending ? `${pairing.name} is waiting` : `${pairing.name} just paired` }),
      muted(
        pairing.pending
          ? "It paired with the code and can’t back up yet. Allow it only if it’s the phone you just set up."
          : "If that isn’t the phone you scanned with, remove it now.",
      ),
      h("div", { class: "actions" }, buttons),
    );
  }

  /** @param {string | null} replaces @param {string | null} name */
  async startPairing(replaces, name) {
    let view;
    try {
      view = await invoke("start_pairing", { replaces, name });
    } catch (error) {
      toast(String(error), "error");
      return;
    }
    this.showOffer({ kind: "qr", qrSvg: view.qr_svg, seconds: view.seconds_left, replacesName: view.replaces_name });
  }

  /** @param {string | null} replaces @param {string | null} name */
  async startCodePairing(replaces, name) {
    let view;
    try {
      view = await invoke("start_code_pairing", { replaces, name });
    } catch (error) {
      toast(String(error), "error");
      return;
    }
    this.showOffer({ kind: "code", code: view.code, seconds: view.seconds_left, replacesName: view.replaces_name });
  }

  showOffer(pairing) {
    this.pairing = pairing;
    this.offersShown += 1;
    this.startPoll();
    this.update();
  }

  startPoll() {
    this.stopPoll();
    const offer = this.offersShown;
    // Ticks don't wait for one another; each answer is checked against the offer it was asked for.
    this.pairingTimer = setInterval(() => this.pollPairing(offer), PAIRING_POLL_MS);
  }

  stopPoll() {
    if (this.pairingTimer !== null) clearInterval(this.pairingTimer);
    this.pairingTimer = null;
  }

  /** Whether the panel still shows the offer a poll was asked about, with its timer running. */
  stillShowing(offer) {
    const kind = this.pairing?.kind;
    return this.pairingTimer !== null && this.offersShown === offer && (kind === "qr" || kind === "code");
  }

  async pollPairing(offer) {
    let answer;
    try {
      answer = await invoke("pairing_status");
    } catch (error) {
      // A late failure, after the panel moved on, would close a panel it wasn't asked about.
      if (!this.stillShowing(offer)) return;
      this.stopPoll();
      this.pairing = null;
      toast(String(error), "error");
      this.update();
      return;
    }
    // An answer that took longer than a tick may come back after another one settled the offer:
    // the first "paired" clears it, so later ticks answer "none", which would close the done panel.
    if (!this.stillShowing(offer)) return;
    if (answer.state === "waiting") {
      this.pairing.seconds = answer.seconds_left;
      this.paintCountdown();
      return;
    }
    this.stopPoll();
    if (answer.state === "paired") {
      this.pairing = { kind: "done", deviceId: answer.device_id, name: answer.name ?? "A phone", pending: answer.pending };
      await this.app.refresh();
    } else if (answer.state === "expired") {
      this.pairing = null;
      toast("The pairing code expired. Press “Pair a phone” for a new one.");
    } else {
      this.pairing = null;
    }
    this.update();
  }

  cancelPairing() {
    this.stopPoll();
    this.pairing = null;
    this.update();
    attempt(() => invoke("cancel_pairing"));
  }

  /** Allow, Deny or Remove it in the done panel, for the phone that just paired. */
  settleJustPaired(command) {
    const deviceId = this.pairing?.kind === "done" ? this.pairing.deviceId : null;
    this.pairing = null;
    this.update();
    if (deviceId) this.run(command, { deviceId });
  }

  // --- The side column ---------------------------------------------------------------------

  sideColumn(status) {
    const data = this.app.data;
    return [
      data.health !== null ? this.healthCard(status) : null,
      this.libraryCard(status),
      this.extraCopyCard(status),
      this.backupsCard(status),
      this.awayCard(status),
      this.lookCard(),
      data.appInfo !== null ? this.appSection() : null,
      this.detailsSection(status),
    ];
  }

  // This library

  libraryCard(status) {
    const drive = status.drive;
    const parts = [];
    if (drive?.mount_point) {
      const name = mountName(drive.mount_point);
      parts.push(name === OWN_DISK ? name.charAt(0).toUpperCase() + name.slice(1) : `drive ${name}`);
    }
    if (drive?.filesystem) parts.push(drive.filesystem);
    if (drive?.synced_by) parts.push(`in ${drive.synced_by}`);
    const problems = status.free_up_problems ?? [];
    const link = status.library_link;
    const body = [
      parts.length > 0 ? muted(parts.join(" · ")) : null,
      drive?.warning ? warnNotice(drive.warning) : null,
      problems.length > 0 ? h("div", { class: "notice warn small breakable", text: changedFilesText(problems) }) : null,
    ];
    if (isConnected(status)) {
      const stored = (status.devices ?? []).reduce((sum, device) => sum + device.stored_bytes, 0);
      const freed = status.freed_items ?? 0;
      const previews = status.pc_previews;
      body.push(
        h(
          "div",
          { class: "side-line" },
          h("strong", { text: `${plural(this.app.data.ordered.length, "item")} · ${bytes(stored)}` }),
          present(status.free_bytes) ? h("span", { class: "muted", text: `${bytes(status.free_bytes)} free` }) : null,
        ),
        freed > 0 ? muted(freedText(freed, status.extra_copy)) : null,
        previews && (previews.made > 0 || previews.couldnt > 0) ? muted(previewsText(previews)) : null,
        meter(status.free_bytes, status.total_bytes, "{p} percent of the drive used"),
        h(
          "div",
          { class: "actions" },
          button("Disconnect library", () => this.run("disconnect_library", undefined, "Disconnected. You can eject the drive now.")),
          button("Open folder", () => this.run("open_folder", { which: "library" })),
        ),
        smallMuted("Disconnect before ejecting the drive. Plugging it back in reconnects."),
      );
    } else if (link.state === "away") {
      body.push(
        h(
          "div",
          { class: "notice warn" },
          h("strong", { text: "Drive not connected" }),
          fill(linux("driveAway"), { since: localLabel(link.since) }),
        ),
        h("div", { class: "actions" }, button("Try now", () => this.run("reconnect_library"))),
      );
    } else {
      body.push(
        h("div", {
          class: "notice warn",
          text: link.unplugged ? "Disconnected and unplugged. Plug the drive back in to carry on." : linux("disconnected"),
        }),
        h("div", { class: "actions" }, button("Reconnect", () => this.run("reconnect_library"), "primary")),
      );
    }
    body.push(
      h(
        "div",
        { class: "actions secondary" },
        button("Open another library…", () => this.chooseLibrary(false)),
        button("New library…", () => this.chooseLibrary(true)),
      ),
    );
    return sideCard("library-card", cardHead("drive", "This library", status.library_path), body);
  }

  /** @param {boolean} create */
  async chooseLibrary(create) {
    if (this.busy) return;
    this.busy = true;
    try {
      await pickLibrary(create);
    } catch (error) {
      toast(String(error), "error");
    }
    this.busy = false;
    await this.app.refresh();
    this.update();
  }

  // Extra copy

  extraCopyCard(status) {
    const copy = status.extra_copy;
    const freed = status.freed_items ?? 0;
    if (!copy) {
      return sideCard(
        "copy-card",
        cardHead("copy", "Extra copy", "Not kept yet"),
        muted(
          "Keep a second copy of every photo and video on another drive, such as a USB drive. Glimmerbox keeps it up to date by itself whenever that drive is plugged in, and checks every file it copies.",
        ),
        freed > 0
          ? warnNotice(
              `${plural(freed, "item is", "items are")} only on this PC. An extra copy keeps ${one(freed, "it", "them")} safe if this PC’s drive fails.`,
            )
          : null,
        h("div", { class: "actions" }, button("Keep an extra copy…", () => this.run("choose_extra_copy"), "primary")),
      );
    }
    const words = copyStateWords(copy);
    const stateLine = [h("strong", { text: words.title }), present(words.detail) ? ` · ${words.detail}` : null];
    const warn = copy.state === "problem" || copy.state === "away";
    const body = [
      warn ? h("div", { class: "notice warn small" }, stateLine) : h("p", { class: "small" }, stateLine),
      (copy.filesystem ?? "").toLowerCase() === "exfat"
        ? warnNotice(
            "This drive is formatted as exFAT, which is more easily damaged if it’s pulled out while copying. Press Eject before unplugging it.",
          )
        : null,
    ];
    if (copy.connected) {
      body.push(
        h(
          "div",
          { class: "side-line" },
          h("strong", { text: `${copy.files_on_copy.toLocaleString()} of ${plural(copy.files_in_library, "file")}` }),
          present(copy.free_bytes) ? h("span", { class: "muted", text: `${bytes(copy.free_bytes)} free` }) : null,
        ),
        meter(copy.free_bytes, copy.total_bytes, "{p} percent of the copy’s drive used"),
        h(
          "div",
          { class: "actions" },
          button("Copy now", () => this.run("extra_copy_now", undefined, "Copying now.")),
          copy.state === "ejected" ? null : button("Eject", () => this.run("eject_extra_copy", undefined, linux("copyEjectDone"))),
          button("Open folder", () => this.run("open_folder", { which: "extra_copy" })),
        ),
      );
    }
    body.push(h("div", { class: "actions secondary" }, button("Stop keeping it…", () => this.askStopCopy(), "quiet")));
    return sideCard("copy-card", cardHead("copy", "Extra copy", copy.root), body);
  }

  askStopCopy() {
    modal("Stop keeping the extra copy?", (body, close) => {
      body.append(
        h("p", { text: "Glimmerbox stops bringing it up to date. The files already on the drive stay there." }),
        h("p", {
          class: "muted",
          text: "Choosing the same drive again later carries on from what’s there, without copying it all again.",
        }),
        h(
          "div",
          { class: "modal-actions" },
          button("Cancel", close),
          button(
            "Stop keeping it",
            () => {
              close();
              this.run("stop_extra_copy", undefined, "No longer keeping an extra copy.");
            },
            "danger-solid",
          ),
        ),
      );
    });
  }

  // Index backups

  backupsCard(status) {
    const backups = status.index_backups;
    const body = [];
    if (backups) {
      body.push(
        muted(
          backups.newest
            ? `Newest checked copy ${ago(backups.newest.made_at)}. ${plural(backups.copies, "copy", "copies")}, on the drive and on this PC.`
            : "No copy yet.",
        ),
      );
      if (backups.last_error) body.push(warnNotice(`The last backup failed: ${backups.last_error}`));
      if (backups.removed_phones_problem) {
        body.push(warnNotice(`The list of removed phones can’t be trusted: ${backups.removed_phones_problem}`));
      }
      if (backups.removals_reapplied > 0) {
        body.push(warnNotice(`${plural(backups.removals_reapplied, "phone")} removed again at startup: the index had lost the removal.`));
      }
      if (backups.removed_items_problem) {
        body.push(warnNotice(`The list of removed items can’t be trusted: ${backups.removed_items_problem}`));
      }
      if (backups.items_removed_again > 0) {
        body.push(
          warnNotice(
            `${plural(backups.items_removed_again, "item")} removed from the library again at startup: the index had lost the removal.`,
          ),
        );
      }
    }
    body.push(
      h(
        "div",
        { class: "actions" },
        status.state === "running" ? button("Back up now", () => this.run("back_up_index_now", undefined, "The index is backed up.")) : null,
        this.restoreOpen
          ? button("Hide copies", () => {
              this.restoreOpen = false;
              this.update();
            })
          : button("Restore…", () => this.openRestore()),
      ),
      this.restoreResult !== null ? h("div", { class: "notice restore-result", text: this.restoreResult }) : null,
      this.restoreOpen ? this.restoreList() : null,
    );
    return sideCard("backups-card", h("h2", { class: "card-title", text: "Index backups" }), body);
  }

  restoreList() {
    const copies = this.restoreCopies;
    const intro = h("p", {
      class: "small",
      text: "Choose the copy to go back to. The current index is set aside, not deleted. Photos stored since are added back, and phones removed since stay removed. Backups stop for the few seconds it takes.",
    });
    if (copies.length === 0) {
      return h("div", { class: "restore-list" }, intro, muted("There are no copies of this library’s index yet."));
    }
    const rows = copies.map((copy) => {
      const key = `${copy.location}/${copy.name}`;
      const contents = copy.summary ? plural(copy.summary.stored_items, "item") : `can’t be read: ${copy.problem ?? "?"}`;
      const place = copy.location === "library" ? "on the library drive" : "on this PC";
      let action = null;
      if (copy.summary) {
        action =
          this.confirmingRestore === key
            ? button("Really restore?", () => this.restore(copy), "danger-solid")
            : button("Restore", () => {
                this.confirmingRestore = key;
                this.update();
              });
      }
      return h(
        "li",
        { class: "restore-row" },
        h(
          "div",
          { class: "restore-row-text" },
          h("strong", { text: localLabel(copy.made_at) }),
          h("div", { class: "small muted", text: [backupKindText(copy.kind), place, contents].join(" · ") }),
        ),
        action,
      );
    });
    return h("div", { class: "restore-list" }, intro, h("ul", { class: "restore-rows" }, rows));
  }

  async openRestore() {
    let copies;
    try {
      copies = await invoke("index_backups");
    } catch (error) {
      toast(String(error), "error");
      return;
    }
    this.restoreCopies = copies;
    this.restoreOpen = true;
    this.confirmingRestore = null;
    this.update();
  }

  /** @param {HTMLElement} host */
  attachRestore(host) {
    this.restoreHost = host;
    this.refillRestoreHost();
  }

  refillRestoreHost() {
    const host = this.restoreHost;
    if (!host || !host.isConnected) return;
    swap(
      host,
      this.restoreResult !== null ? h("div", { class: "notice restore-result", text: this.restoreResult }) : null,
      this.restoreOpen ? this.restoreList() : null,
    );
  }

  /** @param {import("./api.js").BackupView} copy */
  async restore(copy) {
    this.confirmingRestore = null;
    this.restoreResult = "Restoring… backups are paused for a moment.";
    this.update();
    try {
      const view = await invoke("restore_index", { name: copy.name, location: copy.location });
      this.restoreResult = restoreWords(copy, view);
      this.restoreOpen = false;
      // The restored index records the files stored since under new keys, with change numbers
      // that may well be above the copy's own: only a copy read again from 0 matches it.
      this.app.data.reset();
    } catch (error) {
      this.restoreResult = String(error);
    }
    await this.app.refresh();
    this.update();
  }

  // Health

  healthCard(status) {
    const data = this.app.data;
    // While the library isn't linked nothing can be called fine: the drive's own note shows
    // too, and the summary says what is the matter.
    const linked = isConnected(status);
    const shown = (data.health ?? []).filter(
      (check) =>
        check.level === "act" ||
        (check.level === "note" && (check.check !== "library_drive" || !linked) && check.check !== "relay"),
    );
    const acts = shown.filter((check) => check.level === "act").length;
    const unlinked = status.library_link?.state === "disconnected" ? "Library disconnected" : "Library drive not connected";
    const summary =
      acts > 0
        ? `${plural(acts, "thing")} to look at`
        : !linked
          ? unlinked
          : shown.length > 0
            ? "Fine, with a note"
            : "Everything’s fine";
    const phoneName = (deviceId) => data.phoneName(deviceId);
    const list =
      shown.length > 0
        ? h(
            "ul",
            { class: "health-list" },
            shown.map((check) => {
              const words = healthWords(check, phoneName);
              return h(
                "li",
                { class: `health-item ${check.level}` },
                h("span", { class: `dot ${check.level === "act" ? "bad" : "off"}` }),
                h(
                  "div",
                  { class: "health-text" },
                  h("strong", { text: words.title }),
                  words.text ? h("p", { class: "small muted", text: words.text }) : null,
                  this.healthAction(check, status),
                ),
              );
            }),
          )
        : linked
          ? smallMuted("The drive, free space, the home network, the firewall, the relay, every phone and the index backups all look right.")
          : smallMuted("Phones keep their photos and wait until the library’s drive is back.");
    return sideCard(
      `health-card${acts > 0 ? " needs" : ""}`,
      cardHead(acts > 0 ? "sun" : linked ? "check" : "drive", "Health", summary),
      list,
      h(
        "div",
        { class: "health-foot" },
        button("Check again", () => {
          data.healthAt = 0;
          this.app.refresh();
        }),
        data.healthAt !== 0 ? h("span", { class: "small muted", text: `Checked ${ago(new Date(data.healthAt).toISOString())}` }) : null,
      ),
    );
  }

  healthAction(check, status) {
    switch (check.check) {
      case "firewall":
        return button("Let phones in", () => this.allowThroughFirewall(), "primary");
      case "changed_files":
      case "missing_files":
        return (status.extra_copy?.can_put_back ?? 0) > 0 ? button("Put back from the extra copy", () => this.putBack(), "primary") : null;
      case "autostart":
        return button(linux("startWithWindows"), () =>
          this.run("set_start_with_windows", { on: true }, linux("autostartDone")),
        );
      default:
        return null;
    }
  }

  /** Runs a health button's command, then reads the checks again at once. */
  async healthFix(action) {
    if (this.busy) return;
    this.busy = true;
    try {
      await action();
    } catch (error) {
      toast(String(error), "error");
    }
    this.busy = false;
    this.app.data.healthAt = 0;
    await this.app.refresh();
    this.update();
  }

  allowThroughFirewall() {
    return this.healthFix(async () => {
      const added = await invoke("allow_through_firewall");
      if (added) toast("Phones on your home network can reach Glimmerbox now.");
      else toast(linux("firewallRefused"), "error");
    });
  }

  putBack() {
    return this.healthFix(async () => {
      const result = await invoke("put_back_from_extra_copy");
      const n = result.put_back;
      const m = result.not_possible;
      if (m > 0) {
        toast(`Put back ${plural(n, "file")}. ${plural(m, "file")} on the copy ${one(m, "wasn’t", "weren’t")} intact either.`, "error");
      } else {
        toast(
          `Put back ${plural(n, "file")} from the extra copy. The bad ${one(n, "one is", "ones are")} kept aside in the library, not deleted.`,
        );
      }
    });
  }

  // Away from home, the look, the app, details

  awayCard(status) {
    const relay = status.relay;
    let line;
    if (!relay) {
      line = muted("Off: phones back up at home only.");
    } else if (relay.state === "connected") {
      line = h(
        "p",
        { class: "relay-line" },
        h("span", { class: "dot" }),
        h("strong", { text: "Connected. " }),
        "Phones can back up and browse from anywhere, end-to-end encrypted.",
      );
    } else {
      line = h(
        "p",
        { class: "relay-line" },
        h("span", { class: "dot accent pulse" }),
        h("strong", { text: "Connecting… " }),
        relay.last_error ?? "",
      );
    }
    let account = null;
    if (relay) {
      account = status.account_email
        ? smallMuted(`Your account: ${status.account_email}`)
        : [
            smallMuted(
              "Sign up with your email address so this library keeps its away-from-home address, even if you move it to a new PC. There’s no password: Glimmerbox emails you a code.",
            ),
            h("div", { class: "actions" }, button("Sign up…", () => this.signUpDialog(), "primary")),
          ];
    }
    return sideCard("away-card", h("h2", { class: "card-title", text: "Away from home" }), line, account);
  }

  signUpDialog() {
    modal("Sign up", (body, close) => {
      body.append(
        h("p", { class: "small muted", text: SIGN_UP_PRIVACY }),
        signUpForm(async (created) => {
          close();
          toast(created ? "Signed up. This library is on your new account." : "Signed in. This library is on your account.");
          await this.app.refresh();
          this.update();
        }),
        h("div", { class: "modal-actions" }, button("Cancel", close)),
      );
    });
  }

  lookCard() {
    const current = savedTheme();
    const segment = (label, theme, title) =>
      h("button", {
        class: theme === current ? "segment on" : "segment",
        type: "button",
        text: label,
        attrs: { title, "aria-pressed": theme === current ? "true" : "false" },
        onClick: () => {
          applyTheme(theme);
          this.update();
        },
      });
    return sideCard(
      "look-card",
      h("h2", { class: "card-title", text: "Look" }),
      h(
        "div",
        { class: "segments", attrs: { role: "group", "aria-label": "Light or dark" } },
        segment("Auto", "system", linux("lookAuto")),
        segment("Light", "light", "Light"),
        segment("Dark", "dark", "Dark"),
      ),
      smallMuted(linux("lookAutoHint")),
    );
  }

  /** Two segments of which one is marked; pressing the marked one does nothing. */
  segmentPair(label, left, right, leftOn, onPress) {
    const segment = (text, on, value) =>
      h("button", {
        class: on ? "segment on" : "segment",
        type: "button",
        text,
        attrs: { "aria-pressed": on ? "true" : "false" },
        onClick: () => {
          if (!on) onPress(value);
        },
      });
    return h(
      "div",
      { class: "segments", attrs: { role: "group", "aria-label": label } },
      segment(left, leftOn, true),
      segment(right, !leftOn, false),
    );
  }

  appSection() {
    const data = this.app.data;
    const info = data.appInfo;
    const updates = data.updates;
    let version = `Version ${info.version}`;
    if (!info.release) version = `Version ${info.version}, dev build`;
    else if (updates?.last_update && updates.last_update.to === info.version) {
      version = `Version ${info.version}, updated ${localLabel(updates.last_update.at)}`;
    }
    const parts = [h("h2", { class: "card-title", text: "Glimmerbox" }), smallMuted(version)];
    if (updates && updates.release) parts.push(this.updateParts(updates));
    if (info.start_with_windows !== null && info.start_with_windows !== undefined) {
      const start = info.start_with_windows;
      parts.push(
        h("div", { class: "field-label", text: linux("startWithWindows") }),
        this.segmentPair(linux("startWithWindows"), "On", "Off", start === "on", (on) => this.run("set_start_with_windows", { on })),
        smallMuted(
          start === "off_in_windows"
            ? linux("startOffInWindows")
            : "Starts in the tray when you sign in, so phones can back up after the PC restarts.",
        ),
      );
    }
    return sideCard("app-card", parts);
  }

  /** @param {import("./api.js").UpdateView} updates */
  updateParts(updates) {
    let line;
    if (updates.ready && updates.auto) {
      line = `Version ${updates.ready} is ready. It installs by itself when the PC is quiet${updates.waiting_for ? `: waiting, because ${updates.waiting_for}` : ""}.`;
    } else if (updates.ready) {
      line = `Version ${updates.ready} is ready to install.`;
    } else if (updates.checking) {
      line = "Checking for updates…";
    } else if (updates.checked_at && !updates.error) {
      // Beside a failed check (its notice below) nothing is known to be up to date.
      line = `Up to date. Checked ${ago(updates.checked_at)}.`;
    } else {
      line = "Checks for updates every few hours.";
    }
    return [
      h("div", { class: "field-label", text: "Updates" }),
      smallMuted(line),
      updates.error ? warnNotice(updates.error) : null,
      h(
        "div",
        { class: "actions" },
        updates.ready
          ? button(
              "Install now",
              () => this.run("install_update_now", undefined, "Updating: Glimmerbox closes and opens again in about 10 seconds."),
              "primary",
            )
          : button("Check now", () => this.checkForUpdate()),
      ),
      this.segmentPair("Updates", "By itself", "When I say", updates.auto, (on) => this.run("set_auto_update", { on })),
      smallMuted(
        updates.auto
          ? "Installs when no phone is backing up and nobody is using the PC. Phones carry on afterwards."
          : "New versions wait here for Install now.",
      ),
    ];
  }

  async checkForUpdate() {
    if (this.busy) return;
    this.busy = true;
    try {
      this.app.data.updates = await invoke("check_for_update");
    } catch (error) {
      toast(String(error), "error");
    }
    this.busy = false;
    this.update();
  }

  detailsSection(status) {
    const row = (label, value) => [h("dt", { class: "muted", text: label }), h("dd", { text: value })];
    const details = h(
      "details",
      { class: "card side-card details-card" },
      h("summary", { text: "Details for troubleshooting" }),
      h(
        "dl",
        { class: "details-list" },
        row("Phone address at home", status.phone_url ?? "no network address found"),
        row("Announced on the network", status.mdns_name ? `as “${status.mdns_name}”` : `not announced: ${status.mdns_error ?? "?"}`),
        row("Library ID", status.library_id ?? "?"),
        status.relay ? row("Relay", status.relay.origin) : null,
      ),
      h("div", { class: "actions" }, button("Phone logs folder", () => this.run("open_folder", { which: "logs" }))),
    );
    details.open = this.detailsOpen;
    details.addEventListener("toggle", () => {
      this.detailsOpen = details.open;
    });
    return details;
  }
}
