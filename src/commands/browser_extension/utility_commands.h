// Whether the browser vendor's extension store can be reached, and quitting the assistant's own
// browser.
#pragma once

#include <string>

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::browser_extension {

// NUVRA_BROWSER_EXTENSION_STORE_URL, else the store's root page.
std::string browser_extension_store_url();
inline constexpr std::string_view kDefaultBrowserExtensionStoreUrl =
    "https://chromewebstore.google.com/";

// True for any HTTP answer to one HEAD request within 4 s, whatever its status; false when none
// came.
Result<bool> check_browser_extension_store_reachable();

// `browser_extension_store_reachable` and `assistant_browser_quit`.
Status register_browser_extension_utility_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::browser_extension
