#pragma once
// The desktop backend: GTK 3 windows, each holding one WebKitGTK web view, the page-asset protocol, the command
// bridge's program side (the web-process extension is its other half) and the navigation, new-window and
// download hooks.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"
#include "framework/web_process_end.hpp"
#include "framework/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qel::fw {

class GtkBackend;

class GtkWindow : public Window {
 public:
  ~GtkWindow() override;
  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const std::string& webview_label() const { return label(); }
  // UI thread. Loads the window's own address as on its first load; the page scripts and handlers stay the view's.
  void load_start_page();
  // UI thread, from the web view: its web process ended. One line on stderr, and the start page again unless the
  // program ended it; when it keeps ending, the window's own page says so.
  void web_process_ended(WebProcessEnd why);
  // UI thread: the page could not be loaded (`why`, for stderr); the window's own page says the site cannot be
  // reached. False for a load that was only called off (another load, a download): nothing to show then.
  bool page_load_failed(const std::string& uri, const std::string& why, bool called_off);
  // UI thread: the network came back; a window that shows that its site cannot be reached loads its page again.
  void network_back();

 protected:
  std::string title_impl() const override;
  void set_title_impl(const std::string& title) override;
  void restore_impl() override;
  void show_impl() override;
  void focus_impl(const std::string& activation) override;
  void eval_impl(const std::string& script) override;

 private:
  friend class GtkBackend;
  GtkWindow(GtkBackend& backend, WindowSpec spec);

  GtkBackend& backend_;
  WindowSpec spec_;
  mutable std::mutex title_mu_;
  std::string title_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  ReloadLimit reload_limit_;
  std::string unreachable_page_;  // the address of the window's own page shown for a failed load, if any
  bool destroyed_ = false;        // under the backend's windows_mu_
};

class GtkBackend : public Backend {
 public:
  // What a host program (the e2e runner, the benchmark) may add to the web engine; the product uses none.
  struct Options {
    // A private, in-memory website data store instead of the user's.
    bool ephemeral = false;
    // Called once, when the web context exists and before any web process starts.
    std::function<void(WebKitWebContext*)> configure_context;
    // Called for each web view (also popups) before its first load.
    std::function<void(WebKitWebView*)> configure_view;
    // Every console message of every page, when set.
    std::function<void(const std::string&)> on_console;
    // The desktop's name for the program, its application identifier: the GLib program name and the window
    // class, by which the desktop ties the windows to the program's desktop entry. Empty leaves GTK's default.
    std::string program_id;
    // Tests only: the first this many answer buffers of each web process are refused as if memory had run out.
    unsigned refuse_page_buffers = 0;
    // Tests only: the bytes the copies of a web process's waiting uploads hold in memory before the rest waits on
    // the disk (0: the bridge's own bound).
    std::size_t waiting_body_bytes = 0;
    // Tests only: the bubblewrap program asked whether WebKit's sandbox can run here.
    std::string sandbox_probe = "bwrap";
  };

  // Whether the user turned WebKit's sandbox off (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS, WebKit's own switch).
  static bool sandbox_turned_off();
  // Why bubblewrap (`bwrap`) cannot run WebKit's sandbox here; none when it can, or the user turned it off.
  static std::optional<std::string> sandbox_failure(const std::string& bwrap);

  // Fails when the bridge's web-process extension is missing or there is no display.
  static Result<std::unique_ptr<GtkBackend>> create(Options options);
  static Result<std::unique_ptr<GtkBackend>> create() { return create(Options()); }
  ~GtkBackend() override;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // The one web context of the run; null before the first window.
  WebKitWebContext* web_context() const { return context_; }
  App* app() const { return app_; }
  // The open window with this label; null when there is none or it was destroyed. Any thread.
  GtkWindow* gtk_window(std::string_view label);
  // The first window created, as the parent of dialogs; null when there is none.
  GtkWidget* parent_widget();
  // Settings every web view of the backend gets, popups included, before its first load.
  void prepare_view(WebKitWebView* view);

 protected:
  void dispatch_impl(std::function<void()> fn) override;
  int run_impl(App& app) override;
  void request_exit_impl(int status) override;
  Result<Window*> create_window_impl(App& app, WindowSpec spec) override;
  Window* window_impl(std::string_view label) override;

 private:
  friend class GtkWindow;
  GtkBackend(Options options, std::filesystem::path extension_dir);
  Status ensure_context(App& app);
  void window_destroyed(GtkWindow* w);

  Options options_;
  std::filesystem::path extension_dir_;
  std::thread::id ui_thread_;
  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Why the web processes cannot start in their sandbox: the windows then show a page of their own.
  std::optional<std::string> no_sandbox_;
  std::mutex windows_mu_;
  std::vector<std::unique_ptr<GtkWindow>> windows_;
  int exit_status_ = 0;
  bool running_ = false;
  bool quit_asked_ = false;
};

}  // namespace qel::fw
