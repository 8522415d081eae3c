/*
 * Checks URL parsing against what the URL standard serialises and refuses. It also checks the
 * separate fields of a parsed URL, and filling placeholders in an update URL template. Each case
 * parses its input, then compares the serialised href or single fields.
 */
#include "framework/url.hpp"

#include <gtest/gtest.h>

namespace qel::fw {
namespace {

// One input string paired with the href expected once it is parsed and serialised again.
struct Serialised {
  const char* input;
  const char* href;
};

// A default port is dropped for its own scheme only, so ws keeps 443. Backslashes act as slashes
// for special schemes. Dot segments are resolved, including percent-encoded ones. A quote in the
// query is encoded only for special schemes. Hosts are lowercased and IDNA-mapped. Hex or
// single-number IPv4 becomes dotted decimal. IPv6 collapses its longest run of zeros.
TEST(UrlParse, SerialisesAsTheStandardDoes) {
  const Serialised cases[] = {
      {"HTTPS://VelmorWorks.COM/a/b?x=1#f", "https://velmorworks.com/a/b?x=1#f"},
      {"https://velmorworks.com", "https://velmorworks.com/"},
      {"  https://velmorworks.com/\t\n  ", "https://velmorworks.com/"},
      {"https://velmorworks.com:443/x", "https://velmorworks.com/x"},
      {"https://velmorworks.com:0443/x", "https://velmorworks.com/x"},
      {"https://velmorworks.com:8443/", "https://velmorworks.com:8443/"},
      {"http://h:80/", "http://h/"},
      {"ws://h:443/", "ws://h:443/"},
      {"https://h:/", "https://h/"},
      {"https:///x", "https://x/"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/c", "https://h/c"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a/.", "https://h/a/"},
      {"https://h?q", "https://h/?q"},
      {"https://h/a b?c d#e f", "https://h/a%20b?c%20d#e%20f"},
      {"https://h/{x}^`", "https://h/%7Bx%7D%5E%60"},
      {"https://h/?'\"", "https://h/?%27%22"},
      {"foo://h/?'", "foo://h/?'"},
      {"https://h/%41", "https://h/%41"},
      {"https://h/\xC3\xBC", "https://h/%C3%BC"},
      {"https://user:pa ss@h/", "https://user:pa%20ss@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://:@h/", "https://h/"},
      {"https://%41.com/", "https://a.com/"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://127.0.0.1:8080/", "https://127.0.0.1:8080/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[::1]:3000/", "https://[::1]:3000/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"about:blank", "about:blank"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"blob:https://h/uuid", "blob:https://h/uuid"},
      {"file:///tmp/a", "file:///tmp/a"},
      {"file://localhost/x", "file:///x"},
      {"foo://host", "foo://host"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:/.//p", "foo:/.//p"},
  };
  // ASSERT rather than EXPECT, because the next line dereferences the result. The parse error is
  // printed with the input that caused it.
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

// Refused inputs include: no scheme, an empty host for a special scheme, a port above 65535 or
// with a letter, and forbidden host characters, including a slash that only appears after
// percent-decoding. Also refused: an IPv4 part above 255 or five parts, unclosed or doubly
// compressed IPv6, nine IPv6 pieces, and an embedded IPv4 part above 255.
TEST(UrlParse, RefusesWhatTheStandardRefuses) {
  const char* cases[] = {
      "",
      "relative/path",
      "/absolute/path",
      "1http://h/",
      "https://",
      "https://user@/",
      "https://h:65536/",
      "https://h:12a/",
      "https://ex ample.com/",
      "https://a%2Fb.com/",
      "https://a<b/",
      "https://256.0.0.1/",
      "https://1.2.3.4.5/",
      "https://0x100000000/",
      "https://[::1/",
      "https://[1::2::3]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[::1.2.3.256]/",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_url(c).has_value()) << c;
}

// Scheme and host are lowercased, while user, password, path, query and fragment keep their case.
// The port is held as a number.
TEST(UrlParse, ComponentsOfASpecialUrl) {
  auto u = parse_url("https://User:Pw@WWW.Velmorworks.com:8443/Docs/A?b=1#Top");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host_text(), "www.velmorworks.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->pathname(), "/Docs/A");
  EXPECT_EQ(u->query, "b=1");
  EXPECT_EQ(u->fragment, "Top");

  // An opaque URL such as mailto has no host, so host_text is empty, and its pathname is
  // everything after the scheme's colon.
  auto opaque = parse_url("Mailto:Someone@Example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->scheme, "mailto");
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_EQ(opaque->host_text(), "");
  EXPECT_EQ(opaque->pathname(), "Someone@Example.com");
}

TEST(UpdateUrl, PlaceholdersAreFilledInTheParsedTemplate) {
  // Placeholders in double braces sit inside path segments of an otherwise valid https URL.
  const char* tmpl = "https://velmorworks.com/api/desktop/update/{{target}}-sketch/{{arch}}/{{current_version}}";
  auto parsed = parse_url(tmpl);
  ASSERT_TRUE(parsed.has_value());
  // Braces are percent-encoded in the parsed form; both forms must be replaced.
  EXPECT_NE(parsed->href().find("%7B%7Btarget%7D%7D"), std::string::npos);

  // After filling, the values appear in the path with their plus sign and dots left unencoded, and
  // the host is unchanged.
  auto u = fill_update_url(tmpl, "windows", "x86_64", "1.2.0-beta.1+b7");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->pathname(), "/api/desktop/update/windows-sketch/x86_64/1.2.0-beta.1+b7");
  EXPECT_EQ(u->host_text(), "velmorworks.com");
  // A template that does not parse gives no URL at all.
  EXPECT_FALSE(fill_update_url("not a url", "windows", "x86_64", "1.0.1").has_value());
}

}  // namespace
}  // namespace qel::fw
