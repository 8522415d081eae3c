#include "framework/gtk/view_hooks.hpp"

#include <glib.h>

namespace qel::fw::gtk {

namespace {
constexpr const char* hooks_key = "qel-hooks";
}  // namespace

ViewHooks* hooks_of(WebKitWebView* view) {
  auto* h = static_cast<std::shared_ptr<ViewHooks>*>(g_object_get_data(G_OBJECT(view), hooks_key));
  return h ? h->get() : nullptr;
}

void attach_hooks(WebKitWebView* view, std::shared_ptr<ViewHooks> hooks) {
  g_object_set_data_full(G_OBJECT(view), hooks_key, new std::shared_ptr<ViewHooks>(std::move(hooks)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<ViewHooks>*>(p); });
}

// GObjects are dropped on the UI thread: an answer may be sent, or abandoned, on any thread.
void unref_on_ui(GtkBackend& backend, gpointer object) {
  backend.dispatch([object] { g_object_unref(object); });
}

std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  char* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace qel::fw::gtk
