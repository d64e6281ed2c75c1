#pragma once
// Looking at another process's windows from outside, as a window manager would, on the test's
// display (tests/support/with-display): find a top-level window by its _NET_WM_PID and title,
// read whether it is mapped and its size hints, send the close request of the title-bar button,
// save the screen as a PNG.

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

typedef struct _XDisplay Display;

namespace glimmerbox_test {

class X11Windows {
 public:
  // Far beyond what a window takes to appear; past it the test fails rather than hangs.
  static constexpr std::chrono::seconds kWaitLimit{60};
  static constexpr std::chrono::milliseconds kPollInterval{50};

  X11Windows();  // opens $DISPLAY; fails the test without one
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  using Window = unsigned long;

  [[nodiscard]] std::optional<Window> find(pid_t pid, std::string_view title);
  // Waits until the window exists (up to kWaitLimit).
  [[nodiscard]] std::optional<Window> wait_for(pid_t pid, std::string_view title);
  [[nodiscard]] bool is_mapped(Window window);
  // Waits until the window is mapped (or unmapped); false when kWaitLimit passed first.
  [[nodiscard]] bool wait_mapped(Window window, bool mapped);

  struct Hints {
    int min_width = 0;
    int min_height = 0;
    bool has_max = false;
  };
  [[nodiscard]] Hints size_hints(Window window);
  struct Size {
    int width = 0;
    int height = 0;
  };
  [[nodiscard]] Size size(Window window);

  // WM_DELETE_WINDOW through WM_PROTOCOLS, as a window manager sends it for the close button.
  void send_close_request(Window window);
  // Waits until the window shows dark pixels (its page's text has been painted).
  [[nodiscard]] bool wait_for_painted(Window window);
  // The whole screen as a PNG file.
  [[nodiscard]] bool save_screen_png(const std::filesystem::path& file);

 private:
  Display* display_ = nullptr;
};

}  // namespace glimmerbox_test
