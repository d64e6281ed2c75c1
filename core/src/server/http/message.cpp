/*
 * Compares, searches and edits header fields, reads Content-Length values and splits request
 * targets. Lookups by field name go through equals_ignoring_case, which folds only the letters A
 * to Z and so doesn't depend on the locale. Parsing failures are reported as empty optionals, not
 * exceptions.
 */
#include "core/src/server/http/message.h"

#include <algorithm>
#include <limits>

#include "core/src/base/utf8.h"

namespace glimmerbox_core::server::http {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The optional white space around a list's elements: spaces and tabs, nothing else.
std::string_view trim_blanks(std::string_view text) {
  return utf8::trim(text, [](char32_t c) { return c == U' ' || c == U'\t'; });
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many bytes of b as a has, and would run
  // past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Tests one element at a time and cuts it off with its comma. For "keep-alive, Close" and the
// token "close", the first element fails, 11 bytes are dropped, and " Close" matches once trimmed.
bool list_has_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
  }
  if (value.empty()) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With number at
    // 1844674407370955161, a digit 5 gives exactly the largest value and passes; for a digit 6 the
    // bound drops to 1844674407370955160 and the value is refused.
    if (number > (kMax - digit) / 10) {
      return std::nullopt;
    }
    number = number * 10 + digit;
  }
  return number;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const Field& field : fields_) {
    if (equals_ignoring_case(field.name, name)) {
      // A view into the stored field, so it must not be used after the fields are changed or
      // destroyed.
      return std::string_view(field.value);
    }
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(),
                    [&](const Field& f) { return equals_ignoring_case(f.name, name); }));
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equals_ignoring_case(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back(Field{std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  const auto index = first - fields_.begin();
  // Starts one past the field just set, which would otherwise match and be removed too. The
  // remaining fields keep their order.
  fields_.erase(std::remove_if(fields_.begin() + index + 1, fields_.end(),
                               [&](const Field& f) { return equals_ignoring_case(f.name, name); }),
                fields_.end());
}

std::size_t Headers::remove(std::string_view name) {
  const std::size_t before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return equals_ignoring_case(f.name, name); });
  return before - fields_.size();
}

// Keeps target, path and query in step; assigning target directly would leave the other two stale.
void RequestHead::set_target(std::string value) {
  target = std::move(value);
  const std::size_t question = target.find('?');
  path = target.substr(0, question);
  if (question == std::string::npos) {
    query.reset();
  } else {
    query = target.substr(question + 1);
  }
}

RequestHead RequestHead::make(std::string method, std::string target, Headers headers) {
  RequestHead head;
  head.method = std::move(method);
  head.set_target(std::move(target));
  head.headers = std::move(headers);
  return head;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.headers.add("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

}  // namespace glimmerbox_core::server::http
