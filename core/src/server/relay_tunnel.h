#pragma once
// Requests that the relay tunnels: the relayed head and body made into a local request, run
// through the very router (and sealing middleware) that serves the home network, and the answer
// sent back as frames on the request's stream. Nothing here knows of the connection: the answer
// goes to a sink that waits for room in the connection's outgoing queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/src/server/http/router.h"
#include "core/src/server/relay_frames.h"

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

// Answers one relayed request: the failure frame when it can't be a request, else the router's
// answer as a head frame, body pieces of at most kAnswerPieceMax bytes and an end frame. Stops
// silently as soon as the sink refuses a frame.
[[nodiscard]] http::Task<void> answer_relayed_request(std::uint32_t stream_id, Head head,
                                                      std::string body, FrameSink sink,
                                                      std::shared_ptr<const http::Router> router);

}  // namespace glimmerbox_core::server::relay
