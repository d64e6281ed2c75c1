#include "core/src/server/http/head.h"

#include <string>

namespace glimmerbox_core::server::http {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (!is_token_char(c)) {
      return false;
    }
  }
  return true;
}

bool parse_request_line(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    return false;
  }
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return false;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty()) {
    return false;
  }
  for (const char c : target) {
    if (c < '!' || c > '~') {
      return false;
    }
  }
  if (version == "HTTP/1.1") {
    head.version = 11;
  } else if (version == "HTTP/1.0") {
    head.version = 10;
  } else {
    return false;
  }
  head.method = std::string(method);
  head.set_target(std::string(target));
  return true;
}

bool parse_field_line(std::string_view line, Headers& headers) {
  const std::size_t colon = line.find(':');
  // No blank may stand between the name and the colon, and a line that begins with one would be
  // a folded continuation: both are refused, as a proxy in front might read them otherwise.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return false;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (value.find('\0') != std::string_view::npos) {
    return false;
  }
  headers.add(std::string(line.substr(0, colon)), std::string(value));
  return true;
}

}  // namespace

HeadParse parse_request_head(std::string_view data, std::size_t max_bytes) {
  HeadParse result;
  std::size_t start = 0;
  while (data.substr(start, 2) == "\r\n") {
    start += 2;
  }
  const std::size_t end = data.find("\r\n\r\n", start);
  // A line ended by a bare line feed is refused as soon as it arrives: the CR LF CR LF that ends
  // a head may never come from a client that ends its lines that way, and waiting for it would
  // hold the connection until it timed out.
  const std::string_view head_so_far =
      data.substr(start, end == std::string_view::npos ? end : end - start).substr(0, max_bytes);
  for (std::size_t lf = head_so_far.find('\n'); lf != std::string_view::npos;
       lf = head_so_far.find('\n', lf + 1)) {
    if (lf == 0 || head_so_far[lf - 1] != '\r') {
      result.outcome = HeadParse::Outcome::Malformed;
      return result;
    }
  }
  if (end == std::string_view::npos) {
    // A blank line arriving later would end the head past the limit: the head is too long
    // already once the limit is reached (or is about to be by the last bytes).
    result.outcome =
        data.size() >= max_bytes ? HeadParse::Outcome::TooLarge : HeadParse::Outcome::Incomplete;
    return result;
  }
  if (end + 4 > max_bytes) {
    result.outcome = HeadParse::Outcome::TooLarge;
    return result;
  }

  result.outcome = HeadParse::Outcome::Malformed;
  std::string_view rest = data.substr(start, end + 2 - start);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    // Lines end with CR LF only: a lone CR or LF inside one is refused rather than guessed at.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return result;
    }
    const bool ok =
        first ? parse_request_line(line, result.head) : parse_field_line(line, result.head.headers);
    if (!ok) {
      return result;
    }
    first = false;
  }
  result.outcome = HeadParse::Outcome::Complete;
  result.size = end + 4;
  return result;
}

Framing framing_of(const RequestHead& head) {
  Framing framing;
  framing.keep_alive = head.version >= 11;
  for (const Headers::Field& field : head.headers) {
    if (equals_ignoring_case(field.name, "connection") && list_has_token(field.value, "close")) {
      framing.keep_alive = false;
    }
  }
  if (head.version >= 11) {
    const auto expect = head.headers.find("expect");
    framing.expect_continue = expect && equals_ignoring_case(*expect, "100-continue");
  }
  if (head.headers.contains("transfer-encoding")) {
    return framing;
  }
  std::optional<std::uint64_t> length = 0;
  bool seen = false;
  for (const Headers::Field& field : head.headers) {
    if (!equals_ignoring_case(field.name, "content-length")) {
      continue;
    }
    const std::optional<std::uint64_t> value = parse_content_length(field.value);
    // Several Content-Length fields delimit the body only when they agree.
    if (!value || (seen && value != length)) {
      return framing;
    }
    length = value;
    seen = true;
  }
  framing.length = length;
  return framing;
}

}  // namespace glimmerbox_core::server::http
