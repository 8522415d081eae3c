#pragma once
// Files of an AI folder, reached through the folder's open descriptor. Others may write the folder: a name is opened
// without following a link and without blocking, and only a plain file is used.
#include <cstdint>
#include <string>

#include "framework/fd.hpp"

namespace qel::ai {

// Opens `name` in the folder `dir` as a plain file. Answers an invalid descriptor with errno set: the open's own
// (ELOOP for a link), EISDIR for a folder, ESPIPE for anything else that is not a plain file (a FIFO, a device).
fw::UniqueFd open_file_at(int dir, const std::string& name, int flags, unsigned mode = 0);

// The length of an open file; 0 when it cannot be examined.
std::uint64_t open_file_length(int fd);

}  // namespace qel::ai
