#pragma once
// A URL parser after the WHATWG URL Standard, for absolute URLs: the start URLs, the addresses that the web view
// hands to the navigation handlers and the page addresses the access check matches. Relative references (a base
// URL) are not needed anywhere in the program and are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace qel::fw {

struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: lower-case ASCII domain, dotted IPv4, "[...]" IPv6, or opaque
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default port
  std::vector<std::string> path;      // segments of a hierarchical path
  std::optional<std::string> opaque_path;  // "about:blank", "mailto:...", "data:..."
  std::optional<std::string> query;        // without the '?'
  std::optional<std::string> fragment;     // without the '#'

  bool special() const;
  // The serialised path: "/a/b", or the opaque path.
  std::string pathname() const;
  // The host without port, or "" when there is none.
  std::string host_text() const { return host.value_or(std::string()); }
  // The full serialisation.
  std::string href() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; the error names what is wrong ("invalid URL: ...").
Result<Url> parse_url(std::string_view input);

// Parses a host as a special URL's host would be: the domain lower-cased and converted to ASCII (IDNA), IPv4 and
// IPv6 literals normalised.
Result<std::string> parse_host(std::string_view input);

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };
std::string percent_encode(std::string_view bytes, EncodeSet set);

// The updater's endpoint: the template is kept as a parsed URL (braces percent-encoded), so every placeholder is
// replaced in its plain and in its percent-encoded form.
Result<Url> fill_update_url(std::string_view url_template, std::string_view target, std::string_view arch,
                            std::string_view current_version);

}  // namespace qel::fw
