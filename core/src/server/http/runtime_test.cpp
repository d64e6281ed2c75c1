#include "core/src/server/http/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace glimmerbox_core::server::http {
namespace {

namespace asio = boost::asio;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime runtime({.io_threads = 2, .blocking_threads = 1, .thread_name = "gx-test-rt"});
  auto strand = asio::make_strand(runtime.io());

  struct Seen {
    std::string before, inside, after;
    bool inside_on_strand = true, after_on_strand = false;
    int value = 0;
    std::string failure;
    bool void_ran = false;
  } seen;
  auto done = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        seen.before = thread_name();
        auto value = co_await run_blocking(runtime.blocking(), [&] {
          seen.inside = thread_name();
          seen.inside_on_strand = strand.running_in_this_thread();
          return std::make_unique<int>(42);
        });
        seen.after = thread_name();
        seen.after_on_strand = strand.running_in_this_thread();
        seen.value = **value;

        auto failed = co_await run_blocking(
            runtime.blocking(), []() -> int { throw std::runtime_error("the drive went away"); });
        seen.failure = failed ? "no failure" : failed.error().message;

        // A job that owns what it works on (move-only) and gives nothing back, named before the
        // co_await as g++ 12 needs.
        auto job = [owned = std::make_unique<bool>(true), &seen] { seen.void_ran = *owned; };
        auto ran = co_await run_blocking(runtime.blocking(), std::move(job));
        EXPECT_TRUE(ran.has_value());
      },
      asio::use_future);
  done.get();
  runtime.stop();

  EXPECT_EQ(seen.before, "gx-test-rt");
  EXPECT_NE(seen.inside, "gx-test-rt");
  EXPECT_FALSE(seen.inside_on_strand);
  EXPECT_EQ(seen.after, "gx-test-rt");
  EXPECT_TRUE(seen.after_on_strand);
  EXPECT_EQ(seen.value, 42);
  EXPECT_EQ(seen.failure, "the drive went away");
  EXPECT_TRUE(seen.void_ran);
}

// Long file work has a pool of its own: with every file-work thread held, blocking work still
// runs, the next file job waits in its own pool's queue, and stopping waits for both pools.
TEST(Runtime, FileWorkQueuesOnItsOwnPoolAndStoppingWaitsForIt) {
  Runtime runtime({.io_threads = 1, .blocking_threads = 1, .file_work_threads = 1});
  std::latch held(1), release(1);
  std::atomic<int> file_jobs_done{0};
  boost::asio::post(runtime.file_work(), [&] {
    held.count_down();
    release.wait();
    ++file_jobs_done;
  });
  std::promise<bool> queued_ran_early;
  boost::asio::post(runtime.file_work(), [&] {
    // Runs only once the first job has ended: the pool's one thread was busy with it.
    queued_ran_early.set_value(file_jobs_done.load() == 0);
    ++file_jobs_done;
  });
  held.wait();

  std::promise<void> blocking_ran;
  boost::asio::post(runtime.blocking(), [&] { blocking_ran.set_value(); });
  EXPECT_EQ(blocking_ran.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(file_jobs_done.load(), 0);

  // stop() returns only after the held job and the queued one have run.
  int done_when_stopped = -1;
  std::thread stopper([&] {
    runtime.stop();
    done_when_stopped = file_jobs_done.load();
  });
  release.count_down();
  stopper.join();
  EXPECT_EQ(done_when_stopped, 2);
  EXPECT_FALSE(queued_ran_early.get_future().get());
}

}  // namespace
}  // namespace glimmerbox_core::server::http
