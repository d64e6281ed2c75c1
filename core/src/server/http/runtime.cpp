#include "core/src/server/http/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glimmerbox_core::server::http {

namespace asio = boost::asio;

// Keeps the io threads running while no work is queued.
struct Runtime::Guard {
  explicit Guard(asio::io_context& io) : guard(io.get_executor()) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

std::size_t default_file_work_threads() {
  // hardware_concurrency may answer 0 when it can't tell; the floor covers that.
  return std::max<std::size_t>(kFileWorkThreadsFloor, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options)
    : io_(std::make_unique<asio::io_context>(static_cast<int>(options.io_threads))),
      guard_(std::make_unique<Guard>(*io_)),
      pool_(std::make_unique<asio::thread_pool>(options.blocking_threads)),
      file_work_(std::make_unique<asio::thread_pool>(options.file_work_threads)) {
  assert(options.io_threads > 0 && options.blocking_threads > 0 && options.file_work_threads > 0);
  assert(options.thread_name.size() <= 15);
  for (std::size_t i = 0; i < options.io_threads; ++i) {
    threads_.emplace_back([this, name = options.thread_name] {
      // Named before it runs anything. A name the kernel refuses only makes the thread harder to
      // find in a debugger.
      (void)pthread_setname_np(pthread_self(), name.c_str());
      io_->run();
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (guard_ == nullptr) {
    return;
  }
  guard_.reset();
  io_->stop();
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  // Jobs already handed over finish (they may be writing the library); their answers find the
  // io_context stopped and are dropped with it.
  pool_->join();
  file_work_->join();
}

namespace detail {

asio::awaitable<std::optional<std::string>> run_on_pool(asio::thread_pool& pool,
                                                        std::function<void()> job) {
  // Named rather than written inside the co_await (see run_blocking).
  auto on_pool = [job = std::move(job)]() -> asio::awaitable<std::optional<std::string>> {
    std::optional<std::string> failure;
    try {
      job();
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown exception";
    }
    co_return failure;
  };
  co_return co_await asio::co_spawn(pool, std::move(on_pool), asio::use_awaitable);
}

}  // namespace detail
}  // namespace glimmerbox_core::server::http
