/*
 * Decodes page-command arguments from a request's JSON body into typed values, turning each
 * mismatch into one error text that names the key, the command and a reason. describe_json_value
 * and its quoting and float helpers name the offending value in that text. Resolver::resolve lets
 * the first answer through and drops later ones, and read_header_text yields a header's value only
 * when it is printable text.
 */
#include "framework/command.hpp"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

namespace qel::fw {

// A default-constructed resolver has no state and answers nothing. The compare-exchange lets
// exactly one caller, on any thread, flip done from false to true, so the sink sees at most one
// answer; done is set even when the sink is empty.
void Resolver::resolve(CommandAnswer answer) const {
  if (!state_) return;
  bool expected = false;
  if (!state_->done.compare_exchange_strong(expected, true)) return;
  if (state_->sink) state_->sink(std::move(answer));
}

namespace {

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A float written positionally (no exponent) and always with a decimal point, as JSON decoders word it.
std::string float_text(double d) {
  // NaN is the only value unequal to itself; none of these three values has a positional form.
  if (d != d) return "NaN";
  if (d == 1.0 / 0.0) return "inf";
  if (d == -1.0 / 0.0) return "-inf";
  std::string s = fmt::format("{}", d);
  auto e = s.find('e');
  // fmt's shortest form may use an exponent. For 1.5e-07, mant is 1.5, exp is -7, digits is 15 and
  // int_len is 1, so point is -6 and the body is 0.00000015. For 1e+20, point is 21 and twenty
  // zeros are appended.
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    auto dot = mant.find('.');
    std::string digits = mant;
    int int_len = static_cast<int>(mant.size());
    if (dot != std::string::npos) {
      digits.erase(dot, 1);
      int_len = static_cast<int>(dot);
    }
    int point = int_len + exp;
    std::string body;
    if (point <= 0)
      body = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size()))
      body = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    else
      body = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    s = (neg ? "-" : "") + body;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The value under key, or nullptr when the body has no such key (a non-object body has no keys).
// A raw body is reported through the error.
Result<const Json*> lookup(const Request& req, std::string_view key) {
  // A bytes body has no keys, so every argument read on it fails instead of being reported
  // missing.
  if (req.is_raw())
    return fail(invalid(key, req.command,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    req.command, key)));
  const Json& body = std::get<Json>(req.body);
  // An array, string or other non-object body counts as keyless: required arguments come out
  // missing, optional ones none.
  if (!body.is_object()) return static_cast<const Json*>(nullptr);
  auto it = body.find(key);
  if (it == body.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

std::string missing(const Request& req, std::string_view key) {
  return invalid(key, req.command, fmt::format("command {} missing required key {}", req.command, key));
}

Result<std::uint64_t> unsigned_of(const Request& req, std::string_view key, const Json& v, std::string_view type) {
  // Takes a non-negative integer whether stored signed or unsigned. A negative one reports its
  // value; anything else reports its kind, so 5.0 gives "invalid type: floating point `5.0`,
  // expected u64".
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail(invalid(key, req.command, fmt::format("invalid value: integer `{}`, expected {}", i, type)));
  }
  return fail(invalid(key, req.command, fmt::format("invalid type: {}, expected {}", describe_json_value(v), type)));
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

Result<std::string> arg_string(const Request& req, std::string_view key) {
  auto v = lookup(req, key);
  if (!v) return fail(v.error());
  if (!*v) return fail(missing(req, key));
  if ((*v)->is_string()) return (*v)->get<std::string>();
  return fail(invalid(key, req.command,
                      fmt::format("invalid type: {}, expected a string", describe_json_value(**v))));
}

Result<std::uint64_t> arg_u64(const Request& req, std::string_view key) {
  auto v = lookup(req, key);
  if (!v) return fail(v.error());
  if (!*v) return fail(missing(req, key));
  return unsigned_of(req, key, **v, "u64");
}

Result<std::size_t> arg_index(const Request& req, std::string_view key) {
  auto v = lookup(req, key);
  if (!v) return fail(v.error());
  if (!*v) return fail(missing(req, key));
  auto n = unsigned_of(req, key, **v, "usize");
  if (!n) return fail(n.error());
  return static_cast<std::size_t>(*n);
}

Result<std::optional<std::size_t>> arg_opt_index(const Request& req, std::string_view key) {
  auto v = lookup(req, key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::size_t>{};
  auto n = unsigned_of(req, key, **v, "usize");
  if (!n) return fail(n.error());
  return std::optional<std::size_t>(static_cast<std::size_t>(*n));
}

Result<std::optional<std::string>> arg_opt_string(const Request& req, std::string_view key) {
  auto v = lookup(req, key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if ((*v)->is_string()) return std::optional<std::string>((*v)->get<std::string>());
  return fail(invalid(key, req.command,
                      fmt::format("invalid type: {}, expected a string", describe_json_value(**v))));
}

// Only headers of equal length are compared, byte by byte and ASCII case-insensitively. Only the
// first matching header is examined: a disallowed byte there gives none even if a later header of
// that name is clean.
std::optional<std::string> read_header_text(const Request& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    for (unsigned char c : h.value)
      if (c != 0x09 && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return h.value;
  }
  return std::nullopt;
}

}  // namespace qel::fw
