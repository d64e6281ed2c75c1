#pragma once
// The relay's binary frames and the collecting of tunnelled requests from them, without a socket:
// the session hands in each binary message it received and is told what to do (a failure frame
// for a stream, a complete request to start), so that tests and the fuzzer drive it directly.
//
// A frame is a u32 big-endian stream id, a kind byte and a payload. From the relay: 1 head (the
// request's Head as JSON), 2 body piece, 3 end, 4 cancel. To the relay: 1 head (the answer's),
// 2 body piece, 3 end, 4 failure.
//
// What the relay can make the desktop hold is bounded: each stream's body, the number of streams
// open or waiting, the request tasks running at once and the body bytes of all of them together.
// Past a bound the stream gets the failure frame the relay already knows, never a crash.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerbox_core::server::relay {

inline constexpr std::size_t kFrameHeaderSize = 5;

// Kinds of frames from the relay.
inline constexpr std::uint8_t kHeadFrame = 1;
inline constexpr std::uint8_t kBodyFrame = 2;
inline constexpr std::uint8_t kEndFrame = 3;
inline constexpr std::uint8_t kCancelFrame = 4;
// From the desktop, kind 4 is the failure of a stream.
inline constexpr std::uint8_t kFailureFrame = 4;

// One stream's request body, at most (a body of exactly this many bytes is taken).
inline constexpr std::uint64_t kMaxRequestBody = 64ull * 1024 * 1024;
// Request tasks running at once; further complete requests wait, in order.
inline constexpr std::size_t kMaxRunningRequests = 16;
// Streams still arriving plus complete requests waiting to run.
inline constexpr std::size_t kMaxStreams = 256;
// Request bodies held by arriving, waiting and running requests together.
inline constexpr std::uint64_t kMaxHeldBodyBytes = 256ull * 1024 * 1024;
// The largest body piece of an answer.
inline constexpr std::size_t kAnswerPieceMax = 1024 * 1024;
// Frames that request tasks may queue for the connection before they wait for room.
inline constexpr std::size_t kOutgoingQueueSize = 64;

// The relay's description of one request.
struct Head {
  std::string method;
  std::string path;
  // Names and values as the relay sent them, in the order read.
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const Head&) const = default;
};

// Reads a Head from its JSON text: an object with "method", "path" and optional "headers" (an
// object of text to text), or an array of the same three in that order. Other members are
// ignored; a member given twice, or anything but white space after the value, is refused.
[[nodiscard]] std::expected<Head, std::string> parse_head(std::string_view text);

// A frame: the 5-byte header and the payload.
[[nodiscard]] std::string make_frame(std::uint32_t stream_id, std::uint8_t kind,
                                     std::string_view payload = {});

struct FrameLimits {
  std::uint64_t max_body = kMaxRequestBody;
  std::size_t max_running = kMaxRunningRequests;
  std::size_t max_streams = kMaxStreams;
  std::uint64_t max_held_bytes = kMaxHeldBodyBytes;
};

// A complete request, to be answered by a task of its own.
struct TunnelledRequest {
  std::uint32_t stream_id = 0;
  Head head;
  std::string body;
};

// What one message asks of the session: failure frames to write, in order, and requests to
// start as tasks.
struct FrameActions {
  std::vector<std::uint32_t> failures;
  std::vector<TunnelledRequest> starts;
};

// The streams of one connection. Not thread-safe: the session alone calls it.
class FrameSession {
 public:
  explicit FrameSession(FrameLimits limits = {}) : limits_(limits) {}

  // One binary message from the relay.
  [[nodiscard]] FrameActions on_message(std::string_view message);
  // A binary message too large to take (its bytes skipped), given by its first bytes: a head or
  // body piece fails its stream (a body piece only of a stream that is open); an end or cancel
  // does what it always does.
  [[nodiscard]] FrameActions on_oversized(std::string_view header);
  // A started request's task has ended, with this many body bytes: they are held no longer, and
  // the next waiting request, if any, is to start.
  [[nodiscard]] std::optional<TunnelledRequest> on_request_done(std::uint64_t body_bytes);

  [[nodiscard]] std::size_t open_streams() const { return streams_.size(); }
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }
  [[nodiscard]] std::size_t running() const { return running_; }
  [[nodiscard]] std::uint64_t held_bytes() const { return held_bytes_; }

 private:
  struct Stream {
    Head head;
    std::string body;
  };

  // Drops a stream still arriving and the bytes it held.
  void drop(std::map<std::uint32_t, Stream>::iterator stream);
  void on_head(std::uint32_t id, std::string_view payload, FrameActions& actions);
  void on_body(std::uint32_t id, std::string_view payload, FrameActions& actions);
  void on_end(std::uint32_t id, FrameActions& actions);

  FrameLimits limits_;
  std::map<std::uint32_t, Stream> streams_;
  std::deque<TunnelledRequest> waiting_;
  std::size_t running_ = 0;
  std::uint64_t held_bytes_ = 0;
};

}  // namespace glimmerbox_core::server::relay
