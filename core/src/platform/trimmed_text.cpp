#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/platform/platform.h"
#include "core/src/platform/services_internal.h"

namespace glimmerbox_core::platform {

namespace internal {

namespace {

// The White_Space characters beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view kWideWhiteSpace[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) {
  return (c >= 0x09 && c <= 0x0D) || c == ' ';
}

// The length of the white space character that the text starts (or ends) with, or 0.
std::size_t leading_white_space(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.front())) {
    return 1;
  }
  for (std::string_view wide : kWideWhiteSpace) {
    if (text.starts_with(wide)) {
      return wide.size();
    }
  }
  return 0;
}

std::size_t trailing_white_space(std::string_view text) {
  if (!text.empty() && is_ascii_white_space(text.back())) {
    return 1;
  }
  for (std::string_view wide : kWideWhiteSpace) {
    if (text.ends_with(wide)) {
      return wide.size();
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
  auto content = read_file(path, max_bytes);
  if (!content) {
    return std::nullopt;
  }
  return *std::move(content);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) {
        low = 0xA0;  // no overlong forms
      } else if (lead == 0xED) {
        high = 0x9F;  // no surrogates
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;  // at most U+10FFFF
      }
    } else {
      return false;
    }
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_white_space(text)) {
    text.remove_prefix(n);
  }
  while (const std::size_t n = trailing_white_space(text)) {
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace internal

std::optional<std::string> read_trimmed_text(const std::filesystem::path& path) {
  const std::optional<std::string> content = internal::read_whole_file(path);
  if (!content || !internal::is_valid_utf8(*content)) {
    return std::nullopt;
  }
  const std::string_view trimmed = internal::trim_white_space(*content);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace glimmerbox_core::platform
