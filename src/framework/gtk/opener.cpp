/*
 * Opens addresses and files with the desktop's default handler through GIO, and shows an item in
 * the file manager. Paths are made absolute and turned into file: URIs first. An item is shown by
 * the FileManager1 ShowItems call on the session bus; when that fails, the folder holding the item
 * is opened instead. Each GLib error is turned into its message text and freed.
 */
#include "framework/gtk/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include "framework/open_files.hpp"

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

// Frees the GError in every case; the fallback text is used when there is no error or it carries
// no message.
std::string take_error(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// Relative paths resolve against the current directory before conversion, since g_filename_to_uri
// accepts only absolute paths.
Result<std::string> file_uri(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(os_error_text(ec));
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, &err);
  if (!uri) return fail(take_error(err, "invalid path"));
  std::string out(uri);
  g_free(uri);
  return out;
}

// The handler is started with the open-files limit the program was given, not the one it raised for itself.
void give_back_limits(gpointer) { restore_open_files_limit(); }

// The handler is chosen by the URI's scheme or file type. Desktop entries are launched by the "as
// manager" call so that give_back_limits runs in the child before it starts the handler.
Status launch_default(const std::string& uri) {
  GError* err = nullptr;
  GFile* file = g_file_new_for_uri(uri.c_str());
  GAppInfo* app = g_file_query_default_handler(file, nullptr, &err);
  g_object_unref(file);
  if (!app) return fail(take_error(err, "could not open"));
  // A one-element list on the stack; the string stays owned by `uri` and the list lives only for
  // the launch call.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  const gboolean ok = G_IS_DESKTOP_APP_INFO(app) ? g_desktop_app_info_launch_uris_as_manager(
                                                       G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                       give_back_limits, nullptr, nullptr, nullptr, &err)
                                                 : g_app_info_launch_uris(app, &uris, nullptr, &err);
  g_object_unref(app);
  if (!ok) return fail(take_error(err, "could not open"));
  return {};
}

}  // namespace

Status show_items_on_session_bus(const std::string& uri, std::chrono::milliseconds timeout) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return fail(take_error(err, "no session bus"));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  // ShowItems takes the list of URIs and a startup id, left empty here; the reply is waited for up
  // to `timeout` in milliseconds.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &err);
  g_object_unref(bus);
  if (!reply) return fail(take_error(err, "ShowItems failed"));
  g_variant_unref(reply);
  return {};
}

Status GtkOpener::open_url_impl(const std::string& url) { return launch_default(url); }

Status GtkOpener::open_path_impl(const fs::path& path) {
  auto uri = file_uri(path);
  if (!uri) return fail(uri.error());
  return launch_default(*uri);
}

Status GtkOpener::reveal_item_impl(const fs::path& path) {
  struct stat st {};
  // lstat, so a symbolic link is shown itself even when its target is missing.
  if (::lstat(path.c_str(), &st) != 0) return fail("path doesn't exist");
  auto uri = file_uri(path);
  if (!uri) return fail(uri.error());
  if (show_items_on_session_bus(*uri, show_timeout)) return {};
  // No file manager answers on the bus: the folder that holds the item is the next best thing.
  std::error_code ec;
  // For "/" the parent is "/" again, so the root folder itself is opened.
  fs::path folder = fs::absolute(path, ec).parent_path();
  if (ec) return fail(os_error_text(ec));
  return open_path_impl(folder);
}

}  // namespace qel::fw
