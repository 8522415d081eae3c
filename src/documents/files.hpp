#pragma once
// The plain file commands on the documents root, and the records and rules they share with other modules.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/command.hpp"

namespace qel::documents {

// One folder entry of qel_list; written with the keys in the order name, dir, size, at.
struct ListEntry {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;
  std::uint64_t at = 0;  // last write, ms since 1970-01-01 UTC; 0 for an earlier time
};
nlohmann::ordered_json to_json(const ListEntry& e);

// 100 ns intervals since 1601-01-01 UTC, the file-time scale the time rule is written in.
inline constexpr std::int64_t unix_epoch_file_time = 116444736000000000;
// The file time of a POSIX time stamp (saturating at the ends of the 64-bit range).
std::int64_t file_time_of(const struct timespec& ts);
// Milliseconds since 1970 for a file time t; none for a time before 1970.
std::optional<std::uint64_t> file_time_ms(std::int64_t t);

// The value of the one form field "p=<text>": ends before the first "&", "+" is a blank, "%" and two hex digits is
// that byte (any other "%" stays), the bytes read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_form_value(std::string_view text);

// At most 32 MiB of a regular file from `at` (less near the end, nothing at or past it). Anything that cannot be
// opened, or is not a regular file, is "not found"; a file that became shorter meanwhile, "failed to fill whole
// buffer". Opened without blocking so that a FIFO cannot stall the window. The bytes go straight from the file into
// the answer's sealed memfds.
inline constexpr std::uint64_t max_read_bytes = 33554432;
Result<fw::SealedBody> read_file_range(const std::filesystem::path& file, std::uint64_t at, std::uint64_t len);
// The same from a file already open for reading.
Result<fw::SealedBody> read_range(int fd, std::uint64_t at, std::uint64_t len);

// Command bodies (kind S).
fw::CommandAnswer qel_list(fw::App& app, const fw::Request& req);
fw::CommandAnswer qel_read(fw::App& app, const fw::Request& req);
fw::CommandAnswer qel_write(fw::App& app, const fw::Request& req);
fw::CommandAnswer qel_folder(fw::App& app, const fw::Request& req);
fw::CommandAnswer qel_delete(fw::App& app, const fw::Request& req);
fw::CommandAnswer qel_show(fw::App& app, const fw::Request& req);

}  // namespace qel::documents
