#pragma once
// What the relay answers to the account requests, read: the first text answer, a code
// request's answer and a sign-up's answer. Kept apart from the requests themselves, which need
// the served library, so that the readers stand alone.

#include <expected>
#include <string>
#include <string_view>

#include "core/src/json.h"
#include "core/src/server/relay/relay.h"

namespace glimmerbox_core::server::relay {

// The relay's first text answer to an account request: its JSON, or its error answer ("type"
// "error") as its code and message ("error" and "" where those are missing), or "unreachable"
// when it isn't JSON.
[[nodiscard]] std::expected<json::Json, RelayRequestError> read_relay_answer(std::string_view text);

// A code request's answer: its "expires_at", or the empty text when it has none.
[[nodiscard]] std::string code_answer_expiry(const json::Json& answer);

// What a sign-up answer gives: the account token (64 hex characters) and whether the relay made
// a new account.
struct SignUpAnswer {
  std::string account_token;
  bool created = false;
};
// A sign-up's answer; "unreachable" when it holds no usable account token.
[[nodiscard]] std::expected<SignUpAnswer, RelayRequestError> read_sign_up_answer(
    const json::Json& answer);

}  // namespace glimmerbox_core::server::relay
