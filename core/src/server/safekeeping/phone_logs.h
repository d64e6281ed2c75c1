#pragma once
// The phones' debug logs: one text file per phone, "<device id>.log", in the phone-logs folder of
// the served library's configuration. Maintenance removes the logs of phones that stopped
// sending, and what a trim that was cut short left behind.
//
// Blocking. Appends, trims and the tidy-up of the logs take one lock of the process, so that a
// batch never lands in a log that a trim is about to replace (it would be lost though its phone
// was told it arrived) and the tidy-up never deletes a tail that a trim is still writing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/src/error.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::phone_logs {

inline constexpr std::string_view kLogSuffix = ".log";
// The tail a trim keeps, written beside the log before it replaces it.
inline constexpr std::string_view kTrimmingSuffix = ".log.trimming";
// A log that has grown beyond kLogTrimAbove after an append is trimmed to its last kLogKeep
// bytes, from the first line that starts within them.
inline constexpr std::uint64_t kLogTrimAbove = 6ull * 1024 * 1024;
inline constexpr std::uint64_t kLogKeep = 5ull * 1024 * 1024;
// A phone's log not written for longer than this is removed.
inline constexpr std::chrono::seconds kUnusedLogAge = std::chrono::days{30};

// Appends one entry to the phone's log "<device id>.log" in `folder` (made with its parents when
// missing): "--- received <received_at> ---", a line feed, the batch, and a line feed when the
// batch is empty or doesn't end with one; then trims the log when it has grown beyond
// kLogTrimAbove. A failure may leave part of the entry in the log.
[[nodiscard]] CoreResult<void> append_phone_log(const std::filesystem::path& folder,
                                                const Uuid& device_id, std::string_view batch,
                                                std::string_view received_at);

// Keeps only the log's tail: what follows the first line feed within its last kLogKeep bytes
// (all of them when they hold none), written beside it as "<id>.log.trimming" and renamed over
// it. Nothing for a log of kLogKeep bytes or less. A failure leaves the log as it was.
[[nodiscard]] CoreResult<void> trim_phone_log(const std::filesystem::path& log);

// For tests only: called by a trim once it has read the tail and before it writes it, with the
// logs' lock held; and by an append that finds the lock taken, before it waits for it. None
// unless a test installs one; installing none removes it.
using TrimHook = void (*)(const std::filesystem::path& log);
void set_trim_hook(TrimHook hook);
using AppendWaitsHook = void (*)();
void set_append_waits_hook(AppendWaitsHook hook);

// Deletes every trim leftover and every phone log last written more than kUnusedLogAge before
// `now` (a time in the future keeps it); only names whose part before the suffix reads as a
// UUID count, so other files in the folder stay. A missing folder is 0. The first delete that
// fails ends the call with its error. Gives the number of files deleted.
[[nodiscard]] CoreResult<std::uint64_t> prune_phone_logs(const std::filesystem::path& folder,
                                                         std::chrono::system_clock::time_point now);

}  // namespace glimmerbox_core::server::phone_logs
