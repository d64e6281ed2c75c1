#include "core/src/server/relay/relay_tunnel.h"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/json.h"
#include "core/src/server/http/message.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/relay/relay_keys.h"

namespace glimmerbox_core::server::relay {

namespace {

// The headers of the phone API that a tunnelled request may carry, by their lower-case names.
constexpr std::array<std::string_view, 6> kCarriedHeaders = {"x-gx-device",   "x-gx-auth",
                                                             "x-gx-pair-key", "x-gx-chunk-size",
                                                             "content-type",  "content-length"};
// The answer's headers that the relay passes on to the phone, in the order written.
constexpr std::array<std::string_view, 3> kAnswerHeaders = {"content-type", "retry-after",
                                                            "x-gx-retry"};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_method(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), is_token_char);
}

// Visible ASCII without "#": a request target carries no fragment.
bool is_uri_path(std::string_view target) {
  return std::all_of(target.begin(), target.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '#'; });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool is_answer_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

// Wakes one coroutine that waits on its own strand, from any thread.
class StrandWaiter : public std::enable_shared_from_this<StrandWaiter> {
 public:
  explicit StrandWaiter(const boost::asio::any_io_executor& executor)
      : executor_(executor), timer_(executor) {}

  void notify() {
    boost::asio::post(executor_, [self = shared_from_this()] {
      self->pending_ = true;
      self->timer_.cancel();
    });
  }
  // Strand only.
  http::Task<void> wait() {
    if (!pending_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    pending_ = false;
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

OutgoingQueue::OutgoingQueue(std::size_t capacity, std::function<void()> wake_consumer)
    : capacity_(capacity), wake_consumer_(std::move(wake_consumer)) {}

OutgoingQueue::~OutgoingQueue() = default;

http::Task<bool> OutgoingQueue::push(std::string frame) {
  // Producers run on strands of their own: a waiter is woken on the strand it waits on.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  while (true) {
    std::shared_ptr<StrandWaiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        co_return false;
      }
      if (frames_.size() < capacity_) {
        frames_.push_back(std::move(frame));
        break;
      }
      waiter = std::make_shared<StrandWaiter>(executor);
      waiters_.push_back(waiter);
    }
    co_await waiter->wait();
  }
  wake_consumer_();
  co_return true;
}

std::optional<std::string> OutgoingQueue::pop() {
  std::shared_ptr<StrandWaiter> woken;
  std::optional<std::string> frame;
  {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) {
      return std::nullopt;
    }
    frame = std::move(frames_.front());
    frames_.pop_front();
    if (!waiters_.empty()) {
      woken = std::move(waiters_.front());
      waiters_.pop_front();
    }
  }
  if (woken) {
    woken->notify();
  }
  return frame;
}

void OutgoingQueue::close() {
  std::deque<std::shared_ptr<StrandWaiter>> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) {
    waiter->notify();
  }
}

std::unique_ptr<http::Request> relayed_request(const Head& head, std::string body) {
  if (!is_method(head.method)) {
    return nullptr;
  }
  if (head.path.size() <= 3 || !head.path.starts_with(protocol::kPathPrefix) ||
      !is_uri_path(head.path)) {
    return nullptr;
  }
  std::vector<std::string> seen;
  http::Headers headers;
  for (const auto& [name, value] : head.headers) {
    std::string lower = lower_ascii(name);
    // Only the phone API's own headers are carried; whatever else the relay passes on is no
    // concern of the router's, however it is spelt.
    if (std::find(kCarriedHeaders.begin(), kCarriedHeaders.end(), lower) == kCarriedHeaders.end()) {
      continue;
    }
    // Two spellings of a carried name would let the relay choose which one the middleware reads.
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
      return nullptr;
    }
    seen.push_back(lower);
    if (!is_header_value(value)) {
      return nullptr;
    }
    // The body is whatever pieces came; the middleware takes its body limit and refusals from the
    // stated length, so a stated number is made to agree with it. A value that isn't a number is
    // left for the middleware to refuse as it would at home.
    if (lower == "content-length") {
      const std::optional<std::uint64_t> length = http::parse_content_length(value);
      if (length && *length != body.size()) {
        headers.add(std::move(lower), std::to_string(body.size()));
        continue;
      }
    }
    headers.add(std::move(lower), value);
  }
  return std::make_unique<http::Request>(
      http::RequestHead::make(head.method, head.path, std::move(headers)), std::move(body));
}

std::string answer_head(const http::Response& response) {
  json::OrderedJson fields = json::OrderedJson::object();
  for (const std::string_view name : kAnswerHeaders) {
    const std::optional<std::string_view> value = response.headers.find(name);
    if (value && is_answer_value(*value)) {
      fields[std::string(name)] = std::string(*value);
    }
  }
  json::OrderedJson head;
  head["headers"] = std::move(fields);
  head["length"] = response.body.size();
  head["status"] = response.status;
  return json::dump_compact(head);
}

http::Task<void> answer_relayed_request(std::uint32_t stream_id, Head head, std::string body,
                                        FrameSink sink,
                                        std::shared_ptr<const http::Router> router) {
  std::unique_ptr<http::Request> request = relayed_request(head, std::move(body));
  if (!request) {
    (void)co_await sink(make_frame(stream_id, kFailureFrame));
    co_return;
  }
  const http::Response response = co_await router->handle(*request);
  request.reset();
  if (!co_await sink(make_frame(stream_id, kHeadFrame, answer_head(response)))) {
    co_return;
  }
  const std::string_view answer = response.body;
  for (std::size_t at = 0; at < answer.size(); at += kAnswerPieceMax) {
    if (!co_await sink(make_frame(stream_id, kBodyFrame, answer.substr(at, kAnswerPieceMax)))) {
      co_return;
    }
  }
  (void)co_await sink(make_frame(stream_id, kEndFrame));
}

}  // namespace glimmerbox_core::server::relay
