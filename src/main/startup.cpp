#include "main/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "ai/engine.hpp"
#include "ai/relay.hpp"
#include "framework/updater/updater.hpp"
#include "main/second_launch.hpp"

namespace qel::app {

void register_services(fw::AppBuilder& builder, PlatformServices services) {
  if (services.single_instance) builder.manage<fw::SingleInstance>(std::move(services.single_instance));
  builder.plugin(single_instance_guard(std::move(services.launch)));
  builder.manage<fw::Opener>(std::move(services.opener));
  builder.manage<fw::Dialogs>(std::move(services.dialogs));
  builder.plugin(fw::updater_plugin());
}

void on_run_event(fw::App& app, fw::RunEvent event) {
  if (event != fw::RunEvent::exit) return;
  // An engine start and an adoption under way are told to stop first, so that neither holds up the exit.
  ai::stop_for_exit(app);
  ai::clear_engine(app);
}

void could_not_start(std::string_view error) {
  // A user's mistake or a broken install, not a broken invariant: a plain failure status, no core dump.
  std::fprintf(stderr, "QEL could not start: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace qel::app
