#pragma once
// The one window: which module the build opens (title, start page, page flag), the page scripts, and the setup
// step that creates the window labelled "main".
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/window.hpp"

namespace qel::app {

inline constexpr std::string_view main_window_label = fw::main_window_label;

struct ModuleEntry {
  std::string_view product_name;
  std::string_view other_product_name;  // empty: the row has one name
  std::string_view title;
  std::string_view start_path;
  std::string_view page_flag;
  bool records_launch_files = false;  // puts the launch's files at the front of the recent list

  // Whole text, byte for byte.
  bool serves(std::string_view name) const {
    return name == product_name || (!other_product_name.empty() && name == other_product_name);
  }
};

inline constexpr std::array<ModuleEntry, 7> ModuleTable = {{
    {"QEL Papers", "", "QEL Papers", "/papers", "__QEL_PAPERS__", true},
    {"QEL Sketch", "", "QEL Sketch", "/apps/sketch", "__QEL_SKETCH__"},
    {"QEL Shape", "QEL Shaper", "QEL Shape", "/shape", "__QEL_SHAPE__"},
    {"QEL Audit", "", "QEL Audit", "/audit", "__QEL_AUDIT__"},
    {"QEL Budget", "", "QEL Budget", "/budget", "__QEL_BUDGET__"},
    {"QEL Timeline Studio", "", "QEL Timeline Studio", "/apps/timeline", "__QEL_TIMELINE__"},
    {"QEL Stock & Vendor", "", "QEL Stock & Vendor", "/stock", "__QEL_STOCK__"},
}};

// Any other product name, or none.
inline constexpr ModuleEntry ModuleFallback = {"", "", "QEL · Velmor Works", "/start", "__QEL_DESKTOP__"};

const ModuleEntry& select_module(const std::optional<std::string>& product_name);

// "https://" + the maker's site host + the row's start path.
std::string start_url(const ModuleEntry& module);

// "window.<flag> = '<version>';", the version in its semantic-version text form, as it is.
std::string page_flag_script(const ModuleEntry& module, const fw::SemVer& version);

// The opening screen for the maker's site.
const std::string& opening_screen_script();

// The window spec of the main window for this build's module on `url`: title, size, page scripts, handlers.
fw::WindowSpec main_window_spec(fw::App& app, std::string url);

// Creates the main window on `url`. UI thread only.
Result<fw::Window*> open_main_window(fw::App& app, std::string url);

// The setup step, run once when the event loop is ready: the module's main window on its start page, then the
// start-up update task.
Status setup_windows(fw::App& app);
// The same step with another start address (the e2e runner's test page); none is the module's start page.
Status setup_windows_at(fw::App& app, std::optional<std::string> start);

// The window labelled "main", or null before it exists.
fw::Window* get_main_window(fw::App& app);

}  // namespace qel::app
