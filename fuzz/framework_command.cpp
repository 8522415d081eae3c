// Arbitrary bytes as a command's JSON arguments and as request headers: decoding never crashes, every failure is
// the argument error text, and a header value that is answered holds only tab and printable ASCII.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/command.hpp"
#include "fuzz/check.hpp"

using qel::fuzz::check;

using namespace qel;
using namespace qel::fw;

namespace {

template <class T>
void expect_arg_error(const Result<T>& r, std::string_view key) {
  if (r) return;
  std::string prefix = "invalid args `" + std::string(key) + "` for command `qel_x`: ";
  check(r.error().compare(0, prefix.size(), prefix) == 0, "argument error without its prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to the first NUL: the JSON arguments; the rest: headers, one "name:value" per line.
  std::string_view json_text = input.substr(0, input.find('\0'));
  std::string_view header_text;
  if (json_text.size() < input.size()) header_text = input.substr(json_text.size() + 1);

  Request req;
  req.command = "qel_x";
  Json args = Json::parse(json_text, nullptr, false);
  if (args.is_discarded()) args = Json::object();
  req.body = std::move(args);
  for (const char* key : {"n", "at", "len", "path", "name", "action"}) {
    expect_arg_error(arg_string(req, key), key);
    expect_arg_error(arg_u64(req, key), key);
    expect_arg_error(arg_index(req, key), key);
    expect_arg_error(arg_opt_index(req, key), key);
    expect_arg_error(arg_opt_string(req, key), key);
  }
  (void)describe_json_value(std::get<Json>(req.body));

  while (!header_text.empty()) {
    std::string_view line = header_text.substr(0, header_text.find('\n'));
    header_text.remove_prefix(std::min(header_text.size(), line.size() + 1));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  for (const auto& h : req.headers) {
    auto v = read_header_text(req, h.name);
    if (!v) continue;
    for (unsigned char c : *v) check(c == '\t' || (c >= 0x20 && c <= 0x7e), "header value with a control byte");
  }
  Request raw;
  raw.command = "qel_x";
  raw.body = Bytes(input.begin(), input.end());
  expect_arg_error(arg_string(raw, "path"), "path");
  return 0;
}
