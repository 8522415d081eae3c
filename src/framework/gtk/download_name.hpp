#pragma once
// The file a download is saved to. The system web view of the Windows platform never replaces a file in Downloads:
// a name that is taken becomes "name (1).ext", "name (2).ext", and so on. Here the chosen name is created empty
// and exclusively (O_EXCL), so no other download or process can take it between the choice and the write; the
// download is then written over that empty file.
#include <sys/types.h>

#include <filesystem>

#include "framework/result.hpp"

namespace qel::fw::gtk {

// "name (k).ext": the number goes before the last extension; a name whose only dot starts it has no extension.
std::filesystem::path numbered_name(const std::filesystem::path& wanted, int k);

struct ClaimedFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};
// Creates the first free one of `wanted`, numbered_name(wanted, 1), ... and answers it; the system's error text
// when none can be created (the folder is missing, or every number is taken).
Result<ClaimedFile> claim_download_file(const std::filesystem::path& wanted);

// Where a download to `wanted` is written: there when its folder is a folder, otherwise the same name in `home`.
// A Downloads folder that the user-dirs file names but that is missing would fail the download without a word.
std::filesystem::path download_destination(const std::filesystem::path& wanted, const std::filesystem::path& home);

// Removes a claimed file that the download never wrote to: still empty, and still the file that was claimed.
void release_download_file(const ClaimedFile& claimed);

}  // namespace qel::fw::gtk
