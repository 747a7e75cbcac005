/*
 * Asks udisks2 over the system bus to open block devices for reading and to set up or delete loop
 * devices. Each operation takes a reference to one shared connection; those given a device node
 * first have udisks2 resolve it to an object path, then call a method on that object. Descriptors
 * travel beside the message in a list, and the message carries only an index into it. GLib results
 * sit in small owning boxes, so early returns release them, and failures come back as
 * BrokerFailure values. Calls block the calling thread, without a time limit when the user may be
 * asked.
 */
#include "platform/linux/udisks_client.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <climits>
#include <mutex>
#include <utility>

namespace kd::platform::linux_broker {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr int kQuietTimeoutMs = 25'000;

// Owners of GLib values, released when they go away.
struct ErrorBox {
  // GLib wants an empty error slot for each call, which is why functions making several calls use
  // a new box for each.
  GError* e = nullptr;
  ~ErrorBox() {
    if (e) g_error_free(e);
  }
  std::string text() {
    if (!e) return "unknown error";
    // Removes the "GDBus.Error:name:" prefix GDBus puts before a remote message, leaving text fit
    // to show.
    g_dbus_error_strip_remote_error(e);
    return e->message ? e->message : "unknown error";
  }
};
// Takes over a reference the caller already holds, without adding one. Moving empties the source,
// so the reference is dropped once.
template <class T>
struct ObjectBox {
  T* p = nullptr;
  explicit ObjectBox(T* v = nullptr) : p(v) {}
  ObjectBox(ObjectBox&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ObjectBox(const ObjectBox&) = delete;
  ObjectBox& operator=(const ObjectBox&) = delete;
  ~ObjectBox() {
    if (p) g_object_unref(p);
  }
};
// Owns one reference to a variant. Strings read from it with "&" formats point into its memory and
// are valid only while the box lives.
struct VariantBox {
  GVariant* v = nullptr;
  ~VariantBox() {
    if (v) g_variant_unref(v);
  }
};

// The system bus, one connection for the process.  Its own connection (not
// GIO's shared one), so that the bus going away never ends the process.
GDBusConnection* system_bus(std::string* why) {
  static std::mutex mu;
  static GDBusConnection* conn = nullptr;
  // Held while connecting too, so threads arriving together share one connection instead of each
  // opening their own.
  std::lock_guard lock(mu);
  // A closed connection cannot be revived; dropping it makes the next step open a new one, so a
  // bus restart costs no more than the calls in flight.
  if (conn && g_dbus_connection_is_closed(conn)) {
    g_object_unref(conn);
    conn = nullptr;
  }
  if (!conn) {
    ErrorBox err;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.e);
    if (!address) {
      *why = "no system bus: " + err.text();
      return nullptr;
    }
    conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e);
    g_free(address);
    if (!conn) {
      *why = "no system bus: " + err.text();
      return nullptr;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
  }
  // The caller gets a reference of its own and must release it. A call in progress thus keeps its
  // connection even if another thread replaces the static one.
  return G_DBUS_CONNECTION(g_object_ref(conn));
}

BrokerFailure unavailable(std::string text) { return BrokerFailure{true, false, std::move(text)}; }
BrokerFailure failed(std::string text) { return BrokerFailure{false, false, "udisks2: " + std::move(text)}; }

// The options every call carries: whether the broker may ask the user.
void add_auth_option(GVariantBuilder* b, bool interactive) {
  // The option is the negation of the argument: interactive true sends false. The value must be a
  // boolean variant inside the "a{sv}" dictionary.
  g_variant_builder_add(b, "{sv}", "auth.no_user_interaction", g_variant_new_boolean(!interactive));
}

// Interactive calls also set the flag on the D-Bus message itself, beside the option in the
// dictionary.
GDBusCallFlags call_flags(bool interactive) {
  return interactive ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION : G_DBUS_CALL_FLAGS_NONE;
}

// A user typing a password may take long; nothing else should.
int call_timeout(bool interactive) { return interactive ? G_MAXINT : kQuietTimeoutMs; }

// The object udisks2 keeps for a block device node.
Expected<std::string, BrokerFailure> block_object(GDBusConnection* bus, const std::string& node) {
  // ResolveDevice takes a dictionary describing the device and one of options, here empty.
  // g_variant_new consumes both builders, so they need no clearing afterwards.
  GVariantBuilder spec;
  g_variant_builder_init(&spec, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&spec, "{sv}", "path", g_variant_new_string(node.c_str()));
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  ErrorBox err;
  VariantBox reply{g_dbus_connection_call_sync(bus, kService, kManagerPath, "org.freedesktop.UDisks2.Manager",
                                               "ResolveDevice", g_variant_new("(a{sv}a{sv})", &spec, &none),
                                               G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, kQuietTimeoutMs,
                                               nullptr, &err.e)};
  if (!reply.v) return unexpected(failed("cannot resolve " + node + ": " + err.text()));
  GVariantIter* it = nullptr;
  g_variant_get(reply.v, "(ao)", &it);
  const gchar* path = nullptr;
  std::string first;
  // The paths are borrowed from the reply, so the first is copied into a string; further matches
  // are passed over. The iterator itself was allocated by g_variant_get and has to be freed.
  while (g_variant_iter_next(it, "&o", &path)) {
    if (first.empty()) first = path;
  }
  g_variant_iter_free(it);
  if (first.empty()) {
    // An empty answer is a successful call that matched nothing, so it sets unknown_device, unlike
    // the failed call above.
    return unexpected(BrokerFailure{false, true, "udisks2 does not know " + node});
  }
  return first;
}

// The system bus and udisks2's object for a node, for a call on it.
struct BlockTarget {
  // Holds the connection's reference for as long as the object path is needed for a call.
  ObjectBox<GDBusConnection> bus;
  std::string object;
};
Expected<BlockTarget, BrokerFailure> block_target(const std::string& node) {
  std::string why;
  ObjectBox<GDBusConnection> bus{system_bus(&why)};
  if (!bus.p) return unexpected(unavailable(why));
  KD_TRY_ASSIGN(std::string object, block_object(bus.p, node));
  return BlockTarget{std::move(bus), std::move(object)};
}

// Call options: whether the broker may ask the user, and nothing else yet.
void init_options(GVariantBuilder* b, bool interactive) {
  g_variant_builder_init(b, G_VARIANT_TYPE("a{sv}"));
  add_auth_option(b, interactive);
}

}  // namespace

// Asks the bus daemon first whether the name has an owner, then whether it is among the names the
// bus can start. Failing to connect or to get an answer counts as not available.
bool system_service_available(const char* name) {
  std::string why;
  ObjectBox<GDBusConnection> bus{system_bus(&why)};
  if (!bus.p) return false;
  ErrorBox err;
  VariantBox owner{g_dbus_connection_call_sync(bus.p, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kQuietTimeoutMs,
                                               nullptr, &err.e)};
  if (!owner.v) return false;
  gboolean has = FALSE;
  g_variant_get(owner.v, "(b)", &has);
  if (has) return true;
  ErrorBox err2;
  VariantBox names{g_dbus_connection_call_sync(bus.p, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kQuietTimeoutMs,
                                               nullptr, &err2.e)};
  if (!names.v) return false;
  GVariantIter* it = nullptr;
  g_variant_get(names.v, "(as)", &it);
  const gchar* listed = nullptr;
  bool found = false;
  while (g_variant_iter_next(it, "&s", &listed)) {
    if (std::string_view(listed) == name) found = true;
  }
  g_variant_iter_free(it);
  return found;
}

bool udisks_available() { return system_service_available(kService); }

Expected<UniqueFd, BrokerFailure> udisks_open_device(const std::string& node, bool direct, bool interactive) {
  KD_TRY_ASSIGN(BlockTarget target, block_target(node));
  GDBusConnection* bus = target.bus.p;
  const std::string& object = target.object;
  GVariantBuilder opts;
  init_options(&opts, interactive);
  // The mode "r" is passed separately; this option only adds open flags, as a 32-bit integer.
  if (direct) g_variant_builder_add(&opts, "{sv}", "flags", g_variant_new_int32(O_DIRECT));
  ErrorBox err;
  GUnixFDList* fds_raw = nullptr;
  VariantBox reply{g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kService, object.c_str(), "org.freedesktop.UDisks2.Block", "OpenDevice",
      g_variant_new("(sa{sv})", "r", &opts), G_VARIANT_TYPE("(h)"), call_flags(interactive),
      call_timeout(interactive), nullptr, &fds_raw, nullptr, &err.e)};
  // Taken over before the reply is checked, so the list is released on the failure paths too.
  ObjectBox<GUnixFDList> fds{fds_raw};
  if (!reply.v) return unexpected(failed(err.text()));
  // The "h" value is a position in the descriptor list, not a descriptor: 0 means the first one
  // received. It is checked against the list length before use.
  gint32 index = -1;
  g_variant_get(reply.v, "(h)", &index);
  if (!fds.p || index < 0 || index >= g_unix_fd_list_get_length(fds.p)) {
    return unexpected(failed("OpenDevice gave no descriptor"));
  }
  ErrorBox err2;
  UniqueFd fd(g_unix_fd_list_get(fds.p, index, &err2.e));  // a copy, close-on-exec
  if (!fd) return unexpected(failed(err2.text()));
  // Only ever used for reading: a descriptor open for writing is refused.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || (fl & O_ACCMODE) != O_RDONLY) return unexpected(failed("OpenDevice gave a descriptor open for writing"));
  return fd;
}

// Two steps: LoopSetup returns an object path, then that object's Device property gives the node.
// The image descriptor stays the caller's.
Expected<std::string, BrokerFailure> udisks_loop_setup(int image_fd, bool interactive) {
  std::string why;
  ObjectBox<GDBusConnection> bus{system_bus(&why)};
  if (!bus.p) return unexpected(unavailable(why));
  ObjectBox<GUnixFDList> in{g_unix_fd_list_new()};
  ErrorBox err;
  // The list duplicates the descriptor and returns its position, which is what the message
  // carries.
  const gint index = g_unix_fd_list_append(in.p, image_fd, &err.e);
  if (index < 0) return unexpected(failed(err.text()));
  GVariantBuilder opts;
  init_options(&opts, interactive);
  g_variant_builder_add(&opts, "{sv}", "read-only", g_variant_new_boolean(TRUE));
  ErrorBox err2;
  VariantBox reply{g_dbus_connection_call_with_unix_fd_list_sync(
      bus.p, kService, kManagerPath, "org.freedesktop.UDisks2.Manager", "LoopSetup",
      g_variant_new("(ha{sv})", index, &opts), G_VARIANT_TYPE("(o)"), call_flags(interactive),
      call_timeout(interactive), in.p, nullptr, nullptr, &err2.e)};
  if (!reply.v) return unexpected(failed(err2.text()));
  // Points into reply, which therefore has to live until the property call below has been made.
  const gchar* object = nullptr;
  g_variant_get(reply.v, "(&o)", &object);

  ErrorBox err3;
  VariantBox prop{g_dbus_connection_call_sync(bus.p, kService, object, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.freedesktop.UDisks2.Block", "Device"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kQuietTimeoutMs, nullptr,
                                              &err3.e)};
  if (!prop.v) return unexpected(failed("the new loop device has no node: " + err3.text()));
  // Unpacking "(v)" gives a new reference to the inner value, so it gets a box of its own.
  VariantBox value;
  g_variant_get(prop.v, "(v)", &value.v);
  // The property is a byte array, not a D-Bus string, since paths need not be UTF-8. The type is
  // checked first because g_variant_get_bytestring requires it.
  if (!g_variant_is_of_type(value.v, G_VARIANT_TYPE_BYTESTRING)) {
    return unexpected(failed("the new loop device has no node"));
  }
  std::string node = g_variant_get_bytestring(value.v);
  if (node.empty() || node[0] != '/') return unexpected(failed("the new loop device has no node"));
  return node;
}

Expected<void, BrokerFailure> udisks_loop_delete(const std::string& node) {
  KD_TRY_ASSIGN(BlockTarget target, block_target(node));
  GVariantBuilder opts;
  // Deletion never asks the user: if authorization is needed, the call fails and the caller gets
  // the error text.
  init_options(&opts, false);
  ErrorBox err;
  VariantBox reply{g_dbus_connection_call_sync(target.bus.p, kService, target.object.c_str(), "org.freedesktop.UDisks2.Loop", "Delete",
                                               g_variant_new("(a{sv})", &opts), G_VARIANT_TYPE("()"),
                                               G_DBUS_CALL_FLAGS_NONE, kQuietTimeoutMs, nullptr, &err.e)};
  if (!reply.v) return unexpected(failed(err.text()));
  return {};
}

}  // namespace kd::platform::linux_broker
