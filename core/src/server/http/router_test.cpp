/*
 * Checks the router by handing it requests built in memory and looking at both the answer and what
 * handle() left in the request. run_task() drives each coroutine to its end, so the tests read as
 * plain sequential code. Small handlers and middleware make the routing visible: they echo bodies,
 * count wrappings or rewrite what passes through. The last test covers the per-request extensions
 * by themselves, without a router.
 */
#include "core/src/server/http/router.h"

#include <exception>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace glimmerbox_core::server::http {
namespace {

namespace asio = boost::asio;

// Drives one task to its end on a private io_context, the way a relay without a socket would.
template <typename T>
T run_task(Task<T> task) {
  asio::io_context io;
  // Optional, so that T needs no default constructor; it is filled when the task gives its value.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr error) {
        // Rethrowing here sends the task's exception out of io.run() and into the test, so the
        // empty optional below is never read after a failure.
        if (error) {
          std::rethrow_exception(error);
        }
      });
  io.run();
  return std::move(*out);
}

Response handle(const Router& router, Request& request) {
  return run_task(router.handle(request));
}

Handler answer(std::string text) {
  // A coroutine lambda reads its captures from the lambda object, not from its own frame, so the
  // Handler must outlive the answer. Here the router holds it until the task has ended.
  return [text](Request&) -> Task<Response> { co_return Response::text(200, text); };
}

// Reads the body under the request's limit and answers it; a refused body is a 413.
Task<Response> echo(Request& request) {
  std::expected<std::string, BodyError> body = co_await request.read_body();
  if (!body) {
    co_return Response::text(body.error().kind == BodyError::Kind::TooLarge ? 413 : 400,
                             body.error().message);
  }
  co_return Response::text(200, *body);
}

// Marks the answers that passed through it.
Task<Response> mark(Request& request, const Handler& next) {
  Response response = co_await next(request);
  // The inner wrapper finishes first and sets "once"; an outer one finds that and sets "twice". A
  // third would still say "twice".
  response.headers.set("X-Wrapped", response.headers.contains("X-Wrapped") ? "twice" : "once");
  co_return response;
}

TEST(Router, WrapRoutesCoversOnlyTheRoutesAddedBefore) {
  Router other;
  other.route("GET", "/merged", answer("merged"));
  Router open;
  open.route("GET", "/open", answer("open"));
  // The first wrap_routes covers both "/early" routes. The second covers them again, and also
  // "/late", "/merged" and "/twice" for the first time. "/open" is merged after both, and the
  // fallback is never wrapped.
  Router router;
  router.route("GET", "/early", answer("early"))
      .route("POST", "/early", answer("early post"))
      .wrap_routes(mark)
      .route("GET", "/late", answer("late"))
      .merge(std::move(other))
      .fallback(answer("fallback"))
      .route("GET", "/twice", answer("twice"))
      .wrap_routes(mark)
      .merge(std::move(open));

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::optional<std::string> wrapped;
  };
  const std::vector<Case> cases = {
      {"GET", "/early", "early", "twice"},    {"POST", "/early", "early post", "twice"},
      {"GET", "/late", "late", "once"},       {"GET", "/merged", "merged", "once"},
      {"GET", "/twice", "twice", "once"},     {"GET", "/nowhere", "fallback", std::nullopt},
      {"GET", "/open", "open", std::nullopt},
  };
  for (const Case& c : cases) {
    Request request(RequestHead::make(c.method, c.target));
    const Response response = handle(router, request);
    EXPECT_EQ(response.body, c.body) << c.target;
    // Looked up in lower case although mark() sets "X-Wrapped", so this also relies on header
    // names ignoring case.
    const auto wrapped = response.headers.find("x-wrapped");
    EXPECT_EQ(wrapped ? std::optional<std::string>(*wrapped) : std::nullopt, c.wrapped)
        << c.method << " " << c.target;
  }
}

TEST(Router, AppliesTheRouteLimitBeforeTheRoutersOwn) {
  Router small;
  small.route("POST", "/pair", echo, 8);
  Router router;
  router.route("POST", "/info", echo).merge(std::move(small)).fallback(echo).body_limit(16);

  // Sizes sit on both sides of each limit, which is inclusive: 8 bytes pass a limit of 8 and 9 do
  // not. "/pair" keeps its own 8 through the merge, while "/info" and the fallback get the 16 set
  // last.
  const std::vector<std::tuple<std::string, std::size_t, unsigned>> cases = {
      {"/pair", 8, 200},  {"/pair", 9, 413},     {"/info", 16, 200},
      {"/info", 17, 413}, {"/unknown", 16, 200}, {"/unknown", 17, 413},
  };
  for (const auto& [path, size, status] : cases) {
    Request request(RequestHead::make("POST", path), std::string(size, 'x'));
    const Response response = handle(router, request);
    EXPECT_EQ(response.status, status) << path << " " << size;
    EXPECT_EQ(request.body_limit, path == "/pair" ? 8u : 16u) << path;
  }
}

// What opener() learns about the sender and leaves in the request's extensions, where
// device_echo() finds it by its type.
struct Device {
  std::string id;
};

// What a sealing layer does with a held body: judge the head first, read the body whole against
// its own limit, hand the handler the opened body and what it learnt, and rewrite the answer.
Task<Response> opener(Request& request, const Handler& next) {
  if (!request.head.headers.contains("x-device")) {
    co_await request.body().drain(4);
    co_return Response::text(401, "who are you");
  }
  std::expected<std::string, BodyError> sealed = co_await request.body().read_all(10);
  if (!sealed) {
    co_return Response::text(413, sealed.error().message);
  }
  std::string opened = *sealed;
  std::reverse(opened.begin(), opened.end());
  // The handler's read_body() must see the opened text, so the body is put back before next runs,
  // along with a length that fits it.
  request.body().replace(opened);
  request.head.headers.set("content-length", std::to_string(opened.size()));
  request.extensions.insert(Device{std::string(*request.head.headers.find("x-device"))});
  Response response = co_await next(request);
  // The answer is reversed too, after the handler has finished with it.
  std::reverse(response.body.begin(), response.body.end());
  response.headers.set("content-type", "application/x-sealed");
  co_return response;
}

Task<Response> device_echo(Request& request) {
  // Null when the route was not wrapped in opener(), so a forgotten wrap gives a 500 rather than
  // an answer without a device.
  const Device* device = request.extensions.get<Device>();
  if (device == nullptr) {
    co_return Response::text(500, "route is missing authentication");
  }
  std::expected<std::string, BodyError> body = co_await request.read_body();
  co_return Response::text(
      200, fmt::format("{}:{}:{}", device->id, *request.head.headers.find("Content-Length"),
                       body.value_or("?")));
}

TEST(Router, MiddlewareOpensAHeldBodyAndRewritesTheAnswer) {
  Router router;
  router.route("PUT", "/v2/assets/{asset_key}", device_echo).wrap_routes(opener);

  Headers headers;
  headers.add("X-Device", "phone-1");
  headers.add("Content-Length", "5");
  Request request(RequestHead::make("PUT", "/v2/assets/abc", headers), "olleh");
  Response response = handle(router, request);
  EXPECT_EQ(response.status, 200);
  // opener() turns "olleh" into "hello", device_echo() answers "phone-1:5:hello", and opener()
  // reverses that whole text.
  EXPECT_EQ(response.body, "olleh:5:1-enohp");
  EXPECT_EQ(response.headers.find("Content-Type"), "application/x-sealed");
  EXPECT_EQ(request.params.find("asset_key"), "abc");

  // 11 bytes are one more than the 10 opener() reads, so the handler is never called.
  Request too_large(RequestHead::make("PUT", "/v2/assets/abc", headers), std::string(11, 'x'));
  EXPECT_EQ(handle(router, too_large).status, 413);

  // Refused after draining at most 4 bytes: the rest stays for whoever reads next.
  Request stranger(RequestHead::make("PUT", "/v2/assets/abc"), "0123456789");
  EXPECT_EQ(handle(router, stranger).status, 401);
  EXPECT_EQ(run_task(stranger.body().read_all(100)), "456789");
}

TEST(Extensions, HoldOneValuePerType) {
  Extensions extensions;
  EXPECT_EQ(extensions.get<Device>(), nullptr);
  extensions.insert(Device{"a"});
  extensions.insert(std::string("text"));
  // Replaces the first Device and leaves the string alone, as values are kept by type.
  extensions.insert(Device{"b"});
  ASSERT_NE(extensions.get<Device>(), nullptr);
  EXPECT_EQ(extensions.get<Device>()->id, "b");
  EXPECT_EQ(*extensions.get<std::string>(), "text");
  // take() hands the value over and removes it, so the get() after it finds nothing and a second
  // take() comes back empty.
  EXPECT_EQ(extensions.take<Device>()->id, "b");
  EXPECT_EQ(extensions.get<Device>(), nullptr);
  EXPECT_FALSE(extensions.take<Device>().has_value());
  extensions.insert(std::make_unique<int>(7));  // move-only values too
  // The first star follows the pointer get() returns, the second the unique_ptr stored there.
  EXPECT_EQ(**extensions.get<std::unique_ptr<int>>(), 7);
}

}  // namespace
}  // namespace glimmerbox_core::server::http
