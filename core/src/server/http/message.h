#pragma once
// The plain parts of HTTP messages: header fields, the request head and the answer. Nothing here
// knows of sockets, so that handlers, middleware and their tests build without the networking
// headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox_core::server::http {

// Header fields in the order received or added. Names keep the spelling they came with and are
// compared without regard to ASCII case; values are raw bytes (leading and trailing blanks of a
// received value are already gone).
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
  };

  // The value of the first field of that name.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name).has_value(); }
  [[nodiscard]] std::size_t count(std::string_view name) const;

  // Appends a field, keeping any others of the same name.
  void add(std::string name, std::string value);
  // Gives the field this one value: the first field of that name takes it (keeping its place),
  // any later ones go; appended when there is none.
  void set(std::string_view name, std::string value);
  // Removes every field of that name; gives how many there were.
  std::size_t remove(std::string_view name);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and tokens compare.
[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b);

// True when the comma-separated list value holds the token (case ignored), as in
// "Connection: keep-alive, close".
[[nodiscard]] bool list_has_token(std::string_view value, std::string_view token);

// A Content-Length value as the connection's framing reads it: decimal digits fitting 64 unsigned
// bits, after at most one leading "+". Anything else (empty, a sign alone, blanks, a list) gives
// nothing.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);

struct RequestHead {
  // The method exactly as sent (case kept: "GET" and "get" are different methods).
  std::string method;
  // The request target as sent, and its two parts: the path before the first "?" and the query
  // after it. A target with a "?" has a query even when nothing follows it.
  std::string target;
  std::string path;
  std::optional<std::string> query;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  Headers headers;

  // Sets the target and splits it into path and query.
  void set_target(std::string value);

  // A head built in code (by tests and by requests that come from elsewhere than a socket).
  [[nodiscard]] static RequestHead make(std::string method, std::string target,
                                        Headers headers = {});
};

struct Response {
  unsigned status = 200;
  Headers headers;
  // The whole body. The server writes Content-Length from its size and ignores any
  // Content-Length or Transfer-Encoding field set here.
  std::string body;
  // Whatever must live until the answer is written (a share of a memory budget that the body
  // holds); the server lets it go once the last byte is written or the connection failed.
  std::shared_ptr<void> held_until_sent;

  // An answer with a text body and its Content-Type.
  [[nodiscard]] static Response text(unsigned status, std::string body,
                                     std::string content_type = "text/plain; charset=utf-8");
};

}  // namespace glimmerbox_core::server::http
