#pragma once
// Handing the process over: a program started detached from this one, and the restart.
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace qel::fw {

// Starts the program in a session of its own, with standard streams on /dev/null and no other descriptor of
// this process but `handed_fd`, when given, which it gets as descriptor 3 (an installer holds its stage folder's
// lock that way); nothing waits for it. An error when it could not be started.
Result<pid_t> spawn_detached(const std::filesystem::path& program, std::span<const std::string> args,
                             int handed_fd = -1);

// Starts this program anew with its own arguments and ends this process with status 0 after the framework's
// clean-up. Comes back only when the new process could not be started.
Status restart(App& app);

}  // namespace qel::fw
