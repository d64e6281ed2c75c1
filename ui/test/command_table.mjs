// The window's command table as the page reads it: every command's arguments (keys and kinds,
// in the order the desktop reads them) and its answer's shape (each record's keys in order,
// with JSON types and which may be null), with the word lists the page relies on.
//
// The test shell checks every answer from either backend against it, so recorded answers
// can't drift from what the real commands write.

const text = { kind: "text" };
const bool = { kind: "bool" };
const u64 = { kind: "u64" };
const i64 = { kind: "i64" };
const number = { kind: "number" };
const nothing = { kind: "null" };
const opt = (of) => ({ kind: "nullable", of });
const list = (of) => ({ kind: "list", of });
const word = (...words) => ({ kind: "word", words });
const rec = (name) => ({ kind: "record", name });
/** A member that is left out when it has no value. */
const absentOr = (of) => ({ kind: "absent", of });

const MEDIA_TYPE = word("photo", "video", "live_photo");

/** Records: their members in the order they are written. */
export const RECORDS = {
  Status: [
    ["state", word("no_library", "running", "waiting", "failed")],
    ["error", opt(text)],
    ["library_path", opt(text)],
    ["library_id", opt(text)],
    ["library_available", opt(bool)],
    ["library_link", opt(rec("LibraryLink"))],
    ["drive", opt(rec("DriveInfo"))],
    ["copy_at", opt(text)],
    ["free_bytes", opt(u64)],
    ["phone_url", opt(text)],
    ["mdns_name", opt(text)],
    ["mdns_error", opt(text)],
    ["phone_logs_dir", opt(text)],
    ["relay", opt(rec("RelayStatus"))],
    ["devices", list(rec("DeviceRow"))],
    ["index_backups", opt(rec("IndexBackupStatus"))],
    ["library_seq", opt(i64)],
    ["total_bytes", opt(u64)],
    ["active_uploads", list(rec("ActiveUpload"))],
    ["freed_items", opt(u64)],
    ["pc_previews", opt(rec("PcPreviewCounts"))],
    ["free_up_problems", list(rec("FreeUpProblem"))],
    ["extra_copy", opt(rec("CopyView"))],
    ["account_email", opt(text)],
    ["other_pc", bool],
  ],
  DriveInfo: [
    ["filesystem", text],
    ["volume_id", opt(text)],
    ["mount_point", opt(text)],
    ["warning", opt(text)],
    ["synced_by", opt(text)],
  ],
  RelayStatus: [
    ["origin", text],
    ["state", word("connecting", "connected")],
    ["last_error", opt(text)],
    ["connected_since", opt(text)],
    ["down_since", opt(text)],
  ],
  DeviceRow: [
    ["device_id", text],
    ["name", opt(text)],
    ["desktop_name", opt(text)],
    ["platform", opt(text)],
    ["paired", bool],
    ["integrity", word("signed", "unsigned", "tampered")],
    ["paired_by_code", bool],
    ["pending", bool],
    ["paired_at", opt(text)],
    ["revoked_at", opt(text)],
    ["stored_assets", u64],
    ["stored_bytes", u64],
    ["last_stored_at", opt(text)],
    ["folder", opt(text)],
  ],
  BackupFile: [
    ["name", text],
    ["location", word("library", "this_pc")],
    ["kind", { kind: "backupKind" }],
    ["made_at", text],
  ],
  IndexBackupStatus: [
    ["newest", opt(rec("BackupFile"))],
    ["copies", u64],
    ["last_error", opt(text)],
    ["removed_phones_problem", opt(text)],
    ["removals_reapplied", u64],
    ["removed_items_problem", opt(text)],
    ["items_removed_again", u64],
  ],
  ActiveUpload: [
    ["device_id", text],
    ["uploads", u64],
  ],
  PcPreviewCounts: [
    ["made", u64],
    ["couldnt", u64],
  ],
  FreeUpProblem: [
    ["asset_key", text],
    ["filename", text],
    ["path", text],
    ["found_at", text],
  ],
  CopyView: [
    ["root", text],
    ["connected", bool],
    ["state", word("up_to_date", "idle", "copying", "checking", "waiting", "away", "ejected", "problem")],
    ["problem", opt(text)],
    ["files_in_library", u64],
    ["files_on_copy", u64],
    ["files_left", u64],
    ["bytes_left", u64],
    ["created_at", text],
    ["last_complete_at", opt(text)],
    ["last_seen_at", opt(text)],
    ["filesystem", opt(text)],
    ["warning", opt(text)],
    ["free_bytes", opt(u64)],
    ["total_bytes", opt(u64)],
    ["problems_on_copy", u64],
    ["can_put_back", u64],
    ["freed_on_copy", u64],
  ],
  MoveReport: [
    ["phones_to_pair", u64],
    ["old_keys", text],
  ],
  BackupView: [
    ["name", text],
    ["location", word("library", "this_pc")],
    ["kind", { kind: "backupKind" }],
    ["made_at", text],
    ["summary", opt(rec("BackupSummary"))],
    ["problem", opt(text)],
  ],
  BackupSummary: [
    ["schema_version", u64],
    ["stored_items", u64],
    ["size_bytes", u64],
  ],
  RestoreReport: [
    ["recovered_items", u64],
    ["recovered_other_files", u64],
    ["adopted_files", u64],
    ["recovered_waiting_files", u64],
    ["duplicate_copies", u64],
    ["set_aside", opt(text)],
    // The desktop also counts the files the restore had to leave out unread.
    ["unreadable_files", u64],
  ],
  RestoreView: [
    ["report", rec("RestoreReport")],
    ["removals_reapplied", u64],
    ["items_removed_again", u64],
    ["error", opt(text)],
  ],
  TimelinePage: [
    ["items", list(rec("TimelineItem"))],
    ["removed", list(text)],
    ["next", i64],
  ],
  TimelineItem: [
    ["asset_key", text],
    ["media_type", MEDIA_TYPE],
    ["sort_ts", i64],
    ["day", opt(text)],
    ["width", opt(u64)],
    ["height", opt(u64)],
    ["duration_s", opt(number)],
    ["thumb", opt(text)],
    ["device_id", opt(text)],
    ["screenshot", bool],
    ["freed", bool],
    ["name", absentOr(text)],
  ],
  ItemDetails: [
    ["asset_key", text],
    ["media_type", MEDIA_TYPE],
    ["captured_at", opt(text)],
    ["stored_at", opt(text)],
    ["sort_ts", i64],
    ["day", opt(text)],
    ["width", opt(u64)],
    ["height", opt(u64)],
    ["duration_s", opt(number)],
    ["device_id", opt(text)],
    ["files", list(rec("MediaFile"))],
    ["albums", list(rec("AlbumRef"))],
    ["thumb", opt(text)],
    ["preview", opt(text)],
  ],
  MediaFile: [
    ["n", u64],
    ["role", word("original", "alternate", "edited", "live_video", "edited_live_video")],
    ["filename", text],
    ["size", i64],
    ["mime", opt(text)],
  ],
  AlbumRef: [
    ["album_id", text],
    ["name", text],
  ],
  AlbumSummary: [
    ["album_id", text],
    ["name", text],
    ["count", u64],
    ["cover", opt(text)],
    ["cover_thumb", opt(text)],
    ["cover_chosen", bool],
    ["oldest_ts", opt(i64)],
    ["newest_ts", opt(i64)],
    ["created_at", text],
  ],
  Removed: [
    ["removed", u64],
    ["only_copy", u64],
  ],
  RemovedItem: [
    ["asset_key", text],
    ["media_type", MEDIA_TYPE],
    ["sort_ts", i64],
    ["day", opt(text)],
    ["width", opt(u64)],
    ["height", opt(u64)],
    ["duration_s", opt(number)],
    ["thumb", opt(text)],
    ["device_id", opt(text)],
    ["removed_at", text],
    ["delete_after", text],
    ["only_copy", bool],
  ],
  Deleted: [
    ["items", u64],
    ["files", u64],
  ],
  PutBack: [
    ["put_back", u64],
    ["not_possible", u64],
  ],
  HealthCheck: [
    [
      "check",
      word(
        "library_drive",
        "free_space",
        "network",
        "firewall",
        "relay",
        "phone",
        "index_backups",
        "changed_files",
        "missing_files",
        "sleep",
        "cloud_sync",
        "autostart",
        "extra_copy",
        "extra_copy_space",
        "extra_copy_problems",
      ),
    ],
    ["level", word("good", "note", "act")],
    ["since", opt(text)],
    ["device_id", opt(text)],
    ["value", opt(u64)],
    ["limit", opt(u64)],
    ["detail", opt(text)],
  ],
  PairingView: [
    ["qr_svg", text],
    ["seconds_left", u64],
    ["replaces_name", opt(text)],
  ],
  CodeView: [
    ["code", text],
    ["seconds_left", u64],
    ["replaces_name", opt(text)],
  ],
  PairingStatus: [
    ["state", word("none", "waiting", "paired", "expired")],
    ["seconds_left", u64],
    ["device_id", opt(text)],
    ["name", opt(text)],
    ["pending", bool],
  ],
  PhoneAppLink: [
    ["url", text],
    ["qr_svg", text],
  ],
  AppInfo: [
    ["version", text],
    ["release", bool],
    ["start_with_windows", opt(word("on", "off", "off_in_windows"))],
  ],
  UpdateView: [
    ["release", bool],
    ["version", text],
    ["auto", bool],
    ["checking", bool],
    ["checked_at", opt(text)],
    ["ready", opt(text)],
    ["waiting_for", opt(text)],
    ["error", opt(text)],
    ["last_update", opt(rec("LastUpdate"))],
  ],
  LastUpdate: [
    ["from", text],
    ["to", text],
    ["at", text],
  ],
};

/** `LibraryLink`, tagged by `state`: the members of each kind after the tag. */
const LIBRARY_LINK = {
  connected: [],
  away: [
    ["since", text],
    ["reason", text],
  ],
  disconnected: [
    ["since", text],
    ["unplugged", bool],
  ],
};

/** Rules across a record's members. */
const RECORD_RULES = {
  TimelineItem: (v) => (v.thumb !== null && "name" in v ? ["`name` is written only for an item without a thumbnail"] : []),
  BackupView: (v) => ((v.summary === null) === (v.problem === null) ? ["exactly one of `summary` and `problem` is null"] : []),
};

// Argument kinds as the desktop reads them.
const A = {
  text: "text",
  optText: "optional text",
  texts: "list of text",
  bool: "boolean",
  u64: "unsigned integer",
  optU64: "optional unsigned integer",
  i64: "signed integer",
  location: "location",
};

/**
 * The 50 commands: how each runs, its arguments in the order read, and its answer.
 * @type {Record<string, {runs: "inline" | "async", args: Array<[string, string]>, answer: object}>}
 */
export const COMMANDS = {
  status: { runs: "async", args: [], answer: rec("Status") },
  retry: { runs: "async", args: [], answer: nothing },
  use_library_on_this_pc: { runs: "async", args: [], answer: rec("MoveReport") },
  disconnect_library: { runs: "async", args: [], answer: nothing },
  reconnect_library: { runs: "async", args: [], answer: nothing },
  choose_library: { runs: "async", args: [["create", A.bool]], answer: opt(text) },
  open_extra_copy_as_library: { runs: "async", args: [["path", A.text]], answer: nothing },
  index_backups: { runs: "async", args: [], answer: list(rec("BackupView")) },
  back_up_index_now: { runs: "async", args: [], answer: nothing },
  restore_index: { runs: "async", args: [["name", A.text], ["location", A.location]], answer: rec("RestoreView") },
  timeline: { runs: "async", args: [["since", A.i64], ["limit", A.optU64]], answer: rec("TimelinePage") },
  item_details: { runs: "async", args: [["assetKey", A.text]], answer: opt(rec("ItemDetails")) },
  rename_device: { runs: "async", args: [["deviceId", A.text], ["name", A.optText]], answer: nothing },
  albums: { runs: "async", args: [], answer: list(rec("AlbumSummary")) },
  album_items: { runs: "async", args: [["albumId", A.text]], answer: list(text) },
  create_album: { runs: "async", args: [["name", A.text]], answer: text },
  rename_album: { runs: "async", args: [["albumId", A.text], ["name", A.text]], answer: nothing },
  delete_album: { runs: "async", args: [["albumId", A.text]], answer: nothing },
  set_album_cover: { runs: "async", args: [["albumId", A.text], ["assetKey", A.optText]], answer: nothing },
  add_to_album: { runs: "async", args: [["albumId", A.text], ["assetKeys", A.texts]], answer: u64 },
  remove_from_album: { runs: "async", args: [["albumId", A.text], ["assetKeys", A.texts]], answer: u64 },
  remove_items: { runs: "async", args: [["assetKeys", A.texts]], answer: rec("Removed") },
  recently_removed: { runs: "async", args: [], answer: list(rec("RemovedItem")) },
  restore_items: { runs: "async", args: [["assetKeys", A.texts]], answer: u64 },
  delete_removed_now: { runs: "async", args: [["assetKeys", A.texts]], answer: rec("Deleted") },
  choose_extra_copy: { runs: "async", args: [], answer: bool },
  stop_extra_copy: { runs: "async", args: [], answer: nothing },
  eject_extra_copy: { runs: "async", args: [], answer: nothing },
  extra_copy_now: { runs: "async", args: [], answer: nothing },
  put_back_from_extra_copy: { runs: "async", args: [], answer: rec("PutBack") },
  health: { runs: "async", args: [], answer: list(rec("HealthCheck")) },
  start_pairing: { runs: "async", args: [["replaces", A.optText], ["name", A.optText]], answer: rec("PairingView") },
  start_code_pairing: { runs: "async", args: [["replaces", A.optText], ["name", A.optText]], answer: rec("CodeView") },
  pairing_status: { runs: "async", args: [], answer: rec("PairingStatus") },
  cancel_pairing: { runs: "async", args: [], answer: nothing },
  allow_device: { runs: "async", args: [["deviceId", A.text]], answer: nothing },
  revoke_device: { runs: "async", args: [["deviceId", A.text]], answer: nothing },
  open_elsewhere: { runs: "async", args: [["assetKey", A.text], ["n", A.u64]], answer: nothing },
  show_in_folder: { runs: "async", args: [["assetKey", A.text], ["n", A.u64]], answer: nothing },
  allow_through_firewall: { runs: "async", args: [], answer: bool },
  install_code: { runs: "inline", args: [], answer: rec("PhoneAppLink") },
  app_info: { runs: "inline", args: [], answer: rec("AppInfo") },
  update_status: { runs: "inline", args: [], answer: rec("UpdateView") },
  set_auto_update: { runs: "inline", args: [["on", A.bool]], answer: nothing },
  install_update_now: { runs: "inline", args: [], answer: nothing },
  set_start_with_windows: { runs: "inline", args: [["on", A.bool]], answer: nothing },
  open_folder: { runs: "inline", args: [["which", A.text], ["deviceId", A.optText]], answer: nothing },
  check_for_update: { runs: "async", args: [], answer: rec("UpdateView") },
  sign_up: { runs: "async", args: [["email", A.text], ["code", A.text]], answer: bool },
  ask_for_account_code: { runs: "async", args: [["email", A.text]], answer: text },
};

const U64_MAX = 2n ** 64n - 1n;
const I64_MIN = -(2n ** 63n);
const I64_MAX = 2n ** 63n - 1n;

function jsonKind(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

function integerIn(value, min, max) {
  return typeof value === "number" && Number.isInteger(value) && BigInt(value) >= min && BigInt(value) <= max;
}

function checkMembers(value, members, at, problems) {
  const expected = members.filter(([key, type]) => type.kind !== "absent" || key in value).map(([key]) => key);
  const actual = Object.keys(value);
  if (actual.join(",") !== expected.join(",")) {
    problems.push(`${at}: keys are ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
    return;
  }
  for (const [key, type] of members) {
    if (key in value) checkValue(value[key], type.kind === "absent" ? type.of : type, `${at}.${key}`, problems);
  }
}

function checkValue(value, type, at, problems) {
  const bad = (wanted) => problems.push(`${at}: ${JSON.stringify(value)} is not ${wanted}`);
  switch (type.kind) {
    case "text":
      if (typeof value !== "string") bad("a string");
      return;
    case "bool":
      if (typeof value !== "boolean") bad("a boolean");
      return;
    case "u64":
      if (!integerIn(value, 0n, U64_MAX)) bad("an unsigned 64-bit integer");
      return;
    case "i64":
      if (!integerIn(value, I64_MIN, I64_MAX)) bad("a signed 64-bit integer");
      return;
    case "number":
      if (typeof value !== "number") bad("a number");
      return;
    case "null":
      if (value !== null) bad("null");
      return;
    case "nullable":
      if (value !== null) checkValue(value, type.of, at, problems);
      return;
    case "word":
      if (!type.words.includes(value)) bad(`one of ${type.words.join(", ")}`);
      return;
    case "list":
      if (!Array.isArray(value)) bad("an array");
      else value.forEach((entry, i) => checkValue(entry, type.of, `${at}[${i}]`, problems));
      return;
    case "backupKind":
      if (value === "daily") return;
      if (jsonKind(value) === "object") checkMembers(value, [["before_upgrade", u64]], at, problems);
      else bad(`"daily" or {"before_upgrade": n}`);
      return;
    case "record": {
      if (jsonKind(value) !== "object") {
        bad(`a ${type.name} object`);
        return;
      }
      if (type.name === "LibraryLink") {
        const kind = LIBRARY_LINK[value.state];
        if (!kind) bad(`a LibraryLink ("state" one of ${Object.keys(LIBRARY_LINK).join(", ")})`);
        else checkMembers(value, [["state", text], ...kind], at, problems);
        return;
      }
      const before = problems.length;
      checkMembers(value, RECORDS[type.name], at, problems);
      const rule = RECORD_RULES[type.name];
      if (rule && problems.length === before) problems.push(...rule(value).map((p) => `${at}: ${p}`));
      return;
    }
    default:
      throw new Error(`unknown type ${type.kind}`);
  }
}

/**
 * Checks a command's answer. @returns {string[]} what is wrong with it; empty when it is right
 */
export function checkAnswer(command, value) {
  const entry = COMMANDS[command];
  if (!entry) return [`${command} is not a command`];
  const problems = [];
  checkValue(value, entry.answer, command, problems);
  return problems;
}

function argumentError(command, key, reason) {
  return `invalid args \`${key}\` for command \`${command}\`: ${reason}`;
}

function fits(kind, value) {
  switch (kind) {
    case A.text:
      return typeof value === "string";
    case A.optText:
      return value === null || typeof value === "string";
    case A.texts:
      return Array.isArray(value) && value.every((entry) => typeof entry === "string");
    case A.bool:
      return typeof value === "boolean";
    case A.u64:
      return integerIn(value, 0n, U64_MAX);
    case A.optU64:
      return value === null || integerIn(value, 0n, U64_MAX);
    case A.i64:
      return integerIn(value, I64_MIN, I64_MAX);
    case A.location:
      return value === "library" || value === "this_pc";
    default:
      return false;
  }
}

/**
 * Reads a call's arguments as the desktop does: in table order, the first missing or ill-typed
 * one ends the call. @returns {string | null} the failure text, or null when they are right
 */
export function checkArgs(command, args) {
  const entry = COMMANDS[command];
  if (!entry) return `Command ${command} not found`;
  const given = args ?? {};
  for (const [key, kind] of entry.args) {
    const value = given[key];
    if (value === undefined) {
      if (kind === A.optText || kind === A.optU64) continue;
      return argumentError(command, key, `command ${command} missing required key ${key}`);
    }
    if (!fits(kind, value)) {
      return argumentError(command, key, `invalid type: ${jsonKind(value)} ${JSON.stringify(value)}, expected ${kind}`);
    }
  }
  return null;
}
