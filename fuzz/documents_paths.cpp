// safe_rel_path then resolve_doc_path on arbitrary text: never a crash, never an answer outside the root, and
// nothing created outside it, even with a link in the root that leads out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "documents/paths.hpp"
#include "fuzz/check.hpp"

using qel::fuzz::check;

namespace fs = std::filesystem;
using namespace qel;

namespace {

// Shared state for every input: a fresh temporary base holding a folder "outside" with just
// secret.txt, and the documents root holding a link "out" that leads to that folder and a folder
// "a" with f.pdf. It is built once per process, so every check below relies on each input leaving
// "outside" with that one entry.
struct Fixture {
  fs::path base, outside, root;
  std::optional<fw::PathResolver> paths;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qel-fuzz-docs-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the template in place, through the string's writable buffer;
    // any failure ends the run, since no check means anything without the fixture.
    if (!::mkdtemp(tmpl.data())) std::abort();
    // Canonical, so that the root and "outside" compare with resolved paths even when the
    // temporary folder itself is reached through a link.
    base = fs::canonical(tmpl);
    outside = base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "x";
    fw::PathResolver::Folders f;
    f.documents = base / "Documents";
    paths.emplace(f, "fuzz");
    auto r = documents::docs_root(*paths);
    if (!r) std::abort();
    root = *r;
    // The link gives texts such as "out/secret.txt" or "out/new" a way out of the root that a
    // purely lexical check would not see.
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory(root / "a");
    std::ofstream(root / "a" / "f.pdf") << "x";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static Fixture& instance() {
    static Fixture f;
    return f;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = Fixture::instance();
  if (size == 0) return 0;
  // The low bit of the first byte chooses whether resolving may create; the remaining bytes are
  // the text, which may be empty.
  const bool create = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto rel = documents::safe_rel_path(text);
  if (rel) {
    check(rel->is_relative() && !rel->has_root_name() && !rel->has_root_directory(), "absolute", text);
    int n = 0;
    for (const auto& c : *rel) {
      ++n;
      check(c != ".." && c != "." && !c.empty(), "dot component", text);
    }
    check(n >= 1 && n <= 6, "component count", text);
  } else {
    check(rel.error() == "bad path", "unexpected error", text);
  }

  auto target = documents::resolve_doc_path(*fx.paths, text, create);
  // A text that safe_rel_path refused must never resolve.
  check(!target || rel, "resolved a refused text", text);
  if (target) {
    check(target->lexically_normal() == *target, "not normal", text);
    check(documents::lies_inside(*target, fx.root), "outside lexically", text);
    std::error_code ec;
    // Canonicalising the parent follows every link in it, so a parent reached through "out" lands
    // in "outside" and fails lies_inside.
    fs::path parent = fs::canonical(target->parent_path(), ec);
    check(!ec && documents::lies_inside(parent, fx.root), "parent outside", text);
    check(!fs::is_symlink(*target), "target is a link", text);
  }
  std::error_code ec;
  // Exactly one entry, secret.txt: anything made through the link would raise the count.
  auto count = std::distance(fs::directory_iterator(fx.outside, ec), fs::directory_iterator());
  check(count == 1, "created outside the root", text);
  return 0;
}
