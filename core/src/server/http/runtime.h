#pragma once
// The asynchronous runtime of a server: an io_context run by a few named threads for sockets,
// timers and coroutines, a pool of threads for short blocking work (a request's store step, the
// device check, the periodic tasks), and a pool of its own for long file work (hashing whole
// uploads; verifying before freeing, previews made on the PC and the periodic re-check belong
// there too).
// Blocking work never runs on an io thread, and short blocking work never queues behind a hash.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace glimmerbox_core::server::http {

// Thread names are cut by the kernel at 15 bytes, so the server runtime's threads carry this
// short form of their full name, which log lines keep.
inline constexpr const char* kServerThreadFullName = "glimmerbox-server-rt";
inline constexpr const char* kServerThreadName = "gx-server-rt";

// The file-work pool has at least this many threads, however small the machine, so that a few
// large uploads can be checked side by side.
inline constexpr std::size_t kFileWorkThreadsFloor = 4;

// max(kFileWorkThreadsFloor, the machine's hardware threads): file work is mostly reading and
// hashing, which can keep every core busy.
[[nodiscard]] std::size_t default_file_work_threads();

struct RuntimeOptions {
  std::size_t io_threads = 2;
  std::size_t blocking_threads = 4;
  std::size_t file_work_threads = default_file_work_threads();
  // At most 15 bytes.
  std::string thread_name = kServerThreadName;
};

class Runtime {
 public:
  // Starts the io threads and both pools.
  explicit Runtime(RuntimeOptions options = {});
  // Stops and joins whatever still runs.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::io_context& io() { return *io_; }
  // Short blocking steps: whatever waits for them (a request, a periodic task) must not wait
  // behind long file work.
  [[nodiscard]] boost::asio::thread_pool& blocking() { return *pool_; }
  // Long file work. A job beyond the pool's size waits in this pool's own queue.
  [[nodiscard]] boost::asio::thread_pool& file_work() { return *file_work_; }

  // Stops the io threads (work still queued on them is dropped when the runtime goes), joins
  // them, then waits for the jobs already handed to either pool, queued ones included (long file
  // work gives up early only through its own stop flag). Stop servers first: they need the io
  // threads to shut down gracefully. Not from an io or pool thread. Idempotent.
  void stop();

 private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<boost::asio::thread_pool> file_work_;
  std::vector<std::thread> threads_;
};

// A blocking job that threw instead of giving its result.
struct BlockingFailed {
  std::string message;
};

namespace detail {
// Runs job on the pool and resumes on the awaiting coroutine's executor; gives the exception's
// text when the job threw.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> run_on_pool(
    boost::asio::thread_pool& pool, std::function<void()> job);
}  // namespace detail

// co_await run_blocking(pool, fn): fn runs on a pool thread while the coroutine waits; the
// coroutine resumes on its own executor with fn's result, or BlockingFailed when fn threw.
//
// g++ 12 destroys a lambda that is written inside a co_await expression twice, which is a double
// free as soon as the lambda owns something (a string, a shared_ptr, a unique_ptr). Name the job
// first and move it in:
//     auto job = [state = state_, body = std::move(body)] { return store_chunk(state, body); };
//     auto result = co_await run_blocking(pool, std::move(job));
template <typename Fn>
[[nodiscard]] auto run_blocking(boost::asio::thread_pool& pool, Fn fn)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Fn&>, BlockingFailed>> {
  using Result = std::invoke_result_t<Fn&>;
  // The coroutine's frame stays put while it waits, so the job may use fn and fill the result
  // slot in place (and fn need not be copyable).
  if constexpr (std::is_void_v<Result>) {
    std::function<void()> job = [&fn] { fn(); };
    std::optional<std::string> failure = co_await detail::run_on_pool(pool, std::move(job));
    if (failure) {
      co_return std::unexpected(BlockingFailed{std::move(*failure)});
    }
    co_return std::expected<void, BlockingFailed>{};
  } else {
    std::optional<Result> result;
    std::function<void()> job = [&result, &fn] { result.emplace(fn()); };
    std::optional<std::string> failure = co_await detail::run_on_pool(pool, std::move(job));
    if (failure) {
      co_return std::unexpected(BlockingFailed{std::move(*failure)});
    }
    co_return std::move(*result);
  }
}

}  // namespace glimmerbox_core::server::http
