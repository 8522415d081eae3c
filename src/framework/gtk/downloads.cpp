#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
  std::string error;                   // why it failed
  std::optional<ClaimedFile> claimed;  // the empty file made for it, until it is written
};

// A download that fails is said on stderr and told to the page that started it, as the event "qel-download-failed"
// with the address and the reason: nothing else of the program shows a download, so it would vanish silently.
void report_failure(WebKitDownload* download, const DownloadState& st) {
  std::fprintf(stderr, "the download of %s failed: %s\n", st.url.c_str(), st.error.c_str());
  std::fflush(stderr);
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return;
  nlohmann::json detail = {{"url", st.url}, {"error", st.error}};
  const std::string script = "window.dispatchEvent(new CustomEvent('qel-download-failed', {detail: " +
                             detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}));";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  const fs::path home = g_get_home_dir();
  const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path proposed = download_destination(fs::path(dl ? dl : home) / (suggested ? suggested : ""), home);
  DownloadEvent ev;
  ev.kind = DownloadEvent::Kind::requested;
  ev.url = st->url;
  ev.path = proposed;
  if (!st->hooks->on_download(ev)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Into the home folder when the chosen folder is not there.
  fs::path dest = download_destination(ev.path.value_or(proposed), home);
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
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer d) {
                     auto* s = static_cast<DownloadState*>(d);
                     s->failed = true;
                     s->error = error && error->message ? error->message : "unknown error";
                   }),
                   st);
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
        if (s->failed) report_failure(dl, *s);
      }),
      st, [](gpointer d, GClosure*) { delete static_cast<DownloadState*>(d); }, GConnectFlags(0));
}

}  // namespace qel::fw::gtk
