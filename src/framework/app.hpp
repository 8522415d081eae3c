#pragma once
// The application handle: shared states by type, the generated context, the runtime, the path resolver, and the
// one road by which page commands reach the program (invoke key, access check, command handler).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/command.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "framework/services.hpp"

namespace qel::fw {

class App;
class Backend;
class Window;

// Ends the process with one line on stderr: for broken invariants only.
[[noreturn]] void fatal(std::string_view message);

enum class RunEvent { ready, exit_requested, exit };

using CommandHandler = std::function<bool(App&, Request&)>;
using SetupStep = std::function<Status(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// Who sent a page command, as the web process reports it at call time.
struct CallSource {
  std::string url;
  bool main_frame = true;
  std::string window_label;
  std::string webview_label;
};

// A page command before the gates.
struct InvokeCall {
  std::string command;
  std::variant<Json, Bytes> body = Json::object();
  std::vector<Header> headers;
  std::string invoke_key;
  CallSource source;
  Resolver::Sink reply;
  // When set, fills the request's body and headers once the call has passed the gates, so that a call without a
  // grant costs no parsing or copying; its error is the answer.
  std::function<Status(Request&)> read_body;
  // The body is large or must be written: read_body and the handler run off the calling thread (see
  // Runtime::in_order), one such call after the other in the order they came, so that the window's thread never waits
  // for them and pieces of one upload keep their order.
  bool body_in_order = false;
  // When set, a command whose answer is a body held in a descriptor from its start (App::answers_body) is handed
  // to it and run once the answer has its place among the bodies in flight: the descriptors of waiting answers stay
  // within that budget, and calls of other commands never wait for it.
  std::function<void(std::function<void()> run)> when_answer_place;
};

// Shared states keyed by type. Registering a type twice is a fatal error.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(state));
    if (!fresh) fatal(std::string("state registered twice: ") + typeid(T).name());
  }
  template <class T>
  T* find() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  template <class T>
  T& state() const {
    T* s = states_.find<T>();
    if (!s) fatal(std::string("state not registered: ") + typeid(T).name());
    return *s;
  }
  template <class T>
  T* try_state() const {
    return states_.find<T>();
  }

  const GeneratedContext& context() const { return *context_; }
  const AppConfig& config() const;
  const AppPackageInfo& package_info() const;
  Runtime& runtime() { return *runtime_; }
  const PathResolver& paths() const { return paths_; }
  Opener& opener() const { return state<Opener>(); }
  Dialogs& dialogs() const { return state<Dialogs>(); }
  Backend& backend() const { return *backend_; }
  // The window labelled main_window_label, or null before it exists. Any thread.
  Window* main_window() const;

  // The run's random invoke key, handed to the page bridge only.
  const std::string& invoke_key() const { return invoke_key_; }

  // The three gates, then the handler: a wrong key is dropped with a line on stderr; a call the access table does
  // not grant is refused; a name the handler does not serve is answered "Command {} not found".
  void invoke(InvokeCall call);
  // The handler alone, without the gates (tests that do not exercise the access check).
  void handle(Request req);
  // Whether the command answers a range of a file (AppBuilder::body_answers).
  bool answers_body(std::string_view command) const;

  // True for addresses of the application's own local origin.
  static bool is_local_url(std::string_view url);
  static constexpr std::string_view local_scheme = "qel";

  // Work that must happen before the process ends without the exit event (the updater's hand-over, a restart):
  // the hooks run once, newest first, then the standard streams are flushed. Any thread.
  void on_cleanup(std::function<void()> hook);
  void cleanup_before_exit();

  // Runs the event loop; returns the exit status.
  int run(RunEventHandler on_event);
  // Called by the backend once, when the loop is ready.
  Status run_setup();
  void deliver(RunEvent e);

 private:
  friend class AppBuilder;
  App() = default;

  StateRegistry states_;
  std::unique_ptr<const GeneratedContext> context_;
  std::unique_ptr<Runtime> runtime_;
  PathResolver paths_{{}, {}};
  Backend* backend_ = nullptr;
  CommandHandler handler_;
  std::vector<std::string> body_answers_;
  SetupStep setup_;
  RunEventHandler on_event_;
  std::string invoke_key_;
  std::mutex cleanup_mu_;
  std::vector<std::function<void()>> cleanup_;
};

// A platform service initialised in registration order when the app is built (the single-instance guard, the
// updater, ...). Its init may end a second launch.
struct Plugin {
  std::string name;
  std::function<Status(App&)> init;
};

class AppBuilder {
 public:
  AppBuilder();
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    pending_->states_.manage<T>(std::move(state));
    return *this;
  }
  AppBuilder& plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler h) {
    pending_->handler_ = std::move(h);
    return *this;
  }
  AppBuilder& setup(SetupStep s) {
    pending_->setup_ = std::move(s);
    return *this;
  }
  AppBuilder& paths(PathResolver p) {
    paths_ = std::move(p);
    have_paths_ = true;
    return *this;
  }
  // The commands that answer a range of a file (see InvokeCall::when_answer_place).
  AppBuilder& body_answers(std::vector<std::string> commands) {
    pending_->body_answers_ = std::move(commands);
    return *this;
  }
  AppBuilder& runtime(unsigned workers, unsigned blocking_threads) {
    workers_ = workers;
    blocking_ = blocking_threads;
    return *this;
  }

  // Takes over the context, sets up the core services, then initialises the plugins in registration order.
  Result<std::unique_ptr<App>> build(GeneratedContext context, Backend& backend);

 private:
  std::unique_ptr<App> pending_;
  std::vector<Plugin> plugins_;
  PathResolver paths_{{}, {}};
  bool have_paths_ = false;
  unsigned workers_ = 0;
  unsigned blocking_ = 64;
};

// A random key of 32 hex digits from the system's random source.
std::string random_invoke_key();

}  // namespace qel::fw
