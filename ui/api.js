// The only road from the page to the desktop program: named commands through the bridge that
// the host puts on the page's global object, and media addresses that the desktop's media
// function answers. The page subscribes to no events; it learns of changes by polling.

/**
 * Invokes a command. Resolves with its answer read from JSON (null for a command without one)
 * and rejects with the failure's display text as a string. No time limit, retry or queue:
 * calls are independent and may overlap.
 * @param {string} command
 * @param {object} [args] camelCase keys
 * @returns {Promise<any>}
 */
export function invoke(command, args) {
  let call;
  try {
    call = window.glimmerbox.invoke(command, args);
  } catch (error) {
    return Promise.reject(String(error));
  }
  // A failure is shown as it comes; anything but a string is turned into one here, so that a
  // toast never reads "Error: …" wrapped around an object.
  return Promise.resolve(call).then(
    (answer) => (answer === undefined ? null : answer),
    (error) => Promise.reject(typeof error === "string" ? error : String(error)),
  );
}

/**
 * Every web view reaches the media through the host's listener at this address: the web view's
 * media player loads nothing from a registered URI scheme.
 */
export const MEDIA_BASE = "http://glimmerbox.localhost/";

/** @param {string} assetKey @param {string} version */
export function thumbUrl(assetKey, version) {
  return `${MEDIA_BASE}thumb/${assetKey}?v=${version}`;
}

/** @param {string} assetKey @param {string} version */
export function removedThumbUrl(assetKey, version) {
  return `${MEDIA_BASE}removed-thumb/${assetKey}?v=${version}`;
}

/** @param {string} assetKey @param {string} version */
export function previewUrl(assetKey, version) {
  return `${MEDIA_BASE}preview/${assetKey}?v=${version}`;
}

/** @param {string} assetKey @param {number} n */
export function fileUrl(assetKey, n) {
  return `${MEDIA_BASE}file/${assetKey}/${n}`;
}

// The answers' shapes, with the keys as the commands write them. Nothing checks them at run
// time here; the browser tests' contract check does.

/** @typedef {"photo" | "video" | "live_photo"} MediaType */

/**
 * @typedef {{state: "connected"}
 *   | {state: "away", since: string, reason: string}
 *   | {state: "disconnected", since: string, unplugged: boolean}} LibraryLink
 */

/**
 * @typedef {object} DriveInfo
 * @property {string} filesystem
 * @property {string | null} volume_id
 * @property {string | null} mount_point
 * @property {string | null} warning
 * @property {string | null} synced_by
 */

/**
 * The relay's status; the answer also carries `down_since`, which the page never reads.
 * @typedef {object} RelayStatus
 * @property {string} origin
 * @property {"connecting" | "connected"} state
 * @property {string | null} last_error
 * @property {string | null} connected_since
 */

/**
 * @typedef {object} DeviceRow
 * @property {string} device_id
 * @property {string | null} name
 * @property {string | null} desktop_name
 * @property {string | null} platform
 * @property {boolean} paired
 * @property {"signed" | "unsigned" | "tampered"} integrity
 * @property {boolean} paired_by_code
 * @property {boolean} pending
 * @property {string | null} paired_at
 * @property {string | null} revoked_at
 * @property {number} stored_assets
 * @property {number} stored_bytes
 * @property {string | null} last_stored_at
 * @property {string | null} folder
 */

/**
 * @typedef {object} BackupFile
 * @property {string} name
 * @property {"library" | "this_pc"} location
 * @property {"daily" | {before_upgrade: number}} kind
 * @property {string} made_at
 */

/**
 * @typedef {object} IndexBackupStatus
 * @property {BackupFile | null} newest
 * @property {number} copies
 * @property {string | null} last_error
 * @property {string | null} removed_phones_problem
 * @property {number} removals_reapplied
 * @property {string | null} removed_items_problem
 * @property {number} items_removed_again
 */

/** @typedef {{device_id: string, uploads: number}} ActiveUpload */

/** @typedef {{asset_key: string, filename: string, path: string, found_at: string}} FreeUpProblem */

/**
 * @typedef {object} CopyView
 * @property {string} root
 * @property {boolean} connected
 * @property {"up_to_date" | "idle" | "copying" | "checking" | "waiting" | "away" | "ejected"
 *   | "problem"} state
 * @property {string | null} problem
 * @property {number} files_in_library
 * @property {number} files_on_copy
 * @property {number} files_left
 * @property {number} bytes_left
 * @property {string} created_at
 * @property {string | null} last_complete_at
 * @property {string | null} last_seen_at
 * @property {string | null} filesystem
 * @property {string | null} warning
 * @property {number | null} free_bytes
 * @property {number | null} total_bytes
 * @property {number} problems_on_copy
 * @property {number} can_put_back
 * @property {number} freed_on_copy
 */

/**
 * The answer of `status`, all 25 keys.
 * @typedef {object} Status
 * @property {"no_library" | "running" | "waiting" | "failed"} state
 * @property {string | null} error
 * @property {string | null} library_path
 * @property {string | null} library_id
 * @property {boolean | null} library_available
 * @property {LibraryLink | null} library_link
 * @property {DriveInfo | null} drive
 * @property {string | null} copy_at
 * @property {number | null} free_bytes
 * @property {string | null} phone_url
 * @property {string | null} mdns_name
 * @property {string | null} mdns_error
 * @property {string | null} phone_logs_dir
 * @property {RelayStatus | null} relay
 * @property {DeviceRow[]} devices
 * @property {IndexBackupStatus | null} index_backups
 * @property {number | null} library_seq
 * @property {number | null} total_bytes
 * @property {ActiveUpload[]} active_uploads
 * @property {number | null} freed_items
 * @property {{made: number, couldnt: number} | null} pc_previews
 * @property {FreeUpProblem[]} free_up_problems
 * @property {CopyView | null} extra_copy
 * @property {string | null} account_email
 * @property {boolean} other_pc
 */

/**
 * `BackupFile` plus what reading the backup found.
 * @typedef {BackupFile & {summary: {schema_version: number, stored_items: number,
 *   size_bytes: number} | null, problem: string | null}} BackupView
 */

/**
 * @typedef {object} RestoreView
 * @property {{recovered_items: number, recovered_other_files: number, adopted_files: number,
 *   recovered_waiting_files: number, duplicate_copies: number, set_aside: string | null,
 *   unreadable_files: number}} report
 * @property {number} removals_reapplied
 * @property {number} items_removed_again
 * @property {string | null} error
 */

/**
 * One item of the timeline; `name` is present only for an item without a thumbnail.
 * @typedef {object} TimelineItem
 * @property {string} asset_key
 * @property {MediaType} media_type
 * @property {number} sort_ts
 * @property {string | null} day
 * @property {number | null} width
 * @property {number | null} height
 * @property {number | null} duration_s
 * @property {string | null} thumb
 * @property {string | null} device_id
 * @property {boolean} screenshot
 * @property {boolean} freed
 * @property {string} [name]
 */

/** @typedef {{items: TimelineItem[], removed: string[], next: number}} TimelinePage */

/**
 * @typedef {object} MediaFile
 * @property {number} n
 * @property {"original" | "alternate" | "edited" | "live_video" | "edited_live_video"} role
 * @property {string} filename
 * @property {number} size
 * @property {string | null} mime
 */

/**
 * @typedef {object} ItemDetails
 * @property {string} asset_key
 * @property {MediaType} media_type
 * @property {string | null} captured_at
 * @property {string | null} stored_at
 * @property {number} sort_ts
 * @property {string | null} day
 * @property {number | null} width
 * @property {number | null} height
 * @property {number | null} duration_s
 * @property {string | null} device_id
 * @property {MediaFile[]} files
 * @property {{album_id: string, name: string}[]} albums
 * @property {string | null} thumb
 * @property {string | null} preview
 */

/**
 * @typedef {object} AlbumSummary
 * @property {string} album_id
 * @property {string} name
 * @property {number} count
 * @property {string | null} cover
 * @property {string | null} cover_thumb
 * @property {boolean} cover_chosen
 * @property {number | null} oldest_ts
 * @property {number | null} newest_ts
 * @property {string} created_at
 */

/** @typedef {{removed: number, only_copy: number}} Removed */
/** @typedef {{items: number, files: number}} Deleted */

/**
 * @typedef {object} RemovedItem
 * @property {string} asset_key
 * @property {MediaType} media_type
 * @property {number} sort_ts
 * @property {string | null} day
 * @property {number | null} width
 * @property {number | null} height
 * @property {number | null} duration_s
 * @property {string | null} thumb
 * @property {string | null} device_id
 * @property {string} removed_at
 * @property {string} delete_after
 * @property {boolean} only_copy
 */

/**
 * @typedef {object} HealthCheck
 * @property {"library_drive" | "free_space" | "network" | "firewall" | "relay" | "phone"
 *   | "index_backups" | "changed_files" | "missing_files" | "sleep" | "cloud_sync" | "autostart"
 *   | "extra_copy" | "extra_copy_space" | "extra_copy_problems"} check
 * @property {"good" | "note" | "act"} level
 * @property {string | null} since
 * @property {string | null} device_id
 * @property {number | null} value
 * @property {number | null} limit
 * @property {string | null} detail
 */

/** @typedef {{put_back: number, not_possible: number}} PutBack */

/** @typedef {{qr_svg: string, seconds_left: number, replaces_name: string | null}} PairingView */
/** @typedef {{code: string, seconds_left: number, replaces_name: string | null}} CodeView */

/**
 * @typedef {object} PairingStatus
 * @property {"none" | "waiting" | "paired" | "expired"} state
 * @property {number} seconds_left
 * @property {string | null} device_id
 * @property {string | null} name
 * @property {boolean} pending
 */

/**
 * @typedef {object} AppInfo
 * @property {string} version
 * @property {boolean} release
 * @property {"on" | "off" | "off_in_windows" | null} start_with_windows
 */

/**
 * @typedef {object} UpdateView
 * @property {boolean} release
 * @property {string} version
 * @property {boolean} auto
 * @property {boolean} checking
 * @property {string | null} checked_at
 * @property {string | null} ready
 * @property {string | null} waiting_for
 * @property {string | null} error
 * @property {{from: string, to: string, at: string} | null} last_update
 */

/**
 * The answer of `use_library_on_this_pc`; it also carries `old_keys`, which the page never reads.
 * @typedef {{phones_to_pair: number}} MoveReport
 */

/** @typedef {{url: string, qr_svg: string}} PhoneAppLink */
