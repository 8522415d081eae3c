#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/app.hpp"
#include "framework/gtk/protocol.hpp"
#include "framework/gtk/view_hooks.hpp"

namespace qel::fw::gtk {

namespace {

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

}  // namespace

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
      if (auto* cb =
              static_cast<std::function<void(const std::string&)>*>(g_object_get_data(G_OBJECT(view), "qel-console")))
        (*cb)(text);
    }
    return TRUE;
  }
  return FALSE;
}

}  // namespace qel::fw::gtk
