#pragma once
// The program as a screen reader meets it: its windows and its page read through the AT-SPI
// accessibility tree (tests/support/with-accessibility gives the test a bus for it), controls
// found by role and name, pressed through their default action, and keys typed as the keyboard
// types them. A control that can't be found by its role and name is a control a screen reader
// user can't use, so a lookup that fails is the test's failure.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _AtspiAccessible AtspiAccessible;

namespace glimmerbox_e2e {

// One node of the tree, holding a reference.
class Node {
 public:
  Node() = default;
  explicit Node(AtspiAccessible* accessible);  // takes the reference
  Node(const Node& other);
  Node& operator=(const Node& other);
  ~Node();

  [[nodiscard]] explicit operator bool() const { return accessible_ != nullptr; }
  [[nodiscard]] AtspiAccessible* get() const { return accessible_; }

  [[nodiscard]] std::string role() const;
  [[nodiscard]] std::string name() const;
  [[nodiscard]] std::vector<Node> children() const;
  // Shown on screen now (not merely in the tree).
  [[nodiscard]] bool showing() const;
  [[nodiscard]] bool focused() const;
  // A window that has the keyboard.
  [[nodiscard]] bool active() const;
  // The whole text of a text node (a field's contents, a label's words); "" without one.
  [[nodiscard]] std::string text() const;
  // The node's default action (a button's press), as a screen reader invokes it.
  // `why`, when given, gets the reason a press failed.
  [[nodiscard]] bool press(std::string* why = nullptr) const;
  // Where the node lies on the screen.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  [[nodiscard]] Box extents() const;
  // Whether the node's state set holds "pressed" or "checked" (a toggle that is on).
  [[nodiscard]] bool pressed() const;
  // Puts the focus on the node, as Tab would.
  [[nodiscard]] bool focus() const;

 private:
  AtspiAccessible* accessible_ = nullptr;
};

// What to look for: a role ("push button", "entry", "heading") and a name, exact or contained.
struct Match {
  std::string role;
  std::string name;
  bool name_contains = false;
  // Only nodes that are on screen.
  bool showing = true;
  // The name is looked for in the node's text (a paragraph's words) instead; any role matches
  // when `role` is empty.
  bool by_text = false;
};

class ScreenReader {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{100};
  // How long one call into a program's tree may wait for its answer.
  static constexpr std::chrono::milliseconds kCallTimeout{30'000};

  ScreenReader();  // connects to the accessibility bus; fails the test without one

  // The application of this process, once it is in the tree.
  [[nodiscard]] std::optional<Node> application(pid_t pid,
                                                std::chrono::steady_clock::duration wait);

  // The first node under `root` (depth first) that matches.
  [[nodiscard]] std::optional<Node> find(const Node& root, const Match& match) const;
  [[nodiscard]] std::vector<Node> find_all(const Node& root, const Match& match) const;
  // Looks again until the node is there or `wait` has passed.
  [[nodiscard]] std::optional<Node> wait_for(const Node& root, const Match& match,
                                             std::chrono::steady_clock::duration wait) const;
  // Polls `done` until it holds or `wait` has passed.
  [[nodiscard]] static bool wait_until(const std::function<bool()>& done,
                                       std::chrono::steady_clock::duration wait);

  // Typing on the keyboard, to whatever has the focus: text as typed, and one key by its X
  // keysym (Return, Escape, the arrows).
  [[nodiscard]] bool type(std::string_view text) const;
  [[nodiscard]] bool key(unsigned keysym) const;

  // The tree under `root` as indented "role 'name'" lines, for a failure's message.
  [[nodiscard]] std::string outline(const Node& root, int max_depth = 40) const;
};

// X keysyms the journeys use.
inline constexpr unsigned kReturn = 0xff0d;
inline constexpr unsigned kEscape = 0xff1b;
inline constexpr unsigned kLeft = 0xff51;
inline constexpr unsigned kRight = 0xff53;

}  // namespace glimmerbox_e2e
