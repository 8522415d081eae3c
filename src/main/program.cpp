/*
 * Registers on the builder the program's shared states, the command handler, the file-range
 * command list and an optional setup step. The launch's files are gathered from the arguments
 * before the first state is made.
 */
#include "main/program.hpp"

#include "ai/engine.hpp"
#include "aiget/get.hpp"
#include "main/dispatch.hpp"
#include "pdffile/opened.hpp"
#include "update/upd.hpp"

namespace qel::app {

void assemble_program(fw::AppBuilder& builder, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir, fw::SetupStep setup) {
  // States, in this order: Opened (the launch's files), Ai, Get, Upd.
  std::vector<std::filesystem::path> launch_files;
  pdffile::ArgCursor files{args, working_dir, 0};  // args hold no program path
  while (auto p = pdffile::next_startup_file(files)) launch_files.push_back(std::move(*p));
  builder.manage<pdffile::Opened>(std::make_shared<pdffile::Opened>(std::move(launch_files)));
  builder.manage<ai::Ai>(std::make_shared<ai::Ai>());
  builder.manage<aiget::Get>(std::make_shared<aiget::Get>());
  builder.manage<update::Upd>(std::make_shared<update::Upd>());
  builder.invoke_handler(invoke_handler_shim);
  builder.body_answers(file_range_commands());
  // An empty setup step is not handed to the builder at all.
  if (setup) builder.setup(std::move(setup));
}

}  // namespace qel::app
