#pragma once
// The program assembled as main assembles it, on the headless backend, in a private temporary HOME.
// call()/call_raw() go through the real dispatcher (and, with Options::check_access, the real access check)
// and wait for the answer, also for asynchronous commands.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/headless/headless.hpp"

namespace qel::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Harness {
 public:
  struct Options {
    std::vector<std::string> args;                     // the launch's command-line arguments
    std::optional<std::filesystem::path> working_dir;  // defaults to the temporary HOME
    bool check_access = false;
    fw::CallSource source{"https://velmorworks.com/", true, "main", "main"};
    bool documents_known = true;                              // false: no Documents folder is configured
    std::function<void(fw::GeneratedContext&)> edit_context;  // changes the build's context before the app
  };

  Harness();
  explicit Harness(Options options);
  ~Harness();

  fw::CommandAnswer call(const std::string& command, fw::Json args = fw::Json::object());
  fw::CommandAnswer call_raw(const std::string& command, fw::Bytes body, std::vector<fw::Header> headers = {});
  // Through the invoke-key and access gates with the given sender; nullopt when no answer came (a dropped call).
  std::optional<fw::CommandAnswer> call_from(const fw::CallSource& source, const std::string& command,
                                             fw::Json args = fw::Json::object(), std::string invoke_key = {});

  fw::App& app() { return *app_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path documents() const { return home() / "Documents"; }
  std::filesystem::path downloads() const { return home() / "Downloads"; }
  std::filesystem::path data_home() const { return home() / ".local" / "share"; }
  fw::HeadlessOpener& opener() { return *opener_; }
  fw::HeadlessDialogs& dialogs() { return *dialogs_; }

  static constexpr std::chrono::seconds answer_timeout{60};

 private:
  std::optional<fw::CommandAnswer> send(fw::InvokeCall call, bool gates);

  Options options_;
  TempDir home_;
  std::shared_ptr<fw::HeadlessOpener> opener_;
  std::shared_ptr<fw::HeadlessDialogs> dialogs_;
  std::unique_ptr<fw::HeadlessBackend> backend_;
  std::unique_ptr<fw::App> app_;
};

// Small file helpers for fixtures.
void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);
fw::Bytes bytes_of(std::string_view s);
std::string text_of(const fw::Bytes& b);
// The answer's error text, or "<no error>", so that a wrong answer shows in the assertion.
inline std::string error_of(const fw::CommandAnswer& a) { return a.is_error() ? a.error_text() : "<no error>"; }

}  // namespace qel::test
