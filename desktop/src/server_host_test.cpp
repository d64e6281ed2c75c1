#include "desktop/src/server_host.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/error.h"
#include "core/src/log.h"
#include "core/src/server/http/server.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "tests/support/threads.h"

namespace glimmerbox_desktop::host {
namespace {

// GET /v2/server, which answers without pairing.
glimmerbox_test::HttpRequest server_info() {
  glimmerbox_test::HttpRequest request;
  request.target = "/v2/server";
  return request;
}

namespace core = glimmerbox_core;
using core::server::serving::StopFlag;
using core::server::serving::WorkerThread;
using glimmerbox_test::count_thread;

ServerHostOptions free_port() {
  ServerHostOptions options;
  options.port = 0;
  return options;
}

int answer_status(std::uint16_t port) {
  glimmerbox_test::HttpClient client(port);
  auto answer = client.send(server_info());
  return answer ? answer->status : 0;
}

class ServerHostTest : public ::testing::Test {
 protected:
  glimmerbox_test::UserDirs dirs_;
  glimmerbox_test::TestLibrary library_;
};

// A started server answers phones on its own thread, reports what the window shows, and stops
// once however often it is told to; destroying the handle stops it too.
TEST_F(ServerHostTest, ServesOnItsThreadUntilStoppedOnce) {
  core::log::Capture capture;
  auto handle = start_server(library_.root(), false, free_port());
  ASSERT_TRUE(handle) << handle.error();
  const ServerHandleInfo& info = handle->info();
  ASSERT_NE(info.port, 0);
  EXPECT_EQ(info.state.listening_port->load(), info.port);
  EXPECT_EQ(info.phone_logs_dir, core::platform::phone_logs_dir());
  // The tests have no Avahi daemon: the info says why there is no announcement.
  ASSERT_FALSE(info.mdns);
  EXPECT_FALSE(info.mdns.error().empty());
  EXPECT_EQ(answer_status(info.port), 200);
  // The runtime's pool threads carry the server thread's name too, as threads take their
  // starter's.
  EXPECT_GE(count_thread(kServerThreadName), 1u);
  EXPECT_GE(count_thread(core::server::http::kServerThreadName), 1u);
  EXPECT_TRUE(
      capture.contains(fmt::format("INFO glimmerbox_desktop::host: server started "
                                   "library={} port={} mdns=",
                                   core::path_text(library_.root()), info.port)))
      << ::testing::PrintToString(capture.lines());

  const std::uint16_t port = info.port;
  handle->stop();
  handle->stop();
  EXPECT_EQ(answer_status(port), 0);
  EXPECT_EQ(count_thread(kServerThreadName), 0u);
  EXPECT_TRUE(capture.contains("server stopped library="));

  auto again = start_server(library_.root(), false, free_port());
  ASSERT_TRUE(again) << again.error();
  const std::uint16_t again_port = again->info().port;
  again = std::unexpected(std::string("dropped"));
  EXPECT_EQ(answer_status(again_port), 0);
  EXPECT_EQ(count_thread(kServerThreadName), 0u);
}

// Every way a start fails gives its text and leaves no server thread behind.
TEST_F(ServerHostTest, FailedStartsGiveTheirTextAndLeaveNoThread) {
  glimmerbox_test::TempDir dir;
  const std::filesystem::path plain = dir / "plain";
  std::filesystem::create_directories(plain);
  const std::filesystem::path hidden_only = dir / "hidden-only";
  std::filesystem::create_directories(hidden_only);
  glimmerbox_test::write_file(hidden_only / ".hidden", "x");
  const std::filesystem::path absent = dir / "absent";

  core::server::http::Runtime runtime(
      {.io_threads = 1, .blocking_threads = 1, .file_work_threads = 1});
  core::server::http::ServerOptions any;
  any.address = "0.0.0.0";
  auto taken = core::server::http::Server::bind(runtime, any);
  ASSERT_TRUE(taken) << taken.error().message;
  ServerHostOptions busy;
  busy.port = (*taken)->port();

  ServerHostOptions throwing = free_port();
  throwing.on_server_thread = [] { throw std::runtime_error("no room for the runtime"); };

  struct Case {
    std::filesystem::path folder;
    bool create;
    ServerHostOptions options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {plain, false, free_port(),
       fmt::format("Couldn't open the library in {}: ", core::path_text(plain))},
      {hidden_only, true, free_port(),
       fmt::format("{} isn't empty. Choose an empty folder for a new library, or use \"Open "
                   "library\" if it already is one.",
                   core::path_text(hidden_only))},
      {absent, true, free_port(),
       fmt::format("Couldn't read {}: No such file or directory", core::path_text(absent))},
      {library_.root(), false, busy,
       fmt::format("Port {} is already in use (Address already in use). Is gx-serve (or another "
                   "copy of this app) still running? Stop it, then press Retry.",
                   busy.port)},
      {library_.root(), false, throwing, std::string(kServerThreadStoppedText)},
  };
  for (const Case& c : cases) {
    auto handle = start_server(c.folder, c.create, c.options);
    ASSERT_FALSE(handle) << c.expected;
    EXPECT_EQ(handle.error().substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(count_thread(kServerThreadName), 0u) << c.expected;
  }
  // The library in use by the busy port's holder was never opened.
  EXPECT_FALSE(std::filesystem::exists(core::layout::index_path(library_.layout())));
}

TEST_F(ServerHostTest, CreatesALibraryInAnEmptyFolder) {
  glimmerbox_test::TempDir dir;
  const std::filesystem::path folder = dir / "new";
  std::filesystem::create_directories(folder);
  auto handle = start_server(folder, true, free_port());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(core::layout::is_library_folder(folder));
  EXPECT_EQ(answer_status(handle->info().port), 200);
}

// Stopping waits until a worker that holds until it sees its stop flag has ended.
TEST_F(ServerHostTest, StopWaitsForTheWorkers) {
  std::atomic<bool> ended = false;
  std::latch running(1);
  ServerHostOptions options = free_port();
  options.workers = std::vector<core::server::serving::Worker>{
      {"holding", "couldn't start the holding one",
       [&](const core::server::ServerState& state)
           -> std::expected<std::optional<WorkerThread>, std::string> {
         return WorkerThread::start("gx-test-hold", core::server::clone_state(state),
                                    [&](core::server::ServerState, StopFlag stop) {
                                      running.count_down();
                                      stop->wait(false);
                                      ended = true;
                                    });
       }}};
  auto handle = start_server(library_.root(), false, options);
  ASSERT_TRUE(handle) << handle.error();
  running.wait();
  EXPECT_FALSE(ended);
  handle->stop();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace glimmerbox_desktop::host
