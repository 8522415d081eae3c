#pragma once
// What the pieces of the desktop backend share inside it: the hooks a web view carries, and the signal handlers
// that each piece (bridge, navigation policy, downloads, asset scheme) installs.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/gtk/gtk_backend.hpp"

namespace qel::fw::gtk {

// GTK's own window type, by its global name: qel::fw::GtkWindow would hide it inside the namespace.
inline ::GtkWindow* as_gtk_window(void* w) { return static_cast<::GtkWindow*>(w); }

// The handlers and labels of one web view; popups opened by a web view share its handlers.
struct ViewHooks {
  GtkBackend* backend = nullptr;
  std::string window_label;
  std::string webview_label;
  std::function<bool(const std::string&)> on_navigate;
  std::function<NewWindowAnswer(const std::string&)> on_new_window;
  std::function<bool(DownloadEvent&)> on_download;
};

inline constexpr const char* popup_label = "popup";

ViewHooks* hooks_of(WebKitWebView* view);
void attach_hooks(WebKitWebView* view, std::shared_ptr<ViewHooks> hooks);

// GObjects are dropped on the UI thread: an answer may be sent, or abandoned, on any thread.
void unref_on_ui(GtkBackend& backend, gpointer object);
std::string valid_utf8(const std::string& s);

// The bridge (bridge.cpp): page commands and console lines from the web-process extension.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer backend);
// Gives back the places of answers that the view's page will never read (its web process ended or was replaced, the
// view is gone).
void watch_answers(WebKitWebView* view);
// Keeps the address of the document the view committed, against which the bridge checks each call's sender.
void watch_sender(WebKitWebView* view);
// Navigation, new-window and response policy (policy.cpp).
void connect_view(GtkBackend& backend, WebKitWebView* view);
WebKitWebView* open_popup(WebKitWebView* parent, bool show_now);
// The end of a window's web process (web_process.cpp).
void watch_web_process(GtkWindow& window);
// Downloads (downloads.cpp).
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer backend);
// The page-asset protocol (asset_scheme.cpp).
void on_asset_request(WebKitURISchemeRequest* request, gpointer backend);
// The window's page of its own when WebKit's sandbox cannot start (sandbox.cpp).
GtkWidget* sandbox_page(const std::string& product, const std::string& cause);
// Brings a toplevel to the front for a user's action, with its startup id when there is one (present.cpp).
void present_window(GtkWidget* window, const std::string& startup_id);
// The X server time in a startup id "..._TIME<digits>"; 0 (the current time) when it holds none.
std::uint32_t startup_time(const std::string& startup_id);

}  // namespace qel::fw::gtk
