/*
 * Wraps one libcurl easy handle as HttpClient for HEAD and GET over http and https. Impl holds the
 * handle and the state of the request under way. on_header keeps four headers of the final answer.
 * on_body gives the head once, then each body block, to the caller's BodySink. A sink's refusal
 * aborts the transfer and keeps the sink's text as the error. Each request first clears that
 * state, so one client serves its requests one after another.
 */
#include "aiget/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace qel::aiget {

struct HttpClient::Impl {
  CURL* curl = nullptr;
  curl_slist* plain_headers = nullptr;  // removes curl's own "Accept: */*"
  char errbuf[CURL_ERROR_SIZE] = {};

  // Per request.
  Head answer;
  BodySink* sink = nullptr;
  // Whether the sink has had the head for this request: before the first body block, or after a
  // transfer with no body.
  bool head_seen = false;
  std::optional<std::string> sink_error;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(plain_headers);
  }

  // A sink's own failure text comes first, as curl then only reports the write error that the
  // failure caused; curl's detailed buffer comes before the generic code text.
  std::string error_text(CURLcode code) const {
    if (sink_error) return *sink_error;
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(code);
  }

  void reset_request() {
    errbuf[0] = '\0';
    answer = {};
    sink = nullptr;
    head_seen = false;
    sink_error.reset();
  }

  // Headers of every answer of a redirect chain arrive here; only the last answer's count.
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* d = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    // A status line such as "HTTP/1.1 302 Found" starts a new answer and clears the fields kept
    // from the answer before it.
    if (line.starts_with("HTTP/")) {
      d->answer = {};
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon);
    std::optional<std::string>* field = nullptr;
    auto is = [&](std::string_view want) {
      return name.size() == want.size() && strncasecmp(name.data(), want.data(), want.size()) == 0;
    };
    if (is("content-length"))
      field = &d->answer.content_length;
    else if (is("content-range"))
      field = &d->answer.content_range;
    else if (is("etag"))
      field = &d->answer.etag;
    else if (is("last-modified"))
      field = &d->answer.last_modified;
    if (!field) return size * n;
    // For "ETag:  \"abc\"\r\n" the value kept is "\"abc\"": the line end is cut first, then the
    // blanks on both sides.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    // Surrounding blanks are not part of a header value.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    *field = std::string(value);
    return size * n;
  }

  Status announce_head() {
    head_seen = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return sink->on_head(answer);
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* d = static_cast<Impl*>(self);
    if (!d->sink) return size * n;  // HEAD answers carry no body
    if (!d->head_seen) {
      if (auto s = d->announce_head(); !s) {
        d->sink_error = s.error();
        // Returning CURL_WRITEFUNC_ERROR makes curl_easy_perform fail, and the kept sink_error
        // becomes the request's error text.
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (auto s = d->sink->on_block({data, size * n}); !s) {
      d->sink_error = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  }
};

Result<HttpClient> HttpClient::create() {
  static std::once_flag global;
  static CURLcode global_code = CURLE_OK;
  // curl_global_init runs once per process, however many clients are made; its result is kept, so
  // every later create fails the same way.
  std::call_once(global, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_code != CURLE_OK) return fail(curl_easy_strerror(global_code));

  auto d = std::make_unique<Impl>();
  d->curl = curl_easy_init();
  if (!d->curl) return fail("the HTTP client could not be built");
  // An empty "Accept:" header makes curl send no Accept header.
  d->plain_headers = curl_slist_append(nullptr, "Accept:");
  if (!d->plain_headers) return fail("the HTTP client could not be built");
  CURL* c = d->curl;
  CURLcode rc = CURLE_OK;
  // After the first option that fails, the rest are skipped, and that first code is the one
  // reported.
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, o, v);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, d->errbuf);
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  // No byte for 60 s, while waiting for the head or inside the body, ends the request.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, 60L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_BUFFERSIZE, static_cast<long>(body_block_bytes));
  set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
  set(CURLOPT_HEADERDATA, d.get());
  set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
  set(CURLOPT_WRITEDATA, d.get());
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return HttpClient(std::move(d));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient::Head> HttpClient::head(const std::string& url) {
  Impl& d = *impl_;
  d.reset_request();
  CURL* c = d.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, d.plain_headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(d.error_text(rc));
  Head h = std::move(d.answer);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &h.status);
  return h;
}

Result<long> HttpClient::get(const std::string& url, std::uint64_t from, BodySink& sink, const std::string& if_range) {
  Impl& d = *impl_;
  d.reset_request();
  d.sink = &sink;
  CURL* c = d.curl;
  // For from = 1000 the request carries "Range: bytes=1000-". When a validator is given it also
  // carries "If-Range", so a changed file comes back whole, not in part.
  curl_slist* headers = d.plain_headers;
  curl_slist* ranged = nullptr;
  if (from > 0) {
    // A list of its own: the shared one keeps only "Accept:".
    ranged = curl_slist_append(nullptr, "Accept:");
    if (ranged) ranged = curl_slist_append(ranged, fmt::format("Range: bytes={}-", from).c_str());
    if (ranged && !if_range.empty()) {
      curl_slist* more = curl_slist_append(ranged, fmt::format("If-Range: {}", if_range).c_str());
      // curl_slist_append returns null on failure without freeing the list, so the list is freed
      // here before the pointer is dropped.
      if (!more) curl_slist_free_all(ranged);
      ranged = more;
    }
    if (!ranged) return fail("out of memory");
    headers = ranged;
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  // The shared list is put back at once, so the handle never keeps a pointer to the ranged list
  // freed next.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, d.plain_headers);
  curl_slist_free_all(ranged);
  d.sink = nullptr;
  // A transfer with an empty body never calls on_body, so the sink is given the head here, for
  // example for a zero-byte file.
  if (rc == CURLE_OK && !d.head_seen) {
    d.sink = &sink;
    auto s = d.announce_head();
    d.sink = nullptr;
    if (!s) return fail(s.error());
  }
  if (rc != CURLE_OK) return fail(d.error_text(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace qel::aiget
