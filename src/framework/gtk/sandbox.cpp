// WebKit runs each web process under bubblewrap with a seccomp filter. Where bubblewrap cannot run (not installed,
// no user namespaces for it), WebKit ends the whole program at its first web process; so the program asks first,
// with the namespaces WebKit asks for, and shows a page of its own instead.
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/view_hooks.hpp"

namespace qel::fw {

namespace {

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  auto nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

}  // namespace

bool GtkBackend::sandbox_turned_off() {
  const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  return off && *off;
}

std::optional<std::string> GtkBackend::sandbox_failure(const std::string& bwrap) {
  if (sandbox_turned_off()) return std::nullopt;
  gchar* path = g_find_program_in_path(bwrap.c_str());
  if (!path) return "bubblewrap (" + bwrap + ") is not installed";
  const gchar* argv[] = {
      path, "--ro-bind", "/",    "/", "--proc", "/proc", "--dev", "/dev", "--unshare-all", "--die-with-parent",
      "--", "true",      nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                nullptr, nullptr, &err, &status, &error);
  std::optional<std::string> why;
  if (!ran) {
    why = std::string(path) + " cannot run: " + (error ? error->message : "unknown error");
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string said = trimmed(err);
    why = said.empty() ? std::string(path) + " failed" : said;
  }
  if (error) g_error_free(error);
  g_free(err);
  g_free(path);
  return why;
}

namespace gtk {

GtkWidget* sandbox_page(const std::string& product, const std::string& cause) {
  const std::string name = product.empty() ? std::string("The program") : product;
  const std::string text =
      name + " cannot show its pages on this computer.\n\n" +
      "Web pages run in a sandbox that keeps them away from your files, and that sandbox cannot start here:\n" + cause +
      "\n\nInstall bubblewrap (the package bubblewrap) and allow it to create user namespaces, then start the "
      "program again.";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_name(label, "qel-sandbox-page");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 32);
  gtk_widget_set_margin_end(label, 32);
  return label;
}

}  // namespace gtk

}  // namespace qel::fw
