#include "framework/gtk/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "framework/text.hpp"

namespace qel::fw {

namespace {

constexpr const char* bus_name = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
constexpr const char* launch_method = "Launch";
constexpr guint32 do_not_queue = 4;  // RequestName flag: fail at once instead of waiting for the name
constexpr guint32 primary_owner = 1, already_owner = 4;
// A launch whose owner vanished between our RequestName and our call tries to take the name again.
constexpr int claim_attempts = 3;

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

std::string replaced(std::string s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

// The startup id a desktop hands to what it launches: the X11 startup notification id, or on Wayland the
// activation token. Kept only when it can travel: short printable ASCII.
std::string launch_startup_id() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    Launch probe;
    probe.activation = v;
    if (launch_in_bounds(probe)) return v;
  }
  return {};
}

struct Registration {
  SingleInstance::OnLaunch on_launch;
};

// The bus tells who sent a call; a session bus serves one user, but a launch from anyone else is refused anyway.
bool sent_by_this_user(GDBusConnection* conn, const gchar* sender) {
  if (!sender) return false;
  GVariant* r = g_dbus_connection_call_sync(conn, bus_name, bus_path, bus_name, "GetConnectionUnixUser",
                                            g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                            2000, nullptr, nullptr);
  if (!r) return false;
  guint32 uid = 0;
  g_variant_get(r, "(u)", &uid);
  g_variant_unref(r);
  return uid == static_cast<guint32>(::getuid());
}

void on_method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* reg = static_cast<Registration*>(data);
  if (g_strcmp0(method, launch_method) != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(asss)"))) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "a launch is a list of texts and two texts");
    return;
  }
  if (!sent_by_this_user(conn, sender)) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                  "a launch of another user");
    return;
  }
  // Sized before anything is copied out: the texts plus their framing (a terminator and an offset each).
  GVariant* list = g_variant_get_child_value(params, 0);
  const gsize count = g_variant_n_children(list);
  const bool fits = count <= launch_max_args && g_variant_get_size(params) <= launch_max_bytes + (count + 3) * 9 + 64;
  Launch launch;
  if (fits) {
    launch.args.reserve(count);
    for (gsize i = 0; i < count; ++i) {
      GVariant* item = g_variant_get_child_value(list, i);
      gsize len = 0;
      const gchar* s = g_variant_get_string(item, &len);
      launch.args.emplace_back(s, len);
      g_variant_unref(item);
    }
    const gchar* wd = nullptr;
    const gchar* startup = nullptr;
    g_variant_get_child(params, 1, "&s", &wd);
    g_variant_get_child(params, 2, "&s", &startup);
    launch.working_dir = wd;
    launch.activation = startup;
  }
  g_variant_unref(list);
  if (!fits || !launch_in_bounds(launch)) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                                  "the launch is larger than an instance takes");
    return;
  }
  // The later launch may end now; what the running instance does with the data is its own business.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (reg->on_launch) reg->on_launch(std::move(launch));
}

const GDBusInterfaceVTable launch_vtable = {on_method_call, nullptr, nullptr, {}};

[[nodiscard]] Result<SingleInstance::Outcome> run_alone(const std::string& why) {
  std::fprintf(stderr, "single instance: %s; running as the only instance\n", why.c_str());
  return SingleInstance::Outcome::first;
}

}  // namespace

std::string launch_object_path(const std::string& identifier) {
  return "/" + replaced(replaced(identifier, '.', '/'), '-', '_');
}

std::string launch_interface(const std::string& identifier) { return replaced(identifier, '-', '_'); }

GtkSingleInstance::GtkSingleInstance(std::string bus_address)
    : address_(std::move(bus_address)), startup_id_(launch_startup_id()) {}

GtkSingleInstance::~GtkSingleInstance() {
  if (!connection_) return;
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

Result<SingleInstance::Outcome> GtkSingleInstance::claim_impl(const std::string& identifier, const Launch& self,
                                                              OnLaunch on_launch) {
  if (connection_) return fail("the identifier is claimed already");
  const std::string path = launch_object_path(identifier), iface = launch_interface(identifier);
  if (!g_dbus_is_name(identifier.c_str()) || g_dbus_is_unique_name(identifier.c_str()) ||
      !g_variant_is_object_path(path.c_str()) || !g_dbus_is_interface_name(iface.c_str()))
    return run_alone("the identifier \"" + utf8_lossy(identifier) + "\" is not a bus name");

  GError* err = nullptr;
  std::string address = address_;
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!a) return run_alone("no session bus (" + take_error(err) + ")");
    address = a;
    g_free(a);
  }
  // A connection of our own: closing it frees the name, whoever else in the process uses the session bus.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!connection_) return run_alone("no session bus (" + take_error(err) + ")");

  // The object is there before the name, so no launch finds the name without it.
  const std::string xml = "<node><interface name='" + iface + "'><method name='" + launch_method +
                          "'><arg type='as' name='arguments' direction='in'/>"
                          "<arg type='s' name='working_folder' direction='in'/>"
                          "<arg type='s' name='startup_id' direction='in'/></method></interface></node>";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
  if (!node) return fail("launch interface: " + take_error(err));
  auto* reg = new Registration{std::move(on_launch)};
  registration_ = g_dbus_connection_register_object(
      connection_, path.c_str(), node->interfaces[0], &launch_vtable, reg,
      [](gpointer p) { delete static_cast<Registration*>(p); }, &err);
  g_dbus_node_info_unref(node);
  if (!registration_) return fail("launch object: " + take_error(err));

  // What this launch hands over when another instance holds the name: texts must be UTF-8 on the bus.
  Launch out;
  out.args.reserve(self.args.size());
  for (const auto& a : self.args) out.args.push_back(utf8_lossy(a));
  out.working_dir = utf8_lossy(self.working_dir);
  out.activation = self.activation.empty() ? startup_id_ : self.activation;
  if (Launch probe{{}, {}, out.activation}; !launch_in_bounds(probe)) out.activation.clear();

  const int timeout = static_cast<int>(hand_over_timeout.count());
  for (int attempt = 0; attempt < claim_attempts; ++attempt) {
    GVariant* r = g_dbus_connection_call_sync(connection_, bus_name, bus_path, bus_name, "RequestName",
                                              g_variant_new("(su)", identifier.c_str(), do_not_queue),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &err);
    if (!r) return run_alone("the session bus gives no name (" + take_error(err) + ")");
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    if (answer == primary_owner || answer == already_owner) return Outcome::first;

    // Another instance holds the name.
    if (!launch_in_bounds(out)) return fail("this launch is larger than the running instance takes");
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& a : out.args) g_variant_builder_add(&list, "s", a.c_str());
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, identifier.c_str(), path.c_str(), iface.c_str(), launch_method,
                                    g_variant_new("(asss)", &list, out.working_dir.c_str(), out.activation.c_str()),
                                    G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &err);
    if (reply) {
      g_variant_unref(reply);
      return Outcome::handed_over;
    }
    const bool gone = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    std::string why = take_error(err);
    if (!gone) return fail("the running instance did not take this launch: " + why);
  }
  return fail("the running instance did not take this launch: it ended while it was asked");
}

}  // namespace qel::fw
