/*
 * Parses absolute URLs into Url values and serialises them back. parse_url trims the input, reads
 * the scheme and then takes one of four routes: file URLs, special schemes, non-special schemes
 * with "//", or a bare path or opaque path. The authority goes through parse_authority, which
 * splits credentials, host and port. Special hosts go through parse_host: IPv6 literals,
 * percent-decoding, ICU's UTS #46 mapping, then IPv4 when the last label is numeric. parse_tail
 * cuts off the fragment and query and fills the path. fill_update_url relies on href() and a
 * second parse_url, so placeholders are replaced in the normalised text.
 */
#include "framework/text.hpp"
#include "framework/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qel::fw {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only ASCII A–Z change, so the bytes of multi-byte UTF-8 sequences pass through untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::unexpected<std::string> invalid(std::string_view why) { return fail(fmt::format("invalid URL: {}", why)); }

// Every byte outside printable ASCII, including DEL and every UTF-8 byte, is encoded in every set.
// The sets then grow: path extends query, and the final line is the userinfo set. For example, '{'
// is encoded in a path as "%7B" but left alone in a query.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::c0_control) return false;
  if (set == EncodeSet::fragment) return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || b == '\'';
  bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::path) return path;
  return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' || b == ']' ||
         b == '|';
}

// Only a '%' followed by two hex digits is decoded, so "%41b" gives "Ab" while "%4g" and a
// trailing "%" are copied as they are.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(fw::hex_value(s[i + 1]) * 16 + fw::hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The domain check runs after percent-decoding and IDNA, so '%' is refused here, while opaque
// hosts keep it.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // A "0x" prefix selects hex and any other leading zero selects octal, so "0x7f" is 127, "010" is
  // 8 and "0" is 0. A bare "0x" leaves nothing to read and yields 0.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = fw::hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // The cap keeps the multiplication from overflowing. It is larger than every limit parse_ipv4
    // allows, so a capped value is still refused.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: any such value is out of range anyway
  }
  return v;
}

// There is always at least one part, and empty parts are kept: "a..b" gives "a", "", "b", and "a."
// gives "a", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One trailing empty label is ignored, so "1.2.3.4." counts. A last label of digits, or of "0x"
// followed by hex digits (even none), marks the host for IPv4 parsing. "example.com" does not
// qualify.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return invalid("bad IPv4 address");
    numbers.push_back(*n);
  }
  // Every part before the last must fit in one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return invalid("IPv4 address part out of range");
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("IPv4 address part out of range");
  std::uint64_t addr = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view s) {
  // The array a holds eight 16-bit pieces. compress is the piece index where "::" stands, or -1.
  // The text arrives without its brackets.
  std::array<std::uint16_t, 8> a{};
  int piece = 0, compress = -1;
  size_t p = 0, n = s.size();
  auto at = [&](size_t i) { return i < n ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid("bad IPv6 address");
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return invalid("bad IPv6 address");
    // This ':' comes right after the one consumed at the end of the previous piece, so it is the
    // second colon of "::". It takes up a piece slot.
    if (s[p] == ':') {
      if (compress != -1) return invalid("bad IPv6 address");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read. A fifth digit is neither '.' nor ':' and is refused below.
    while (length < 4 && p < n && is_hex(s[p])) {
      value = value * 16 + fw::hex_value(s[p]);
      ++p;
      ++length;
    }
    // An embedded IPv4 tail: the hex digits are re-read as decimal octets. Piece 6 is the last
    // index that leaves room for the two pieces it fills.
    if (at(p) == '.') {
      if (length == 0 || piece > 6) return invalid("bad IPv6 address");
      p -= length;
      int seen = 0;
      while (p < n) {
        int v4 = -1;
        if (seen > 0) {
          if (s[p] == '.' && seen < 4) ++p;
          else return invalid("bad IPv6 address");
        }
        if (!is_digit(at(p))) return invalid("bad IPv6 address");
        // A multi-digit octet may not start with 0, so "01" is refused, as is any value above 255.
        while (is_digit(at(p))) {
          int d = s[p] - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return invalid("bad IPv6 address");
          else v4 = v4 * 10 + d;
          if (v4 > 255) return invalid("bad IPv6 address");
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return invalid("bad IPv6 address");
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing ':' is refused.
      if (p >= n) return invalid("bad IPv6 address");
    } else if (p < n) {
      return invalid("bad IPv6 address");
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces after "::" are moved to the end. For "1::2" the parse leaves [1,0,2,0,…] with piece
  // 3 and compress 2. One swap of a[7] with a[2] then gives [1,0,0,0,0,0,0,2].
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid("bad IPv6 address");
  }
  // The longest run of two or more zero pieces, the first of equal ones, becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // The previous piece already ended with ':', so a single ':' completes "::". With
    // [1,0,0,0,0,0,0,2] the loop writes "1:", then ":", jumps to i=7 and writes "2", giving
    // "[1::2]".
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

Result<std::string> domain_to_ascii(std::string_view domain) {
  // Pure ASCII names without an "xn--" label are only lower-cased. Anything else goes through ICU,
  // which also checks punycode labels.
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = lower(domain);
  bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lowered;

  UErrorCode status = U_ZERO_ERROR;
  // The ICU object is opened once and shared by later calls. If opening fails it stays null, and
  // every name that needs IDNA is refused.
  static UIDNA* const idna = [] {
    UErrorCode st = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &st);
    return U_FAILURE(st) ? nullptr : u;
  }();
  if (!idna) return invalid("international domain names are not available");
  // The first buffer is a guess. On U_BUFFER_OVERFLOW_ERROR, ICU returns the needed length and the
  // conversion runs again with a buffer of exactly that size.
  std::string out(std::max<size_t>(64, domain.size() * 4), '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(len), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
  }
  // DNS length limits and hyphen rules are not checked by browsers' URL parsing.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Any ICU failure, or any error flag outside the ignored ones, refuses the name.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return invalid("bad international domain name");
  out.resize(static_cast<size_t>(len));
  return out;
}

// Hosts of non-special schemes are not decoded or mapped. '%' is allowed, and controls and
// non-ASCII bytes are percent-encoded.
Result<std::string> parse_opaque_host(std::string_view s) {
  for (char c : s)
    if (c != '%' && forbidden_host_code_point(static_cast<unsigned char>(c)))
      return invalid("forbidden character in host");
  return percent_encode(s, EncodeSet::c0_control);
}

// Dot segments are matched case-insensitively, including their percent-encoded forms, so "%2E"
// counts as ".".
bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Fills url.path from a hierarchical path text (everything before '?' and '#').
void parse_path(Url& url, std::string_view p) {
  // A backslash separates segments only for special schemes.
  bool special = url.special();
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  size_t i = 0;
  if (!p.empty() && is_sep(p[0])) i = 1;
  std::string buffer;
  for (;; ++i) {
    bool end = i >= p.size();
    if (end || is_sep(p[i])) {
      // ".." removes the previous segment but never goes above the root. At the end it leaves an
      // empty segment, so "/a/b/.." gives ["a",""], shown as "/a/".
      if (double_dot(buffer)) {
        if (!url.path.empty()) url.path.pop_back();
        if (end) url.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) url.path.emplace_back();
      } else {
        // Empty buffers are pushed too, so "/a//b" keeps its empty segment. An empty special path
        // gives [""], shown as "/".
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      // Bytes are encoded one at a time. '%' is not in the path set, so an encoded "%2e" stays
      // visible to the dot checks.
      buffer += percent_encode(p.substr(i, 1), EncodeSet::path);
    }
  }
}

// Splits the rest after the authority (or after the scheme) into path text, query and fragment.
void parse_tail(Url& url, std::string_view rest, bool hierarchical) {
  // The fragment is cut at the first '#' before the query is searched for, so a '?' after '#'
  // belongs to the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1), url.special() ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, q);
  }
  if (hierarchical) {
    // A non-special URL with an empty path gets no segments, so its pathname is "". A special URL
    // always gets at least one segment.
    if (url.special() || !rest.empty()) parse_path(url, rest);
  } else {
    url.opaque_path = percent_encode(rest, EncodeSet::c0_control);
  }
}

Result<void> parse_authority(Url& url, std::string_view auth) {
  bool special = url.special();
  // The last '@' ends the credentials, and '@' is in the userinfo set. So "a:b@c@host" gives
  // username "a", password "b%40c" and host "host".
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
    auth = auth.substr(at + 1);
    if (auth.empty()) return invalid("credentials without a host");
  }
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 literal, not to the port.
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    else if (auth[i] == ']') in_brackets = false;
    else if (auth[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = auth.substr(0, colon);
  // An empty host is refused for special schemes. Other schemes accept it only without a port or
  // credentials.
  if (host.empty()) {
    if (special) return invalid("missing host");
    if (colon != std::string_view::npos || !url.username.empty() || !url.password.empty())
      return invalid("missing host");
    url.host = std::string();
    return {};
  }
  if (special) {
    auto h = parse_host(host);
    if (!h) return std::unexpected(h.error());
    url.host = std::move(*h);
  } else if (host.front() == '[') {
    if (host.back() != ']') return invalid("unclosed IPv6 address");
    auto h = parse_ipv6(host.substr(1, host.size() - 2));
    if (!h) return std::unexpected(h.error());
    url.host = std::move(*h);
  } else {
    auto h = parse_opaque_host(host);
    if (!h) return std::unexpected(h.error());
    url.host = std::move(*h);
  }
  if (colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), is_digit)) return invalid("bad port");
      std::uint32_t v = 0;
      for (char c : port) {
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // The range is checked after each digit, so a long run of digits fails without
        // overflowing.
        if (v > 65535) return invalid("port out of range");
      }
      if (default_port(url.scheme) != v) url.port = static_cast<std::uint16_t>(v);
    }
  }
  return {};
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// file, like every non-special scheme, has no default port.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

// Credentials are written only when there is a host, and "user:@" loses the empty password.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";  // keeps "//" at the path's start from reading as an authority
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Each byte in the set becomes '%' and two upper-case hex digits, so '{' (0x7B) becomes "%7B".
std::string percent_encode(std::string_view bytes, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return invalid("missing host");
  if (input.front() == '[') {
    if (input.back() != ']') return invalid("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ascii->empty()) return invalid("missing host");
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return invalid("forbidden character in host");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing bytes up to 0x20 are trimmed. Tab, LF and CR are then removed from
  // anywhere inside.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url url;
  size_t i = 0;
  if (in.empty() || !is_alpha(in[0])) return invalid("relative URL without a base");
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return invalid("relative URL without a base");
  url.scheme = lower(std::string_view(in).substr(0, i));
  std::string_view rest = std::string_view(in).substr(i + 1);
  bool special = url.special();
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  auto authority_end = [&](std::string_view s) {
    size_t e = 0;
    while (e < s.size() && !is_sep(s[e]) && s[e] != '?' && s[e] != '#') ++e;
    return e;
  };

  // A file URL always has a host, empty by default. "localhost" is also stored as empty, and a
  // host is read only after two separators.
  if (url.scheme == "file") {
    url.host = std::string();
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      rest.remove_prefix(2);
      size_t e = authority_end(rest);
      std::string_view host = rest.substr(0, e);
      if (!host.empty()) {
        auto h = parse_host(host);
        if (!h) return std::unexpected(h.error());
        url.host = *h == "localhost" ? std::string() : std::move(*h);
      }
      rest.remove_prefix(e);
    }
    parse_tail(url, rest, true);
    return url;
  }
  if (special) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    size_t e = authority_end(rest);
    if (auto r = parse_authority(url, rest.substr(0, e)); !r) return std::unexpected(r.error());
    parse_tail(url, rest.substr(e), true);
    return url;
  }
  // A non-special scheme has an authority only after exactly "//".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t e = authority_end(rest);
    if (auto r = parse_authority(url, rest.substr(0, e)); !r) return std::unexpected(r.error());
    parse_tail(url, rest.substr(e), true);
    return url;
  }
  // Without a leading '/', the rest becomes an opaque path, as in "mailto:x".
  parse_tail(url, rest, rest.starts_with('/'));
  return url;
}

Result<Url> fill_update_url(std::string_view url_template, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
  auto parsed = parse_url(url_template);
  if (!parsed) return parsed;
  // In the normalised template, braces in the path are percent-encoded while braces in the query
  // are not. This is why both forms are searched for.
  std::string text = parsed->href();
  auto replace_all = [&text](std::string_view from, std::string_view to) {
    // The search resumes after the inserted value, so a value that contains a placeholder is not
    // expanded again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"current_version", current_version}, {"target", target}, {"arch", arch}};
  for (auto [name, value] : fills) {
    // fmt turns the doubled braces into single ones, so this searches for "{{target}}" and the
    // like.
    replace_all(fmt::format("{{{{{}}}}}", name), value);
    replace_all(fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  // The filled text is parsed again, so the inserted values are checked and encoded like any other
  // URL text.
  return parse_url(text);
}

}  // namespace qel::fw
