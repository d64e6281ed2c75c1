#include "core/src/server/http/runtime.h"

#include <pthread.h>

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

}  // namespace
}  // namespace glimmerbox_core::server::http
