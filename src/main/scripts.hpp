#pragma once
// Page scripts, embedded at build time from main/scripts/*.js.
#include <string_view>

namespace qel::app::scripts {

// "window.__FLAG__ = '__VERSION__';", filled per module and version.
extern const std::string_view page_flag_template;
// The opening screen; "__SITE_HOST__" stands for the maker's site host.
extern const std::string_view opening_screen_template;
// The later launch's files for the page; "__NUMBERS__" stands for their numbers.
extern const std::string_view second_instance_template;

}  // namespace qel::app::scripts
