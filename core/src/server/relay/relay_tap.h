#pragma once
// A recorder of the relay connection's binary frames, for diagnosis: when GLIMMERBOX_RELAY_TAP
// names a folder, every binary frame received is appended to "from-relay.bin" and every one sent
// to "to-relay.bin", byte for byte and with nothing between them. Text messages are not
// recorded. The files hold the phones' device ids and auth stamps, so new ones are this user's
// alone (mode 0600).

#include <optional>
#include <string_view>

#include "core/src/platform/files.h"

namespace glimmerbox_core::server::relay {

inline constexpr std::string_view kRelayTapEnvVar = "GLIMMERBOX_RELAY_TAP";
inline constexpr std::string_view kFromRelayFile = "from-relay.bin";
inline constexpr std::string_view kToRelayFile = "to-relay.bin";

enum class FrameDirection { FromRelay, ToRelay };

// Both files of one connection, open for appending.
struct FrameTap {
  platform::AppendingFile from_relay;
  platform::AppendingFile to_relay;
};

// The tap of a connection that begins now: none when the variable is unset (nothing logged), or
// when either file can't be opened (logged WARN "can't record relay frames"; the folder is never
// made). Read at the beginning of every connection.
[[nodiscard]] std::optional<FrameTap> open_frame_tap();

// Appends the frame to its direction's file in one write; a failure is logged and the tap stays.
void record_frame(const FrameTap& tap, FrameDirection direction, std::string_view frame);

}  // namespace glimmerbox_core::server::relay
