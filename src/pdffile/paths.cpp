/*
 * Splits a path's own bytes into a root flag and its non-empty names, and builds from that split
 * the textual equality, lookup keys, name parts, parent and extension helpers, with no file system
 * access. The stat-based helpers add existence, kind, identity and modification time. The three
 * cursors keep their position between calls and hand out one accepted item per call. Each cursor
 * moves its position past an item before testing it, so a rejected item is never read again.
 */
#include "pdffile/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "documents/files.hpp"
#include "framework/paths.hpp"
#include "framework/text.hpp"

namespace qel::pdffile {

namespace {

// The names are views into the string of the path given to split, so a Components value is only
// usable while that path lives.
struct Components {
  bool root = false;
  std::vector<std::string_view> names;  // may start with "."; never holds empty names
};

// Examples: "/a//./b/" gives root with {a, b}; "./x/." gives {".", "x"}; "" gives no root and no
// names. ".." is always kept, because nothing here resolves it.
Components split(const fs::path& p) {
  const std::string& s = p.native();
  Components c;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    c.root = true;
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view name(s.data() + i, j - i);
    // A leading "." of a relative path is kept; every other "." is noise.
    if (!name.empty() && !(name == "." && (c.root || !c.names.empty()))) c.names.push_back(name);
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return c;
}

// None for an empty or root-only path, or one ending in "." or "..".
std::optional<std::string_view> last_normal(const Components& c) {
  if (c.names.empty()) return std::nullopt;
  std::string_view last = c.names.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

std::string lossy_text(std::string_view bytes) { return fw::utf8_lossy(bytes); }

bool valid_utf8(std::string_view bytes) { return fw::is_valid_utf8(bytes); }

// Uses root-locale lower-casing, not a locale's collation, so the order is by code point bytes of
// the lowered name.
std::string sort_key(const fs::path& p) {
  std::string name = file_name_text(p);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Purely textual: "a/../b" and "b" differ even though they name the same file.
bool paths_equal(const fs::path& a, const fs::path& b) {
  Components x = split(a), y = split(b);
  return x.root == y.root && x.names == y.names;
}

// Example: "a//b/." and "a/b" both give "a/b", and "/" gives "/".
std::string path_equal_key(const fs::path& p) {
  // Names hold no '/' and none is empty, so joining them keeps them apart; the root leads with its own '/'.
  Components c = split(p);
  std::string key = c.root ? "/" : "";
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    if (i) key += '/';
    key += c.names[i];
  }
  return key;
}

// stat follows links, and any stat failure counts as absent.
std::optional<FileId> file_id_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool same_file(const fs::path& a, const fs::path& b) {
  // The text test runs first, so two equal spellings of a file that does not exist still match.
  // Otherwise both paths must stat to the same device and inode.
  if (paths_equal(a, b)) return true;
  auto x = file_id_of(a);
  return x && x == file_id_of(b);
}

std::string path_text(const fs::path& p) { return lossy_text(p.native()); }

bool path_is_unicode(const fs::path& p) { return valid_utf8(p.native()); }

std::optional<fs::path> file_name_of(const fs::path& p) {
  auto n = last_normal(split(p));
  if (!n) return std::nullopt;
  return fs::path(std::string(*n));
}

// "a.tar.gz" gives "gz" and ".rc" gives none, but "name." gives an empty extension rather than
// none.
std::optional<std::string> extension_of(const fs::path& p) {
  auto n = last_normal(split(p));
  if (!n) return std::nullopt;
  auto dot = n->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(n->substr(dot + 1));
}

// "a.b.pdf" gives "a.b", and ".rc" gives ".rc".
std::optional<std::string> stem_text(const fs::path& p) {
  auto n = last_normal(split(p));
  if (!n) return std::nullopt;
  auto dot = n->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return lossy_text(*n);
  return lossy_text(n->substr(0, dot));
}

// "/a/b" gives "/a", "/a" gives "/", "a" gives the empty path and "/" gives none. Trailing
// separators and inner "." names are dropped from the result.
std::optional<fs::path> parent_of(const fs::path& p) {
  Components c = split(p);
  if (c.names.empty()) return std::nullopt;
  std::string out = c.root ? "/" : "";
  for (std::size_t i = 0; i + 1 < c.names.size(); ++i) {
    if (i > 0) out += '/';
    out += c.names[i];
  }
  return fs::path(out);
}

// Only A–Z are folded; bytes of 0x80 and above must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// "x/doc.txt" with "pdf" gives "x/doc.pdf", and ".rc" gives ".rc.pdf". Since a name was found,
// names is non-empty and parent_of has a value here.
fs::path with_extension(const fs::path& p, std::string_view ext) {
  auto name = last_normal(split(p));
  if (!name) return p;
  auto dot = name->rfind('.');
  std::string stem(dot == std::string_view::npos || dot == 0 ? *name : name->substr(0, dot));
  return *parent_of(p) / (stem + "." + std::string(ext));
}

// Devices, sockets and pipes count as files too; only folders are excluded.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "PDF" matches the row "pdf"; an extension that is not valid UTF-8 never matches.
bool has_extension_in(const fs::path& p, TypeTable table) {
  auto ext = extension_of(p);
  if (!ext || !valid_utf8(*ext)) return false;
  for (auto row : table)
    if (ascii_iequal(*ext, row)) return true;
  return false;
}

bool is_openable_file(const fs::path& p) { return has_extension_in(p, OpenableTypes) && is_file(p); }

// The hash is over the raw lossy text, so "a//b" and "a/b" give different keys.
std::string path_key(const fs::path& p) { return fmt::format("{:016x}", fw::fnv1a_64(path_text(p))); }

Result<fs::path> parent_folder(const fs::path& p) {
  auto parent = parent_of(p);
  if (!parent) return fail("no folder");
  return *parent;
}

std::string file_name_text(const fs::path& p) {
  auto n = last_normal(split(p));
  return n ? lossy_text(*n) : std::string();
}

// Both keys are rebuilt on every comparison.
bool compare_file_names(const fs::path& a, const fs::path& b) { return sort_key(a) < sort_key(b); }

namespace {
std::optional<std::uint64_t> stat_ms(const struct stat& st) {
  return documents::file_time_ms(documents::file_time_of(st.st_mtim));
}
}  // namespace

std::optional<std::uint64_t> modified_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return stat_ms(st);
}

// canonical fails for a missing path and resolves links, so the extension tested is the target's.
std::optional<fs::path> openable_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec || !has_extension_in(canon, OpenableTypes)) return std::nullopt;
  // lstat: the canonical path holds no link, unless one was put there since.
  struct stat st {};
  if (::lstat(canon.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return canon;
}

namespace {
// Joining an absolute argument replaces the working folder, so "/x.pdf" stays as it is. With an
// empty working folder, "x.pdf" stays relative and canonical resolves it against the process's
// current folder.
std::optional<fs::path> next_launch_file(ArgCursor& c, bool relative_needs_folder) {
  while (c.pos < c.args.size()) {
    auto arg = fw::path_from_text(c.args[c.pos++]);
    if (!arg) continue;
    if (relative_needs_folder && arg->is_relative() && !c.working_dir.is_absolute()) continue;
    if (auto canon = openable_canonical(c.working_dir / *arg)) return canon;
  }
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> next_startup_file(ArgCursor& c) { return next_launch_file(c, false); }

std::optional<fs::path> next_forwarded_file(ArgCursor& c) { return next_launch_file(c, true); }

// A second stat supplies the size and time; the entry is skipped if the file vanished after
// is_openable_file, or if its time falls before 1970.
std::optional<RecentEntry> next_recent_entry(PathCursor& c) {
  while (c.pos < c.paths.size()) {
    const fs::path& p = c.paths[c.pos++];
    if (!is_openable_file(p)) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    auto at = stat_ms(st);
    if (!at || !file_name_of(p)) continue;
    return RecentEntry{path_key(p), file_name_text(p), static_cast<std::uint64_t>(st.st_size), *at};
  }
  return std::nullopt;
}

// The members are declared folder, error, it, so folder and error are ready when it is built. A
// listing that fails to open leaves it at the end, and next_picture then returns none at once.
FolderCursor::FolderCursor(fs::path f) : folder(std::move(f)), it(folder, error) {}

// The entry's path is read before the increment, then rebuilt from folder. After an increment
// error, this entry is still checked, but the loop stops afterwards. An entry whose canonical form
// fails is skipped.
std::optional<fs::path> next_picture(FolderCursor& c) {
  while (c.it != fs::directory_iterator()) {
    fs::path p = c.folder / c.it->path().filename();
    std::error_code ec;
    c.it.increment(ec);
    if (ec) c.it = fs::directory_iterator();  // the rest of the listing cannot be read
    if (!has_extension_in(p, PictureTypes) || !is_file(p)) continue;
    fs::path canon = fs::canonical(p, ec);
    if (!ec) return canon;
  }
  return std::nullopt;
}

}  // namespace qel::pdffile
