#pragma once
// What the relay connection task shares with its handles and with the callers that wait for a
// pairing code: for relay.cpp and relay_connection.cpp only.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/server/relay/relay.h"

namespace glimmerbox_core::server::relay {

class CodeReplySlot {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  // Set once: the answer, or closed without one.
  std::optional<CodeResult> result;
  bool closed = false;
};

class RelayControl {
 public:
  RelayControl(RelayStatus status, RelayTiming timing)
      : timing(std::move(timing)), status(std::move(status)) {}

  const RelayTiming timing;

  // Held only for one update or a copy.
  std::mutex status_mutex;
  RelayStatus status;

  // The command queue, the stop signal and the task's end. `changed` tells waiters of room in
  // the queue, of the stop and of the end.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RelayCommand> commands;  // at most kCommandQueueSize
  bool stop = false;
  bool ended = false;
  // Wakes the task; set by the task while it runs. Must not block.
  std::function<void()> wake_task;

  // Queues a command without waiting; false when the queue is full or the task is gone.
  [[nodiscard]] bool try_push(RelayCommand& command);
  // The next command, when one waits. For the task.
  [[nodiscard]] std::optional<RelayCommand> pop();
  [[nodiscard]] bool stopping();
  // Sets the stop signal and wakes the task.
  void fire_stop();
  // The task has ended: commands still queued go unanswered, waiters are told.
  void mark_ended();
  // Under `mutex`.
  void wake_locked();
};

}  // namespace glimmerbox_core::server::relay
