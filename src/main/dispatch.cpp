#include "main/dispatch.hpp"

#include <array>
#include <exception>
#include <string_view>

// Command bodies, by module.
#include "framework/runtime.hpp"

namespace qel::app {

namespace {

using SyncBody = fw::CommandAnswer (*)(fw::App&, const fw::Request&);
using AsyncBody = fw::Task<fw::CommandAnswer> (*)(fw::App&, fw::Request);

struct SyncCommand {
  std::string_view name;
  SyncBody body;
};
struct AsyncCommand {
  std::string_view name;
  AsyncBody body;
};

// One row per served command; a row arrives with its body.
const SyncCommand sync_commands[] = {
    {"", nullptr},  // keeps the table non-empty; never matches a sent name
};

const AsyncCommand async_commands[] = {
    {"", nullptr},
};

fw::Task<void> run_async(fw::App& app, fw::Request req, AsyncBody body) {
  fw::Resolver resolver = req.resolver;
  try {
    resolver.resolve(co_await body(app, std::move(req)));
  } catch (const std::exception& e) {
    resolver.resolve(fw::CommandAnswer::error(e.what()));
  }
}

}  // namespace

bool dispatch_command(fw::App& app, fw::Request& req) {
  if (req.command.empty()) return false;
  for (const auto& c : sync_commands) {
    if (c.body && c.name == req.command) {
      fw::Resolver resolver = req.resolver;
      resolver.resolve(c.body(app, req));
      return true;
    }
  }
  for (const auto& c : async_commands) {
    if (c.body && c.name == req.command) {
      app.runtime().spawn(run_async(app, std::move(req), c.body));
      return true;
    }
  }
  return false;
}

bool invoke_handler_shim(fw::App& app, fw::Request& req) { return dispatch_command(app, req); }

}  // namespace qel::app
