#pragma once
// The updater's HTTP requests, on libcurl: one GET at a time, redirects only to https, the body handed over in
// pieces as it arrives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace qel::fw::updater_http {

struct Answer {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // the header read as an unsigned decimal number, if it is one
};

// Called once the status and headers are known, before any piece; false stops the transfer.
using OnHead = std::function<bool(const Answer&)>;
// Called for every piece of the body; false stops the transfer.
using OnPiece = std::function<bool(std::string_view piece)>;

// When a request gives up; each ends it with the client's error text.
struct Limits {
  std::chrono::milliseconds total{0};  // the whole request, from the start; 0 is none
  long low_speed_bytes = 1;            // fewer bytes a second than this ...
  std::chrono::seconds low_speed_window{60};  // ... for this long
};

// The request fails only when no complete answer arrived (or a handler stopped it); any status is an answer.
Result<Answer> get(const std::string& url, std::string_view accept, const Limits& limits, const OnHead& on_head,
                   const OnPiece& on_piece);

// "404 Not Found": the code and its standard reason phrase; the code alone when it has none.
std::string status_text(long status);

// Content-Length as an unsigned decimal number; none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace qel::fw::updater_http
