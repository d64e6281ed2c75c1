// The handler frame: canonical parameters, header numbers, the body read, the device step, the
// blocking step, library_gone and file_read_error.

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/phone_api/handlers.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server::handlers {
namespace {

// Runs a task on the served library's io threads and waits for its value.
template <typename T>
T run_task(ServedLibrary& served, http::Task<T> task) {
  // The future's get() blocks the test's own thread while the io threads run the task, and
  // rethrows what the task threw. Calling it from an io thread could leave the task waiting for
  // the thread that waits for it.
  return boost::asio::co_spawn(served.runtime().io(), std::move(task), boost::asio::use_future)
      .get();
}

TEST(HandlerFrame, AcceptsOnlyCanonicalUuidsAndNumbers) {
  EXPECT_TRUE(parse_canonical_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  // The first three spell the accepted id differently (upper case, no hyphens, braces), so they
  // fail on form and not on value.
  for (const std::string_view text :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", ""}) {
    auto refused = parse_canonical_uuid(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(), fmt::format("not a canonical UUID: {}", text));
  }
  EXPECT_EQ(parse_canonical_number("0"), 0u);
  // This is 2^64 - 1, the largest value that fits; the list below has the number one higher, which
  // must be refused and not wrap round to 0.
  EXPECT_EQ(parse_canonical_number("18446744073709551615"), 18446744073709551615u);
  for (const std::string_view text : {"007", "+7", "", "-1", "18446744073709551616", "7 "}) {
    auto refused = parse_canonical_number(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(), fmt::format("not a canonical number: {}", text));
    EXPECT_EQ(refused.error().status(), 400);
  }
}

TEST(HandlerFrame, ReadsAHeaderNumberLeniently) {
  http::Headers headers;
  // Added in mixed case and looked up in lower case: header names match whatever their case. The
  // leading zero is accepted here, while parse_canonical_number refuses "007".
  headers.add("X-GX-Chunk-Size", "016777216");
  EXPECT_EQ(read_header_number(headers, "x-gx-chunk-size"), 16'777'216u);
  headers.set("x-gx-chunk-size", "+5");
  EXPECT_EQ(read_header_number(headers, "x-gx-chunk-size"), 5u);
  // The empty value and the lone signs are present headers, so they get the integer message and
  // not the missing one. The last value is one above the largest u64.
  for (const std::string_view value : {"", "+", "-", "5x", "18446744073709551616"}) {
    headers.set("x-gx-chunk-size", std::string(value));
    EXPECT_EQ(read_header_number(headers, "x-gx-chunk-size").error().message(),
              "header x-gx-chunk-size must be a non-negative integer")
        << value;
  }
  // The digit is followed by a byte outside ASCII, so the value is turned away before any number
  // is read and gets the same message as an absent header.
  headers.set("x-gx-chunk-size", "5\x80");
  EXPECT_EQ(read_header_number(headers, "x-gx-chunk-size").error().message(),
            "missing header x-gx-chunk-size");
  EXPECT_EQ(read_header_number(http::Headers{}, "x-gx-chunk-size").error().message(),
            "missing header x-gx-chunk-size");
}

TEST(HandlerFrame, ReadsTheCollectedBody) {
  EXPECT_EQ(read_body(std::string("bytes")), "bytes");
  auto too_large =
      read_body(std::unexpected(http::BodyError{http::BodyError::Kind::TooLarge, "over"}));
  EXPECT_EQ(too_large.error().code(), "too_large");
  EXPECT_EQ(too_large.error().message(), "request body too large");
  auto failed = read_body(std::unexpected(http::BodyError{http::BodyError::Kind::Failed, "reset"}));
  EXPECT_EQ(failed.error().message(), "Failed to buffer the request body: reset");
}

TEST(HandlerFrame, ARouteWithoutTheMiddlewareIsMissingAuthentication) {
  // A request built by hand has passed no middleware, so its extensions hold no DeviceContext and
  // device_step finds a null pointer.
  http::Request request(http::RequestHead::make("GET", "/v2/info"));
  auto missing = device_step(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 500);
  EXPECT_EQ(missing.error().message(), "route is missing authentication");
}

TEST(HandlerFrame, AJobThatThrowsAnswers500AndLeavesTheStoreLockFree) {
  ServedLibrary served;
  ServerState state = served.state();
  auto job = [state]() -> std::expected<int, ApiError> {
    // The guard is held when the job throws, so only the unwinding of the stack can release the
    // lock; the last check of this test depends on that.
    auto guard = lock_store(state);
    throw std::runtime_error("the job broke");
  };
  // The step's coroutine holds state by reference, so the local must live until run_task has
  // returned the result.
  http::Task<std::expected<int, ApiError>> step = blocking_step(state, std::move(job));
  auto result = run_task(served, std::move(step));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "background task failed: the job broke");
  EXPECT_EQ(result.error().retry(), RetryAdvice::Later);
  // Taking the lock again from this thread shows that the failed job didn't keep it, which would
  // block every later request that needs the store.
  EXPECT_TRUE(lock_store(state));
}

TEST(HandlerFrame, TellsALibraryThatWentAwayFromAMissingFile) {
  ServedLibrary served;
  // No file is created or opened here: file_read_error gets only a path and an error code, so each
  // case can be chosen by hand.
  const std::filesystem::path file = served.library().root() / "2026" / "missing.jpg";
  {
    // The capture ends with this block, so the one made further down starts empty and its check
    // for no lines isn't upset by the two warnings logged here.
    log::Capture capture;
    const ApiError missing = file_read_error(
        served.state(), file, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(missing.code(), "not_found");
    EXPECT_EQ(missing.message(), "the file isn't in the library");
    EXPECT_TRUE(capture.contains("a library file couldn't be read for a phone"));
    const ApiError other =
        file_read_error(served.state(), file, std::make_error_code(std::errc::io_error));
    EXPECT_EQ(other.status(), 500);
    // Only the start is compared, because the rest holds the library's path and the system's own
    // error text.
    EXPECT_TRUE(other.message().starts_with("couldn't read ")) << other.message();
  }
  EXPECT_FALSE(library_gone(served.state()));

  // The root folder stays in place, but its marker now carries a fresh random id, as if another
  // library were mounted at the same path. The store is still open, so the marker alone makes
  // library_gone turn true.
  layout::Marker other{layout::kFormatVersion, *new_uuid(), "2026-01-01T00:00:00Z"};
  glimmerbox_test::write_file(layout::marker_path(served.library().root()),
                              layout::marker_text(other));
  EXPECT_TRUE(library_gone(served.state()));
  log::Capture capture;
  // The same path and error code gave not_found above; only the marker has changed, so this proves
  // that the library is checked before the code.
  const ApiError gone = file_read_error(served.state(), file,
                                        std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(gone.code(), "library_unavailable");
  EXPECT_EQ(gone.message(), "the library's drive went away");
  // The answer for a library that went away returns before the warning, so one lost drive doesn't
  // log a line for each file asked for.
  EXPECT_TRUE(capture.lines().empty());

  // The other way to be gone: no store is open at all, so library_gone must answer true without
  // one.
  served.close_library({LibraryAvailability::Disconnected{"2026-01-01T00:00:00Z", false}});
  EXPECT_TRUE(library_gone(served.state()));
}

}  // namespace
}  // namespace glimmerbox_core::server::handlers
