// The built-in capability catalogue: every capability with its family, execution mode, kinds,
// side effect and workflow readiness, the execution targets that serve them and the local
// computer target diagnostics. Built from constants on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::workflow_capabilities {

enum class CapabilitySideEffect : std::uint8_t {
  kNone,
  kLocalArtifactWrite,
  kExternalRead,
  kExternalWrite
};
std::string_view side_effect_text(CapabilitySideEffect effect);

struct CapabilityWorkflowOperation {
  std::string operation_id;
  std::string title;
  boost::json::value input_patch;
  boost::json::value input_schema;
  boost::json::value output_schema;
  bool read_only = false;
  bool approval_required = false;
};

struct CapabilityWorkflowReadiness {
  std::string status;
  bool picker_visible = false;
  std::optional<std::string> route;
  std::optional<std::string> reason;
};

struct CapabilityCatalogEntry {
  std::string id;
  std::string family;
  std::string title;
  std::string execution_mode;
  std::string input_kind;
  std::string output_kind;
  CapabilitySideEffect side_effect = CapabilitySideEffect::kNone;
  std::optional<std::string> icon_id;
  std::vector<CapabilityWorkflowOperation> workflow_operations;
  CapabilityWorkflowReadiness workflow_readiness;
};

struct CapabilityTargetInputConstraints {
  bool prompt_required = false;
  std::optional<std::uint32_t> prompt_max_chars;
  std::vector<std::string> allowed_aspect_ratios;
  std::optional<std::uint32_t> duration_seconds_min;
  std::optional<std::uint32_t> duration_seconds_max;
  std::optional<std::uint32_t> max_reference_images;
  std::optional<std::uint32_t> max_media_assets;
  std::vector<std::string> required_fields;
};

struct CapabilityTargetResourceConstraints {
  bool resource_required = false;
  std::vector<std::string> allowed_resource_kinds;
  std::vector<std::string> provider_oauth_scopes;
};

struct CapabilityTargetPolicy {
  std::string risk_level = "low";
  bool write_operation = false;
  bool approval_required = false;
  bool write_intent_required = false;
};

struct CapabilityTargetConstraint {
  std::string target_id;
  std::string capability_id;
  std::string target_kind;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  CapabilityTargetInputConstraints input;
  CapabilityTargetResourceConstraints resources;
  CapabilityTargetPolicy policy;
};

struct CapabilityTargetDiagnostic {
  std::string target_id;
  std::string capability_id;
  std::string platform;
  std::string substrate_id;
  std::string status;
  std::optional<std::string> reason;
};

struct CapabilityCatalog {
  std::uint32_t schema_version = 2;
  std::vector<CapabilityCatalogEntry> capabilities;
  std::vector<boost::json::value> contribution_projections;
  std::vector<boost::json::value> workflow_contribution_projections;
  std::vector<CapabilityTargetConstraint> target_constraints;
  std::vector<CapabilityTargetDiagnostic> target_diagnostics;
  std::vector<boost::json::value> executor_sources;

  const CapabilityCatalogEntry* find(std::string_view capability_id) const;
};

// What a domain pack executor tells the catalogue about itself.
struct DomainPackDescriptor {
  std::string capability_id;
  std::string family;
  std::string title;
  std::string icon_id;
  std::string workflow_route;
  std::vector<CapabilityWorkflowOperation> workflow_operations;
};

// Whether and how a workflow node can run a capability, from its id and family alone (plus
// the domain pack executors that serve some ids).
CapabilityWorkflowReadiness capability_workflow_readiness(
    std::string_view capability_id, std::string_view family,
    std::span<const DomainPackDescriptor> domain_packs = {});

// A video target with the standard video limits (1 to 120 seconds, 8 reference images, 12
// media assets).
CapabilityTargetConstraint video_target_constraint(std::string_view id,
                                                   std::optional<std::string_view> provider);

CapabilityCatalog build_builtin_capability_catalog(
    std::span<const DomainPackDescriptor> domain_packs = {});

}  // namespace nuvra::domain::workflow_capabilities
