/*
 * The test backend's parts. A UI thread of its own runs dispatched functions from a queue until
 * the destructor stops it. run_impl posts the ready event and setup to that thread, then blocks
 * the calling thread until request_exit stores a status. Windows, the opener, the dialogs and the
 * single-instance guard each record what they are asked under a mutex and hand out copies. Dialog
 * answers come from queues filled beforehand; an empty queue answers false or no path.
 */
#include "framework/headless/headless.hpp"

#include "framework/app.hpp"

namespace qel::fw {

namespace fs = std::filesystem;

// ui_ is the last member declared, so the mutex, condition variable and queue exist before the
// thread starts running loop().
HeadlessBackend::HeadlessBackend() : ui_([this] { loop(); }) {}

HeadlessBackend::~HeadlessBackend() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a loop() between its check and its wait cannot miss the wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  ui_.join();
}

void HeadlessBackend::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Returns only once the queue is empty, so functions queued before destruction still run
      // before join() returns.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the function may dispatch more work or request exit without
    // deadlocking.
    fn();
  }
}

void HeadlessBackend::dispatch_impl(std::function<void()> fn) {
  // On the UI thread the function runs at once, nested in the caller, instead of after what is
  // already queued.
  if (on_ui_thread()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

int HeadlessBackend::run_impl(App& app) {
  dispatch([&app, this] {
    app.deliver(RunEvent::ready);
    // Setup failure goes to fatal with its error.
    if (auto s = app.run_setup(); !s) fatal(s.error());
  });
  std::unique_lock lock(mu_);
  // The caller's thread, not the UI thread, waits here; only request_exit ends the wait.
  cv_.wait(lock, [&] { return exit_status_.has_value(); });
  int status = *exit_status_;
  // Unlocked before the exit event, so its handlers can dispatch or request exit, which take mu_.
  lock.unlock();
  app.deliver(RunEvent::exit);
  return status;
}

void HeadlessBackend::request_exit_impl(int status) {
  {
    std::lock_guard lock(mu_);
    // run_impl reads the status once on waking, so a later request after that is not returned.
    exit_status_ = status;
  }
  cv_.notify_all();
}

std::vector<std::string> HeadlessWindow::scripts_run() const {
  std::lock_guard lock(mu_);
  return scripts_;
}
int HeadlessWindow::restores() const {
  std::lock_guard lock(mu_);
  return restores_;
}
std::string HeadlessWindow::title_impl() const {
  std::lock_guard lock(mu_);
  return title_;
}
void HeadlessWindow::set_title_impl(const std::string& title) {
  std::lock_guard lock(mu_);
  title_ = title;
  titles_set_.push_back(title);
}

std::vector<std::string> HeadlessWindow::titles_set() const {
  std::lock_guard lock(mu_);
  return titles_set_;
}
void HeadlessWindow::restore_impl() {
  std::lock_guard lock(mu_);
  ++restores_;
}
int HeadlessWindow::shows() const {
  std::lock_guard lock(mu_);
  return shows_;
}
std::vector<std::string> HeadlessWindow::focuses() const {
  std::lock_guard lock(mu_);
  return focuses_;
}
void HeadlessWindow::show_impl() {
  std::lock_guard lock(mu_);
  ++shows_;
}
void HeadlessWindow::focus_impl(const std::string& activation) {
  std::lock_guard lock(mu_);
  focuses_.push_back(activation);
}
void HeadlessWindow::eval_impl(const std::string& script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(script);
}

Result<Window*> HeadlessBackend::create_window_impl(App&, WindowSpec spec) {
  std::lock_guard lock(windows_mu_);
  // Labels are unique: a duplicate fails and leaves the list unchanged. The windows are held by
  // unique_ptr, so returned pointers stay valid as the vector grows.
  for (auto& w : windows_)
    if (w->label() == spec.label) return fail("a window with the label " + spec.label + " exists already");
  windows_.push_back(std::make_unique<HeadlessWindow>(std::move(spec)));
  return windows_.back().get();
}

Window* HeadlessBackend::window_impl(std::string_view label) { return headless_window(label); }

HeadlessWindow* HeadlessBackend::headless_window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<HeadlessOpener::Call> HeadlessOpener::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void HeadlessOpener::record(std::string what, std::string target) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(what), std::move(target)});
}

Status HeadlessOpener::open_url_impl(const std::string& url) {
  record("url", url);
  return {};
}

Status HeadlessOpener::open_path_impl(const fs::path& path) {
  record("path", path.string());
  return {};
}

Status HeadlessOpener::reveal_item_impl(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; an error leaves
  // the status as not existing.
  if (!fs::exists(fs::symlink_status(path, ec))) return fail("path doesn't exist");
  record("reveal", path.string());
  return {};
}

void HeadlessDialogs::queue_message(bool answer) {
  std::lock_guard lock(mu_);
  messages_.push_back(answer);
}
void HeadlessDialogs::queue_save(std::optional<fs::path> answer) {
  std::lock_guard lock(mu_);
  saves_.push_back(std::move(answer));
}
void HeadlessDialogs::queue_folder(std::optional<fs::path> answer) {
  std::lock_guard lock(mu_);
  folders_.push_back(std::move(answer));
}

std::vector<MessageBoxSpec> HeadlessDialogs::messages_shown() const {
  std::lock_guard lock(mu_);
  return messages_shown_;
}
std::vector<SaveDialogSpec> HeadlessDialogs::saves_shown() const {
  std::lock_guard lock(mu_);
  return saves_shown_;
}
std::vector<FolderDialogSpec> HeadlessDialogs::folders_shown() const {
  std::lock_guard lock(mu_);
  return folders_shown_;
}

bool HeadlessDialogs::message_impl(const MessageBoxSpec& spec) {
  std::lock_guard lock(mu_);
  // The spec is recorded even when no answer is queued.
  messages_shown_.push_back(spec);
  if (messages_.empty()) return false;
  bool a = messages_.front();
  messages_.pop_front();
  return a;
}

void HeadlessDialogs::during_next_save(std::function<void()> f) {
  std::lock_guard lock(mu_);
  during_save_ = std::move(f);
}

std::optional<fs::path> HeadlessDialogs::save_file_impl(const SaveDialogSpec& spec) {
  std::function<void()> during;
  {
    std::lock_guard lock(mu_);
    // The hook is taken out and cleared under the lock, so it runs at most once. It runs unlocked
    // so it can queue answers. The spec is recorded only after the hook returns.
    during = std::move(during_save_);
    during_save_ = nullptr;
  }
  if (during) during();
  std::lock_guard lock(mu_);
  saves_shown_.push_back(spec);
  if (saves_.empty()) return std::nullopt;
  auto a = std::move(saves_.front());
  saves_.pop_front();
  return a;
}

std::optional<fs::path> HeadlessDialogs::pick_folder_impl(const FolderDialogSpec& spec) {
  std::lock_guard lock(mu_);
  folders_shown_.push_back(spec);
  if (folders_.empty()) return std::nullopt;
  auto a = std::move(folders_.front());
  folders_.pop_front();
  return a;
}

void HeadlessDialogs::queue_replace(bool answer) {
  std::lock_guard lock(mu_);
  replaces_.push_back(answer);
}

std::vector<fs::path> HeadlessDialogs::replaces_asked() const {
  std::lock_guard lock(mu_);
  return replaces_asked_;
}

bool HeadlessDialogs::confirm_replace_impl(const fs::path& file) {
  std::lock_guard lock(mu_);
  replaces_asked_.push_back(file);
  if (replaces_.empty()) return false;
  bool a = replaces_.front();
  replaces_.pop_front();
  return a;
}

std::vector<std::string> HeadlessSingleInstance::claims() const {
  std::lock_guard lock(mu_);
  return claims_;
}

bool HeadlessSingleInstance::launch(Launch later) {
  SingleInstance::OnLaunch handler;
  {
    std::lock_guard lock(mu_);
    // The handler is copied under the lock and called unlocked, so it may claim again.
    handler = on_launch_;
  }
  if (!handler) return false;
  handler(std::move(later));
  return true;
}

// Every claim succeeds as the first instance; a later claim replaces the handler.
Result<SingleInstance::Outcome> HeadlessSingleInstance::claim_impl(const std::string& identifier, const Launch&,
                                                                   OnLaunch on_launch) {
  std::lock_guard lock(mu_);
  claims_.push_back(identifier);
  on_launch_ = std::move(on_launch);
  return Outcome::first;
}

}  // namespace qel::fw
