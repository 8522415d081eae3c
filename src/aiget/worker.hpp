#pragma once
// The download worker: measures every pack file, fetches the missing ones into ".part" files with resumable ranged
// requests, checks each against its SHA-256 pin, unpacks the engine and moves the model files into place.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aiget/get.hpp"
#include "aiget/pack.hpp"

namespace qel::aiget {

inline constexpr std::uint64_t max_pack_bytes = 12884901888;  // 12 GiB
inline constexpr int max_failed_attempts = 5;

// The body of a worker thread: runs until the pack is in place, a failure, or a pause without a new start.
void pack_download_worker(DownloadJob job);

// "<name>.part": the name a file has while it is written.
std::string part_file_name(std::string_view name);
// "<name>.part" in the folder.
std::filesystem::path make_part_path(const std::filesystem::path& folder, std::string_view name);

// The bytes of item i already present: its measured size when it is in place, else its part file's length up to
// that size.
std::uint64_t present_bytes(const std::filesystem::path& folder, std::span<const DownloadItem> items,
                            std::span<const std::uint64_t> sizes, std::size_t i);

}  // namespace qel::aiget
