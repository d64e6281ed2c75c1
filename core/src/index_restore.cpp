/*
 * Finds the files of a library that lie in dated folders, listing one folder level at a time and
 * filtering each listing by entry type and name. The year folder search stops at its first match,
 * while the gathering walk goes down through years and months and appends to the caller's result.
 * Two listing helpers decide which failures are forgiven, and the others travel up through GX_TRY
 * to the caller. The remaining functions map extensions to media types, derive the paths beside a
 * database and turn the reports into JSON.
 */
#include "core/src/index_restore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/src/base/try.h"
#include "core/src/index_backup.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::index_backup {

namespace fs = std::filesystem;

namespace {

// The extension is written without its dot and in lower case, the form that
// media_type_of_extension looks up. The views point at string literals, so a MediaKind copied out
// of a row stays valid for the whole run.
struct ExtensionRow {
  std::string_view extension;
  MediaKind kind;
};

constexpr std::string_view kPhoto = "photo";
constexpr std::string_view kVideo = "video";

// Seventeen rows of the table, jpg and jpeg sharing one as tif and tiff do.
constexpr std::array<ExtensionRow, 19> kExtensions = {{
    {"jpg", {kPhoto, "image/jpeg"}},        {"jpeg", {kPhoto, "image/jpeg"}},
    {"png", {kPhoto, "image/png"}},         {"gif", {kPhoto, "image/gif"}},
    {"heic", {kPhoto, "image/heic"}},       {"heif", {kPhoto, "image/heif"}},
    {"webp", {kPhoto, "image/webp"}},       {"avif", {kPhoto, "image/avif"}},
    {"tif", {kPhoto, "image/tiff"}},        {"tiff", {kPhoto, "image/tiff"}},
    {"dng", {kPhoto, "image/x-adobe-dng"}}, {"bmp", {kPhoto, "image/bmp"}},
    {"mov", {kVideo, "video/quicktime"}},   {"mp4", {kVideo, "video/mp4"}},
    {"m4v", {kVideo, "video/x-m4v"}},       {"3gp", {kVideo, "video/3gpp"}},
    {"mkv", {kVideo, "video/x-matroska"}},  {"avi", {kVideo, "video/x-msvideo"}},
    {"webm", {kVideo, "video/webm"}},
}};

// Keep new names in lower case: the file's name is lowered before the comparison, so a row with a
// capital letter could not match.
constexpr std::array<std::string_view, 3> kLeftoverNames = {"thumbs.db", ".ds_store",
                                                            "desktop.ini"};

// Compares the byte range instead of calling std::isdigit, which depends on the locale and is
// undefined for negative char values. Bytes of multi-byte UTF-8 characters fail it.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  // Bytes outside A to Z pass through unchanged, so UTF-8 sequences stay intact and the length
  // stays the same.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

// A folder's entries; a missing folder has none when `missing_is_empty`.
CoreResult<std::vector<platform::FolderEntry>> entries_of(const fs::path& folder,
                                                          bool missing_is_empty) {
  auto listed = platform::list_folder(folder);
  if (!listed) {
    // Denied access is not forgiven here, which is what makes an unreadable library root an error.
    if (missing_is_empty && listed.error().error == std::errc::no_such_file_or_directory) {
      return std::vector<platform::FolderEntry>{};
    }
    return std::unexpected(io_error_at(folder, listed.error().error));
  }
  return *std::move(listed);
}

// The entries of a folder below the base, or none (logged) when it denies access.
CoreResult<std::optional<std::vector<platform::FolderEntry>>> entries_below_base(
    const fs::path& folder) {
  auto listed = platform::list_folder(folder);
  if (!listed) {
    if (is_access_denied(listed.error().error)) {
      log::warn(kLogTarget, "a library folder couldn't be read; passed over",
                {{"path", folder}, {"error", io_error_at(folder, listed.error().error)}});
      // An empty optional means denied, an empty vector means listed and empty; gather_dated_files
      // counts the first as unreadable and not the second.
      return std::optional<std::vector<platform::FolderEntry>>{};
    }
    return std::unexpected(io_error_at(folder, listed.error().error));
  }
  return std::optional(*std::move(listed));
}

bool is_real_folder(const platform::FolderEntry& entry) {
  return entry.type == platform::EntryType::Folder;
}

bool holds_year_folder(const std::vector<platform::FolderEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const platform::FolderEntry& entry) {
    return is_real_folder(entry) && is_year_folder_name(entry.name);
  });
}

}  // namespace

bool is_year_folder_name(std::string_view name) {
  return name.size() == 4 && std::all_of(name.begin(), name.end(), is_digit);
}

bool is_month_folder_name(std::string_view year, std::string_view name) {
  // The length check comes first because the indexing of characters 4 to 6 below relies on it.
  if (name.size() != 7 || name.substr(0, 4) != year || name[4] != '-') {
    return false;
  }
  const char first = name[5];
  const char second = name[6];
  if (!is_digit(second)) {
    return false;
  }
  if (first == '+') {
    return second != '0';
  }
  if (!is_digit(first)) {
    return false;
  }
  // "12" gives 1 * 10 + 2 = 12 and passes; "00" gives 0 and "13" gives 13, both out of range.
  const int month = (first - '0') * 10 + (second - '0');
  return month >= 1 && month <= 12;
}

// Four digits at the root already mean a year folder, so "2024" is no phone folder while "202" is
// one.
bool is_phone_folder_name(std::string_view name) {
  return !name.starts_with('.') && !is_year_folder_name(name);
}

bool is_file_manager_leftover(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  return std::find(kLeftoverNames.begin(), kLeftoverNames.end(), lowered) != kLeftoverNames.end();
}

bool is_access_denied(std::error_code error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

CoreResult<bool> has_year_folders(const fs::path& root) {
  const std::vector<platform::FolderEntry> top = GX_TRY(entries_of(root, true));
  // The root's own entries are checked before a phone folder is opened, so a year folder here
  // gives the answer even when some phone folder can't be listed.
  if (holds_year_folder(top)) {
    return true;
  }
  for (const auto& entry : top) {
    if (!is_real_folder(entry) || !is_phone_folder_name(entry.name)) {
      continue;
    }
    const auto inside = GX_TRY(entries_below_base(root / entry.name));
    if (inside && holds_year_folder(*inside)) {
      return true;
    }
  }
  return false;
}

// Appends to `found` without clearing it, so one DatedFiles can collect several bases. After an
// error it still holds what was gathered up to then. With base "/lib/Phone" and relative base
// "Phone", a file is recorded as "Phone/2024/2024-05/a.jpg" and "/lib/Phone/2024/2024-05/a.jpg".
CoreResult<void> gather_dated_files(const fs::path& base, const fs::path& relative_base, Base kind,
                                    DatedFiles& found) {
  std::vector<platform::FolderEntry> years;
  if (kind == Base::PhoneFolder) {
    auto listed = GX_TRY(entries_below_base(base));
    if (!listed) {
      ++found.unreadable_folders;
      return {};
    }
    years = *std::move(listed);
  } else {
    years = GX_TRY(entries_of(base, true));
  }
  for (const auto& year : years) {
    if (!is_real_folder(year) || !is_year_folder_name(year.name)) {
      continue;
    }
    const auto months = GX_TRY(entries_below_base(base / year.name));
    if (!months) {
      // A denied year counts as one unreadable folder, however many months it holds, and the walk
      // goes on with the next year.
      ++found.unreadable_folders;
      continue;
    }
    for (const auto& month : *months) {
      if (!is_real_folder(month) || !is_month_folder_name(year.name, month.name)) {
        continue;
      }
      const fs::path folder = base / year.name / month.name;
      const auto files = GX_TRY(entries_below_base(folder));
      if (!files) {
        ++found.unreadable_folders;
        continue;
      }
      for (const auto& file : *files) {
        // The extension plays no part here: regular files of unknown types are gathered too, and
        // telling media from the rest is left to media_type_of_extension.
        if (file.type != platform::EntryType::File || is_file_manager_leftover(file.name)) {
          continue;
        }
        found.files.push_back(
            FoundFile{relative_base / year.name / month.name / file.name, folder / file.name});
      }
    }
  }
  return {};
}

CoreResult<std::vector<std::string>> phone_folders(const fs::path& root) {
  const std::vector<platform::FolderEntry> top = GX_TRY(entries_of(root, true));
  std::vector<std::string> names;
  for (const auto& entry : top) {
    if (is_real_folder(entry) && is_phone_folder_name(entry.name)) {
      names.push_back(entry.name);
    }
  }
  return names;
}

std::optional<MediaKind> media_type_of_extension(std::string_view file_name) {
  const std::string extension = fs::path(file_name).extension().string();
  // std::filesystem takes the text from the last dot and treats a leading dot as part of the name.
  // So "a.jpg.txt" gives ".txt", ".jpg" gives nothing, and "a." gives a bare dot, which is too
  // short to hold an extension.
  if (extension.size() < 2) {
    return std::nullopt;
  }
  const std::string lowered = ascii_lower(std::string_view(extension).substr(1));
  const auto row = std::find_if(kExtensions.begin(), kExtensions.end(),
                                [&](const ExtensionRow& r) { return r.extension == lowered; });
  if (row == kExtensions.end()) {
    return std::nullopt;
  }
  return row->kind;
}

std::array<fs::path, 4> database_files(const fs::path& db) {
  const std::string text = db.native();
  // The suffixes are added to the text because operator/ would make them children of the database
  // path.
  return {db, fs::path(text + "-wal"), fs::path(text + "-shm"), fs::path(text + "-journal")};
}

fs::path restore_working_path(const fs::path& index_path) {
  return fs::path(index_path.native() + std::string(kRestoringSuffix));
}

json::OrderedJson to_json(const RecoveryReport& report) {
  // An ordered object keeps its members as they are assigned, so moving a line below changes the
  // output.
  json::OrderedJson object = json::OrderedJson::object();
  object["recovered_items"] = report.recovered_items;
  object["recovered_other_files"] = report.recovered_other_files;
  object["adopted_files"] = report.adopted_files;
  object["recovered_waiting_files"] = report.recovered_waiting_files;
  object["duplicate_copies"] = report.duplicate_copies;
  // Without a folder the member is still written, as null.
  object["set_aside"] = json::or_null(report.set_aside);
  object["unreadable_files"] = report.unreadable_files;
  return object;
}

json::OrderedJson to_json(const RestoreView& view) {
  json::OrderedJson object = json::OrderedJson::object();
  object["report"] = to_json(view.report);
  object["removals_reapplied"] = view.removals_reapplied;
  object["items_removed_again"] = view.items_removed_again;
  object["error"] = json::or_null(view.error);
  return object;
}

}  // namespace glimmerbox_core::index_backup
