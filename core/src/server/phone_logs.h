#pragma once
// The phones' debug logs: one text file per phone, "<device id>.log", in the phone-logs folder of
// the served library's configuration. Maintenance removes the logs of phones that stopped
// sending, and what a trim that was cut short left behind.
//
// Blocking; no lock guards the files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/src/error.h"

namespace glimmerbox_core::server::phone_logs {

inline constexpr std::string_view kLogSuffix = ".log";
// The tail a trim keeps, written beside the log before it replaces it.
inline constexpr std::string_view kTrimmingSuffix = ".log.trimming";
// A phone's log not written for longer than this is removed.
inline constexpr std::chrono::seconds kUnusedLogAge = std::chrono::days{30};

// Deletes every trim leftover and every phone log last written more than kUnusedLogAge before
// `now` (a time in the future keeps it); only names whose part before the suffix reads as a
// UUID count, so other files in the folder stay. A missing folder is 0. The first delete that
// fails ends the call with its error. Gives the number of files deleted.
[[nodiscard]] CoreResult<std::uint64_t> prune_phone_logs(const std::filesystem::path& folder,
                                                         std::chrono::system_clock::time_point now);

}  // namespace glimmerbox_core::server::phone_logs
