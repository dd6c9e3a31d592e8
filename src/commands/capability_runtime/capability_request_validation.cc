// Capability request validation against the catalog.
#include "commands/capability_runtime/capability_request_validation.h"

#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace wc = domain::workflow_capabilities;

// Media targets the catalog does not list one by one get the standard media limits.
std::optional<CapabilityTarget> on_the_spot_media_target(std::string_view capability,
                                                         std::string_view target) {
  if (capability == "image.generate" &&
      (target.starts_with("gateway.image.") ||
       (target.starts_with("nuvra.media.image.") && target != "nuvra.media.image.default"))) {
    CapabilityTarget t;
    t.target_id = std::string(target);
    t.capability_id = "image.generate";
    t.target_kind = "image";
    t.input.prompt_required = true;
    t.input.prompt_max_chars = 8000;
    t.input.allowed_aspect_ratios = {"1:1", "16:9", "9:16", "4:3", "3:4"};
    t.input.max_reference_images = 8;
    t.policy = CapabilityTargetPolicy{.risk_level = "low"};
    return t;
  }
  if (capability == "video.generate" &&
      (target.starts_with("gateway.video.") || target.starts_with("nuvra.media.video."))) {
    return capability_target_of(wc::video_target_constraint(target, std::nullopt));
  }
  return std::nullopt;
}

}  // namespace

CapabilityTarget capability_target_of(const wc::CapabilityTargetConstraint& c) {
  CapabilityTarget t;
  t.target_id = c.target_id;
  t.capability_id = c.capability_id;
  t.target_kind = c.target_kind;
  t.provider_id = c.provider_id;
  t.model_id = c.model_id;
  t.input = CapabilityInputConstraints{.prompt_required = c.input.prompt_required,
                                       .prompt_max_chars = c.input.prompt_max_chars,
                                       .allowed_aspect_ratios = c.input.allowed_aspect_ratios,
                                       .duration_seconds_min = c.input.duration_seconds_min,
                                       .duration_seconds_max = c.input.duration_seconds_max,
                                       .max_reference_images = c.input.max_reference_images,
                                       .max_media_assets = c.input.max_media_assets,
                                       .required_fields = c.input.required_fields};
  t.resources = CapabilityResourceConstraints{
      .resource_required = c.resources.resource_required,
      .allowed_resource_kinds = c.resources.allowed_resource_kinds,
      .provider_oauth_scopes = c.resources.provider_oauth_scopes};
  t.policy = CapabilityTargetPolicy{.risk_level = c.policy.risk_level,
                                    .write_operation = c.policy.write_operation,
                                    .approval_required = c.policy.approval_required,
                                    .write_intent_required = c.policy.write_intent_required};
  return t;
}

CapabilityRequestValidation validate_capability_request_against_catalog(
    const wc::CapabilityCatalog& catalog, const ValidateCapabilityRequestInput& request) {
  CapabilityRequestValidation out;
  out.capability_id = std::string(trim(request.capability_id));
  const std::string& capability = out.capability_id;
  const std::string target =
      request.target_id ? std::string(trim(*request.target_id)) : std::string();
  std::optional<CapabilityTarget> resolved;
  for (const wc::CapabilityTargetConstraint& c : catalog.target_constraints) {
    if (c.capability_id == capability && (target.empty() || c.target_id == target)) {
      resolved = capability_target_of(c);
      break;
    }
  }
  if (!resolved && !target.empty()) resolved = on_the_spot_media_target(capability, target);

  if (capability.empty()) {
    out.issues.push_back(validation_issue("error", "capability_id_required", "capabilityId",
                                          "capabilityId is required."));
  } else if (!catalog.find(capability)) {
    out.issues.push_back(validation_issue("error", "capability_unknown", "capabilityId",
                                          "Capability is not registered in the catalog."));
  }
  if (!resolved) {
    if (!target.empty()) {
      out.issues.push_back(validation_issue("error", "target_unknown", "targetId",
                                            "Execution target is not registered for this "
                                            "capability."));
    }
    out.target_id = request.target_id;
  } else {
    validate_target_input(request, *resolved, out.issues);
    out.target_id = request.target_id ? request.target_id : resolved->target_id;
  }
  out.valid = out.issues.empty();
  out.resolved_target = std::move(resolved);
  return out;
}

}  // namespace nuvra::commands::capability_runtime
