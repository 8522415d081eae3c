/*
 * Builds the window's own failure pages from an HTML template linked into the program, and turns
 * them into data: addresses. failure_page_html picks the title and sentence for the kind, escapes
 * all outside text for its place in the page, and fills the template's __TITLE__, __TEXT__ and
 * __START__ slots. failure_page_url base64-encodes that result behind a data:text/html prefix.
 */
#include "framework/gtk/failure_page.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

extern "C" {
// The template's length comes separately, so the page is copied by byte count rather than up to a
// terminating null.
extern const char qel_failure_html[];
extern const unsigned long qel_failure_html_size;
}

namespace qel::fw::gtk {

namespace {

// Escapes the five characters that could open a tag or end a quoted attribute, so a product name
// or host shows as plain text in the page.
std::string html_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element it stands in.
std::string script_string(std::string_view s) {
  std::string json = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::string host_of(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  auto end = url.find_first_of("/?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
}

void replace_all(std::string& text, std::string_view slot, std::string_view with) {
  // Moving past each inserted text stops a replacement that itself holds the slot from being
  // replaced again and looping.
  for (std::size_t at = 0; (at = text.find(slot, at)) != std::string::npos; at += with.size())
    text.replace(at, slot.size(), with);
}

}  // namespace

std::string_view failure_title(FailurePage kind) {
  return kind == FailurePage::unreachable ? "the site cannot be reached" : "the page stopped three times";
}

std::string failure_page_html(FailurePage kind, std::string_view product, std::string_view start_url,
                              std::string_view failed_url) {
  const std::string name = html_text(product);
  // The unreachable text names the failed address's host, or the start page's host when no failed
  // address was given.
  std::string text =
      kind == FailurePage::unreachable
          ? name + " could not load its page from " + html_text(host_of(failed_url.empty() ? start_url : failed_url)) +
                ". Check the network connection: the page loads again by itself as soon as the network is back."
          : "The page of " + name +
                " ended unexpectedly three times within a minute, so it is not loaded again by itself.";
  std::string page(qel_failure_html, qel_failure_html_size);
  // The titles are fixed strings from failure_title, so they go in without escaping.
  replace_all(page, "__TITLE__", failure_title(kind));
  replace_all(page, "__TEXT__", text);
  replace_all(page, "__START__", script_string(start_url));
  return page;
}

std::string failure_page_url(FailurePage kind, std::string_view product, std::string_view start_url,
                             std::string_view failed_url) {
  const std::string html = failure_page_html(kind, product, start_url, failed_url);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(html.data()), html.size());
  std::string url = std::string("data:text/html;charset=utf-8;base64,") + encoded;
  g_free(encoded);
  return url;
}

}  // namespace qel::fw::gtk
