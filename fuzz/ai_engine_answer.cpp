// read_engine_answer on arbitrary bytes, half of them behind a chunked 200 head so that the chunk decoder is
// reached: never a crash, only the known error texts, and never more body than came.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/engine.hpp"
#include "fuzz/check.hpp"

using qel::fuzz::check;

namespace {

bool known_error(const std::string& e) {
  if (e == "no answer" || e == "no status" || e == "bad chunk") return true;
  if (e == qel::ai::answer_cut_off || e == qel::ai::answer_too_large) return true;
  if (!e.starts_with("engine ") || e.size() > 12 || e.size() < 8) return false;
  return e.find_first_not_of("0123456789", 7) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string raw;
  if (data[0] & 1) raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  raw.append(reinterpret_cast<const char*>(data + 1), size - 1);

  auto answer = qel::ai::read_engine_answer(raw);
  if (!answer) {
    check(known_error(answer.error()), "unknown error text");
    check(answer.error() != "engine 200", "a 200 reported as an error");
    return 0;
  }
  std::size_t head = raw.find("\r\n\r\n");
  check(head != std::string::npos, "an answer without a head");
  check(answer->size() <= raw.size() - head - 4, "more body than came");
  auto chunked = qel::ai::decode_chunked(std::string_view(raw).substr(head + 4));
  if (chunked) check(chunked->size() <= raw.size() - head - 4, "chunks larger than the body");
  return 0;
}
