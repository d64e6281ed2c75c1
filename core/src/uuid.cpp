/*
 * Makes version 4 UUIDs and turns UUIDs into text and back. Both parsers end in read_digits, which
 * does the digit and hyphen checks; they differ in the spellings they let through to it. Malformed
 * text gives an empty optional.
 */
#include "core/src/uuid.h"

#include <algorithm>

#include <boost/uuid/uuid_io.hpp>

#include "core/src/base/try.h"
#include "core/src/crypto.h"

namespace glimmerbox_core {

namespace {

int hex_value(char c, bool allow_upper) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (allow_upper && c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, with hyphens after the 8th, 12th, 16th and 20th when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated, bool allow_upper) {
  // This check keeps every index below in range: 32 digits, plus 4 hyphens when hyphenated.
  if (text.size() != (hyphenated ? 36u : 32u)) {
    return std::nullopt;
  }
  Uuid id{};
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    // Hyphens stand before bytes 4, 6, 8 and 10, which is at text positions 8, 13, 18 and 23.
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (text[pos] != '-')
        return std::nullopt;
      ++pos;
    }
    const int high = hex_value(text[pos], allow_upper);
    const int low = hex_value(text[pos + 1], allow_upper);
    if (high < 0 || low < 0)
      return std::nullopt;
    // "67" gives high 6 and low 7, so 6 << 4 | 7 = 0x67.
    id.data[byte] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
  }
  return id;
}

}  // namespace

std::expected<Uuid, CryptoError> new_uuid() {
  std::array<std::uint8_t, 16> random{};
  GX_TRY(crypto::random_bytes(random));
  return uuid_v4_from_bytes(random);
}

Uuid uuid_v4_from_bytes(const std::array<std::uint8_t, 16>& random) {
  Uuid id{};
  std::copy(random.begin(), random.end(), id.begin());
  // Each mask clears the fixed bits before they are set: 0xFF becomes 0x4F in byte 6 and 0xBF in
  // byte 8.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
  return id;
}

std::string uuid_text(const Uuid& id) {
  return boost::uuids::to_string(id);
}

std::optional<Uuid> parse_uuid_strict(std::string_view text) {
  return read_digits(text, true, false);
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The length picks the form: 32 bare digits, 38 braced, 45 (9 + 36) URN. Other lengths fall
  // through to the hyphenated read, which refuses all but 36.
  if (text.size() == 32) {
    return read_digits(text, false, true);
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return read_digits(text.substr(1, 36), true, true);
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36) {
    // Only the input's letters are lowered, so "URN:UUID:" matches too.
    const bool urn = std::equal(kUrn.begin(), kUrn.end(), text.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
    return urn ? read_digits(text.substr(kUrn.size()), true, true) : std::nullopt;
  }
  return read_digits(text, true, true);
}

}  // namespace glimmerbox_core
