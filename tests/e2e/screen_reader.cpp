/*
 * Reads and drives another process's user interface over AT-SPI. ScreenReader connects to the bus,
 * application picks the program's root node by its pid, and the lookups walk down from a given
 * node through Node's children. Each Node owns one reference and asks the other process afresh on
 * each call, so answers can change between two calls, and a failed call mostly reads as empty or
 * false. Waiting is built on wait_until, which repeats a whole lookup until it succeeds or time
 * runs out.
 */
#include "tests/e2e/screen_reader.h"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <thread>

namespace glimmerbox_e2e {

namespace {

// A text that AT-SPI hands over, freed; "" for none or an error.
std::string take(gchar* text, GError* error) {
  if (error != nullptr) {
    g_error_free(error);
  }
  if (text == nullptr) {
    return "";
  }
  // The text is copied before it is freed, since GLib's allocator owns the original and g_free
  // must release it.
  std::string out(text);
  g_free(text);
  return out;
}

// A node that gives no state set counts as lacking the state. The set comes with a reference that
// is dropped here.
bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(accessible);
  if (set == nullptr) {
    return false;
  }
  const bool has = atspi_state_set_contains(set, state) != FALSE;
  g_object_unref(set);
  return has;
}

// The name is compared whole unless name_contains is set: "Save" matches "Save as" only with it.
// An empty name matches just nameless nodes when exact, but every node when contained. The states
// are asked for last, sparing those calls for nodes already ruled out.
bool matches(const Node& node, const Match& match) {
  if (!match.role.empty() && node.role() != match.role) {
    return false;
  }
  const std::string name = match.by_text ? node.text() : node.name();
  if (match.name_contains ? name.find(match.name) == std::string::npos : name != match.name) {
    return false;
  }
  return !match.showing || node.showing();
}

// Parents come before their children, and siblings in tree order. Without first_only the walk also
// goes on below a match, so nested matches are all collected.
void collect(const Node& node, const Match& match, bool first_only, std::vector<Node>& out) {
  if (matches(node, match)) {
    out.push_back(node);
    if (first_only) {
      return;
    }
  }
  for (const Node& child : node.children()) {
    collect(child, match, first_only, out);
    // Passes the stop up through each level of the recursion, so no further siblings are queried.
    // It relies on `out` being empty at the start.
    if (first_only && !out.empty()) {
      return;
    }
  }
}

}  // namespace

Node::Node(AtspiAccessible* accessible) : accessible_(accessible) {}

// Both copies will drop a reference when destroyed, so the copy needs one of its own.
Node::Node(const Node& other) : accessible_(other.accessible_) {
  if (accessible_ != nullptr) {
    g_object_ref(accessible_);
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    // After the swap, `copy` holds the old pointer and its destructor releases that reference.
    Node copy(other);
    std::swap(accessible_, copy.accessible_);
  }
  return *this;
}

Node::~Node() {
  if (accessible_ != nullptr) {
    g_object_unref(accessible_);
  }
}

std::string Node::role() const {
  GError* error = nullptr;
  return take(atspi_accessible_get_role_name(accessible_, &error), error);
}

std::string Node::name() const {
  GError* error = nullptr;
  return take(atspi_accessible_get_name(accessible_, &error), error);
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(accessible_, &error);
  // Without a count there is nothing to walk, so the node reads as having no children.
  if (error != nullptr) {
    g_error_free(error);
    return out;
  }
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, &error);
    if (error != nullptr) {
      g_error_free(error);
      // GLib wants the error pointer null before the next call. One child that fails, perhaps
      // because it has just gone, doesn't hide its siblings.
      error = nullptr;
      continue;
    }
    if (child != nullptr) {
      // The new Node takes over the reference that the call returned.
      out.emplace_back(child);
    }
  }
  return out;
}

bool Node::showing() const {
  // VISIBLE alone can hold for a node inside a hidden parent; SHOWING covers the parents too.
  return has_state(accessible_, ATSPI_STATE_SHOWING) && has_state(accessible_, ATSPI_STATE_VISIBLE);
}

bool Node::focused() const {
  return has_state(accessible_, ATSPI_STATE_FOCUSED);
}

bool Node::active() const {
  return has_state(accessible_, ATSPI_STATE_ACTIVE);
}

std::string Node::text() const {
  AtspiText* text = atspi_accessible_get_text_iface(accessible_);
  if (text == nullptr) {
    return "";
  }
  GError* error = nullptr;
  // An end offset of -1 means up to the end of the text.
  std::string out = take(atspi_text_get_text(text, 0, -1, &error), error);
  g_object_unref(text);
  return out;
}

bool Node::press(std::string* why) const {
  AtspiAction* action = atspi_accessible_get_action_iface(accessible_);
  if (action == nullptr) {
    if (why != nullptr) {
      *why = "it has no action";
    }
    return false;
  }
  GError* error = nullptr;
  // Action 0 is taken as the default one. The call can fail with an error or simply return false,
  // and `why` tells these apart; on success it is left untouched.
  const bool done = atspi_action_do_action(action, 0, &error) != FALSE;
  if (error != nullptr) {
    if (why != nullptr) {
      *why = error->message;
    }
    g_error_free(error);
  } else if (!done && why != nullptr) {
    *why = "its action did nothing";
  }
  g_object_unref(action);
  return done;
}

Node::Box Node::extents() const {
  // Stays all zero when the node has no component or the call fails, so a zero width and height
  // mean no usable place.
  Box box;
  AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
  if (component == nullptr) {
    return box;
  }
  GError* error = nullptr;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  if (error != nullptr) {
    g_error_free(error);
  }
  if (rect != nullptr) {
    box = {rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
  }
  g_object_unref(component);
  return box;
}

bool Node::pressed() const {
  // Toggle buttons and check boxes report being on through different states, so either one counts.
  return has_state(accessible_, ATSPI_STATE_PRESSED) || has_state(accessible_, ATSPI_STATE_CHECKED);
}

bool Node::focus() const {
  AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
  if (component == nullptr) {
    return false;
  }
  GError* error = nullptr;
  // True means the request was accepted; focused tells whether the node has the focus.
  const bool done = atspi_component_grab_focus(component, &error) != FALSE;
  if (error != nullptr) {
    g_error_free(error);
  }
  g_object_unref(component);
  return done;
}

ScreenReader::ScreenReader() {
  // A repeated atspi_init returns 1, not an error, so several ScreenReaders can be made in one
  // process.
  const int started = atspi_init();
  EXPECT_GE(started, 0) << "no accessibility bus (run under tests/support/with-accessibility)";
  // The library's own wait for an answer is under a second, which a page busy drawing on a loaded
  // machine can pass: a call that gave up may still have been carried out, so it waits as long as
  // a step may.
  atspi_set_timeout(kCallTimeout.count(), kCallTimeout.count());
}

std::optional<Node> ScreenReader::application(pid_t pid, std::chrono::steady_clock::duration wait) {
  std::optional<Node> found;
  (void)wait_until(
      [&] {
        Node desktop(atspi_get_desktop(0));
        // The list is read again on each poll, so a program that joins the tree late is still
        // found.
        for (const Node& app : desktop.children()) {
          GError* error = nullptr;
          const guint owner = atspi_accessible_get_process_id(app.get(), &error);
          if (error != nullptr) {
            // An application may leave while the list is walked; it is skipped and the others are
            // still checked.
            g_error_free(error);
            continue;
          }
          if (static_cast<pid_t>(owner) == pid) {
            found = app;
            return true;
          }
        }
        return false;
      },
      wait);
  return found;
}

std::optional<Node> ScreenReader::find(const Node& root, const Match& match) const {
  std::vector<Node> out;
  collect(root, match, true, out);
  if (out.empty()) {
    return std::nullopt;
  }
  return out.front();
}

std::vector<Node> ScreenReader::find_all(const Node& root, const Match& match) const {
  std::vector<Node> out;
  collect(root, match, false, out);
  return out;
}

std::optional<Node> ScreenReader::wait_for(const Node& root, const Match& match,
                                           std::chrono::steady_clock::duration wait) const {
  std::optional<Node> found;
  (void)wait_until(
      [&] {
        // With Match's default `showing`, a node already in the tree but hidden keeps this waiting
        // until it is on screen.
        found = find(root, match);
        return found.has_value();
      },
      wait);
  return found;
}

bool ScreenReader::wait_until(const std::function<bool()>& done,
                              std::chrono::steady_clock::duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (done()) {
      return true;
    }
    // The check comes before the deadline, so `done` runs at least once. With a wait of 250 ms and
    // instant checks it runs at about 0, 100, 200 and 300 ms, the last one just past the deadline.
    // A slow `done` isn't interrupted.
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ScreenReader::type(std::string_view text) const {
  GError* error = nullptr;
  // A string_view need not end in a null character, which the C call requires.
  const std::string typed(text);
  const bool done =
      atspi_generate_keyboard_event(0, typed.c_str(), ATSPI_KEY_STRING, &error) != FALSE;
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return done;
}

// As with type, true means the event was sent, not that the program has reacted, so wait for the
// effect before checking it.
bool ScreenReader::key(unsigned keysym) const {
  GError* error = nullptr;
  const bool done =
      atspi_generate_keyboard_event(
          static_cast<glong>(keysym), nullptr,
          static_cast<AtspiKeySynthType>(ATSPI_KEY_PRESSRELEASE | ATSPI_KEY_SYM), &error) != FALSE;
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return done;
}

std::string ScreenReader::outline(const Node& root, int max_depth) const {
  std::string out;
  // A std::function because the lambda calls itself by name.
  const std::function<void(const Node&, int)> walk = [&](const Node& node, int depth) {
    const std::string name = node.name();
    const std::string role = node.role();
    // Two spaces per level: a node at depth 2 starts after four.
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + role;
    if (!name.empty()) {
      out += " '" + name + "'";
    }
    out += node.showing() ? "\n" : " (hidden)\n";
    // A node at max_depth is still printed but its children aren't, so 0 gives the root alone.
    if (depth >= max_depth) {
      return;
    }
    for (const Node& child : node.children()) {
      walk(child, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

}  // namespace glimmerbox_e2e
