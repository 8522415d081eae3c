/*
 * Tests the access-control pieces: how UrlPattern reads patterns and matches page addresses, how
 * LabelGlob matches labels, which permissions app_manifest derives from command names, and how
 * refusal decides over an AccessTable filled by resolve_capability. Each test runs a table of
 * cases and puts the failing input into the message. The Refusal fixture builds a table holding a
 * manifest for qel_a, qel_b and qel_c and resolves the given capabilities into it. It also makes
 * non-local origins whose two label fields carry the same name.
 */
#include "framework/acl.hpp"

#include <gtest/gtest.h>

namespace qel::fw {
namespace {

// A missing or empty path, search or hash is widened to *: a bare host, or one ending in /, ? or
// #, leaves all three as wildcards. A pattern that gives them keeps them as written.
TEST(UrlPattern, WideningOfPathSearchAndHash) {
  struct Case {
    const char* pattern;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  const Case cases[] = {
      {"https://h.test/*", "/*", "*", "*"},
      {"https://h.test", "*", "*", "*"},
      {"https://h.test/", "*", "*", "*"},
      {"https://h.test/?#", "*", "*", "*"},
      {"https://h.test/docs?x#y", "/docs", "x", "y"},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->component(UrlPattern::pathname), c.pathname) << c.pattern;
    EXPECT_EQ(p->component(UrlPattern::search), c.search) << c.pattern;
    EXPECT_EQ(p->component(UrlPattern::hash), c.hash) << c.pattern;
    // No case names a port, so the port part reads back empty rather than *.
    EXPECT_EQ(p->component(UrlPattern::port), "") << c.pattern;
  }
}

// The cases pin these rules down: host names compare without case, and user info is ignored. Port
// 443 counts as no port but 8443 does not. The scheme must match unless it is *. A * in the host
// needs at least one label before the suffix. A :name part takes exactly one label or path
// segment. A space in the pattern matches %20. An address that does not parse matches nothing.
TEST(UrlPattern, MatchesPageAddresses) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://h.test/*", "https://h.test/", true},
      {"https://h.test/*", "https://h.test", true},
      {"https://h.test/*", "https://H.Test/a/b?q=1&r#frag", true},
      {"https://h.test/*", "https://user:pw@h.test/", true},
      {"https://h.test/*", "https://h.test:443/a", true},
      {"https://h.test/*", "https://h.test:8443/a", false},
      {"https://h.test/*", "http://h.test/a", false},
      {"https://h.test/*", "https://www.h.test/a", false},
      {"https://h.test/*", "https://h.test.evil/a", false},
      {"https://h.test/*", "https://evilh.test/a", false},
      {"https://h.test/*", "wss://h.test/a", false},
      {"https://h.test", "https://h.test/deep/path?x#y", true},
      {"HTTPS://H.TEST:443/*", "https://h.test/", true},
      {"https://h.test:8443/*", "https://h.test:8443/x", true},
      {"https://h.test:8443/*", "https://h.test/x", false},
      {"https://*.h.test/*", "https://a.b.h.test/x", true},
      {"https://*.h.test/*", "https://h.test/x", false},
      {"https://:sub.h.test/*", "https://a.h.test/x", true},
      {"https://:sub.h.test/*", "https://a.b.h.test/x", false},
      {"https://h.test/docs/:id", "https://h.test/docs/7", true},
      {"https://h.test/docs/:id", "https://h.test/docs/7/8", false},
      {"https://h.test/docs/*", "https://h.test/docs", false},
      {"https://h.test/a b/*", "https://h.test/a%20b/c", true},
      {"https://h.test/docs?x=1", "https://h.test/docs?x=2", false},
      {"https://h.test/*", "not a url", false},
      {"*://h.test/*", "http://h.test/", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(std::string_view(c.url)), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RefusesWhatItCannotRead) {
  // Parsing fails for a pattern with no scheme, a regex group, a braced group with a modifier, a +
  // modifier, a port above 65535 or with a letter in it, an empty host, or a trailing backslash.
  const char* cases[] = {"h.test/*", "/*", "https://h.test/(\\d+)", "https://h.test/{a}?", "https://h.test/a+",
                         "https://h.test:99999/*", "https://h.test:8a/*", "https:///*", "https://h.test/a\\"};
  for (const char* c : cases) EXPECT_FALSE(UrlPattern::parse(c).has_value()) << c;
}

// Globs match the whole label and compare case-sensitively: * takes any run of characters
// including none, ? takes exactly one, [..] a set or range, and [!..] its complement. A ] placed
// first in a set is literal, and an unclosed [ fails to parse.
TEST(LabelGlob, MatchesLabels) {
  struct Case {
    const char* glob;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},  {"main", "Main", false}, {"main", "main2", false}, {"main", "", false},
      {"*", "", true},         {"*", "anything", true}, {"m*n", "main", true},    {"m*n", "mains", false},
      {"ma?n", "main", true},  {"ma?n", "man", false},  {"w[0-9]", "w5", true},   {"w[0-9]", "wx", false},
      {"w[!0-9]", "wx", true}, {"w[!0-9]", "w5", false}, {"[]]", "]", true},
  };
  for (const auto& c : cases) {
    auto g = LabelGlob::parse(c.glob);
    ASSERT_TRUE(g.has_value()) << c.glob;
    EXPECT_EQ(g->matches(c.label), c.match) << c.glob << " vs " << c.label;
  }
  EXPECT_FALSE(LabelGlob::parse("main[").has_value());
}

// Each command gives an allow- and a deny- permission whose identifier turns underscores into
// hyphens, e.g. qel_pdf_save_as becomes allow-qel-pdf-save-as. Iteration yields the identifiers
// sorted, and the manifest has no default set.
TEST(AppManifest, AllowAndDenyPerCommandInIdentifierOrder) {
  auto m = app_manifest({"qel_pdf_save_as", "qel_ai"});
  ASSERT_EQ(m.permissions.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& [id, p] : m.permissions) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-qel-ai", "allow-qel-pdf-save-as", "deny-qel-ai",
                                           "deny-qel-pdf-save-as"}));
  const auto& allow = m.permissions.at("allow-qel-pdf-save-as");
  EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{"qel_pdf_save_as"});
  EXPECT_TRUE(allow.denied_commands.empty());
  const auto& deny = m.permissions.at("deny-qel-pdf-save-as");
  EXPECT_TRUE(deny.allowed_commands.empty());
  EXPECT_EQ(deny.denied_commands, std::vector<std::string>{"qel_pdf_save_as"});
  EXPECT_FALSE(m.default_set.has_value());
}

class Refusal : public ::testing::Test {
 protected:
  // A capability that fails to resolve is recorded as a test failure, but the table is still
  // returned.
  AccessTable table_with(std::vector<Capability> caps, bool own_manifest = true) {
    AccessTable t;
    t.has_app_manifest = own_manifest;
    t.manifests.emplace(std::string(app_manifest_key), app_manifest({"qel_a", "qel_b", "qel_c"}));
    for (const auto& c : caps) {
      auto r = resolve_capability(t, c);
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    return t;
  }
  static CallOrigin remote(std::string url, std::string window = "main") {
    return CallOrigin{std::move(url), false, window, window};
  }
};

// qel_a is only granted, while qel_b is both granted and denied, and the denial prevails even
// though it names window other and the call comes from main.
TEST_F(Refusal, DeniedEntriesWinOverGrants) {
  Capability allow{"site", false, {"main"}, {}, {"https://h.test/*"}, {"allow-qel-a", "allow-qel-b"}};
  Capability deny{"block", false, {"other"}, {}, {"https://h.test/*"}, {"deny-qel-b"}};
  auto t = table_with({allow, deny});
  EXPECT_EQ(refusal(t, "qel_a", remote("https://h.test/x")), std::nullopt);
  // A denial applies to every page its origin matches, whatever window it names.
  EXPECT_EQ(refusal(t, "qel_b", remote("https://h.test/x")), "Command qel_b not allowed by ACL");
}

// The second field marks the capability local, and it lists no origins; its grant admits the
// asset-protocol page but not an https page.
TEST_F(Refusal, LocalAndRemoteGrantsAreKeptApart) {
  Capability local{"local", true, {"main"}, {}, {}, {"allow-qel-a"}};
  auto t = table_with({local});
  EXPECT_EQ(refusal(t, "qel_a", CallOrigin{"qel://localhost/index.html", true, "main", "main"}), std::nullopt);
  EXPECT_EQ(refusal(t, "qel_a", remote("https://h.test/")), "Command qel_a not allowed by ACL");
}

// The window list is empty, so the web-view glob pane-* decides alone. The call from web view
// pane-1 passes, while the one whose web view is main is refused.
TEST_F(Refusal, WebViewGlobAloneCanGrant) {
  Capability cap{"views", false, {}, {"pane-*"}, {"https://h.test/*"}, {"allow-qel-a"}};
  auto t = table_with({cap});
  EXPECT_EQ(refusal(t, "qel_a", CallOrigin{"https://h.test/", false, "main", "pane-1"}), std::nullopt);
  EXPECT_TRUE(refusal(t, "qel_a", CallOrigin{"https://h.test/", false, "main", "main"}).has_value());
}

TEST_F(Refusal, UngrantedCommandsWithoutTheOwnManifest) {
  auto t = table_with({}, /*own_manifest=*/false);
  // Without the program's own manifest only plugin commands need a grant.
  EXPECT_EQ(refusal(t, "qel_a", remote("https://h.test/")), std::nullopt);
  EXPECT_EQ(refusal(t, "plugin:opener|open_url", remote("https://h.test/")),
            "Command plugin:opener|open_url not allowed by ACL");
  // With the program's own manifest, an unlisted command needs a grant; the channel fetch command
  // is the exception and passes with no capabilities at all.
  auto own = table_with({});
  EXPECT_EQ(refusal(own, std::string(channel_fetch_command), remote("https://h.test/")), std::nullopt);
  EXPECT_EQ(refusal(own, "qel_a", remote("https://h.test/")), "Command qel_a not allowed by ACL");
}

// Each capability fails to resolve: the first asks for a permission its manifest lacks, the second
// for one from a manifest the table lacks, the third has a pattern without a scheme, and the
// fourth an unclosed [ in its window glob.
TEST_F(Refusal, CapabilityErrors) {
  AccessTable t;
  t.manifests.emplace(std::string(app_manifest_key), app_manifest({"qel_a"}));
  EXPECT_FALSE(resolve_capability(t, {"x", false, {"main"}, {}, {"https://h.test/*"}, {"allow-qel-zz"}}));
  EXPECT_FALSE(resolve_capability(t, {"x", false, {"main"}, {}, {"https://h.test/*"}, {"dialog:default"}}));
  EXPECT_FALSE(resolve_capability(t, {"x", false, {"main"}, {}, {"h.test"}, {"allow-qel-a"}}));
  EXPECT_FALSE(resolve_capability(t, {"x", false, {"ma[in"}, {}, {"https://h.test/*"}, {"allow-qel-a"}}));
}

}  // namespace
}  // namespace qel::fw
