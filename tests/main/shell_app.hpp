#pragma once
// An app of this build on the headless backend, with the product name and version a test asks for.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "context/context.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless.hpp"
#include "main/program.hpp"
#include "main/startup.hpp"

namespace qel::test {

inline fw::GeneratedContext build_context_with(std::optional<std::string> product, const std::string& version) {
  auto context = context::build_context(context::embedded_assets());
  context.config.product_name = std::move(product);
  auto v = fw::SemVer::parse(version);
  if (!v) throw std::runtime_error(v.error());
  context.package_info.version = *v;
  return context;
}

// A fresh folder, removed with everything in it at the end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-main-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct ShellOptions {
  std::optional<std::filesystem::path> downloads = "/home/someone/Downloads";
  std::optional<std::filesystem::path> data_home;  // none: no per-user data folder
  std::vector<std::string> args;                   // the launch's command line, without the program path
  std::filesystem::path working_dir;
};

// Services and program assembled as the program does it.
struct ShellApp {
  std::shared_ptr<fw::HeadlessOpener> opener = std::make_shared<fw::HeadlessOpener>();
  std::shared_ptr<fw::HeadlessDialogs> dialogs = std::make_shared<fw::HeadlessDialogs>();
  std::shared_ptr<fw::HeadlessSingleInstance> guard = std::make_shared<fw::HeadlessSingleInstance>();
  fw::HeadlessBackend backend;  // outlives the app
  std::unique_ptr<fw::App> app;

  explicit ShellApp(fw::GeneratedContext context = context::build_context(context::embedded_assets()),
                    ShellOptions options = {}) {
    fw::PathResolver::Folders folders;
    folders.home = "/home/someone";
    folders.downloads = std::move(options.downloads);
    folders.data_home = std::move(options.data_home);
    fw::AppBuilder builder;
    app::register_services(builder, {opener, dialogs, guard, {}});
    app::assemble_program(builder, options.args, options.working_dir, nullptr);
    builder.paths(fw::PathResolver(folders, context.config.identifier));
    builder.runtime(1, 2);
    auto built = builder.build(std::move(context), backend);
    if (!built) throw std::runtime_error(built.error());
    app = std::move(*built);
  }
  ~ShellApp() { app.reset(); }

  std::vector<std::string> opened_urls() const {
    std::vector<std::string> out;
    for (const auto& c : opener->calls()) out.push_back(c.what + " " + c.target);
    return out;
  }
};

}  // namespace qel::test
