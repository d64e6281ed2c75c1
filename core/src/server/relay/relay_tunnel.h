#pragma once
// Requests that the relay tunnels: the relayed head and body made into a local request, run
// through the very router (and sealing middleware) that serves the home network, and the answer
// sent back as frames on the request's stream. Nothing here knows of the connection: the answer
// goes to a sink that waits for room in the connection's outgoing queue.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/server/http/router.h"
#include "core/src/server/relay/relay_frames.h"

namespace glimmerbox_core::server::relay {

// The local request of a relayed head and body; none when the head can't be one (the method
// isn't a token, the path isn't under "/v2/" or isn't a URI path, a header value isn't one, two
// header names differ only in case, or a carried "content-length" that reads as a number isn't
// the body's length). Only the phone API's own headers are carried, by their lower-case names.
[[nodiscard]] std::unique_ptr<http::Request> relayed_request(const Head& head, std::string body);

// The answer head: {"headers":{...},"length":n,"status":s}, with those of "content-type",
// "retry-after" and "x-gx-retry" that the answer carries as visible ASCII (or tab).
[[nodiscard]] std::string answer_head(const http::Response& response);

// Queues one frame, waiting for room; false once the connection has ended (the frame is dropped).
using FrameSink = std::function<http::Task<bool>(std::string frame)>;

class StrandWaiter;

// The frames that request tasks send, drained only by the session, which writes them. Bounded,
// so that a slow relay holds the tasks back instead of growing memory. Producers must run on
// strands (each task on its own); the consumer may be anywhere.
class OutgoingQueue {
 public:
  // `wake_consumer` is told of each frame queued; it must not block.
  OutgoingQueue(std::size_t capacity, std::function<void()> wake_consumer);
  ~OutgoingQueue();
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Waits for room; false once the queue is closed (the frame is dropped).
  [[nodiscard]] http::Task<bool> push(std::string frame);
  // The oldest frame, when one waits; wakes a producer waiting for room.
  [[nodiscard]] std::optional<std::string> pop();
  // Frames still queued are dropped; every producer, waiting or not, is refused from now on.
  void close();

 private:
  const std::size_t capacity_;
  const std::function<void()> wake_consumer_;
  std::mutex mutex_;
  std::deque<std::string> frames_;
  std::deque<std::shared_ptr<StrandWaiter>> waiters_;
  bool closed_ = false;
};

// Answers one relayed request: the failure frame when it can't be a request, else the router's
// answer as a head frame, body pieces of at most kAnswerPieceMax bytes and an end frame. Stops
// silently as soon as the sink refuses a frame.
[[nodiscard]] http::Task<void> answer_relayed_request(std::uint32_t stream_id, Head head,
                                                      std::string body, FrameSink sink,
                                                      std::shared_ptr<const http::Router> router);

}  // namespace glimmerbox_core::server::relay
