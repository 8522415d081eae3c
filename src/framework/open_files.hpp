#pragma once
// The open-files limit of the process, which the web processes it starts inherit.
#include "framework/result.hpp"

namespace qel::fw {

// Raises the soft limit of open files to the hard limit, as programs that hold many descriptors do; answers the
// soft limit in force afterwards. The program's budgets hold without it: this only gives room. The limit the
// program was given is kept for its children (the first call's).
Result<unsigned long> raise_open_files_limit();

// Between fork and exec: gives the child the open-files limit the program was given, when it raised its own.
// Async-signal-safe.
void restore_open_files_limit();

}  // namespace qel::fw
