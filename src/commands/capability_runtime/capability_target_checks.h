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

struct CapabilityInputConstraints {
  bool prompt_required = false;
  std::optional<std::uint32_t> prompt_max_chars;
  std::vector<std::string> allowed_aspect_ratios;  // empty: any
  std::optional<std::uint32_t> duration_seconds_min;
  std::optional<std::uint32_t> duration_seconds_max;
  std::optional<std::uint32_t> max_reference_images;
  std::optional<std::uint32_t> max_media_assets;
  std::vector<std::string> required_fields;  // dotted, relative to the input
};
NUVRA_RECORD(CapabilityInputConstraints, "CapabilityInputConstraints",
             field("promptRequired", &T::prompt_required),
             field("promptMaxChars", &T::prompt_max_chars),
             field("allowedAspectRatios", &T::allowed_aspect_ratios),
             field("durationSecondsMin", &T::duration_seconds_min),
             field("durationSecondsMax", &T::duration_seconds_max),
             field("maxReferenceImages", &T::max_reference_images),
             field("maxMediaAssets", &T::max_media_assets),
             field("requiredFields", &T::required_fields))

struct CapabilityResourceConstraints {
  bool resource_required = false;
  std::vector<std::string> allowed_resource_kinds;
  std::vector<std::string> provider_oauth_scopes;
};
NUVRA_RECORD(CapabilityResourceConstraints, "CapabilityResourceConstraints",
             field("resourceRequired", &T::resource_required),
             field("allowedResourceKinds", &T::allowed_resource_kinds),
             field("providerOauthScopes", &T::provider_oauth_scopes))

struct CapabilityTargetPolicy {
  std::string risk_level;
  bool write_operation = false;
  bool approval_required = false;
  bool write_intent_required = false;
};
NUVRA_RECORD(CapabilityTargetPolicy, "CapabilityTargetPolicy", field("riskLevel", &T::risk_level),
             field("writeOperation", &T::write_operation),
             field("approvalRequired", &T::approval_required),
             field("writeIntentRequired", &T::write_intent_required))

struct CapabilityTarget {
  std::string target_id;
  std::string capability_id;
  std::string target_kind;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  CapabilityInputConstraints input;
  CapabilityResourceConstraints resources;
  CapabilityTargetPolicy policy;
};
NUVRA_RECORD(CapabilityTarget, "CapabilityTarget", field("targetId", &T::target_id),
             field("capabilityId", &T::capability_id), field("targetKind", &T::target_kind),
             field("providerId", &T::provider_id), field("modelId", &T::model_id),
             field("input", &T::input), field("resources", &T::resources),
             field("policy", &T::policy))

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
