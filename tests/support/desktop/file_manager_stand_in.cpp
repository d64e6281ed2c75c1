/*
 * Serves the file manager's D-Bus name from a thread with its own GLib main context. The
 * constructor starts run() and blocks until that thread reports ready_ or failure_. From then on
 * the loop delivers calls to State::on_call, which records the URIs and answers, or parks the call
 * in held_. The destructor quits the loop, after which run() answers what was parked and closes
 * the connection before the thread is joined. mutex_ guards what the two threads share: ready_,
 * failure_, calls_ and held_.
 */
#include "tests/support/desktop/file_manager_stand_in.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace glimmerbox_test {
namespace {

// The argument types here, as and s, have to agree with the format string on_call unpacks them
// with.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

}  // namespace

struct FileManagerStandIn::State {
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FileManagerStandIn*>(data);
    if (g_strcmp0(method, "ShowItems") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    // The iterator is allocated for us and freed below. The &s strings, here and in the loop, are
    // borrowed from parameters, so the URIs are copied and startup isn't freed.
    g_variant_get(parameters, "(as&s)", &iter, &startup);
    std::vector<std::string> uris;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(iter, "&s", &uri))
      uris.emplace_back(uri);
    g_variant_iter_free(iter);
    std::lock_guard lock(self->mutex_);
    // Recorded before the answer is sent, so a caller that has its reply can count on finding its
    // call in calls().
    self->calls_.push_back(std::move(uris));
    if (self->hold_answers_) {
      // An invocation belongs to the handler until it is answered, so it can be kept past this
      // function. run() answers it at the end.
      self->held_.push_back(invocation);
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

FileManagerStandIn::FileManagerStandIn(bool hold_answers) : hold_answers_(hold_answers) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Started in the body, not in the initializer list: run() uses the context and the loop, and
  // also mutex_ and other members declared after thread_.
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  ready_changed_.wait(lock, [&] { return ready_ || !failure_.empty(); });
  if (!failure_.empty())
    ADD_FAILURE() << "file manager stand-in: " << failure_;
}

void FileManagerStandIn::run() {
  // GDBus delivers an object's calls to the context that was the thread's default when the object
  // was registered, so this has to come before the registration.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  auto fail = [&](const char* what) {
    std::lock_guard lock(mutex_);
    failure_ = std::string(what) + ": " + (error != nullptr ? error->message : "");
    ready_changed_.notify_all();
  };
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A connection of its own, not the one g_bus_get shares across the process, so closing it below
  // doesn't cut off other code in the test.
  GDBusConnection* bus =
      address == nullptr
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    fail("no session bus");
    g_main_context_pop_thread_default(context_);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{&State::on_call, nullptr, nullptr, {}};
  const guint object = g_dbus_connection_register_object(
      bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr, &error);
  // The name is asked for after the object is registered, so a client that sees the name finds the
  // object there. An outcome of 1 means this connection owns the name. If another one has it, the
  // request fails at once instead of queueing; no reply leaves outcome at 0.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 outcome = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
  }
  if (object == 0 || outcome != 1) {
    fail("couldn't own org.freedesktop.FileManager1");
  } else {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_changed_.notify_all();
    g_main_loop_run(loop_);
  }
  {
    std::lock_guard lock(mutex_);
    // Runs once the loop has quit. Answering hands each invocation back to GDBus, so the pointers
    // mustn't be used again and the list is emptied.
    for (void* held : held_) {
      g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(held), nullptr);
    }
    held_.clear();
  }
  if (object != 0)
    g_dbus_connection_unregister_object(bus, object);
  // Sends the answers just given before the connection is closed.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_dbus_node_info_unref(node);
  if (error != nullptr)
    g_error_free(error);
  g_main_context_pop_thread_default(context_);
}

FileManagerStandIn::~FileManagerStandIn() {
  // The quit is queued on the loop's context, not called directly. If the thread has set ready_
  // but not yet entered the loop, a direct quit would be lost, while a queued one runs on the
  // first turn.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<std::vector<std::string>> FileManagerStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace glimmerbox_test
