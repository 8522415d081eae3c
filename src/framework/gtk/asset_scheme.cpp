/*
 * Serves the page-asset scheme from the embedded asset table. A missing app or a non-local URL
 * answers 404, an entry that does not decompress answers 500 with its error, a missing entry
 * answers 404, and otherwise the answer is 200 with the asset's MIME type. Every response goes
 * through finish.
 */
#include "framework/app.hpp"
#include "framework/gtk/view_hooks.hpp"

namespace qel::fw::gtk {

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
    // The stream holds its own reference to bytes, so these unrefs drop only this function's
    // references.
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
  // A null path becomes empty, which the table resolves to "index.html".
  auto asset = backend->app()->context().assets.get(path ? path : "");
  if (!asset) {
    text(500, asset.error());
    return;
  }
  if (!*asset) {
    text(404, "not found");
    return;
  }
  // The decompressed bytes move to the heap without a copy and live until GBytes' free function
  // deletes them.
  auto* holder = new Bytes(std::move((*asset)->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, holder);
  finish(200, (*asset)->mime_type, bytes);
}

}  // namespace qel::fw::gtk
