#pragma once
// Account requests: one-shot exchanges with the relay's account address (one JSON text out, the
// first text back), by which the user asks for a sign-up code by e-mail and then signs up with
// it. The account token that signing up gives is saved protected in the library's account.key,
// and the standing connection connects again at once to present it.

#include <expected>
#include <string>
#include <string_view>

#include "core/src/json.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/relay/relay_answers.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server {

namespace relay {

// The sign-up's device name when the computer has none.
inline constexpr std::string_view kDeviceNameFallback = "PC";

// Sends the request to the endpoint's account address and gives the relay's answer, or the
// relay's error answer ("type" "error") as its code and message, or "unreachable" with what
// went wrong; "bad_request" for a malformed endpoint. Blocking, for at most `limit`; not from an
// io thread.
[[nodiscard]] std::expected<json::Json, RelayRequestError> relay_request(
    std::string_view endpoint, const json::Json& request, const RelayTiming& timing = {});

// The text the user sees for a failed account request.
[[nodiscard]] std::string relay_error_text(const RelayRequestError& error);

// The computer's name for the relay, "PC" when it has none.
[[nodiscard]] std::string sign_up_device_name();

}  // namespace relay

// Asks the relay to e-mail a sign-up code to the address; gives the answer's "expires_at" (empty
// when it has none). Blocking, as relay_request.
[[nodiscard]] std::expected<std::string, RelayRequestError> ask_for_account_code(
    const ServerState& state, std::string_view email, const relay::RelayTiming& timing = {});

// Signs up with the e-mailed code, saves the account in the library's account.key and has a
// running relay connection connect again with it; gives whether the relay made a new account.
// Blocking, as relay_request, and then for the save.
[[nodiscard]] std::expected<bool, RelayRequestError> sign_up(const ServerState& state,
                                                             std::string_view email,
                                                             std::string_view code,
                                                             const relay::RelayTiming& timing = {});

}  // namespace glimmerbox_core::server
