/*
 * Checks the web rules that decide, for a URL the page wants, whether the embedded view keeps it,
 * whether a popup may open, and where a download lands. Each handler is given an app built by
 * test::ShellApp, whose headless opener records every URL handed to the system, so a test compares
 * those recorded calls with what the handler should have passed on. URLs go through the same
 * parser the handlers use, so hosts are compared after its normalisation. The download cases rely
 * on ShellApp's default Downloads folder.
 */
#include <gtest/gtest.h>

#include "main/shell_app.hpp"
#include "main/web_rules.hpp"

using namespace qel;

namespace {

// Throws with the case text and the parser's error, so a mistyped case fails the test instead of
// being compared unparsed.
fw::Url url(const std::string& text) {
  auto u = fw::parse_url(text);
  if (!u) throw std::runtime_error(text + ": " + u.error());
  return *u;
}

}  // namespace

// The allow-list admits https hosts by whole labels: a listed name or any name below it. A name
// that only ends in the same letters, has a longer suffix or uses another top-level name is
// refused, as are plain http and other schemes on a listed host. For some entries the bare parent
// name is refused, so only the listed host and its subdomains pass. Besides https, about, blob and
// data URLs pass whatever they contain.
TEST(IsAllowedUrl, HostsOnHttpsAndThreeSchemes) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://velmorworks.com/apps/sketch", true},
      {"https://www.velmorworks.com/", true},
      {"https://a.b.velmorworks.com/x", true},
      {"https://VelmorWorks.COM/", true},            // the parser lower-cases the host
      {"https://velmorworks.com:8443/x", true},      // the port plays no part
      {"https://b\xC3\xBC" "cher.velmorworks.com/", true},  // IDNA: xn--bcher-kva.velmorworks.com
      {"https://evilvelmorworks.com/", false},       // glued to a longer name
      {"https://velmorworks.com.evil.test/", false},
      {"https://velmorworks.co/", false},
      {"http://velmorworks.com/", false},
      {"wss://velmorworks.com/", false},
      {"https://qel-web.vercel.app/", true},
      {"https://pr-12.qel-web.vercel.app/", true},
      {"https://vercel.app/", false},
      {"https://supabase.co/", true},
      {"https://abcdefgh.supabase.co/auth/v1/callback", true},
      {"https://login.microsoftonline.com/common/oauth2", true},
      {"https://eu.login.microsoftonline.com/", true},
      {"https://microsoftonline.com/", false},
      {"https://accounts.google.com/o/oauth2/auth", true},
      {"https://google.com/", false},
      {"https://other.test/", false},
      {"https://127.0.0.1/", false},
      {"about:blank", true},
      {"blob:https://velmorworks.com/0b9c5f2e", true},
      {"data:text/html,<p>hi</p>", true},
      {"mailto:someone@example.com", false},
      {"tel:+4930123456", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://velmorworks.com/", false},
  };
  // The URL is streamed after the check so that a failing case names itself in the output.
  for (const auto& c : cases) EXPECT_EQ(app::is_allowed_url(url(c.url)), c.allowed) << c.url;
}

// Navigation inside the view is decided by scheme, not by the allow-list. Any https page stays, on
// any host and port, and so do about, blob and data. Every other scheme is refused in the view and
// handed to the opener as a url call carrying the parser's serialisation; for example an
// upper-case scheme and host come out lower-cased, and a blank in the path as %20.
TEST(OnNavigate, HttpsStaysOtherSchemesGoToTheSystem) {
  struct Case {
    const char* url;
    bool stays;
    const char* handed;  // what the opener gets, or null
  } cases[] = {
      {"https://velmorworks.com/apps/sketch", true, nullptr},
      {"https://other.test/any/page", true, nullptr},  // every secure page, of any host
      {"https://127.0.0.1:8443/", true, nullptr},
      {"about:blank", true, nullptr},
      {"blob:https://velmorworks.com/0b9c5f2e", true, nullptr},
      {"data:text/plain,hi", true, nullptr},
      {"http://velmorworks.com/apps/sketch", false, "url http://velmorworks.com/apps/sketch"},
      {"HTTP://Other.Test:80/a b", false, "url http://other.test/a%20b"},  // the parser's serialisation
      {"mailto:someone@example.com", false, "url mailto:someone@example.com"},
      {"tel:+4930123456", false, "url tel:+4930123456"},
  };
  // A fresh app per case keeps each case's opener calls apart, so the expected list holds at most
  // the one URL that case handed on.
  for (const auto& c : cases) {
    test::ShellApp s;
    EXPECT_EQ(app::on_navigate_text(*s.app, c.url), c.stays) << c.url;
    std::vector<std::string> expected;
    if (c.handed) expected.push_back(c.handed);
    EXPECT_EQ(s.opened_urls(), expected) << c.url;
  }
}

// Text the parser rejects is refused by both handlers and never reaches the opener: empty text,
// words, a blank inside the host, and a path without a scheme.
TEST(OnNavigate, TextThatIsNoUrlIsRefusedAndHandedToNobody) {
  test::ShellApp s;
  for (const char* text : {"", "not a url", "https://exa mple.com/", "/relative/path"}) {
    EXPECT_FALSE(app::on_navigate_text(*s.app, text)) << text;
    EXPECT_EQ(app::on_new_window_text(*s.app, text), fw::NewWindowAnswer::deny) << text;
  }
  EXPECT_TRUE(s.opened_urls().empty());
}

// Popups use the stricter allow-list rule. Only allowed URLs get a popup. Everything else, https
// on another host included, is denied and given to the opener instead.
TEST(OnNewWindow, AllowedHostsGetAPopupTheRestGoesToTheSystem) {
  using A = fw::NewWindowAnswer;
  struct Case {
    const char* url;
    A answer;
    const char* handed;
  } cases[] = {
      {"https://accounts.google.com/o/oauth2/auth?x=1", A::allow, nullptr},
      {"https://eu.login.microsoftonline.com/", A::allow, nullptr},
      {"https://velmorworks.com:8443/x", A::allow, nullptr},
      {"https://www.velmorworks.com/", A::allow, nullptr},
      {"about:blank", A::allow, nullptr},
      {"https://notvelmorworks.com/", A::deny, "url https://notvelmorworks.com/"},
      {"http://velmorworks.com/", A::deny, "url http://velmorworks.com/"},
      {"https://other.test/page", A::deny, "url https://other.test/page"},
      {"mailto:someone@example.com", A::deny, "url mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    test::ShellApp s;
    EXPECT_EQ(app::on_new_window_text(*s.app, c.url), c.answer) << c.url;
    std::vector<std::string> expected;
    if (c.handed) expected.push_back(c.handed);
    EXPECT_EQ(s.opened_urls(), expected) << c.url;
  }
}

// A requested download is redirected into Downloads under the last component of the proposed path,
// dropping its folders. When the proposal is missing or empty, ends in a separator, or ends in a
// dot or dot-dot component, the fixed fallback name is used. The target therefore always sits
// directly inside Downloads.
TEST(OnDownload, SavedByItsNameDirectlyInDownloads) {
  namespace fs = std::filesystem;
  const fs::path downloads = "/home/someone/Downloads";
  struct Case {
    std::optional<fs::path> proposed;
    fs::path expected;
  } cases[] = {
      {fs::path("/tmp/webkit/somewhere/report.pdf"), downloads / "report.pdf"},
      {fs::path("report.pdf"), downloads / "report.pdf"},
      {fs::path("/home/someone/Downloads/sub/pläne 2.ifc"), downloads / "pläne 2.ifc"},
      {std::nullopt, downloads / "QEL-download"},
      {fs::path(""), downloads / "QEL-download"},
      {fs::path("/tmp/webkit/"), downloads / "QEL-download"},
      // Neither names a file; joined to Downloads they would name it or the folder above.
      {fs::path("/tmp/webkit/.."), downloads / "QEL-download"},
      {fs::path("/tmp/webkit/."), downloads / "QEL-download"},
  };
  // One app serves all cases; each case builds its own event, whose path the handler rewrites in
  // place.
  test::ShellApp s;
  for (const auto& c : cases) {
    fw::DownloadEvent e{fw::DownloadEvent::Kind::requested, "https://velmorworks.com/f", c.proposed, false};
    EXPECT_TRUE(app::on_download(*s.app, e));
    EXPECT_EQ(e.path, std::optional<fs::path>(c.expected)) << c.proposed.value_or("<none>");
  }
}

// Without a known Downloads folder the proposed path is kept as it is. Finished events never touch
// the path, whether the download succeeded or not. The handler answers true in each of these
// cases.
TEST(OnDownload, UnknownDownloadsFolderKeepsTheProposalAndFinishedChangesNothing) {
  namespace fs = std::filesystem;
  // ShellOptions gives downloads a folder by default, so it must be cleared to get an app without
  // one.
  test::ShellOptions no_downloads;
  no_downloads.downloads = std::nullopt;
  test::ShellApp unknown(context::build_context(context::embedded_assets()), no_downloads);
  fw::DownloadEvent e{fw::DownloadEvent::Kind::requested, "https://velmorworks.com/f", fs::path("/tmp/a/b.zip"), false};
  EXPECT_TRUE(app::on_download(*unknown.app, e));
  EXPECT_EQ(e.path, std::optional<fs::path>("/tmp/a/b.zip"));

  test::ShellApp s;
  for (bool ok : {true, false}) {
    fw::DownloadEvent done{fw::DownloadEvent::Kind::finished, "https://velmorworks.com/f", fs::path("/tmp/a/b.zip"), ok};
    EXPECT_TRUE(app::on_download(*s.app, done));
    EXPECT_EQ(done.path, std::optional<fs::path>("/tmp/a/b.zip"));
  }
}
