// A capability request checked against a freshly built catalog before it runs: the capability
// known, the execution target resolved (listed, or a media target made on the spot) and the
// input within that target's limits. Every problem is reported; nothing is run or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/capability_runtime/capability_target_checks.h"
#include "domain/workflow_capabilities/capability_catalog.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

struct CapabilityRequestValidation {
  std::uint32_t schema_version = 1;
  bool valid = true;
  std::string capability_id;
  std::optional<std::string> target_id;
  std::vector<CapabilityValidationIssue> issues;
  std::optional<CapabilityTarget> resolved_target;
};
NUVRA_RECORD(CapabilityRequestValidation, "CapabilityRequestValidation",
             field("schemaVersion", &T::schema_version), field("valid", &T::valid),
             field("capabilityId", &T::capability_id), field("targetId", &T::target_id),
             field("issues", &T::issues), field("resolvedTarget", &T::resolved_target))

CapabilityRequestValidation validate_capability_request_against_catalog(
    const domain::workflow_capabilities::CapabilityCatalog& catalog,
    const ValidateCapabilityRequestInput& request);

}  // namespace nuvra::commands::capability_runtime
