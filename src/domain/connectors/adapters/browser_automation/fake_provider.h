// The placeholder browser ("fake-browser"): fixed pages, steps and artifact descriptions for
// diagnostics and tests; nothing real is opened, clicked or kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/browser_automation/browser_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

inline constexpr std::string_view kFakeBrowserProviderId = "fake-browser";

BrowserSessionOptions fake_session_options();
std::vector<BrowserObservedElement> fake_observed_elements();

// The page URL of an action input: the first of "/url", "/target/url", "/page/url" holding a
// string decides; trimmed, and blank means none.
std::optional<std::string> browser_target_url(const boost::json::value& input);
std::string fake_page_title(std::string_view url);

Result<BrowserRunOutput> run_fake_browser_provider(std::string_view capability_id,
                                                   const boost::json::value& input);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
