// The small functions every page draws with: elements, rebuilding a container without flicker,
// buttons, icons, the wording of sizes, counts and times, the light or dark look, the passing
// message, a modal dialog, and running a command with its failure shown.
//
// Text from the library (names, file names, paths, error texts) is always set as text, never
// as markup; the only markup written here is the fixed icon drawings, built element by element.

// ---------------------------------------------------------------------------------------------
// The window's own texts where the words for Windows read differently here. Each row keeps the
// text's shape; the code shows the `linux` text. The page modules add their rows.

export const LINUX_TEXTS = {
  otherPcKeys: {
    windows:
      "Its photos, videos and albums are all here. Its keys belong to the PC, or the Windows user, that set it up, so Glimmerbox makes new ones for this PC. Then each phone scans a new pairing code once. Nothing is uploaded again.",
    linux:
      "Its photos, videos and albums are all here. Its keys belong to the PC, or the user account, that set it up, so Glimmerbox makes new ones for this PC. Then each phone scans a new pairing code once. Nothing is uploaded again.",
  },
  waitingDrive: {
    windows: "Glimmerbox opens it as soon as the drive is plugged in, under any drive letter.",
    linux: "Glimmerbox opens it as soon as the drive is plugged in, wherever it’s mounted.",
  },
  startWithWindows: {
    windows: "Start with Windows",
    linux: "Start at login",
  },
  // The health row's heading, told apart from the button that mends it.
  startingWithWindows: {
    windows: "Starting with Windows",
    linux: "Starting at login",
  },
  newLibraryDrives: {
    windows: "A new library needs an empty folder. NTFS drives are best; FAT32 and network folders can’t be used.",
    linux: "A new library needs an empty folder. Drives formatted as ext4, btrfs, XFS or NTFS are best; FAT32 and network folders can’t be used.",
  },
  // The Phones & library page. A word in braces is filled in by the page.
  previewsCouldnt: {
    windows: "{items} Windows can’t show {keep} a plain tile; {open} in another app.",
    linux: "{items} this PC can’t show {keep} a plain tile; {open} in another app.",
  },
  driveAway: {
    windows: " since {since}. Glimmerbox carries on by itself when it’s plugged back in, under any drive letter.",
    linux: " since {since}. Glimmerbox carries on by itself when it’s plugged back in, wherever it’s mounted.",
  },
  disconnected: {
    windows:
      "Disconnected: you can eject the drive now (eject it in Windows first). It reconnects when you plug it back in.",
    linux:
      "Disconnected: you can eject the drive now (eject it in the file manager first). It reconnects when you plug it back in.",
  },
  copyEjectDone: {
    windows: "Stopped. Eject the drive in Windows, then unplug it.",
    linux: "Stopped. Eject the drive in the file manager, then unplug it.",
  },
  copyEjected: {
    windows: "you can remove the drive now (eject it in Windows first). Plugging it back in carries on.",
    linux: "you can remove the drive now (eject it in the file manager first). Plugging it back in carries on.",
  },
  copyAway: {
    windows: "Plug it in and the copy catches up by itself, under any drive letter.",
    linux: "Plug it in and the copy catches up by itself, wherever it’s mounted.",
  },
  autostartOffInWindows: {
    windows:
      "Glimmerbox is turned off in Windows’ Startup settings, so after a restart phones wait until someone opens it. Start with Windows turns it back on.",
    linux:
      "Glimmerbox is turned off in the desktop’s startup settings, so after a restart phones wait until someone opens it. Start at login turns it back on.",
  },
  autostartOff: {
    windows: "Glimmerbox doesn’t start when you sign in to Windows, so after a restart phones wait until someone opens it.",
    linux: "Glimmerbox doesn’t start when you log in to this PC, so after a restart phones wait until someone opens it.",
  },
  autostartDone: {
    windows: "Glimmerbox will start when you sign in to Windows.",
    linux: "Glimmerbox will start when you log in to this PC.",
  },
  sleep: {
    windows:
      "This PC sleeps after {minutes} without use. Phones back up only while it’s awake (it stays awake while files arrive). To back up through the night, set Sleep to later or Never in Windows Settings › System › Power.",
    linux:
      "This PC sleeps after {minutes} without use. Phones back up only while it’s awake (it stays awake while files arrive). To back up through the night, set Sleep to later or Never in the system’s power settings.",
  },
  firewallRefused: {
    windows: "Nothing changed: Windows wasn’t given permission.",
    linux: "Nothing changed: the system wasn’t given permission.",
  },
  lookAuto: {
    windows: "Light or dark, as Windows is set",
    linux: "Light or dark, as the system is set",
  },
  lookAutoHint: {
    windows: "Auto follows Windows’ light or dark setting.",
    linux: "Auto follows the system’s light or dark setting.",
  },
  startOffInWindows: {
    windows: "Turned off in Windows’ Startup settings. Choosing On here turns it back on.",
    linux: "Turned off in the desktop’s startup settings. Choosing On here turns it back on.",
  },
  driveWasAt: {
    windows: "It was {drive} last time; any letter works.",
    linux: "It was {drive} last time; any mount point works.",
  },
  anyDrive: {
    windows: "Any drive letter works.",
    linux: "Any mount point works.",
  },
  hevcPlayers: {
    windows:
      "Installing a player such as VLC, or Microsoft’s HEVC Video Extensions, fixes it. The file itself is safe and complete.",
    linux:
      "Installing a player such as VLC, or the system’s HEVC codecs, fixes it. The file itself is safe and complete.",
  },
};

// Texts that name Windows in their very first word: reworded from the start, in the same shape.
export const LINUX_TEXTS_FROM_START = {
  networkPublic: {
    windows:
      "Windows calls “{network}” a Public network, and its firewall keeps phones out on Public networks, so phones at home go through the relay instead, which is slower. If it’s your home’s network, open it in Windows Settings › Network & internet and choose Private.",
    linux:
      "This PC calls “{network}” a public network, and its firewall keeps phones out on public networks, so phones at home go through the relay instead, which is slower. If it’s your home’s network, open it in the system’s network settings and mark it as a home network.",
  },
  networkPublicAllowed: {
    windows:
      "Windows calls “{network}” a Public network. Glimmerbox is allowed through the firewall anyway, so phones at home reach it. If it’s your home’s network, Private suits it better (Windows Settings › Network & internet).",
    linux:
      "This PC calls “{network}” a public network. Glimmerbox is allowed through the firewall anyway, so phones at home reach it. If it’s your home’s network, a home network suits it better (the system’s network settings).",
  },
  firewallBlocks: {
    windows:
      "Windows’ firewall blocks Glimmerbox on this network, so phones at home can’t reach it and go through the relay instead, which is slower. Let phones in adds a rule that allows it (Windows asks for permission first). If it still says this, a rule that blocks Glimmerbox wins: remove it in Windows Security › Firewall & network protection › Allow an app through firewall.",
    linux:
      "This PC’s firewall blocks Glimmerbox on this network, so phones at home can’t reach it and go through the relay instead, which is slower. Let phones in adds a rule that allows it (the system asks for permission first). If it still says this, a rule that blocks Glimmerbox wins: remove it in the firewall’s own settings.",
  },
  firewallNoRule: {
    windows:
      "Windows’ firewall has no rule for Glimmerbox on this network, so phones at home may not reach it and go through the relay instead, which is slower. Let phones in adds one (Windows asks for permission first).",
    linux:
      "This PC’s firewall has no rule for Glimmerbox on this network, so phones at home may not reach it and go through the relay instead, which is slower. Let phones in adds one (the system asks for permission first).",
  },
};

/** The words for the root file system as a library's drive: there is no letter to name. */
export const OWN_DISK = "this PC’s own disk";

/**
 * A library drive's mount point as the window names it: without a final separator, and the
 * root file system as this PC's own disk.
 * @param {string} mount
 */
export function mountName(mount) {
  const trimmed = mount.replace(/[\\/]+$/, "");
  return trimmed === "" ? OWN_DISK : trimmed;
}

// ---------------------------------------------------------------------------------------------
// Elements

const SVG_NS = "http://www.w3.org/2000/svg";

function appendChildren(parent, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendChildren(parent, child);
    else if (child instanceof Node) parent.append(child);
    else parent.append(document.createTextNode(String(child)));
  }
}

/**
 * A new element.
 * @param {string} tag
 * @param {{class?: string, text?: string, attrs?: Record<string, string>, onClick?: (e: Event) => void,
 *   hidden?: boolean, disabled?: boolean, type?: string}} [props]
 * @param {...any} children nodes or texts; null, undefined and false are skipped
 */
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  if (props.class) el.className = props.class;
  if (props.text !== undefined && props.text !== null) el.textContent = String(props.text);
  if (props.attrs) {
    for (const [name, value] of Object.entries(props.attrs)) el.setAttribute(name, String(value));
  }
  if (props.onClick) el.addEventListener("click", props.onClick);
  if (props.hidden) el.hidden = true;
  if (props.disabled !== undefined && "disabled" in el) el.disabled = Boolean(props.disabled);
  if (props.type) el.setAttribute("type", props.type);
  appendChildren(el, children);
  return el;
}

/** @type {WeakMap<Element, string>} */
const swapped = new WeakMap();

function markupOf(children) {
  let text = "";
  const add = (child) => {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) child.forEach(add);
    else if (child instanceof Element) text += child.outerHTML;
    else if (child instanceof Node) text += child.textContent;
    else text += String(child);
  };
  children.forEach(add);
  return text;
}

/**
 * Replaces the container's children only when their markup differs from what it was last
 * given, so that a rebuild after every poll restarts no animation and drops no hover.
 * @returns {boolean} whether anything was replaced
 */
export function swap(parent, ...children) {
  const markup = markupOf(children);
  if (swapped.get(parent) === markup) return false;
  swapped.set(parent, markup);
  parent.replaceChildren();
  appendChildren(parent, children);
  return true;
}

/**
 * Takes the container's present children as what it was last given, after a change made in
 * place that draws exactly what a rebuild would: the next `swap` with that markup then leaves
 * the container alone.
 */
export function keepSwapped(parent) {
  swapped.set(parent, markupOf([...parent.childNodes]));
}

/** How long a page's cards may rise in after it is opened. */
const SETTLE_MS = 1200;
/** @type {WeakMap<Element, number>} */
const settleTimers = new WeakMap();

/** Lets a page's cards rise in once per opening, not again when it is rebuilt while open. */
export function entrance(page) {
  page.classList.remove("settled");
  const pending = settleTimers.get(page);
  if (pending !== undefined) clearTimeout(pending);
  settleTimers.set(
    page,
    setTimeout(() => {
      settleTimers.delete(page);
      page.classList.add("settled");
    }, SETTLE_MS),
  );
}

/** An SVG text as a `data:` address, its UTF-8 bytes in Base64. */
export function svgDataUrl(svg) {
  const data = new TextEncoder().encode(svg);
  let binary = "";
  for (let at = 0; at < data.length; at += 0x8000) binary += String.fromCharCode(...data.subarray(at, at + 0x8000));
  return `data:image/svg+xml;base64,${btoa(binary)}`;
}

/** The share used, in percent to one decimal place and at least 1, as a CSS width. */
export function meterWidth(used, total) {
  const share = Math.round((used / total) * 1000) / 10;
  return `${Math.max(1, share)}%`;
}

/**
 * @param {string} label
 * @param {() => void} onClick
 * @param {"primary" | "danger" | "danger-solid" | "quiet"} [kind]
 */
export function button(label, onClick, kind) {
  return h("button", {
    class: kind ? `btn ${kind}` : "btn",
    type: "button",
    text: label,
    onClick: () => onClick(),
  });
}

/** The content of a tile that has no thumbnail. */
export function plainTile(mediaType, name, iconSize = 28) {
  const parts = [icon(mediaType === "video" ? "video" : "photo", iconSize)];
  if (name === undefined || name === null) {
    parts.push(h("span", { text: "No preview yet" }));
  } else {
    parts.push(h("span", { class: "tile-name", text: name, attrs: { title: name } }));
    parts.push(h("span", { class: "tile-open" }, icon("external", 12), "Open"));
  }
  return parts;
}

// ---------------------------------------------------------------------------------------------
// Icons: 24 units square, stroked at width 2. Each drawing is a list of [tag, attributes].

const FILLED = { fill: "currentColor" };
const ICONS = {
  grid: [
    ["rect", { x: 3, y: 3, width: 7, height: 7, rx: 2 }],
    ["rect", { x: 14, y: 3, width: 7, height: 7, rx: 2 }],
    ["rect", { x: 3, y: 14, width: 7, height: 7, rx: 2 }],
    ["rect", { x: 14, y: 14, width: 7, height: 7, rx: 2 }],
  ],
  albums: [
    ["rect", { x: 3, y: 7, width: 14, height: 14, rx: 2.5 }],
    ["path", { d: "M7 3h11a3 3 0 0 1 3 3v11" }],
  ],
  phone: [
    ["rect", { x: 6, y: 2, width: 12, height: 20, rx: 3 }],
    ["path", { d: "M10.5 18h3" }],
  ],
  drive: [
    ["rect", { x: 2, y: 6, width: 20, height: 12, rx: 3 }],
    ["path", { d: "M6 12h6" }],
    ["circle", { cx: 17, cy: 12, r: 1.2, ...FILLED }],
  ],
  copy: [
    ["rect", { x: 8, y: 8, width: 13, height: 13, rx: 2.5 }],
    ["path", { d: "M16 8V5.5A2.5 2.5 0 0 0 13.5 3h-8A2.5 2.5 0 0 0 3 5.5v8A2.5 2.5 0 0 0 5.5 16H8" }],
    ["path", { d: "M11 17h4" }],
    ["circle", { cx: 18, cy: 17, r: 1, ...FILLED }],
  ],
  back: [["path", { d: "M15 18l-6-6 6-6" }]],
  next: [["path", { d: "M9 18l6-6-6-6" }]],
  close: [["path", { d: "M6 6l12 12M18 6L6 18" }]],
  check: [["path", { d: "M5 12.5l4.5 4.5L19 7" }]],
  plus: [["path", { d: "M12 5v14M5 12h14" }]],
  play: [["path", { d: "M8 5.5v13l10.5-6.5z", ...FILLED }]],
  live: [
    ["circle", { cx: 12, cy: 12, r: 3.5, ...FILLED }],
    ["circle", { cx: 12, cy: 12, r: 9, "stroke-dasharray": "2.6 2.6" }],
  ],
  photo: [
    ["rect", { x: 3, y: 5, width: 18, height: 14, rx: 2.5 }],
    ["path", { d: "M3.5 17l5-5 4 4 2.5-2.5 5.5 5.5" }],
    ["circle", { cx: 16, cy: 9.5, r: 1.6 }],
  ],
  video: [
    ["rect", { x: 2.5, y: 6, width: 13, height: 12, rx: 2.5 }],
    ["path", { d: "M15.5 10.5l6-3.5v10l-6-3.5z" }],
  ],
  folder: [["path", { d: "M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" }]],
  external: [
    ["path", { d: "M14 4h6v6M20 4l-9 9" }],
    ["path", { d: "M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" }],
  ],
  select: [
    ["rect", { x: 3, y: 3, width: 18, height: 18, rx: 4 }],
    ["path", { d: "M8 12.5l3 3 5-6" }],
  ],
  trash: [
    ["path", { d: "M4 7h16" }],
    ["path", { d: "M9.5 7V4.5h5V7" }],
    ["path", { d: "M6 7l1 13h10l1-13" }],
    ["path", { d: "M10 11v5M14 11v5" }],
  ],
  restore: [
    ["path", { d: "M4.5 9.5A8 8 0 1 1 4 13" }],
    ["path", { d: "M4 4.5v5h5" }],
  ],
  key: [
    ["circle", { cx: 12, cy: 9.5, r: 3.5, ...FILLED }],
    ["path", { d: "M10.6 11.5h2.8l1.1 7h-5z", ...FILLED }],
  ],
  sun: [
    ["circle", { cx: 12, cy: 12, r: 4 }],
    ["path", { d: "M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" }],
  ],
};

/** An inline drawing, hidden from assistive technology; an unlisted name draws nothing. */
export function icon(name, size = 20) {
  const svg = document.createElementNS(SVG_NS, "svg");
  const attrs = {
    width: size,
    height: size,
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": 2,
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    "aria-hidden": "true",
    focusable: "false",
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, String(v));
  svg.setAttribute("class", "icon");
  for (const [tag, shape] of ICONS[name] ?? []) {
    const el = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(shape)) el.setAttribute(k, String(v));
    svg.append(el);
  }
  return svg;
}

// ---------------------------------------------------------------------------------------------
// Wording. Digits are always written the en-GB way, whatever the web view's default locale.

const GROUPED = new Intl.NumberFormat("en-GB");
// Grouping only from five digits: a size just below the next unit reads "1000 KB".
const SIZE_0 = new Intl.NumberFormat("en-GB", { useGrouping: "min2", maximumFractionDigits: 0 });
const SIZE_1 = new Intl.NumberFormat("en-GB", {
  useGrouping: "min2",
  minimumFractionDigits: 1,
  maximumFractionDigits: 1,
});
const SIZE_2 = new Intl.NumberFormat("en-GB", {
  useGrouping: "min2",
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

/** Sizes in decimal units. */
export function bytes(count) {
  if (count >= 1e12) return `${SIZE_2.format(count / 1e12)} TB`;
  if (count >= 1e9) return `${SIZE_1.format(count / 1e9)} GB`;
  if (count >= 1e6) return `${SIZE_1.format(count / 1e6)} MB`;
  if (count >= 1000) return `${SIZE_0.format(Math.round(count / 1000))} KB`;
  return `${SIZE_0.format(count)} bytes`;
}

/** "1 item", "3,639 items". */
export function plural(count, one, many = `${one}s`) {
  return `${GROUPED.format(count)} ${count === 1 ? one : many}`;
}

const two = (n) => String(n).padStart(2, "0");

/** A video's length: "0:42", "2:15", "1:02:03". */
export function duration(seconds) {
  const total = Math.max(0, Math.round(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(secs)}` : `${minutes}:${two(secs)}`;
}

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

function splitDay(day) {
  const [y, m, d] = day.split("-").map(Number);
  return { y, m, d };
}

function calendarLabel(day, withYear) {
  const { y, m, d } = splitDay(day);
  // The weekday of the calendar date itself, whatever the PC's time zone.
  const weekday = WEEKDAYS[new Date(Date.UTC(y, m - 1, d)).getUTCDay()];
  const label = `${weekday} ${d} ${MONTHS[m - 1]}`;
  return withYear ? `${label} ${y}` : label;
}

/** "Saturday 31 October", with the year when it isn't the current one. */
export function dayLabel(day) {
  return calendarLabel(day, splitDay(day).y !== new Date().getFullYear());
}

/** "October 2026". */
export function monthLabel(day) {
  const { y, m } = splitDay(day);
  return `${MONTHS[m - 1]} ${y}`;
}

function dayText(date) {
  return `${String(date.getFullYear()).padStart(4, "0")}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/** The PC's local calendar day of a Unix time, as "YYYY-MM-DD". */
export function localDay(unixSeconds) {
  return dayText(new Date(unixSeconds * 1000));
}

const TAKEN = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/;

/** A capture time as it read on the clock where it was taken, with no time-zone conversion. */
export function takenLabel(text) {
  const m = TAKEN.exec(text ?? "");
  if (!m) return text;
  return `${calendarLabel(`${m[1]}-${m[2]}-${m[3]}`, true)}, ${m[4]}:${m[5]}`;
}

// The form the desktop writes. Checked before it becomes a Date, because Date.parse also takes
// texts such as "12" or "March" and rolls 30 February over into March.
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-](\d{2}):(\d{2}))$/;

/** @returns {Date | null} the moment of a valid RFC 3339 text */
export function parseTime(text) {
  if (typeof text !== "string") return null;
  const m = RFC3339.exec(text);
  if (!m) return null;
  const [y, mo, d, hh, mm, ss] = m.slice(1, 7).map(Number);
  const daysInMonth = new Date(Date.UTC(y, mo, 0)).getUTCDate();
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth || hh > 23 || mm > 59 || ss > 59) return null;
  if (m[9] !== undefined && (Number(m[9]) > 23 || Number(m[10]) > 59)) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : new Date(ms);
}

const clock = (date) => `${two(date.getHours())}:${two(date.getMinutes())}`;

/** An RFC 3339 moment in the PC's time zone: "31 October 2026, 14:07". */
export function localLabel(text) {
  const date = parseTime(text);
  if (!date) return text;
  return `${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}, ${clock(date)}`;
}

const JUST_NOW_MS = 90 * 1000;
const HOUR_MS = 3600 * 1000;
const DAY_MS = 24 * HOUR_MS;

/** How long ago, in the PC's time zone. */
export function ago(text) {
  if (text === null || text === undefined || text === "") return "never";
  const date = parseTime(text);
  if (!date) return text;
  const now = new Date();
  const past = now.getTime() - date.getTime();
  if (past < JUST_NOW_MS) return "just now";
  if (past < HOUR_MS) return `${Math.round(past / 60000)} minutes ago`;
  if (dayText(date) === dayText(now)) {
    const hours = Math.round(past / HOUR_MS);
    return hours <= 1 ? "an hour ago" : `${hours} hours ago`;
  }
  if (dayText(date) === dayText(new Date(now.getTime() - DAY_MS))) return `yesterday, ${clock(date)}`;
  const year = date.getFullYear() === now.getFullYear() ? "" : ` ${date.getFullYear()}`;
  return `${date.getDate()} ${MONTHS[date.getMonth()]}${year}, ${clock(date)}`;
}

/** "2019 – 2026", one year when both fall in it, empty when either is missing. */
export function yearSpan(oldestTs, newestTs) {
  if (oldestTs === null || oldestTs === undefined || newestTs === null || newestTs === undefined) return "";
  const a = new Date(oldestTs * 1000).getFullYear();
  const b = new Date(newestTs * 1000).getFullYear();
  return a === b ? String(a) : `${a} – ${b}`;
}

// ---------------------------------------------------------------------------------------------
// The look

export const THEME_KEY = "glimmerbox.theme";

/** @typedef {"system" | "light" | "dark"} Theme */

/** @returns {Theme} the look chosen on this PC; "system" when none, or storage can't be read */
export function savedTheme() {
  try {
    const value = window.localStorage.getItem(THEME_KEY);
    return value === "light" || value === "dark" ? value : "system";
  } catch {
    return "system";
  }
}

/** @param {Theme} theme @param {boolean} [remember] */
export function applyTheme(theme, remember = true) {
  const root = document.documentElement;
  if (theme === "light" || theme === "dark") root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
  if (!remember) return;
  try {
    window.localStorage.setItem(THEME_KEY, theme === "light" || theme === "dark" ? theme : "system");
  } catch {
    // A storage that refuses: the look holds until the window closes.
  }
}

// ---------------------------------------------------------------------------------------------
// The passing message, dialogs, commands with their failure shown

const TOAST_MS = { error: 8000, info: 4000 };
let toastTimer = null;

/** @param {string} text @param {"info" | "error"} [kind] */
export function toast(text, kind = "info") {
  let el = document.getElementById("toast");
  if (!el) {
    el = h("div", { attrs: { id: "toast", role: "status" } });
    document.body.append(el);
  }
  el.textContent = text;
  el.className = `toast show ${kind}`;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.remove("show");
  }, TOAST_MS[kind] ?? TOAST_MS.info);
}

// ---------------------------------------------------------------------------------------------
// Overlays: the viewer, dialogs and the setup card. While one is open, everything else on the
// page is inert (no focus, no presses, nothing for assistive technology), so the keyboard stays
// in the topmost one; Tab and Shift+Tab go round its controls.

/** @type {Array<{element: HTMLElement, returnFocus: Element | null}>} open overlays, topmost last */
const overlays = [];

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, video[controls], [tabindex]:not([tabindex="-1"])';

/** The controls of an element that the keyboard can reach, in document order. */
export function focusables(element) {
  return [...element.querySelectorAll(FOCUSABLE)].filter((el) => !el.closest("[inert]") && el.getClientRects().length > 0);
}

function applyInert() {
  const top = overlays.at(-1)?.element ?? null;
  for (const child of document.body.children) {
    // The toast is no control, and its messages must still be heard.
    if (child.id === "toast") continue;
    child.inert = top !== null && child !== top;
  }
}

/** Keeps Tab inside the overlay: from its last control to its first, and back with Shift. */
function trapTab(event) {
  if (event.key !== "Tab") return;
  const top = overlays.at(-1)?.element;
  if (!top || event.currentTarget !== top) return;
  const controls = focusables(top);
  if (controls.length === 0) {
    event.preventDefault();
    return;
  }
  const first = controls[0];
  const last = controls[controls.length - 1];
  const at = document.activeElement;
  const inside = at instanceof Element && top.contains(at);
  if (event.shiftKey && (!inside || at === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || at === last)) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Marks an element already on the page as the topmost overlay and puts the focus on `focus`,
 * else on its first control. Answers the function that ends it: the page behind comes back to
 * life and the focus returns to what had it when the overlay opened.
 * @param {HTMLElement} element
 * @param {HTMLElement | null} [focus]
 * @returns {() => void}
 */
export function holdFocus(element, focus = null) {
  const entry = { element, returnFocus: document.activeElement };
  overlays.push(entry);
  element.addEventListener("keydown", trapTab);
  applyInert();
  (focus ?? focusables(element)[0] ?? null)?.focus();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    element.removeEventListener("keydown", trapTab);
    const at = overlays.indexOf(entry);
    if (at >= 0) overlays.splice(at, 1);
    applyInert();
    // Only the topmost overlay gives the focus back; one closed beneath another leaves it be.
    if (at === overlays.length) {
      const back = entry.returnFocus;
      if (back instanceof HTMLElement && back.isConnected && !back.closest("[inert]")) back.focus();
      else if (overlays.length > 0) (focusables(overlays.at(-1).element)[0] ?? null)?.focus();
    }
  };
}

let modalCount = 0;

/**
 * An error toast that stays up until `clearStayingToast` takes it down: a failure that
 * repeats at every poll is said once, not again every few seconds.
 * @param {string} text
 */
export function stayingToast(text) {
  const el = document.getElementById("toast");
  // Already up and staying: nothing to say again.
  if (el && toastTimer === null && el.classList.contains("show") && el.textContent === text) return;
  toast(text, "error");
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = null;
}

/** Takes a staying toast down, unless a newer message has replaced it. */
export function clearStayingToast(text) {
  const el = document.getElementById("toast");
  if (el && toastTimer === null && el.textContent === text) el.classList.remove("show");
}

/**
 * Shapes that stand in for content while its first answer is awaited: bars of the given
 * widths (in percent of the line), with the class given, hidden from assistive technology.
 * @param {string} extraClass
 * @param {number[]} widths
 */
export function placeholderLines(extraClass, widths) {
  return h(
    "div",
    { class: `placeholder ${extraClass}`, attrs: { "aria-hidden": "true" } },
    widths.map((width) => {
      const line = h("span", { class: "ph-line" });
      line.style.width = `${width}%`;
      return line;
    }),
  );
}

/**
 * A modal dialog over the window.
 * @param {string} title
 * @param {(body: HTMLElement, close: () => void) => void} build fills the body
 * @param {() => void} [onClose] runs once, however the dialog closes
 * @returns {() => void} close
 */
export function modal(title, build, onClose) {
  const titleId = `modal-title-${++modalCount}`;
  const body = h("div", { class: "modal-body" });
  const panel = h(
    "div",
    { class: "modal", attrs: { role: "dialog", "aria-modal": "true", "aria-labelledby": titleId } },
    h("h2", { class: "modal-title", text: title, attrs: { id: titleId } }),
    body,
  );
  const backdrop = h("div", { class: "modal-backdrop" }, panel);
  let closed = false;
  let release = () => {};
  const onKey = (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopImmediatePropagation();
    close();
  };
  const close = () => {
    if (closed) return;
    closed = true;
    backdrop.remove();
    document.removeEventListener("keydown", onKey, true);
    release();
    if (onClose) onClose();
  };
  backdrop.addEventListener("mousedown", (event) => {
    if (event.target === backdrop) close();
  });
  build(body, close);
  document.body.append(backdrop);
  document.addEventListener("keydown", onKey, true);
  release = holdFocus(backdrop, panel.querySelector("input, button"));
  return close;
}

/** @returns {Promise<boolean>} true when the action succeeded; a failure is shown as a toast */
export async function attempt(action) {
  try {
    await action();
    return true;
  } catch (error) {
    toast(String(error), "error");
    return false;
  }
}
