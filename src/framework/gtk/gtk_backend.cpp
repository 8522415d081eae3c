#include "framework/gtk/gtk_backend.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/gtk/protocol.hpp"

// GTK's own window type, by its global name: qel::fw::GtkWindow would hide it inside the namespace.
static inline ::GtkWindow* as_gtk_window(void* w) { return static_cast<::GtkWindow*>(w); }

namespace qel::fw {

namespace fs = std::filesystem;
using namespace gtk;

namespace {

// The handlers and labels of one web view; popups opened by a web view share its handlers.
struct ViewHooks {
  GtkBackend* backend = nullptr;
  std::string window_label;
  std::string webview_label;
  std::function<bool(const std::string&)> on_navigate;
  std::function<NewWindowAnswer(const std::string&)> on_new_window;
  std::function<bool(DownloadEvent&)> on_download;
};

constexpr const char* hooks_key = "qel-hooks";
constexpr const char* popup_label = "popup";

ViewHooks* hooks_of(WebKitWebView* view) {
  auto* h = static_cast<std::shared_ptr<ViewHooks>*>(g_object_get_data(G_OBJECT(view), hooks_key));
  return h ? h->get() : nullptr;
}

void attach_hooks(WebKitWebView* view, std::shared_ptr<ViewHooks> hooks) {
  g_object_set_data_full(G_OBJECT(view), hooks_key, new std::shared_ptr<ViewHooks>(std::move(hooks)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<ViewHooks>*>(p); });
}

// GObjects are dropped on the UI thread: an answer may be sent, or abandoned, on any thread.
void unref_on_ui(GtkBackend& backend, gpointer object) {
  backend.dispatch([object] { g_object_unref(object); });
}

std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  char* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Holds the page's message until its one reply is sent.
class PendingReply {
 public:
  PendingReply(GtkBackend& backend, WebKitUserMessage* message)
      : backend_(backend), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~PendingReply() { unref_on_ui(backend_, message_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Any thread. A raw answer is written into its memfd here, off the UI thread when the answer comes from a task.
  void send(const CommandAnswer& answer) {
    std::uint32_t kind = answer_error;
    std::string text;
    int fd = -1;
    switch (answer.kind()) {
      case CommandAnswer::Kind::json:
        kind = answer_json;
        text = answer.value().dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
      case CommandAnswer::Kind::raw:
        if (answer.bytes().size() > max_body) {
          text = "answer too large";
          break;
        }
        fd = sealed_memfd("qel-answer", answer.bytes().data(), answer.bytes().size());
        if (fd < 0) {
          text = os_error_text(errno);
          break;
        }
        kind = answer_raw;
        break;
      case CommandAnswer::Kind::error:
        text = valid_utf8(answer.error_text());
        break;
    }
    WebKitUserMessage* message = WEBKIT_USER_MESSAGE(g_object_ref(message_));
    backend_.dispatch([message, kind, text = std::move(text), fd] {
      GVariant* params = g_variant_new("(us)", kind, text.c_str());
      WebKitUserMessage* reply;
      if (fd >= 0) {
        int raw_fd = fd;
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw_fd, 1);
        reply = webkit_user_message_new_with_fd_list(answer_message, params, fds);
        g_object_unref(fds);
      } else {
        reply = webkit_user_message_new(answer_message, params);
      }
      webkit_user_message_send_reply(message, reply);
      g_object_unref(message);
    });
  }

 private:
  GtkBackend& backend_;
  WebKitUserMessage* message_;
};

void reply_now(WebKitUserMessage* message, std::uint32_t kind, const std::string& text) {
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(answer_message, g_variant_new("(us)", kind, text.c_str())));
}

// A page command from the extension: the sender as the web process saw it at call time, the body as bytes.
void receive_invoke(WebKitWebView* view, WebKitUserMessage* message, ViewHooks& hooks) {
  GtkBackend& backend = *hooks.backend;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(invoke_signature))) {
    reply_now(message, answer_error, "malformed call");
    return;
  }
  const char *command, *key, *json, *uri;
  gboolean raw, main_frame;
  guint64 page_id;
  GVariantIter* headers;
  g_variant_get(params, "(&s&sb&sa(ss)&sbt)", &command, &key, &raw, &json, &headers, &uri, &main_frame, &page_id);

  InvokeCall call;
  call.command = command;
  call.invoke_key = key;
  call.source = CallSource{uri, main_frame != FALSE, hooks.window_label, hooks.webview_label};
  const char *hn, *hv;
  while (g_variant_iter_next(headers, "(&s&s)", &hn, &hv)) call.headers.push_back(Header{hn, hv});
  g_variant_iter_free(headers);

  // The message came in on this view, so it is this view's page; anything else is not a sender we know.
  if (page_id != webkit_web_view_get_page_id(view)) {
    reply_now(message, answer_error, fmt::format("Command {} not allowed by ACL", call.command));
    return;
  }

  if (raw) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    int fd = fds && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (fd < 0) {
      reply_now(message, answer_error, "body missing");
      return;
    }
    std::size_t size = 0;
    std::string why;
    // Seals first: an unsealed memfd could change size or content while it is read.
    if (!check_sealed_memfd(fd, &size, &why)) {
      close(fd);
      reply_now(message, answer_error, why);
      return;
    }
    Bytes body(size);
    bool ok = read_all(fd, body.data(), size);
    close(fd);
    if (!ok) {
      reply_now(message, answer_error, "body unreadable");
      return;
    }
    call.body = std::move(body);
  } else {
    Json args = Json::parse(json, nullptr, false);
    if (args.is_discarded()) {
      reply_now(message, answer_error, "malformed call");
      return;
    }
    call.body = std::move(args);
  }

  auto pending = std::make_shared<PendingReply>(backend, message);
  call.reply = [pending](CommandAnswer answer) { pending->send(answer); };
  backend.app()->invoke(std::move(call));
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* name = webkit_user_message_get_name(message);
  ViewHooks* hooks = hooks_of(view);
  if (!hooks || !backend->app()) return FALSE;
  if (std::strcmp(name, invoke_message) == 0) {
    receive_invoke(view, message, *hooks);
    return TRUE;
  }
  if (std::strcmp(name, console_message) == 0) {
    GVariant* p = webkit_user_message_get_parameters(message);
    if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(s)"))) {
      const char* text = nullptr;
      g_variant_get(p, "(&s)", &text);
      if (auto* cb = static_cast<std::function<void(const std::string&)>*>(
              g_object_get_data(G_OBJECT(view), "qel-console")))
        (*cb)(text);
    }
    return TRUE;
  }
  return FALSE;
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return uri && *uri ? uri : "about:blank";
}

WebKitWebView* open_popup(WebKitWebView* parent, bool show_now);

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* cd = soup_message_headers_get_one(headers, "Content-Disposition");
  if (!cd) return false;
  std::string v(cd);
  for (auto& c : v) c = static_cast<char>(g_ascii_tolower(c));
  auto start = v.find_first_not_of(" \t");
  return start != std::string::npos && v.compare(start, 10, "attachment") == 0;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  ViewHooks* hooks = hooks_of(view);
  if (!hooks) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = request_uri(action);
      guint mods = webkit_navigation_action_get_modifiers(action);
      bool new_tab_click =
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          ((mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 || webkit_navigation_action_get_mouse_button(action) == 2);
      if (new_tab_click) {
        // A Ctrl-, Shift- or middle-click asks for a new window, not for this one to move.
        webkit_policy_decision_ignore(decision);
        if (hooks->on_new_window && hooks->on_new_window(uri) == NewWindowAnswer::allow) {
          WebKitWebView* popup = open_popup(view, true);
          webkit_web_view_load_uri(popup, uri.c_str());
        }
        return TRUE;
      }
      if (!hooks->on_navigate || hooks->on_navigate(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // `create` follows and asks the new-window handler; window.open emits only `create`, so the rule lives there.
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
      // Unless turned into a download here, WebKit drops a response it cannot show without a word.
      if (!webkit_response_policy_decision_is_mime_type_supported(rd) || is_attachment(response))
        webkit_policy_decision_download(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  ViewHooks* hooks = hooks_of(view);
  if (!hooks) return nullptr;
  std::string uri = request_uri(action);
  if (hooks->on_new_window && hooks->on_new_window(uri) != NewWindowAnswer::allow) return nullptr;
  return GTK_WIDGET(open_popup(view, false));
}

void connect_view(GtkBackend& backend, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &backend);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &backend);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &backend);
}

// A popup of a web view: its own toplevel, the opener's handlers, no page scripts and no grant (its labels are
// not the window's).
WebKitWebView* open_popup(WebKitWebView* parent, bool show_now) {
  ViewHooks* parent_hooks = hooks_of(parent);
  auto hooks = std::make_shared<ViewHooks>(*parent_hooks);
  hooks->window_label = popup_label;
  hooks->webview_label = popup_label;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", parent, nullptr));
  attach_hooks(view, hooks);
  if (auto* cb = g_object_get_data(G_OBJECT(parent), "qel-console"))
    g_object_set_data(G_OBJECT(view), "qel-console", cb);  // the backend owns it
  connect_view(*hooks->backend, view);
  hooks->backend->prepare_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(as_gtk_window(window), 800, 640);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  if (show_now) {
    gtk_widget_show_all(window);
  } else {
    g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer w) {
                       GdkRectangle geometry{};
                       webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &geometry);
                       if (geometry.width > 0 && geometry.height > 0)
                         gtk_window_resize(as_gtk_window(w), geometry.width, geometry.height);
                       gtk_widget_show_all(GTK_WIDGET(w));
                     }),
                     window);
  }
  return view;
}

// Downloads: the proposed destination is the user's download folder joined with the server's file name; the
// handler may replace it.
std::optional<fs::path> path_of_destination(const char* destination) {
  if (!destination) return std::nullopt;
  if (g_str_has_prefix(destination, "file:")) {
    char* p = g_filename_from_uri(destination, nullptr, nullptr);
    if (!p) return std::nullopt;
    fs::path out(p);
    g_free(p);
    return out;
  }
  return fs::path(destination);
}

struct DownloadState {
  std::shared_ptr<ViewHooks> hooks;
  std::string url;
  bool failed = false;
};

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path proposed = fs::path(dl ? dl : g_get_home_dir()) / (suggested ? suggested : "");
  DownloadEvent ev;
  ev.kind = DownloadEvent::Kind::requested;
  ev.url = st->url;
  ev.path = proposed;
  if (!st->hooks->on_download(ev)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  fs::path dest = ev.path.value_or(proposed);
  char* uri = g_filename_to_uri(dest.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  ViewHooks* hooks = view ? hooks_of(view) : nullptr;
  if (!hooks || !hooks->on_download) return;
  auto* st = new DownloadState;
  st->hooks = std::make_shared<ViewHooks>(*hooks);
  WebKitURIRequest* req = webkit_download_get_request(download);
  st->url = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), st);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer d) {
                     static_cast<DownloadState*>(d)->failed = true;
                   }),
                   st);
  g_signal_connect_data(
      download, "finished", G_CALLBACK(+[](WebKitDownload* dl, gpointer d) {
        auto* s = static_cast<DownloadState*>(d);
        DownloadEvent ev;
        ev.kind = DownloadEvent::Kind::finished;
        ev.url = s->url;
        ev.path = path_of_destination(webkit_download_get_destination(dl));
        ev.success = !s->failed;
        s->hooks->on_download(ev);
      }),
      st, [](gpointer d, GClosure*) { delete static_cast<DownloadState*>(d); }, GConnectFlags(0));
}

// The page-asset protocol: qel://localhost/<path> from the embedded asset table.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto finish = [&](int status, const std::string& mime, GBytes* bytes) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  };
  auto text = [&](int status, const std::string& body) {
    finish(status, "text/plain", g_bytes_new(body.data(), body.size()));
  };
  if (!backend->app() || !uri || !App::is_local_url(uri)) {
    text(404, "not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = backend->app()->context().assets.get(path ? path : "");
  if (!asset) {
    text(500, asset.error());
    return;
  }
  if (!*asset) {
    text(404, "not found");
    return;
  }
  auto* holder = new Bytes(std::move((*asset)->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, holder);
  finish(200, (*asset)->mime_type, bytes);
}

gboolean invoke_fn(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

}  // namespace

fs::path web_extension_dir() { return fs::path(QEL_WEBEXT_DIR); }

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

void GtkWindow::focus_impl() {
  backend_.dispatch([this] {
    if (window_) gtk_window_present(as_gtk_window(window_));
  });
}

void GtkWindow::eval_impl(const std::string& script) {
  backend_.dispatch([this, s = valid_utf8(script)] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  });
}

// --- GtkBackend ---

GtkBackend::GtkBackend(Options options) : options_(std::move(options)), ui_thread_(std::this_thread::get_id()) {}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // Bodies of up to 32 MiB come and go with every raw call. Served from fresh mappings, each one pays for its
  // pages again (most of a 32 MiB answer's time on a virtual machine); kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  std::error_code ec;
  if (!fs::exists(web_extension_dir() / "libqel_webext.so", ec))
    return fail("the web-process extension is missing from " + web_extension_dir().string());
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(options)));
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

Status GtkBackend::ensure_context(App& app) {
  if (context_) return {};
  app_ = &app;
  WebKitWebsiteDataManager* data = options_.ephemeral ? webkit_website_data_manager_new_ephemeral() : nullptr;
  context_ = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  // Before the first web process starts: WebKit loads every library in this folder into each web process.
  webkit_web_context_set_web_extensions_directory(context_, web_extension_dir().c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new(init_signature, app.invoke_key().c_str(), options_.on_console ? TRUE : FALSE));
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
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(as_gtk_window(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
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
  w->window_ = window;
  w->view_ = view;
  GtkWindow* raw = w.get();
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<GtkWindow*>(d);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->backend_.window_destroyed(self);
                   }),
                   raw);
  {
    std::lock_guard lock(windows_mu_);
    windows_.push_back(std::move(w));
  }
  prepare_view(view);
  webkit_web_view_load_uri(view, raw->spec_.url.c_str());
  gtk_widget_show_all(window);
  return static_cast<Window*>(raw);
}

void GtkBackend::window_destroyed(GtkWindow*) {
  bool any_open = false;
  {
    std::lock_guard lock(windows_mu_);
    for (auto& w : windows_) any_open = any_open || w->window_ != nullptr;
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
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

GtkWidget* GtkBackend::parent_widget() {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w->window_) return w->window_;
  return nullptr;
}

}  // namespace qel::fw
