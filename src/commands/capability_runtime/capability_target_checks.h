// A capability request checked against its execution target's declared constraints: prompt,
// duration, aspect ratio, reference and asset counts, required input fields, resources and
// write intent. Every rule runs, in a fixed order, and appends the issues it finds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/capability_catalog.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

struct CapabilityValidationIssue {
  std::string severity;
  std::string code;
  std::string field;
  std::string message;
  friend bool operator==(const CapabilityValidationIssue&,
                         const CapabilityValidationIssue&) = default;
};
NUVRA_RECORD(CapabilityValidationIssue, "CapabilityValidationIssue",
             field("severity", &T::severity), field("code", &T::code), field("field", &T::field),
             field("message", &T::message))

CapabilityValidationIssue validation_issue(std::string_view severity, std::string_view code,
                                           std::string_view field, std::string_view message);

// The catalog's execution target, as the checks read it.
using CapabilityInputConstraints = domain::workflow_capabilities::CapabilityTargetInputConstraints;
using CapabilityResourceConstraints =
    domain::workflow_capabilities::CapabilityTargetResourceConstraints;
using CapabilityTargetPolicy = domain::workflow_capabilities::CapabilityTargetPolicy;
using CapabilityTarget = domain::workflow_capabilities::CapabilityTargetConstraint;

struct ValidateCapabilityRequestInput {
  std::string capability_id;
  std::optional<std::string> target_id;
  std::optional<boost::json::value> input_json;
  std::optional<std::vector<std::string>> resource_refs;
};
NUVRA_RECORD(ValidateCapabilityRequestInput, "ValidateCapabilityRequestInput",
             field("capabilityId", &T::capability_id), field("targetId", &T::target_id),
             field("inputJson", &T::input_json), field("resourceRefs", &T::resource_refs))

// Appends one issue of severity "error" per violated rule, in rule order; never stops early.
void validate_target_input(const ValidateCapabilityRequestInput& request,
                           const CapabilityTarget& target,
                           std::vector<CapabilityValidationIssue>& issues);

}  // namespace nuvra::commands::capability_runtime
