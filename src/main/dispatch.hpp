#pragma once
#include "framework/app.hpp"

namespace qel::app {

// Selects the command by its exact name. Synchronous bodies answer before this returns; asynchronous ones are
// moved into a detached task. False for a name that is not served (the request is left unanswered).
bool dispatch_command(fw::App& app, fw::Request& req);

// The handler entry handed to the framework.
bool invoke_handler_shim(fw::App& app, fw::Request& req);
// The commands whose answer is a range of a file, held open from the command's start.
const std::vector<std::string>& file_range_commands();

}  // namespace qel::app
