// The installed plugin record as the plugin lockfile keeps it, with the records it holds: its
// runtime capabilities and their activations, resource grants, provider bindings with their
// catalog, tool policies, routing and host execution, and domain packs. Each reads from an
// object (keys in any order, undeclared keys skipped) or from an array of its values, and writes
// every key in declaration order, an absent optional as null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/compatibility_projection.h"
#include "domain/plugins/local_connectors.h"
#include "domain/plugins/plugin_admission_records.h"
#include "domain/plugins/plugin_declarations.h"
#include "domain/plugins/plugin_lifecycle_state.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// One capability of a plugin, held by value in the installed record's list. Its kind, targets,
// state and risk level are plain text, so this struct accepts any string for them; checking the
// words is up to the code that uses them. Activations are kept in a separate list and refer back
// by `capability_id`.
struct PluginRuntimeCapabilityRecord {
  std::uint32_t schema_version = 1;
  std::string capability_id;
  std::string capability_kind;
  std::string source_id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> source_path;
  std::string projected_target;
  std::string runtime_target;
  std::string activation_state;
  bool grant_required = false;
  std::string risk_level;
  // Free-form JSON. A default-constructed `boost::json::value` is null, so after a read a missing
  // key and an explicit null look the same.
  boost::json::value metadata_json;
  // Compares member by member, the JSON included: Boost.JSON treats two objects with the same keys
  // and values as equal whatever their key order, but arrays must match in order.
  friend bool operator==(const PluginRuntimeCapabilityRecord&,
                         const PluginRuntimeCapabilityRecord&) = default;
};
// The order of these fields is part of the stored format, because the array form is read by
// position: swapping two lines would put old values into the wrong members. `metadataJson` is both
// last and defaulted, so an array of 12 values still reads, with the metadata left null.
NUVRA_RECORD(PluginRuntimeCapabilityRecord, "PluginRuntimeCapabilityRecord",
             field("schemaVersion", &T::schema_version), field("capabilityId", &T::capability_id),
             field("capabilityKind", &T::capability_kind), field("sourceId", &T::source_id),
             field("displayName", &T::display_name), field("description", &T::description),
             field("sourcePath", &T::source_path), field("projectedTarget", &T::projected_target),
             field("runtimeTarget", &T::runtime_target),
             field("activationState", &T::activation_state),
             field("grantRequired", &T::grant_required), field("riskLevel", &T::risk_level),
             field("metadataJson", &T::metadata_json).defaulted())

struct PluginRuntimeCapabilityActivationRecord {
  std::uint32_t schema_version = 1;
  // Together with `capability_kind`, this repeats what the capability record holds, so an
  // activation can be matched to its capability without relying on the position in either list.
  std::string capability_id;
  std::string capability_kind;
  std::string activation_kind;
  std::string status;
  // Kept as text, so equality compares the spelling: the same instant written in two formats makes
  // two records differ.
  std::string activated_at;
  boost::json::value detail_json;
  friend bool operator==(const PluginRuntimeCapabilityActivationRecord&,
                         const PluginRuntimeCapabilityActivationRecord&) = default;
};
// Only the seventh value, `detailJson`, may be left off the end of an array; the six before it are
// required.
NUVRA_RECORD(PluginRuntimeCapabilityActivationRecord, "PluginRuntimeCapabilityActivationRecord",
             field("schemaVersion", &T::schema_version), field("capabilityId", &T::capability_id),
             field("capabilityKind", &T::capability_kind),
             field("activationKind", &T::activation_kind), field("status", &T::status),
             field("activatedAt", &T::activated_at),
             field("detailJson", &T::detail_json).defaulted())

struct PluginResourceGrantRecord {
  std::string connector_id;
  std::string resource_grant_id;
  // Stored separately from the two times below. Nothing here derives one from the other, so code
  // that grants or revokes sets the flag and the matching time itself.
  bool granted = false;
  std::optional<std::string> granted_at;
  std::optional<std::string> revoked_at;
  friend bool operator==(const PluginResourceGrantRecord&,
                         const PluginResourceGrantRecord&) = default;
};
// Neither time is defaulted, so an array carries all five values, with null for a time that is not
// set, as in `["c1", "g1", true, "t1", null]`.
NUVRA_RECORD(PluginResourceGrantRecord, "PluginResourceGrantRecord",
             field("connectorId", &T::connector_id),
             field("resourceGrantId", &T::resource_grant_id), field("granted", &T::granted),
             field("grantedAt", &T::granted_at), field("revokedAt", &T::revoked_at))

struct PluginProviderOperationRoutingRecord {
  std::string poll_capability_id;
  // Empty when the operation has a capability for polling but none for cancelling; callers test it
  // before use.
  std::optional<std::string> cancel_capability_id;
  friend bool operator==(const PluginProviderOperationRoutingRecord&,
                         const PluginProviderOperationRoutingRecord&) = default;
};
// A one-value array such as `["poll"]` reads as a routing with no cancel capability. An empty
// array does not, since the poll id has no default.
NUVRA_RECORD(PluginProviderOperationRoutingRecord, "PluginProviderOperationRoutingRecord",
             field("pollCapabilityId", &T::poll_capability_id),
             field("cancelCapabilityId", &T::cancel_capability_id).defaulted())

// One tool's policy; its tool id is its key in the catalog's `tools`.
struct PluginProviderToolPolicyRecord {
  // A digest held per policy, apart from the catalog's own `tool_schema_digests` map. Code that
  // replaces a tool's schema has both places to consider.
  std::string schema_digest;
  std::string effect;
  std::string operation_mode;
  std::string idempotency;
  std::string approval_policy;
  // Absent means the tool has no routing at all. When it is present, its poll id is required, so a
  // routing object without `pollCapabilityId` is not a way to say "none".
  std::optional<PluginProviderOperationRoutingRecord> operation_routing;
  friend bool operator==(const PluginProviderToolPolicyRecord&,
                         const PluginProviderToolPolicyRecord&) = default;
};
NUVRA_RECORD(PluginProviderToolPolicyRecord, "PluginProviderToolPolicyRecord",
             field("schemaDigest", &T::schema_digest), field("effect", &T::effect),
             field("operationMode", &T::operation_mode), field("idempotency", &T::idempotency),
             field("approvalPolicy", &T::approval_policy),
             field("operationRouting", &T::operation_routing).defaulted())

struct PluginProviderCatalogRecord {
  std::uint32_t schema_version = 1;
  std::string provider_id;
  std::string catalog_digest;
  // Defaulted independently of `tools`, so a catalog can be read with one map filled and the other
  // empty. Look a key up in each map rather than assuming that a hit in one implies a hit in the
  // other.
  std::map<std::string, std::string> tool_schema_digests;
  // A `std::map` iterates in key order and holds each tool id once, so two catalogs filled in a
  // different order still compare equal.
  std::map<std::string, PluginProviderToolPolicyRecord> tools;
  std::string discovered_at;
  friend bool operator==(const PluginProviderCatalogRecord&,
                         const PluginProviderCatalogRecord&) = default;
};
// The two defaulted maps help only the object form, where their keys may be missing. In an array
// the required `discoveredAt` comes after them, so all six values must be there, with `{}`
// standing for an empty map.
NUVRA_RECORD(PluginProviderCatalogRecord, "PluginProviderCatalogRecord",
             field("schemaVersion", &T::schema_version), field("providerId", &T::provider_id),
             field("catalogDigest", &T::catalog_digest),
             field("toolSchemaDigests", &T::tool_schema_digests).defaulted(),
             field("tools", &T::tools).defaulted(), field("discoveredAt", &T::discovered_at))

struct PluginProviderHostExecutionRecord {
  // Every member is required once this record is present; a binding without host execution leaves
  // the whole record out instead of filling it with blanks.
  std::string contract_id;
  std::string entrypoint;
  std::string entrypoint_digest;
  std::string source_tree_digest;
  std::string output_contract;
  friend bool operator==(const PluginProviderHostExecutionRecord&,
                         const PluginProviderHostExecutionRecord&) = default;
};
NUVRA_RECORD(PluginProviderHostExecutionRecord, "PluginProviderHostExecutionRecord",
             field("contractId", &T::contract_id), field("entrypoint", &T::entrypoint),
             field("entrypointDigest", &T::entrypoint_digest),
             field("sourceTreeDigest", &T::source_tree_digest),
             field("outputContract", &T::output_contract))

// `revokedAt` has no default in the array form: an array always carries all 21 values.
struct PluginProviderBindingRecord {
  std::uint32_t schema_version = 1;
  std::string binding_id;
  std::string provider_kind;
  std::string plugin_id;
  std::string plugin_version;
  // Defaulted, unlike `package_digest`: an object without the key still reads and leaves this
  // string empty, so an empty value here means that none was recorded.
  std::string manifest_digest;
  std::string package_digest;
  std::string capability_id;
  std::string connector_id;
  std::string connection_instance_id;
  std::string resource_grant_id;
  // This id and the next are optionals, while the scope kind and scope id after them are plain
  // strings. All four may be missing from an object, but a missing one shows as `nullopt` in the
  // first pair and as an empty string in the second.
  std::optional<std::string> connection_grant_resource_id;
  std::optional<std::string> connection_grant_capability_id;
  std::string connection_grant_scope_kind;
  std::string connection_grant_scope_id;
  std::string availability;
  // Held by value and required, so each binding carries its own catalog, and changing one
  // binding's catalog leaves the others as they were.
  PluginProviderCatalogRecord catalog;
  std::optional<PluginProviderHostExecutionRecord> host_execution;
  std::string created_at;
  std::string updated_at;
  // The binding has no separate revoked flag, in contrast to a resource grant, which keeps
  // `granted` beside its times.
  std::optional<std::string> revoked_at;
  friend bool operator==(const PluginProviderBindingRecord&,
                         const PluginProviderBindingRecord&) = default;
};
NUVRA_RECORD(PluginProviderBindingRecord, "PluginProviderBindingRecord",
             field("schemaVersion", &T::schema_version), field("bindingId", &T::binding_id),
             field("providerKind", &T::provider_kind), field("pluginId", &T::plugin_id),
             field("pluginVersion", &T::plugin_version),
             field("manifestDigest", &T::manifest_digest).defaulted(),
             field("packageDigest", &T::package_digest), field("capabilityId", &T::capability_id),
             field("connectorId", &T::connector_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("resourceGrantId", &T::resource_grant_id),
             field("connectionGrantResourceId", &T::connection_grant_resource_id).defaulted(),
             field("connectionGrantCapabilityId", &T::connection_grant_capability_id).defaulted(),
             field("connectionGrantScopeKind", &T::connection_grant_scope_kind).defaulted(),
             field("connectionGrantScopeId", &T::connection_grant_scope_id).defaulted(),
             field("availability", &T::availability), field("catalog", &T::catalog),
             field("hostExecution", &T::host_execution).defaulted(),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("revokedAt", &T::revoked_at))

struct PluginDomainPackRecord {
  std::uint32_t schema_version = 1;
  std::string pack_id;
  std::string title;
  std::string domain;
  std::string version;
  std::optional<std::string> publisher;
  std::optional<std::string> source_path;
  std::string manifest_digest;
  std::string trust_boundary;
  std::string audit_status;
  std::string quality_status;
  std::string lifecycle_status;
  // A stored number, not computed from anything in this record, which lists no tools to count.
  std::uint64_t tool_count = 0;
  // This list, the two after it and `diagnostics` are not defaulted, so an empty one is written
  // out as `[]`. Vector equality depends on order, so the same entries rearranged make the packs
  // differ.
  std::vector<std::string> artifact_types;
  std::vector<std::string> workflow_entries;
  std::vector<std::string> preview_surfaces;
  bool work_pack_eligible = false;
  std::vector<std::string> diagnostics;
  boost::json::value manifest_summary_json;
  friend bool operator==(const PluginDomainPackRecord&, const PluginDomainPackRecord&) = default;
};
// An array needs its first 18 values, up to `diagnostics`; the 19th, `manifestSummaryJson`, may be
// left off and is then null.
NUVRA_RECORD(
    PluginDomainPackRecord, "PluginDomainPackRecord", field("schemaVersion", &T::schema_version),
    field("packId", &T::pack_id), field("title", &T::title), field("domain", &T::domain),
    field("version", &T::version), field("publisher", &T::publisher),
    field("sourcePath", &T::source_path), field("manifestDigest", &T::manifest_digest),
    field("trustBoundary", &T::trust_boundary), field("auditStatus", &T::audit_status),
    field("qualityStatus", &T::quality_status), field("lifecycleStatus", &T::lifecycle_status),
    field("toolCount", &T::tool_count), field("artifactTypes", &T::artifact_types),
    field("workflowEntries", &T::workflow_entries), field("previewSurfaces", &T::preview_surfaces),
    field("workPackEligible", &T::work_pack_eligible), field("diagnostics", &T::diagnostics),
    field("manifestSummaryJson", &T::manifest_summary_json).defaulted())

struct PluginInstalledRecord;
// The record an update replaced, owned by the record that replaced it; null when none.
struct PluginPreviousRecord {
  // A pointer is needed because the installed record contains this type and would otherwise
  // contain itself; `shared_ptr` also allows the type to be incomplete here. Copying a record
  // copies only the pointer, so both copies share one previous record and a change made through
  // either shows in both.
  std::shared_ptr<PluginInstalledRecord> record;
  // Defined elsewhere, once the record type is complete. A defaulted version would compare the
  // addresses held by the pointers, so two records read separately from the same text would come
  // out unequal.
  friend bool operator==(const PluginPreviousRecord& a, const PluginPreviousRecord& b);
};

}  // namespace nuvra::domain::plugins

namespace nuvra::record {
// Declared between the two types on purpose: the specialization has to be visible before anything
// uses the codec for this type, and the field list of the installed record below does. The
// functions are only declared, since their bodies need the complete record.
template <>
struct Codec<domain::plugins::PluginPreviousRecord> {
  using Box = domain::plugins::PluginPreviousRecord;
  // Reading takes either streaming text or an already parsed value, and writing likewise goes to a
  // text writer or builds a value. A change to the stored form of the previous record therefore
  // concerns all four functions.
  static bool read(json::TextReader& r, Box& out);
  static bool read(ValueReader& r, const boost::json::value& v, Box& out);
  static void write(json::Writer& w, const Box& v);
  static void to_value(boost::json::value& out, const Box& v);
};
}  // namespace nuvra::record

namespace nuvra::domain::plugins {

// Array form: the first 14 values are required; past them every field takes its default.
struct PluginInstalledRecord {
  std::uint32_t schema_version = 1;
  std::string plugin_id;
  std::string display_name;
  std::string version;
  std::string publisher_id;
  std::string publisher_display_name;
  std::string source;
  // Both digests may be null, yet they sit among the 14 required values, so an array keeps a null
  // in their places.
  std::optional<std::string> manifest_digest;
  std::optional<std::string> package_digest;
  std::string signature_status;
  // This default and the one for `trust_level` apply to a record built in code. Neither field is
  // marked defaulted below, so a stored record has to name both.
  PluginLifecycleState lifecycle_state = PluginLifecycleState::kDiscovered;
  PluginTrustLevel trust_level = PluginTrustLevel::kCommunityUnreviewed;
  std::string installed_at;
  std::string updated_at;
  std::vector<PluginPermissionDeclaration> permissions;
  std::vector<PluginCapabilityOverlay> capability_overlays;
  std::vector<PluginRouteDeclaration> routes;
  std::vector<PluginLocalConnectorProjection> local_connector_projections;
  std::vector<PluginRuntimeCapabilityRecord> runtime_capabilities;
  std::vector<PluginRuntimeCapabilityActivationRecord> runtime_activation_records;
  std::optional<PluginCompatibilityProjection> compatibility_projection;
  // A grant is identified by connector id and resource grant id, and a provider binding carries
  // the same two ids, which is how the two lists can be matched.
  std::vector<PluginResourceGrantRecord> resource_grants;
  std::vector<PluginProviderBindingRecord> provider_bindings;
  std::vector<PluginDomainPackRecord> domain_packs;
  PluginLifecycleGateRecord lifecycle_gate;
  PluginReviewState review;
  std::optional<PluginUpdateDeltaReview> update_delta_review;
  PluginPreviousRecord previous_record;
  // Reaches the previous record through the operator declared on `PluginPreviousRecord`, which is
  // why that type needs its own.
  friend bool operator==(const PluginInstalledRecord&, const PluginInstalledRecord&) = default;
};
// There are 28 fields. An array of 14 ends at `updatedAt`; one of 22 ends at `resourceGrants` and
// leaves the bindings, packs, gate, reviews and previous record at their defaults. A new field
// keeps older arrays readable only if it goes at the end and is defaulted; placed earlier, it
// would shift every value after it.
NUVRA_RECORD(
    PluginInstalledRecord, "PluginInstalledRecord", field("schemaVersion", &T::schema_version),
    field("pluginId", &T::plugin_id), field("displayName", &T::display_name),
    field("version", &T::version), field("publisherId", &T::publisher_id),
    field("publisherDisplayName", &T::publisher_display_name), field("source", &T::source),
    field("manifestDigest", &T::manifest_digest), field("packageDigest", &T::package_digest),
    field("signatureStatus", &T::signature_status), field("lifecycleState", &T::lifecycle_state),
    field("trustLevel", &T::trust_level), field("installedAt", &T::installed_at),
    field("updatedAt", &T::updated_at), field("permissions", &T::permissions).defaulted(),
    field("capabilityOverlays", &T::capability_overlays).defaulted(),
    field("routes", &T::routes).defaulted(),
    field("localConnectorProjections", &T::local_connector_projections).defaulted(),
    field("runtimeCapabilities", &T::runtime_capabilities).defaulted(),
    field("runtimeActivationRecords", &T::runtime_activation_records).defaulted(),
    field("compatibilityProjection", &T::compatibility_projection).defaulted(),
    field("resourceGrants", &T::resource_grants).defaulted(),
    field("providerBindings", &T::provider_bindings).defaulted(),
    field("domainPacks", &T::domain_packs).defaulted(),
    field("lifecycleGate", &T::lifecycle_gate).defaulted(), field("review", &T::review).defaulted(),
    field("updateDeltaReview", &T::update_delta_review).defaulted(),
    field("previousRecord", &T::previous_record).defaulted())

// What a hub release claimed for the package a hub install stored: kept beside the plugin's
// record, under its id, so the install can later be shown to rest on that release.
struct PluginHubReleaseEvidence {
  std::string release_id;
  std::string plugin_id;
  std::string version;
  std::string publisher_id;
  // Plain strings here, while the installed record keeps the same two digests as optionals.
  // Comparing an empty optional with a string gives false, so a record without a digest does not
  // match the evidence.
  std::string package_digest;
  std::string manifest_digest;
  friend bool operator==(const PluginHubReleaseEvidence&,
                         const PluginHubReleaseEvidence&) = default;
};
// All six fields are required, so evidence with one of them missing does not read.
NUVRA_RECORD(PluginHubReleaseEvidence, "PluginHubReleaseEvidence",
             field("releaseId", &T::release_id), field("pluginId", &T::plugin_id),
             field("version", &T::version), field("publisherId", &T::publisher_id),
             field("packageDigest", &T::package_digest),
             field("manifestDigest", &T::manifest_digest))

// The whole lockfile document; unlike its records it refuses keys it does not declare. Repeated
// plugin ids and the record limit are refused by the streaming pass that runs before this read.
// A hub install's evidence sits beside "plugins" under "hubReleaseEvidence", a member this
// record leaves to the lockfile read so that every other file reads as it always has.
struct StrictPluginLockfileDocument {
  std::uint32_t schema_version = 1;
  // Each record also holds its own `plugin_id`, so the id appears both as the key and inside the
  // value; code that adds an entry sets the two alike. The key is missing from a document with no
  // plugins at all without harm: `{"schemaVersion": 1}` reads as an empty map.
  std::map<std::string, PluginInstalledRecord> plugins;
};
// Refusal applies to this top level only; the records inside skip undeclared keys, and those are
// then lost when the document is written back. A new top-level member must either be declared here
// or be taken out before this read, as the hub evidence is.
NUVRA_RECORD(StrictPluginLockfileDocument, "StrictPluginLockfile",
             field("schemaVersion", &T::schema_version), field("plugins", &T::plugins).defaulted(),
             deny_unknown_fields())

}  // namespace nuvra::domain::plugins
