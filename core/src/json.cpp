#include "core/src/json.h"

#include <optional>
#include <utility>
#include <vector>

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

// Builds the value from the reader's events, checking depth, duplicate members and the count of
// values as they come. Each event costs a constant amount of work (an object's member is one map
// insertion), so a document costs time linear in its length, however its containers are nested.
class Builder {
 public:
  enum class Stop { none, too_deep, too_many, syntax };

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return add(Json(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& error) {
    stop_ = Stop::syntax;
    syntax_byte_ = byte;
    syntax_text_ = error.what();
    return false;
  }

  [[nodiscard]] Stop stop() const { return stop_; }
  [[nodiscard]] std::size_t syntax_byte() const { return syntax_byte_; }
  [[nodiscard]] const std::string& syntax_text() const { return syntax_text_; }
  [[nodiscard]] const std::optional<std::string>& duplicate() const { return duplicate_; }
  [[nodiscard]] Json take() { return std::move(root_); }

 private:
  // Places a value where the document is at: the top level, the open array's end or the open
  // object's member named by the last key. A member given twice replaces the first, and the
  // first such name is kept for the error: a fault of syntax later in the text still wins.
  Json* place(Json value) {
    if (++values_ > kMaxValues) {
      stop_ = Stop::too_many;
      return nullptr;
    }
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    auto [at, added] = members.try_emplace(std::move(key_), std::move(value));
    if (!added) {
      if (!duplicate_) {
        duplicate_ = at->first;
      }
      at->second = std::move(value);
    }
    return &at->second;
  }
  bool add(Json value) { return place(std::move(value)) != nullptr; }
  bool open(Json container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      stop_ = Stop::too_deep;
      return false;
    }
    Json* placed = place(std::move(container));
    if (placed == nullptr) {
      return false;
    }
    open_.push_back(placed);
    return true;
  }

  Json root_;
  // The arrays and objects being read, innermost last. The pointers stay valid: only the
  // innermost container grows, which may move its own elements (all of them closed) but not
  // itself.
  std::vector<Json*> open_;
  Json::string_t key_;
  std::size_t values_ = 0;
  std::optional<std::string> duplicate_;
  Stop stop_ = Stop::none;
  std::size_t syntax_byte_ = 0;
  std::string syntax_text_;
};

// The part of nlohmann's message that describes the fault, without its numbered prefix and its
// own position text.
std::string fault_text(std::string_view what) {
  if (const auto colon = what.find(": ");
      what.starts_with("[json.exception") && colon != std::string_view::npos) {
    what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

}  // namespace

Read<Json> parse(std::string_view text) {
  // nlohmann's reader takes a NUL byte outside a string for the end of the text and ignores what
  // follows it; no JSON text holds one, so it is refused where it stands.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("syntax error while parsing value - unexpected NUL byte" +
                           at_position(text, nul + 1));
  }
  Builder builder;
  try {
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                    /*strict=*/true);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  switch (builder.stop()) {
    case Builder::Stop::too_deep:
      // As nlohmann counts positions: the bytes read up to and including the fault.
      return std::unexpected(fmt::format("nested deeper than {} levels", kMaxDepth) +
                             at_position(text, too_deep_at(text) + 1));
    case Builder::Stop::too_many:
      return std::unexpected(fmt::format("more than {} values in one document", kMaxValues));
    case Builder::Stop::syntax:
      return std::unexpected(fault_text(builder.syntax_text()) +
                             at_position(text, builder.syntax_byte()));
    case Builder::Stop::none:
      break;
  }
  if (builder.duplicate()) {
    return std::unexpected(fmt::format("duplicate field `{}`", *builder.duplicate()));
  }
  return builder.take();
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
