#pragma once
// A new folder of a random name inside a folder held open, made through its descriptor: nothing that the folder's
// path names meanwhile decides where it goes.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace qel::fw {

// `prefix` followed by six random letters and digits.
std::string fresh_name(std::string_view prefix);

// Makes `prefix` followed by six random letters and digits inside the folder open as `at`, with `mode`; answers the
// name made. An error is the system's text.
Result<std::string> make_fresh_folder(int at, std::string_view prefix, mode_t mode = 0700);

// A folder in use, held open with the exclusive lock of its plain lock file (flock on a file open for reading and
// writing, as NFS needs): whoever uses the folder holds it, and whoever removes the folder does so holding it.
struct LockedFolder {
  std::string name;  // in the folder it was opened in
  UniqueFd dir;      // O_RDONLY | O_DIRECTORY
  UniqueFd lock;
};

// Opens the folder `name` in `at` without following a link and takes the lock of its file `lock_name` without
// waiting, made when missing. None, with errno set, when it is no folder, is in use (EWOULDBLOCK), or was removed
// meanwhile (ENOENT: a lock taken on a removed file is no lock).
std::optional<LockedFolder> lock_folder(int at, const std::string& name, std::string_view lock_name);

// A new folder from make_fresh_folder, locked. Another program's clean-up may see it before it is locked and remove
// it: then another one is made.
Result<LockedFolder> make_locked_folder(int at, std::string_view prefix, std::string_view lock_name,
                                        mode_t mode = 0700);

}  // namespace qel::fw
