#pragma once
// Strict JSON reading and fixed-order writing on nlohmann::json.
//
// Reading: members that a record doesn't name are ignored (phones and newer files may add some);
// a member given twice, a missing required member or a value of the wrong type is an error text
// ("duplicate field `id`", "missing field `id`"), never an exception. A record type reads itself
// with `static std::expected<T, std::string> from_json(const Json&)`; its members are read with
// `field<T>`. Writing: records whose member order is fixed build an OrderedJson.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/src/base/try.h"

namespace glimmerbox_core::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <typename T>
using Read = std::expected<T, std::string>;

// The deepest nesting of arrays and objects a document may have; the top-level value's bracket
// is level 1. Values are copied, compared and written out by recursion, so a document of outside
// input nested much deeper could overflow a thread's stack long after it was read.
inline constexpr int kMaxDepth = 64;

// The most values (each array, object, member value and array element counts one) a document may
// hold: far above any record's need, it bounds the memory one document of outside input can make
// the reader build (a value costs tens of bytes however few bytes its text takes).
inline constexpr std::size_t kMaxValues = 4'194'304;

// Parses JSON text in time linear in its length. A syntax error (a NUL byte or anything but white
// space after the value among them), a member given twice, more than kMaxValues values ("more
// than 4194304 values in one document") or nesting deeper than kMaxDepth ("nested deeper than 64
// levels"; both refused as soon as the value is read, so that no larger or deeper value is ever
// built) gives the reader's message, which ends with " at line L column C" when the position is
// known.
[[nodiscard]] Read<Json> parse(std::string_view text);

// Compact and pretty (2-space indent, no final newline) output. Text that is not valid UTF-8 is
// written with replacement characters rather than failing.
[[nodiscard]] std::string dump_compact(const Json& value);
[[nodiscard]] std::string dump_compact(const OrderedJson& value);
[[nodiscard]] std::string dump_pretty(const Json& value);
[[nodiscard]] std::string dump_pretty(const OrderedJson& value);

// What a value is, for messages: `string "abc"`, `integer 5`, `map` ...
[[nodiscard]] std::string describe(const Json& value);

// An optional member as records write it: its value, or null when it has none.
template <typename Out = OrderedJson, typename T>
[[nodiscard]] Out or_null(const std::optional<T>& value) {
  return value ? Out(*value) : Out(nullptr);
}

template <typename T>
struct Reader;

template <typename T>
concept Record = requires(const Json& value) {
  { T::from_json(value) } -> std::same_as<Read<T>>;
};

// Reads a value as T.
template <typename T>
[[nodiscard]] Read<T> read(const Json& value) {
  if constexpr (Record<T>) {
    return T::from_json(value);
  } else {
    return Reader<T>::read(value);
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads a member named `name`, already looked up (null when the record has none), as T. A
// missing member is an error unless T is an optional, which also takes null.
template <typename T>
[[nodiscard]] Read<T> member(const Json* found, std::string_view name) {
  if (found == nullptr) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      return std::unexpected(fmt::format("missing field `{}`", name));
    }
  }
  auto value = read<T>(*found);
  if (!value) {
    return std::unexpected(fmt::format("{} for field `{}`", value.error(), name));
  }
  return value;
}

// Reads member `name` of an object as T, as `member` does.
template <typename T>
[[nodiscard]] Read<T> field(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a map", describe(object)));
  }
  const auto found = object.find(name);
  return member<T>(found == object.end() ? nullptr : &*found, name);
}

// A record's members, sent either as an object or as an array of its values in field order
// (left-out trailing values count as absent members). It only points into the parsed document,
// which must outlive it: a copy would cost as much again as the body, for members the reader
// mostly ignores.
class RecordMembers {
 public:
  // The member, or null when the record has none. A value that is neither an object nor an
  // array has no members.
  [[nodiscard]] const Json* find(std::string_view name) const {
    if (value_->is_array()) {
      const auto at = std::find(fields_.begin(), fields_.end(), name) - fields_.begin();
      const auto index = static_cast<std::size_t>(at);
      return index < value_->size() ? &(*value_)[index] : nullptr;
    }
    if (!value_->is_object()) {
      return nullptr;
    }
    const auto found = value_->find(name);
    return found == value_->end() ? nullptr : &*found;
  }

  // As json::field reads an object's member.
  template <typename T>
  [[nodiscard]] Read<T> field(std::string_view name) const {
    if (!value_->is_array()) {
      return json::field<T>(*value_, name);
    }
    return json::member<T>(find(name), name);
  }

 private:
  friend Read<RecordMembers> record_object(const Json& value, std::string_view record,
                                           std::span<const std::string_view> fields);
  RecordMembers(const Json& value, std::span<const std::string_view> fields)
      : value_(&value), fields_(fields) {}

  const Json* value_;
  std::span<const std::string_view> fields_;
};

// The members of the record `record` (its name for messages) whose fields are `fields`, in
// order. An array longer than the fields is "invalid length N, expected struct R with K
// elements", a value that is neither an object nor an array "invalid type: ..., expected struct
// R".
[[nodiscard]] Read<RecordMembers> record_object(const Json& value, std::string_view record,
                                                std::span<const std::string_view> fields);

// Parses text and reads it as T.
template <typename T>
[[nodiscard]] Read<T> parse_as(std::string_view text) {
  const Json value = GX_TRY(parse(text));
  return read<T>(value);
}

[[nodiscard]] std::string type_error(const Json& value, std::string_view expected);

template <>
struct Reader<std::string> {
  static Read<std::string> read(const Json& value) {
    if (!value.is_string()) {
      return std::unexpected(type_error(value, "a string"));
    }
    return value.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static Read<bool> read(const Json& value) {
    if (!value.is_boolean()) {
      return std::unexpected(type_error(value, "a boolean"));
    }
    return value.get<bool>();
  }
};

template <>
struct Reader<double> {
  static Read<double> read(const Json& value) {
    if (!value.is_number()) {
      return std::unexpected(type_error(value, "a number"));
    }
    return value.get<double>();
  }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
  static Read<T> read(const Json& value) {
    const auto fail = [&] {
      const std::string expected = fmt::format(
          "an integer from {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (value.is_number_integer()) {
        return std::unexpected(
            fmt::format("invalid value: {}, expected {}", describe(value), expected));
      }
      return std::unexpected(type_error(value, expected));
    };
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail();
      }
      return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
      const auto n = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
          return fail();
        }
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
          return fail();
        }
      }
      return static_cast<T>(n);
    }
    return fail();
  }
};

template <typename T>
struct Reader<std::optional<T>> {
  static Read<std::optional<T>> read(const Json& value) {
    if (value.is_null()) {
      return std::optional<T>{};
    }
    return std::optional<T>(GX_TRY(json::read<T>(value)));
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Read<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) {
      return std::unexpected(type_error(value, "a sequence"));
    }
    std::vector<T> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = json::read<T>(value[i]);
      if (!item) {
        return std::unexpected(fmt::format("{} at index {}", item.error(), i));
      }
      items.push_back(*std::move(item));
    }
    return items;
  }
};

template <>
struct Reader<Json> {
  static Read<Json> read(const Json& value) { return value; }
};

}  // namespace glimmerbox_core::json
