/*
 * Offers a phone a way to pair, as a QR drawing or as a code from the relay, and reports what
 * became of the offer. library_for_pairing clones the running library's state; start_pairing or
 * start_code_pairing creates a token, puts it in a payload with the library's id, key, addresses
 * and relay, and stores it as the pending offer. offer_status later asks the library about that
 * token, checks the expiry, and clears the offer once it is used or expired. The app state holds
 * one pending offer under its own mutex, apart from the library's.
 */
#include "desktop/src/pairing.h"

#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/platform/services.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/phone_api/qr_svg.h"
#include "core/src/server/relay/relay.h"

namespace glimmerbox_desktop::pairing {

namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;
namespace json = glimmerbox_core::json;
using server::ServerState;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The view points into the caller's string, which must outlive it; the callers here keep that
// string in a local Payload.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The payload's parts that every offer shares, with the new token.
struct Payload {
  core::Uuid library_id{};
  std::string public_key;
  std::vector<std::string> addresses;
  std::optional<std::string> relay;
};

Payload payload_parts(const PairingLibrary& library) {
  return Payload{server::opened_library(library.state).library_id, library.state.public_key_hex(),
                 phone_addresses(library.port), library.state.relay_endpoint()};
}

PairingStatus none_status() {
  return PairingStatus{};
}

}  // namespace

SteadyTime pairing_now(host::App& app) {
  // Setting an expiry and checking it both go through here, so a replaced clock moves them
  // together. A PairingClock without a function counts as none.
  if (const auto clock = app.state().get<PairingClock>(); clock && clock->now) {
    return clock->now();
  }
  return std::chrono::steady_clock::now();
}

json::OrderedJson to_json(const PairingView& view) {
  json::OrderedJson out = json::OrderedJson::object();
  out["qr_svg"] = view.qr_svg;
  out["seconds_left"] = view.seconds_left;
  out["replaces_name"] = json::or_null(view.replaces_name);
  return out;
}

json::OrderedJson to_json(const CodeView& view) {
  json::OrderedJson out = json::OrderedJson::object();
  out["code"] = view.code;
  out["seconds_left"] = view.seconds_left;
  out["replaces_name"] = json::or_null(view.replaces_name);
  return out;
}

// Waiting fills in the seconds and paired the device fields. What a state leaves out keeps the
// default of PairingStatus, yet all five keys are written.
json::OrderedJson to_json(const PairingStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = status.state;
  out["seconds_left"] = status.seconds_left;
  out["device_id"] = json::or_null(status.device_id);
  out["name"] = json::or_null(status.name);
  out["pending"] = status.pending;
  return out;
}

std::expected<core::Uuid, std::string> parse_phone_id(std::string_view text) {
  if (const auto id = core::parse_uuid(text)) {
    return *id;
  }
  return std::unexpected(std::string(kNotAPhoneId));
}

std::expected<std::optional<core::Uuid>, std::string> parse_replaces(
    const std::optional<std::string>& text) {
  // No text means that no phone is replaced. Text that isn't an id is an error, so a mistyped id
  // can't turn into a plain new pairing.
  if (!text) {
    return std::nullopt;
  }
  return GX_TRY(parse_phone_id(*text));
}

// Overwrites the pending offer, so the newest one is kept. The expiry counts from this call: 300
// seconds at time t give t + 300 s. Without app state the offer is dropped silently.
void remember_pending_pairing(host::App& app, std::string token, std::uint64_t seconds,
                              bool by_code) {
  const SteadyTime expiry = pairing_now(app) + std::chrono::seconds(seconds);
  const std::shared_ptr<host::AppState> state = host::app_state(app);
  if (!state) {
    return;
  }
  std::lock_guard lock(state->pending_pairing_mutex);
  state->pending_pairing = host::PendingPairing{std::move(token), expiry, by_code};
}

std::optional<host::PendingPairing> pending_pairing(host::App& app) {
  const std::shared_ptr<host::AppState> state = host::app_state(app);
  if (!state) {
    return std::nullopt;
  }
  // The caller gets a copy made under the lock and can go on using it while another offer is
  // stored.
  std::lock_guard lock(state->pending_pairing_mutex);
  return state->pending_pairing;
}

// The clone and the port are taken under the lock and used after its release, so making a token or
// asking the relay doesn't hold up other users of library_mutex. A library in a state other than
// Running counts as not open.
std::expected<PairingLibrary, std::string> library_for_pairing(host::AppState& state) {
  std::lock_guard lock(state.library_mutex);
  if (const auto* running = std::get_if<host::Running>(&state.library)) {
    const host::ServerHandleInfo& info = running->handle.info();
    return PairingLibrary{server::clone_state(info.state), info.port};
  }
  return std::unexpected(std::string(kOpenALibraryFirst));
}

std::expected<ServerState, std::string> running_library(host::AppState& state) {
  std::lock_guard lock(state.library_mutex);
  if (const auto* running = std::get_if<host::Running>(&state.library)) {
    return server::clone_state(running->handle.info().state);
  }
  return std::unexpected(std::string(kLibraryNotOpen));
}

// Gives one address or none. With none, the payload is still built with an empty list, which
// leaves the phone the relay if there is one.
std::vector<std::string> phone_addresses(std::uint16_t port) {
  std::vector<std::string> addresses;
  if (const auto address = core::platform::local_ipv4()) {
    addresses.push_back(fmt::format("{}:{}", address->to_string(), port));
  }
  return addresses;
}

std::expected<PairingView, std::string> start_pairing(host::App& app, const PairingLibrary& library,
                                                      std::optional<core::Uuid> replaces,
                                                      std::optional<std::string> name) {
  auto token = library.state.create_pairing_token(replaces, std::move(name));
  if (!token) {
    return std::unexpected(token.error().message());
  }
  // From here on a failure leaves the token unused in the index, where it runs out by itself.
  const Payload parts = payload_parts(library);
  const std::string text = server::pairing_qr_text(parts.library_id, parts.public_key, *token,
                                                   parts.addresses, view_of(parts.relay));
  auto drawing = server::qr_svg(text);
  if (!drawing) {
    return std::unexpected(drawing.error().message());
  }
  std::optional<std::string> replaced = GX_TRY(host::replaced_phone_name(library.state, replaces));
  // Stored last, so a failed start leaves the earlier pending offer in place. The token can be
  // moved out here because the QR text already holds it.
  remember_pending_pairing(app, *std::move(token), kOfferLifetime.count(), false);
  return PairingView{*std::move(drawing), static_cast<std::uint64_t>(kOfferLifetime.count()),
                     std::move(replaced)};
}

std::expected<CodeView, std::string> start_code_pairing(host::App& app,
                                                        const PairingLibrary& library,
                                                        std::optional<core::Uuid> replaces,
                                                        std::optional<std::string> name) {
  // Checked before the token is made, so a library with no relay endpoint gets no unused token.
  if (!library.state.relay_endpoint()) {
    return std::unexpected(std::string(kCodeNeedsRelay));
  }
  auto token = library.state.create_code_pairing_token(replaces, std::move(name));
  if (!token) {
    return std::unexpected(token.error().message());
  }
  const Payload parts = payload_parts(library);
  json::Json payload = server::pairing_qr_payload(parts.library_id, parts.public_key, *token,
                                                  parts.addresses, view_of(parts.relay));
  std::optional<std::string> replaced = GX_TRY(host::replaced_phone_name(library.state, replaces));
  const std::optional<server::RelayHandle> relay = library.state.relay->handle();
  // An endpoint can be set while there is no handle, so this needs its own check. The token exists
  // by now and stays unused on this return.
  if (!relay) {
    return std::unexpected(std::string(kNotUsingRelay));
  }
  // The relay's own expiry for its code is not used: the offer runs as long as a QR offer.
  auto code = GX_TRY(server::relay::request_pairing_code(*relay, std::move(payload)));
  // The countdown starts after the relay has answered, so the wait for the code doesn't shorten
  // it.
  remember_pending_pairing(app, *std::move(token), kOfferLifetime.count(), true);
  return CodeView{std::move(code.code), static_cast<std::uint64_t>(kOfferLifetime.count()),
                  std::move(replaced)};
}

std::expected<PairingStatus, std::string> offer_status(host::App& app, const ServerState& state,
                                                       const host::PendingPairing& offer) {
  auto used = state.pairing_status(offer.token);
  if (!used) {
    return std::unexpected(used.error().message());
  }
  if (!*used) {
    // Cut to whole seconds: 89.7 gives 89, and 0.9 gives 0, which already counts as expired.
    // Waiting is thus never reported with 0 seconds.
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(offer.expiry - pairing_now(app));
    if (left.count() > 0) {
      PairingStatus waiting;
      waiting.state = kStateWaiting;
      waiting.seconds_left = static_cast<std::uint64_t>(left.count());
      return waiting;
    }
    host::clear_pending_pairing(app);
    PairingStatus expired;
    expired.state = kStateExpired;
    return expired;
  }
  const std::string device_id = core::uuid_text((*used)->device_id);
  // A failure here returns before the offer is cleared, so a later check can still report the
  // pairing.
  auto phones = state.devices();
  if (!phones) {
    return std::unexpected(phones.error().message());
  }
  // Stays false when the phone isn't in the list, so such a phone is reported as paired and not
  // pending.
  bool pending = false;
  for (const auto& phone : *phones) {
    if (phone.device_id == device_id) {
      pending = phone.pending;
      break;
    }
  }
  // A used token counts as paired whenever it was used, also after the offer ran out.
  host::clear_pending_pairing(app);
  PairingStatus paired = none_status();
  paired.state = kStatePaired;
  paired.device_id = device_id;
  paired.name = (*used)->name;
  paired.pending = pending;
  return paired;
}

}  // namespace glimmerbox_desktop::pairing
