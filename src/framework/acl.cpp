/*
 * Builds and queries the access table. UrlPattern::parse splits a pattern text into eight
 * components and tokenises each one into literal, any-text and one-segment tokens. It then
 * canonicalises the literal parts the way the URL parser canonicalises a page address. Matching
 * runs every component through the same reachability scan, and LabelGlob uses that scheme for
 * window and web-view labels. resolve_capability turns each permission a capability names into
 * CommandGrant entries, one per origin context. refusal checks denials first, then grants, then
 * the table-wide default.
 */
#include "framework/acl.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace qel::fw {
namespace {

// These are the characters allowed in a ':name' group. The protocol scan in parse also accepts
// them.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Position of the first of `stops` that is not escaped by a backslash.
size_t find_unescaped(std::string_view s, std::string_view stops, size_t from = 0) {
  // A backslash skips the character after it, so an escaped stop is never found. A trailing
  // backslash ends the scan.
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (stops.find(s[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// The last unescaped '@' is used so that "a:b@c@host" splits into the userinfo "a:b@c" and the
// host "host".
size_t rfind_unescaped(std::string_view s, char stop) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == stop) found = i;
  }
  return found;
}

// Only ASCII letters are lowered. Bytes outside A-Z, including non-ASCII ones, stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// whole is used only in error texts. Consecutive literal characters, escaped ones included, merge
// into one token, and the text is flushed before each wildcard token.
Result<std::vector<UrlPattern::Token>> tokenize(std::string_view s, std::string_view whole) {
  std::vector<UrlPattern::Token> tokens;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) tokens.push_back({UrlPattern::Token::literal, std::move(literal)});
    literal.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return fail(fmt::format("invalid URL pattern {}: trailing backslash", whole));
      literal += s[++i];
    } else if (c == '*') {
      flush();
      tokens.push_back({UrlPattern::Token::any_text, {}});
    } else if (c == ':') {
      // ":id/x" becomes the segment "id" followed by the literal "/x". Setting i to j - 1 lets the
      // loop's ++i land on the first character after the name.
      size_t j = i + 1;
      while (j < s.size() && is_name_char(s[j])) ++j;
      if (j == i + 1) return fail(fmt::format("invalid URL pattern {}: ':' without a group name", whole));
      flush();
      tokens.push_back({UrlPattern::Token::segment, std::string(s.substr(i + 1, j - i - 1))});
      i = j - 1;
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?') {
      return fail(fmt::format("invalid URL pattern {}: unsupported syntax '{}'", whole, c));
    } else {
      literal += c;
    }
  }
  flush();
  return tokens;
}

// Matches tokens against text; `delimiter` is the character a segment group may not hold (0: none).
bool match_tokens(const std::vector<UrlPattern::Token>& tokens, std::string_view text, char delimiter) {
  const size_t n = text.size();
  // reach[i]: the tokens so far can end at text position i.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const auto& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t i = 0; i <= n; ++i) {
      if (!reach[i]) continue;
      switch (t.kind) {
        case UrlPattern::Token::literal:
          if (text.substr(i).starts_with(t.text)) next[i + t.text.size()] = 1;
          break;
        case UrlPattern::Token::any_text:
          // Any text includes the empty run, so '*' also reaches i itself.
          for (size_t j = i; j <= n; ++j) next[j] = 1;
          break;
        case UrlPattern::Token::segment:
          // A segment fills next[j + 1] only, so it consumes at least one character and never the
          // delimiter.
          for (size_t j = i; j < n && (delimiter == 0 || text[j] != delimiter); ++j) next[j + 1] = 1;
          break;
      }
    }
    reach.swap(next);
  }
  // The whole text must be consumed. An empty token list therefore matches only an empty value,
  // which is how an empty port matches a URL that has no port.
  return reach[n] != 0;
}

// Escapes are not written back, so a literal component reads back in its unescaped form. This text
// is the one shown by component() and the one passed to parse_host.
std::string pattern_text(const std::vector<UrlPattern::Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (t.kind == UrlPattern::Token::any_text) out += '*';
    else if (t.kind == UrlPattern::Token::segment) out += ":" + t.text;
    else out += t.text;
  }
  return out;
}

// An empty list counts as all literal.
bool all_literal(const std::vector<UrlPattern::Token>& tokens) {
  return std::all_of(tokens.begin(), tokens.end(), [](auto& t) { return t.kind == UrlPattern::Token::literal; });
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.text_ = std::string(text);
  std::optional<std::string_view> raw[component_count];

  size_t i = 0;
  while (i < text.size() && (is_name_char(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.' ||
                             text[i] == '*'))
    ++i;
  // A pattern with no scheme, or with nothing after it, is refused.
  if (i == 0 || i >= text.size() || text[i] != ':')
    return fail(fmt::format("invalid URL pattern {}: no protocol", text));
  raw[protocol] = text.substr(0, i);
  std::string_view rest = text.substr(i + 1);

  // The authority is parsed only after "//". Without it, username, password, hostname and port
  // stay unset and widen to "*", and "data:foo" has the pathname "foo".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = find_unescaped(rest, "/?#");
    std::string_view auth = rest.substr(0, end);
    // From here on, rest is empty or starts with '/', '?' or '#'.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = rfind_unescaped(auth, '@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      size_t colon = find_unescaped(userinfo, ":");
      // The username runs up to the first unescaped ':', and the password is everything after it.
      raw[username] = userinfo.substr(0, colon);
      if (colon != std::string_view::npos) raw[password] = userinfo.substr(colon + 1);
      auth = auth.substr(at + 1);
    }
    // The port's ':' is the first one outside an IPv6 literal that does not start a group name.
    size_t colon = std::string_view::npos;
    bool brackets = false;
    // Brackets hide IPv6 colons. A ':' followed by a digit, by nothing, or by a non-name character
    // is the port separator, while ":p" is a group in the host. "*.a.com:8080" gives the port
    // 8080, and "[::1]:443" gives 443.
    for (size_t k = 0; k < auth.size(); ++k) {
      if (auth[k] == '\\') {
        ++k;
      } else if (auth[k] == '[') {
        brackets = true;
      } else if (auth[k] == ']') {
        brackets = false;
      } else if (auth[k] == ':' && !brackets && (k + 1 >= auth.size() || !is_name_char(auth[k + 1]) ||
                                                  std::isdigit(static_cast<unsigned char>(auth[k + 1])))) {
        colon = k;
        break;
      }
    }
    raw[hostname] = auth.substr(0, colon);
    // Without a port the value is set but empty, not unset, so it tokenises to nothing and matches
    // only a URL whose port the parser dropped or never had.
    raw[port] = colon == std::string_view::npos ? std::string_view() : auth.substr(colon + 1);
  }
  size_t q = find_unescaped(rest, "?#");
  raw[pathname] = rest.substr(0, q);
  if (q != std::string_view::npos) {
    rest = rest.substr(q);
    size_t h = find_unescaped(rest, "#");
    // The search lies between '?' and the first unescaped '#'. When rest starts with '#', search
    // stays unset and later becomes "*".
    if (rest.front() == '?') raw[search] = rest.substr(1, h == std::string_view::npos ? h : h - 1);
    if (h != std::string_view::npos) raw[hash] = rest.substr(h + 1);
  }
  if (raw[pathname] && raw[pathname]->empty()) raw[pathname].reset();

  // Defaults and the widening.
  std::string_view texts[component_count];
  for (int c = 0; c < component_count; ++c) texts[c] = raw[c].value_or("*");
  if (raw[pathname] && *raw[pathname] == "/") texts[pathname] = "*";
  if (raw[search] && raw[search]->empty()) texts[search] = "*";
  if (raw[hash] && raw[hash]->empty()) texts[hash] = "*";

  for (int c = 0; c < component_count; ++c) {
    auto tokens = tokenize(texts[c], text);
    if (!tokens) return std::unexpected(tokens.error());
    p.parts_[c].tokens = std::move(*tokens);
  }

  // Literal text is compared in the form the URL parser gives the page's address.
  auto& proto = p.parts_[protocol].tokens;
  // The special-scheme test needs a protocol that is all literal. A wildcard protocol passes an
  // empty text to is_special_scheme.
  for (auto& t : proto) t.text = lower(t.text);
  std::string proto_literal = all_literal(proto) ? pattern_text(proto) : std::string();
  bool special = is_special_scheme(proto_literal);

  auto& host = p.parts_[hostname].tokens;
  // A host that is all literal is replaced by the one canonical literal from parse_host. A host
  // with wildcards only has its letters lowered.
  if (all_literal(host) && !host.empty()) {
    auto h = parse_host(pattern_text(host));
    if (!h) return fail(fmt::format("invalid URL pattern {}: {}", text, h.error()));
    host = {{Token::literal, *h}};
  } else {
    for (auto& t : host) t.text = lower(t.text);
  }
  // Only a host that was written explicitly as empty is refused, and only for a special scheme.
  if (raw[hostname] && raw[hostname]->empty() && special)
    return fail(fmt::format("invalid URL pattern {}: no host", text));

  auto& portt = p.parts_[port].tokens;
  // A port with wildcards skips these checks.
  if (all_literal(portt)) {
    std::string digits = pattern_text(portt);
    if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        digits.size() > 5 || (!digits.empty() && std::stoul(digits) > 65535))
      return fail(fmt::format("invalid URL pattern {}: bad port", text));
    if (!digits.empty() && default_port(proto_literal) == std::stoul(digits)) portt.clear();
  }

  // Only literal tokens are percent-encoded. Group names and wildcards stay as written.
  auto encode = [&](Component c, EncodeSet set) {
    for (auto& t : p.parts_[c].tokens)
      if (t.kind == Token::literal) t.text = percent_encode(t.text, set);
  };
  encode(username, EncodeSet::userinfo);
  encode(password, EncodeSet::userinfo);
  encode(pathname, EncodeSet::path);
  encode(search, special ? EncodeSet::special_query : EncodeSet::query);
  encode(hash, EncodeSet::fragment);

  for (int c = 0; c < component_count; ++c) p.parts_[c].pattern = pattern_text(p.parts_[c].tokens);
  return p;
}

bool UrlPattern::matches(const Url& url) const {
  // The values are listed in Component order, so values[c] lines up with parts_[c]. An absent
  // port, query or fragment is compared as empty text.
  const std::string values[component_count] = {
      url.scheme,
      url.username,
      url.password,
      url.host_text(),
      url.port ? std::to_string(*url.port) : std::string(),
      url.pathname(),
      url.query.value_or(std::string()),
      url.fragment.value_or(std::string()),
  };
  for (int c = 0; c < component_count; ++c) {
    // Only hostname and pathname have a segment delimiter. In every other component ':name'
    // behaves like '*' except that it needs at least one character.
    char delimiter = c == hostname ? '.' : c == pathname ? '/' : 0;
    if (!match_tokens(parts_[c].tokens, values[c], delimiter)) return false;
  }
  return true;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

Result<LabelGlob> LabelGlob::parse(std::string_view text) {
  LabelGlob g;
  g.text_ = std::string(text);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    Token t;
    if (c == '*') {
      t.kind = Token::star;
    } else if (c == '?') {
      t.kind = Token::one;
    } else if (c == '[') {
      t.kind = Token::set;
      size_t j = i + 1;
      // A '!' straight after '[' negates the class.
      if (j < text.size() && text[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A ']' right after the opening bracket is a member, as in shell globs.
      size_t first = j;
      while (j < text.size() && (text[j] != ']' || j == first)) {
        char lo = text[j];
        // "a-z" forms a range. In "[a-]" the '-' is followed by ']', so 'a' and '-' become single
        // members and the ']' closes the class.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          t.ranges.emplace_back(lo, text[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      if (j >= text.size()) return fail(fmt::format("invalid glob {}: unclosed '['", text));
      // i is left on the closing ']', and the loop's ++i steps past it.
      i = j;
    } else {
      t.kind = Token::literal;
      t.c = c;
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

// This uses the same reachability scheme as the URL components, with one character per token
// except '*'.
bool LabelGlob::matches(std::string_view label) const {
  const size_t n = label.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const auto& t : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t i = 0; i <= n; ++i) {
      if (!reach[i]) continue;
      if (t.kind == Token::star) {
        for (size_t j = i; j <= n; ++j) next[j] = 1;
        // The first reachable position already fills every later one, so the rest of the scan
        // could add nothing.
        break;
      }
      // Every token except '*' needs one character, so the end position cannot advance any
      // further.
      if (i == n) continue;
      char c = label[i];
      bool ok = false;
      if (t.kind == Token::one) ok = true;
      else if (t.kind == Token::literal) ok = c == t.c;
      else {
        bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [c](auto r) { return c >= r.first && c <= r.second; });
        // The class matches when membership differs from negation: "[!0-9]" accepts 'x' and
        // refuses '5'.
        ok = in != t.negated;
      }
      if (ok) next[i + 1] = 1;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

std::size_t AccessTable::permission_count() const {
  std::size_t n = 0;
  for (const auto& [key, m] : manifests) n += m.permission_count();
  return n;
}

// For example, "qel_open_doc" gives "allow-qel-open-doc", which grants it, and
// "deny-qel-open-doc", which denies it.
AccessManifest app_manifest(const std::vector<std::string>& commands) {
  AccessManifest m;
  for (const auto& command : commands) {
    std::string dashed = command;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    AccessPermission allow{"allow-" + dashed, {command}, {}, std::nullopt, std::nullopt};
    AccessPermission deny{"deny-" + dashed, {}, {command}, std::nullopt, std::nullopt};
    m.permissions.emplace(allow.identifier, allow);
    m.permissions.emplace(deny.identifier, deny);
  }
  return m;
}

// Every URL pattern and label glob is parsed before the first grant is added. An unknown
// permission found later fails after the earlier permissions' grants are already in the table.
Status resolve_capability(AccessTable& table, const Capability& cap) {
  std::vector<GrantContext> contexts;
  if (cap.local) contexts.emplace_back(LocalOrigin{});
  for (const auto& u : cap.remote_urls) {
    auto pattern = UrlPattern::parse(u);
    if (!pattern) return fail(fmt::format("capability {}: {}", cap.identifier, pattern.error()));
    contexts.emplace_back(std::move(*pattern));
  }
  std::vector<LabelGlob> windows, webviews;
  for (const auto& w : cap.windows) {
    auto g = LabelGlob::parse(w);
    if (!g) return fail(fmt::format("capability {}: {}", cap.identifier, g.error()));
    windows.push_back(std::move(*g));
  }
  for (const auto& w : cap.webviews) {
    auto g = LabelGlob::parse(w);
    if (!g) return fail(fmt::format("capability {}: {}", cap.identifier, g.error()));
    webviews.push_back(std::move(*g));
  }

  auto add = [&](auto& into, const std::string& command) {
    auto& grants = into[command];
    // Each origin context gets one grant that carries all the window and web-view globs. With no
    // context, into[command] still creates an empty entry but holds no grant.
    for (const auto& ctx : contexts) grants.push_back(CommandGrant{ctx, windows, webviews, std::nullopt});
  };
  auto apply = [&](const AccessPermission& perm) {
    for (const auto& c : perm.allowed_commands) add(table.allowed_commands, c);
    for (const auto& c : perm.denied_commands) add(table.denied_commands, c);
  };

  for (const auto& ref : cap.permissions) {
    // The manifest key comes before the last ':'. "fs:allow-read" looks up "allow-read" in "fs",
    // while a reference without ':' is looked up in the program's manifest.
    size_t colon = ref.rfind(':');
    std::string key = colon == std::string::npos ? std::string(app_manifest_key) : ref.substr(0, colon);
    std::string id = colon == std::string::npos ? ref : ref.substr(colon + 1);
    auto m = table.manifests.find(key);
    if (m == table.manifests.end()) return fail(fmt::format("capability {}: unknown permission {}", cap.identifier, ref));
    const AccessManifest& manifest = m->second;
    // A plain permission is looked up first. After that, "default" names the manifest's default
    // set, and any other id names a permission set.
    if (auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
      apply(p->second);
      continue;
    }
    const AccessPermissionSet* set = nullptr;
    if (id == "default" && manifest.default_set) set = &*manifest.default_set;
    else if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end()) set = &s->second;
    if (!set) return fail(fmt::format("capability {}: unknown permission {}", cap.identifier, ref));
    // Set members resolve only as permissions of the same manifest, one level deep. A member that
    // names another set is reported as unknown.
    for (const auto& member : set->permissions) {
      auto p = manifest.permissions.find(member);
      if (p == manifest.permissions.end())
        return fail(fmt::format("capability {}: unknown permission {}", cap.identifier, member));
      apply(p->second);
    }
  }
  return {};
}

std::optional<std::string> refusal(const AccessTable& table, std::string_view command, const CallOrigin& origin) {
  std::optional<Url> page;
  // A local page gets no parsed address, so only LocalOrigin contexts can match it. Remote
  // patterns can match only a non-local page whose address parses.
  if (!origin.local) {
    // An address that does not parse matches no remote pattern.
    if (auto u = parse_url(origin.url)) page = std::move(*u);
  }
  auto origin_matches = [&](const GrantContext& ctx) {
    if (std::holds_alternative<LocalOrigin>(ctx)) return origin.local;
    return page && std::get<UrlPattern>(ctx).matches(*page);
  };
  auto labels_match = [&](const CommandGrant& g) {
    return std::any_of(g.windows.begin(), g.windows.end(), [&](auto& w) { return w.matches(origin.window_label); }) ||
           std::any_of(g.webviews.begin(), g.webviews.end(),
                       [&](auto& w) { return w.matches(origin.webview_label); });
  };
  auto refused = [&] { return fmt::format("Command {} not allowed by ACL", command); };

  // A denial tests the origin only, not the labels, and wins over every grant for the same
  // command.
  if (auto d = table.denied_commands.find(command); d != table.denied_commands.end())
    for (const auto& g : d->second)
      if (origin_matches(g.context)) return refused();
  // A grant needs a matching origin and at least one matching window glob or web-view glob.
  if (auto a = table.allowed_commands.find(command); a != table.allowed_commands.end())
    for (const auto& g : a->second)
      if (origin_matches(g.context) && labels_match(g)) return std::nullopt;
  if (command == channel_fetch_command) return std::nullopt;
  // With no grant and no denial, plugin commands are always refused. Other commands are refused
  // only when the program's manifest is loaded.
  if (table.has_app_manifest || command.starts_with(plugin_command_prefix)) return refused();
  return std::nullopt;
}

}  // namespace qel::fw
