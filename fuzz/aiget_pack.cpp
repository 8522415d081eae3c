// Arbitrary text as an engine-pack manifest: reading never crashes, nothing but white space may follow it, and its
// download list holds the engine first, then every file, each with its own address before the mirror's, and a local
// name that the download accepts never leads out of the AI folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "aiget/pack.hpp"
#include "fuzz/check.hpp"

using qel::fuzz::check;

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pack = aiget::read_pack(text);
  if (!pack) {
    check(!pack.error().empty(), "an error without a text");
    return 0;
  }
  // Only white space may follow the value.
  std::string longer(text);
  longer += " \r\n\t";
  auto spaced = aiget::read_pack(longer);
  check(spaced && spaced->pack == pack->pack && spaced->files.size() == pack->files.size(),
        "white space after the manifest changed it");
  longer += "x";
  check(!aiget::read_pack(longer), "text after the manifest was accepted");
  auto [items, total] = aiget::build_download_list(*pack);
  check(items.size() == pack->files.size() + 1, "not one item per file");
  check(items[0].sha256 == pack->engine.sha256, "the engine is not first");
  std::uint64_t sum = pack->engine.size;
  bool overflow = false;
  for (const auto& f : pack->files) overflow |= __builtin_add_overflow(sum, f.size, &sum);
  if (!overflow) check(total == sum, "the total is not the sum of the sizes");
  // A file without "as" keeps the empty name, as the manifest's format allows; the engine archive always has one.
  check(!items[0].name.empty(), "an engine item without a name");
  for (const auto& item : items) check(!item.urls.empty(), "an item without an address");
  // A local name the download accepts stays directly in the AI folder, on this system and on one that also takes
  // a backslash for a separator.
  const std::filesystem::path folder = "/ai";
  for (const auto& item : items) {
    if (!aiget::is_plain_file_name(item.name)) continue;
    auto joined = folder / item.name;
    check(joined.parent_path() == folder && joined.filename() == item.name, "a local name leaves the folder",
          item.name);
    check(item.name != "." && item.name != "..", "a local name names a folder", item.name);
    check(item.name.find_first_of(std::string_view("\\\0", 2)) == std::string::npos,
          "a local name with a backslash or NUL", item.name);
  }
  return 0;
}
