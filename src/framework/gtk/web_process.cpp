// What a window shows when its page cannot be: a web process that ends without the program asking loads the start
// page again (WebKit starts a new web process for it, with the same extension, invoke key, page scripts and
// handlers, so the page starts as the first one did; replies still held for the ended page go to a closed
// connection and are dropped with their descriptors). A process that keeps ending, and a page that cannot be
// loaded, leave the window on a page of its own that says so, with a button that loads the start page again.
#include <gio/gio.h>

#include <cstdio>

#include "framework/gtk/failure_page.hpp"
#include "framework/gtk/view_hooks.hpp"

namespace qel::fw {

void GtkWindow::load_start_page() {
  if (view_) webkit_web_view_load_uri(view_, spec_.url.c_str());
}

void GtkWindow::web_process_ended(WebProcessEnd why) {
  EndAnswer answer = answer_web_process_end(reload_limit_, why, ReloadLimit::Clock::now(), label());
  std::fprintf(stderr, "%s\n", answer.line.c_str());
  std::fflush(stderr);
  if (answer.reload) {
    load_start_page();
  } else if (why != WebProcessEnd::ended_by_program && view_) {
    unreachable_page_.clear();
    webkit_web_view_load_uri(view_, gtk::failure_page_url(gtk::FailurePage::stopped, spec_.title, spec_.url).c_str());
  }
}

bool GtkWindow::page_load_failed(const std::string& uri, const std::string& why, bool called_off) {
  if (called_off || !view_) return false;
  std::fprintf(stderr, "the page %s of window %s could not be loaded: %s\n", uri.c_str(), label().c_str(), why.c_str());
  std::fflush(stderr);
  unreachable_page_ = gtk::failure_page_url(gtk::FailurePage::unreachable, spec_.title, spec_.url, uri);
  webkit_web_view_load_uri(view_, unreachable_page_.c_str());
  return true;
}

void GtkWindow::network_back() {
  if (!view_ || unreachable_page_.empty()) return;
  const char* shown = webkit_web_view_get_uri(view_);
  if (shown && unreachable_page_ == shown) load_start_page();
}

namespace gtk {

namespace {

WebProcessEnd end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return WebProcessEnd::exceeded_memory_limit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return WebProcessEnd::ended_by_program;
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      return WebProcessEnd::crashed;
  }
}

// A load that was only called off: a newer load replaced it, or its response became a download.
bool called_off(const GError* error) {
  return !error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
         error->domain == WEBKIT_DOWNLOAD_ERROR;
}

}  // namespace

// Popups share the window's web process and are left as they stand: they are the page's, and the page starts anew.
void watch_web_process(GtkWindow& window) {
  g_signal_connect(window.web_view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer w) {
                     static_cast<GtkWindow*>(w)->web_process_ended(end_of(reason));
                   }),
                   &window);
  g_signal_connect(window.web_view(), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer w) -> gboolean {
                     return static_cast<GtkWindow*>(w)->page_load_failed(
                         uri ? uri : "", error && error->message ? error->message : "", called_off(error));
                   }),
                   &window);
  // The network monitor outlives the window: the window's own destruction lets go of it.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  gulong id = g_signal_connect(monitor, "network-changed", G_CALLBACK(+[](GNetworkMonitor*, gboolean up, gpointer w) {
                                 if (up) static_cast<GtkWindow*>(w)->network_back();
                               }),
                               &window);
  struct Watch {
    GNetworkMonitor* monitor;
    gulong id;
  };
  g_signal_connect_data(
      window.widget(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
        auto* watch = static_cast<Watch*>(d);
        if (watch->id) g_signal_handler_disconnect(watch->monitor, watch->id);
        watch->id = 0;
      }),
      new Watch{monitor, id}, [](gpointer d, GClosure*) { delete static_cast<Watch*>(d); }, GConnectFlags(0));
}

}  // namespace gtk

}  // namespace qel::fw
