// The frames of tunnelled requests as the session sees them, without a socket: what each message
// asks for, and the bounds on what the relay can make the desktop hold.

#include "core/src/server/relay/relay_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace glimmerbox_core::server::relay {
namespace {

constexpr std::string_view kGetInfo = R"({"method":"GET","path":"/v2/info"})";

// The JSON goes in unchecked, so that cases can send malformed heads.
std::string head_frame(std::uint32_t id, std::string_view json = kGetInfo) {
  return make_frame(id, kHeadFrame, json);
}
std::string body_frame(std::uint32_t id, std::size_t size) {
  return make_frame(id, kBodyFrame, std::string(size, 'b'));
}
std::string end_frame(std::uint32_t id) {
  return make_frame(id, kEndFrame);
}
std::string cancel_frame(std::uint32_t id) {
  return make_frame(id, kCancelFrame);
}

// What a run of messages asked for, all together.
struct Seen {
  std::vector<std::uint32_t> failures;
  std::vector<std::uint32_t> starts;
  // Runs parallel to `starts`: the same index is the same request.
  std::vector<std::size_t> start_body_sizes;
};

// Never calls `on_request_done`, so every request started here keeps its running slot and its
// bytes stay counted in the session, although the body itself is freed after each message. The
// tests below rely on this to fill the bounds.
Seen feed(FrameSession& session, const std::vector<std::string>& messages) {
  Seen seen;
  for (const std::string& message : messages) {
    FrameActions actions = session.on_message(message);
    seen.failures.insert(seen.failures.end(), actions.failures.begin(), actions.failures.end());
    for (const TunnelledRequest& request : actions.starts) {
      seen.starts.push_back(request.stream_id);
      seen.start_body_sizes.push_back(request.body.size());
    }
  }
  return seen;
}

TEST(RelayFrames, FrameLayoutIsIdBigEndianThenKind) {
  // The lengths are given outright because a zero byte would end a plain literal early. The second
  // frame is 4 id bytes, 1 kind byte and 2 payload bytes, 7 in all.
  EXPECT_EQ(make_frame(0x01020304, kFailureFrame), std::string("\x01\x02\x03\x04\x04", 5));
  EXPECT_EQ(make_frame(7, kHeadFrame, "{}"), std::string("\0\0\0\x07\x01{}", 7));
}

TEST(RelayFrames, EdgeCasesOfStreams) {
  const std::size_t mib64 = kMaxRequestBody;
  // Each row lists the messages, then the failures, the started ids and their body sizes expected
  // from the whole run.
  const struct {
    std::string name;
    std::vector<std::string> messages;
    std::vector<std::uint32_t> failures;
    std::vector<std::uint32_t> starts;
    std::vector<std::size_t> body_sizes;
  } cases[] = {
      {"a 4-byte message is ignored", {std::string("\0\0\0\x01", 4)}, {}, {}, {}},
      {"a 5-byte head has no JSON: failure", {make_frame(9, kHeadFrame)}, {9}, {}, {}},
      {"a complete request starts", {head_frame(1), body_frame(1, 3), end_frame(1)}, {}, {1}, {3}},
      {"exactly 64 MiB of body is taken",
       {head_frame(1), body_frame(1, mib64 - 1), body_frame(1, 1), end_frame(1)},
       {},
       {1},
       {mib64}},
      {"one byte more drops the stream; its end is then ignored",
       {head_frame(1), body_frame(1, mib64), body_frame(1, 1), end_frame(1)},
       {1},
       {},
       {}},
      {"a second head replaces a request still arriving, which never runs",
       {head_frame(1), body_frame(1, 10), head_frame(1), end_frame(1)},
       {},
       {1},
       {0}},
      {"a cancel after the end changes nothing",
       {head_frame(1), end_frame(1), cancel_frame(1)},
       {},
       {1},
       {0}},
      {"a cancel drops a stream still arriving",
       {head_frame(1), cancel_frame(1), end_frame(1)},
       {},
       {},
       {}},
      {"kinds outside 1 to 4 are ignored",
       {make_frame(1, 0), make_frame(1, 5, kGetInfo), make_frame(1, 255)},
       {},
       {},
       {}},
      {"frames for ids not open are ignored",
       {body_frame(3, 5), end_frame(3), cancel_frame(3)},
       {},
       {},
       {}},
      {"the array form of a head",
       {head_frame(2, R"(["GET","/v2/info",{"a":"b"}])"), end_frame(2)},
       {},
       {2},
       {0}},
      {"a bad head drops the stream of its id",
       {head_frame(4), head_frame(4, "[1]"), end_frame(4)},
       {4},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each row, so that no stream or held byte carries over.
    FrameSession session;
    const Seen seen = feed(session, c.messages);
    EXPECT_EQ(seen.failures, c.failures);
    EXPECT_EQ(seen.starts, c.starts);
    EXPECT_EQ(seen.start_body_sizes, c.body_sizes);
    // No row starts more than one request, so its body is all that may still be held. Where
    // nothing started the count must be back at 0, which shows that a dropped stream returned its
    // bytes: the row that goes one byte over gives back the full 64 MiB. In the replaced-head row
    // the 10 bytes of the first attempt are returned too.
    EXPECT_EQ(session.held_bytes(), seen.start_body_sizes.empty() ? 0 : seen.start_body_sizes[0]);
  }
}

TEST(RelayFrames, HeadReaderTakesObjectAndArrayAndRefusesTheRest) {
  const Head full{"PUT", "/v2/x", {{"Content-Length", "3"}, {"X-GX-Auth", "ab"}}};
  const Head bare{"GET", "/v2/info", {}};
  // An empty `head` means the text must be refused. The rows also show where the two forms differ:
  // an unknown member of an object is ignored, but a fourth element in an array is an error.
  const struct {
    std::string text;
    std::optional<Head> head;
  } cases[] = {
      {R"({"method":"PUT","path":"/v2/x","headers":{"X-GX-Auth":"ab","Content-Length":"3"}})",
       full},
      {R"(["PUT","/v2/x",{"Content-Length":"3","X-GX-Auth":"ab"}])", full},
      {R"({"path":"/v2/info","method":"GET","other":[1,2]})", bare},
      {R"(["GET","/v2/info"])", bare},
      {R"({"method":"GET","path":"/v2/info","headers":null})", bare},
      {" \t\r\n{\"method\":\"GET\",\"path\":\"/v2/info\"} \t\r\n", bare},
      {R"({"method":"GET","method":"GET","path":"/v2/info"})", std::nullopt},
      {R"({"method":"GET","path":"/v2/info","headers":{"a":"1","a":"2"}})", std::nullopt},
      {R"({"method":"GET","path":"/v2/info"} x)", std::nullopt},
      {R"({"method":"GET","path":"/v2/info"}{})", std::nullopt},
      {R"({"method":"GET"})", std::nullopt},
      {R"({"method":1,"path":"/v2/info"})", std::nullopt},
      {R"({"method":"GET","path":"/v2/info","headers":{"a":1}})", std::nullopt},
      {R"({"method":"GET","path":"/v2/info","headers":["a"]})", std::nullopt},
      {R"(["GET","/v2/info",{},4])", std::nullopt},
      {R"("GET")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto head = parse_head(c.text);
    // Stops the test on a mismatch, so that `c.head` surely holds a value when it is read below.
    // The reader's error is printed when a head was refused unexpectedly.
    ASSERT_EQ(head.has_value(), c.head.has_value()) << (head ? "" : head.error());
    if (head) {
      // Header order is the reader's (by name); compare as sets.
      Head got = *head;
      Head want = *c.head;
      std::ranges::sort(got.headers);
      std::ranges::sort(want.headers);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(RelayFrames, StreamsPastTheCountGetTheFailureFrame) {
  FrameSession session;
  std::vector<std::string> messages;
  // Heads alone, with no end frames, so every accepted stream stays open and takes up a place.
  for (std::uint32_t id = 1; id <= 300; ++id) {
    messages.push_back(head_frame(id));
  }
  const Seen seen = feed(session, messages);
  std::vector<std::uint32_t> past;
  // Ids 1 to 256 fill the places, so the 44 ids from 257 to 300 are the ones refused, in the order
  // sent.
  for (std::uint32_t id = kMaxStreams + 1; id <= 300; ++id) {
    past.push_back(id);
  }
  EXPECT_EQ(seen.failures, past);
  // A refused head leaves no entry behind.
  EXPECT_EQ(session.open_streams(), kMaxStreams);
  // A head for an open id replaces it without counting twice; complete requests waiting to run
  // count as streams until they start.
  EXPECT_TRUE(session.on_message(head_frame(5)).failures.empty());
  // Replacing stream 5 went from 256 to 255 and back to 256, so there is still no place for a new
  // id.
  EXPECT_EQ(session.on_message(head_frame(301)).failures, std::vector<std::uint32_t>{301});
}

TEST(RelayFrames, BodiesPastTheTotalFailOnlyTheStreamThatPassesIt) {
  FrameSession session;
  // Four streams of 63 MiB (252 MiB), then a fifth whose second piece would pass 256 MiB.
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<std::string> messages;
  // All five streams are opened first, so that the fifth is already arriving when the others use
  // up the total.
  for (std::uint32_t id = 1; id <= 5; ++id) {
    messages.push_back(head_frame(id));
  }
  for (std::uint32_t id = 1; id <= 4; ++id) {
    // 63 MiB stays below the 64 MiB bound of a single stream, so only the total can cause a
    // failure here.
    messages.push_back(body_frame(id, 63 * kMiB));
  }
  // Brings the total to exactly 256 MiB, which is still taken; the single byte after it is what
  // fails stream 5.
  messages.push_back(body_frame(5, 4 * kMiB));
  messages.push_back(body_frame(5, 1));
  for (std::uint32_t id = 1; id <= 5; ++id) {
    messages.push_back(end_frame(id));
  }
  const Seen seen = feed(session, messages);
  // The end frame of stream 5 finds no stream and adds neither a second failure nor a start.
  EXPECT_EQ(seen.failures, std::vector<std::uint32_t>{5});
  EXPECT_EQ(seen.starts, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // Back to 252 MiB: the failed stream's 4 MiB were returned, while the four started requests
  // still count.
  EXPECT_EQ(session.held_bytes(), 4 * 63 * kMiB);
  // Running requests hold their bodies until their tasks end.
  (void)session.on_request_done(63 * kMiB);
  EXPECT_EQ(session.held_bytes(), 3 * 63 * kMiB);
}

TEST(RelayFrames, AtMostSixteenRunAndTheRestStartInOrderAsTasksEnd) {
  FrameSession session;
  std::vector<std::string> messages;
  for (std::uint32_t id = 1; id <= 20; ++id) {
    messages.push_back(head_frame(id));
    // The body is as many bytes as the id, so a request's size tells which one it is.
    messages.push_back(body_frame(id, id));
    messages.push_back(end_frame(id));
  }
  const Seen seen = feed(session, messages);
  // Requests 1 to 16 start at once and 17 to 20 wait. The count is asserted first, since the steps
  // below assume a full set of running requests.
  ASSERT_EQ(seen.starts.size(), kMaxRunningRequests);
  EXPECT_EQ(session.running(), kMaxRunningRequests);
  EXPECT_EQ(session.waiting(), 4u);
  for (std::uint32_t next = 17; next <= 20; ++next) {
    // The byte count is only a filler here, as this test does not look at the held bytes. Each
    // call frees one slot and fills it again from the front of the queue.
    const std::optional<TunnelledRequest> started = session.on_request_done(1);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->stream_id, next);
    // The body stayed with its own request while it waited.
    EXPECT_EQ(started->body.size(), next);
    EXPECT_EQ(session.running(), kMaxRunningRequests);
  }
  // After four refills the queue is empty, so this call starts nothing and the running count falls
  // to 15 for the first time.
  EXPECT_FALSE(session.on_request_done(1));
  EXPECT_EQ(session.running(), kMaxRunningRequests - 1);
}

}  // namespace
}  // namespace glimmerbox_core::server::relay
