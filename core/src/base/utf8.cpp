/*
 * Decodes and encodes UTF-8 one scalar value at a time, with validation, repair and trimming built
 * on a single strict decoder. The decoder moves the caller's position only on success, so each
 * loop decides for itself what to do at ill-formed bytes. Trimming returns views into the caller's
 * text, which must outlive them, while repair builds a new string.
 */
#include "core/src/base/utf8.h"

namespace glimmerbox_core::utf8 {

// The lead byte fixes the length, and each continuation byte adds six bits. For E2 82 AC the
// scalar goes from 2 to 0x82 to 0x20AC, the euro sign.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and pass
  // for ASCII.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    scalar = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    scalar = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    scalar = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    scalar = (scalar << 6) | (next & 0x3F);
  }
  // C0 AF gathers 0x2F, which is below the two-byte minimum of 0x80, and so is refused as
  // overlong.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return scalar;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_scalar(text, pos)) {
      return false;
    }
  }
  return true;
}

void append_scalar(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (next_scalar(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_scalar(out, 0xFFFD);
      // The failed decode left pos at start, so this step is what ends the loop. Going one byte
      // only gives C0 AF two replacement characters and lets a good character right after a bad
      // byte survive.
      pos = start + 1;
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Every scalar has exactly one byte that is not a continuation byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_front(std::string_view text, ScalarTest drop) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    const auto scalar = next_scalar(text, pos);
    if (!scalar || !drop(*scalar)) {
      break;
    }
    begin = pos;
  }
  return text.substr(begin);
}

std::string_view trim_back(std::string_view text, ScalarTest drop) {
  std::size_t end = text.size();
  while (end > 0) {
    // Walks back over continuation bytes to where the last character should begin.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    const auto scalar = next_scalar(text, pos);
    // A decode that stops short of end means stray bytes follow: for a space and then 0x80 it ends
    // at 1, not 2, and the trim stops.
    if (!scalar || pos != end || !drop(*scalar)) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text, ScalarTest drop) {
  return trim_back(trim_front(text, drop), drop);
}

std::string_view trim_white_space(std::string_view text) {
  return trim(text, is_white_space);
}

}  // namespace glimmerbox_core::utf8
