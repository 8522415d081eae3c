/*
 * Turns the engine-pack manifest text into a Pack, and the Pack into the list of files to fetch.
 * read_pack drives one JsonReader through the top record, which may be an object with fields in
 * any order or a four-element array in fixed order. It hands the engine and each entry of files to
 * read_pack_file, which accepts the same two forms. Each field waits in an optional until its
 * record closes, so take can refuse a repeat and the record can name a missing field.
 */
#include "aiget/pack.hpp"

#include <fmt/format.h>

#include <optional>

#include "aiget/json_reader.hpp"
#include "framework/text.hpp"

namespace qel::aiget {

// These names follow "expected" in the reader's errors, as in "invalid length 2, expected struct
// Pack with 4 elements".
std::string_view describe_pack(bool array_form) { return array_form ? "struct Pack with 4 elements" : "struct Pack"; }

std::string_view describe_pack_file(bool array_form) {
  return array_form ? "struct PackFile with 4 elements" : "struct PackFile";
}

namespace {

template <class T>
Status take(JsonReader& in, std::optional<T>& field, std::string_view key, Result<T> (*read)(JsonReader&)) {
  // Each array form fills every optional once at its fixed position, so this check fires only for
  // repeated object keys.
  if (field) return fail(in.error(fmt::format("duplicate field `{}`", key)));
  auto v = read(in);
  if (!v) return fail(v.error());
  field = std::move(*v);
  return {};
}

Result<std::string> string_value(JsonReader& in) { return in.read_string(); }
Result<std::uint64_t> u64_value(JsonReader& in) { return in.read_u64(); }

std::string invalid_length(JsonReader& in, std::size_t n, std::string_view record) {
  return in.error(fmt::format("invalid length {}, expected {}", n, record));
}

// The pairs of an object after its "{", each value read by `field` (which sees the key), through the "}".
template <class Field>
Status read_object(JsonReader& in, Field field) {
  // consume('}') at the head of each pass both ends the loop and accepts an empty object. A comma
  // is demanded only between pairs.
  for (bool first = true; !in.consume('}'); first = false) {
    if (!first)
      if (auto s = in.expect(','); !s) return s;
    auto key = in.read_string("a string key");
    if (!key) return fail(key.error());
    if (auto s = in.expect(':'); !s) return s;
    if (auto s = field(*key); !s) return s;
  }
  return {};
}

// The elements of an array form: the reader sits after "[" or after the previous element.
bool next_element(JsonReader& in, bool first) {
  // At "]" the array is over. Otherwise the first element needs nothing before it and each later
  // one needs a comma. A false return leaves anything else for the caller's expect(']') to reject.
  if (in.peek() == ']') return false;
  return first || in.consume(',');
}

}  // namespace

Result<PackFile> read_pack_file(JsonReader& in) {
  std::optional<std::string> as, url, sha256;
  std::optional<std::uint64_t> size;
  if (in.consume('{')) {
    auto s = read_object(in, [&](const std::string& key) -> Status {
      if (key == "as") return take(in, as, "as", string_value);
      if (key == "url") return take(in, url, "url", string_value);
      if (key == "sha256") return take(in, sha256, "sha256", string_value);
      if (key == "size") return take(in, size, "size", u64_value);
      return in.skip_value();
    });
    if (!s) return fail(s.error());
    // Missing fields are found only after the closing brace, so the error points there. Here "as"
    // defaults to empty and "size" to 0.
    if (!url) return fail(in.error("missing field `url`"));
    if (!sha256) return fail(in.error("missing field `sha256`"));
  } else if (in.consume('[')) {
    const std::string_view record = describe_pack_file(true);
    std::optional<std::string>* texts[] = {&as, &url, &sha256};
    std::size_t n = 0;
    // The array order is as, url, sha256, then an optional size. Running out before three strings
    // fails as "invalid length n", with n the count already read.
    for (; n < 3; ++n) {
      if (!next_element(in, n == 0)) return fail(invalid_length(in, n, record));
      auto v = in.read_string();
      if (!v) return fail(v.error());
      *texts[n] = std::move(*v);
    }
    if (next_element(in, false)) {
      auto v = in.read_u64();
      if (!v) return fail(v.error());
      size = *v;
      if (in.peek() != ']') return fail(in.error("trailing characters"));
    }
    if (auto s = in.expect(']'); !s) return fail(s.error());
  } else {
    return fail(in.type_error(describe_pack_file(false)));
  }
  return PackFile{as.value_or(""), std::move(*url), std::move(*sha256), size.value_or(0)};
}

namespace {

Result<std::vector<PackFile>> read_pack_files(JsonReader& in) {
  if (!in.consume('[')) return fail(in.type_error("a sequence"));
  std::vector<PackFile> files;
  while (next_element(in, files.empty())) {
    auto f = read_pack_file(in);
    if (!f) return fail(f.error());
    files.push_back(std::move(*f));
  }
  if (auto s = in.expect(']'); !s) return fail(s.error());
  return files;
}

}  // namespace

Result<Pack> read_pack(std::string_view text) {
  JsonReader in(text);
  std::optional<std::string> pack, mirror;
  std::optional<PackFile> engine;
  std::optional<std::vector<PackFile>> files;
  if (in.consume('{')) {
    auto s = read_object(in, [&](const std::string& key) -> Status {
      if (key == "pack") return take(in, pack, "pack", string_value);
      if (key == "mirror") return take(in, mirror, "mirror", string_value);
      if (key == "engine") return take(in, engine, "engine", read_pack_file);
      if (key == "files") return take(in, files, "files", read_pack_files);
      return in.skip_value();
    });
    if (!s) return fail(s.error());
    // Checked in this order, so the first missing field among pack, mirror, engine and files is
    // the one named.
    for (auto [missing, key] : {std::pair{!pack, "pack"}, {!mirror, "mirror"}, {!engine, "engine"}, {!files, "files"}})
      if (missing) return fail(in.error(fmt::format("missing field `{}`", key)));
  } else if (in.consume('[')) {
    const std::string_view record = describe_pack(true);
    // Exactly four elements are needed. Running out before element n reports "invalid length n",
    // and anything after the fourth counts as trailing characters.
    if (!next_element(in, true)) return fail(invalid_length(in, 0, record));
    if (auto s = take(in, pack, "pack", string_value); !s) return fail(s.error());
    if (!next_element(in, false)) return fail(invalid_length(in, 1, record));
    if (auto s = take(in, mirror, "mirror", string_value); !s) return fail(s.error());
    if (!next_element(in, false)) return fail(invalid_length(in, 2, record));
    if (auto s = take(in, engine, "engine", read_pack_file); !s) return fail(s.error());
    if (!next_element(in, false)) return fail(invalid_length(in, 3, record));
    if (auto s = take(in, files, "files", read_pack_files); !s) return fail(s.error());
    if (in.peek() != ']') return fail(in.error("trailing characters"));
    if (auto s = in.expect(']'); !s) return fail(s.error());
  } else {
    return fail(in.type_error(describe_pack(false)));
  }
  // Both forms end here: only white space may follow the top record.
  if (!in.at_end()) return fail(in.error("trailing characters"));
  return Pack{std::move(*pack), std::move(*mirror), std::move(*engine), std::move(*files)};
}

DownloadItem make_download_item(std::string_view mirror, const PackFile& file, std::string name,
                                std::string_view mirror_name) {
  // The file's own url comes first and its mirror copy second.
  return DownloadItem{{file.url, fmt::format("{}/{}", mirror, mirror_name)}, std::move(name), file.sha256};
}

std::pair<std::vector<DownloadItem>, std::uint64_t> build_download_list(const Pack& pack) {
  std::uint64_t total = pack.engine.size;
  for (const auto& f : pack.files) total += f.size;
  std::vector<DownloadItem> items;
  items.reserve(1 + pack.files.size());
  // The engine's mirror name uses the first 12 characters of its pin, so a pin starting
  // "abcdef012345" gives <mirror>/engine-abcdef012345.zip. Model files sit under the pack folder,
  // so pack "v3" with as "model.gguf" gives <mirror>/v3/model.gguf.
  std::string engine_mirror = fmt::format("engine-{}.zip", std::string_view(pack.engine.sha256).substr(0, 12));
  items.push_back(make_download_item(pack.mirror, pack.engine, std::string(engine_archive_name), engine_mirror));
  for (const auto& f : pack.files)
    items.push_back(make_download_item(pack.mirror, f, f.as, fmt::format("{}/{}", pack.pack, f.as)));
  return {std::move(items), total};
}

bool is_plain_file_name(std::string_view name) {
  // The view is built with length 3 so that the NUL is one of the searched characters; as a C
  // string the literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_sha256_pin(std::string_view pin) {
  if (pin.size() != 64) return false;
  for (char c : pin)
    if (fw::hex_value(c) < 0) return false;
  return true;
}

}  // namespace qel::aiget
