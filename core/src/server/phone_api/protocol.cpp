/*
 * Builds the strings that bind a phone envelope to its use, and checks text values that the
 * protocol reads. The string builders pass their fields in a fixed order to one joining helper,
 * with the marker and a role word in front. The two checks stand apart from them, and nothing here
 * keeps state between calls.
 */
#include "core/src/server/phone_api/protocol.h"

#include <charconv>
#include <initializer_list>

#include <fmt/format.h>

namespace glimmerbox_core::server::protocol {
namespace {

// An empty `out` stands for "no part yet", which holds because each caller passes the non-empty
// `kMarker` first. Later empty parts still get their line feed, so the number of lines doesn't
// change.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) {
      out += '\n';
    }
    out += part;
  }
  return out;
}

}  // namespace

// For example, "d1", "GET" and "/v2/info" give "GX2\nauth\nd1\nGET\n/v2/info".
std::string stamp_string(std::string_view device_id, std::string_view method,
                         std::string_view path) {
  return lines({kMarker, kStampRole, device_id, method, path});
}

std::string body_string(std::string_view device_id, std::string_view method,
                        std::string_view path) {
  return lines({kMarker, kBodyRole, device_id, method, path});
}

// Index and size go in as the text given, not as numbers: "7" and "07" would give different
// strings.
std::string chunk_body_string(std::string_view device_id, std::string_view upload_id,
                              std::string_view chunk_index, std::string_view chunk_size) {
  return lines({kMarker, kChunkBodyRole, device_id, upload_id, chunk_index, chunk_size});
}

std::string answer_string(std::string_view device_id, std::string_view method,
                          std::string_view path, unsigned status,
                          std::string_view stamp_nonce_hex) {
  const std::string status_text = fmt::format("{}", status);
  return lines({kMarker, kAnswerRole, device_id, method, path, status_text, stamp_nonce_hex});
}

std::string pair_string(std::string_view pair_key) {
  return lines({kMarker, kPairRole, pair_key});
}

std::string pair_answer_string(std::string_view pair_key, unsigned status) {
  const std::string status_text = fmt::format("{}", status);
  return lines({kMarker, kPairAnswerRole, pair_key, status_text});
}

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      return false;
    }
  }
  return true;
}

// "0" passes, "007" fails on its leading zero, "12a" stops before the end, and
// 18446744073709551616 is out of range.
std::optional<std::uint64_t> parse_canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign, so "+1" and "-1" stop at their first byte.
  if (error != std::errc{} || next != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace glimmerbox_core::server::protocol
