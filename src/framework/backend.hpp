#pragma once
// What the app needs of a desktop backend: the UI thread, the event loop and windows.
#include <functional>
#include <string_view>

#include "framework/result.hpp"
#include "framework/window.hpp"

namespace qel::fw {

class App;

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs fn on the UI thread (at once when called there). The one way onto that thread.
  void dispatch(std::function<void()> fn) { dispatch_impl(std::move(fn)); }
  // Runs the loop: the ready event and the setup step once it runs, until exit is asked; then the exit event.
  // Answers the exit status.
  int run(App& app) { return run_impl(app); }
  void request_exit(int status) { request_exit_impl(status); }
  // UI thread only.
  Result<Window*> create_window(App& app, WindowSpec spec) { return create_window_impl(app, std::move(spec)); }
  // Any thread; null when there is no such window or it was closed. A closed window's object stays valid until
  // the loop ends.
  Window* window(std::string_view label) { return window_impl(label); }

 protected:
  virtual void dispatch_impl(std::function<void()> fn) = 0;
  virtual int run_impl(App& app) = 0;
  virtual void request_exit_impl(int status) = 0;
  virtual Result<Window*> create_window_impl(App& app, WindowSpec spec) = 0;
  virtual Window* window_impl(std::string_view label) = 0;
};

}  // namespace qel::fw
