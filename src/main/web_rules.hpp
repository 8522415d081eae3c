#pragma once
// What the window lets a page do: which addresses load in the window, which may open a popup of the web view,
// and where downloads go. Everything else is handed to the system's default handler.
#include <array>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/url.hpp"
#include "framework/window.hpp"

namespace qel::app {

// Hosts (and their sub-domains) that may open a popup inside the web view, tested in this order: the maker's
// site, the preview deployment of its web application, the hosted back end (its projects are sub-domains),
// Microsoft's and Google's sign-in.
extern const std::array<std::string_view, 5> AllowedHosts;

// Schemes that pass without a host test.
inline constexpr std::array<std::string_view, 3> AllowedSchemes = {"about", "blob", "data"};

// https on an allowed host (port ignored), or one of the allowed schemes.
bool is_allowed_url(const fw::Url& url);

// Before each navigation: true keeps it in the window. https of any host and the allowed schemes stay; anything
// else goes to the opener and the window stays where it is.
bool on_navigate(fw::App& app, const fw::Url& url);
fw::NewWindowAnswer on_new_window(fw::App& app, const fw::Url& url);
// Requested: the destination becomes the Downloads folder joined with the proposed file name (or
// "QEL-download"); the web view's proposal stands when the Downloads folder is unknown. Always true.
bool on_download(fw::App& app, fw::DownloadEvent& event);

// The same, for addresses as the web view reports them. A text that does not parse as a URL is refused and
// handed to nobody.
bool on_navigate_text(fw::App& app, const std::string& url);
fw::NewWindowAnswer on_new_window_text(fw::App& app, const std::string& url);

}  // namespace qel::app
