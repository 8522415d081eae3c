#pragma once
// The program's own start-up choices, shared by the program and the e2e runner: the platform services in their
// order, the run-event handler, and the fatal start-up message.
#include <memory>
#include <string_view>

#include "framework/app.hpp"
#include "framework/services.hpp"
#include "framework/single_instance.hpp"

namespace qel::app {

struct PlatformServices {
  std::shared_ptr<fw::Opener> opener;
  std::shared_ptr<fw::Dialogs> dialogs;
  std::shared_ptr<fw::SingleInstance> single_instance;  // none: the program runs as the only instance
  fw::Launch launch;  // this process's command line and working folder, handed over when another instance runs
};

// In this order: the single-instance guard (first, so that a second launch ends before any window exists), the
// opener, the native dialogs, the updater.
void register_services(fw::AppBuilder& builder, PlatformServices services);

// Acts on the exit event only: the local engine, if one runs, is stopped. Never prevents an exit.
void on_run_event(fw::App& app, fw::RunEvent event);

// "QEL could not start" and the error on stderr; the process ends with status 1.
[[noreturn]] void could_not_start(std::string_view error);

}  // namespace qel::app
