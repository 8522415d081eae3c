#include "framework/gtk/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "framework/launch_message.hpp"
#include "framework/text.hpp"

namespace qel::fw {

namespace {

constexpr const char* bus_name = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
constexpr const char* launch_method = "Launch";
constexpr const char* launch_part_method = "LaunchPart";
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

// The owner left the bus between two of our calls: the name may be free now.
bool owner_gone(const GError* err) {
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The arguments a later launch sent ahead in parts, until the message that ends it.
struct PendingLaunch {
  std::vector<std::string> args;
  std::size_t held = 0;  // what they count against launch_total_max_bytes
  guint watch = 0;       // the bus's word when the sender leaves
};

struct Registration {
  SingleInstance::OnLaunch on_launch;
  GDBusConnection* connection = nullptr;
  // By the sender's unique name; all of them together hold at most launch_total_max_bytes.
  std::map<std::string, PendingLaunch, std::less<>> pending;
  std::size_t held = 0;

  void drop(const std::string& sender) {
    auto it = pending.find(sender);
    if (it == pending.end()) return;
    held -= it->second.held;
    if (it->second.watch) g_dbus_connection_signal_unsubscribe(connection, it->second.watch);
    pending.erase(it);
  }
  Registration(SingleInstance::OnLaunch f, GDBusConnection* c)
      : on_launch(std::move(f)), connection(G_DBUS_CONNECTION(g_object_ref(c))) {}
  ~Registration() {
    while (!pending.empty()) drop(pending.begin()->first);
    g_object_unref(connection);
  }
};

// A sender that leaves the bus before its launch ends gives back what its parts held.
void watch_sender(Registration& reg, const std::string& sender) {
  struct Watch {
    Registration* reg;
    std::string sender;
  };
  reg.pending[sender].watch = g_dbus_connection_signal_subscribe(
      reg.connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      sender.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (new_owner && !*new_owner) w->reg->drop(w->sender);
      },
      new Watch{&reg, sender}, [](gpointer p) { delete static_cast<Watch*>(p); });
}

// The user a connection on the bus runs as, by its unique name; none when the bus does not say.
std::optional<guint32> unix_user_of(GDBusConnection* conn, const gchar* unique_name, GError** err) {
  GVariant* r = g_dbus_connection_call_sync(conn, bus_name, bus_path, bus_name, "GetConnectionUnixUser",
                                            g_variant_new("(s)", unique_name), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, err);
  if (!r) return std::nullopt;
  guint32 uid = 0;
  g_variant_get(r, "(u)", &uid);
  g_variant_unref(r);
  return uid;
}

// The bus tells who sent a call; a session bus serves one user, but a launch from anyone else is refused anyway.
bool sent_by_this_user(GDBusConnection* conn, const gchar* sender) {
  if (!sender) return false;
  auto uid = unix_user_of(conn, sender, nullptr);
  return uid && *uid == static_cast<guint32>(::getuid());
}

struct Owner {
  std::string name;  // its unique name on the bus
  guint32 uid = 0;
};

// Who holds the identifier now; none when its owner left the bus while it was asked.
Result<std::optional<Owner>> owner_of(GDBusConnection* conn, const std::string& identifier, int timeout) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, bus_name, bus_path, bus_name, "GetNameOwner",
                                            g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &err);
  Owner owner;
  if (r) {
    const gchar* name = nullptr;
    g_variant_get(r, "(&s)", &name);
    owner.name = name;
    g_variant_unref(r);
    if (auto uid = unix_user_of(conn, owner.name.c_str(), &err)) {
      owner.uid = *uid;
      return owner;
    }
  }
  if (owner_gone(err)) {
    g_error_free(err);
    return std::optional<Owner>{};
  }
  return fail(take_error(err));
}

void refuse_size(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                                "the launch is larger than an instance takes");
}

void on_method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* reg = static_cast<Registration*>(data);
  const bool part = g_strcmp0(method, launch_part_method) == 0;
  if (part ? !g_variant_is_of_type(params, G_VARIANT_TYPE(launch_part_type))
           : g_strcmp0(method, launch_method) != 0 ||
                 !g_variant_is_of_type(params, G_VARIANT_TYPE(launch_message_type))) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "a launch is a list of byte strings, a byte string and a text");
    return;
  }
  if (!sent_by_this_user(conn, sender)) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                  "a launch of another user");
    return;
  }
  const std::string from = sender;
  if (part) {
    auto args = decode_launch_part(params);
    const std::size_t more = args ? launch_held_bytes(*args) : 0;
    if (!args || reg->held + more > launch_total_max_bytes) {
      // The whole launch is refused: its later parts would make no sense without this one.
      reg->drop(from);
      refuse_size(invocation);
      return;
    }
    if (!reg->pending.contains(from)) watch_sender(*reg, from);
    PendingLaunch& p = reg->pending[from];
    p.args.insert(p.args.end(), std::make_move_iterator(args->begin()), std::make_move_iterator(args->end()));
    p.held += more;
    reg->held += more;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  std::optional<Launch> launch = decode_launch(params);
  if (launch) {
    if (auto it = reg->pending.find(from); it != reg->pending.end()) {
      // The parts sent ahead come first, in the order they came.
      std::vector<std::string> args = std::move(it->second.args);
      args.insert(args.end(), std::make_move_iterator(launch->args.begin()),
                  std::make_move_iterator(launch->args.end()));
      launch->args = std::move(args);
      reg->drop(from);
      if (!launch_total_in_bounds(*launch)) launch.reset();
    }
  }
  if (!launch) {
    refuse_size(invocation);
    return;
  }
  // The later launch may end now; what the running instance does with the data is its own business.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (reg->on_launch) reg->on_launch(std::move(*launch));
}

const GDBusInterfaceVTable launch_vtable = {on_method_call, nullptr, nullptr, {}};

[[nodiscard]] Result<SingleInstance::Outcome> run_alone(const std::string& why) {
  std::fprintf(stderr, "single instance: %s, so this instance runs alone\n", why.c_str());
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
    // GLib's reason here is its failed attempt to start a bus of its own: nothing the user asked about.
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!a) {
      g_clear_error(&err);
      return run_alone("no session bus");
    }
    address = a;
    g_free(a);
  }
  // A connection of our own: closing it frees the name, whoever else in the process uses the session bus.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!connection_) return run_alone("the session bus cannot be reached (" + take_error(err) + ")");

  // The object is there before the name, so no launch finds the name without it.
  const std::string xml = "<node><interface name='" + iface + "'><method name='" + launch_method +
                          "'><arg type='aay' name='arguments' direction='in'/>"
                          "<arg type='ay' name='working_folder' direction='in'/>"
                          "<arg type='s' name='startup_id' direction='in'/></method>"
                          "<method name='" +
                          launch_part_method +
                          "'><arg type='aay' name='arguments' direction='in'/></method></interface></node>";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
  if (!node) return fail("launch interface: " + take_error(err));
  auto* reg = new Registration(std::move(on_launch), connection_);
  registration_ = g_dbus_connection_register_object(
      connection_, path.c_str(), node->interfaces[0], &launch_vtable, reg,
      [](gpointer p) { delete static_cast<Registration*>(p); }, &err);
  g_dbus_node_info_unref(node);
  if (!registration_) return fail("launch object: " + take_error(err));

  // What this launch hands over when another instance holds the name: arguments and folder as they are.
  Launch out{self.args, self.working_dir, {}};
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

    // Another instance holds the name. Its files go only to an instance of this user: the call goes to the
    // owner's unique name, so the instance asked is the one checked, even if the name changes hands meanwhile.
    auto ends = launch_total_in_bounds(out) ? launch_part_ends(out) : std::nullopt;
    if (!ends) return fail("this launch is larger than the running instance takes");
    auto owner = owner_of(connection_, identifier, timeout);
    if (!owner) return fail("the running instance did not take this launch: " + owner.error());
    if (!*owner) continue;  // it left the bus: the name may be free now
    if ((*owner)->uid != static_cast<guint32>(::getuid()))
      return fail("the running instance belongs to another user, so this launch was not handed over");
    // A launch too large for one message goes in parts, in order, on this one connection: the owner joins them by
    // their sender, and the last message, with the folder, ends the launch.
    auto call = [&](const char* method, GVariant* params) {
      GVariant* reply =
          g_dbus_connection_call_sync(connection_, (*owner)->name.c_str(), path.c_str(), iface.c_str(), method, params,
                                      G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &err);
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    };
    const std::span<const std::string> all(out.args);
    std::size_t from = 0;
    bool sent = true;
    for (std::size_t end : *ends) {
      if (!(sent = call(launch_part_method, encode_launch_part(all.subspan(from, end - from))))) break;
      from = end;
    }
    if (sent) {
      Launch last{{all.begin() + static_cast<std::ptrdiff_t>(from), all.end()}, out.working_dir, out.activation};
      if (call(launch_method, encode_launch(last))) return Outcome::handed_over;
    }
    const bool gone = owner_gone(err);
    std::string why = take_error(err);
    if (!gone) return fail("the running instance did not take this launch: " + why);
  }
  return fail("the running instance did not take this launch: it ended while it was asked");
}

}  // namespace qel::fw
