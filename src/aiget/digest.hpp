#pragma once
// SHA-256 of a file on disk, read in 1 MiB pieces, and its text form.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/result.hpp"

namespace qel::aiget {

using Sha256 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t digest_read_bytes = 1048576;  // 1 MiB

// Two lower-case hexadecimal digits per byte, in order.
std::string format_digest_hex(const Sha256& digest);

// The system's error text when the file cannot be opened or read.
Result<Sha256> file_sha256(const std::filesystem::path& path);
// The same for an open file, read from its start whatever its position.
Result<Sha256> fd_sha256(int fd);

}  // namespace qel::aiget
