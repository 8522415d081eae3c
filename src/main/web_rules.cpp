/*
 * Decides what the page may load in the window, what may open as a popup, and where its downloads
 * land. The text handlers parse the address the web view reports and then call the URL forms.
 * on_navigate and on_new_window both test with is_allowed_url. Whatever they refuse goes to the
 * system opener before the refusal is answered.
 */
#include "main/web_rules.hpp"

#include <algorithm>
#include <filesystem>

#include "context/context.hpp"

namespace qel::app {

namespace fs = std::filesystem;

const std::array<std::string_view, 5> AllowedHosts = {
    context::generated::site_host,
    "qel-web.vercel.app",
    "supabase.co",
    "login.microsoftonline.com",
    "accounts.google.com",
};

namespace {

bool host_matches(std::string_view host, std::string_view row) {
  if (host == row) return true;
  // A sub-domain must end in the row, with a dot just before it. With the row "supabase.co",
  // "x.supabase.co" passes, but "notsupabase.co" fails because the byte before the suffix is 't'.
  return host.size() > row.size() && host.ends_with(row) && host[host.size() - row.size() - 1] == '.';
}

// The opener's failures are dropped: the window stays, and nothing is reported to the page.
void hand_to_system(fw::App& app, const fw::Url& url) { (void)app.opener().open_url(url.href()); }

}  // namespace

bool is_allowed_url(const fw::Url& url) {
  if (url.scheme.empty()) return false;
  if (url.scheme == "https") {
    const std::string host = url.host_text();
    return std::ranges::any_of(AllowedHosts, [&](std::string_view row) { return host_matches(host, row); });
  }
  return std::ranges::find(AllowedSchemes, url.scheme) != AllowedSchemes.end();
}

bool on_navigate(fw::App& app, const fw::Url& url) {
  // Navigation is looser than popups: any https host stays in the window, while on_new_window
  // needs a host from AllowedHosts.
  if (url.scheme == "https") return true;
  if (is_allowed_url(url)) return true;
  hand_to_system(app, url);
  return false;
}

fw::NewWindowAnswer on_new_window(fw::App& app, const fw::Url& url) {
  if (is_allowed_url(url)) return fw::NewWindowAnswer::allow;
  hand_to_system(app, url);
  return fw::NewWindowAnswer::deny;
}

bool on_download(fw::App& app, fw::DownloadEvent& event) {
  // Only the requested stage is steered; any other kind of event passes unchanged.
  if (event.kind != fw::DownloadEvent::Kind::requested) return true;
  auto downloads = app.paths().download_dir();
  if (!downloads) return true;
  fs::path name = event.path ? event.path->filename() : fs::path();
  // "." and ".." name no file: joined to the Downloads folder they would point at it or above it.
  if (name.empty() || name == "." || name == "..") name = "QEL-download";
  event.path = *downloads / name;
  return true;
}

bool on_navigate_text(fw::App& app, const std::string& url) {
  auto parsed = fw::parse_url(url);
  return parsed && on_navigate(app, *parsed);
}

fw::NewWindowAnswer on_new_window_text(fw::App& app, const std::string& url) {
  auto parsed = fw::parse_url(url);
  return parsed ? on_new_window(app, *parsed) : fw::NewWindowAnswer::deny;
}

}  // namespace qel::app
