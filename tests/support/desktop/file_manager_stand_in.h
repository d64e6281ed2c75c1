#pragma once
// A stand-in for the session's file manager: it owns org.freedesktop.FileManager1 on the test's
// session bus (tests with a bus run under tests/support/with-display) and records the URIs each
// ShowItems call gives. One that holds its answers never answers while the test runs, as a file
// manager that is busy elsewhere.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace glimmerbox_test {

class FileManagerStandIn {
 public:
  // Returns once the name is owned.
  explicit FileManagerStandIn(bool hold_answers = false);
  ~FileManagerStandIn();
  FileManagerStandIn(const FileManagerStandIn&) = delete;
  FileManagerStandIn& operator=(const FileManagerStandIn&) = delete;

  // The URIs of every call so far, one list per call.
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const;

  struct State;

 private:
  void run();

  bool hold_answers_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  std::string failure_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<void*> held_;
};

}  // namespace glimmerbox_test
