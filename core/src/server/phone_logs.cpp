#include "core/src/server/phone_logs.h"

#include <string>
#include <system_error>

#include "core/src/platform/files.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::phone_logs {

namespace {

enum class Kind { Other, Log, Trimming };

// A phone's log or trim leftover by its name: "<any form of a UUID><suffix>".
Kind kind_of(std::string_view name) {
  const auto named_by_uuid = [&](std::string_view suffix) {
    return name.ends_with(suffix) &&
           parse_uuid(name.substr(0, name.size() - suffix.size())).has_value();
  };
  if (named_by_uuid(kTrimmingSuffix)) {
    return Kind::Trimming;
  }
  if (named_by_uuid(kLogSuffix)) {
    return Kind::Log;
  }
  return Kind::Other;
}

}  // namespace

CoreResult<std::uint64_t> prune_phone_logs(const std::filesystem::path& folder,
                                           std::chrono::system_clock::time_point now) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return 0;
    }
    return std::unexpected(io_error_at(folder, error));
  }
  std::uint64_t deleted = 0;
  // A failing step of the listing ends it (the iterator becomes the end) with `error` set.
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    const auto& entry = *entries;
    const auto kind = kind_of(entry.path().filename().native());
    if (kind == Kind::Other) {
      continue;
    }
    // Only files this module wrote are ever deleted; an entry that can't be read is skipped.
    std::error_code unreadable;
    if (!entry.is_regular_file(unreadable) || entry.is_symlink(unreadable)) {
      continue;
    }
    if (kind == Kind::Log) {
      const auto written = entry.last_write_time(unreadable);
      if (unreadable) {
        continue;
      }
      if (now - std::chrono::file_clock::to_sys(written) <= kUnusedLogAge) {
        continue;
      }
    }
    const auto removed = platform::remove_file(entry.path());
    if (!removed) {
      return std::unexpected(io_error_at(entry.path(), removed.error().error));
    }
    deleted += *removed ? 1 : 0;
  }
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  return deleted;
}

}  // namespace glimmerbox_core::server::phone_logs
