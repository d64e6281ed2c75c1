#pragma once
// Compact JSON written straight into a string, for answers too large to build as a tree first
// (a page of thousands of records costs a node and an allocation per value as a tree). The text
// is byte for byte what dump_compact writes for the same values in the same order: the same
// escapes, valid UTF-8 passed through, invalid UTF-8 replaced as dump_compact replaces it, and
// the same shortest form of a double (null when it isn't finite).
//
// The writer only puts in the commas and colons; the caller pairs every begin_ with its end_
// and gives a key before each member of an object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox_core::json {

// The text between quotation marks with JSON's escapes (the short ones, \u00xx for the other
// control characters) and every other byte as it is: valid JSON for valid UTF-8.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  // `expected` bytes are reserved up front.
  explicit Writer(std::size_t expected = 0);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& integer(std::int64_t value);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& number(double value);
  Writer& boolean(bool value);
  Writer& null();
  // The value, or null without one.
  Writer& string_or_null(const std::optional<std::string>& text);
  Writer& integer_or_null(const std::optional<std::int64_t>& value);

  // The text written so far; the writer is empty afterwards.
  [[nodiscard]] std::string take();

 private:
  // The comma before a value that isn't its container's first; none right after a key.
  void before_value();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  // One per open container: whether a value was written in it yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

}  // namespace glimmerbox_core::json
