// The web-process half of the command bridge. WebKit loads this library into every web process; it installs
// window.__QEL_IPC__ in each page's main frame and exchanges every call with the program as a user message.
// Raw bodies travel in sealed memfds both ways, so a 32 MiB body is copied, never base64-encoded.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/gtk/extension/spill.hpp"
#include "framework/gtk/protocol.hpp"

extern "C" const char qel_bridge_js[];
extern "C" const unsigned long qel_bridge_js_size;
extern "C" const char qel_console_js[];
extern "C" const unsigned long qel_console_js_size;

namespace {

using namespace qel::fw;
using namespace qel::fw::gtk;

WebKitWebExtension* g_extension = nullptr;
std::string g_invoke_key;
bool g_forward_console = false;
unsigned g_refuse_buffers = 0;  // a test's setting: buffers for the page (answers, rooms, copies) still to refuse
std::size_t g_waiting_bound = max_waiting_body_bytes;  // bytes the copies of waiting uploads may hold in memory
Spill* g_spill = nullptr;  // the waiting uploads beyond them; made at start-up, its file at the first need

// What a bridge knows about where it was installed. The document it belongs to is its realm: the context its
// functions run in.
struct Installed {
  guint64 page_id;
};

// A call waiting for its answer, by its number in this process. Room for a large raw answer may be made while the
// program moves its bytes: the buffer allocated in the caller's realm and its pages being faulted in.
struct Pending {
  guint64 page_id;
  guint64 call;
  JSCValue* resolve;
  JSCValue* reject;
  JSCValue* room = nullptr;
  std::size_t room_size = 0;
  std::unique_ptr<FaultIn> faulting;  // joined before the room is let go or used
  bool holds_upload = false;          // its raw body is counted among the uploads in flight
  bool gone = false;                  // its document was replaced: the answer is dropped unread
};

guint64 g_last_call = 0;
std::unordered_map<guint64, Pending*> g_pending;

// A call that waits for its turn: nothing of it has left this process yet. Its raw body is the bytes the page
// gave: the page's own view while the call is being made, a private copy once it has to wait (in memory, or in a
// slot of the spill file).
struct Queued {
  Pending* p;
  std::string name;
  GBytes* json;
  GVariant* headers;  // a(ayay), sunk
  std::string uri;
  std::uint32_t uncarried;
  bool raw;
  JSCValue* body;  // the page's typed array of a raw body that is carried, while the call is being made
  GBytes* kept;    // the copy of that body once the call waits
  bool spilled = false;
  std::uint64_t spilled_at = 0;
  std::size_t spilled_size = 0;
  bool upload() const { return body || kept || spilled; }
};
// Only uploads wait: a call without a raw body leaves as it is made.
std::deque<Queued> g_queue;
std::size_t g_kept_bytes = 0;  // held by the copies of waiting bodies in memory
std::size_t g_uploads_in_flight = 0;

// Lets go of the room unless it is taken, after the threads writing into it are done.
void let_go_of_room(Pending* p) {
  p->faulting.reset();
  if (p->room) g_object_unref(p->room);
  p->room = nullptr;
  p->room_size = 0;
}

void drop(Pending* p) {
  if (p->holds_upload) --g_uploads_in_flight;
  g_pending.erase(p->call);
  let_go_of_room(p);
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  delete p;
}

void call_with(JSCValue* fn, JSCValue* arg) {
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, arg, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

void settle_error(Pending* p, const char* text, gssize size = -1) {
  JSCContext* ctx = jsc_value_get_context(p->reject);
  GBytes* bytes = g_bytes_new(text, size < 0 ? std::strlen(text) : static_cast<std::size_t>(size));
  JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  call_with(p->reject, v);
  g_object_unref(v);
}

WebKitFrame* main_frame_of(WebKitWebPage* page) {
  // Deprecated for multi-process frames; a page's main frame is in its own process here.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// True when ctx is the realm of the document that the page's main frame shows now. A bridge function that another
// window kept after its document was replaced runs in a realm that is not, and so does an answer for it. A
// document that comes back from the page cache is the current one again.
bool is_current_document(WebKitWebPage* page, JSCContext* ctx) {
  WebKitFrame* frame = page ? main_frame_of(page) : nullptr;
  if (!frame || !ctx) return false;
  JSCContext* now = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  bool same = now == ctx;
  if (now) g_object_unref(now);
  return same;
}

// The calling document's own address. The page's active address moves to a navigation's target as soon as the
// navigation starts, also one that then becomes a download or is stopped; location.href stays the document's,
// and the page can neither redefine window.location nor its href.
std::string document_address(JSCContext* ctx) {
  std::string out;
  JSCValue* global = jsc_context_get_global_object(ctx);
  JSCValue* location = jsc_value_object_get_property(global, "location");
  if (location && jsc_value_is_object(location)) {
    JSCValue* href = jsc_value_object_get_property(location, "href");
    if (href && jsc_value_is_string(href)) {
      char* text = jsc_value_to_string(href);
      if (text && g_utf8_validate(text, -1, nullptr)) out = text;
      g_free(text);
    }
    if (href) g_object_unref(href);
  }
  if (location) g_object_unref(location);
  g_object_unref(global);
  jsc_context_clear_exception(ctx);
  return out;
}

GVariant* bytes_variant(GBytes* bytes) { return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE); }

GVariant* bytes_variant(const std::string& s) {
  GBytes* b = g_bytes_new(s.data(), s.size());
  GVariant* v = bytes_variant(b);
  g_bytes_unref(b);
  return v;
}

// A JavaScript value as UTF-8 bytes with its length: a NUL stays in, an unpaired surrogate becomes a character
// of its own, never the end of the text.
std::string text_of(JSCValue* v) {
  GBytes* b = jsc_value_to_string_as_bytes(v);
  if (!b) return {};
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  std::string out(data ? data : "", n);
  g_bytes_unref(b);
  return out;
}

bool still_current(const Pending* p) {
  return !p->gone &&
         is_current_document(webkit_web_extension_get_page(g_extension, p->page_id), jsc_value_get_context(p->resolve));
}

void pump();
void start(Queued& q);

struct Taken {
  guint64 page_id;
  guint64 call;
};

// Tells the program that an answer's memfds are read and closed, so that it may fill the next.
gboolean send_taken(gpointer data) {
  auto* t = static_cast<Taken*>(data);
  if (WebKitWebPage* page = webkit_web_extension_get_page(g_extension, t->page_id))
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(taken_message, g_variant_new(taken_signature, t->page_id, t->call)), nullptr,
        nullptr, nullptr);
  delete t;
  return G_SOURCE_REMOVE;
}

// Closes an answer's memfds (a large body's off this thread) and then says so to the program.
void let_go_of_parts(gint* fds, std::size_t count, std::size_t size, guint64 page_id, guint64 call) {
  if (count > 0) {
    auto* taken = new Taken{page_id, call};
    close_parts(fds, count, count <= max_body_parts ? size : 0, [taken] { g_idle_add(send_taken, taken); });
  }
  g_free(fds);
}

// A buffer of size bytes in the caller's realm, or null when it cannot be made (JavaScriptCore's heap used up).
JSCValue* new_buffer(JSCContext* ctx, std::size_t size) {
  if (g_refuse_buffers > 0) {
    --g_refuse_buffers;
    return nullptr;
  }
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
  jsc_context_clear_exception(ctx);
  gsize length = 0;
  if (array && (!jsc_value_is_typed_array(array) ||
                (size && (!jsc_value_typed_array_get_data(array, &length) || length != size)))) {
    g_object_unref(array);
    array = nullptr;
  }
  return array;
}

// The answer's bytes into a buffer of the caller's realm (the room made for it when it has the answer's size), or
// why not. A copy into a JavaScript-owned buffer: an ArrayBuffer over the mapping would abort the process
// (JavaScriptCore keeps its buffers inside its own cage).
const char* read_answer(Pending* p, JSCContext* ctx, const gint* fds, std::size_t count, std::string& why,
                        std::size_t& size, JSCValue*& array) {
  std::array<std::size_t, max_body_parts> sizes{};
  size = 0;
  if (count == 0) return "answer body missing";
  if (count > max_body_parts) return "malformed answer";
  if (!check_sealed_parts(fds, count, sizes.data(), &size, &why)) return why.c_str();
  if (p->room && p->room_size == size) {
    p->faulting.reset();
    array = p->room;
    p->room = nullptr;
  } else {
    let_go_of_room(p);
    array = new_buffer(ctx, size);
  }
  if (!array) return "answer body unreadable";
  gsize length = 0;
  void* dest = size ? jsc_value_typed_array_get_data(array, &length) : nullptr;
  if (size && !read_parts(fds, sizes.data(), count, dest)) return "answer body unreadable";
  return nullptr;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  // Whatever the answer, its memfds are taken from the message: this process holds their last references, and
  // the program learns when they are closed.
  GUnixFDList* list = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  gint listed = 0;
  gint* fds = list ? g_unix_fd_list_steal_fds(list, &listed) : nullptr;
  const auto count = static_cast<std::size_t>(std::max(listed, 0));
  std::size_t size = 0;
  const guint64 page_id = p->page_id, call = p->call;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!still_current(p)) {
    // Its document was replaced: the answer is dropped unread.
  } else if (!reply) {
    settle_error(p, error ? error->message : "no answer");
  } else if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(answer_signature))) {
    settle_error(p, "malformed answer");
  } else {
    guint32 kind = 0;
    GVariant* text_v = nullptr;
    g_variant_get(params, "(u@ay)", &kind, &text_v);
    gsize text_size = 0;
    const char* text = static_cast<const char*>(g_variant_get_fixed_array(text_v, &text_size, 1));
    JSCContext* ctx = jsc_value_get_context(p->resolve);
    if (kind == answer_json) {
      GBytes* bytes = g_bytes_new(text, text_size);
      JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
      g_bytes_unref(bytes);
      call_with(p->resolve, v);
      g_object_unref(v);
    } else if (kind == answer_raw) {
      std::string why;
      JSCValue* array = nullptr;
      const char* failure = read_answer(p, ctx, fds, count, why, size, array);
      if (failure) size = 0;
      // Closed before the page sees the answer, so that a call it starts from there finds their place free.
      let_go_of_parts(fds, count, size, page_id, call);
      fds = nullptr;
      if (failure) {
        settle_error(p, failure);
      } else {
        JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
        call_with(p->resolve, buffer);
        g_object_unref(buffer);
      }
      if (array) g_object_unref(array);
    } else {
      settle_error(p, text ? text : "", static_cast<gssize>(text_size));
    }
    g_variant_unref(text_v);
  }
  if (fds) let_go_of_parts(fds, count, 0, page_id, call);
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
  drop(p);
  pump();
}

// The headers as (name, value) pairs within the bounds, or what made them exceed the bounds. The glue sends them
// as a JSON array of [name, value] pairs; a parse failure means none.
std::uint32_t read_headers(JSCContext* ctx, JSCValue* headers_json, GVariantBuilder* out) {
  std::uint32_t verdict = carried_all;
  std::vector<std::pair<std::string, std::string>> pairs;
  char* text = jsc_value_to_string(headers_json);
  JSCValue* parsed = text ? jsc_value_new_from_json(ctx, text) : nullptr;
  g_free(text);
  if (parsed && jsc_value_is_array(parsed)) {
    JSCValue* len = jsc_value_object_get_property(parsed, "length");
    double n = jsc_value_to_double(len);
    g_object_unref(len);
    std::size_t bytes = 0;
    if (!(n >= 0 && n <= static_cast<double>(max_headers))) verdict = too_many_headers;
    for (guint i = 0; verdict == carried_all && i < static_cast<guint>(n); ++i) {
      JSCValue* pair = jsc_value_object_get_property_at_index(parsed, i);
      JSCValue* k = jsc_value_object_get_property_at_index(pair, 0);
      JSCValue* v = jsc_value_object_get_property_at_index(pair, 1);
      pairs.emplace_back(text_of(k), text_of(v));
      bytes += pairs.back().first.size() + pairs.back().second.size();
      if (bytes > max_header_bytes) verdict = headers_too_large;
      g_object_unref(k);
      g_object_unref(v);
      g_object_unref(pair);
    }
  }
  if (parsed) g_object_unref(parsed);
  // A JavaScript exception from the parse would otherwise linger on the context.
  jsc_context_clear_exception(ctx);
  g_variant_builder_init(out, G_VARIANT_TYPE("a(ayay)"));
  if (verdict == carried_all)
    for (const auto& [k, v] : pairs) g_variant_builder_add(out, "(@ay@ay)", bytes_variant(k), bytes_variant(v));
  return verdict;
}

void forget(Queued& q) {
  g_bytes_unref(q.json);
  g_variant_unref(q.headers);
  if (q.body) g_object_unref(q.body);
  if (q.kept) g_bytes_unref(q.kept);
  if (q.spilled) g_spill->forget(q.spilled_at, q.spilled_size);
}

// A copy of size bytes in a mapping of its own, given back to the system as soon as the call has left, or null.
GBytes* copy_of(const void* data, std::size_t size) {
  if (g_refuse_buffers > 0) {
    --g_refuse_buffers;
    return nullptr;
  }
  if (size == 0) return g_bytes_new(nullptr, 0);
  struct Mapping {
    void* at;
    std::size_t size;
  };
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  std::memcpy(at, data, size);
  g_kept_bytes += size;
  return g_bytes_new_with_free_func(
      at, size,
      [](gpointer m) {
        auto* mapping = static_cast<Mapping*>(m);
        munmap(mapping->at, mapping->size);
        g_kept_bytes -= mapping->size;
        delete mapping;
      },
      new Mapping{at, size});
}

// A raw body that could not leave at once is copied now: the page may refill, reuse or transfer its buffer as soon
// as the call returns, and the call carries the bytes it was made with. The copy holds no descriptor and is let go
// when the call leaves. While the copies stay within their bound it is made in memory; beyond it, it waits in the
// spill file. A body that can be kept neither way answers the call an error, and nothing of it is sent.
void keep_bytes_if_waiting(Pending* p) {
  auto it = std::find_if(g_queue.rbegin(), g_queue.rend(), [p](const Queued& q) { return q.p == p; });
  if (it == g_queue.rend()) return;  // sent, from the page's buffer as it is now
  const gsize size = jsc_value_typed_array_get_size(it->body);
  gsize length = 0;
  const void* data = size ? jsc_value_typed_array_get_data(it->body, &length) : nullptr;
  std::string failure;
  if (size <= g_waiting_bound - std::min(g_kept_bytes, g_waiting_bound)) {
    if (!(it->kept = copy_of(data, size))) failure = "upload body not copied: out of memory";
  } else if (std::string why; g_spill->keep(data, size, it->spilled_at, why)) {
    it->spilled = true;
    it->spilled_size = size;
  } else {
    failure = "upload body not kept on the disk: " + why;
  }
  g_object_unref(it->body);
  it->body = nullptr;
  if (!failure.empty()) {
    forget(*it);
    g_queue.erase(std::next(it).base());
    settle_error(p, failure.data(), static_cast<gssize>(failure.size()));
    drop(p);
  }
}

// send(name, json|null, bytes|null, headersJson, resolve, reject), called by the glue script only.
JSCValue* on_send(GPtrArray* args, gpointer data) {
  guint64 page_id = static_cast<Installed*>(data)->page_id;
  // The realm that installed this function, whichever window calls it.
  JSCContext* ctx = jsc_context_get_current();
  if (args->len < 6) return jsc_value_new_undefined(ctx);
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page) return jsc_value_new_undefined(ctx);
  auto* p = new Pending{
      page_id, ++g_last_call, JSC_VALUE(g_object_ref(arg(4))), JSC_VALUE(g_object_ref(arg(5))), nullptr, 0, nullptr};
  g_pending.emplace(p->call, p);

  std::string name = text_of(arg(0));
  if (!is_current_document(page, ctx)) {
    // Its document was replaced: nothing of the call leaves this process.
    std::string refused = "Command " + name + " not allowed by ACL";
    settle_error(p, refused.data(), static_cast<gssize>(refused.size()));
    drop(p);
    return jsc_value_new_undefined(ctx);
  }
  std::string uri = document_address(ctx);

  std::uint32_t uncarried = carried_all;
  bool raw = jsc_value_is_typed_array(arg(2));
  GBytes* json = nullptr;
  if (raw) {
    if (jsc_value_typed_array_get_size(arg(2)) > max_body) uncarried = body_too_large;
  } else {
    json = jsc_value_to_string_as_bytes(arg(1));
    if (!json || g_bytes_get_size(json) > max_json_args) uncarried = args_too_large;
  }
  if (!json || uncarried != carried_all) {
    if (json) g_bytes_unref(json);
    json = g_bytes_new(nullptr, 0);
  }
  GVariantBuilder headers;
  std::uint32_t header_verdict = read_headers(ctx, arg(3), &headers);
  if (uncarried == carried_all) uncarried = header_verdict;
  const bool carried = raw && uncarried == carried_all;
  Queued q{p,
           std::move(name),
           json,
           g_variant_ref_sink(g_variant_builder_end(&headers)),
           std::move(uri),
           uncarried,
           raw,
           carried ? JSC_VALUE(g_object_ref(arg(2))) : nullptr,
           nullptr};
  if (!carried) {
    // No body to budget: whatever waits, this call leaves now.
    start(q);
    forget(q);
    return jsc_value_new_undefined(ctx);
  }
  g_queue.push_back(std::move(q));
  pump();
  keep_bytes_if_waiting(p);
  return jsc_value_new_undefined(ctx);
}

// Sends a call whose turn has come. A raw body is copied into its memfds now: straight from the page's buffer for a
// call that leaves as it is made, else from the copy kept when it had to wait.
void start(Queued& q) {
  Pending* p = q.p;
  std::uint32_t uncarried = q.uncarried;
  gsize raw_size = 0;
  const void* data_ptr = nullptr;
  const void* mapped = nullptr;
  if (q.spilled) {
    raw_size = q.spilled_size;
    if (!(data_ptr = mapped = g_spill->map(q.spilled_at, q.spilled_size))) {
      const std::string failure = "upload body not kept on the disk: " + system_text(errno);
      settle_error(p, failure.data(), static_cast<gssize>(failure.size()));
      drop(p);
      return;
    }
  } else if (q.kept) {
    data_ptr = g_bytes_get_data(q.kept, &raw_size);
  } else if (q.body) {
    raw_size = jsc_value_typed_array_get_size(q.body);
    gsize length = 0;
    if (raw_size) data_ptr = jsc_value_typed_array_get_data(q.body, &length);
  }
  if (q.upload() && uncarried == carried_all && raw_size > max_body) uncarried = body_too_large;
  GVariant* params = g_variant_new("(@aysuu@ay@a(ayay)sbtt)", bytes_variant(q.name), g_invoke_key.c_str(),
                                   q.raw ? body_raw : body_json, uncarried, bytes_variant(q.json), q.headers,
                                   q.uri.c_str(), TRUE, p->page_id, p->call);
  WebKitUserMessage* message = nullptr;
  if (q.upload() && uncarried == carried_all) {
    std::array<int, max_body_parts> parts{};
    const std::size_t count = sealed_memfd_parts("qel-body", data_ptr, raw_size, parts.data());
    const int made = errno;
    Spill::unmap(mapped, raw_size);
    errno = made;
    if (count == 0) {
      g_variant_unref(g_variant_ref_sink(params));
      settle_error(p, std::strerror(errno));
      drop(p);
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(parts.data(), static_cast<gint>(count));  // takes the fds
    message = webkit_user_message_new_with_fd_list(invoke_message, params, fds);
    g_object_unref(fds);
    p->holds_upload = true;
    ++g_uploads_in_flight;
  } else {
    message = webkit_user_message_new(invoke_message, params);
  }
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, p->page_id);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, p);
}

// Sends waiting uploads in their order while the budget allows, so that the pieces of an upload leave in the order
// the page gave them. A call whose document was replaced meanwhile is dropped unsent, as its answer would be.
void pump() {
  static bool pumping = false;
  if (pumping) return;  // a page's callback that calls again: the loop below takes its call up
  pumping = true;
  while (!g_queue.empty() && g_uploads_in_flight < max_uploads_in_flight) {
    Queued q = g_queue.front();
    g_queue.pop_front();
    if (!webkit_web_extension_get_page(g_extension, q.p->page_id) || !still_current(q.p))
      drop(q.p);
    else
      start(q);
    forget(q);
  }
  pumping = false;
}

// The program's word that a raw answer of this size is coming for a call of this page: the buffer is allocated
// now, in the caller's realm, and its pages are faulted in while the bytes move. Nothing is made for a call that
// is not waiting, not this page's, whose document was replaced, or that has room already.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), taken_message) == 0) {
    // The program has read an upload's body: the next may leave.
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(taken_signature))) return TRUE;
    guint64 page_id = 0, call = 0;
    g_variant_get(params, "(tt)", &page_id, &call);
    auto it = g_pending.find(call);
    if (it != g_pending.end() && it->second->holds_upload && it->second->page_id == webkit_web_page_get_id(page)) {
      it->second->holds_upload = false;
      --g_uploads_in_flight;
      pump();
    }
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(message), room_message) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(room_signature))) return TRUE;
  guint64 call = 0, size = 0;
  g_variant_get(params, "(tt)", &call, &size);
  auto it = g_pending.find(call);
  if (it == g_pending.end()) return TRUE;
  Pending* p = it->second;
  if (p->page_id != webkit_web_page_get_id(page) || p->room || size < room_from || size > max_body || !still_current(p))
    return TRUE;
  JSCValue* room = new_buffer(jsc_value_get_context(p->resolve), static_cast<std::size_t>(size));
  if (!room) return TRUE;
  gsize length = 0;
  void* data = jsc_value_typed_array_get_data(room, &length);
  p->room = room;
  p->room_size = static_cast<std::size_t>(size);
  p->faulting = std::make_unique<FaultIn>(data, p->room_size);
  return TRUE;
}

// The page's main frame has a new document: the calls of the documents before it leave every count now. Their
// waiting uploads are let go unsent, and the program is told which calls still in flight it need not answer; their
// answers, when they come, are dropped unread. Their promises belong to a realm that is gone and never settle.
void forget_calls_of(WebKitWebPage* page) {
  const guint64 page_id = webkit_web_page_get_id(page);
  for (auto it = g_queue.begin(); it != g_queue.end();) {
    if (it->p->page_id != page_id) {
      ++it;
      continue;
    }
    Pending* p = it->p;
    forget(*it);
    it = g_queue.erase(it);
    drop(p);
  }
  GVariantBuilder calls;
  g_variant_builder_init(&calls, G_VARIANT_TYPE("at"));
  bool any = false;
  for (auto& [number, p] : g_pending) {
    if (p->page_id != page_id || p->gone) continue;
    p->gone = true;
    let_go_of_room(p);
    if (p->holds_upload) {
      p->holds_upload = false;
      --g_uploads_in_flight;
    }
    g_variant_builder_add(&calls, "t", number);
    any = true;
  }
  GVariant* params = g_variant_new(dropped_signature, page_id, &calls);
  if (any)
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(dropped_message, params), nullptr, nullptr,
                                         nullptr);
  else
    g_variant_unref(g_variant_ref_sink(params));
  pump();
}

// The program lets a plain http navigation go only to learn whether a sub-frame made it; the main frame's own request
// is turned into one that fails at once, so that nothing is sent and the program's navigation rule gets its
// address. The page's address is the navigation's target once the main frame's load has started; a redirect is the
// main frame's when the response it follows was.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* target = webkit_uri_request_get_uri(request);
  const char* shown = webkit_web_page_get_uri(page);
  if (!target || !shown || g_ascii_strncasecmp(target, "http:", 5) != 0) return FALSE;
  const char* from = redirected ? webkit_uri_response_get_uri(redirected) : nullptr;
  if (std::strcmp(target, shown) != 0 && !(from && std::strcmp(from, shown) == 0)) return FALSE;
  const std::string handed = std::string(handoff_prefix) + target;
  webkit_uri_request_set_uri(request, handed.c_str());
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

// forward(text): one console line to the program.
JSCValue* on_forward(GPtrArray* args, gpointer data) {
  guint64 page_id = *static_cast<guint64*>(data);
  JSCContext* ctx = jsc_context_get_current();
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (page && args->len >= 1) {
    char* text = jsc_value_to_string(static_cast<JSCValue*>(g_ptr_array_index(args, 0)));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(console_message, g_variant_new("(s)", text)),
                                         nullptr, nullptr, nullptr);
    g_free(text);
  }
  return jsc_value_new_undefined(ctx);
}

void install_console_hook(JSCContext* ctx, guint64 page_id) {
  JSCValue* forward = jsc_value_new_function_variadic(
      ctx, nullptr, G_CALLBACK(on_forward), new guint64(page_id), [](gpointer d) { delete static_cast<guint64*>(d); },
      JSC_TYPE_VALUE);
  JSCValue* hook = jsc_context_evaluate_with_source_uri(ctx, qel_console_js, static_cast<gssize>(qel_console_js_size),
                                                        "qel://console.js", 1);
  if (hook && jsc_value_is_function(hook)) {
    JSCValue* r = jsc_value_function_call(hook, JSC_TYPE_VALUE, forward, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (hook) g_object_unref(hook);
  g_object_unref(forward);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Sub-frames never get the bridge.
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 page_id = webkit_web_page_get_id(page);
  forget_calls_of(page);

  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* id = new Installed{page_id};
  JSCValue* send = jsc_value_new_function_variadic(
      ctx, nullptr, G_CALLBACK(on_send), id, [](gpointer d) { delete static_cast<Installed*>(d); }, JSC_TYPE_VALUE);
  JSCValue* factory = jsc_context_evaluate_with_source_uri(ctx, qel_bridge_js, static_cast<gssize>(qel_bridge_js_size),
                                                           "qel://bridge.js", 1);
  JSCValue* bridge = factory && jsc_value_is_function(factory)
                         ? jsc_value_function_call(factory, JSC_TYPE_VALUE, send, G_TYPE_NONE)
                         : nullptr;
  if (bridge && jsc_value_is_object(bridge)) {
    JSCValue* global = jsc_context_get_global_object(ctx);
    // Read-only and not configurable: the page can neither replace nor delete it.
    jsc_value_object_define_property_data(global, "__QEL_IPC__", JSC_VALUE_PROPERTY_ENUMERABLE, bridge);
    g_object_unref(global);
  } else {
    g_warning("qel bridge: the glue script did not evaluate");
  }
  if (bridge) g_object_unref(bridge);
  if (factory) g_object_unref(factory);
  g_object_unref(send);
  if (g_forward_console) install_console_hook(ctx, page_id);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* v = const_cast<GVariant*>(data);
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE(init_signature))) {
    g_warning("qel bridge: no initialisation data; the bridge stays off");
    return;
  }
  const char* key = nullptr;
  const char* spill_folder = nullptr;
  gboolean console = FALSE;
  guint32 refuse = 0;
  guint64 waiting_bound = 0;
  g_variant_get(v, "(&sbut&s)", &key, &console, &refuse, &waiting_bound, &spill_folder);
  g_invoke_key = key;
  g_forward_console = console;
  g_refuse_buffers = refuse;
  if (waiting_bound > 0)
    g_waiting_bound = static_cast<std::size_t>(std::min<guint64>(waiting_bound, max_waiting_body_bytes));
  g_spill = new Spill(spill_folder);  // lives as long as the process
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
