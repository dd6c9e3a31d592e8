// The page side of the shell: the script every page gets (window.__NUVRA__ with invoke and
// listen), the scripts that deliver events to it, and the URLs windows open on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::shell {

// The script message handler the bridge posts calls to.
inline constexpr std::string_view kMessageHandlerName = "nuvra";
// The host of the application's own pages ("nuvra://localhost/index.html").
inline constexpr std::string_view kAppHost = "localhost";

// Injected at the start of every top-level page.
std::string_view bridge_script();

// A script that hands `event` with its JSON payload text to the page's listeners. Both travel
// as string literals, so neither can become code.
std::string event_script(std::string_view event, std::string_view payload_json);

// An absolute URL ("https://...", "about:blank") as it is; anything else is a page of the
// application on `scheme`.
std::string window_url(std::string_view scheme, std::string_view url);

// The scheme of an absolute URL, lower-cased; nothing for a relative one.
std::optional<std::string> url_scheme(std::string_view url);

}  // namespace nuvra::shell
