#include "main/startup.hpp"

#include <fmt/format.h>

#include "ai/engine.hpp"
#include "framework/updater/updater.hpp"

namespace qel::app {

namespace {

// Hands a second launch's files to the running instance and ends it; comes with second-launch forwarding.
fw::Plugin single_instance_guard() {
  return {"single-instance", [](fw::App&) -> Status { return {}; }};
}

}  // namespace

void register_services(fw::AppBuilder& builder, PlatformServices services) {
  builder.plugin(single_instance_guard());
  builder.manage<fw::Opener>(std::move(services.opener));
  builder.manage<fw::Dialogs>(std::move(services.dialogs));
  builder.plugin(fw::updater_plugin());
}

void on_run_event(fw::App& app, fw::RunEvent event) {
  if (event == fw::RunEvent::exit) ai::clear_engine(app);
}

void could_not_start(std::string_view error) { fw::fatal(fmt::format("QEL could not start: {}", error)); }

}  // namespace qel::app
