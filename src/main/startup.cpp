#include "main/startup.hpp"

#include <fmt/format.h>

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
  // An adoption under way copies without the engine's lock: told to stop, it does not hold up the exit.
  ai::stop_adoptions(app);
  ai::clear_engine(app);
}

void could_not_start(std::string_view error) { fw::fatal(fmt::format("QEL could not start: {}", error)); }

}  // namespace qel::app
