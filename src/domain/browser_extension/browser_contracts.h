// The fixed documents that tell the extension's clients how the bridge behaves: which actions
// are allowed, confirmed or handed back, how a page element is described, and which receipt an
// external browser action leaves; and the catalogues as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct BrowserActionReceiptContract {
  std::string artifact_kind;
  std::uint32_t schema_version = 1;
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  std::vector<std::string> generated_for;
  std::string product_copy;
};
NUVRA_RECORD(BrowserActionReceiptContract, "BrowserActionReceiptContract",
             field("artifactKind", &T::artifact_kind), field("schemaVersion", &T::schema_version),
             field("requiredFields", &T::required_fields),
             field("optionalFields", &T::optional_fields),
             field("generatedFor", &T::generated_for), field("productCopy", &T::product_copy))

boost::json::value browser_permission_center_contract();
boost::json::value element_target_descriptor_contract();
BrowserActionReceiptContract browser_action_receipt_contract();
boost::json::value browser_action_receipt_contract_json();
// The five policy levels and the nine capability descriptors, as arrays of objects.
boost::json::value browser_risk_levels_json();
boost::json::value browser_capability_contracts_json();

}  // namespace nuvra::domain::browser_extension
