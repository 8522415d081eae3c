// Arbitrary text as a page address and as an access-table URL pattern: parsing never crashes, a parsed URL's
// serialisation parses again to itself, and the maker's grant pattern matches only https addresses of its host.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/acl.hpp"
#include "framework/url.hpp"
#include "fuzz/check.hpp"

using qel::fuzz::check;

using namespace qel::fw;

namespace {

const UrlPattern& site_pattern() {
  static const UrlPattern p = *UrlPattern::parse("https://example.com/*");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Before a newline: the address; after it, a pattern to match it against.
  std::string_view address = input.substr(0, input.find('\n'));
  std::string_view pattern_text;
  if (address.size() < input.size()) pattern_text = input.substr(address.size() + 1);

  auto url = parse_url(address);
  if (url) {
    std::string href = url->href();
    auto again = parse_url(href);
    check(again.has_value(), "serialisation does not parse", address);
    check(again->href() == href, "serialisation is not stable", address);
    if (site_pattern().matches(*url)) {
      check(url->scheme == "https", "grant to another scheme", address);
      check(url->host_text() == "example.com", "grant to another host", address);
      check(!url->port.has_value(), "grant to another port", address);
    }
  }
  check(site_pattern().matches(address) == (url && site_pattern().matches(*url)), "text and URL disagree", address);

  if (!pattern_text.empty()) {
    auto pattern = UrlPattern::parse(pattern_text);
    if (pattern && url) (void)pattern->matches(*url);
  }
  auto host = parse_host(address);
  if (host) {
    auto again = parse_host(*host);
    check(again.has_value() && *again == *host, "host is not stable", address);
  }
  return 0;
}
