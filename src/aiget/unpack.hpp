#pragma once
// Unpacks the engine archive flat into the engine folder: only the engine program and its libraries, each under
// the last part of its name in the archive.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace qel::aiget {

// Whether an archive entry's last name part is kept: the engine program or a shared library (".so", also with a
// version such as ".so.1"), made only of ASCII letters, digits, "-", "." and "_".
bool is_engine_leaf(std::string_view leaf);

// What one unpacking may take: at most max_bytes unpacked bytes in all (and never more than the disk has free), and
// it stops with "paused" once *paused is set, between entries and between the blocks of one.
struct UnpackLimits {
  std::uint64_t max_bytes = 0;
  const std::atomic<bool>* paused = nullptr;
};

// The bound for an archive of `archive_bytes`: that times 100, and 4 GiB at most.
std::uint64_t unpack_bound(std::uint64_t archive_bytes);

// Creates dest, writes every kept entry into it (replacing files of the same name) with the engine program made
// runnable, and flushes them to disk, within unpack_bound of the archive's size. "no engine in the pack" when nothing
// was kept or the engine is missing.
Status unpack_engine(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The same from the open archive `archive_fd` into the sub-folder `name` of the open folder `folder_fd`. The
// sub-folder is made when missing and must be a folder of its own (a link there answers the system's text); every
// file is written through its descriptor beneath it.
// An entry that would pass the limits is removed again and the unpacking stops.
Status unpack_engine_at(int archive_fd, int folder_fd, const std::string& name, const UnpackLimits& limits);

}  // namespace qel::aiget
