#include "main/program.hpp"

#include "main/dispatch.hpp"

namespace qel::app {

void assemble_program(fw::AppBuilder& builder, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir, fw::SetupStep setup) {
  (void)args;
  (void)working_dir;
  // States, in this order: Opened (the launch's files), Ai, Get, Upd.
  builder.invoke_handler(invoke_handler_shim);
  if (setup) builder.setup(std::move(setup));
}

}  // namespace qel::app
