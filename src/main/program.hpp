#pragma once
// The program's part of start-up, shared by the program, the e2e runner and the test harness: the shared states
// in their order, the command handler and the setup step.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace qel::app {

// args: the command-line arguments without the program path; working_dir: empty when it could not be read.
void assemble_program(fw::AppBuilder& builder, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir, fw::SetupStep setup);

}  // namespace qel::app
