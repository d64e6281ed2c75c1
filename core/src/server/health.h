#pragma once
// The health report of the served library: a short list of checks that says what needs the
// user's attention.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The health rows now. Not built yet: internal "not built yet: health_report".
[[nodiscard]] ApiResult<std::vector<HealthCheck>> health_report(const ServerState& state,
                                                                UtcTime now);

}  // namespace glimmerbox_core::server::health
