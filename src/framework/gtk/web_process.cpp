// A window whose web process ends without the program asking loads its start page again: WebKit starts a new web
// process for it, with the same extension, invoke key, page scripts and handlers, so the page starts as the first
// one did. Replies still held for the ended page go to a closed connection and are dropped with their descriptors.
#include <cstdio>

#include "framework/gtk/view_hooks.hpp"

namespace qel::fw {

void GtkWindow::load_start_page() {
  if (view_) webkit_web_view_load_uri(view_, spec_.url.c_str());
}

void GtkWindow::web_process_ended(WebProcessEnd why) {
  EndAnswer answer = answer_web_process_end(reload_limit_, why, ReloadLimit::Clock::now(), label());
  std::fprintf(stderr, "%s\n", answer.line.c_str());
  std::fflush(stderr);
  if (answer.reload) load_start_page();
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

}  // namespace

// Popups share the window's web process and are left as they stand: they are the page's, and the page starts anew.
void watch_web_process(GtkWindow& window) {
  g_signal_connect(window.web_view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer w) {
                     static_cast<GtkWindow*>(w)->web_process_ended(end_of(reason));
                   }),
                   &window);
}

}  // namespace gtk

}  // namespace qel::fw
