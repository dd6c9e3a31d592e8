// The fixed documents that tell the extension's clients how the bridge behaves: which actions
// are allowed, confirmed or handed back, how a page element is described, and which receipt an
// external browser action leaves; and the catalogues as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/capability_catalog.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

boost::json::value browser_permission_center_contract();
boost::json::value element_target_descriptor_contract();
boost::json::value browser_action_receipt_contract_json();
// The five policy levels and the nine capability descriptors, as arrays of objects.
boost::json::value browser_risk_levels_json();
boost::json::value browser_capability_contracts_json();

}  // namespace nuvra::domain::browser_extension
