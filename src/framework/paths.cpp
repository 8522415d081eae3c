#include "framework/paths.hpp"

#include <glib.h>

#include <cstdlib>

namespace qel::fw {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
  return p;
}
std::optional<fs::path> special(GUserDirectory d) {
  const char* v = g_get_user_special_dir(d);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}
}  // namespace

std::optional<fs::path> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return fs::path(text);
}

PathResolver PathResolver::from_environment(std::string identifier) {
  Folders f;
  f.home = env_path("HOME");
  if (!f.home) {
    const char* h = g_get_home_dir();
    if (h && *h) f.home = fs::path(h);
  }
  f.documents = special(G_USER_DIRECTORY_DOCUMENTS);
  f.downloads = special(G_USER_DIRECTORY_DOWNLOAD);
  f.data_home = env_path("XDG_DATA_HOME");
  if (!f.data_home && f.home) f.data_home = *f.home / ".local" / "share";
  return PathResolver(std::move(f), std::move(identifier));
}

namespace {
Result<fs::path> have(const std::optional<fs::path>& p, const char* what) {
  if (p) return *p;
  return fail(std::string("unknown path: ") + what);
}
}  // namespace

Result<fs::path> PathResolver::document_dir() const { return have(folders_.documents, "documents folder"); }
Result<fs::path> PathResolver::download_dir() const { return have(folders_.downloads, "download folder"); }
Result<fs::path> PathResolver::home_dir() const { return have(folders_.home, "home folder"); }
Result<fs::path> PathResolver::app_data_dir() const {
  auto d = have(folders_.data_home, "data folder");
  if (!d) return d;
  return *d / identifier_;
}
Result<fs::path> PathResolver::app_local_data_dir() const { return app_data_dir(); }

}  // namespace qel::fw
