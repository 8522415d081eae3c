#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <tuple>

#include "framework/app.hpp"
#include "framework/budget.hpp"
#include "framework/fd.hpp"
#include "framework/gtk/protocol.hpp"
#include "framework/gtk/view_hooks.hpp"
#include "framework/text.hpp"
#include "framework/url.hpp"

namespace qel::fw::gtk {

namespace {

GVariant* answer_params(std::uint32_t kind, const std::string& text) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  return g_variant_new("(u@ay)", kind, bytes);
}

// The raw answers whose memfds are on their way to a page or wait there to be read: a place of the budget each,
// given back when the page says it has read and closed them, or when its web process ends or is replaced. Whatever
// number of calls a page starts, the program then holds at most max_answers_in_flight answers' memfds, and so
// does the web process; the answers after them wait their turn with their bytes unmoved.
class AnswersOut {
 public:
  static AnswersOut& get() {
    static auto* out = new AnswersOut;  // never destroyed: answers may still be sent while the process ends
    return *out;
  }
  Budget& budget() { return budget_; }
  void sent(WebKitWebView* view, guint64 page, guint64 call) {
    std::lock_guard lock(mu_);
    out_.emplace(view, page, call);
  }
  void taken(WebKitWebView* view, guint64 page, guint64 call) {
    {
      std::lock_guard lock(mu_);
      auto it = out_.find({view, page, call});
      if (it == out_.end()) return;  // not one of ours, or already given back
      out_.erase(it);
    }
    budget_.release();
  }
  // Every answer to the view's pages but keep's (0: all of them).
  void lost(WebKitWebView* view, guint64 keep) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      for (auto it = out_.begin(); it != out_.end();) {
        if (std::get<0>(*it) == view && std::get<1>(*it) != keep) {
          it = out_.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
    }
    while (n-- > 0) budget_.release();
  }

 private:
  Budget budget_{max_answers_in_flight};
  std::mutex mu_;
  std::multiset<std::tuple<WebKitWebView*, guint64, guint64>> out_;
};

constexpr const char* lives_key = "qel-web-process-lives";

// How many of the view's web processes have ended so far: the one that runs now, by number. UI thread.
guintptr web_process_lives(WebKitWebView* view) {
  return reinterpret_cast<guintptr>(g_object_get_data(G_OBJECT(view), lives_key));
}

// Nothing sent to the view's web process so far will be read: its places come back, and answers still on their way
// give theirs back as they arrive. UI thread.
void let_go(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), lives_key, reinterpret_cast<gpointer>(web_process_lives(view) + 1));
  AnswersOut::get().lost(view, 0);
}

// Whether the view still shows the page that sent a call, in the same web process. UI thread.
bool still_showing(WebKitWebView* view, guint64 page, guintptr lives) {
  return web_process_lives(view) == lives && webkit_web_view_get_page_id(view) == page;
}

// Which call a reply belongs to: the view, which of its web processes, the page, the call's number there.
using CallKey = std::tuple<WebKitWebView*, guintptr, guint64, guint64>;

// The calls whose answers are still to come, so that those of a document that has gone can be dropped at once.
class OpenCalls {
 public:
  static OpenCalls& get() {
    static auto* calls = new OpenCalls;  // never destroyed, as AnswersOut
    return *calls;
  }
  void add(const CallKey& key, std::atomic<bool>* dropped) {
    std::lock_guard lock(mu_);
    calls_.emplace(key, dropped);
  }
  void remove(const CallKey& key, std::atomic<bool>* dropped) {
    std::lock_guard lock(mu_);
    for (auto [it, end] = calls_.equal_range(key); it != end; ++it)
      if (it->second == dropped) {
        calls_.erase(it);
        return;
      }
  }
  void drop(const CallKey& key) {
    std::lock_guard lock(mu_);
    for (auto [it, end] = calls_.equal_range(key); it != end; ++it) it->second->store(true);
  }

 private:
  std::mutex mu_;
  std::multimap<CallKey, std::atomic<bool>*> calls_;
};

// Holds the page's message until its one reply is sent.
class PendingReply {
 public:
  PendingReply(GtkBackend& backend, WebKitWebView* view, WebKitUserMessage* message, guint64 page, guint64 call)
      : backend_(backend),
        view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
        message_(WEBKIT_USER_MESSAGE(g_object_ref(message))),
        page_(page),
        call_(call),
        lives_(web_process_lives(view)) {
    OpenCalls::get().add(key(), &dropped_);
  }
  ~PendingReply() {
    OpenCalls::get().remove(key(), &dropped_);
    unref_on_ui(backend_, message_);
    unref_on_ui(backend_, view_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The page has dropped the call (its document was replaced): nothing of its body or answer need move any more.
  bool dropped() const { return dropped_.load(); }

  // Any thread. A raw answer waits for its place in the budget before any memfd is made for it, unless its command
  // waited for it before it ran.
  static void send(const std::shared_ptr<PendingReply>& self, CommandAnswer answer) {
    const bool body = answer.kind() == CommandAnswer::Kind::raw && raw_size(answer) <= max_body;
    if (self->placed_.exchange(false)) {
      if (body) {
        try {
          granted(self, std::move(answer));
        } catch (const std::bad_alloc&) {
          AnswersOut::get().budget().release();  // granted() has answered the error and left the place to its caller
        }
      } else {
        AnswersOut::get().budget().release();
        self->reply(answer, false);
      }
      return;
    }
    if (!body) {
      self->reply(answer, false);
      return;
    }
    AnswersOut::get().budget().acquire(
        [self, answer = std::move(answer)]() mutable { granted(self, std::move(answer)); });
  }

  // A command that answers a range of a file holds its descriptor from its start: it runs, on the UI thread, once
  // its answer has a place. Calls of other commands pass it by meanwhile.
  static void with_place(const std::shared_ptr<PendingReply>& self, std::function<void()> run) {
    AnswersOut::get().budget().acquire([self, run = std::move(run)]() mutable {
      if (self->dropped()) {
        self->reply(CommandAnswer::error("dropped"), true);
        return;
      }
      self->placed_ = true;
      if (self->backend_.on_ui_thread())
        run();
      else
        self->backend_.dispatch(std::move(run));
    });
  }

  // Tells the page that its upload's memfds are read and closed, so that it may send the next.
  void taken() {
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(view_));
    backend_.dispatch([view, page = page_, call = call_, lives = lives_] {
      // Call numbers start anew in a new web process: a word about an old call would reach a new one.
      if (still_showing(view, page, lives))
        webkit_web_view_send_message_to_page(
            view, webkit_user_message_new(taken_message, g_variant_new(taken_signature, page, call)), nullptr, nullptr,
            nullptr);
      g_object_unref(view);
    });
  }

 private:
  CallKey key() const { return {view_, lives_, page_, call_}; }

  static std::size_t raw_size(const CommandAnswer& answer) {
    const SealedBody* sealed = answer.sealed();
    return sealed ? sealed->size() : answer.bytes().size();
  }

  // The answer's place is its own now. The page is told the size of a large file range before its bytes move, so
  // that it makes room meanwhile; a large body moves on the blocking pool when the place was had on the UI thread,
  // which then stays free to pass the word on.
  static void granted(const std::shared_ptr<PendingReply>& self, CommandAnswer answer) {
    if (self->dropped()) {
      // Nobody reads it: the place goes on to the next at once.
      self->reply(CommandAnswer::error("dropped"), true);
      return;
    }
    const SealedBody* sealed = answer.sealed();
    const std::size_t size = raw_size(answer);
    try {
      if (sealed && !sealed->filled() && size >= room_from) self->announce(size);
      if (App* app = self->backend_.app(); app && size >= room_from && self->backend_.on_ui_thread()) {
        app->runtime().spawn(reply_on_pool(app->runtime(), self, std::move(answer)));
        return;
      }
    } catch (const std::bad_alloc&) {
      // The budget takes the place back as this throws on; the page still hears of its call.
      self->reply(CommandAnswer::error("answer body unreadable"), false);
      throw;
    }
    self->reply(answer, true);
  }

  // A raw answer is written into its memfds here. placed: it holds a place of the budget, kept while its memfds are
  // out and given back at once otherwise.
  void reply(const CommandAnswer& answer, bool placed) {
    std::uint32_t kind = answer_error;
    std::string text;
    std::array<int, max_body_parts> fds{};
    std::size_t parts = 0;
    switch (answer.kind()) {
      case CommandAnswer::Kind::json:
        kind = answer_json;
        text = answer.value().dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
      case CommandAnswer::Kind::raw: {
        const SealedBody* sealed = answer.sealed();
        const std::size_t size = sealed ? sealed->size() : answer.bytes().size();
        if (size > max_body) {
          text = "answer too large";
          break;
        }
        if (sealed) {
          auto filled = sealed->fill();
          if (!filled) {
            text = filled.error();
            break;
          }
          parts = filled->release(fds.data());
        } else {
          parts = sealed_memfd_parts("qel-answer", answer.bytes().data(), size, fds.data());
          if (parts == 0) {
            text = os_error_text(errno);
            break;
          }
        }
        kind = answer_raw;
        break;
      }
      case CommandAnswer::Kind::error:
        // Whole, NULs included: a refusal names the command exactly as it was sent.
        text = utf8_lossy(answer.error_text());
        break;
    }
    if (placed && parts == 0) AnswersOut::get().budget().release();
    WebKitUserMessage* message = WEBKIT_USER_MESSAGE(g_object_ref(message_));
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(view_));
    backend_.dispatch(
        [message, view, kind, text = std::move(text), fds, parts, placed, page = page_, call = call_, lives = lives_] {
          GVariant* params = answer_params(kind, text);
          WebKitUserMessage* reply;
          if (parts > 0) {
            std::array<int, max_body_parts> owned = fds;
            GUnixFDList* list = g_unix_fd_list_new_from_array(owned.data(), static_cast<gint>(parts));  // takes them
            reply = webkit_user_message_new_with_fd_list(answer_message, params, list);
            g_object_unref(list);
          } else {
            reply = webkit_user_message_new(answer_message, params);
          }
          webkit_user_message_send_reply(message, reply);
          g_object_unref(message);
          // Counted until the page says it has read them; an answer to a web process that has ended meanwhile, or to
          // a page that another has replaced, is never read, and its place is given back now.
          if (placed && parts > 0) {
            if (still_showing(view, page, lives))
              AnswersOut::get().sent(view, page, call);
            else
              AnswersOut::get().budget().release();
          }
          g_object_unref(view);
        });
  }

  static Task<void> reply_on_pool(Runtime& runtime, std::shared_ptr<PendingReply> self, CommandAnswer answer) {
    auto job = [self = std::move(self), answer = std::move(answer)] { self->reply(answer, true); };
    co_await runtime.brief(std::move(job));
  }

  // Tells the page the size of the answer about to come. Sent before the reply, on the same connection.
  void announce(std::size_t size) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(view_));
    backend_.dispatch([view, page = page_, call = call_, lives = lives_, size] {
      if (still_showing(view, page, lives)) {
        GVariant* params = g_variant_new(room_signature, call, static_cast<guint64>(size));
        webkit_web_view_send_message_to_page(view, webkit_user_message_new(room_message, params), nullptr, nullptr,
                                             nullptr);
      }
      g_object_unref(view);
    });
  }

  GtkBackend& backend_;
  WebKitWebView* view_;
  WebKitUserMessage* message_;
  guint64 page_;
  guint64 call_;
  guintptr lives_;  // which of the view's web processes sent the call
  std::atomic<bool> dropped_{false};
  std::atomic<bool> placed_{false};  // its command ran with a place of the budget already its own
};

void reply_now(WebKitUserMessage* message, std::uint32_t kind, const std::string& text) {
  webkit_user_message_send_reply(message, webkit_user_message_new(answer_message, answer_params(kind, text)));
}

std::string_view bytes_of(GVariant* ay) {
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(ay, &n, 1);
  return n ? std::string_view(static_cast<const char*>(data), n) : std::string_view();
}

Status uncarried_error(std::uint32_t what) {
  switch (what) {
    case carried_all:
      return {};
    case body_too_large:
      return fail("body too large");
    case args_too_large:
      return fail("arguments too large");
    case too_many_headers:
      return fail("too many headers");
    default:
      return fail("headers too large");
  }
}

// A raw body's memfds, closed on every way out; closed runs once they are.
struct Parts {
  std::array<int, max_body_parts> fds{};
  std::size_t count = 0;
  std::size_t size = 0;
  std::function<void()> closed;
  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() { close_parts(fds.data(), count, size, std::move(closed)); }
};

// The headers and the body, read only for a call that has passed the gates. The same bounds as the page side's:
// a web process is not trusted to have kept them. Everything is released on every way out, a failed allocation
// included.
Status read_body(GVariant* params, std::uint32_t body_kind, WebKitUserMessage* message, Request& req,
                 std::function<void()> on_taken) {
  g_autoptr(GVariant) headers_v = g_variant_get_child_value(params, 5);
  std::size_t count = g_variant_n_children(headers_v);
  if (count > max_headers) return fail("too many headers");
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    g_autoptr(GVariant) pair = g_variant_get_child_value(headers_v, i);
    g_autoptr(GVariant) name_v = g_variant_get_child_value(pair, 0);
    g_autoptr(GVariant) value_v = g_variant_get_child_value(pair, 1);
    std::string_view name = bytes_of(name_v), value = bytes_of(value_v);
    total += name.size() + value.size();
    if (total > max_header_bytes) return fail("headers too large");
    req.headers.push_back(Header{std::string(name), std::string(value)});
  }

  if (body_kind == body_raw) {
    // Taken from the message: these are then the memfds' last references, let go off this thread once read.
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    gint listed = 0;
    gint* taken = list ? g_unix_fd_list_steal_fds(list, &listed) : nullptr;
    Parts parts;
    parts.closed = std::move(on_taken);
    for (gint i = 0; i < listed; ++i) {
      if (listed <= static_cast<gint>(max_body_parts))
        parts.fds[parts.count++] = taken[i];
      else
        close(taken[i]);  // more than a body comes in: refused below as missing
    }
    g_free(taken);
    std::array<std::size_t, max_body_parts> sizes{};
    std::string why;
    // Seals first: an unsealed memfd could change size or content while it is read.
    if (!check_sealed_parts(parts.fds.data(), parts.count, sizes.data(), &parts.size, &why)) return fail(why);
    Bytes body(parts.size);
    if (!read_parts(parts.fds.data(), sizes.data(), parts.count, body.data())) return fail("body unreadable");
    req.body = std::move(body);
    return {};
  }
  g_autoptr(GVariant) json_v = g_variant_get_child_value(params, 4);
  std::string_view json = bytes_of(json_v);
  if (json.size() > max_json_args) return fail("arguments too large");
  Json args = Json::parse(json.begin(), json.end(), nullptr, false);
  if (args.is_discarded()) return fail("malformed call");
  req.body = std::move(args);
  return {};
}

constexpr const char* committed_key = "qel-committed-address";

// Who a page address says it is: its scheme, host and port; an address without a host is itself, without its
// fragment. Empty when it does not parse.
std::string origin_of(const char* address) {
  if (!address) return {};
  auto url = parse_url(address);
  if (!url) return {};
  if (url->host) return fmt::format("{}://{}:{}", url->scheme, *url->host, url->port.value_or(0));
  url->fragment.reset();
  return url->href();
}

// The web process names the calling document's address; a web process that a page has taken over could name any.
// The view's own record of the document it committed must agree: same scheme, host and port (a document moves only
// within its origin without a new commit). UI thread.
bool sender_agrees(WebKitWebView* view, const char* reported) {
  const auto* committed = static_cast<const char*>(g_object_get_data(G_OBJECT(view), committed_key));
  const std::string theirs = origin_of(reported);
  return committed && !theirs.empty() && theirs == origin_of(committed);
}

// A page command from the extension: the sender as the web process saw it at call time. The gates decide from the
// name and the sender alone; the body and the headers are read only after them.
void receive_invoke(WebKitWebView* view, WebKitUserMessage* message, ViewHooks& hooks) {
  GtkBackend& backend = *hooks.backend;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(invoke_signature))) {
    reply_now(message, answer_error, "malformed call");
    return;
  }
  guint64 call_number = 0;
  g_variant_get_child(params, 9, "t", &call_number);
  // The one answer goes through this resolver, also when an allocation fails half-way: a second answer is dropped.
  guint64 page_number = 0;
  g_variant_get_child(params, 8, "t", &page_number);
  auto pending = std::make_shared<PendingReply>(backend, view, message, page_number, call_number);
  Resolver resolver([pending](CommandAnswer answer) { PendingReply::send(pending, std::move(answer)); });
  try {
    g_autoptr(GVariant) command_v = g_variant_get_child_value(params, 0);
    const char *key = nullptr, *uri = nullptr;
    guint32 body_kind = body_json, uncarried = carried_all;
    gboolean main_frame = FALSE;
    guint64 page_id = 0;
    g_variant_get(params, "(@ay&suu@ay@a(ayay)&sbtt)", nullptr, &key, &body_kind, &uncarried, nullptr, nullptr, &uri,
                  &main_frame, &page_id, nullptr);

    InvokeCall call;
    call.command = std::string(bytes_of(command_v));
    call.invoke_key = key;
    call.source = CallSource{uri, main_frame != FALSE, hooks.window_label, hooks.webview_label};

    // The message came in on this view, so it is this view's page, and its document the one the view committed;
    // anything else is not a sender we know.
    if (page_id != webkit_web_view_get_page_id(view) || !sender_agrees(view, uri)) {
      resolver.resolve(CommandAnswer::error(fmt::format("Command {} not allowed by ACL", call.command)));
      return;
    }
    // Runs inside invoke, while the message is held here; a raw body off this thread, in the order of arrival.
    // The page learns when the body's memfds are closed.
    call.read_body = [params, body_kind, uncarried, message, pending](Request& req) -> Status {
      if (auto s = uncarried_error(uncarried); !s) return s;
      // Its page has gone: the body is not read, and its memfds close with the message.
      if (pending->dropped()) return fail("dropped");
      return read_body(params, body_kind, message, req, [pending] { pending->taken(); });
    };
    call.body_in_order = body_kind == body_raw;
    call.when_answer_place = [pending](std::function<void()> run) {
      PendingReply::with_place(pending, std::move(run));
    };
    call.reply = [resolver](CommandAnswer answer) { resolver.resolve(std::move(answer)); };
    backend.app()->invoke(std::move(call));
  } catch (const std::bad_alloc&) {
    // No exception may unwind through WebKit's signal emission.
    resolver.resolve(CommandAnswer::error("out of memory"));
  }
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
  if (std::strcmp(name, taken_message) == 0) {
    GVariant* p = webkit_user_message_get_parameters(message);
    if (p && g_variant_is_of_type(p, G_VARIANT_TYPE(taken_signature))) {
      guint64 page = 0, call = 0;
      g_variant_get(p, "(tt)", &page, &call);
      AnswersOut::get().taken(view, page, call);
    }
    return TRUE;
  }
  if (std::strcmp(name, dropped_message) == 0) {
    GVariant* p = webkit_user_message_get_parameters(message);
    if (p && g_variant_is_of_type(p, G_VARIANT_TYPE(dropped_signature))) {
      guint64 page = 0;
      g_autoptr(GVariant) calls = nullptr;
      g_variant_get(p, "(t@at)", &page, &calls);
      gsize n = 0;
      const auto* numbers = static_cast<const guint64*>(g_variant_get_fixed_array(calls, &n, sizeof(guint64)));
      const guintptr lives = web_process_lives(view);
      for (gsize i = 0; i < n; ++i) {
        OpenCalls::get().drop({view, lives, page, numbers[i]});
        // An answer on its way gives its place back now; its memfds are closed unread as they arrive.
        AnswersOut::get().taken(view, page, numbers[i]);
      }
    }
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

void watch_sender(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED)
                       g_object_set_data_full(G_OBJECT(v), committed_key, g_strdup(webkit_web_view_get_uri(v)), g_free);
                   }),
                   nullptr);
}

void watch_answers(WebKitWebView* view) {
  // Its web process ended: nothing will read what was sent to it.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) { let_go(v); }),
                   nullptr);
  // Another page took its place (a new web process): what was sent to the old one is let go with it.
  g_signal_connect(view, "notify::page-id", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                     AnswersOut::get().lost(v, webkit_web_view_get_page_id(v));
                   }),
                   nullptr);
  // Disposed (its window destroyed) while replies still hold it: an answer sent after this is never read either.
  g_object_weak_ref(
      G_OBJECT(view), +[](gpointer, GObject* gone) { let_go(reinterpret_cast<WebKitWebView*>(gone)); }, nullptr);
}

}  // namespace qel::fw::gtk
