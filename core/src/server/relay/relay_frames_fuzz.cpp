// Binary messages as a relay (or whoever controls one) might send them: the session's frame
// handling takes each one, the Head reader included, and every complete request is answered at
// once through a router stand-in. Whatever the bytes, the bounds hold, each answer's frames are
// well formed, and the streams' bookkeeping adds up.
//
// Input: the first byte chooses the bounds (small ones, so that every bound is reached, or the
// desktop's); then messages, each a u16 big-endian length and that many bytes (the last one
// takes what is left). A request task ends after each message, the oldest first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/src/json.h"
#include "core/src/server/relay/relay_frames.h"
#include "core/src/server/relay/relay_tunnel.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

using namespace glimmerbox_core;
using namespace glimmerbox_core::server;
using namespace glimmerbox_core::server::relay;

// Answers at once, with as many bytes as the request's body had and then some, so that answers
// span body pieces of their own.
std::shared_ptr<const http::Router> stand_in_router() {
  static const std::shared_ptr<const http::Router> router = [] {
    auto made = std::make_shared<http::Router>();
    made->fallback([](http::Request& request) -> http::Task<http::Response> {
      auto body = co_await request.read_body();
      http::Response response;
      response.status = body ? 200 : 400;
      response.headers.add(
          "content-type",
          std::string(request.head.headers.find("content-type").value_or("text/plain")));
      response.body = body ? *body + *body : "";
      co_return response;
    });
    return made;
  }();
  return router;
}

http::Task<bool> collect(std::shared_ptr<std::vector<std::string>> frames, std::string frame) {
  frames->push_back(std::move(frame));
  co_return true;
}

std::uint32_t id_of(std::string_view frame) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i]));
  };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// Answers the request and checks its frames: one failure frame, or a head whose length is the
// sum of the body pieces (each 1 to kAnswerPieceMax bytes), then one end frame.
void answer_and_check(TunnelledRequest request) {
  const std::uint32_t id = request.stream_id;
  auto frames = std::make_shared<std::vector<std::string>>();
  FrameSink sink = [frames](std::string frame) { return collect(frames, std::move(frame)); };
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        answer_relayed_request(id, std::move(request.head), std::move(request.body),
                                               std::move(sink), stand_in_router()),
                        boost::asio::detached);
  io.run();
  check(!frames->empty());
  for (const std::string& frame : *frames) {
    check(frame.size() >= kFrameHeaderSize && id_of(frame) == id);
  }
  if (frames->front()[4] == static_cast<char>(kFailureFrame)) {
    check(frames->size() == 1 && frames->front().size() == kFrameHeaderSize);
    return;
  }
  check(frames->front()[4] == static_cast<char>(kHeadFrame));
  auto head = json::parse(std::string_view(frames->front()).substr(kFrameHeaderSize));
  check(head.has_value() && head->is_object() && (*head)["length"].is_number_unsigned());
  std::size_t body = 0;
  for (std::size_t i = 1; i + 1 < frames->size(); ++i) {
    const std::size_t piece = (*frames)[i].size() - kFrameHeaderSize;
    check((*frames)[i][4] == static_cast<char>(kBodyFrame) && piece >= 1 &&
          piece <= kAnswerPieceMax);
    body += piece;
  }
  check((*head)["length"].get<std::size_t>() == body);
  check(frames->back().size() == kFrameHeaderSize &&
        frames->back()[4] == static_cast<char>(kEndFrame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = glimmerbox_fuzz::text_of(data, size);
  if (input.empty()) {
    return 0;
  }
  const bool small = (static_cast<unsigned char>(input.front()) & 1) == 0;
  input.remove_prefix(1);
  const FrameLimits limits = small ? FrameLimits{64, 2, 4, 160} : FrameLimits{};
  FrameSession session(limits);
  std::deque<std::uint64_t> running;
  while (!input.empty()) {
    std::size_t length = input.size();
    if (input.size() >= 2) {
      length = (static_cast<std::size_t>(static_cast<unsigned char>(input[0])) << 8) |
               static_cast<unsigned char>(input[1]);
      input.remove_prefix(2);
    }
    length = std::min(length, input.size());
    const std::string_view message = input.substr(0, length);
    input.remove_prefix(length);

    FrameActions actions = session.on_message(message);
    if (message.size() < kFrameHeaderSize) {
      check(actions.failures.empty() && actions.starts.empty());
    }
    for (TunnelledRequest& request : actions.starts) {
      check(request.body.size() <= limits.max_body);
      running.push_back(request.body.size());
      answer_and_check(std::move(request));
    }
    check(session.running() == running.size() && session.running() <= limits.max_running);
    check(session.open_streams() + session.waiting() <= limits.max_streams);
    check(session.held_bytes() <= limits.max_held_bytes);
    if (!running.empty()) {
      const std::uint64_t done = running.front();
      running.pop_front();
      if (std::optional<TunnelledRequest> next = session.on_request_done(done)) {
        running.push_back(next->body.size());
        answer_and_check(*std::move(next));
      }
    }
  }
  return 0;
}
