#include <glib.h>

#include <filesystem>
#include <optional>

#include "framework/gtk/download_name.hpp"
#include "framework/gtk/view_hooks.hpp"

namespace qel::fw::gtk {

namespace fs = std::filesystem;

namespace {

// Downloads: the proposed destination is the user's download folder joined with the server's file name; the
// handler may replace it.
std::optional<fs::path> path_of_destination(const char* destination) {
  if (!destination) return std::nullopt;
  if (g_str_has_prefix(destination, "file:")) {
    char* p = g_filename_from_uri(destination, nullptr, nullptr);
    if (!p) return std::nullopt;
    fs::path out(p);
    g_free(p);
    return out;
  }
  return fs::path(destination);
}

struct DownloadState {
  std::shared_ptr<ViewHooks> hooks;
  std::string url;
  bool failed = false;
  std::optional<ClaimedFile> claimed;  // the empty file made for it, until it is written
};

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path proposed = fs::path(dl ? dl : g_get_home_dir()) / (suggested ? suggested : "");
  DownloadEvent ev;
  ev.kind = DownloadEvent::Kind::requested;
  ev.url = st->url;
  ev.path = proposed;
  if (!st->hooks->on_download(ev)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  fs::path dest = ev.path.value_or(proposed);
  // Never over a file that is there: the next free name, claimed now, and only that claimed file is overwritten.
  // When none can be claimed the download keeps its name and WebKit, not allowed to overwrite, fails it.
  if (auto claim = claim_download_file(dest)) {
    dest = claim->path;
    st->claimed = std::move(*claim);
    webkit_download_set_allow_overwrite(download, TRUE);
  }
  char* uri = g_filename_to_uri(dest.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  ViewHooks* hooks = view ? hooks_of(view) : nullptr;
  if (!hooks || !hooks->on_download) return;
  auto* st = new DownloadState;
  st->hooks = std::make_shared<ViewHooks>(*hooks);
  WebKitURIRequest* req = webkit_download_get_request(download);
  st->url = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), st);
  g_signal_connect(
      download, "failed",
      G_CALLBACK(+[](WebKitDownload*, GError*, gpointer d) { static_cast<DownloadState*>(d)->failed = true; }), st);
  g_signal_connect_data(
      download, "finished", G_CALLBACK(+[](WebKitDownload* dl, gpointer d) {
        auto* s = static_cast<DownloadState*>(d);
        DownloadEvent ev;
        ev.kind = DownloadEvent::Kind::finished;
        ev.url = s->url;
        ev.path = path_of_destination(webkit_download_get_destination(dl));
        ev.success = !s->failed;
        if (s->failed && s->claimed) release_download_file(*s->claimed);
        s->hooks->on_download(ev);
      }),
      st, [](gpointer d, GClosure*) { delete static_cast<DownloadState*>(d); }, GConnectFlags(0));
}

}  // namespace qel::fw::gtk
