#pragma once
// The health report of the served library: a short list of checks that says what needs the
// user's attention.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"
#include "core/src/platform/probes.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server {

class ServerState;

// How urgent a row is, in rising order: where a row measures an age or an amount, it moves from
// good to note to act as the measure worsens.
enum class HealthLevel { good, note, act };

// One row of the health report. Every member but `check` and `level` is absent unless the row
// says otherwise.
struct HealthCheck {
  // The row's fixed word.
  std::string check;
  HealthLevel level = HealthLevel::good;
  // RFC 3339, the time the row is about.
  std::optional<std::string> since;
  // The phone of a phone's row, as lowercase hyphenated text.
  std::optional<std::string> device_id;
  // A measured number, and the number it is held against.
  std::optional<std::uint64_t> value;
  std::optional<std::uint64_t> limit;
  // A word or text that explains the row.
  std::optional<std::string> detail;
  bool operator==(const HealthCheck&) const = default;
};

}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server::health {

// The measures the rows are held against.
inline constexpr std::chrono::seconds kDriveAwayNote{3600};
inline constexpr std::chrono::seconds kPhoneSilentLimit{259200};
inline constexpr std::chrono::seconds kBackupAgeLimit{172800};
inline constexpr std::chrono::seconds kRelayDownNote{3600};
inline constexpr std::chrono::seconds kSleepNoteLimit{3600};
inline constexpr std::chrono::seconds kStoredDaysWindow{2592000};
inline constexpr std::uint64_t kFreeSpaceFloor = 10'000'000'000;

// "good", "note" or "act".
[[nodiscard]] std::string_view level_word(HealthLevel level);
// Every key in order, null where absent.
[[nodiscard]] json::OrderedJson to_json(const HealthCheck& row);
[[nodiscard]] json::OrderedJson to_json(const std::vector<HealthCheck>& rows);

// Whether the time lies more than `seconds` before now (exactly that long is not more); a text
// that isn't an RFC 3339 time counts as old.
[[nodiscard]] bool older_than(std::string_view time, std::chrono::seconds seconds, UtcTime now);

// The free-space limit for the day sums of what was stored: the larger of the floor and their
// lower median.
[[nodiscard]] std::uint64_t free_space_limit(std::vector<std::uint64_t> day_sums);

// The relay connection as the report weighs it.
struct RelayFacts {
  bool connected = false;
  std::optional<std::string> down_since;
  std::optional<std::string> last_error;
};

// What the report asks the system, so that tests can give their own answers. Every member is
// set; system_probes() gives the real ones.
struct HealthProbes {
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::function<std::optional<platform::Ipv4Address>()> local_ipv4;
  std::function<std::optional<platform::NetworkInfo>(const platform::Ipv4Address&)>
      network_of_address;
  std::function<platform::FirewallVerdict(platform::NetworkCategory, std::string_view,
                                          std::uint16_t)>
      firewall_verdict;
  std::function<std::optional<std::uint32_t>()> sleep_timeout;
  // This program's own path, none when it can't be had.
  std::function<std::optional<std::string>()> program_path;
  // The relay connection once the relay was started, none before. The relay lies above this
  // report, so whoever serves it says how it is; left empty, the report has no relay row.
  std::function<std::optional<RelayFacts>()> relay;
};
// Every probe but the relay's.
[[nodiscard]] HealthProbes system_probes();

// The health rows now, in their fixed order. Never fails: a part that can't be worked out
// leaves its rows out. Writes nothing. Blocking: takes the store lock once for all index rows
// and holds no lock while it asks the system.
[[nodiscard]] ApiResult<std::vector<HealthCheck>> health_report(const ServerState& state,
                                                                UtcTime now,
                                                                const HealthProbes& probes);

}  // namespace glimmerbox_core::server::health
