#pragma once
// The access table: which page (origin, window, web view) may call which command. Built once at start-up from
// the build's manifests and capability; the command bridge asks `refusal` before any command handler runs.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "framework/url.hpp"

namespace qel::fw {

// A URL pattern after the WHATWG URL Pattern Standard, as far as the access table needs it: the eight
// components, literal text, `*` (any text) and `:name` (one segment: no '/' in the path, no '.' in the host),
// with `\` escaping the next character. Regular-expression groups, `{...}` groups and modifiers are refused.
// Widened when built: an unspecified or empty search or hash becomes "*", and so does a path that is
// unspecified, empty or "/". An unspecified port of a pattern with a host is empty: it matches the scheme's
// default port (which the URL parser drops) only.
class UrlPattern {
 public:
  enum Component { protocol, username, password, hostname, port, pathname, search, hash };
  static constexpr int component_count = 8;

  static Result<UrlPattern> parse(std::string_view text);

  bool matches(const Url& url) const;
  bool matches(std::string_view url) const;  // false for a text that does not parse as a URL

  const std::string& text() const { return text_; }
  // The component's pattern after canonicalisation and widening ("https", "*", "velmorworks.com", ...).
  const std::string& component(Component c) const { return parts_[c].pattern; }

  struct Token {
    enum Kind { literal, any_text, segment } kind;
    std::string text;  // the literal text, or a segment group's name
  };
  struct Part {
    std::string pattern;
    std::vector<Token> tokens;
  };

 private:
  std::string text_;
  Part parts_[component_count];
};

// A glob over a window or web-view label: `*` any run of characters, `?` one character, `[abc]`, `[a-z]` and
// `[!abc]` classes. A label without wildcards matches itself only.
class LabelGlob {
 public:
  static Result<LabelGlob> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { literal, one, star, set } kind;
    char c = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

struct AccessScope {
  std::optional<std::vector<nlohmann::ordered_json>> allow;
  std::optional<std::vector<nlohmann::ordered_json>> deny;
};

struct AccessPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<AccessScope> scope;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
};

struct AccessPermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct AccessManifest {
  std::optional<AccessPermissionSet> default_set;
  std::map<std::string, AccessPermission> permissions;
  std::map<std::string, AccessPermissionSet> permission_sets;
  std::optional<nlohmann::ordered_json> global_scope_schema;
  // The framework's and plugins' manifests are carried by their size only: no decision reads them.
  std::size_t counted_permissions = 0;

  std::size_t permission_count() const { return permissions.size() + counted_permissions; }
};

struct LocalOrigin {};
using GrantContext = std::variant<LocalOrigin, UrlPattern>;

struct CommandGrant {
  GrantContext context;
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  std::optional<std::uint64_t> scope_id;
};

inline constexpr std::string_view app_manifest_key = "__app-acl__";

struct AccessTable {
  // Set when the table holds the program's own manifest: then every command without a grant is refused.
  bool has_app_manifest = false;
  std::map<std::string, AccessManifest> manifests;
  // Keyed by the command name exactly as the page sends it.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  std::map<std::uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope> global_scopes;

  std::size_t permission_count() const;
};

// The build's one kind of capability: permissions given to pages in some windows.
struct Capability {
  std::string identifier;
  bool local = false;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;  // "allow-x" in the program's manifest, "<manifest>:<id>" elsewhere
};

// The program's manifest: "allow-qel-x" / "deny-qel-x" for each command "qel_x".
AccessManifest app_manifest(const std::vector<std::string>& commands);

// Adds the capability's grants (and denials) to the table; an unknown permission, a URL pattern or a label glob
// that does not parse is an error.
Status resolve_capability(AccessTable& table, const Capability& capability);

// Commands of the framework's plugins are named "plugin:<plugin>|<command>".
inline constexpr std::string_view plugin_command_prefix = "plugin:";
// The framework's channel-data fetch, which the bridge itself uses; never refused by the table.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

struct CallOrigin {
  std::string url;  // the sending page's address
  bool local = false;  // the page is on the application's own local origin
  std::string window_label;
  std::string webview_label;
};

// Nothing when the call may go on; otherwise the refusal text "Command {} not allowed by ACL".
std::optional<std::string> refusal(const AccessTable& table, std::string_view command, const CallOrigin& origin);

}  // namespace qel::fw
