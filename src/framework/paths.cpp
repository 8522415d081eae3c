/*
 * Resolves the per-user folders the program uses. from_environment takes HOME (else GLib's home
 * folder) and the XDG base variables, falls back to the usual folders under home, and notes where
 * user-dirs.dirs lives. The documents and downloads folders are looked up in that file on each
 * call through user_dir_from, which splits its text into lines and has line_value parse each one.
 * The app folders join the identifier onto the data or cache base. Every answer is a Result whose
 * error names the folder that could not be found.
 */
#include "framework/paths.hpp"

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qel::fw {

namespace fs = std::filesystem;

namespace {
// A variable that is unset or empty counts as absent, the same as a relative one.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
  return p;
}
// The user-dirs file's value for `key`, read now; none when the file or the line is missing.
std::optional<fs::path> read_user_dir(const fs::path& file, std::string_view key, const std::optional<fs::path>& home) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The whole file is read at once and then parsed as text, so a file without a final newline
  // still yields its last line.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return user_dir_from(text, key, home);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// One line's value for `key`, by the format that xdg-user-dirs writes and GLib reads.
std::optional<fs::path> line_value(std::string_view line, std::string_view key, const std::optional<fs::path>& home) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  // The key must open the line after blanks and be followed by blanks and '='. A longer name such
  // as XDG_DOCUMENTS_DIRX therefore fails at the '=' test below.
  if (line.substr(i, key.size()) != key) return std::nullopt;
  i += key.size();
  while (i < line.size() && blank(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && blank(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  std::string value;
  bool closed = false;
  for (; i < line.size(); ++i) {
    // A backslash takes the next character as it is, so \" adds a quote and does not close the
    // value. A backslash as the last character is kept as itself, and since no quote follows it
    // the line gives none.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;
  std::optional<fs::path> out;
  constexpr std::string_view home_var = "$HOME";
  // With home /home/u, "$HOME/Documents" leaves rest "/Documents", whose relative part joins to
  // /home/u/Documents. A bare "$HOME" joins an empty part, giving "/home/u/", which the loop below
  // trims. "$HOMEX" matches neither branch and gives none.
  if (value == home_var || value.starts_with("$HOME/")) {
    if (!home) return std::nullopt;
    auto rest = path_from_text(std::string_view(value).substr(home_var.size()));
    if (!rest) return std::nullopt;
    out = *home / rest->relative_path();
  } else if (value.starts_with('/')) {
    out = path_from_text(value);
  }
  if (!out) return std::nullopt;
  // "$HOME/Documents/" names the same folder as "$HOME/Documents".
  while (out->native().size() > 1 && out->native().ends_with('/'))
    out = fs::path(out->native().substr(0, out->native().size() - 1));
  return out;
}

}  // namespace

std::optional<fs::path> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return fs::path(text);
}

std::optional<fs::path> user_dir_from(std::string_view text, std::string_view key,
                                      const std::optional<fs::path>& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto v = line_value(line, key, home)) found = std::move(v);  // the last line wins
  }
  return found;
}

PathResolver PathResolver::from_environment(std::string identifier) {
  Folders f;
  f.home = env_path("HOME");
  // If HOME is absent or relative, GLib's home folder is used, and an empty answer leaves home
  // unknown.
  if (!f.home) {
    const char* h = g_get_home_dir();
    if (h && *h) f.home = fs::path(h);
  }
  auto config_home = env_path("XDG_CONFIG_HOME");
  if (!config_home && f.home) config_home = *f.home / ".config";
  // user_dirs is set only when a config folder is known. Otherwise documents and downloads fall to
  // their own fields, which this function never fills, so they fail as unknown.
  if (config_home) f.user_dirs = *config_home / "user-dirs.dirs";
  f.data_home = env_path("XDG_DATA_HOME");
  if (!f.data_home && f.home) f.data_home = *f.home / ".local" / "share";
  f.cache_home = env_path("XDG_CACHE_HOME");
  if (!f.cache_home && f.home) f.cache_home = *f.home / ".cache";
  return PathResolver(std::move(f), std::move(identifier));
}

namespace {
Result<fs::path> have(const std::optional<fs::path>& p, const char* what) {
  if (p) return *p;
  return fail(std::string("unknown path: ") + what);
}
}  // namespace

Result<fs::path> PathResolver::document_dir() const {
  // A missing file or key is an error here; there is no fallback to folders_.documents.
  if (folders_.user_dirs)
    return have(read_user_dir(*folders_.user_dirs, "XDG_DOCUMENTS_DIR", folders_.home), "documents folder");
  return have(folders_.documents, "documents folder");
}
Result<fs::path> PathResolver::download_dir() const {
  if (folders_.user_dirs)
    return have(read_user_dir(*folders_.user_dirs, "XDG_DOWNLOAD_DIR", folders_.home), "download folder");
  return have(folders_.downloads, "download folder");
}
Result<fs::path> PathResolver::home_dir() const { return have(folders_.home, "home folder"); }
Result<fs::path> PathResolver::app_data_dir() const {
  auto d = have(folders_.data_home, "data folder");
  if (!d) return d;
  return *d / identifier_;
}
Result<fs::path> PathResolver::app_local_data_dir() const { return app_data_dir(); }
Result<fs::path> PathResolver::app_cache_dir() const {
  auto d = have(folders_.cache_home, "cache folder");
  if (!d) return d;
  return *d / identifier_;
}

}  // namespace qel::fw
