#pragma once
// The whole program on the headless backend, assembled as main assembles it, for benchmarks that call commands
// through the real dispatcher.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless.hpp"
#include "main/program.hpp"
#include "main/startup.hpp"

namespace qel::bench {

struct HeadlessProgram {
  fw::HeadlessBackend backend;
  std::unique_ptr<fw::App> app;  // destroyed before the backend it runs on
};

// The program with `folders` as the user's folders and `home` as its home; none (the reason on stderr) when it
// cannot be built.
inline std::unique_ptr<HeadlessProgram> headless_program(const fw::PathResolver::Folders& folders,
                                                         const std::filesystem::path& home) {
  auto program = std::make_unique<HeadlessProgram>();
  auto context = context::build_context(context::embedded_assets());
  fw::AppBuilder builder;
  app::register_services(
      builder, {std::make_shared<fw::HeadlessOpener>(), std::make_shared<fw::HeadlessDialogs>(), nullptr, {}});
  app::assemble_program(builder, {}, home, nullptr);
  builder.paths(fw::PathResolver(folders, context.config.identifier));
  auto built = builder.build(std::move(context), program->backend);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return nullptr;
  }
  program->app = std::move(*built);
  return program;
}

// One command through the dispatcher, its answer waited for.
inline fw::CommandAnswer call_and_wait(fw::App& app, std::string command, decltype(fw::Request::body) body) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<fw::CommandAnswer> answer;
  app.handle(fw::Request{std::move(command), std::move(body), {}, fw::Resolver([&](fw::CommandAnswer a) {
                           std::lock_guard lock(mu);
                           answer = std::move(a);
                           cv.notify_all();
                         })});
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace qel::bench
