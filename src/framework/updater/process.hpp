#pragma once
// Handing the process over: a program started detached from this one, and the restart.
#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace qel::fw {

// Starts a program in a session of its own, with standard streams on /dev/null, an empty signal mask and default
// signal actions, and of this process's descriptors only `handed`, which it gets as descriptors 3, 4, ... in order;
// nothing waits for it. The program is `name` in the folder open as `dir` and is run through that descriptor, so
// whatever is renamed meanwhile, it is the file in that very folder (AT_FDCWD: `name` is a path as usual). Such a
// folder must be among `handed`: a script's interpreter reads the script through it (as /dev/fd/N/name). An error
// when it could not be started.
Result<pid_t> spawn_detached(int dir, const std::filesystem::path& name, std::span<const std::string> args,
                             std::span<const int> handed = {});
inline Result<pid_t> spawn_detached(const std::filesystem::path& program, std::span<const std::string> args) {
  return spawn_detached(AT_FDCWD, program, args);
}

// Starts this program anew with its own arguments and ends this process with status 0 after the framework's
// clean-up. Comes back only when the new process could not be started.
Status restart(App& app);

}  // namespace qel::fw
