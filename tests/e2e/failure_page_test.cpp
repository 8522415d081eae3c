// The window's own pages: what they say, and that the texts put into them stay text.
#include "framework/gtk/failure_page.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace qel::fw::gtk {
namespace {

TEST(FailurePage, SaysWhatHappenedAndLeadsToTheStartPage) {
  // Each case pairs a page kind with the title and the sentence that page must contain.
  for (auto [kind, title, says] :
       {std::tuple{FailurePage::unreachable, "the site cannot be reached", "could not load its page from example.test"},
        std::tuple{FailurePage::stopped, "the page stopped three times", "three times within a minute"}}) {
    const std::string html = failure_page_html(kind, "QEL Sketch", "https://example.test/apps/sketch");
    EXPECT_NE(html.find(std::string("<title>") + title + "</title>"), std::string::npos) << title;
    EXPECT_NE(html.find(says), std::string::npos) << title;
    EXPECT_NE(html.find("location.href = \"https://example.test/apps/sketch\""), std::string::npos) << title;
    // The "__" check catches any template slot that was left unfilled.
    EXPECT_EQ(html.find("__"), std::string::npos) << "a slot left unfilled in " << title;
    // The address the window loads is the same page.
    const std::string url = failure_page_url(kind, "QEL Sketch", "https://example.test/apps/sketch");
    const std::string prefix = "data:text/html;charset=utf-8;base64,";
    // `rfind` with position 0 is a starts-with test.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    gsize len = 0;
    // The URL is the HTML, base64-encoded after the prefix. Decoding it must give back the page
    // byte for byte. `g_base64_decode` allocates, hence the `g_free`.
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), len), html);
    g_free(bytes);
  }
}

TEST(FailurePage, NamesTheHostThatCouldNotBeReached) {
  const std::string html = failure_page_html(FailurePage::unreachable, "QEL Sketch", "https://example.test/apps/sketch",
                                             "https://sign-in.example.org:8443/login?x=1");
  // Given a fourth address, the page names that address's host and port, not the app's. The retry
  // link at 117 still leads to the app's start page.
  EXPECT_NE(html.find("could not load its page from sign-in.example.org:8443."), std::string::npos);
  EXPECT_NE(html.find("location.href = \"https://example.test/apps/sketch\""), std::string::npos);
}

TEST(FailurePage, NamesAndAddressesCannotBreakOutOfTheirPlace) {
  const std::string html = failure_page_html(FailurePage::unreachable, "QEL <b>&</b>",
                                             "https://x.test/\"</script><script>alert(1)</script>");
  // The name is HTML-escaped, so its markup shows as text.
  EXPECT_NE(html.find("QEL &lt;b&gt;&amp;&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("\\\"\\u003c/script>\\u003cscript>alert(1)\\u003c/script>"), std::string::npos);
}

}  // namespace
}  // namespace qel::fw::gtk
