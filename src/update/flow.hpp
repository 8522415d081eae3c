#pragma once
// The update flow: the start-up check with its ask box, the page's check and install, the download with its
// progress in the window title, and the hand-over to the updater's installer.
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/runtime.hpp"
#include "framework/updater/updater.hpp"

namespace qel::update {

// An offered update with the updater that found it, which also downloads and installs it.
struct OfferedUpdate {
  fw::UpdateOffer offer;
  std::shared_ptr<const fw::Updater> updater;
};

// The body of "qel_update": answers the state; "check" and "install" also start a task when none runs.
fw::CommandAnswer cmd_update(fw::App& app, const fw::Request& req);

// Waits, takes busy, checks, asks the user and, when the user agrees, downloads and installs; a failure of the
// download or installation is shown in a warning box.
fw::Task<void> startup_update_task(fw::App& app);
// Checks and, with install, downloads and installs an offered update without asking. Frees busy at its end.
fw::Task<void> update_install_task(fw::App& app, bool install);

// "checking", then "none", "offline" or "ready" with the offer's version and notes.
fw::Task<std::optional<OfferedUpdate>> check_for_update(fw::App& app);
// Comes back only after a failure, with the state "error" and the updater's text.
fw::Task<void> download_update(fw::App& app, OfferedUpdate offered);

// The boxes, on the blocking pool: true only for "Update now"; the failure box's answer means nothing.
fw::Task<bool> ask_update_dialog(fw::App& app, std::string title, std::string text);
fw::Task<bool> update_message_dialog(fw::App& app, std::string title, std::string text);

}  // namespace qel::update
