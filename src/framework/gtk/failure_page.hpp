#pragma once
// The window's own pages for when its page cannot be shown: the site cannot be reached, or the page keeps ending.
// Each says what happened in plain words and has a button that loads the window's start page again. They are
// data: addresses, with no origin of their own: the access table grants nothing there.
#include <string>
#include <string_view>

namespace qel::fw::gtk {

enum class FailurePage {
  unreachable,  // the load failed: no network, the host unknown or not answering
  stopped,      // the web process ended too often to load the page again by itself
};

// "the site cannot be reached" / "the page stopped three times": the page's title and heading.
std::string_view failure_title(FailurePage kind);

// The page as HTML: `product` names the program (the window's title), `start_url` is where its button leads and
// `failed_url` the address that could not be loaded (the start page's when empty).
std::string failure_page_html(FailurePage kind, std::string_view product, std::string_view start_url,
                              std::string_view failed_url = {});

// The page as the address the window loads.
std::string failure_page_url(FailurePage kind, std::string_view product, std::string_view start_url,
                             std::string_view failed_url = {});

}  // namespace qel::fw::gtk
