/*
 * Puts test doubles behind two hooks of the platform layer, one for changing calls and one for
 * reading calls. Each hook is a plain function with no object to reach, so the constructor
 * publishes its shared state in a file-level pointer before it sets the hook. A hooked call copies
 * that pointer, then searches the state's failures under the state's own mutex; an error number is
 * the answer for a match, nullopt for none. Changing calls are also recorded, reading calls are
 * not.
 */
#include "tests/support/file_calls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

namespace glimmerbox_test {

using glimmerbox_core::platform::FileCall;

struct FileCalls::State {
  mutable std::mutex mutex;
  std::vector<FileCallSeen> seen;
  std::vector<std::tuple<FileCall, std::filesystem::path, int>> failures;
};

namespace {

// The hook is a plain function; it finds the one live recorder here.
std::mutex current_mutex;
std::shared_ptr<FileCalls::State> current;

std::optional<int> on_call(FileCall call, const std::filesystem::path& path) {
  // The copy keeps the state alive if the recorder is destroyed during this call, and lets
  // current_mutex go before the state's mutex is taken.
  std::shared_ptr<FileCalls::State> state;
  {
    std::lock_guard lock(current_mutex);
    state = current;
  }
  if (!state) {
    return std::nullopt;
  }
  std::lock_guard lock(state->mutex);
  // Recorded before the failures are searched, so that a call made to fail is in the list too.
  state->seen.push_back({call, path});
  // The first match wins: after fail(call, p, 5) and fail(call, p, 13), the answer stays 5. Paths
  // are compared as written, without resolving links or "..".
  for (const auto& [failing, at, error] : state->failures) {
    if (failing == call && at == path) {
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace

FileCalls::FileCalls() : state_(std::make_shared<State>()) {
  std::lock_guard lock(current_mutex);
  if (current) {
    // Marks the test as failed but doesn't stop it; the newer recorder then takes over.
    ADD_FAILURE() << "two FileCalls at once";
  }
  current = state_;
  glimmerbox_core::platform::set_file_call_hook(on_call);
}

FileCalls::~FileCalls() {
  glimmerbox_core::platform::set_file_call_hook(nullptr);
  std::lock_guard lock(current_mutex);
  current.reset();
}

std::vector<FileCallSeen> FileCalls::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::optional<std::size_t> FileCalls::first(FileCall call,
                                            const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->seen.size(); ++i) {
    if (state_->seen[i].call == call && state_->seen[i].path == path) {
      return i;
    }
  }
  return std::nullopt;
}

void FileCalls::fail(FileCall call, std::filesystem::path path, int error) {
  std::lock_guard lock(state_->mutex);
  state_->failures.emplace_back(call, std::move(path), error);
}

void FileCalls::clear() {
  std::lock_guard lock(state_->mutex);
  // Positions from first() count from 0 again after this.
  state_->seen.clear();
}

struct ReadFailures::State {
  std::mutex mutex;
  std::vector<std::tuple<glimmerbox_core::platform::ReadCall, std::filesystem::path, int>> failures;
};

namespace {

// Separate from the recorder's pointer, so a ReadFailures and a FileCalls can live at the same
// time.
std::mutex current_reads_mutex;
std::shared_ptr<ReadFailures::State> current_reads;

std::optional<int> on_read(glimmerbox_core::platform::ReadCall call,
                           const std::filesystem::path& path) {
  std::shared_ptr<ReadFailures::State> state;
  {
    std::lock_guard lock(current_reads_mutex);
    state = current_reads;
  }
  if (!state) {
    return std::nullopt;
  }
  std::lock_guard lock(state->mutex);
  for (const auto& [failing, at, error] : state->failures) {
    if (failing == call && at == path) {
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace

ReadFailures::ReadFailures() : state_(std::make_shared<State>()) {
  std::lock_guard lock(current_reads_mutex);
  if (current_reads) {
    ADD_FAILURE() << "two ReadFailures at once";
  }
  current_reads = state_;
  glimmerbox_core::platform::set_read_call_hook(on_read);
}

ReadFailures::~ReadFailures() {
  glimmerbox_core::platform::set_read_call_hook(nullptr);
  std::lock_guard lock(current_reads_mutex);
  current_reads.reset();
}

void ReadFailures::fail(glimmerbox_core::platform::ReadCall call, std::filesystem::path path,
                        int error) {
  std::lock_guard lock(state_->mutex);
  state_->failures.emplace_back(call, std::move(path), error);
}

}  // namespace glimmerbox_test
