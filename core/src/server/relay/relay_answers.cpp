/*
 * Parses the relay's text once, then reads single fields out of the parsed answer for the other
 * account calls. Field lookups share one helper that gives null for a missing name or a non-object
 * answer, so callers check presence and type before they read a value. No state is kept between
 * calls.
 */
#include "core/src/server/relay/relay_answers.h"

#include <utility>

#include <fmt/format.h>

#include "core/src/hash.h"
#include "core/src/server/relay/relay_keys.h"

namespace glimmerbox_core::server::relay {
namespace {

constexpr std::string_view kUnreachable = "unreachable";

// The member of an object answer, or none (for an answer that isn't an object too).
const json::Json* member_of(const json::Json& answer, std::string_view name) {
  if (!answer.is_object()) {
    return nullptr;
  }
  // The pointer refers into `answer`, so it must not outlive it.
  const auto found = answer.find(name);
  return found == answer.end() ? nullptr : &*found;
}

}  // namespace

std::expected<json::Json, RelayRequestError> read_relay_answer(std::string_view text) {
  auto answer = json::parse(text);
  if (!answer) {
    return std::unexpected(
        RelayRequestError{std::string(kUnreachable),
                          fmt::format("the relay's answer isn't JSON: {}", answer.error())});
  }
  const json::Json* type = member_of(*answer, "type");
  if (type != nullptr && type->is_string() && type->get<std::string>() == "error") {
    const json::Json* code = member_of(*answer, "code");
    const json::Json* message = member_of(*answer, "message");
    // An empty code counts as missing, so the error's code is never empty:
    // {"type":"error","code":""} gives "error" with an empty message.
    return std::unexpected(RelayRequestError{
        code != nullptr && code->is_string() && !code->get_ref<const std::string&>().empty()
            ? code->get<std::string>()
            : "error",
        message != nullptr && message->is_string() ? message->get<std::string>() : ""});
  }
  // Any other JSON passes, even an array or a number; the field readers then find no members in
  // it.
  return *std::move(answer);
}

std::string code_answer_expiry(const json::Json& answer) {
  const json::Json* expires_at = member_of(answer, "expires_at");
  if (expires_at == nullptr || !expires_at->is_string()) {
    return std::string();
  }
  return expires_at->get<std::string>();
}

std::expected<SignUpAnswer, RelayRequestError> read_sign_up_answer(const json::Json& answer) {
  const json::Json* token = member_of(answer, "account_token");
  // The string check must come before get_ref. Length and digits are both needed: 62 hex digits
  // fail the first, 64 characters with a "g" the second.
  if (token == nullptr || !token->is_string() ||
      token->get_ref<const std::string&>().size() != kAccountTokenChars ||
      !hash::decode_hex(token->get_ref<const std::string&>())) {
    return std::unexpected(
        RelayRequestError{std::string(kUnreachable), "the relay's answer had no account token"});
  }
  const json::Json* created = member_of(answer, "created");
  // A missing or non-boolean "created" reads as false and doesn't fail the sign-up.
  return SignUpAnswer{token->get<std::string>(),
                      created != nullptr && created->is_boolean() && created->get<bool>()};
}

}  // namespace glimmerbox_core::server::relay
