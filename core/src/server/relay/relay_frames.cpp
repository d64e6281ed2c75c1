/*
 * Takes the relay's messages apart and gathers them into requests, one map entry per stream. A
 * head opens an entry, body pieces grow it, and an end moves it out, either to the caller through
 * `FrameActions` or into a first-in, first-out queue when the running limit is reached. The caller
 * reports each finished request to `on_request_done`, which frees its slot and may hand back the
 * next one to start. A body's bytes stay counted from the piece that brought them until that
 * report, or until the stream is dropped.
 */
#include "core/src/server/relay/relay_frames.h"

#include <array>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/json.h"

namespace glimmerbox_core::server::relay {

namespace {

// An array-form head is matched by position, so this order is part of the format.
constexpr std::array<std::string_view, 3> kHeadFields = {"method", "path", "headers"};

// Needs at least four bytes. Going through `unsigned char` keeps a byte such as 0x80 from being
// sign-extended over the higher bytes; 00 00 01 02 gives 258.
std::uint32_t stream_id_of(std::string_view message) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(message[i]));
  };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

}  // namespace

std::expected<Head, std::string> parse_head(std::string_view text) {
  // The reader refuses a member given twice and anything but white space after the value.
  const json::Json value = GX_TRY(json::parse(text));
  const json::RecordMembers members = GX_TRY(json::record_object(value, "Head", kHeadFields));
  Head head;
  head.method = GX_TRY(members.field<std::string>("method"));
  head.path = GX_TRY(members.field<std::string>("path"));
  const std::optional<json::Json> headers =
      GX_TRY(members.field<std::optional<json::Json>>("headers"));
  // Missing and null `headers` both leave the list empty.
  if (headers) {
    if (!headers->is_object()) {
      return std::unexpected(fmt::format("{} for field `headers`",
                                         json::type_error(*headers, "a map of text to text")));
    }
    for (const auto& [name, entry] : headers->items()) {
      if (!entry.is_string()) {
        return std::unexpected(
            fmt::format("{} for header `{}`", json::type_error(entry, "a string"), name));
      }
      head.headers.emplace_back(name, entry.get<std::string>());
    }
  }
  return head;
}

std::string make_frame(std::uint32_t stream_id, std::uint8_t kind, std::string_view payload) {
  std::string frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  frame.push_back(static_cast<char>((stream_id >> 24) & 0xff));
  frame.push_back(static_cast<char>((stream_id >> 16) & 0xff));
  frame.push_back(static_cast<char>((stream_id >> 8) & 0xff));
  frame.push_back(static_cast<char>(stream_id & 0xff));
  frame.push_back(static_cast<char>(kind));
  frame.append(payload);
  return frame;
}

FrameActions FrameSession::on_message(std::string_view message) {
  FrameActions actions;
  // Too short to name a stream, so there is no id to report a failure for.
  if (message.size() < kFrameHeaderSize) {
    return actions;
  }
  const std::uint32_t id = stream_id_of(message);
  const auto kind = static_cast<std::uint8_t>(message[4]);
  const std::string_view payload = message.substr(kFrameHeaderSize);
  switch (kind) {
    case kHeadFrame:
      on_head(id, payload, actions);
      break;
    case kBodyFrame:
      on_body(id, payload, actions);
      break;
    case kEndFrame:
      on_end(id, actions);
      break;
    // Only a stream still arriving can be found here; a request whose end has come has left the
    // map and goes on.
    case kCancelFrame:
      if (const auto stream = streams_.find(id); stream != streams_.end()) {
        drop(stream);
      }
      break;
    default:
      break;
  }
  return actions;
}

FrameActions FrameSession::on_oversized(std::string_view header) {
  FrameActions actions;
  if (header.size() < kFrameHeaderSize) {
    return actions;
  }
  const std::uint32_t id = stream_id_of(header);
  const auto kind = static_cast<std::uint8_t>(header[4]);
  // The payload is lost, which matters only for a head or body; the other kinds are handled from
  // the header alone.
  if (kind != kHeadFrame && kind != kBodyFrame) {
    return on_message(header.substr(0, kFrameHeaderSize));
  }
  const auto stream = streams_.find(id);
  if (stream != streams_.end()) {
    drop(stream);
  } else if (kind == kBodyFrame) {
    return actions;
  }
  actions.failures.push_back(id);
  return actions;
}

void FrameSession::drop(std::map<std::uint32_t, Stream>::iterator stream) {
  // Must come before the erase, which destroys the body and invalidates the iterator.
  held_bytes_ -= stream->second.body.size();
  streams_.erase(stream);
}

void FrameSession::on_head(std::uint32_t id, std::string_view payload, FrameActions& actions) {
  // A new head ends whatever the id was collecting, answered or not.
  if (const auto stream = streams_.find(id); stream != streams_.end()) {
    drop(stream);
  }
  auto head = parse_head(payload);
  // The drop above has already freed the id's own place, so replacing an open stream works even at
  // the limit. Running requests are not counted here.
  if (!head || streams_.size() + waiting_.size() >= limits_.max_streams) {
    actions.failures.push_back(id);
    return;
  }
  streams_.emplace(id, Stream{*std::move(head), {}});
}

void FrameSession::on_body(std::uint32_t id, std::string_view payload, FrameActions& actions) {
  const auto stream = streams_.find(id);
  if (stream == streams_.end()) {
    return;
  }
  const std::uint64_t body = stream->second.body.size();
  // Both bounds are inclusive. A refused piece is never appended, and the drop gives back the
  // stream's earlier pieces.
  if (body + payload.size() > limits_.max_body ||
      held_bytes_ + payload.size() > limits_.max_held_bytes) {
    drop(stream);
    actions.failures.push_back(id);
    return;
  }
  stream->second.body.append(payload);
  held_bytes_ += payload.size();
}

void FrameSession::on_end(std::uint32_t id, FrameActions& actions) {
  const auto stream = streams_.find(id);
  if (stream == streams_.end()) {
    return;
  }
  TunnelledRequest request{id, std::move(stream->second.head), std::move(stream->second.body)};
  // Erased without `drop`, because the body lives on in the request and its bytes must stay
  // counted.
  streams_.erase(stream);
  if (running_ < limits_.max_running) {
    ++running_;
    actions.starts.push_back(std::move(request));
  } else {
    waiting_.push_back(std::move(request));
  }
}

std::optional<TunnelledRequest> FrameSession::on_request_done(std::uint64_t body_bytes) {
  // `body_bytes` must be the size the request started with; the minimum keeps a larger number from
  // wrapping the unsigned count.
  held_bytes_ -= std::min(held_bytes_, body_bytes);
  if (running_ > 0) {
    --running_;
  }
  if (waiting_.empty() || running_ >= limits_.max_running) {
    return std::nullopt;
  }
  TunnelledRequest next = std::move(waiting_.front());
  waiting_.pop_front();
  ++running_;
  return next;
}

}  // namespace glimmerbox_core::server::relay
