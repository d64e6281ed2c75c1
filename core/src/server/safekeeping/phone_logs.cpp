/*
 * Appends received batches to one text file per device, cuts a file back to its tail once it
 * outgrows a limit, and deletes stale files and trim leftovers from a folder. The append, trim and
 * prune calls take `logs_mutex` before they touch the disk and hold it until they return. An
 * append writes first, then measures the file and passes it to `trim_locked` under that same lock.
 * Errors come back as results that carry the path concerned, and the hooks are atomics, so setting
 * one doesn't need the lock.
 */
#include "core/src/server/safekeeping/phone_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/src/base/fd.h"
#include "core/src/base/try.h"

#include "core/src/platform/files.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::phone_logs {

namespace {

enum class Kind { Other, Log, Trimming };

// A phone's log or trim leftover by its name: "<any form of a UUID><suffix>".
Kind kind_of(std::string_view name) {
  // The suffix is tested first, so the subtraction can't wrap for a name shorter than the suffix.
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

namespace {

// The one lock of the phone logs in this process.
std::mutex logs_mutex;
std::atomic<TrimHook> trim_hook{nullptr};
std::atomic<AppendWaitsHook> append_waits_hook{nullptr};

CoreResult<void> write_all(int fd, const std::filesystem::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes: if 10 of 25 are written, the next round sends the
    // other 15. A call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(io_error_at_errno(path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Requires the logs' lock.
CoreResult<void> trim_locked(const std::filesystem::path& log) {
  auto file = platform::open_for_reading(log);
  if (!file) {
    return std::unexpected(io_error_at(log, file.error().error));
  }
  struct stat facts {};
  if (::fstat(file->get(), &facts) != 0) {
    return std::unexpected(io_error_at_errno(log));
  }
  const auto size = static_cast<std::uint64_t>(facts.st_size);
  // This also keeps `size - kLogKeep` below from wrapping.
  if (size <= kLogKeep) {
    return {};
  }
  std::string tail(kLogKeep, '\0');
  std::size_t read = 0;
  // For a log of 6 MiB the reading starts at offset 1 MiB, and each short read moves offset and
  // target on together. If the file ends early, only what was read is kept.
  while (read < tail.size()) {
    const ssize_t n = ::pread(file->get(), tail.data() + read, tail.size() - read,
                              static_cast<off_t>(size - kLogKeep + read));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(io_error_at_errno(log));
    }
    if (n == 0) {
      break;
    }
    read += static_cast<std::size_t>(n);
  }
  tail.resize(read);
  // Start at a whole line; a tail without any line feed stays whole.
  if (const std::size_t eol = tail.find('\n'); eol != std::string::npos) {
    // The first line is usually cut, so it goes: "lo\nabc\n" becomes "abc\n".
    tail.erase(0, eol + 1);
  }
  if (const TrimHook hook = trim_hook.load()) {
    hook(log);
  }
  // The stem drops ".log" and the suffix brings it back, giving a name in the same folder that
  // `kind_of` recognises if the trim is cut short.
  const std::filesystem::path trimming =
      log.parent_path() / (log.stem().native() + std::string(kTrimmingSuffix));
  if (auto written = platform::write_file_synced(trimming, tail); !written) {
    return std::unexpected(io_error_at(written.error().path, written.error().error));
  }
  if (auto replaced = platform::replace_file(trimming, log); !replaced) {
    return std::unexpected(io_error_at(replaced.error().path, replaced.error().error));
  }
  return {};
}

}  // namespace

CoreResult<void> append_phone_log(const std::filesystem::path& folder, const Uuid& device_id,
                                  std::string_view batch, std::string_view received_at) {
  // Trying first lets the hook report a wait; without a hook this acts like a plain lock.
  std::unique_lock lock(logs_mutex, std::try_to_lock);
  if (!lock) {
    if (const AppendWaitsHook hook = append_waits_hook.load()) {
      hook();
    }
    lock.lock();
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  const std::filesystem::path log = folder / (uuid_text(device_id) + std::string(kLogSuffix));
  // Opened only under the lock: a descriptor from before a trim's rename would still write to the
  // replaced file.
  const UniqueFd file(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return std::unexpected(io_error_at_errno(log));
  }
  GX_TRY(write_all(file.get(), log, fmt::format("--- received {} ---\n", received_at)));
  GX_TRY(write_all(file.get(), log, batch));
  if (batch.empty() || batch.back() != '\n') {
    GX_TRY(write_all(file.get(), log, "\n"));
  }
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) {
    return std::unexpected(io_error_at_errno(log));
  }
  if (static_cast<std::uint64_t>(facts.st_size) > kLogTrimAbove) {
    // `trim_phone_log` would lock the mutex this thread already holds.
    return trim_locked(log);
  }
  return {};
}

CoreResult<void> trim_phone_log(const std::filesystem::path& log) {
  std::lock_guard lock(logs_mutex);
  return trim_locked(log);
}

void set_trim_hook(TrimHook hook) {
  trim_hook.store(hook);
}

void set_append_waits_hook(AppendWaitsHook hook) {
  append_waits_hook.store(hook);
}

CoreResult<std::uint64_t> prune_phone_logs(const std::filesystem::path& folder,
                                           std::chrono::system_clock::time_point now) {
  std::lock_guard lock(logs_mutex);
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
    // `is_regular_file` follows links, so a link to a regular file passes it and needs the second
    // test.
    if (!entry.is_regular_file(unreadable) || entry.is_symlink(unreadable)) {
      continue;
    }
    // Leftovers skip the age test: with the lock held, no trim in this process is still using one.
    if (kind == Kind::Log) {
      const auto written = entry.last_write_time(unreadable);
      if (unreadable) {
        continue;
      }
      // An age of exactly 30 days stays, and a time in the future gives a negative age.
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
  // Entry failures went to `unreadable`, so an error here comes from the listing; files deleted
  // before it stay deleted.
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  return deleted;
}

}  // namespace glimmerbox_core::server::phone_logs
