#include "core/src/json.h"

#include <set>

namespace glimmerbox_core::json {

namespace {

// nlohmann reports the count of bytes read up to the fault; readers want a line and a column.
std::string at_position(std::string_view text, std::size_t byte) {
  byte = std::min(byte, text.size());
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// The part of nlohmann's message that describes the fault, without its numbered prefix and its
// own position text.
std::string fault_text(const nlohmann::json::parse_error& error) {
  std::string_view what = error.what();
  if (const auto colon = what.find(": ");
      what.starts_with("[json.exception") && colon != std::string_view::npos) {
    what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

// Thrown by the parser's callback to stop reading at the bracket that nests too deep; caught in
// parse, never beyond.
struct TooDeep {};

// Where the first bracket that opens level kMaxDepth + 1 is, in bytes. Only called once the
// parser stopped there, so everything before it is well-formed and strings are told from
// brackets by their quotes and escapes alone.
std::size_t too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return i;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

template <typename J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

Read<Json> parse(std::string_view text) {
  // One set of member names per object being read, innermost last.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  std::optional<std::string> duplicate;
  // `depth` counts the arrays and objects open around the event, 0 at the top level.
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) {
          throw TooDeep{};
        }
        break;
      case Json::parse_event_t::object_start:
        if (depth >= kMaxDepth) {
          throw TooDeep{};
        }
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    if (duplicate) {
      return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    }
    return value;
  } catch (const TooDeep&) {
    // As nlohmann counts positions: the bytes read up to and including the fault.
    return std::unexpected(fmt::format("nested deeper than {} levels", kMaxDepth) +
                           at_position(text, too_deep_at(text) + 1));
  } catch (const Json::parse_error& error) {
    return std::unexpected(fault_text(error) + at_position(text, error.byte));
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::string dump_compact(const Json& value) {
  return dump(value, -1);
}
std::string dump_compact(const OrderedJson& value) {
  return dump(value, -1);
}
std::string dump_pretty(const Json& value) {
  return dump(value, 2);
}
std::string dump_pretty(const OrderedJson& value) {
  return dump(value, 2);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", dump_compact(value));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", dump_compact(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump_compact(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

std::string type_error(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Read<RecordMembers> record_object(const Json& value, std::string_view record,
                                  std::span<const std::string_view> fields) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(type_error(value, fmt::format("struct {}", record)));
  }
  if (value.is_array() && value.size() > fields.size()) {
    return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                       value.size(), record, fields.size(),
                                       fields.size() == 1 ? "" : "s"));
  }
  return RecordMembers(value, fields);
}

}  // namespace glimmerbox_core::json
