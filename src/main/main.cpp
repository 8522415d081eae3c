// The program: puts the application together in one pass on the main thread and runs the window's event loop.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "context/context.hpp"
#include "framework/gtk/dialogs.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/opener.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/open_files.hpp"
#include "main/program.hpp"
#include "main/startup.hpp"
#include "main/window.hpp"

int main(int argc, char** argv) {
  using namespace qel;

  // Before any web process starts, so that they inherit it. Without it the budgets still hold.
  (void)fw::raise_open_files_limit();

  // An unreadable working folder leaves every argument as it is.
  std::error_code ec;
  std::filesystem::path working_dir = std::filesystem::current_path(ec);
  if (ec) working_dir.clear();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  fw::AppBuilder builder;
  fw::Launch launch{std::vector<std::string>(argv, argv + argc), working_dir.string(), {}};
  app::register_services(builder, {std::make_shared<fw::GtkOpener>(), std::make_shared<fw::GtkDialogs>(),
                                   std::make_shared<fw::GtkSingleInstance>(), std::move(launch)});
  app::assemble_program(builder, args, working_dir, app::setup_windows);

  fw::GeneratedContext context =
      context::build_context_on_thread([] { return context::build_context(context::embedded_assets()); });

  fw::GtkBackend::Options options;
  options.program_id = context.config.identifier;
  auto backend = fw::GtkBackend::create(std::move(options));
  if (!backend) app::could_not_start(backend.error());
  auto built = builder.build(std::move(context), **backend);
  if (!built) app::could_not_start(built.error());

  int status = (*built)->run(app::on_run_event);
  // Update tasks and a download worker are not told to stop: they end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
