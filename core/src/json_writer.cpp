/*
 * Builds compact JSON by appending to one string, while two pieces of state decide the
 * punctuation: a stack with one flag per open container, and a flag saying that a key was just
 * written. Values, keys and opening brackets pass through before_value, which settles the comma,
 * and then append their own text. Strings are tested for UTF-8 first and are either escaped here
 * or handed to nlohmann for replacement. take hands over the text and resets the state, so one
 * writer can serve several documents in turn.
 */
#include "core/src/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace glimmerbox_core::json {
namespace {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF (the same test dump_compact makes before it copies a byte).
bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // These bounds hold for the second byte only, the one place where the lead byte narrows the
    // range; later bytes may be anything from 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // After E0, a second byte below A0 would spell a code point under U+0800, which fits in two
      // bytes. After ED, one above 9F would be a surrogate: ED A0 80 is U+D800.
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // After F0, a second byte below 90 would be an overlong form. After F4, one above 8F would
      // pass the last code point: F4 90 80 80 is U+110000.
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // The length test has to come first, since it keeps the reads of the following bytes inside
    // the text.
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void write_escaped(std::string& out, std::string_view text) {
  if (!valid_utf8(text)) {
    // Rare (the index holds what phones sent): the tree writer's own replacement, so that the
    // two never differ.
    out += nlohmann::ordered_json(std::string(text))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  append_quoted(out, text);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // Start of the run of bytes not copied yet. For a"b the quote at 1 copies "a" and moves this to
  // 2, and the append after the loop copies "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

namespace {

template <typename T>
void write_integer(std::string& out, T value) {
  // The longest results, the smallest int64 and the largest uint64, take 20 characters, so
  // to_chars can't run out of room and its error code needs no look.
  std::array<char, 24> digits{};
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

}  // namespace

Writer::Writer(std::size_t expected) {
  out_.reserve(expected);
}

void Writer::before_value() {
  // The key already took the comma for this member, so its value uses up the flag and adds
  // nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) {
      out_.push_back(',');
    }
    filled_.back() = true;
  }
}

void Writer::open(char bracket) {
  // This must run before the push: the comma belongs to the enclosing container, not to the one
  // being opened.
  before_value();
  out_.push_back(bracket);
  filled_.push_back(false);
}

void Writer::close(char bracket) {
  out_.push_back(bracket);
  filled_.pop_back();
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  write_escaped(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  write_escaped(out_, text);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  before_value();
  write_integer(out_, value);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  write_integer(out_, value);
  return *this;
}

Writer& Writer::number(double value) {
  // Tested before before_value, because null() calls that itself; a second call inside an array
  // would add a stray comma.
  if (!std::isfinite(value)) {
    return null();
  }
  before_value();
  // The tree writer's own shortest round-trip form ("3.0" where the standard library writes
  // "3"), so that the two agree byte for byte.
  std::array<char, 64> digits{};
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out_.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

Writer& Writer::integer_or_null(const std::optional<std::int64_t>& value) {
  return value ? integer(*value) : null();
}

std::string Writer::take() {
  filled_.clear();
  after_key_ = false;
  // The exchange leaves a definite empty string behind, where a plain move would leave the
  // contents unspecified.
  return std::exchange(out_, std::string());
}

}  // namespace glimmerbox_core::json
