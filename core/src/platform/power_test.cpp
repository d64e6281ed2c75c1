// Staying awake without a system bus (tests point DBUS_SYSTEM_BUS_ADDRESS nowhere): calls from
// many threads at once return, nothing is held, and the process ends cleanly afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/src/platform/services.h"

namespace glimmerbox_core::platform {
namespace {

TEST(KeepAwake, CallsFromManyThreadsReturnWithoutASystemBus) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([i] {
      for (int n = 0; n < 100; ++n) {
        keep_awake_for(std::chrono::milliseconds(1 + (i * n) % 50));
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  // Past every end asked for, the worker lets go and waits; the process exit joins it.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  keep_awake_for(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace glimmerbox_core::platform
