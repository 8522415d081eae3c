#include "framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "framework/app.hpp"
#include "framework/gtk/extension_dir.hpp"
#include "framework/gtk/protocol.hpp"
#include "framework/gtk/view_hooks.hpp"

namespace qel::fw {

namespace fs = std::filesystem;
using namespace gtk;

namespace {

gboolean invoke_fn(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

}  // namespace

// --- GtkWindow ---

GtkWindow::GtkWindow(GtkBackend& backend, WindowSpec spec)
    : Window(spec.label), backend_(backend), spec_(std::move(spec)), title_(spec_.title) {}

GtkWindow::~GtkWindow() = default;

std::string GtkWindow::title_impl() const {
  std::lock_guard lock(title_mu_);
  return title_;
}

void GtkWindow::set_title_impl(const std::string& title) {
  {
    std::lock_guard lock(title_mu_);
    title_ = title;
  }
  backend_.dispatch([this, t = valid_utf8(title)] {
    if (window_) gtk_window_set_title(as_gtk_window(window_), t.c_str());
  });
}

void GtkWindow::restore_impl() {
  backend_.dispatch([this] {
    if (!window_) return;
    gtk_window_deiconify(as_gtk_window(window_));
    gtk_widget_show(window_);
  });
}

void GtkWindow::show_impl() {
  backend_.dispatch([this] {
    if (window_) gtk_widget_show_all(window_);
  });
}

void GtkWindow::focus_impl(const std::string& activation) {
  backend_.dispatch([this, activation] {
    if (window_) present_window(window_, activation);
  });
}

void GtkWindow::eval_impl(const std::string& script) {
  backend_.dispatch([this, s = valid_utf8(script)] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
}

// --- GtkBackend ---

GtkBackend::GtkBackend(Options options, fs::path extension_dir)
    : options_(std::move(options)), extension_dir_(std::move(extension_dir)), ui_thread_(std::this_thread::get_id()) {}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(Options options) {
  auto extension_dir = web_extension_dir();
  if (!extension_dir) return fail(extension_dir.error());
  // The program name before GTK starts, which reads it; the class after, which GTK would set from the name with
  // its first letter raised.
  if (!options.program_id.empty()) g_set_prgname(options.program_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  if (!options.program_id.empty()) gdk_set_program_class(options.program_id.c_str());
  // Bodies of up to 32 MiB come and go with every raw call. Served from fresh mappings, each one pays for its
  // pages again (most of a 32 MiB answer's time on a virtual machine); kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(options), std::move(*extension_dir)));
}

GtkBackend::~GtkBackend() {
  std::vector<std::unique_ptr<GtkWindow>> windows;
  {
    std::lock_guard lock(windows_mu_);
    windows.swap(windows_);
  }
  for (auto& w : windows) {
    if (w->window_) {
      GtkWidget* widget = w->window_;
      w->window_ = nullptr;
      w->view_ = nullptr;
      gtk_widget_destroy(widget);
    }
  }
  if (context_) g_object_unref(context_);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void GtkBackend::dispatch_impl(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
    return;
  }
  // Always queued, never run here: g_main_context_invoke would run fn on this thread whenever the UI thread is
  // not inside the loop at that moment (before it starts, for one).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, invoke_fn, new std::function<void()>(std::move(fn)),
                        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

int GtkBackend::run_impl(App& app) {
  app_ = &app;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer d) -> gboolean {
        auto* self = static_cast<GtkBackend*>(d);
        self->running_ = true;
        self->app_->deliver(RunEvent::ready);
        if (auto s = self->app_->run_setup(); !s) fatal(s.error());
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (!quit_asked_) gtk_main();
  running_ = false;
  app.deliver(RunEvent::exit);
  return exit_status_;
}

void GtkBackend::request_exit_impl(int status) {
  dispatch([this, status] {
    if (quit_asked_) return;
    exit_status_ = status;
    quit_asked_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

namespace {

// The program's cache folder, where each web process keeps the uploads that wait beyond their bound in memory (an
// unlinked file of its own). Made private when missing; empty when there is none.
std::string spill_folder(App& app) {
  auto dir = app.paths().app_cache_dir();
  if (!dir) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir->parent_path(), ec);
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return {};
  return dir->string();
}

}  // namespace

Status GtkBackend::ensure_context(App& app) {
  if (context_) return {};
  app_ = &app;
  if (sandbox_turned_off()) {
    std::fprintf(stderr,
                 "the web pages run without WebKit's sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set\n");
  } else if ((no_sandbox_ = sandbox_failure(options_.sandbox_probe))) {
    std::fprintf(stderr, "the pages cannot be shown: WebKit's sandbox cannot start: %s\n", no_sandbox_->c_str());
  }
  std::fflush(stderr);
  WebKitWebsiteDataManager* data = options_.ephemeral ? webkit_website_data_manager_new_ephemeral() : nullptr;
  context_ = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  // Before the first web process starts: each runs under bubblewrap with a seccomp filter, and WebKit loads every
  // library in this folder into it.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_add_path_to_sandbox(context_, extension_dir_.c_str(), TRUE);
  webkit_web_context_set_web_extensions_directory(context_, extension_dir_.c_str());
  const std::string spill = spill_folder(app);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new(init_signature, app.invoke_key().c_str(), options_.on_console ? TRUE : FALSE,
                              static_cast<guint32>(options_.refuse_page_buffers),
                              static_cast<guint64>(options_.waiting_body_bytes), spill.c_str()));
  if (!spill.empty()) webkit_web_context_add_path_to_sandbox(context_, spill.c_str(), FALSE);
  webkit_web_context_register_uri_scheme(context_, std::string(App::local_scheme).c_str(), on_asset_request, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                        std::string(App::local_scheme).c_str());
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
  if (options_.configure_context) options_.configure_context(context_);
  return {};
}

Result<Window*> GtkBackend::create_window_impl(App& app, WindowSpec spec) {
  if (!on_ui_thread()) return fail("windows are created on the UI thread");
  if (gtk_window(spec.label)) return fail("a window with the label " + spec.label + " exists already");
  if (spec.file_drop) return fail("native file drop is not available on this backend");
  if (auto s = ensure_context(app); !s) return fail(s.error());

  std::unique_ptr<GtkWindow> w(new GtkWindow(*this, std::move(spec)));
  const WindowSpec& ws = w->spec_;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(as_gtk_window(window), valid_utf8(ws.title).c_str());
  gtk_window_set_default_size(as_gtk_window(window), static_cast<gint>(ws.width), static_cast<gint>(ws.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<gint>(ws.min_width);
  geometry.min_height = static_cast<gint>(ws.min_height);
  gtk_window_set_geometry_hints(as_gtk_window(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (const auto& icon = app.context().default_window_icon;
      icon && icon->width && icon->height && icon->rgba.size() >= std::size_t{icon->width} * icon->height * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(as_gtk_window(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  auto keep = [this, window](std::unique_ptr<GtkWindow> w) {
    w->window_ = window;
    GtkWindow* raw = w.get();
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                       auto* self = static_cast<GtkWindow*>(d);
                       self->window_ = nullptr;
                       self->view_ = nullptr;
                       self->backend_.window_destroyed(self);
                     }),
                     raw);
    std::lock_guard lock(windows_mu_);
    windows_.push_back(std::move(w));
    return raw;
  };
  if (no_sandbox_) {
    // No web process may start: the window tells why, with nothing of the page.
    gtk_container_add(GTK_CONTAINER(window), sandbox_page(ws.title, *no_sandbox_));
    GtkWindow* raw = keep(std::move(w));
    gtk_widget_show_all(window);
    return static_cast<Window*>(raw);
  }

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  for (const auto& source : ws.init_scripts) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, s);
    webkit_user_script_unref(s);
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", scripts, nullptr));
  g_object_unref(scripts);

  auto hooks = std::make_shared<ViewHooks>();
  hooks->backend = this;
  hooks->window_label = ws.label;
  hooks->webview_label = ws.label;
  hooks->on_navigate = ws.on_navigate;
  hooks->on_new_window = ws.on_new_window;
  hooks->on_download = ws.on_download;
  attach_hooks(view, hooks);
  if (options_.on_console) g_object_set_data(G_OBJECT(view), "qel-console", &options_.on_console);
  connect_view(*this, view);
  // A page's window.close() does not close the program's window.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {}), nullptr);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  w->view_ = view;
  GtkWindow* raw = keep(std::move(w));
  watch_web_process(*raw);
  prepare_view(view);
  raw->load_start_page();
  gtk_widget_show_all(window);
  return static_cast<Window*>(raw);
}

void GtkBackend::window_destroyed(GtkWindow* gone) {
  bool any_open = false;
  {
    std::lock_guard lock(windows_mu_);
    gone->destroyed_ = true;
    for (auto& w : windows_) any_open = any_open || !w->destroyed_;
  }
  if (any_open || quit_asked_ || !app_) return;
  // Closing the last window ends the loop; the program never holds it open.
  app_->deliver(RunEvent::exit_requested);
  request_exit(0);
}

void GtkBackend::prepare_view(WebKitWebView* view) {
  // Every window.open reaches the new-window handler, also one made outside a click: the handler decides, not
  // WebKit's pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  if (options_.configure_view) options_.configure_view(view);
}

Window* GtkBackend::window_impl(std::string_view label) { return gtk_window(label); }

GtkWindow* GtkBackend::gtk_window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  // A destroyed window stays allocated (callers may still hold it) but is no longer found.
  for (auto& w : windows_)
    if (w->label() == label && !w->destroyed_) return w.get();
  return nullptr;
}

GtkWidget* GtkBackend::parent_widget() {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w->window_) return w->window_;
  return nullptr;
}

}  // namespace qel::fw
