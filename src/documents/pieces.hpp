#pragma once
// The piece protocol of uploads: a file arrives in pieces of at most 32 MiB at increasing offsets, collects in a
// piece file beside the target ("<target>.part"), and only the last piece moves it onto the target. Shared by every
// command that receives a file in pieces.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/command.hpp"
#include "framework/result.hpp"

namespace qel::documents {

inline constexpr std::uint64_t max_piece_bytes = 33554432;  // 32 MiB

// "<name>.part"; where that would be longer than a file name may be, the name cut short (whole characters) and
// followed by "~" and the FNV-1a hash of the whole name in 16 hex digits: still one piece file per target, which
// every later piece finds again.
std::string piece_file_name(std::string_view name);
// piece_file_name of the target's file name, in the target's folder.
std::filesystem::path piece_file_path(const std::filesystem::path& target);

// An unsigned decimal as the piece headers carry it: an optional single "+", then one or more ASCII digits, the
// value below 2^64. Anything else (empty, "+" alone, "-", blanks, hex, too large) is none.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The request's raw body, checked in this order: "raw body expected" for JSON arguments, "piece too big" above
// 32 MiB. An empty body is allowed.
Result<std::span<const std::uint8_t>> piece_body(const fw::Request& req);

// "x-qel-at" read with read_header_text and parse_unsigned_decimal; "no offset" when missing or malformed.
Result<std::uint64_t> piece_offset(const fw::Request& req);

// "x-qel-last" marks the last piece only when it is exactly "1".
bool piece_is_last(const fw::Request& req);

// Writes one piece into piece_file_path(target) and answers the offset the next piece must carry.
// Offset 0 starts a fresh piece file: whatever stood under its name (an abandoned upload, a hard link to another
// file, a FIFO) is removed and the file is created exclusively; a link there is refused with the system's text.
// Any other offset needs the piece file to exist (else the system's error text), to be a regular file with no
// other name (else the system's text) and to have exactly that length (else "offset does not match"; nothing is
// written). Nothing is opened in a way that could block. The last piece is flushed to disk and then renamed onto
// the target, replacing it: the target changes by that rename only. Any other failure answers the system's error
// text and leaves the piece file with what was written so far.
Result<std::uint64_t> write_piece(const std::filesystem::path& target, std::uint64_t offset, bool last,
                                  std::span<const std::uint8_t> bytes);
// The same for the target `name` in the open folder `dir`; the piece file is piece_file_name(name) there.
Result<std::uint64_t> write_piece_at(int dir, const std::string& name, std::uint64_t offset, bool last,
                                     std::span<const std::uint8_t> bytes);

}  // namespace qel::documents
