#include "core/src/server/serving.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_core::server::serving {
namespace {

// GET /v2/server, which answers without pairing.
glimmerbox_test::HttpRequest server_info() {
  glimmerbox_test::HttpRequest request;
  request.target = "/v2/server";
  return request;
}

// What the worker stand-ins saw, in the order they saw it.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// A worker that holds until its stop flag is set, then notes whether phones can still connect,
// and that it ended.
Worker holding_worker(std::string name, Journal& journal, std::latch& running) {
  return {"stand-in", "couldn't start the stand-in",
          [name, &journal, &running](
              const ServerState& state) -> std::expected<std::optional<WorkerThread>, std::string> {
            return WorkerThread::start(
                "gx-test-worker", clone_state(state),
                [name, &journal, &running](ServerState state, StopFlag stop) {
                  running.count_down();
                  while (!stop->load()) {
                    stop->wait(false);
                  }
                  glimmerbox_test::HttpClient client(state.listening_port->load());
                  auto answer = client.send(server_info());
                  journal.add(name + (answer ? " saw the listener open" : " saw no listener"));
                  journal.add(name + " ended");
                });
          }};
}

Worker failing_worker(std::string_view failure) {
  return {"broken", failure,
          [](const ServerState&) -> std::expected<std::optional<WorkerThread>, std::string> {
            return std::unexpected(std::string("Resource temporarily unavailable"));
          }};
}

Worker throwing_worker(std::latch& thrown) {
  return {"throwing", "couldn't start the throwing one",
          [&thrown](
              const ServerState& state) -> std::expected<std::optional<WorkerThread>, std::string> {
            return WorkerThread::start("gx-test-throw", clone_state(state),
                                       [&thrown](ServerState, StopFlag) {
                                         thrown.count_down();
                                         throw std::runtime_error("the stand-in gave up");
                                       });
          }};
}

class ServingTest : public ::testing::Test {
 protected:
  // A port that was free a moment ago, for tests that must name one.
  std::uint16_t free_port() {
    auto probe = http::Server::bind(runtime_, {});
    EXPECT_TRUE(probe) << probe.error().message;
    return probe ? (*probe)->port() : 0;
  }

  ServingOptions loopback(std::uint16_t port = 0) {
    ServingOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    options.workers = {};
    return options;
  }

  glimmerbox_test::UserDirs dirs_;
  glimmerbox_test::TestLibrary library_;
  http::Runtime runtime_{{.io_threads = 2, .blocking_threads = 2, .file_work_threads = 1}};
};

// The workers start in order once the library is announced, serving goes on without one that
// can't start and past one that throws, and stopping closes the listener before any worker is
// told to stop, then waits for every worker that still runs.
TEST_F(ServingTest, StartsTheWorkersAfterTheReportAndStopsThemAfterTheListener) {
  log::Capture capture;
  Journal journal;
  std::latch running(2);
  std::latch thrown(1);
  ServingOptions options = loopback();
  std::vector<std::string> started_with;
  options.started = [&](const Started& started) {
    // Nothing of the workers runs yet when the library is reported.
    started_with.push_back(fmt::format("port {}", started.port));
    started_with.push_back(started.mdns ? "announced" : "not announced");
    journal.add("reported");
  };
  options.workers = {holding_worker("first", journal, running),
                     failing_worker("couldn't start the second"), throwing_worker(thrown),
                     holding_worker("fourth", journal, running)};
  auto served = start_serving(runtime_, library_.layout(), ServerConfig{}, std::move(options));
  ASSERT_TRUE(served) << served.error().message;
  running.wait();
  thrown.wait();
  EXPECT_EQ(started_with.front(), fmt::format("port {}", (*served)->port()));
  // Tests have no Avahi daemon: the outcome carries why.
  EXPECT_FALSE((*served)->mdns());
  EXPECT_EQ(started_with.back(), "not announced");
  EXPECT_EQ((*served)->state().listening_port->load(), (*served)->port());
  glimmerbox_test::HttpClient client((*served)->port());
  auto answer = client.send(server_info());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  client.close();

  (*served)->stop();
  std::vector<std::string> events = journal.copy();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "reported");
  std::sort(events.begin() + 1, events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"reported", "first ended", "first saw no listener",
                                              "fourth ended", "fourth saw no listener"}));
  EXPECT_TRUE(capture.contains(
      "WARN glimmerbox_core::server: couldn't start the second error=\"Resource temporarily "
      "unavailable\""))
      << ::testing::PrintToString(capture.lines());
  EXPECT_TRUE(
      capture.contains("a worker thread failed thread=gx-test-throw "
                       "error=\"the stand-in gave up\""))
      << ::testing::PrintToString(capture.lines());
  // Idempotent: the destructor's stop does nothing more.
  (*served)->stop();
  EXPECT_TRUE((*served)->state().upload_checks->stop.load());
}

// The stop joins the workers one by one in their order: each stand-in after the first holds its
// end until the worker before it has been joined, which only that order lets every one end.
TEST_F(ServingTest, TheStopJoinsTheWorkersInTheirOrder) {
  const std::vector<std::string> names = {"pc-previews", "library-recheck", "extra-copy"};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> joined;
  std::vector<std::string> ended;
  std::latch running(3);
  ServingOptions options = loopback();
  options.workers.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = names[i];
    const std::optional<std::string> before =
        i == 0 ? std::nullopt : std::optional<std::string>(names[i - 1]);
    Worker worker{
        "stand-in", "couldn't start the stand-in",
        [&, name, before](
            const ServerState& state) -> std::expected<std::optional<WorkerThread>, std::string> {
          return WorkerThread::start(
              "gx-test-worker", clone_state(state), [&, name, before](ServerState, StopFlag stop) {
                running.count_down();
                stop->wait(false);
                std::unique_lock lock(mutex);
                // Bounded, so that a wrong order fails the test instead of hanging it.
                (void)changed.wait_for(lock, std::chrono::seconds(30), [&] {
                  return !before ||
                         std::find(joined.begin(), joined.end(), *before) != joined.end();
                });
                ended.push_back(name);
              });
        }};
    options.workers.push_back(std::move(worker));
  }
  options.joined = [&](std::size_t worker) {
    std::lock_guard lock(mutex);
    joined.push_back(names.at(worker));
    changed.notify_all();
  };
  auto served = start_serving(runtime_, library_.layout(), ServerConfig{}, std::move(options));
  ASSERT_TRUE(served) << served.error().message;
  running.wait();
  (*served)->stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(joined, names);
  EXPECT_EQ(ended, names);
}

// The port is bound before the state is built: when it is taken, the library's index is never
// opened (nor made); when the state can't be built, the port is free again.
TEST_F(ServingTest, ABusyPortLeavesTheStoreAloneAndAFailedStateFreesThePort) {
  const std::filesystem::path index = layout::index_path(library_.layout());
  ASSERT_FALSE(std::filesystem::exists(index));
  auto taken = http::Server::bind(runtime_, {});
  ASSERT_TRUE(taken) << taken.error().message;
  auto busy =
      start_serving(runtime_, library_.layout(), ServerConfig{}, loopback((*taken)->port()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().step, StartFailure::Step::Bind);
  EXPECT_NE(busy.error().message.find("Address already in use"), std::string::npos)
      << busy.error().message;
  EXPECT_FALSE(std::filesystem::exists(index));

  const std::uint16_t port = free_port();
  glimmerbox_test::write_file(index, "not an index at all");
  auto failed = start_serving(runtime_, library_.layout(), ServerConfig{}, loopback(port));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, StartFailure::Step::State);
  http::ServerOptions same;
  same.port = port;
  auto again = http::Server::bind(runtime_, same);
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace glimmerbox_core::server::serving
