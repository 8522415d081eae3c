/*
 * Runs one HTTP GET through a fresh libcurl easy handle per call, with a Transfer record shared by
 * the header and body callbacks. on_header keeps the Content-Length of the last response in a
 * redirect chain. on_body first passes the status and length to the head handler once, through
 * send_head, and then hands over each piece. A false from either handler makes the body callback
 * return an error so libcurl aborts; get reports a stop at the head as an answer.
 */
#include "framework/updater/fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace qel::fw::updater_http {

namespace {

// State of one request, which both callbacks reach through the user pointer. The handlers are
// borrowed from get's arguments, head_sent makes the head handler run at most once, and
// stopped_at_head marks an abort by that handler.
struct Transfer {
  const OnHead* on_head;
  const OnPiece* on_piece;
  CURL* curl;
  Answer answer;
  bool head_sent = false;
  bool stopped_at_head = false;
};

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

// Called once per header line, line end included; returning n tells libcurl the line was taken.
size_t on_header(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each answer of a redirect chain starts with its status line; only the last one's headers count.
  if (line.starts_with("HTTP/")) t->answer.content_length.reset();
  constexpr std::string_view cl = "content-length:";
  if (iequals_prefix(line, cl)) {
    std::string_view v = line.substr(cl.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // A value that is not a plain decimal number leaves content_length empty.
    t->answer.content_length = parse_content_length(v);
  }
  return n;
}

bool send_head(Transfer& t) {
  if (t.head_sent) return true;
  t.head_sent = true;
  // The status is read from the handle only now, when the first body bytes or the end of the
  // transfer show that the head is complete.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.answer.status);
  if (*t.on_head && !(*t.on_head)(t.answer)) {
    t.stopped_at_head = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // CURL_WRITEFUNC_ERROR makes curl_easy_perform fail with a write error; get turns that into the
  // answer when the head handler caused it.
  if (!send_head(*t)) return CURL_WRITEFUNC_ERROR;
  if (n && *t->on_piece && !(*t->on_piece)(std::string_view(data, n))) return CURL_WRITEFUNC_ERROR;
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<Answer> get(const std::string& url, std::string_view accept, const Limits& limits, const OnHead& on_head,
                   const OnPiece& on_piece) {
  // curl_global_init must run once before any handle is made and is not thread-safe; call_once
  // gives that even when several requests start together.
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be set up");
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
  // t lives on this stack frame for the whole of curl_easy_perform, which is the only time the
  // callbacks run.
  Transfer t{&on_head, &on_piece, curl.get(), {}};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The address was checked before the request; a redirect may not leave https.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  // No signals are used for timeouts, as libcurl requires in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // With no total limit there is no overall timeout; the stall check below still ends a request
  // that stays under low_speed_bytes a second for low_speed_window.
  if (limits.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_window.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qel-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // A stop by the head handler is an answer, not a failure, whatever error code the abort left.
  if (t.stopped_at_head) return t.answer;
  if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  // A response with no body never calls on_body, so the head handler runs here. Its verdict does
  // not change the result: both paths return the answer.
  if (!send_head(t)) return t.answer;
  return t.answer;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // from_chars takes no sign or spaces and fails on overflow, and the parse must reach the end:
  // "12abc" gives none.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return v;
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search of the table: 404 gives "404 Not Found", 299 gives just "299".
  for (auto [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return std::to_string(status);
}

}  // namespace qel::fw::updater_http
