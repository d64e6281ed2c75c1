#include "desktop/src/server_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/log.h"
#include "core/src/server/http/server.h"
#include "core/src/server/phone_api/pairing.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/simulated_phone.h"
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

// A port that is free now and lies below the kernel's range for ports it hands out by itself,
// so that neither another test's listener nor any outgoing connection takes it meanwhile.
std::uint16_t port_below_the_ephemeral_range(core::server::http::Runtime& runtime) {
  constexpr std::uint16_t kFirst = 20000;
  constexpr std::uint16_t kSpan = 10000;
  const auto start = static_cast<std::uint16_t>(::getpid() % kSpan);
  core::server::http::ServerOptions options;
  options.address = "0.0.0.0";
  for (std::uint16_t i = 0; i < kSpan; ++i) {
    options.port = static_cast<std::uint16_t>(kFirst + (start + i) % kSpan);
    if (auto probe = core::server::http::Server::bind(runtime, options))
      return options.port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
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
  // "pc-previews" ends at once where the image decoders can't start, as in this test program.
  constexpr std::array<std::string_view, 3> kWorkers = {"pc-previews", "library-recheck",
                                                        "extra-copy"};
  // The workers start after the report, so they may still be on their way.
  const auto appears = [](std::string_view name) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_thread(name) == 0 && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count_thread(name);
  };
  EXPECT_EQ(appears("library-recheck"), 1u);
  EXPECT_EQ(appears("extra-copy"), 1u);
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
  EXPECT_EQ(count_thread(core::server::http::kServerThreadName), 0u);
  for (const std::string_view worker : kWorkers) {
    EXPECT_EQ(count_thread(worker), 0u) << worker;
  }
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

  // A library whose index was cut short: the server doesn't start, and its port is free again.
  glimmerbox_test::TestLibrary damaged;
  ASSERT_TRUE(start_server(damaged.root(), false, free_port()));
  const std::filesystem::path damaged_index = core::layout::index_path(damaged.layout());
  ASSERT_TRUE(std::filesystem::exists(damaged_index));
  std::filesystem::resize_file(damaged_index, 50);
  // Its port is chosen just before its start, which must free it again.
  ServerHostOptions damaged_port;

  // A library that has been served before, so that its index exists: a busy port leaves every
  // byte of it as it was (no journal made, no recovery run).
  glimmerbox_test::TestLibrary served_before;
  ASSERT_TRUE(start_server(served_before.root(), false, free_port()));
  const auto snapshot = [](const std::filesystem::path& root) {
    std::map<std::filesystem::path, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      files[entry.path()] = entry.is_regular_file() ? glimmerbox_test::read_file(entry.path()) : "";
    }
    return files;
  };
  const auto before = snapshot(served_before.root());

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
      {damaged.root(), false, damaged_port, "Couldn't start the server: "},
      {served_before.root(), false, busy,
       fmt::format("Port {} is already in use (Address already in use).", busy.port)},
  };
  for (Case c : cases) {
    if (c.folder == damaged.root()) {
      c.options.port = damaged_port.port = port_below_the_ephemeral_range(runtime);
    }
    auto handle = start_server(c.folder, c.create, c.options);
    ASSERT_FALSE(handle) << c.expected;
    EXPECT_EQ(handle.error().substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(count_thread(kServerThreadName), 0u) << c.expected;
  }
  EXPECT_EQ(snapshot(served_before.root()), before);
  any.port = damaged_port.port;
  auto freed = core::server::http::Server::bind(runtime, any);
  EXPECT_TRUE(freed) << freed.error().message;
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

// Stopping writes the phones' contact times to the index before any worker is told to stop, then
// waits for each worker in its order, and only then reports the server stopped.
TEST_F(ServerHostTest, StopFlushesContactTimesThenJoinsTheWorkersInOrder) {
  core::log::Capture capture;
  std::mutex mutex;
  std::vector<std::string> journal;
  std::string phone_id;
  std::latch running(3);
  const auto stand_in = [&](std::string name, const char* thread) {
    return core::server::serving::Worker{
        name, "couldn't start " + name,
        [&, name, thread](const core::server::ServerState& state)
            -> std::expected<std::optional<WorkerThread>, std::string> {
          return WorkerThread::start(
              thread, core::server::clone_state(state),
              [&, name](core::server::ServerState state, StopFlag stop) {
                running.count_down();
                stop->wait(false);
                std::int64_t contacts = -1;
                (void)core::server::with_store(
                    state,
                    [&](core::server::store::Store& store)
                        -> std::expected<void, core::server::ApiError> {
                      contacts = GX_TRY(store.conn().query_int64(
                          fmt::format("SELECT COUNT(*) FROM device_contacts WHERE device_id = '{}'",
                                      phone_id)));
                      return {};
                    });
                std::lock_guard lock(mutex);
                journal.push_back(fmt::format("{} ended, contacts={}, stopped logged={}", name,
                                              contacts, capture.contains("server stopped")));
              });
        }};
  };
  ServerHostOptions options = free_port();
  options.workers = std::vector<core::server::serving::Worker>{
      stand_in("pc-previews", "gx-test-pc"), stand_in("library-recheck", "gx-test-check"),
      stand_in("extra-copy", "gx-test-copy")};
  auto handle = start_server(library_.root(), false, options);
  ASSERT_TRUE(handle) << handle.error();
  running.wait();

  const core::server::ServerState& state = handle->info().state;
  auto token = state.create_pairing_token(std::nullopt, std::nullopt);
  ASSERT_TRUE(token) << token.error().message();
  glimmerbox_test::SimulatedPhone phone;
  auto paired = phone.pair(core::server::pairing_qr_text(
      state.library_id, state.public_key_hex(), *token,
      {fmt::format("127.0.0.1:{}", handle->info().port)}, std::nullopt));
  ASSERT_TRUE(paired) << paired.error();
  phone_id = phone.device_id();
  auto asked = phone.request("GET", "/v2/info");
  ASSERT_TRUE(asked) << asked.error();

  // Serving keeps the time in memory; only the stop writes it.
  auto before = core::server::with_store(
      state,
      [&](core::server::store::Store& store)
          -> std::expected<std::int64_t, core::server::ApiError> {
        return GX_TRY(store.conn().query_int64(
            fmt::format("SELECT COUNT(*) FROM device_contacts WHERE device_id = '{}'", phone_id)));
      });
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 0);

  handle->stop();
  std::vector<std::string> ended = journal;
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{
                       "extra-copy ended, contacts=1, stopped logged=false",
                       "library-recheck ended, contacts=1, stopped logged=false",
                       "pc-previews ended, contacts=1, stopped logged=false",
                   }));
  EXPECT_TRUE(capture.contains("server stopped library="));
}

}  // namespace
}  // namespace glimmerbox_desktop::host
