/*
 * Keeps the list of removed phones in a signed JSON file in the library's metadata folder. Writing
 * sorts the entries, signs their canonical text and puts the file in place through a temporary
 * one; reading parses the file, builds the same text again from the parsed entries and checks the
 * stored MAC against it. Both directions go through removed_phones_mac, so a change to that text
 * makes every file already written fail its check. A missing file is reported apart from one that
 * can't be read, parsed or verified.
 */
#include "core/src/removed_phones.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::index_backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

bool by_device_id(const RemovedPhone& a, const RemovedPhone& b) {
  return a.device_id < b.device_id;
}

}  // namespace

json::Read<RemovedPhone> RemovedPhone::from_json(const json::Json& value) {
  std::string device_id = GX_TRY(json::field<std::string>(value, "device_id"));
  std::string removed_at = GX_TRY(json::field<std::string>(value, "removed_at"));
  return RemovedPhone{std::move(device_id), std::move(removed_at)};
}

json::Read<RemovedPhonesFile> RemovedPhonesFile::from_json(const json::Json& value) {
  const auto format = GX_TRY(json::field<std::uint32_t>(value, "format"));
  std::vector<RemovedPhone> removed =
      GX_TRY(json::field<std::vector<RemovedPhone>>(value, "removed"));
  // Read last, so a file with good "format" and "removed" fields but no "mac" fails with "missing
  // field `mac`".
  std::string mac = GX_TRY(json::field<std::string>(value, "mac"));
  return RemovedPhonesFile{format, std::move(removed), std::move(mac)};
}

fs::path removed_phones_path(const layout::LibraryLayout& layout) {
  return layout::metadata_dir(layout.root) / kRemovedPhonesFile;
}

std::string removed_phones_mac(std::span<const RemovedPhone> entries) {
  // The span is read-only, so a copy is sorted; its strings can then be moved into the JSON below.
  std::vector<RemovedPhone> sorted(entries.begin(), entries.end());
  std::sort(sorted.begin(), sorted.end(), [](const RemovedPhone& a, const RemovedPhone& b) {
    // Time breaks ties between entries of one device, which makes the signed text the same for
    // every order of the same entries.
    return std::tie(a.device_id, a.removed_at) < std::tie(b.device_id, b.removed_at);
  });
  json::Json pairs = json::Json::array();
  for (auto& entry : sorted) {
    pairs.push_back(json::Json::array({std::move(entry.device_id), std::move(entry.removed_at)}));
  }
  return json::dump_compact(
      json::Json::array({std::string(identity::kRemovedPhonesMacLabel), std::move(pairs)}));
}

CoreResult<void> write_removed_phones(const layout::LibraryLayout& layout,
                                      const identity::IndexMacKey& key,
                                      std::vector<RemovedPhone> entries) {
  GX_TRY(layout::check_library_identity(layout));
  // Sorts by device id alone: entries with equal ids keep the caller's order in the file, while
  // the MAC text orders them by time.
  std::stable_sort(entries.begin(), entries.end(), by_device_id);
  const auto mac = identity::mac_hex(key, removed_phones_mac(entries));

  json::OrderedJson removed = json::OrderedJson::array();
  for (const auto& entry : entries) {
    json::OrderedJson item = json::OrderedJson::object();
    item["device_id"] = entry.device_id;
    item["removed_at"] = entry.removed_at;
    removed.push_back(std::move(item));
  }
  json::OrderedJson file = json::OrderedJson::object();
  file["format"] = kRemovedPhonesFormat;
  file["removed"] = std::move(removed);
  file["mac"] = mac;

  const auto target = removed_phones_path(layout);
  // The temporary file lies in the same folder as the target, so the replacement is a rename
  // within one folder.
  auto temporary = target;
  temporary += kTempSuffix;
  GX_TRY(layout::write_file_synced(temporary, json::dump_pretty(file)));
  // Replacing on purpose: this file is rewritten whole each time the list changes.
  if (auto replaced = platform::replace_file(temporary, target); !replaced) {
    return std::unexpected(io_error_at(replaced.error().path, replaced.error().error));
  }
  return {};
}

RemovedPhonesRead read_removed_phones(const layout::LibraryLayout& layout,
                                      const identity::IndexMacKey& key) {
  const auto path = removed_phones_path(layout);
  auto text = platform::read_file(path, kRemovedPhonesMaxBytes);
  if (!text) {
    // Only a missing file means that no list was written. Any other read error becomes a problem,
    // so that it isn't taken for an empty list.
    if (text.error().error == std::errc::no_such_file_or_directory) {
      return NoRemovedPhonesFile{};
    }
    return RemovedPhonesProblem{
        fmt::format("can't read {}: {}", path_text(path), text.error().error.message())};
  }
  auto file = json::parse_as<RemovedPhonesFile>(*text);
  if (!file) {
    return RemovedPhonesProblem{fmt::format("{} isn't valid: {}", path_text(path), file.error())};
  }
  // The MAC is checked over the parsed entries, not the file's bytes, so spacing and entry order
  // don't matter.
  if (!identity::mac_checks(key, removed_phones_mac(file->removed), file->mac)) {
    return RemovedPhonesProblem{fmt::format("{} was changed outside Glimmerbox", path_text(path))};
  }
  return std::move(file->removed);
}

}  // namespace glimmerbox_core::index_backup
