/*
 * Runs the application object. AppBuilder fills a pending App with the generated context, the
 * paths, the backend, an invoke key and a worker runtime, then initialises the plugins and hands
 * the App over. App::run gives control to the backend. Each command call goes through invoke,
 * which checks the invoke key, the frame and the access table before passing the request to the
 * registered handler. The handler runs at once, in order on the runtime, or when the answer place
 * calls back.
 */
#include "framework/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

#include "framework/acl.hpp"
#include "framework/backend.hpp"

namespace qel::fw {

void fatal(std::string_view message) {
  // "%.*s" with an explicit length is used because a string_view need not end in a NUL. The flush
  // makes the text appear before abort ends the process.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

App::~App() {
  if (runtime_) runtime_->stop();
}

const AppConfig& App::config() const { return context_->config; }
const AppPackageInfo& App::package_info() const { return context_->package_info; }

bool App::is_local_url(std::string_view url) {
  // qel://localhost/... is the page-asset protocol's origin.
  std::string prefix = fmt::format("{}://localhost", local_scheme);
  if (url.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  return url.size() == prefix.size() || url[prefix.size()] == '/' || url[prefix.size()] == '?' ||
         url[prefix.size()] == '#';
}

void App::invoke(InvokeCall call) {
  // A call with the wrong key gets no answer at all, and its reply is never resolved.
  if (call.invoke_key != invoke_key_) {
    std::fprintf(stderr, "dropped command %s: the invoke key does not match this run\n", call.command.c_str());
    return;
  }
  Resolver resolver(std::move(call.reply));
  std::string refused = fmt::format("Command {} not allowed by ACL", call.command);
  // Calls from sub-frames are refused with the same text as an access-table refusal, before the
  // table is consulted.
  if (!call.source.main_frame) {
    resolver.resolve(CommandAnswer::error(std::move(refused)));
    return;
  }
  CallOrigin origin{call.source.url, is_local_url(call.source.url), call.source.window_label,
                    call.source.webview_label};
  if (auto r = refusal(context_->access_table, call.command, origin)) {
    resolver.resolve(CommandAnswer::error(std::move(*r)));
    return;
  }
  Request req{std::move(call.command), std::move(call.body), std::move(call.headers), resolver};
  // Reading the body and handling the call both run on the runtime's ordered queue. An allocation
  // failure there is answered as "out of memory" instead of escaping the task.
  if (call.read_body && call.body_in_order) {
    runtime_->in_order([this, req = std::move(req), read = std::move(call.read_body), resolver]() mutable {
      try {
        if (auto s = read(req); !s) {
          resolver.resolve(CommandAnswer::error(std::move(s.error())));
          return;
        }
        handle(std::move(req));
      } catch (const std::bad_alloc&) {
        resolver.resolve(CommandAnswer::error("out of memory"));
      }
    });
    return;
  }
  // Otherwise the body is read right away, on the caller's thread, and a read error is answered
  // without calling the handler.
  if (call.read_body) {
    if (auto s = call.read_body(req); !s) {
      resolver.resolve(CommandAnswer::error(std::move(s.error())));
      return;
    }
  }
  // Only commands listed in body_answers_ wait for the answer place, and only when the caller
  // supplied one.
  if (call.when_answer_place && answers_body(req.command)) {
    call.when_answer_place([this, req = std::move(req), resolver]() mutable {
      try {
        handle(std::move(req));
      } catch (const std::bad_alloc&) {
        resolver.resolve(CommandAnswer::error("out of memory"));
      }
    });
    return;
  }
  handle(std::move(req));
}

bool App::answers_body(std::string_view command) const {
  return std::find(body_answers_.begin(), body_answers_.end(), command) != body_answers_.end();
}

void App::handle(Request req) {
  // The resolver is copied out first because the handler receives req and may consume it. When no
  // handler serves the call, the answer is "Command <name> not found".
  Resolver resolver = req.resolver;
  bool served = handler_ && handler_(*this, req);
  if (!served) resolver.resolve(CommandAnswer::error(fmt::format("Command {} not found", req.command)));
}

int App::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  return backend_->run(*this);
}

Status App::run_setup() {
  if (!setup_) return {};
  return setup_(*this);
}

void App::on_cleanup(std::function<void()> hook) {
  std::lock_guard lock(cleanup_mu_);
  cleanup_.push_back(std::move(hook));
}

// The hooks are swapped out under the lock and run outside it, so a hook may call on_cleanup
// without deadlock. Hooks added during the run go to the fresh list and are not run by this call.
// Hooks run newest first.
void App::cleanup_before_exit() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(cleanup_mu_);
    hooks.swap(cleanup_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  std::fflush(nullptr);
}

void App::deliver(RunEvent e) {
  if (on_event_) on_event_(*this, e);
}

AppBuilder::AppBuilder() : pending_(new App()) {}

Window* App::main_window() const { return backend_->window(main_window_label); }

// Paths set on the builder win, and otherwise they come from the environment using the configured
// identifier. Plugins initialise in the order they were added, and the first failure stops the
// build, prefixed with the plugin's name. The pending App is moved out, so a builder yields one
// App.
Result<std::unique_ptr<App>> AppBuilder::build(GeneratedContext context, Backend& backend) {
  auto& app = *pending_;
  app.context_ = std::make_unique<const GeneratedContext>(std::move(context));
  app.paths_ = have_paths_ ? paths_ : PathResolver::from_environment(app.context_->config.identifier);
  app.backend_ = &backend;
  app.invoke_key_ = random_invoke_key();
  if (app.invoke_key_.empty()) return fail("no random source for the invoke key");
  app.runtime_ = std::make_unique<Runtime>(workers_, blocking_);
  for (auto& p : plugins_) {
    if (auto s = p.init(app); !s) return fail(fmt::format("{}: {}", p.name, s.error()));
  }
  return std::move(pending_);
}

// Sixteen bytes become 32 lowercase hex characters. A failed read answers an empty key, which
// build refuses.
std::string random_invoke_key() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char b[16];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return {};
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace qel::fw
