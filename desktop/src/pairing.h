#pragma once
// Pairing a phone from the window: the offer shown (a QR code, or a code the relay hands out),
// what became of it, withdrawing it, and allowing or removing a phone.
//
// The pending offer's mutex is held only to copy, replace or take the offer: never together
// with the library-state mutex, and never while the store or the relay is waited for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"

namespace glimmerbox_desktop::pairing {

// How long an offer is shown, QR and code alike (the token itself runs out ten minutes after it
// was made, a moment earlier).
inline constexpr std::chrono::seconds kOfferLifetime{600};

inline constexpr std::string_view kNotAPhoneId = "not a phone ID";
inline constexpr std::string_view kOpenALibraryFirst = "open a library first";
inline constexpr std::string_view kLibraryNotOpen = "the library isn't open";
inline constexpr std::string_view kCodeNeedsRelay =
    "pairing with a code needs the relay, which is turned off";
inline constexpr std::string_view kNotUsingRelay = "this desktop isn't using the relay";

// The monotonic clock the offers are timed by: the steady clock unless a test registered its
// own in the application handle's state store.
struct PairingClock {
  std::function<std::chrono::steady_clock::time_point()> now;
};
[[nodiscard]] std::chrono::steady_clock::time_point pairing_now(host::App& app);

struct PairingView {
  std::string qr_svg;
  std::uint64_t seconds_left = 0;
  // The replaced phone by the name it gave itself (else its id's first 8 characters).
  std::optional<std::string> replaces_name;
};

struct CodeView {
  // The relay's code, as it gave it.
  std::string code;
  std::uint64_t seconds_left = 0;
  std::optional<std::string> replaces_name;
};

inline constexpr std::string_view kStateNone = "none";
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStatePaired = "paired";
inline constexpr std::string_view kStateExpired = "expired";

struct PairingStatus {
  std::string state{kStateNone};
  // Whole seconds left while waiting; 0 otherwise.
  std::uint64_t seconds_left = 0;
  // A paired phone's id (lowercase hyphenated) and the name it is shown under.
  std::optional<std::string> device_id;
  std::optional<std::string> name;
  // The paired phone waits to be allowed (it paired by code).
  bool pending = false;
  bool operator==(const PairingStatus&) const = default;
};

// {"qr_svg", "seconds_left", "replaces_name"}
[[nodiscard]] glimmerbox_core::json::OrderedJson to_json(const PairingView& view);
// {"code", "seconds_left", "replaces_name"}
[[nodiscard]] glimmerbox_core::json::OrderedJson to_json(const CodeView& view);
// {"state", "seconds_left", "device_id", "name", "pending"}
[[nodiscard]] glimmerbox_core::json::OrderedJson to_json(const PairingStatus& status);

// A phone id in any usual UUID form (hyphenated, 32 digits, braced, URN; either case), or
// kNotAPhoneId.
[[nodiscard]] std::expected<glimmerbox_core::Uuid, std::string> parse_phone_id(
    std::string_view text);
// parse_phone_id of a given id; none stays none.
[[nodiscard]] std::expected<std::optional<glimmerbox_core::Uuid>, std::string> parse_replaces(
    const std::optional<std::string>& text);

// Makes {token, now + seconds, by_code} the pending offer, discarding any earlier one. The expiry
// is worked out before the offer's mutex is taken.
void remember_pending_pairing(host::App& app, std::string token, std::uint64_t seconds,
                              bool by_code);
// A copy of the pending offer, when there is one. Takes the offer's mutex.
[[nodiscard]] std::optional<host::PendingPairing> pending_pairing(host::App& app);

// The running library and the port its server listens on, or kOpenALibraryFirst. Holds the
// library-state mutex only to copy.
struct PairingLibrary {
  glimmerbox_core::server::ServerState state;
  std::uint16_t port = 0;
};
[[nodiscard]] std::expected<PairingLibrary, std::string> library_for_pairing(host::AppState& state);
// The running library's state, or kLibraryNotOpen. Holds the library-state mutex only to copy.
[[nodiscard]] std::expected<glimmerbox_core::server::ServerState, std::string> running_library(
    host::AppState& state);

// The addresses phones on this network reach the server at: this PC's IPv4 address with the
// port, or none.
[[nodiscard]] std::vector<std::string> phone_addresses(std::uint16_t port);

// The commands' work after their arguments are read and the library is found. Each blocks (the
// store, the QR drawing, the relay) and runs on the blocking pool; texts are the window's.

// A QR offer: a new token, its payload drawn, then remembered as the pending offer.
[[nodiscard]] std::expected<PairingView, std::string> start_pairing(
    host::App& app, const PairingLibrary& library, std::optional<glimmerbox_core::Uuid> replaces,
    std::optional<std::string> name);
// A code offer: a new code token, its payload handed to the relay for a code, then remembered.
// Fails at once, storing nothing, without a relay endpoint.
[[nodiscard]] std::expected<CodeView, std::string> start_code_pairing(
    host::App& app, const PairingLibrary& library, std::optional<glimmerbox_core::Uuid> replaces,
    std::optional<std::string> name);
// What became of the offer (copied before) on the running library; a used or run-out offer is
// cleared.
[[nodiscard]] std::expected<PairingStatus, std::string> offer_status(
    host::App& app, const glimmerbox_core::server::ServerState& state,
    const host::PendingPairing& offer);

}  // namespace glimmerbox_desktop::pairing
