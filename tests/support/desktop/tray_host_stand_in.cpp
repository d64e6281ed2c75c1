/*
 * Plays the desktop's tray: it owns the StatusNotifierWatcher name, collects the items that
 * programs register, and then acts on them as a panel would. Two connections are used. The one
 * made in run() serves the watcher on a thread with its own main context, and caller_ makes
 * blocking calls to the items from the test's side. A registration goes through Handlers::on_call
 * into items_, where wait_for_item picks it up, and the Item it returns is what property, menu,
 * click and secondary_activate take. mutex_ guards items_ and the start-up result, and changed_
 * signals both.
 */
#include "tests/support/desktop/tray_host_stand_in.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace glimmerbox_test {
namespace {

// on_get has to return the type declared here for each property. It answers two of them by name
// and treats whatever is left as the item list, so a property added here needs a branch there.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Gives a new connection that the caller has to unref, or null with error set. It isn't the one
// g_bus_get shares in the process, so closing it in run() leaves other users alone.
GDBusConnection* session_connection(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (address == nullptr)
    return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return bus;
}

}  // namespace

struct TrayHostStandIn::Handlers {
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<TrayHostStandIn*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* given = nullptr;
      g_variant_get(parameters, "(&s)", &given);
      // A program may register with an object path or with a bus name. With a path the service is
      // the sender: ":1.7" giving "/Tray" becomes service ":1.7" and path "/Tray". With a name
      // such as "org.example.App" the path is the usual "/StatusNotifierItem".
      Item item = given[0] == '/' ? Item{sender, given} : Item{given, "/StatusNotifierItem"};
      // Joined before item is moved from. It has the form on_get lists, for example ":1.7/Tray".
      const std::string announced = item.service + item.path;
      {
        // The lock covers just the insertion, so it isn't held while waiters are woken and the
        // signal is sent.
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(std::move(item));
      }
      self->changed_.notify_all();
      // No destination is named, so the signal is broadcast to whoever listens on the bus.
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", announced.c_str()), nullptr);
    }
    // RegisterStatusNotifierHost comes straight here: it is acknowledged with an empty reply and
    // nothing is stored.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<TrayHostStandIn*>(data);
    // Tells programs that a tray is there to show their items, though this object draws nothing.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0)
      return g_variant_new_int32(0);
    GVariantBuilder builder;
    // The type is given up front because an array with no elements couldn't have its type worked
    // out, and the list is empty until the first item registers.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const Item& item : self->items_) {
      g_variant_builder_add(&builder, "s", (item.service + item.path).c_str());
    }
    return g_variant_builder_end(&builder);
  }
};

TrayHostStandIn::TrayHostStandIn() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  caller_ = session_connection(&error);
  // Without caller_ the methods that talk to items return nothing or false. The thread is still
  // started, and reports its own result.
  if (caller_ == nullptr) {
    ADD_FAILURE() << "tray stand-in: no session bus: " << (error ? error->message : "");
    if (error != nullptr)
      g_error_free(error);
  }
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // This wait has no time limit. It ends because run() sets ready_ or failure_ on each of its
  // paths, a rule to keep when changing run().
  changed_.wait(lock, [&] { return ready_ || !failure_.empty(); });
  if (!failure_.empty())
    ADD_FAILURE() << "tray stand-in: " << failure_;
}

void TrayHostStandIn::run() {
  // Comes before the registration, since GDBus delivers an object's calls to the context that is
  // the thread's default at that moment.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  GDBusConnection* bus = session_connection(&error);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{&Handlers::on_call, &Handlers::on_get, nullptr, {}};
  guint object = 0;
  guint32 outcome = 0;
  // With no connection, object and outcome stay 0, so the check below reports that case as well,
  // with the connection's error text.
  if (bus != nullptr) {
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                               &vtable, this, nullptr, &error);
    // Asked for after the object is registered, so a program that sees the name appear can
    // register with it at once. An outcome of 1 means the name is owned by this connection.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &outcome);
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (object == 0 || outcome != 1) {
      // The fixed text keeps failure_ from being empty even when there is no error message. The
      // constructor takes an empty failure_ to mean that nothing went wrong.
      failure_ = std::string("couldn't own org.kde.StatusNotifierWatcher: ") +
                 (error != nullptr ? error->message : "");
    } else {
      ready_ = true;
    }
  }
  changed_.notify_all();
  // Read without the lock, which is fine on this thread because it is the one that writes ready_.
  if (ready_)
    g_main_loop_run(loop_);
  if (object != 0)
    g_dbus_connection_unregister_object(bus, object);
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_dbus_node_info_unref(node);
  if (error != nullptr)
    g_error_free(error);
  g_main_context_pop_thread_default(context_);
}

TrayHostStandIn::~TrayHostStandIn() {
  // Queued on the loop's context so that it takes effect even if the thread hasn't entered the
  // loop yet; a direct quit would be lost then. If run() failed and has already returned, the join
  // below doesn't depend on it.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // run() uses the loop and the context until it returns, so they are released after the join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  if (caller_ != nullptr)
    g_object_unref(caller_);
}

// Gives a copy of the first item registered, also when it came before this call. Items are never
// removed, so a later registration doesn't change the answer.
std::optional<TrayHostStandIn::Item> TrayHostStandIn::wait_for_item() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, kWaitLimit, [&] { return !items_.empty(); }))
    return std::nullopt;
  return items_.front();
}

// Asks the program itself, blocking until it replies or GDBus's default timeout passes. A program
// in this same process therefore has to answer from another thread. Nothing is returned both when
// the call fails and when the property isn't text.
std::optional<std::string> TrayHostStandIn::property(const Item& item, const char* name) {
  if (caller_ == nullptr)
    return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      caller_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr)
    return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // Object paths count as text because Menu is one, and menu() and click() read it through here.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    // Copied before value is released, since the returned characters belong to it.
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<std::pair<int, std::string>> TrayHostStandIn::menu(const Item& item) {
  std::vector<std::pair<int, std::string>> entries;
  const auto path = property(item, "Menu");
  if (!path || caller_ == nullptr)
    return entries;
  // Asks for the layout below the root, id 0, with no depth limit (-1) and an empty name list,
  // which stands for all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      caller_, item.service.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr)
    return entries;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // A layout node is an id, its properties and its children. The @ keeps the node whole as a
  // variant instead of unpacking it.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child comes wrapped in a variant and has to be unboxed before its fields can be read.
    // Just the top level is walked, so entries inside submenus aren't listed.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // Starts as TRUE because a menu may leave out properties that have their default value, and a
    // failed lookup leaves the variable alone.
    gboolean visible = TRUE;
    g_variant_lookup(properties, "visible", "b", &visible);
    // Entries without a label, such as separators, are skipped, as are hidden ones. From 1 "Open",
    // 2 a separator and 3 "Quit" with visible false, the result is just 1 and "Open".
    if (g_variant_lookup(properties, "label", "&s", &label) && visible) {
      entries.emplace_back(id, label);
    }
    // label points into properties, so this release has to come after the text was copied into
    // entries.
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// id is one that menu() returned, not a position in its list. True means that the program replied
// to the event, not that the action behind the entry has finished.
bool TrayHostStandIn::click(const Item& item, int id) {
  const auto path = property(item, "Menu");
  if (!path || caller_ == nullptr)
    return false;
  GVariant* reply = g_dbus_connection_call_sync(
      caller_, item.service.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr)
    return false;
  g_variant_unref(reply);
  return true;
}

// Goes to the item's own object, not to its menu, so it works for an item that has no Menu
// property. The two zeros are the screen position. As with click, true just means that a reply
// came.
bool TrayHostStandIn::secondary_activate(const Item& item) {
  if (caller_ == nullptr)
    return false;
  GVariant* reply = g_dbus_connection_call_sync(caller_, item.service.c_str(), item.path.c_str(),
                                                "org.kde.StatusNotifierItem", "SecondaryActivate",
                                                g_variant_new("(ii)", 0, 0), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr)
    return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace glimmerbox_test
