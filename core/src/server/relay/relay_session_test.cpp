// Tunnelled requests through a real session with the test relay on 127.0.0.1: a phone away from
// home on the real router, the bound on request tasks running at once, a session that ends while
// an answer is going out, and the frame tap.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/log.h"
#include "core/src/server/desktop.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/relay/relay_frames.h"
#include "core/src/server/relay/relay_tap.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_relay.h"

namespace glimmerbox_core::server::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using glimmerbox_test::RelayConnection;
using glimmerbox_test::TestRelay;

constexpr auto kBound = glimmerbox_test::kTestRelayWait;
constexpr std::string_view kGetInfo = R"({"method":"GET","path":"/v2/info"})";

ServerConfig config_with(std::string endpoint) {
  ServerConfig config;
  config.relay_endpoint = std::move(endpoint);
  return config;
}

// Handlers that wait until the test opens the gate, counting how many wait at once.
class Gate {
 public:
  http::Task<void> pass() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    {
      std::lock_guard lock(mutex_);
      ++entered_;
      ++inside_;
      most_inside_ = std::max(most_inside_, inside_);
      changed_.notify_all();
      if (!open_) {
        timer->expires_at(asio::steady_timer::time_point::max());
        waiting_.emplace_back(executor, timer);
      }
    }
    if (timer->expiry() == asio::steady_timer::time_point::max()) {
      boost::system::error_code ignored;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::lock_guard lock(mutex_);
    --inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& [executor, timer] : waiting_) {
      asio::post(executor, [timer = timer] { timer->cancel(); });
    }
    waiting_.clear();
  }
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int inside_ = 0;
  int most_inside_ = 0;
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<asio::steady_timer>>> waiting_;
};

// A router whose every answer waits at the gate (when given), then has a body of `size` bytes.
http::Router gated_router(std::shared_ptr<Gate> gate, std::size_t size,
                          std::pair<std::string, std::string> header = {"content-type",
                                                                        "text/plain"}) {
  http::Router router;
  router.fallback([gate, size, header](http::Request&) -> http::Task<http::Response> {
    if (gate) {
      co_await gate->pass();
    }
    http::Response response;
    response.headers.add(header.first, header.second);
    response.body = std::string(size, 'a');
    co_return response;
  });
  return router;
}

// A served library whose relay task runs with the router the test gives (or the real one).
class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() { env_.set("SSL_CERT_FILE", relay_.certificate_file().c_str()); }
  ~TunnelTest() override { stop(); }

  void start(std::optional<http::Router> router = std::nullopt, RelayTiming timing = {}) {
    served_.emplace(config_with(relay_.endpoint()));
    if (!router) {
      auto started = start_relay(served_->state(), "invite-1", std::move(timing));
      ASSERT_TRUE(started) << started.error().message();
      handle_ = *served_->state().relay->handle();
    } else {
      auto started =
          start_relay_task(served_->runtime(), *std::move(router), served_->library().layout(),
                           relay_.endpoint(), "invite-1", std::move(timing));
      ASSERT_TRUE(started) << started.error().display();
      handle_ = *started;
    }
    connection_ = relay_.connection(1);
    ASSERT_TRUE(connection_);
    ASSERT_TRUE(connection_->upgrade());
  }
  // True when the task (and every request task) ended in time.
  bool stop() {
    if (!handle_) {
      return true;
    }
    stop_relay_task(*handle_);
    const bool ended = wait_for_relay_task(*handle_, std::chrono::steady_clock::now() + kBound);
    handle_.reset();
    return ended;
  }

  TestRelay relay_;
  glimmerbox_test::ScopedEnv env_;
  std::optional<ServedLibrary> served_;
  std::optional<RelayHandle> handle_;
  std::shared_ptr<RelayConnection> connection_;
};

TEST_F(TunnelTest, APhoneAwayFromHomeUsesTheRouterAndSealingAsAtHome) {
  start();
  glimmerbox_test::SimulatedPhone phone;
  phone.use_transport([connection = connection_](const glimmerbox_test::HttpRequest& request) {
    return connection->exchange(request);
  });
  auto paired = phone.pair(served_->payload());
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_EQ(paired->http.status, 200) << paired->body;

  auto info = phone.request("GET", "/v2/info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status(), 200);
  EXPECT_TRUE(info->sealed);

  // Refusals travel as ordinary answers, not as failure frames.
  auto refused = phone.request("GET", "/v2/info", {},
                               glimmerbox_test::with<glimmerbox_test::RequestOptions>(
                                   [](auto& o) { o.tamper_stamp = true; }));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status(), 401);
  EXPECT_EQ(refused->header("x-gx-retry"), "later");
  EXPECT_EQ(refused->header("retry-after"), "30");
  auto error = refused->api_error();
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->code, "unauthorized");

  // A PUT without a stated length gets the middleware's own answer, sealed for the phone.
  auto unstated = phone.request("PUT", "/v2/verifications/0f8fad5b-d9cb-469f-a165-70867728950e",
                                R"({"asset_keys":[]})",
                                glimmerbox_test::with<glimmerbox_test::RequestOptions>([](auto& o) {
                                  o.framing = glimmerbox_test::BodyFraming::kNone;
                                }));
  ASSERT_TRUE(unstated) << unstated.error();
  EXPECT_EQ(unstated->status(), 411);
  EXPECT_TRUE(unstated->sealed);
  EXPECT_EQ(unstated->api_error().value().code, "length_required");
}

TEST_F(TunnelTest, AtMostSixteenRequestTasksRunAndTheOthersAreAnsweredAfter) {
  auto gate = std::make_shared<Gate>();
  start(gated_router(gate, 3));
  for (std::uint32_t id = 1; id <= 20; ++id) {
    connection_->send_request(id, std::string(kGetInfo), "");
  }
  // Messages are handled in order: once this one is answered, all 20 requests are complete.
  connection_->send_binary(make_frame(99, kHeadFrame));
  ASSERT_TRUE(connection_->wait_for_answer(99));
  ASSERT_TRUE(gate->wait_entered(static_cast<int>(kMaxRunningRequests)));
  EXPECT_EQ(gate->entered(), static_cast<int>(kMaxRunningRequests));
  for (std::uint32_t id = 1; id <= 20; ++id) {
    EXPECT_FALSE(connection_->answered(id)) << id;
  }
  gate->open();
  for (std::uint32_t id = 1; id <= 20; ++id) {
    const auto answer = connection_->wait_for_answer(id);
    ASSERT_TRUE(answer) << id;
    EXPECT_FALSE(answer->failed);
    EXPECT_EQ(answer->body, "aaa");
  }
  EXPECT_EQ(gate->entered(), 20);
  EXPECT_EQ(gate->most_inside(), static_cast<int>(kMaxRunningRequests));
}

TEST_F(TunnelTest, ASessionThatEndsWhileAnswersWaitStopsTheirTasksQuietly) {
  auto gate = std::make_shared<Gate>();
  // Five pieces of answer each: more than the connection will ever take.
  start(gated_router(gate, 5 * kAnswerPieceMax));
  for (std::uint32_t id = 1; id <= 3; ++id) {
    connection_->send_request(id, std::string(kGetInfo), "");
  }
  ASSERT_TRUE(gate->wait_entered(3));
  log::Capture capture;
  connection_->close(1000, "");
  ASSERT_TRUE(connection_->wait_closed());
  gate->open();
  // The relay's end waits for its request tasks.
  EXPECT_TRUE(stop());
  EXPECT_TRUE(connection_->binary_received().empty());
  for (const std::string& line : capture.lines()) {
    EXPECT_TRUE(line.find("relayed") == std::string::npos) << line;
  }
}

TEST_F(TunnelTest, AnOversizedMessageFailsOnlyItsOwnStream) {
  start(gated_router(nullptr, 3));
  // Stream 1 is in flight (its head arrived, its end not yet) while stream 2 sends one body piece
  // a byte over the limit.
  connection_->send_binary(make_frame(1, kHeadFrame, kGetInfo));
  connection_->send_binary(make_frame(2, kHeadFrame, kGetInfo));
  connection_->send_binary(make_frame(2, kBodyFrame, std::string(kMaxRequestBody + 1, 'b')));
  // Too large to be a body piece at all, for a stream that isn't open: skipped without a frame.
  connection_->send_binary(make_frame(3, kBodyFrame, std::string(kMaxRequestBody + 1, 'c')));
  connection_->send_binary(make_frame(1, kEndFrame));
  connection_->send_binary(make_frame(2, kEndFrame));

  const auto first = connection_->wait_for_answer(1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->failed);
  EXPECT_EQ(first->body, "aaa");
  const auto second = connection_->wait_for_answer(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->failed);
  // The session goes on: a later request is answered on the same connection.
  connection_->send_request(4, std::string(kGetInfo), "");
  const auto later = connection_->wait_for_answer(4);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->failed);
  EXPECT_EQ(connection_->close_received(), std::nullopt);
  EXPECT_EQ(relay_.connections(), 1u);
  EXPECT_FALSE(connection_->answered(3));
}

// The sizes of the two tap files, none for a file that isn't there.
std::pair<std::optional<std::uintmax_t>, std::optional<std::uintmax_t>> tap_sizes(
    const std::filesystem::path& folder) {
  const auto size = [](const std::filesystem::path& file) -> std::optional<std::uintmax_t> {
    std::error_code error;
    const std::uintmax_t n = std::filesystem::file_size(file, error);
    return error ? std::nullopt : std::optional<std::uintmax_t>(n);
  };
  return {size(folder / kFromRelayFile), size(folder / kToRelayFile)};
}

// A head frame of exactly `size` bytes, its JSON padded with a header the router ignores.
std::string head_frame_of_size(std::uint32_t id, std::size_t size) {
  const std::string bare = R"({"method":"GET","path":"/v2/info","headers":{"x-pad":""}})";
  const std::string padded = R"({"method":"GET","path":"/v2/info","headers":{"x-pad":")" +
                             std::string(size - kFrameHeaderSize - bare.size(), 'p') + R"("}})";
  return make_frame(id, kHeadFrame, padded);
}

// An answer header that makes the answer head frame of a 10-byte body exactly `size` bytes.
std::pair<std::string, std::string> header_for_head_of(std::size_t size) {
  const std::string bare = R"({"headers":{"x-gx-retry":""},"length":10,"status":200})";
  return {"x-gx-retry", std::string(size - kFrameHeaderSize - bare.size(), 't')};
}

TEST_F(TunnelTest, TheTapRecordsEveryBinaryFrameOfEachConnection) {
  glimmerbox_test::TempDir folder;
  env_.set(std::string(kRelayTapEnvVar).c_str(), folder.path().c_str());
  glimmerbox_test::ScopedUmask umask(0);
  log::Capture capture;
  RelayTiming timing;
  // Pings at once and often, and a new connection soon after one ends.
  timing.keep_alive_interval = 10ms;
  timing.first_reconnect_delay = 10ms;
  start(gated_router(nullptr, 10, header_for_head_of(60)), timing);

  // A request of 120 bytes in all: its head frame and its end frame.
  const std::string head = head_frame_of_size(1, 115);
  connection_->send_binary(head);
  connection_->send_binary(make_frame(1, kEndFrame));
  const auto answer = connection_->wait_for_answer(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->frames,
            (std::vector<std::pair<std::uint8_t, std::size_t>>{{1, 55}, {2, 10}, {3, 0}}));
  EXPECT_EQ(tap_sizes(folder.path()),
            std::pair(std::optional<std::uintmax_t>(120), std::optional<std::uintmax_t>(80)));
  EXPECT_TRUE(capture.contains("recording relay frames (GLIMMERBOX_RELAY_TAP is set)"));
  // Keep-alive texts both ways leave the files as they are.
  ASSERT_TRUE(connection_->wait_for_texts(2));
  EXPECT_EQ(connection_->texts()[0], "ping");
  EXPECT_EQ(tap_sizes(folder.path()),
            std::pair(std::optional<std::uintmax_t>(120), std::optional<std::uintmax_t>(80)));
  for (const std::string_view file : {kFromRelayFile, kToRelayFile}) {
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / file).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }

  // The next connection appends.
  connection_->close(1000, "");
  const auto second = relay_.connection(2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->upgrade());
  second->send_binary(head);
  second->send_binary(make_frame(1, kEndFrame));
  ASSERT_TRUE(second->wait_for_answer(1));
  EXPECT_EQ(tap_sizes(folder.path()),
            std::pair(std::optional<std::uintmax_t>(240), std::optional<std::uintmax_t>(160)));
}

TEST(FrameTap, AppendsEachFrameWholeToItsDirectionsFile) {
  glimmerbox_test::TempDir folder;
  glimmerbox_test::ScopedEnv env;
  env.set(std::string(kRelayTapEnvVar).c_str(), folder.path().c_str());
  glimmerbox_test::write_file(folder / kToRelayFile, "older");
  ::chmod((folder / kToRelayFile).c_str(), 0644);
  {
    const std::optional<FrameTap> tap = open_frame_tap();
    ASSERT_TRUE(tap);
    record_frame(*tap, FrameDirection::FromRelay, std::string(120, 'h'));
    for (const std::size_t size : {60, 15, 5}) {
      record_frame(*tap, FrameDirection::ToRelay, std::string(size, 'a'));
    }
  }
  EXPECT_EQ(tap_sizes(folder.path()),
            std::pair(std::optional<std::uintmax_t>(120), std::optional<std::uintmax_t>(85)));
  EXPECT_EQ(glimmerbox_test::read_file(folder / kToRelayFile).substr(0, 6), "oldera");
  // An existing file keeps its mode.
  struct stat info {};
  ASSERT_EQ(::stat((folder / kToRelayFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(TunnelTest, ATapFolderThatIsntThereIsLoggedOncePerConnection) {
  glimmerbox_test::TempDir folder;
  env_.set(std::string(kRelayTapEnvVar).c_str(), (folder.path() / "missing").c_str());
  log::Capture capture;
  RelayTiming timing;
  timing.first_reconnect_delay = 10ms;
  start(gated_router(nullptr, 2), timing);
  connection_->send_request(1, std::string(kGetInfo), "");
  ASSERT_TRUE(connection_->wait_for_answer(1));
  connection_->close(1000, "");
  const auto second = relay_.connection(2);
  ASSERT_TRUE(second);
  second->send_request(1, std::string(kGetInfo), "");
  ASSERT_TRUE(second->wait_for_answer(1));
  EXPECT_EQ(std::ranges::count_if(capture.lines(),
                                  [](const std::string& line) {
                                    return line.find("can't record relay frames") !=
                                           std::string::npos;
                                  }),
            2);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

TEST_F(TunnelTest, WithoutTheVariableNothingIsRecordedOrLogged) {
  glimmerbox_test::TempDir folder;
  env_.set(std::string(kRelayTapEnvVar).c_str(), nullptr);
  log::Capture capture;
  start(gated_router(nullptr, 2));
  connection_->send_request(1, std::string(kGetInfo), "");
  ASSERT_TRUE(connection_->wait_for_answer(1));
  EXPECT_FALSE(capture.contains("relay frames"));
  EXPECT_FALSE(open_frame_tap());
}

}  // namespace
}  // namespace glimmerbox_core::server::relay
