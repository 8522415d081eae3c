#pragma once
// The in-process backend for tests: no window, a UI thread of its own, recorded opener calls and scripted dialog
// answers (an empty queue answers "cancel").
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"
#include "framework/services.hpp"
#include "framework/single_instance.hpp"
#include "framework/window.hpp"

namespace qel::fw {

// A window that only remembers what was asked of it.
class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(WindowSpec spec) : Window(spec.label), spec_(std::move(spec)), title_(spec_.title) {}
  const WindowSpec& spec() const { return spec_; }
  std::vector<std::string> scripts_run() const;
  int restores() const;
  int shows() const;
  // The activation token of each focus request, in order.
  std::vector<std::string> focuses() const;
  // Every title set since the window was made, in order.
  std::vector<std::string> titles_set() const;

 protected:
  std::string title_impl() const override;
  void set_title_impl(const std::string& title) override;
  void restore_impl() override;
  void show_impl() override;
  void focus_impl(const std::string& activation) override;
  void eval_impl(const std::string& script) override;

 private:
  WindowSpec spec_;
  mutable std::mutex mu_;
  std::string title_;
  std::vector<std::string> titles_set_;
  std::vector<std::string> scripts_;
  int restores_ = 0;
  int shows_ = 0;
  std::vector<std::string> focuses_;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_.get_id(); }
  HeadlessWindow* headless_window(std::string_view label);

 protected:
  void dispatch_impl(std::function<void()> fn) override;
  int run_impl(App& app) override;
  void request_exit_impl(int status) override;
  Result<Window*> create_window_impl(App& app, WindowSpec spec) override;
  Window* window_impl(std::string_view label) override;

 private:
  std::mutex windows_mu_;
  std::vector<std::unique_ptr<HeadlessWindow>> windows_;
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::optional<int> exit_status_;
  std::thread ui_;
};

class HeadlessOpener : public Opener {
 public:
  struct Call {
    std::string what;  // "url", "path" or "reveal"
    std::string target;
  };
  std::vector<Call> calls() const;

 protected:
  Status open_url_impl(const std::string& url) override;
  Status open_path_impl(const std::filesystem::path& path) override;
  Status reveal_item_impl(const std::filesystem::path& path) override;

 private:
  void record(std::string what, std::string target);
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class HeadlessDialogs : public Dialogs {
 public:
  void queue_message(bool answer);
  void queue_save(std::optional<std::filesystem::path> answer);
  void queue_folder(std::optional<std::filesystem::path> answer);
  // Runs `f` while the next save dialog is open, before it answers: what happens elsewhere while the user picks.
  void during_next_save(std::function<void()> f);
  // The answer to the next question whether to replace a file; with none queued the answer is no.
  void queue_replace(bool answer);

  std::vector<MessageBoxSpec> messages_shown() const;
  std::vector<SaveDialogSpec> saves_shown() const;
  std::vector<FolderDialogSpec> folders_shown() const;
  // The files asked about, in order.
  std::vector<std::filesystem::path> replaces_asked() const;

 protected:
  bool message_impl(const MessageBoxSpec& spec) override;
  std::optional<std::filesystem::path> save_file_impl(const SaveDialogSpec& spec) override;
  std::optional<std::filesystem::path> pick_folder_impl(const FolderDialogSpec& spec) override;
  bool confirm_replace_impl(const std::filesystem::path& file) override;

 private:
  mutable std::mutex mu_;
  std::deque<bool> messages_, replaces_;
  std::vector<std::filesystem::path> replaces_asked_;
  std::deque<std::optional<std::filesystem::path>> saves_, folders_;
  std::function<void()> during_save_;
  std::vector<MessageBoxSpec> messages_shown_;
  std::vector<SaveDialogSpec> saves_shown_;
  std::vector<FolderDialogSpec> folders_shown_;
};

// A guard without a bus: every claim makes this process the running instance; launch() plays a later launch.
class HeadlessSingleInstance : public SingleInstance {
 public:
  // The identifiers claimed, in order.
  std::vector<std::string> claims() const;
  // Hands a later launch to the running instance, on the caller's thread; false before any claim.
  bool launch(Launch later);

 protected:
  Result<Outcome> claim_impl(const std::string& identifier, const Launch& self, OnLaunch on_launch) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> claims_;
  OnLaunch on_launch_;
};

}  // namespace qel::fw
