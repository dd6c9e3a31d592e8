// Capability request validation against the catalog.
#include "commands/capability_runtime/capability_request_validation.h"

#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace wc = domain::workflow_capabilities;

// Media targets the catalog does not list one by one get the standard media limits.
std::optional<CapabilityTarget> on_the_spot_media_target(std::string_view capability,
                                                         std::string_view target) {
  // Reached only for a named target that the catalog does not list. The prefix alone decides, so
  // the bare "gateway.image." passes too, while "nuvra.media.image.default" is turned away here
  // and resolves only if the catalog lists it.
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
    return wc::video_target_constraint(target, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

CapabilityRequestValidation validate_capability_request_against_catalog(
    const wc::CapabilityCatalog& catalog, const ValidateCapabilityRequestInput& request) {
  CapabilityRequestValidation out;
  out.capability_id = std::string(trim(request.capability_id));
  const std::string& capability = out.capability_id;
  const std::string target =
      request.target_id ? std::string(trim(*request.target_id)) : std::string();
  std::optional<CapabilityTarget> resolved;
  // The first match wins, so with no target, or a blank one, the order of the catalog picks the
  // capability's default.
  for (const wc::CapabilityTargetConstraint& c : catalog.target_constraints) {
    if (c.capability_id == capability && (target.empty() || c.target_id == target)) {
      resolved = c;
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
  // A missing target is an issue only if one was named. A registered capability without listed
  // targets, asked for with no target, therefore passes with nothing resolved and skips the input
  // checks.
  if (!resolved) {
    if (!target.empty()) {
      out.issues.push_back(validation_issue("error", "target_unknown", "targetId",
                                            "Execution target is not registered for this "
                                            "capability."));
    }
    out.target_id = request.target_id;
  } else {
    validate_target_input(request, *resolved, out.issues);
    // The caller's own spelling goes back, spaces included; the trimmed form serves only for
    // matching. The resolved id stands in when none was given.
    out.target_id = request.target_id ? request.target_id : resolved->target_id;
  }
  // Set after the last check, as one issue of any kind makes the request invalid. The resolved
  // target is moved out last because the lines above still read it.
  out.valid = out.issues.empty();
  out.resolved_target = std::move(resolved);
  return out;
}

}  // namespace nuvra::commands::capability_runtime
