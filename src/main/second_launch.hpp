#pragma once
// A later launch of the program, as the running instance takes it: its files become opened and recent, the
// window comes to the front, and the page is told the files' numbers.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/single_instance.hpp"

namespace qel::app {

// "window.__qelPdfMore && window.__qelPdfMore([" + the numbers in decimal, joined by "," + "]);"
std::string second_instance_script(std::span<const std::size_t> numbers);

// args: the later launch's command line, its program path first; working_dir: its working folder (empty when it
// could not be read). activation: the launch's startup id, empty when none. UI thread only.
void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& working_dir,
                        const std::string& activation = {});

// The platform service registered first: when the app is built, the app's fw::SingleInstance state claims the
// build's identifier (no such state: the program runs as the only instance). A later launch hands `self` over and
// ends here with status 0, before any window exists; one whose data the running instance did not take, or that sent
// nothing since that instance is another user's, ends with "QEL could not start" and the reason on stderr, and
// status 1.
fw::Plugin single_instance_guard(fw::Launch self);

}  // namespace qel::app
