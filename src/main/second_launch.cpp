#include "main/second_launch.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "framework/backend.hpp"
#include "framework/paths.hpp"
#include "main/scripts.hpp"
#include "main/window.hpp"
#include "pdffile/opened.hpp"
#include "pdffile/paths.hpp"

namespace qel::app {

std::string second_instance_script(std::span<const std::size_t> numbers) {
  std::string list;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(numbers[i]);
  }
  constexpr std::string_view slot = "__NUMBERS__";
  std::string script(scripts::second_instance_template);
  script.replace(script.find(slot), slot.size(), list);
  return script;
}

void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& working_dir,
                        const std::string& activation) {
  std::vector<std::filesystem::path> files;
  // A folder text holding a NUL names no folder (the system would read it only up to the NUL): relative names
  // are skipped then, as without a folder. The cursor skips the program path.
  pdffile::ArgCursor cursor{args, fw::path_from_text(working_dir).value_or(std::filesystem::path())};
  while (auto p = pdffile::next_forwarded_file(cursor)) files.push_back(std::move(*p));

  // Also without files: the list file is written again (in every module build).
  pdffile::add_recent(app, files);
  std::vector<std::size_t> numbers;
  if (auto* opened = app.try_state<pdffile::Opened>()) numbers = pdffile::add_opened(*opened, files);

  fw::Window* window = get_main_window(app);
  if (!window) return;
  window->restore();
  window->show();
  window->focus(activation);
  if (!numbers.empty()) window->eval(second_instance_script(numbers));
}

fw::Plugin single_instance_guard(fw::Launch self) {
  return {"single-instance", [self = std::move(self)](fw::App& app) -> Status {
            // The guard is one of the app's states, so none of its callbacks outlives the app.
            auto* guard = app.try_state<fw::SingleInstance>();
            if (!guard) return {};
            fw::App* a = &app;
            auto outcome = guard->claim(app.config().identifier, self, [a](fw::Launch later) {
              a->backend().dispatch([a, later = std::move(later)] {
                on_second_instance(*a, later.args, later.working_dir, later.activation);
              });
            });
            if (outcome && *outcome == fw::SingleInstance::Outcome::first) return {};
            // Not abnormal like other start-up failures: a busy running instance is no crash to report.
            if (!outcome) std::fprintf(stderr, "QEL could not start: %s\n", outcome.error().c_str());
            std::fflush(stdout);
            std::fflush(stderr);
            // Nothing of this process is worth unwinding: no window, no task has started.
            std::_Exit(outcome ? 0 : 1);
          }};
}

}  // namespace qel::app
