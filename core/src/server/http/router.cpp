/*
 * Keeps a table of path patterns with their handlers by method, and answers requests from it.
 * route() and merge() both go through add(), which stops the process on a contradiction, so
 * match() can count on entries of distinct shapes. handle() gets the entry from match(), then
 * looks for the method, and writes parameters and body limit into the request before a handler
 * sees it. Build the table first: running requests refer to stored handlers in place, so the
 * router must not change under them.
 */
#include "core/src/server/http/router.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace glimmerbox_core::server::http {
namespace {

// A route table that contradicts itself is a mistake in the program, found by the first run of
// any test that builds it; carrying on would send requests to the wrong handler.
[[noreturn]] void route_table_error(const std::string& message) {
  std::fputs(fmt::format("route table error: {}\n", message).c_str(), stderr);
  std::abort();
}

// The path's segments after its leading "/", empty ones included ("/a//b/" gives a, "", b, "").
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Callers check for the leading "/" first, since remove_prefix on an empty view is undefined.
  // "/" alone gives one empty segment.
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    // The pieces are views into the caller's path and last no longer than it does. At the last
    // segment slash is npos, and substr takes the rest.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return out;
    }
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      std::optional<std::uint64_t> body_limit) {
  add(method, pattern, std::move(handler), body_limit);
  return *this;
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 std::optional<std::uint64_t> body_limit) {
  if (pattern.empty() || pattern.front() != '/') {
    route_table_error(fmt::format("pattern {:?} does not begin with \"/\"", pattern));
  }
  if (method.empty() || !handler) {
    route_table_error(fmt::format("route {:?} has no method or no handler", pattern));
  }
  std::vector<Segment> segments;
  for (const std::string_view part : split_path(pattern)) {
    // The size test keeps front() and back() off an empty segment, as "/" has. "{id}" becomes the
    // parameter id; "{}" and "a{b}" are refused below.
    const bool parameter = part.size() >= 2 && part.front() == '{' && part.back() == '}';
    const std::string_view text = parameter ? part.substr(1, part.size() - 2) : part;
    if (text.find_first_of("{}") != std::string_view::npos || (parameter && text.empty())) {
      route_table_error(fmt::format("pattern {:?} has a malformed segment {:?}", pattern, part));
    }
    segments.push_back(Segment{parameter, std::string(text)});
  }

  // Parameter names don't count towards the shape: "/a/{x}" and "/a/{y}" share one, "/a/{x}" and
  // "/a/b" don't.
  for (PathEntry& entry : entries_) {
    bool same_shape = entry.segments.size() == segments.size();
    for (std::size_t i = 0; same_shape && i < segments.size(); ++i) {
      const Segment& a = entry.segments[i];
      const Segment& b = segments[i];
      same_shape = a.parameter == b.parameter && (a.parameter || a.text == b.text);
    }
    if (!same_shape) {
      continue;
    }
    if (entry.pattern != pattern) {
      route_table_error(
          fmt::format("patterns {:?} and {:?} match the same paths", entry.pattern, pattern));
    }
    for (const MethodRoute& existing : entry.methods) {
      if (existing.method == method) {
        route_table_error(fmt::format("{} {} is added twice", method, pattern));
      }
    }
    entry.methods.push_back(MethodRoute{std::string(method), std::move(handler), body_limit});
    return;
  }
  entries_.push_back(PathEntry{std::string(pattern), std::move(segments), {}});
  entries_.back().methods.push_back(
      MethodRoute{std::string(method), std::move(handler), body_limit});
}

Router& Router::wrap_routes(Middleware middleware) {
  // The handler moves into its own wrapper, which takes its place in the table, so a second call
  // wraps the first one's wrapper.
  for (PathEntry& entry : entries_) {
    for (MethodRoute& route : entry.methods) {
      // Both live in the router, which outlives every request it handles, so the middleware's
      // `next` may be a reference to the stored inner handler.
      route.handler = [middleware, inner = std::move(route.handler)](Request& request) {
        return middleware(request, inner);
      };
    }
  }
  return *this;
}

Router& Router::merge(Router other) {
  for (PathEntry& entry : other.entries_) {
    for (MethodRoute& route : entry.methods) {
      // Going through add() checks the moved routes against those already here. An unset limit
      // stays unset, so such a route then follows this router's limit.
      add(route.method, entry.pattern, std::move(route.handler), route.body_limit);
    }
  }
  if (other.fallback_) {
    if (fallback_) {
      route_table_error("both merged routers have a fallback");
    }
    fallback_ = std::move(other.fallback_);
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::body_limit(std::uint64_t limit) {
  // Read when a request comes rather than copied into the routes, so it also holds for routes
  // added earlier.
  body_limit_ = limit;
  return *this;
}

const Router::PathEntry* Router::match(std::string_view path, PathParams& params) const {
  if (path.empty() || path.front() != '/') {
    return nullptr;
  }
  const std::vector<std::string_view> parts = split_path(path);
  const PathEntry* best = nullptr;
  for (const PathEntry& entry : entries_) {
    if (entry.segments.size() != parts.size()) {
      continue;
    }
    bool matches = true;
    for (std::size_t i = 0; matches && i < parts.size(); ++i) {
      const Segment& segment = entry.segments[i];
      // "/a/" does not match "/a/{x}", as a parameter refuses an empty segment, but it does match
      // the pattern "/a/", whose last literal is empty.
      matches = segment.parameter ? !parts[i].empty() : segment.text == parts[i];
    }
    if (!matches) {
      continue;
    }
    // Among matching patterns the first segment where they differ decides: a literal there wins
    // over a parameter. No two entries have the same shape, so there is always such a segment.
    bool better = best == nullptr;
    // Comparing the parameter flags is enough: where both have a literal, both equal the path's
    // segment. For "/a/b", "/a/{x}" beats "/{y}/b" at the first segment, in whatever order they
    // were added.
    for (std::size_t i = 0; !better && i < parts.size(); ++i) {
      if (entry.segments[i].parameter != best->segments[i].parameter) {
        better = !entry.segments[i].parameter;
        break;
      }
    }
    if (better) {
      best = &entry;
    }
  }
  // Filled in once the choice is final, so names from a pattern that lost never reach the request.
  if (best != nullptr) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (best->segments[i].parameter) {
        params.add(best->segments[i].text, std::string(parts[i]));
      }
    }
  }
  return best;
}

Task<Response> Router::handle(Request& request) const {
  PathParams params;
  const PathEntry* entry = match(request.head.path, params);
  request.params = std::move(params);
  request.body_limit = body_limit_;
  if (entry == nullptr) {
    if (fallback_) {
      co_return co_await fallback_(request);
    }
    co_return Response::text(404, "not found");
  }
  // The entry was chosen by path alone and no other is tried: if "/a/b" has only GET and "/a/{x}"
  // has POST, a POST to "/a/b" gets 405, even when a fallback is set.
  for (const MethodRoute& route : entry->methods) {
    if (route.method == request.head.method) {
      request.body_limit = route.body_limit.value_or(body_limit_);
      co_return co_await route.handler(request);
    }
  }
  std::string allow;
  for (const MethodRoute& route : entry->methods) {
    allow += allow.empty() ? route.method : ", " + route.method;
  }
  Response response = Response::text(405, "method not allowed");
  response.headers.add("Allow", std::move(allow));
  co_return response;
}

}  // namespace glimmerbox_core::server::http
