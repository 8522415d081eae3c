#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/gtk/protocol.hpp"
#include "framework/gtk/view_hooks.hpp"

namespace qel::fw::gtk {

namespace {

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return uri && *uri ? uri : "about:blank";
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* cd = soup_message_headers_get_one(headers, "Content-Disposition");
  if (!cd) return false;
  std::string v(cd);
  for (auto& c : v) c = static_cast<char>(g_ascii_tolower(c));
  auto start = v.find_first_not_of(" \t");
  return start != std::string::npos && v.compare(start, 10, "attachment") == 0;
}

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  std::string scheme(uri.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

// WebKit tells the program neither which frame a navigation is for nor whose it is. The window's rule (the
// navigation handler) is the main frame's: a frame that the user did not click may load http and https as WebKit
// decides, and about, data and blob, and never hands an address to the system. A user's click hands its address to
// the rule at once, in any frame, as a browser would. Without one, a navigation that the rule would hand to the
// system is let go at first: a sub-frame then fails it quietly (WebKit does not load schemes it does not know) or
// loads its http page, and the main frame's failure reaches the rule (on_load_failed); the extension turns the main
// frame's own request for a plain http page into one that fails, before anything is sent. Letting it go stops what
// the main frame's page was still loading, as any navigation does.
enum class FirstAnswer { ask_rule, let_go, cancel };

FirstAnswer first_answer(const std::string& scheme, bool by_user) {
  if (scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob") return FirstAnswer::ask_rule;
  // Schemes that WebKit loads itself are cancelled at once: let go, a sub-frame would show them.
  if (scheme == "file" || scheme == "resource" || scheme == App::local_scheme || scheme.starts_with("webkit"))
    return FirstAnswer::cancel;
  return by_user ? FirstAnswer::ask_rule : FirstAnswer::let_go;
}

// The main frame's navigation let go above has failed (load-failed is the main frame's alone): the window's rule
// has it now, and the window stays.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* failed, GError*, gpointer) {
  ViewHooks* hooks = hooks_of(view);
  if (!hooks || !failed) return FALSE;
  std::string_view uri(failed);
  const bool handed = uri.starts_with(handoff_prefix);
  if (handed) uri.remove_prefix(std::string_view(handoff_prefix).size());
  if (first_answer(scheme_of(uri), false) != FirstAnswer::let_go) return handed ? TRUE : FALSE;
  if (hooks->on_navigate && !hooks->on_navigate(std::string(uri))) return TRUE;  // no error page: the window stays
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  ViewHooks* hooks = hooks_of(view);
  if (!hooks) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = request_uri(action);
      guint mods = webkit_navigation_action_get_modifiers(action);
      bool new_tab_click =
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          ((mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 || webkit_navigation_action_get_mouse_button(action) == 2);
      if (new_tab_click) {
        // A Ctrl-, Shift- or middle-click asks for a new window, not for this one to move.
        webkit_policy_decision_ignore(decision);
        if (hooks->on_new_window && hooks->on_new_window(uri) == NewWindowAnswer::allow) {
          WebKitWebView* popup = open_popup(view, true);
          webkit_web_view_load_uri(popup, uri.c_str());
        }
        return TRUE;
      }
      switch (first_answer(scheme_of(uri), webkit_navigation_action_is_user_gesture(action))) {
        case FirstAnswer::let_go:
          webkit_policy_decision_use(decision);
          break;
        case FirstAnswer::cancel:
          webkit_policy_decision_ignore(decision);
          break;
        case FirstAnswer::ask_rule:
          if (!hooks->on_navigate || hooks->on_navigate(uri))
            webkit_policy_decision_use(decision);
          else
            webkit_policy_decision_ignore(decision);
          break;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // `create` follows and asks the new-window handler; window.open emits only `create`, so the rule lives there.
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
      // Unless turned into a download here, WebKit drops a response it cannot show without a word.
      if (!webkit_response_policy_decision_is_mime_type_supported(rd) || is_attachment(response))
        webkit_policy_decision_download(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  ViewHooks* hooks = hooks_of(view);
  if (!hooks) return nullptr;
  std::string uri = request_uri(action);
  if (hooks->on_new_window && hooks->on_new_window(uri) != NewWindowAnswer::allow) return nullptr;
  return GTK_WIDGET(open_popup(view, false));
}

}  // namespace

void connect_view(GtkBackend& backend, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &backend);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &backend);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &backend);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &backend);
  watch_answers(view);
  watch_sender(view);
}

// A popup of a web view: its own toplevel, the opener's handlers, no page scripts and no grant (its labels are
// not the window's).
WebKitWebView* open_popup(WebKitWebView* parent, bool show_now) {
  ViewHooks* parent_hooks = hooks_of(parent);
  auto hooks = std::make_shared<ViewHooks>(*parent_hooks);
  hooks->window_label = popup_label;
  hooks->webview_label = popup_label;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", parent, nullptr));
  attach_hooks(view, hooks);
  if (auto* cb = g_object_get_data(G_OBJECT(parent), "qel-console"))
    g_object_set_data(G_OBJECT(view), "qel-console", cb);  // the backend owns it
  connect_view(*hooks->backend, view);
  hooks->backend->prepare_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(as_gtk_window(window), 800, 640);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  if (show_now) {
    gtk_widget_show_all(window);
  } else {
    g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer w) {
                       GdkRectangle geometry{};
                       webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &geometry);
                       if (geometry.width > 0 && geometry.height > 0)
                         gtk_window_resize(as_gtk_window(w), geometry.width, geometry.height);
                       gtk_widget_show_all(GTK_WIDGET(w));
                     }),
                     window);
  }
  return view;
}

}  // namespace qel::fw::gtk
