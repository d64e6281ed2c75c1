// Staying awake while phones upload: logind's sleep inhibitor, held through sd-bus on a thread of
// its own so that callers on the server's io threads never wait for the bus.

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/src/base/fd.h"
#include "core/src/platform/services.h"

namespace glimmerbox_core::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Glimmerbox";
constexpr const char* kWhy = "a phone is uploading photos and videos";
// After a failure (no system bus, logind refusing) the bus is not asked again before this.
constexpr auto kRetryAfter = std::chrono::minutes(1);

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
struct ErrorFree {
  void operator()(sd_bus_error* error) const noexcept { sd_bus_error_free(error); }
};

// The inhibitor's descriptor: sleep is blocked while it is open. Not valid when it can't be had.
UniqueFd take_inhibitor() {
  sd_bus* raw_bus = nullptr;
  if (sd_bus_open_system(&raw_bus) < 0) {
    return UniqueFd();
  }
  std::unique_ptr<sd_bus, BusUnref> bus(raw_bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::unique_ptr<sd_bus_error, ErrorFree> error_guard(&error);
  sd_bus_message* raw_reply = nullptr;
  if (sd_bus_call_method(bus.get(), kLogindService, kLogindPath, kLogindManager, "Inhibit", &error,
                         &raw_reply, "ssss", "sleep", kWho, kWhy, "block") < 0) {
    return UniqueFd();
  }
  std::unique_ptr<sd_bus_message, MessageUnref> reply(raw_reply);
  int fd = -1;
  if (sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0) {
    return UniqueFd();
  }
  // The descriptor belongs to the message; the copy is ours.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) {
    return UniqueFd();
  }
  return UniqueFd(own);
}

// Holds the inhibitor until the latest end asked for, then lets it go.
class Insomnia {
 public:
  Insomnia() : worker_([this](std::stop_token stop) { run(stop); }) {}
  ~Insomnia() {
    worker_.request_stop();
    wake_.notify_all();
  }

  void extend(Clock::time_point until) {
    {
      std::lock_guard lock(mutex_);
      if (until <= until_) {
        return;
      }
      until_ = until;
    }
    wake_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    UniqueFd inhibitor;
    Clock::time_point next_try{};
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      const Clock::time_point now = Clock::now();
      if (now < until_ && !inhibitor.valid() && now >= next_try) {
        lock.unlock();
        inhibitor = take_inhibitor();
        lock.lock();
        if (!inhibitor.valid()) {
          next_try = Clock::now() + kRetryAfter;
        }
        continue;
      }
      if (now >= until_ && inhibitor.valid()) {
        inhibitor.reset();
      }
      if (now < until_) {
        const Clock::time_point end = inhibitor.valid() ? until_ : std::min(until_, next_try);
        wake_.wait_until(lock, stop, end, [] { return false; });
      } else {
        wake_.wait(lock, stop, [&] { return Clock::now() < until_; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  Clock::time_point until_{};
  std::jthread worker_;  // last: it starts once everything it uses is there
};

}  // namespace

void keep_awake_for(std::chrono::milliseconds duration) {
  static Insomnia insomnia;
  insomnia.extend(Clock::now() + duration);
}

}  // namespace glimmerbox_core::platform
