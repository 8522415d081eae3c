#pragma once
// Small fixtures for the unit tests that need no dispatcher: a temporary folder, file helpers and a bare App whose
// only use is its path resolver.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/headless/headless.hpp"

namespace qel::pdffile::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qel-pdf-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void put(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An App with nothing but paths: data_home none models a resolver that cannot give the data folder.
class BareApp {
 public:
  explicit BareApp(std::optional<fs::path> data_home) {
    fw::GeneratedContext ctx;
    ctx.config.identifier = "com.velmorworks.qelsketch";
    fw::PathResolver::Folders folders;
    folders.data_home = std::move(data_home);
    fw::AppBuilder builder;
    builder.paths(fw::PathResolver(folders, ctx.config.identifier)).runtime(1, 1);
    auto built = builder.build(std::move(ctx), backend_);
    if (!built) throw std::runtime_error(built.error());
    app_ = std::move(*built);
  }
  ~BareApp() { app_.reset(); }
  fw::App& app() { return *app_; }

 private:
  fw::HeadlessBackend backend_;
  std::unique_ptr<fw::App> app_;
};

}  // namespace qel::pdffile::testing
