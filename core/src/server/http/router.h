#pragma once
// Routes requests by method and path pattern to handlers. Patterns are made of "/"-separated
// segments, each a literal or a "{name}" parameter that matches any one non-empty segment; where
// several patterns match, the one with a literal earlier wins. The router needs no socket: the
// server and the relay both hand it requests through handle().

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/server/http/message.h"
#include "core/src/server/http/request.h"

namespace glimmerbox_core::server::http {

// A handler answers a request. The request outlives the call; the handler may keep no reference
// to it once its answer is given.
using Handler = std::function<Task<Response>(Request&)>;
// Middleware wraps a handler: it sees the request first, may answer itself or call next (with the
// request, possibly changed), and may change next's answer.
using Middleware = std::function<Task<Response>(Request&, const Handler& next)>;

class Router {
 public:
  Router() = default;
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. A pattern already added with other methods gains this one; its own body limit,
  // when given, takes precedence over the router's. Adding the same method and pattern twice, or
  // two patterns that differ only in their parameter names, is a programmer error (the process
  // stops).
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                std::optional<std::uint64_t> body_limit = std::nullopt);
  // Wraps the routes added so far, and only those (not the fallback, not routes added or merged
  // later), in the middleware; a later wrap goes around an earlier one.
  Router& wrap_routes(Middleware middleware);
  // Moves every route of the other router into this one, with its handlers as wrapped there and
  // its own route limits. Its fallback comes along only when this router has none; its router-wide
  // body limit does not.
  Router& merge(Router other);
  // The answer for paths that no route matches (a plain 404 until one is set).
  Router& fallback(Handler handler);
  // The body limit of every route without its own, and of the fallback.
  Router& body_limit(std::uint64_t limit);
  [[nodiscard]] std::uint64_t body_limit() const { return body_limit_; }

  // Chooses the route for the request's path and method, sets its path parameters and body
  // limit, and gives the route's answer. A known path asked with a method it doesn't serve gets
  // 405 with an Allow field listing the methods it does.
  [[nodiscard]] Task<Response> handle(Request& request) const;

 private:
  struct Segment {
    bool parameter;
    std::string text;  // the literal, or the parameter's name
  };
  struct MethodRoute {
    std::string method;
    Handler handler;
    std::optional<std::uint64_t> body_limit;
  };
  struct PathEntry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodRoute> methods;
  };

  void add(std::string_view method, std::string_view pattern, Handler handler,
           std::optional<std::uint64_t> body_limit);
  [[nodiscard]] const PathEntry* match(std::string_view path, PathParams& params) const;

  std::vector<PathEntry> entries_;
  Handler fallback_;
  std::uint64_t body_limit_ = kDefaultBodyLimit;
};

}  // namespace glimmerbox_core::server::http
