/*
 * Builds and opens the single main window for the module this build serves. The product name in
 * the config picks a ModuleTable row, or the fallback row. That row gives the title, the start
 * page (the site host joined with the row's path), and the page flag written into an init script
 * next to the opening-screen script. setup_windows_at records the launch files for the row that
 * asks for it, opens the window, and starts the update task only once the window exists.
 */
#include "main/window.hpp"

#include "context/context.hpp"
#include "framework/backend.hpp"
#include "main/scripts.hpp"
#include "main/web_rules.hpp"
#include "pdffile/opened.hpp"
#include "update/flow.hpp"

namespace qel::app {

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // Each hit appends the text before it and then the replacement, and the search resumes after the
  // match, so a replacement that contains the pattern is not searched again. For example,
  // "a__X__b" with "__X__" replaced by "1" gives "a1b".
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

const ModuleEntry& configured_module(const fw::App& app) { return select_module(app.config().product_name); }

// QEL Papers: the launch's files go to the front of the recent list before the window opens, also when there
// are none. At this point Opened holds just the files of the program's own command line.
void record_launch_files(fw::App& app) {
  std::vector<std::filesystem::path> launch;
  // A missing Opened state, or a busy lock, leaves the list empty; add_recent still runs with it.
  if (auto* opened = app.try_state<pdffile::Opened>())
    launch = opened->entries.with([](const std::vector<std::filesystem::path>& v) { return v; })
                 .value_or(std::vector<std::filesystem::path>{});
  pdffile::add_recent(app, launch);
}

// The update check shortly after start-up; it runs detached once the window exists.
void start_update_task(fw::App& app) { app.runtime().spawn(update::startup_update_task(app)); }

}  // namespace

const ModuleEntry& select_module(const std::optional<std::string>& product_name) {
  if (product_name)
    for (const auto& row : ModuleTable)
      if (row.serves(*product_name)) return row;
  return ModuleFallback;
}

std::string start_url(const ModuleEntry& module) {
  std::string url = "https://";
  url.append(context::site_host());
  url.append(module.start_path);
  return url;
}

std::string page_flag_script(const ModuleEntry& module, const fw::SemVer& version) {
  return replace_all(replace_all(scripts::page_flag_template, "__FLAG__", module.page_flag), "__VERSION__",
                     version.text());
}

const std::string& opening_screen_script() {
  // Built on the first call and kept; later calls return the same string without substituting
  // again.
  static const std::string script =
      replace_all(scripts::opening_screen_template, "__SITE_HOST__", context::site_host());
  return script;
}

fw::WindowSpec main_window_spec(fw::App& app, std::string url) {
  const ModuleEntry& module = configured_module(app);
  fw::WindowSpec spec;
  spec.label = std::string(main_window_label);
  spec.url = std::move(url);
  spec.title = std::string(module.title);
  spec.init_scripts = {page_flag_script(module, app.package_info().version), opening_screen_script()};
  spec.width = 1360;
  spec.height = 860;
  spec.min_width = 380;
  spec.min_height = 560;
  spec.file_drop = false;
  // The app outlives its windows, so the handlers may hold it by reference.
  fw::App* a = &app;
  spec.on_navigate = [a](const std::string& u) { return on_navigate_text(*a, u); };
  spec.on_new_window = [a](const std::string& u) { return on_new_window_text(*a, u); };
  spec.on_download = [a](fw::DownloadEvent& e) { return on_download(*a, e); };
  return spec;
}

Result<fw::Window*> open_main_window(fw::App& app, std::string url) {
  return app.backend().create_window(app, main_window_spec(app, std::move(url)));
}

Status setup_windows(fw::App& app) { return setup_windows_at(app, std::nullopt); }

Status setup_windows_at(fw::App& app, std::optional<std::string> start) {
  const ModuleEntry& module = configured_module(app);
  // This happens before the window is created, so the recent list already holds the launch files
  // when the page first loads.
  if (module.records_launch_files) record_launch_files(app);
  auto window = open_main_window(app, start ? std::move(*start) : start_url(module));
  // A failed window ends setup before the update task starts, and its error becomes the setup's
  // status.
  if (!window) return fail(std::move(window.error()));
  start_update_task(app);
  return {};
}

fw::Window* get_main_window(fw::App& app) { return app.main_window(); }

}  // namespace qel::app
