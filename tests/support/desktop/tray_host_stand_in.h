#pragma once
// A stand-in for a desktop's tray on the test's session bus: it owns
// org.kde.StatusNotifierWatcher (so that a program's tray icon registers with it, as with a real
// desktop), then reads the item's properties and its com.canonical.dbusmenu menu and sends the
// menu's "clicked" events and SecondaryActivate as a tray does. Start it before the program.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace glimmerbox_test {

class TrayHostStandIn {
 public:
  static constexpr std::chrono::seconds kWaitLimit{60};

  TrayHostStandIn();  // returns once the watcher's name is owned
  ~TrayHostStandIn();
  TrayHostStandIn(const TrayHostStandIn&) = delete;
  TrayHostStandIn& operator=(const TrayHostStandIn&) = delete;

  struct Item {
    std::string service;
    std::string path;
  };
  // The first item registered (waiting for it up to kWaitLimit).
  [[nodiscard]] std::optional<Item> wait_for_item();
  // A string property of the item (Id, Title, Status, IconName, Menu ...); none when unreadable.
  [[nodiscard]] std::optional<std::string> property(const Item& item, const char* name);
  // The menu's top-level entries as (id, label), in their order.
  [[nodiscard]] std::vector<std::pair<int, std::string>> menu(const Item& item);
  // The "clicked" event on the menu entry; false when the call failed.
  bool click(const Item& item, int id);
  bool secondary_activate(const Item& item);

  struct Handlers;

 private:
  void run();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* caller_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string failure_;
  std::vector<Item> items_;
};

}  // namespace glimmerbox_test
