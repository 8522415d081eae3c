/*
 * Turns the text a page sends into a relative path that can be walked beneath the documents root,
 * and finds that root. safe_rel_path is the gate: it rejects drives, roots, ".." and components
 * Windows could not hold, and it caps the number of components. resolve_doc_path defers to
 * open_doc_target, so a path text is answered only after the walk beneath the root has succeeded.
 * docs_root answers the root in canonical form, and walk_beneath compares absolute link targets
 * against it with lies_inside.
 */
#include "documents/paths.hpp"

#include <array>
#include <string>
#include <vector>

#include "documents/beneath.hpp"
#include "framework/text.hpp"

namespace qel::documents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view bad_path = "bad path";
// "a/b/c/d/e/f" passes and a seventh component is refused; "." and empty components are not
// counted.
constexpr std::size_t max_components = 6;

// Windows device names; a component whose stem (before the first ".") is one of them is refused.
constexpr std::array<std::string_view, 11> ReservedNames = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                            "COM3", "COM4", "LPT1", "LPT2", "LPT3"};

// Only ASCII letters are upper-cased, so "con.txt" and "Aux" are refused while "CONSOLE" is not.
bool is_reserved_stem(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto r : ReservedNames)
    if (stem == r) return true;
  return false;
}

// Checked code point by code point on valid UTF-8. A leading "." also keeps hidden names, which
// the listing leaves out, from being named.
bool plain_component(std::string_view c) {
  if (c.empty() || c.size() > max_component_bytes) return false;
  if (c.front() == '.') return false;
  if (c.back() == '.' || c.back() == ' ') return false;
  for (std::size_t i = 0; i < c.size();) {
    auto cp = fw::decode_utf8_at(c, i);
    if (!cp) return false;  // not text at all
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    switch (*cp) {
      case '<':
      case '>':
      case ':':
      case '|':
      case '?':
      case '*':
      case '"':
        return false;
      default:
        break;
    }
  }
  return !is_reserved_stem(c);
}

Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(os_error_text(ec));
  return c;
}

}  // namespace

// The root is QEL in the Documents folder, or in the home folder when none is known. It is created
// if it is missing, and its canonical form is answered, so any links in the base are resolved
// here.
Result<fs::path> docs_root(const fw::PathResolver& paths) {
  auto base = paths.document_dir();
  if (!base) base = paths.home_dir();
  if (!base) return fail("no Documents folder");
  fs::path root = *base / "QEL";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(os_error_text(ec));
  return canonical_of(root);
}

Result<fs::path> docs_root(const fw::App& app) { return docs_root(app.paths()); }

// Backslashes are treated as separators first, so "a\b" becomes a/b and "\a" is refused as a root.
Result<fs::path> safe_rel_path(std::string_view text) {
  if (text.empty() || text.size() > max_path_bytes) return fail(std::string(bad_path));
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';

  // A drive ("C:") or a start with two separators (share or device) is a prefix; one separator is a root.
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
    return fail(std::string(bad_path));
  if (s.front() == '/') return fail(std::string(bad_path));

  std::vector<std::string_view> parts;
  std::string_view rest(s);
  bool first = true;
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view c = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (c.empty()) continue;  // runs of separators, or one at the end
    // A leading "." is refused, as in "./a"; a later one, as in "a/./b", is dropped.
    if (c == ".") {
      if (first) return fail(std::string(bad_path));
      continue;
    }
    first = false;
    if (c == "..") return fail(std::string(bad_path));
    parts.push_back(c);
  }
  if (parts.empty() || parts.size() > max_components) return fail(std::string(bad_path));

  fs::path out;
  for (auto c : parts) {
    // Components are judged only after the count has passed; the first bad one refuses the whole
    // path.
    if (!plain_component(c)) return fail(std::string(bad_path));
    out /= fs::path(std::string(c));
  }
  return out;
}

// Compares whole components, not characters: with the root /r/QEL, /r/QEL/a and /r/QEL itself lie
// inside, while /r/QELx does not.
bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The joined path text is answered only once the folder walk has succeeded and the name in it is
// no link.
Result<fs::path> resolve_doc_path(const fw::PathResolver& paths, std::string_view text, bool create_parents) {
  auto t = open_doc_target(paths, text, create_parents);
  if (!t) return fail(t.error());
  return std::move(t->path);
}

Result<fs::path> resolve_doc_path(const fw::App& app, std::string_view text, bool create_parents) {
  return resolve_doc_path(app.paths(), text, create_parents);
}

}  // namespace qel::documents
