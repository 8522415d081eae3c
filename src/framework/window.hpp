#pragma once
// Windows and their web views, as the program asks for them. Public calls may come from any thread; backends
// marshal them onto the UI thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fw {

// The label of the program's one main window.
inline constexpr std::string_view main_window_label = "main";

enum class NewWindowAnswer { allow, deny };

struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;
  // Requested: the destination the web view proposes; the handler may replace it. Finished: the final path, if any.
  std::optional<std::filesystem::path> path;
  bool success = false;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  double width = 1360, height = 860;  // inner size, logical pixels
  double min_width = 380, min_height = 560;
  std::vector<std::string> init_scripts;  // document-start scripts, main frame only, in this order
  bool file_drop = false;                 // false: the page gets its own drag-and-drop events
  // Each gets the address as the web view reports it.
  std::function<bool(const std::string& url)> on_navigate;               // true: load it in the window
  std::function<NewWindowAnswer(const std::string& url)> on_new_window;  // allow: a popup of the web view
  std::function<bool(DownloadEvent& event)> on_download;                 // true: let it proceed
};

class Window {
 public:
  virtual ~Window() = default;
  const std::string& label() const { return label_; }
  std::string title() const { return title_impl(); }
  void set_title(const std::string& title) { set_title_impl(title); }
  // Un-minimise, show and focus. activation: the desktop's token of the user action that asks for the window
  // (a launch's startup id), so that the window manager lets it come to the front; empty when there is none.
  void restore() { restore_impl(); }
  void show() { show_impl(); }
  void focus(const std::string& activation = {}) { focus_impl(activation); }
  // Runs a script in the page's main frame; nothing waits for it.
  void eval(const std::string& script) { eval_impl(script); }

 protected:
  explicit Window(std::string label) : label_(std::move(label)) {}
  virtual std::string title_impl() const = 0;
  virtual void set_title_impl(const std::string& title) = 0;
  virtual void restore_impl() = 0;
  virtual void show_impl() = 0;
  virtual void focus_impl(const std::string& activation) = 0;
  virtual void eval_impl(const std::string& script) = 0;

 private:
  std::string label_;
};

}  // namespace qel::fw
