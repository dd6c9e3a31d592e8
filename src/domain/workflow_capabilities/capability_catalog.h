// The built-in capability catalogue: every capability with its family, execution mode, kinds,
// side effect and workflow readiness, the execution targets that serve them and the local
// computer target diagnostics. Built from constants on every call; the contributions and
// workflow projections of installed plugins are added to it by build_capability_catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_workflow.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow_capabilities {

enum class CapabilitySideEffect : std::uint8_t {
  kNone,
  kLocalArtifactWrite,
  kExternalRead,
  kExternalWrite
};
NUVRA_STRING_ENUM(CapabilitySideEffect, "CapabilitySideEffect",
                  value(CapabilitySideEffect::kNone, "none"),
                  value(CapabilitySideEffect::kLocalArtifactWrite, "local_artifact_write"),
                  value(CapabilitySideEffect::kExternalRead, "external_read"),
                  value(CapabilitySideEffect::kExternalWrite, "external_write"))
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
NUVRA_RECORD(CapabilityWorkflowOperation, "CapabilityWorkflowOperation",
             field("operationId", &T::operation_id), field("title", &T::title),
             field("inputPatch", &T::input_patch), field("inputSchema", &T::input_schema),
             field("outputSchema", &T::output_schema), field("readOnly", &T::read_only),
             field("approvalRequired", &T::approval_required))

struct CapabilityWorkflowReadiness {
  std::string status;
  bool picker_visible = false;
  std::optional<std::string> route;
  std::optional<std::string> reason;
};
NUVRA_RECORD(CapabilityWorkflowReadiness, "CapabilityWorkflowReadiness",
             field("status", &T::status), field("pickerVisible", &T::picker_visible),
             field("route", &T::route), field("reason", &T::reason))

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
NUVRA_RECORD(CapabilityCatalogEntry, "CapabilityCatalogEntry", field("id", &T::id),
             field("family", &T::family), field("title", &T::title),
             field("executionMode", &T::execution_mode), field("inputKind", &T::input_kind),
             field("outputKind", &T::output_kind), field("sideEffect", &T::side_effect),
             field("iconId", &T::icon_id), field("workflowOperations", &T::workflow_operations),
             field("workflowReadiness", &T::workflow_readiness))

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
NUVRA_RECORD(CapabilityTargetInputConstraints, "CapabilityTargetInputConstraints",
             field("promptRequired", &T::prompt_required),
             field("promptMaxChars", &T::prompt_max_chars),
             field("allowedAspectRatios", &T::allowed_aspect_ratios),
             field("durationSecondsMin", &T::duration_seconds_min),
             field("durationSecondsMax", &T::duration_seconds_max),
             field("maxReferenceImages", &T::max_reference_images),
             field("maxMediaAssets", &T::max_media_assets),
             field("requiredFields", &T::required_fields))

struct CapabilityTargetResourceConstraints {
  bool resource_required = false;
  std::vector<std::string> allowed_resource_kinds;
  std::vector<std::string> provider_oauth_scopes;
};
NUVRA_RECORD(CapabilityTargetResourceConstraints, "CapabilityTargetResourceConstraints",
             field("resourceRequired", &T::resource_required),
             field("allowedResourceKinds", &T::allowed_resource_kinds),
             field("providerOauthScopes", &T::provider_oauth_scopes))

struct CapabilityTargetPolicy {
  std::string risk_level = "low";
  bool write_operation = false;
  bool approval_required = false;
  bool write_intent_required = false;
};
NUVRA_RECORD(CapabilityTargetPolicy, "CapabilityTargetPolicy", field("riskLevel", &T::risk_level),
             field("writeOperation", &T::write_operation),
             field("approvalRequired", &T::approval_required),
             field("writeIntentRequired", &T::write_intent_required))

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
NUVRA_RECORD(CapabilityTargetConstraint, "CapabilityTargetConstraint",
             field("targetId", &T::target_id), field("capabilityId", &T::capability_id),
             field("targetKind", &T::target_kind), field("providerId", &T::provider_id),
             field("modelId", &T::model_id), field("input", &T::input),
             field("resources", &T::resources), field("policy", &T::policy))

struct CapabilityTargetDiagnostic {
  std::string target_id;
  std::string capability_id;
  std::string platform;
  std::string substrate_id;
  std::string status;
  std::optional<std::string> reason;
};
NUVRA_RECORD(CapabilityTargetDiagnostic, "CapabilityTargetDiagnostic",
             field("targetId", &T::target_id), field("capabilityId", &T::capability_id),
             field("platform", &T::platform), field("substrateId", &T::substrate_id),
             field("status", &T::status), field("reason", &T::reason))

// A registered native contribution of kind "capability" as the catalogue lists it.
struct CapabilityContributionProjection {
  std::string contribution_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string manifest_digest;
  std::string contribution_kind;
  std::string trust_level;
  std::vector<std::string> provided_capabilities;
  std::vector<std::string> target_constraints;
  std::vector<std::string> required_permissions;
  std::string readiness_state;
};
NUVRA_RECORD(CapabilityContributionProjection, "CapabilityContributionProjection",
             field("contributionId", &T::contribution_id), field("pluginId", &T::plugin_id),
             field("pluginVersion", &T::plugin_version),
             field("manifestDigest", &T::manifest_digest),
             field("contributionKind", &T::contribution_kind), field("trustLevel", &T::trust_level),
             field("providedCapabilities", &T::provided_capabilities),
             field("targetConstraints", &T::target_constraints),
             field("requiredPermissions", &T::required_permissions),
             field("readinessState", &T::readiness_state))

struct CapabilityCatalog {
  std::uint32_t schema_version = 2;
  std::vector<CapabilityCatalogEntry> capabilities;
  std::vector<CapabilityContributionProjection> contribution_projections;
  std::vector<plugins::PluginWorkflowCapabilityProjection> workflow_contribution_projections;
  std::vector<CapabilityTargetConstraint> target_constraints;
  std::vector<CapabilityTargetDiagnostic> target_diagnostics;
  std::vector<boost::json::value> executor_sources;

  const CapabilityCatalogEntry* find(std::string_view capability_id) const;
};
NUVRA_RECORD(CapabilityCatalog, "CapabilityCatalog", field("schemaVersion", &T::schema_version),
             field("capabilities", &T::capabilities),
             field("contributionProjections", &T::contribution_projections),
             field("workflowContributionProjections", &T::workflow_contribution_projections),
             field("targetConstraints", &T::target_constraints),
             field("targetDiagnostics", &T::target_diagnostics),
             field("executorSources", &T::executor_sources))

// What a domain pack executor tells the catalogue about itself.
struct DomainPackDescriptor {
  std::string capability_id;
  std::string family;
  std::string title;
  std::string icon_id;
  std::string workflow_route;
  std::vector<CapabilityWorkflowOperation> workflow_operations;
};

// The resolver's answer is the readiness an entry keeps: its `picker_visible` is the route's
// "executable", `route` its "workflowRoute", `reason` its "reasonCode".
using CapabilityWorkflowRoute = CapabilityWorkflowReadiness;

// Which workflow node runs a capability and whether it can run now, from its id and family
// alone: a fixed table where the agent-run prompts and the built-in domain pack executors come
// before the other ids, and the family decides only what no id rule names. Also named
// capability_workflow_readiness.
CapabilityWorkflowRoute resolve_capability_workflow_route(std::string_view capability_id,
                                                          std::string_view family);

// A video target with the standard video limits (1 to 120 seconds, 8 reference images, 12
// media assets).
CapabilityTargetConstraint video_target_constraint(std::string_view id,
                                                   std::optional<std::string_view> provider);

// The capabilities of the installed built-in domain pack executors, research then spreadsheet,
// as each describes itself; an executor that is not installed is left out.
std::vector<DomainPackDescriptor> builtin_domain_pack_descriptors();

// The built-in catalogue with the given domain packs, or with the installed built-in ones.
CapabilityCatalog build_builtin_capability_catalog(
    std::span<const DomainPackDescriptor> domain_packs);
CapabilityCatalog build_builtin_capability_catalog();

// The built-in catalogue with what installed plugins add: the registered contributions of kind
// "capability", ordered by contribution id, plugin id, plugin version, then manifest digest; and
// the plugins' workflow projections that a registered contribution backs, by projection id (two
// of one id fail the whole catalogue with "duplicate workflow capability projection identity").
// The targets, their diagnostics and the executor sources stay the built-in ones.
Result<CapabilityCatalog> build_capability_catalog(
    const std::vector<plugins::NativeContributionRecord>& contributions,
    std::vector<plugins::PluginWorkflowCapabilityProjection> projections);

}  // namespace nuvra::domain::workflow_capabilities
