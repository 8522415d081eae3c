#pragma once
// Files of an AI folder, reached through the folder's open descriptor. Others may write the folder: a name is opened
// without following a link and without blocking, and only a plain file is used.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace qel::ai {

// Opens `name` in the folder `dir` as a plain file. Answers an invalid descriptor with errno set: the open's own
// (ELOOP for a link), EISDIR for a folder, ESPIPE for anything else that is not a plain file (a FIFO, a device).
fw::UniqueFd open_file_at(int dir, const std::string& name, int flags, unsigned mode = 0);

// The length of an open file; 0 when it cannot be examined.
std::uint64_t open_file_length(int fd);

// What a writer of an AI folder answers while another one holds the folder's lock.
inline constexpr std::string_view folder_busy_text = "another program is filling this AI folder";

// One writer per AI folder, also across the programs of the family: the download and the adoption of a folder each
// hold this lock while they work. It is taken without waiting on the folder's "download.lock", a plain file opened
// for reading and writing (flock on NFS needs that), made when missing. folder_busy_text while another holds it.
Result<fw::UniqueFd> lock_ai_folder(int dir);

}  // namespace qel::ai
