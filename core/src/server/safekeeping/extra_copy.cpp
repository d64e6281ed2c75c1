/*
 * Identifies the folder that holds the extra copy, by the marker file in its metadata folder, and
 * keeps that marker. A row loaded from the index gives the copy's id and its last known place; the
 * locating functions turn it into candidate folders and accept the first one whose marker carries
 * that id. The drive check then repeats the marker test for a folder already found and adds a
 * comparison of volumes. Writing and retiring a marker both end in a move, so a marker appears or
 * disappears under its name in one step. The progress cell's functions are separate from this and
 * share only its mutex and flags.
 */
#include "core/src/server/safekeeping/extra_copy.h"

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/layout.h"
#include "core/src/linux_texts.h"
#include "core/src/platform/drives.h"
#include "core/src/platform/files.h"
#include "core/src/platform/services.h"

namespace glimmerbox_core::server {

void CopyProgress::reset() {
  std::lock_guard lock(mutex_);
  fields_ = CopyProgressFields{};
}

CopyProgressFields CopyProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server::safekeeping {

namespace {

constexpr std::string_view kCopyNotThere = "the extra copy's drive isn't connected";

// Gives "the copy isn't there" the same error kind as a missing file, so callers can treat both
// alike; only the text tells the reasons apart.
CopyIoError not_found(std::string_view text) {
  return CopyIoError{std::make_error_code(std::errc::no_such_file_or_directory), std::string(text)};
}

// Fails in two ways: the field is missing or isn't text, which json::field reports, or the text
// isn't a strict UUID. By the second failure the field is known to exist, so `object.at` finds it
// for the message.
json::Read<Uuid> read_uuid(const json::Json& object, std::string_view name) {
  const std::string text = GX_TRY(json::field<std::string>(object, name));
  auto id = parse_uuid_strict(text);
  if (!id) {
    return std::unexpected(
        fmt::format("invalid value: {}, expected a lowercase hyphenated UUID for field `{}`",
                    json::describe(object.at(name)), name));
  }
  return *id;
}

// Whether the path's metadata can be read, links followed.
bool can_read_metadata(const std::filesystem::path& path) {
  std::error_code error;
  // `status` fills `error` before the right side of && reads it. Both tests are needed: a missing
  // file or a dangling link fails the first, while a file whose status is unknown because of an
  // error can pass the first and fails the second.
  return std::filesystem::exists(std::filesystem::status(path, error)) && !error;
}

// The copy is at the candidate folder when its marker names the copy.
bool holds_copy(const std::filesystem::path& candidate, const ExtraCopyRow& row) {
  const std::optional<CopyMarker> marker = read_copy_marker(candidate);
  // A missing or unreadable marker counts as no copy. Only the copy id decides; the marker's
  // library id and version aren't compared.
  return marker && marker->copy_id == row.copy_id;
}

}  // namespace

CopyIoError CopyIoError::from_system(std::error_code error) {
  return CopyIoError{error, error.message()};
}

// With `ejected` set, "copying" is recorded as "ejected" without a problem, while "away" is
// recorded as given. The flag isn't cleared here, so after "away" the next other word becomes
// "ejected" again.
void set_copy_state(CopyProgress& progress, std::string_view state,
                    std::optional<std::string> problem) {
  progress.update([&](CopyProgressFields& fields) {
    // Once the drive is ejected, a round still in flight can't show a word of its own; only the
    // drive going away is news.
    if (progress.ejected.load() && state != kCopyAway) {
      fields.state = std::string(kCopyEjected);
      fields.problem.reset();
      return;
    }
    fields.state = std::string(state);
    // Moving out of the captured parameter is fine because `update` calls the change once.
    fields.problem = std::move(problem);
  });
}

// Members are read in turn and the first bad one ends the parse, so a marker with several faults
// reports the earliest in this order.
json::Read<CopyMarker> CopyMarker::from_json(const json::Json& value) {
  const auto version = GX_TRY(json::field<std::uint32_t>(value, "format_version"));
  const Uuid copy_id = GX_TRY(read_uuid(value, "copy_id"));
  const Uuid library_id = GX_TRY(read_uuid(value, "library_id"));
  std::string made_on = GX_TRY(json::field<std::string>(value, "made_on"));
  std::string created_at = GX_TRY(json::field<std::string>(value, "created_at"));
  return CopyMarker{version, copy_id, library_id, std::move(made_on), std::move(created_at)};
}

std::string copy_marker_text(const CopyMarker& marker) {
  // An ordered object keeps keys as inserted, so the order of the assignments below is the order
  // in the file.
  json::OrderedJson out = json::OrderedJson::object();
  out["format_version"] = marker.format_version;
  out["copy_id"] = uuid_text(marker.copy_id);
  out["library_id"] = uuid_text(marker.library_id);
  out["made_on"] = marker.made_on;
  out["created_at"] = marker.created_at;
  return json::dump_pretty(out);
}

std::string copy_made_on() {
  return platform::computer_name().value_or(std::string());
}

std::filesystem::path copy_marker_path(const std::filesystem::path& folder) {
  return layout::metadata_dir(folder) / kCopyMarkerFile;
}

ApiResult<void> write_copy_marker(const std::filesystem::path& folder, const CopyMarker& marker) {
  const std::filesystem::path target = copy_marker_path(folder);
  // The temporary file lies in the target's own folder, so the final move stays within one
  // filesystem and needs no copying of bytes.
  const std::filesystem::path temporary = GX_TRY(layout::temporary_beside(target));
  // The result of the clean-up is dropped so that the caller gets the failure of the write, not
  // that of the removal.
  if (auto written = platform::write_file_synced(temporary, copy_marker_text(marker)); !written) {
    (void)platform::remove_file(temporary);
    return std::unexpected(file_step_failed(temporary, written.error().error.message()));
  }
  if (auto moved = platform::move_file(temporary, target); !moved) {
    // An error can come after the file has already moved. The temporary name is then gone and the
    // marker may stand at its target although the call fails, so a failure here doesn't prove that
    // no marker was written.
    if (!moved.error().moved) {
      (void)platform::remove_file(temporary);
    }
    return std::unexpected(file_step_failed(target, moved.error().error.message()));
  }
  return {};
}

std::optional<CopyMarker> read_copy_marker(const std::filesystem::path& folder) {
  // Any failed read, including a file over the size limit, ends as no marker, the same as invalid
  // JSON below.
  auto text = platform::read_file(copy_marker_path(folder), kCopyMarkerMaxBytes);
  if (!text) {
    return std::nullopt;
  }
  auto marker = json::parse_as<CopyMarker>(*text);
  if (!marker) {
    return std::nullopt;
  }
  return *std::move(marker);
}

// Unlike read_copy_marker, this is also true for a marker with broken content. Such a folder
// therefore isn't taken for an unmarked copy.
bool has_copy_marker(const std::filesystem::path& folder) {
  return can_read_metadata(copy_marker_path(folder));
}

bool holds_unmarked_copy(const std::filesystem::path& folder, const Uuid& library_id,
                         const std::filesystem::path& library_root) {
  std::error_code error;
  // The library's own folder has an index and the right library id too, so without the comparison
  // of folders it would pass as its own copy.
  if (has_copy_marker(folder) || !has_library_index(folder) ||
      std::filesystem::equivalent(folder, library_root, error)) {
    return false;
  }
  auto marker = layout::read_marker(folder);
  return marker && marker->library_id == library_id;
}

bool has_library_index(const std::filesystem::path& folder) {
  return can_read_metadata(layout::metadata_dir(folder) / "library.db");
}

// Columns are numbered from 0 in the order of the SELECT, so a change to its list must be carried
// into the reads below. NULL stays absent for the optional members and becomes empty text for the
// others.
ApiResult<std::optional<ExtraCopyRow>> load_extra_copy(sqlite::Connection& conn) {
  sqlite::Statement statement = GX_TRY(conn.prepare(
      "SELECT id, copy_id, root, volume_id, folder, created_at, last_complete_at, last_seen_at "
      "FROM extra_copies ORDER BY id LIMIT 1"));
  if (!GX_TRY(statement.step())) {
    return std::nullopt;
  }
  // A NULL id becomes empty text, which is no UUID, so it ends in the same error as a malformed
  // one.
  const std::string copy_id = statement.column_text(1).value_or(std::string());
  const std::optional<Uuid> id = parse_uuid_strict(copy_id);
  if (!id) {
    return std::unexpected(
        bad_copy_id(fmt::format("not a lowercase hyphenated UUID: \"{}\"", copy_id)));
  }
  return ExtraCopyRow{statement.column_int64(0),
                      *id,
                      statement.column_text(2).value_or(std::string()),
                      statement.column_text(3),
                      statement.column_text(4),
                      statement.column_text(5).value_or(std::string()),
                      statement.column_text(6),
                      statement.column_text(7)};
}

namespace {

// Where the copy may be: its root when no volume was recorded, else each current mount point of
// its volume joined with its folder (a volume whose mount points can't be listed is one that
// isn't mounted anywhere).
std::vector<std::filesystem::path> copy_candidates(const ExtraCopyRow& row) {
  // Both values are needed to build a path on the volume; a row with just one of them falls back
  // to its root.
  if (!row.volume_id || !row.folder) {
    return {row.root};
  }
  std::vector<std::filesystem::path> candidates;
  const auto mount_points = platform::volume_mount_points(*row.volume_id);
  if (!mount_points) {
    return candidates;
  }
  for (const std::filesystem::path& mount_point : *mount_points) {
    candidates.push_back(mount_point / *row.folder);
  }
  return candidates;
}

}  // namespace

std::optional<std::filesystem::path> locate_copy(const ExtraCopyRow& row) {
  // A volume can be mounted at several places; the first in the listed order that passes wins. The
  // returned vector lives until the loop ends, so moving a path out of it is allowed.
  for (std::filesystem::path& candidate : copy_candidates(row)) {
    if (holds_copy(candidate, row)) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_unmarked_copy(
    const ExtraCopyRow& row, const Uuid& library_id, const std::filesystem::path& library_root) {
  // The same candidates as locate_copy, with the test for a lost marker. The two tests exclude
  // each other for a folder, since one needs a readable marker and the other needs none.
  for (std::filesystem::path& candidate : copy_candidates(row)) {
    if (holds_unmarked_copy(candidate, library_id, library_root)) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

// The marker alone can't tell the drive from a duplicate of it with the same files, so a recorded
// volume must match as well. A row without a volume rests on the marker alone.
std::expected<void, CopyIoError> check_copy_drive(const std::filesystem::path& root,
                                                  const ExtraCopyRow& row) {
  if (!holds_copy(root, row)) {
    return std::unexpected(not_found(kCopyNotThere));
  }
  if (!row.volume_id) {
    return {};
  }
  const auto mount_point = platform::volume_mount_point_of(root);
  if (!mount_point) {
    return std::unexpected(not_found(linux_texts::kCopyOtherDrive));
  }
  const std::optional<std::string> volume_id = platform::volume_guid_of(*mount_point);
  // Both sides are optional and the row's has a value here, so an id that couldn't be read differs
  // from it and is refused too.
  if (volume_id != row.volume_id) {
    return std::unexpected(not_found(linux_texts::kCopyOtherDrive));
  }
  return {};
}

std::expected<void, CopyIoError> retire_copy_marker(const std::filesystem::path& root) {
  return retire_copy_marker_at(
      root, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::expected<void, CopyIoError> retire_copy_marker_at(const std::filesystem::path& root,
                                                       std::chrono::sys_seconds now) {
  const std::filesystem::path marker = copy_marker_path(root);
  std::filesystem::path retired = marker;
  // `+=` appends to the file name, where `/` would start a new path element. At 1700000000 seconds
  // the name becomes "extra-copy.json.opened-as-library-1700000000".
  retired += fmt::format("{}{}", kRetiredMarkerInfix, now.time_since_epoch().count());
  if (auto moved = platform::move_file(marker, retired); !moved) {
    return std::unexpected(CopyIoError::from_system(moved.error().error));
  }
  return {};
}

ApiResult<std::string> rfc3339_text(UtcTime time) {
  auto text = format_rfc3339(time);
  if (!text) {
    return std::unexpected(
        ApiError::internal("formatting a time: its year lies outside 0000 to 9999"));
  }
  return *std::move(text);
}

ApiResult<Uuid> new_copy_uuid() {
  auto id = new_uuid();
  if (!id) {
    return std::unexpected(ApiError::from_store_error(CoreError::crypto(id.error())));
  }
  return *id;
}

// This and drive_refused answer for a place the user chose, so they are bad requests that another
// choice can avoid. A file step that fails later is internal.
ApiError folder_not_usable(const std::filesystem::path& path, std::string_view error) {
  return ApiError::bad_request(fmt::format("{}: {}", path_text(path), error));
}

ApiError file_step_failed(const std::filesystem::path& path, std::string_view error) {
  return ApiError::internal(fmt::format("{}: {}", path_text(path), error));
}

ApiError marker_not_written(std::string_view error) {
  return ApiError::internal(std::string(error));
}

ApiError drive_refused(std::string_view error) {
  return ApiError::bad_request(std::string(error));
}

ApiError copy_not_connected() {
  return ApiError::library_unavailable(
      "The extra copy's drive isn't connected. Plug it in, then try again.");
}

ApiError library_path_not_text() {
  return ApiError::internal("the library's path isn't valid text");
}

ApiError bad_copy_id(std::string_view error) {
  return ApiError::internal(fmt::format("bad extra copy ID in the index: {}", error));
}

}  // namespace glimmerbox_core::server::safekeeping
