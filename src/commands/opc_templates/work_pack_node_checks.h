// Pure checks over Work Pack definitions and workflow nodes that the readiness evaluation, the
// run sync and the lane choices share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"

namespace nuvra::commands::opc_templates {

// Any object inside the value (searched recursively) that sets externalEffect or
// external_effect true, names a submitting action, or names an external effect kind.
bool declares_external_effect(const boost::json::value& value);

// One of the seven browser route capabilities, exactly.
bool is_browser_route_capability(std::string_view capability_id);

// "browser.projected_action", or metadata of the browser projection mapping or with route
// candidates.
bool is_projected_browser_action(const domain::workflow::WorkflowNode& node);

// The browser route capabilities a node uses, without duplicates, in order of first sight.
std::vector<std::string> route_capability_ids(const domain::workflow::WorkflowNode& node);

}  // namespace nuvra::commands::opc_templates
