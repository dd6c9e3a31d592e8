// The browser automation adapter's catalog contribution: one definition, the built-in instance
// "app:browser_automation" and a resource per claimed browser session of the extension.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

// A session of the extension's "activeBrowserSessions": only "claimed" or "resumed" count.
std::optional<records::ResourceHandle> claimed_browser_session_resource(
    const std::vector<std::string>& capability_ids, const boost::json::value& session);
std::optional<records::ResourceHandle> browser_session_resource(
    const std::vector<std::string>& capability_ids, const boost::json::value& session);

boost::json::object describe_chrome_extension_provider(const boost::json::value& readiness);

catalog::ConnectorCatalogContribution browser_automation_catalog(boost::json::value readiness);
std::unique_ptr<catalog::ConnectorAdapter> make_browser_automation_adapter();

}  // namespace nuvra::domain::connectors::adapters::browser_automation
