// Tunnelled requests against a router stand-in: which relayed heads become requests (and with
// which headers), and how answers go back as frames.

#include "core/src/server/relay/relay_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace glimmerbox_core::server::relay {
namespace {

namespace asio = boost::asio;

// What the router stand-in saw and answers.
struct Probe {
  int calls = 0;
  // Copied from the request, because answer_relayed_request destroys the request as soon as the
  // router has answered. Stays empty when the router isn't called.
  std::optional<http::RequestHead> seen;
  std::string body_seen;
  http::Response answer;
};

std::shared_ptr<const http::Router> probe_router(std::shared_ptr<Probe> probe) {
  auto router = std::make_shared<http::Router>();
  // No route is registered, so the fallback receives each request whatever its method or path. The
  // coroutine reads `probe` through the handler's own capture, so the router must outlive the
  // call; answer_relayed_request holds a shared pointer to it until it finishes.
  router->fallback([probe](http::Request& request) -> http::Task<http::Response> {
    ++probe->calls;
    probe->seen = request.head;
    auto body = co_await request.read_body();
    probe->body_seen = body ? *body : "<unreadable>";
    // Returns a copy, so a test can still compare the frames with `probe->answer` afterwards.
    co_return probe->answer;
  });
  return router;
}

struct Sent {
  std::vector<std::string> frames;
  // The sink refuses every frame after this many (the connection ended).
  std::size_t accept = std::numeric_limits<std::size_t>::max();
};

// A free coroutine that takes its arguments by value: its frame owns the list and the bytes, and
// nothing hangs on the lifetime of the lambda that calls it.
http::Task<bool> collect(std::shared_ptr<Sent> sent, std::string frame) {
  if (sent->frames.size() >= sent->accept) {
    co_return false;
  }
  sent->frames.push_back(std::move(frame));
  co_return true;
}

// Runs one relayed request to its end on a private io_context and gives back the frames the sink
// took, in order. Stream id 7 is fixed here, and shapes() expects it.
std::vector<std::string> answer(Head head, std::string body, std::shared_ptr<Probe> probe,
                                std::size_t accept = std::numeric_limits<std::size_t>::max()) {
  auto sent = std::make_shared<Sent>();
  sent->accept = accept;
  FrameSink sink = [sent](std::string frame) { return collect(sent, std::move(frame)); };
  asio::io_context io;
  asio::co_spawn(io,
                 answer_relayed_request(7, std::move(head), std::move(body), std::move(sink),
                                        probe_router(probe)),
                 asio::detached);
  // Returns once the coroutine has finished, since nothing else is queued. `detached` discards an
  // exception, so a throw would show only as missing frames.
  io.run();
  return sent->frames;
}

// The kind is the byte after the four of the stream id, and the size counts the payload alone: a
// body frame with one byte reads "2:1", an end frame "3:0".
std::string kind_and_size(const std::string& frame) {
  return fmt::format("{}:{}", static_cast<int>(frame.at(4)), frame.size() - kFrameHeaderSize);
}

std::vector<std::string> shapes(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& frame : frames) {
    // The length is given explicitly because the big-endian id starts with zero bytes, which would
    // otherwise end the literal at once.
    EXPECT_EQ(frame.substr(0, 4), std::string("\0\0\0\x07", 4));
    out.push_back(kind_and_size(frame));
  }
  return out;
}

const std::vector<std::string> kFailureOnly = {"4:0"};

TEST(RelayedRequest, UnusableHeadsGetTheFailureFrameWithoutTheRouter) {
  // Matches the stated length of 20 in the content-length case, so that only the repeated name can
  // be the reason for the refusal.
  const std::string twenty(20, 'x');
  const struct {
    std::string name;
    Head head;
    std::string body;
  } cases[] = {
      {"path /v2", {"GET", "/v2", {}}, ""},
      {"path not under /v2/", {"GET", "/v3/info", {}}, ""},
      {"path /v2x/", {"GET", "/v2x/info", {}}, ""},
      {"path with a space", {"GET", "/v2/in fo", {}}, ""},
      {"method with a space", {"G ET", "/v2/info", {}}, ""},
      {"empty method", {"", "/v2/info", {}}, ""},
      {"bad header value", {"GET", "/v2/info", {{"X-GX-Auth", "ab\ncd"}}}, ""},
      {"two spellings of content-length",
       {"PUT", "/v2/x", {{"Content-Length", "20"}, {"content-length", "20"}}},
       twenty},
      {"two spellings of a carried header",
       {"GET", "/v2/info", {{"X-GX-Auth", "a"}, {"x-gx-auth", "b"}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(shapes(answer(c.head, c.body, probe)), kFailureOnly);
    // The failure frame alone wouldn't prove this: the head has to be turned down before the
    // router sees anything.
    EXPECT_EQ(probe->calls, 0);
  }
}

TEST(RelayedRequest, CarriesThePhoneHeadersByLowerCaseNamesAndNothingElse) {
  auto probe = std::make_shared<Probe>();
  const Head head{"PUT",
                  "/v2/uploads/u/chunks/0?a=1",
                  {{"X-GX-Auth", "aa"},
                   {"x-gx-device", "dd"},
                   {"X-Gx-Pair-Key", "pk"},
                   {"X-GX-Chunk-Size", "20"},
                   {"Content-Type", "application/x-glimmerbox-sealed"},
                   {"Content-Length", "+20"},
                   {"Cookie", "c"},
                   {"Authorization", "Bearer x"},
                   {"Host", "elsewhere"},
                   {"Transfer-Encoding", "chunked"}}};
  // Twenty bytes, so "+20" must arrive as written: a stated length is replaced only when it reads
  // as a number other than the body's size.
  const std::string body(20, 'z');
  // 38 is the size of {"headers":{},"length":0,"status":200}, the head of the probe's default
  // answer. With an empty body no body frame follows.
  EXPECT_EQ(shapes(answer(head, body, probe)), (std::vector<std::string>{"1:38", "3:0"}));
  ASSERT_EQ(probe->calls, 1);
  EXPECT_EQ(probe->seen->method, "PUT");
  // The target keeps the query, while the path, which is split from it when the request head is
  // made, ends before the "?".
  EXPECT_EQ(probe->seen->target, "/v2/uploads/u/chunks/0?a=1");
  EXPECT_EQ(probe->seen->path, "/v2/uploads/u/chunks/0");
  http::Headers expected;
  // The reader gives them in its own order; what matters is the set and the spelling.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"x-gx-auth", "aa"},
           {"x-gx-device", "dd"},
           {"x-gx-pair-key", "pk"},
           {"x-gx-chunk-size", "20"},
           {"content-type", "application/x-glimmerbox-sealed"},
           {"content-length", "+20"}}) {
    expected.add(name, value);
  }
  // Sorting by name alone gives one definite order, because a carried name can occur only once in
  // a relayed request.
  auto sorted = [](const http::Headers& headers) {
    std::vector<http::Headers::Field> fields = headers.fields();
    std::ranges::sort(fields, {}, &http::Headers::Field::name);
    return fields;
  };
  EXPECT_EQ(sorted(probe->seen->headers), sorted(expected));
  EXPECT_EQ(probe->body_seen, body);
}

// Names that aren't carried are skipped before the check for duplicates, so two spellings of
// "cookie" don't refuse the request, unlike two of "content-length". A stated 10 or 30 becomes 20,
// the size of the body that came.
TEST(RelayedRequest, HeadersNotCarriedAreIgnoredAndTheBodyIsTheFramesBody) {
  const std::string twenty(20, 'x');
  const struct {
    std::string name;
    Head head;
    std::optional<std::string> length_seen;
  } cases[] = {
      {"two spellings of a header not carried",
       {"PUT", "/v2/x", {{"Cookie", "a"}, {"cookie", "b"}, {"Content-Length", "20"}}},
       "20"},
      {"a stated length of 10 with a 20-byte body",
       {"PUT", "/v2/x", {{"content-length", "10"}}},
       "20"},
      {"a stated length of 30 with a 20-byte body",
       {"PUT", "/v2/x", {{"Content-Length", "30"}}},
       "20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    EXPECT_NE(shapes(answer(c.head, twenty, probe)), kFailureOnly);
    ASSERT_EQ(probe->calls, 1);
    // The body arrives whole even where the head stated 10: the stated length never cuts it.
    EXPECT_EQ(probe->body_seen, twenty);
    EXPECT_FALSE(probe->seen->headers.find("cookie"));
    const auto seen = probe->seen->headers.find("content-length");
    EXPECT_EQ(seen ? std::optional<std::string>(*seen) : std::nullopt, c.length_seen);
  }
}

TEST(RelayedRequest, LengthsThatArentNumbersOrAreMissingAreLeftToTheMiddleware) {
  for (const std::optional<std::string>& length :
       {std::optional<std::string>("abc"), std::optional<std::string>(" 5"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(length.value_or("<none>"));
    auto probe = std::make_shared<Probe>();
    Head head{"PUT", "/v2/x", {}};
    // Without a value no header is added at all, which checks that relayed_request doesn't make up
    // a length of its own.
    if (length) {
      head.headers.emplace_back("Content-Length", *length);
    }
    (void)answer(head, "hello", probe);
    ASSERT_EQ(probe->calls, 1);
    const auto seen = probe->seen->headers.find("content-length");
    EXPECT_EQ(seen ? std::optional<std::string>(*seen) : std::nullopt, length);
  }
}

// The offset advances by kAnswerPieceMax while it is below the body's size. An empty body
// therefore gives no piece, an exact multiple gives no empty last piece, and 2 * kAnswerPieceMax +
// 5 bytes give two full pieces and one of 5.
TEST(RelayedAnswer, BodiesGoInPiecesOfOneMebibyte) {
  const struct {
    std::size_t size;
    std::vector<std::string> shapes;
  } cases[] = {
      {0, {"1:", "3:0"}},
      {1, {"1:", "2:1", "3:0"}},
      {kAnswerPieceMax, {"1:", "2:1048576", "3:0"}},
      {kAnswerPieceMax + 1, {"1:", "2:1048576", "2:1", "3:0"}},
      {2 * kAnswerPieceMax + 5, {"1:", "2:1048576", "2:1048576", "2:5", "3:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto probe = std::make_shared<Probe>();
    probe->answer.body = std::string(c.size, 'a');
    const std::vector<std::string> frames = answer({"GET", "/v2/info", {}}, "", probe);
    std::vector<std::string> got = shapes(frames);
    ASSERT_FALSE(got.empty());
    got[0] = "1:";  // the head's size is checked below
    EXPECT_EQ(got, c.shapes);
    EXPECT_EQ(frames[0].substr(kFrameHeaderSize),
              fmt::format(R"({{"headers":{{}},"length":{},"status":200}})", c.size));
    std::string body;
    // Skips the head frame and the end frame; the pieces between them must join up to the body
    // without a gap or an overlap.
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
      body += frames[i].substr(kFrameHeaderSize);
    }
    EXPECT_EQ(body, probe->answer.body);
  }
}

// The headers are added in an order other than the expected one, since answer_head follows its own
// list. Of the two content types the first added is used, and "x-other" isn't on the list.
TEST(RelayedAnswer, HeadKeysAndHeaderOrderAreFixed) {
  auto probe = std::make_shared<Probe>();
  probe->answer.status = 503;
  probe->answer.headers.add("X-GX-Retry", "later");
  probe->answer.headers.add("x-other", "kept out");
  probe->answer.headers.add("Retry-After", "30");
  probe->answer.headers.add("Content-Type", "application/json");
  probe->answer.headers.add("content-type", "text/plain");
  probe->answer.body = R"({"error":{}})";
  const std::vector<std::string> frames = answer({"GET", "/v2/info", {}}, "", probe);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].substr(kFrameHeaderSize),
            R"({"headers":{"content-type":"application/json","retry-after":"30",)"
            R"("x-gx-retry":"later"},"length":12,"status":503})");
}

TEST(RelayedAnswer, HeaderValuesOutsideVisibleAsciiAreLeftOut) {
  auto probe = std::make_shared<Probe>();
  // One byte outside the permitted range drops the whole header; the value is neither cut nor
  // escaped.
  probe->answer.headers.add("content-type", "text/plain; name=\xc3\xa9");
  probe->answer.headers.add("x-gx-retry", "ne\tver");
  probe->answer.body = "ok";
  const std::vector<std::string> frames = answer({"GET", "/v2/info", {}}, "", probe);
  // The tab is permitted but takes two characters in JSON, so the header adds 22 characters to the
  // 38 of a head without headers: 60.
  EXPECT_EQ(shapes(frames), (std::vector<std::string>{"1:60", "2:2", "3:0"}));
  EXPECT_EQ(frames[0].substr(kFrameHeaderSize),
            R"({"headers":{"x-gx-retry":"ne\tver"},"length":2,"status":200})");
}

TEST(RelayedAnswer, StopsAtTheFirstRefusedFrame) {
  for (const std::size_t accepted : {0, 1, 2}) {
    SCOPED_TRACE(accepted);
    auto probe = std::make_shared<Probe>();
    // Unhindered, this would be five frames: head, three pieces and end. The limits 0, 1 and 2
    // refuse the head, the first piece and the second piece in turn.
    probe->answer.body = std::string(3 * kAnswerPieceMax, 'a');
    EXPECT_EQ(answer({"GET", "/v2/info", {}}, "", probe, accepted).size(), accepted);
    // The router runs before the first frame is sent, so it has been called even when the head is
    // refused.
    EXPECT_EQ(probe->calls, 1);
  }
}

// Pushes `count` frames, counting those the queue took, until one is refused.
http::Task<void> produce(std::shared_ptr<OutgoingQueue> queue, int count,
                         std::shared_ptr<int> taken, std::shared_ptr<bool> refused) {
  for (int i = 0; i < count; ++i) {
    if (!co_await queue->push(std::to_string(i))) {
      *refused = true;
      co_return;
    }
    // Counted only after push() returns, so a frame still waiting for room isn't included.
    ++*taken;
  }
}

TEST(OutgoingQueue, AFullQueueHoldsItsProducerUntilRoomOrClose) {
  asio::io_context io;
  int wakes = 0;
  auto queue = std::make_shared<OutgoingQueue>(kOutgoingQueueSize, [&] { ++wakes; });
  auto taken = std::make_shared<int>(0);
  auto refused = std::make_shared<bool>(false);
  // The strand is what push() requires: a waiter's flag and timer are touched only there. 70
  // frames are more than the test ever makes room for, so the producer is still waiting when the
  // queue closes.
  asio::co_spawn(asio::make_strand(io), produce(queue, 70, taken, refused), asio::detached);
  // poll() runs what is ready and returns; run() would block here, as the waiting producer's timer
  // never expires by itself.
  io.poll();
  EXPECT_EQ(*taken, static_cast<int>(kOutgoingQueueSize));
  EXPECT_EQ(wakes, static_cast<int>(kOutgoingQueueSize));
  // Each frame taken makes room for one more, in order.
  EXPECT_EQ(queue->pop(), "0");
  io.poll();
  EXPECT_EQ(*taken, static_cast<int>(kOutgoingQueueSize) + 1);
  EXPECT_EQ(queue->pop(), "1");
  // The first of these two pops wakes the only waiter and the second finds none. One wake is
  // enough, because the producer goes on pushing until the queue is full again, taking both
  // places.
  EXPECT_EQ(queue->pop(), "2");
  io.poll();
  EXPECT_EQ(*taken, static_cast<int>(kOutgoingQueueSize) + 3);
  // Closing drops what waits and refuses the producer still waiting.
  queue->close();
  io.poll();
  EXPECT_TRUE(*refused);
  EXPECT_EQ(queue->pop(), std::nullopt);
  // The refused producer has returned and no waiter is left on its timer, so the context has
  // nothing more to run.
  EXPECT_TRUE(io.stopped() || io.poll() == 0);
}

}  // namespace
}  // namespace glimmerbox_core::server::relay
