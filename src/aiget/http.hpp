#pragma once
// The download's HTTP client on libcurl: one connection reused for a run's requests, on the calling thread.
// It adds no header but Range and If-Range (no User-Agent, no Accept, no content encoding), follows at most 10
// redirects over http and https only, waits 30 s for a connection and 60 s for each part of an answer, and honours the
// proxy variables of the environment.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "framework/result.hpp"

namespace qel::aiget {

// The largest body block handed to a sink.
inline constexpr std::size_t body_block_bytes = 262144;  // 256 KiB

class HttpClient {
 public:
  // The final answer's status and the header values the download judges it by, as sent (blanks around removed).
  struct Head {
    long status = 0;
    std::optional<std::string> content_length;
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
  };
  struct BodySink {
    // Once, with the final answer's head, before any block (also for an empty body). An error ends the request.
    std::function<Status(const Head& head)> on_head;
    // Each block of the body, at most body_block_bytes. An error ends the request with that text.
    std::function<Status(std::span<const char> block)> on_block;
  };

  static Result<HttpClient> create();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  Result<Head> head(const std::string& url);
  // A GET from byte `from` on (a Range header only when from > 0, with If-Range when `if_range` is not empty).
  // Answers the final status once the body ended; a failed request, a failed block or a failed on_head answers its
  // error text.
  Result<long> get(const std::string& url, std::uint64_t from, BodySink& sink, const std::string& if_range = {});

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::aiget
