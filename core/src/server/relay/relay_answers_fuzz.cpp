// The relay's answers to account requests as the relay (or whoever stands in its place) might
// send them: the first text answer gives its JSON or an error with a code, whatever the bytes;
// a code request's answer gives its expiry or nothing; a sign-up's answer gives an account token
// of 64 hex characters, the only form that is ever saved, or "unreachable".
//
// Input: the answer's text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/hash.h"
#include "core/src/server/relay/relay_accounts.h"
#include "core/src/server/relay/relay_keys.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;
using namespace glimmerbox_core::server;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = relay::read_relay_answer(glimmerbox_fuzz::text_of(data, size));
  if (!answer) {
    check(!answer.error().code.empty());
    return 0;
  }
  (void)relay::code_answer_expiry(*answer);
  const auto signed_up = relay::read_sign_up_answer(*answer);
  if (!signed_up) {
    check(signed_up.error().code == "unreachable");
    return 0;
  }
  check(signed_up->account_token.size() == relay::kAccountTokenChars);
  check(glimmerbox_core::hash::decode_hex(signed_up->account_token).has_value());
  // The token goes into a header value when the connection presents it.
  check(relay::is_header_value(signed_up->account_token));
  return 0;
}
