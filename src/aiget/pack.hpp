#pragma once
// The engine-pack manifest: what the local AI downloads (the engine archive, the model, its picture part), where
// from, and the SHA-256 pin and size of each file. The built-in manifest is compiled in from
// configuration/engine-pack.json; nothing reads it from disk or the network at run time.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/result.hpp"

namespace qel::aiget {

// The manifest text as built into the program.
extern const std::string_view pack_manifest;

struct PackFile {
  std::string as;  // local name in the AI folder; empty for the engine
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct Pack {
  std::string pack;    // the pack's version, also the mirror sub-folder of the model files
  std::string mirror;  // base address of the maker's copy of every file, without a trailing slash
  PackFile engine;
  std::vector<PackFile> files;
};

struct DownloadItem {
  std::vector<std::string> urls;  // the file's own address, then its mirror address
  std::string name;               // local file name in the AI folder
  std::string sha256;
};

// How the reader's errors name the records it reads.
std::string_view describe_pack(bool array_form);
std::string_view describe_pack_file(bool array_form);

// Reads a manifest: an object with "pack", "mirror", "engine" and "files" in any order (other keys skipped), or an
// array of those four values in that order. Repeated and missing fields, wrong types, a "size" that is not an
// integer from 0 to 2^64-1, and anything but white space after the value are errors.
Result<Pack> read_pack(std::string_view text);

// The pack's local name for the engine archive; it never stays in the AI folder.
inline constexpr std::string_view engine_archive_name = "engine.zip";

DownloadItem make_download_item(std::string_view mirror, const PackFile& file, std::string name,
                                std::string_view mirror_name);

// The items to fetch, engine first, and the manifest's total of the "size" fields.
std::pair<std::vector<DownloadItem>, std::uint64_t> build_download_list(const Pack& pack);

// True for a name that stays directly in the AI folder: not empty, not "." or "..", and without "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);

// True for 64 hexadecimal digits (either case): anything else can never match a fetched file.
bool is_sha256_pin(std::string_view pin);

}  // namespace qel::aiget
