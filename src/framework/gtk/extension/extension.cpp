// The web-process half of the command bridge. WebKit loads this library into every web process; it installs
// window.__QEL_IPC__ in each page's main frame and exchanges every call with the program as a user message.
// Raw bodies travel in sealed memfds both ways, so a 32 MiB body is copied, never base64-encoded.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "framework/gtk/protocol.hpp"

extern "C" const char qel_bridge_js[];
extern "C" const unsigned long qel_bridge_js_size;
extern "C" const char qel_console_js[];
extern "C" const unsigned long qel_console_js_size;

namespace {

using namespace qel::fw::gtk;

WebKitWebExtension* g_extension = nullptr;
std::string g_invoke_key;
bool g_forward_console = false;

// Main-frame document loads per page: a reply that comes back after the page moved on belongs to a document
// that is gone and is dropped.
std::map<guint64, std::uint64_t> g_generation;

// What a bridge knows about where it was installed.
struct Installed {
  guint64 page_id;
  bool main_frame;
};

struct Pending {
  guint64 page_id;
  std::uint64_t generation;
  JSCValue* resolve;
  JSCValue* reject;
};

void drop(Pending* p) {
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  delete p;
}

void call_with(JSCValue* fn, JSCValue* arg) {
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, arg, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

void settle_error(Pending* p, const char* text) {
  JSCContext* ctx = jsc_value_get_context(p->reject);
  JSCValue* v = jsc_value_new_string(ctx, text);
  call_with(p->reject, v);
  g_object_unref(v);
}

bool still_current(const Pending* p) {
  auto it = g_generation.find(p->page_id);
  return it != g_generation.end() && it->second == p->generation &&
         webkit_web_extension_get_page(g_extension, p->page_id) != nullptr;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!still_current(p)) {
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
    drop(p);
    return;
  }
  if (!reply) {
    settle_error(p, error ? error->message : "no answer");
    if (error) g_error_free(error);
    drop(p);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(answer_signature))) {
    settle_error(p, "malformed answer");
    g_object_unref(reply);
    drop(p);
    return;
  }
  guint32 kind = 0;
  const char* text = nullptr;
  g_variant_get(params, "(u&s)", &kind, &text);
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  if (kind == answer_json) {
    JSCValue* v = jsc_value_new_string(ctx, text);
    call_with(p->resolve, v);
    g_object_unref(v);
  } else if (kind == answer_raw) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    int fd = fds && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    std::size_t size = 0;
    std::string why;
    if (fd < 0) {
      settle_error(p, "answer body missing");
    } else if (!check_sealed_memfd(fd, &size, &why)) {
      settle_error(p, why.c_str());
    } else {
      // A copy into a JavaScript-owned buffer: an ArrayBuffer over the mapping would abort the process
      // (JavaScriptCore keeps its buffers inside its own cage).
      JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
      gsize length = 0;
      void* dest = size ? jsc_value_typed_array_get_data(array, &length) : nullptr;
      if (size && !read_all(fd, dest, size)) {
        settle_error(p, "answer body unreadable");
      } else {
        JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
        call_with(p->resolve, buffer);
        g_object_unref(buffer);
      }
      g_object_unref(array);
    }
    if (fd >= 0) close(fd);
  } else {
    settle_error(p, text);
  }
  g_object_unref(reply);
  drop(p);
}

// send(name, json|null, bytes|null, headersJson, resolve, reject), called by the glue script only.
JSCValue* on_send(GPtrArray* args, gpointer data) {
  const auto& installed = *static_cast<Installed*>(data);
  guint64 page_id = installed.page_id;
  bool main_frame = installed.main_frame;
  JSCContext* ctx = jsc_context_get_current();
  if (args->len < 6) return jsc_value_new_undefined(ctx);
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  auto* p = new Pending{page_id, g_generation[page_id], JSC_VALUE(g_object_ref(arg(4))),
                        JSC_VALUE(g_object_ref(arg(5)))};
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page) {
    drop(p);
    return jsc_value_new_undefined(ctx);
  }

  char* name = jsc_value_to_string(arg(0));
  char* headers_json = jsc_value_to_string(arg(3));
  bool raw = jsc_value_is_typed_array(arg(2));
  char* json = raw ? g_strdup("") : jsc_value_to_string(arg(1));

  // Headers arrive as a JSON array of [name, value] pairs; the glue builds it, so a parse failure means none.
  GVariantBuilder hb;
  g_variant_builder_init(&hb, G_VARIANT_TYPE("a(ss)"));
  JSCValue* parsed = jsc_value_new_from_json(ctx, headers_json);
  if (parsed && jsc_value_is_array(parsed)) {
    JSCValue* len = jsc_value_object_get_property(parsed, "length");
    gint32 n = jsc_value_to_int32(len);
    g_object_unref(len);
    for (gint32 i = 0; i < n; ++i) {
      JSCValue* pair = jsc_value_object_get_property_at_index(parsed, static_cast<guint>(i));
      JSCValue* k = jsc_value_object_get_property_at_index(pair, 0);
      JSCValue* v = jsc_value_object_get_property_at_index(pair, 1);
      char* ks = jsc_value_to_string(k);
      char* vs = jsc_value_to_string(v);
      g_variant_builder_add(&hb, "(ss)", ks, vs);
      g_free(ks);
      g_free(vs);
      g_object_unref(k);
      g_object_unref(v);
      g_object_unref(pair);
    }
  }
  if (parsed) g_object_unref(parsed);
  // A JavaScript exception from the parse would otherwise linger on the context.
  jsc_context_clear_exception(ctx);

  // The sender as it is now, not as it was when the bridge was installed: the page's current address.
  const char* uri = webkit_web_page_get_uri(page);
  GVariant* params = g_variant_new("(ssbsa(ss)sbt)", name, g_invoke_key.c_str(), raw, json, &hb, uri ? uri : "",
                                   static_cast<gboolean>(main_frame), page_id);
  g_free(name);
  g_free(headers_json);
  g_free(json);

  WebKitUserMessage* message = nullptr;
  if (raw) {
    gsize length = 0;
    void* data_ptr = jsc_value_typed_array_get_data(arg(2), &length);
    gsize size = jsc_value_typed_array_get_size(arg(2));
    if (size > max_body) {
      g_variant_unref(g_variant_ref_sink(params));
      settle_error(p, "body too large");
      drop(p);
      return jsc_value_new_undefined(ctx);
    }
    int fd = sealed_memfd("qel-body", data_ptr, size);
    if (fd < 0) {
      g_variant_unref(g_variant_ref_sink(params));
      settle_error(p, std::strerror(errno));
      drop(p);
      return jsc_value_new_undefined(ctx);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the fd
    message = webkit_user_message_new_with_fd_list(invoke_message, params, fds);
    g_object_unref(fds);
  } else {
    message = webkit_user_message_new(invoke_message, params);
  }
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, p);
  return jsc_value_new_undefined(ctx);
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
  ++g_generation[page_id];

  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* id = new Installed{page_id, webkit_frame_is_main_frame(frame) != FALSE};
  JSCValue* send = jsc_value_new_function_variadic(
      ctx, nullptr, G_CALLBACK(on_send), id, [](gpointer d) { delete static_cast<Installed*>(d); }, JSC_TYPE_VALUE);
  JSCValue* factory = jsc_context_evaluate_with_source_uri(ctx, qel_bridge_js,
                                                           static_cast<gssize>(qel_bridge_js_size),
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

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  guint64 id = webkit_web_page_get_id(page);
  g_generation.emplace(id, 0);
  g_object_weak_ref(G_OBJECT(page), [](gpointer d, GObject*) { g_generation.erase(*static_cast<guint64*>(d)); delete static_cast<guint64*>(d); },
                    new guint64(id));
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
  gboolean console = FALSE;
  g_variant_get(v, "(&sb)", &key, &console);
  g_invoke_key = key;
  g_forward_console = console;
  g_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
