// The plugin lockfile's stored shape as field tables, its strict read and its ordered write.
#include "domain/plugins/plugin_lockfile_record.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "domain/plugins/compatibility_projection.h"
#include "domain/plugins/local_connectors.h"
#include "domain/plugins/plugin_admission_records.h"
#include "domain/plugins/plugin_declarations.h"
#include "domain/plugins/plugin_lifecycle_state.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {
namespace lockfile_shape {

namespace bj = boost::json;

using plugins::PluginLifecycleState;

enum class PluginTrustLevel : std::uint8_t {
  kTrustedBuiltin,
  kNuvraReviewed,
  kCommunityUnreviewed,
  kBlocked,
};
NUVRA_STRING_ENUM(PluginTrustLevel, "PluginTrustLevel",
                  value(PluginTrustLevel::kTrustedBuiltin, "trusted-builtin"),
                  value(PluginTrustLevel::kNuvraReviewed, "nuvra-reviewed"),
                  value(PluginTrustLevel::kCommunityUnreviewed, "community-unreviewed"),
                  value(PluginTrustLevel::kBlocked, "blocked"))

using Texts = std::vector<std::string>;
using Optional = std::optional<std::string>;

struct CapabilityOverlay {
  std::string id, capability_id, display_name;
  Optional execution_mode;
  bj::value input_contract, output_contract;
  Texts required_permissions;
};
NUVRA_RECORD(CapabilityOverlay, "PluginCapabilityOverlay", field("id", &T::id).defaulted(),
             field("capabilityId", &T::capability_id).defaulted(),
             field("displayName", &T::display_name).defaulted(),
             field("executionMode", &T::execution_mode),
             field("inputContract", &T::input_contract).defaulted(),
             field("outputContract", &T::output_contract).defaulted(),
             field("requiredPermissions", &T::required_permissions).defaulted())

struct LocalConnectorProjection {
  std::string id, display_name, transport, base_url;
  bj::value health_check = bj::object();
  bj::value resource_grants = bj::array();
  bj::value approval_policy = bj::object();
  std::vector<PluginLocalConnectorCapability> capabilities;
  std::string readiness_state;
  PluginLifecycleState lifecycle_state = PluginLifecycleState::kDiscovered;
};
NUVRA_RECORD(LocalConnectorProjection, "PluginLocalConnectorProjection",
             field("id", &T::id).defaulted(), field("displayName", &T::display_name).defaulted(),
             field("transport", &T::transport).defaulted(),
             field("baseUrl", &T::base_url).defaulted(),
             field("healthCheck", &T::health_check).defaulted(),
             field("resourceGrants", &T::resource_grants).defaulted(),
             field("approvalPolicy", &T::approval_policy).defaulted(),
             field("capabilities", &T::capabilities).defaulted(),
             field("readinessState", &T::readiness_state).defaulted(),
             field("lifecycleState", &T::lifecycle_state).defaulted())

struct RuntimeCapability {
  std::uint32_t schema_version = 1;
  std::string capability_id, capability_kind, source_id, display_name;
  Optional description, source_path;
  std::string projected_target, runtime_target, activation_state;
  bool grant_required = false;
  std::string risk_level;
  bj::value metadata_json;
};
NUVRA_RECORD(RuntimeCapability, "PluginRuntimeCapabilityRecord",
             field("schemaVersion", &T::schema_version).defaulted(),
             field("capabilityId", &T::capability_id).defaulted(),
             field("capabilityKind", &T::capability_kind).defaulted(),
             field("sourceId", &T::source_id).defaulted(),
             field("displayName", &T::display_name).defaulted(),
             field("description", &T::description), field("sourcePath", &T::source_path),
             field("projectedTarget", &T::projected_target).defaulted(),
             field("runtimeTarget", &T::runtime_target).defaulted(),
             field("activationState", &T::activation_state).defaulted(),
             field("grantRequired", &T::grant_required).defaulted(),
             field("riskLevel", &T::risk_level).defaulted(),
             field("metadataJson", &T::metadata_json).defaulted())

struct Activation {
  std::uint32_t schema_version = 1;
  std::string capability_id, capability_kind, activation_kind, status, activated_at;
  bj::value detail_json;
};
NUVRA_RECORD(Activation, "PluginRuntimeCapabilityActivationRecord",
             field("schemaVersion", &T::schema_version).defaulted(),
             field("capabilityId", &T::capability_id).defaulted(),
             field("capabilityKind", &T::capability_kind).defaulted(),
             field("activationKind", &T::activation_kind).defaulted(),
             field("status", &T::status).defaulted(),
             field("activatedAt", &T::activated_at).defaulted(),
             field("detailJson", &T::detail_json).defaulted())

struct ResourceGrant {
  std::string connector_id, resource_grant_id;
  bool granted = false;
  Optional granted_at, revoked_at;
};
NUVRA_RECORD(ResourceGrant, "PluginResourceGrantRecord",
             field("connectorId", &T::connector_id).defaulted(),
             field("resourceGrantId", &T::resource_grant_id).defaulted(),
             field("granted", &T::granted).defaulted(), field("grantedAt", &T::granted_at),
             field("revokedAt", &T::revoked_at))

struct ProviderBinding {
  std::uint32_t schema_version = 1;
  std::string binding_id, provider_kind, plugin_id, plugin_version, manifest_digest,
      package_digest, capability_id, connector_id, connection_instance_id, resource_grant_id;
  Optional connection_grant_resource_id, connection_grant_capability_id;
  std::string connection_grant_scope_kind, connection_grant_scope_id, availability;
  bj::value catalog = bj::object();
  bj::value host_execution;
  std::string created_at, updated_at;
  Optional revoked_at;
};
NUVRA_RECORD(ProviderBinding, "PluginProviderBindingRecord",
             field("schemaVersion", &T::schema_version).defaulted(),
             field("bindingId", &T::binding_id).defaulted(),
             field("providerKind", &T::provider_kind).defaulted(),
             field("pluginId", &T::plugin_id).defaulted(),
             field("pluginVersion", &T::plugin_version).defaulted(),
             field("manifestDigest", &T::manifest_digest).defaulted(),
             field("packageDigest", &T::package_digest).defaulted(),
             field("capabilityId", &T::capability_id).defaulted(),
             field("connectorId", &T::connector_id).defaulted(),
             field("connectionInstanceId", &T::connection_instance_id).defaulted(),
             field("resourceGrantId", &T::resource_grant_id).defaulted(),
             field("connectionGrantResourceId", &T::connection_grant_resource_id),
             field("connectionGrantCapabilityId", &T::connection_grant_capability_id),
             field("connectionGrantScopeKind", &T::connection_grant_scope_kind).defaulted(),
             field("connectionGrantScopeId", &T::connection_grant_scope_id).defaulted(),
             field("availability", &T::availability).defaulted(),
             field("catalog", &T::catalog).defaulted(),
             field("hostExecution", &T::host_execution).defaulted(),
             field("createdAt", &T::created_at).defaulted(),
             field("updatedAt", &T::updated_at).defaulted(), field("revokedAt", &T::revoked_at))

struct DomainPack {
  std::uint32_t schema_version = 1;
  std::string pack_id, title, domain, version;
  Optional publisher, source_path;
  std::string manifest_digest, trust_boundary, audit_status, quality_status, lifecycle_status;
  std::uint64_t tool_count = 0;
  Texts artifact_types, workflow_entries, preview_surfaces;
  bool work_pack_eligible = false;
  Texts diagnostics;
  bj::value manifest_summary_json;
};
NUVRA_RECORD(DomainPack, "PluginDomainPackRecord",
             field("schemaVersion", &T::schema_version).defaulted(),
             field("packId", &T::pack_id).defaulted(), field("title", &T::title).defaulted(),
             field("domain", &T::domain).defaulted(), field("version", &T::version).defaulted(),
             field("publisher", &T::publisher), field("sourcePath", &T::source_path),
             field("manifestDigest", &T::manifest_digest).defaulted(),
             field("trustBoundary", &T::trust_boundary).defaulted(),
             field("auditStatus", &T::audit_status).defaulted(),
             field("qualityStatus", &T::quality_status).defaulted(),
             field("lifecycleStatus", &T::lifecycle_status).defaulted(),
             field("toolCount", &T::tool_count).defaulted(),
             field("artifactTypes", &T::artifact_types).defaulted(),
             field("workflowEntries", &T::workflow_entries).defaulted(),
             field("previewSurfaces", &T::preview_surfaces).defaulted(),
             field("workPackEligible", &T::work_pack_eligible).defaulted(),
             field("diagnostics", &T::diagnostics).defaulted(),
             field("manifestSummaryJson", &T::manifest_summary_json).defaulted())

// The admission records have one definition with the plugin store that builds them.
using LifecycleGate = PluginLifecycleGateRecord;
using Review = PluginReviewState;
using UpdateDelta = PluginUpdateDeltaReview;

struct InstalledRecord;
// The record an update replaced, held behind a pointer because it nests the same record.
struct PreviousRecord {
  std::shared_ptr<InstalledRecord> record;
};

}  // namespace lockfile_shape
}  // namespace nuvra::domain::plugins

namespace nuvra::record {
template <>
struct Codec<domain::plugins::lockfile_shape::PreviousRecord> {
  using Box = domain::plugins::lockfile_shape::PreviousRecord;
  static bool read(json::TextReader& r, Box& out);
  static bool read(ValueReader& r, const boost::json::value& v, Box& out);
  static void write(json::Writer& w, const Box& v);
  static void to_value(boost::json::value& out, const Box& v);
};
}  // namespace nuvra::record

namespace nuvra::domain::plugins {
namespace lockfile_shape {

struct InstalledRecord {
  std::uint32_t schema_version = 1;
  std::string plugin_id, display_name, version, publisher_id, publisher_display_name, source;
  Optional manifest_digest, package_digest;
  std::string signature_status;
  PluginLifecycleState lifecycle_state = PluginLifecycleState::kDiscovered;
  PluginTrustLevel trust_level = PluginTrustLevel::kCommunityUnreviewed;
  std::string installed_at, updated_at;
  std::vector<PluginPermissionDeclaration> permissions;
  std::vector<CapabilityOverlay> capability_overlays;
  std::vector<PluginRouteDeclaration> routes;
  std::vector<LocalConnectorProjection> local_connector_projections;
  std::vector<RuntimeCapability> runtime_capabilities;
  std::vector<Activation> runtime_activation_records;
  std::optional<PluginCompatibilityProjection> compatibility_projection;
  std::vector<ResourceGrant> resource_grants;
  std::vector<ProviderBinding> provider_bindings;
  std::vector<DomainPack> domain_packs;
  LifecycleGate lifecycle_gate;
  Review review;
  std::optional<UpdateDelta> update_delta_review;
  PreviousRecord previous_record;
};
NUVRA_RECORD(InstalledRecord, "PluginInstalledRecord", field("schemaVersion", &T::schema_version),
             field("pluginId", &T::plugin_id), field("displayName", &T::display_name),
             field("version", &T::version), field("publisherId", &T::publisher_id),
             field("publisherDisplayName", &T::publisher_display_name), field("source", &T::source),
             field("manifestDigest", &T::manifest_digest),
             field("packageDigest", &T::package_digest),
             field("signatureStatus", &T::signature_status),
             field("lifecycleState", &T::lifecycle_state), field("trustLevel", &T::trust_level),
             field("installedAt", &T::installed_at), field("updatedAt", &T::updated_at),
             field("permissions", &T::permissions).defaulted(),
             field("capabilityOverlays", &T::capability_overlays).defaulted(),
             field("routes", &T::routes).defaulted(),
             field("localConnectorProjections", &T::local_connector_projections).defaulted(),
             field("runtimeCapabilities", &T::runtime_capabilities).defaulted(),
             field("runtimeActivationRecords", &T::runtime_activation_records).defaulted(),
             field("compatibilityProjection", &T::compatibility_projection),
             field("resourceGrants", &T::resource_grants).defaulted(),
             field("providerBindings", &T::provider_bindings).defaulted(),
             field("domainPacks", &T::domain_packs).defaulted(),
             field("lifecycleGate", &T::lifecycle_gate).defaulted(),
             field("review", &T::review).defaulted(),
             field("updateDeltaReview", &T::update_delta_review),
             field("previousRecord", &T::previous_record).defaulted())

struct Document {
  std::uint32_t schema_version = 1;
  std::map<std::string, InstalledRecord> plugins;
};
NUVRA_RECORD(Document, "StrictPluginLockfile", field("schemaVersion", &T::schema_version),
             field("plugins", &T::plugins).defaulted(), deny_unknown_fields())

}  // namespace lockfile_shape
}  // namespace nuvra::domain::plugins

namespace nuvra::record {
using domain::plugins::lockfile_shape::InstalledRecord;

bool Codec<domain::plugins::lockfile_shape::PreviousRecord>::read(json::TextReader& r, Box& out) {
  bool is_null = false;
  if (!r.read_null_if_present(is_null)) return false;
  out.record.reset();
  if (is_null) return true;
  out.record = std::make_shared<InstalledRecord>();
  return Codec<InstalledRecord>::read(r, *out.record);
}
bool Codec<domain::plugins::lockfile_shape::PreviousRecord>::read(ValueReader& r,
                                                                   const boost::json::value& v,
                                                                   Box& out) {
  out.record.reset();
  if (v.is_null()) return true;
  out.record = std::make_shared<InstalledRecord>();
  return Codec<InstalledRecord>::read(r, v, *out.record);
}
void Codec<domain::plugins::lockfile_shape::PreviousRecord>::write(json::Writer& w,
                                                                    const Box& v) {
  if (v.record) {
    Codec<InstalledRecord>::write(w, *v.record);
  } else {
    w.null();
  }
}
void Codec<domain::plugins::lockfile_shape::PreviousRecord>::to_value(boost::json::value& out,
                                                                       const Box& v) {
  if (v.record) {
    Codec<InstalledRecord>::to_value(out, *v.record);
  } else {
    out = nullptr;
  }
}
}  // namespace nuvra::record

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
using lockfile_shape::InstalledRecord;

// A record built in memory may lack keys the stored shape requires; it takes the values a
// fresh record has, the nested record an update replaced included.
const bj::object& fresh_record() {
  static const bj::object fresh = to_json_value(InstalledRecord{}).get_object();
  return fresh;
}

// A record in the stored shape has exactly its keys in their order: compared in step, with no
// lookups, since every record read from the file looks like that.
bool is_complete(const bj::object& record) {
  const bj::object& fresh = fresh_record();
  if (record.size() != fresh.size()) return false;
  for (auto a = record.begin(), b = fresh.begin(); b != fresh.end(); ++a, ++b) {
    if (a->key() != b->key()) return false;
  }
  const bj::value& previous = (record.end() - 1)->value();
  return !previous.is_object() || is_complete(previous.get_object());
}

bj::object completed(const bj::object& record) {
  bj::object out = record;
  for (const auto& entry : fresh_record()) {
    if (!out.contains(entry.key())) out.emplace(entry.key(), entry.value());
  }
  if (bj::value* previous = out.if_contains("previousRecord");
      previous != nullptr && previous->is_object()) {
    *previous = completed(previous->get_object());
  }
  return out;
}

Result<InstalledRecord> typed_record(const bj::object& record) {
  // Records read from the file are complete already; only ones built in memory are copied.
  if (is_complete(record)) return from_json_value<InstalledRecord>(record);
  return from_json_value<InstalledRecord>(completed(record));
}

}  // namespace

Result<StrictPluginLockfile> parse_strict_plugin_lockfile_text(std::string_view text) {
  NUVRA_TRY_LET(lockfile_shape::Document document,
                from_json_text<lockfile_shape::Document>(text));
  StrictPluginLockfile out;
  out.schema_version = document.schema_version;
  for (const auto& [id, record] : document.plugins) {
    out.plugins.emplace(id, to_json_value(record).get_object());
  }
  return out;
}

Result<std::string> serialize_strict_plugin_lockfile(const StrictPluginLockfile& lockfile) {
  std::string text;
  text.reserve(128);
  json::Writer writer(text, json::Style::kPretty);
  writer.begin_object();
  writer.key("schemaVersion");
  writer.uint64(lockfile.schema_version);
  writer.key("plugins");
  writer.begin_object();
  for (const auto& [id, record] : lockfile.plugins) {
    Result<InstalledRecord> typed = typed_record(record);
    if (!typed) return fail("plugin {}: {}", id, typed.error().text());
    writer.key(id);
    record::Codec<InstalledRecord>::write(writer, *typed);
  }
  writer.end_object();
  writer.end_object();
  return text;
}

Result<bj::object> normalize_plugin_installed_record(const bj::object& record) {
  NUVRA_TRY_LET(InstalledRecord typed, typed_record(record));
  return to_json_value(typed).get_object();
}

bool is_plugin_lifecycle_state(std::string_view text) {
  return static_cast<bool>(
      from_json_value<lockfile_shape::PluginLifecycleState>(bj::value(bj::string_view(text))));
}

bool is_plugin_trust_level(std::string_view text) {
  return static_cast<bool>(
      from_json_value<lockfile_shape::PluginTrustLevel>(bj::value(bj::string_view(text))));
}

}  // namespace nuvra::domain::plugins
