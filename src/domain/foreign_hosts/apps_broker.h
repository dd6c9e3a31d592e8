// The Codex apps broker: discovers the catalog of a reviewed Codex app-server through the host
// binding the session endpoint granted (one short-lived transport under a catalog-discovery
// lease: handshake, an ephemeral read-only thread, the installed apps, their tools, the MCP
// servers, teardown) and accepts it only when it matches the reviewed admission exactly. Also
// the admission lookup and the settings operations of the session commands. Every failure is
// "foreign_host_identity_mismatch" or "foreign_host_session_unavailable".
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/foreign_hosts/codex_app_records.h"
#include "domain/foreign_hosts/codex_wire.h"
#include "domain/foreign_hosts/session_registry.h"
#include "domain/plugins/plugin_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::foreign_hosts {

using connection_actions::ForeignHostCapabilityContractV1;
using connection_actions::ForeignHostCatalogProjectionV1;

inline constexpr std::string_view kCatalogDiscoveryProfile = "foreign-host-catalog-discovery";
inline constexpr std::string_view kCatalogDiscoverySnapshot =
    "workspace-snapshot:foreign-host-catalog-discovery";
inline constexpr std::string_view kForeignHostContributionKind = "foreign_host";
inline constexpr std::string_view kCodexAppServerSettingsPointer =
    "/appConnections/foreignHosts/codexAppServer";

// What review recorded for one foreign host contribution of a plugin.
struct ForeignHostReviewedAdmission {
  std::string plugin_id;
  std::string capability_id;
  connection_actions::ForeignHostIdentityV1 identity;
  std::string package_digest;
  std::vector<ForeignHostCapabilityContractV1> contracts;
  std::map<std::string, std::string> tool_schema_digests;
  std::map<std::string, std::string> reviewed_tool_schema_digests;
  std::string catalog_digest;
};
NUVRA_RECORD(ForeignHostReviewedAdmission, "ForeignHostReviewedAdmission",
             field("pluginId", &T::plugin_id).skip(),
             field("capabilityId", &T::capability_id).skip(), field("identity", &T::identity),
             field("packageDigest", &T::package_digest), field("contracts", &T::contracts),
             field("toolSchemaDigests", &T::tool_schema_digests),
             field("reviewedToolSchemaDigests", &T::reviewed_tool_schema_digests),
             field("catalogDigest", &T::catalog_digest))

// One app of a Codex apps answer held to the wire's limits (id, name, plugin display names,
// tools): its id and tool names in list order, or the incompatibility error.
std::expected<connection_actions::ForeignHostAppTools, CodexWireError> validate_codex_app_metadata(
    ConnectorMetadata app);
// One tool of an app (name, title): its name, or the incompatibility error.
std::expected<std::string, CodexWireError> validate_codex_app_tool_summary(AppToolSummary tool);

class ForeignHostPluginStorePort {
 public:
  virtual ~ForeignHostPluginStorePort() = default;
  virtual Result<std::vector<plugins::PluginInstalledListing>> list_installed_plugins() = 0;
};

class ForeignHostConfigurationPort {
 public:
  virtual ~ForeignHostConfigurationPort() = default;
  virtual Result<boost::json::value> load_settings() = 0;
  virtual Status store_settings(const boost::json::value& document) = 0;
  // Only its success counts.
  virtual Status load_connection_capability_view() = 0;
};

// The launch profile of a catalog discovery.
ForeignHostLaunchProfile catalog_discovery_launch_profile();

ForeignHostResult<ForeignHostCatalogProjectionV1> discover_codex_apps_catalog(
    const ForeignHostReviewedAdmission& admission,
    std::shared_ptr<ForeignHostAdmissionVerifier> verifier, std::string_view admission_key,
    std::shared_ptr<ForeignHostBinding> binding);

// The first contribution of kind "foreign_host" of the plugin for the capability.
ForeignHostResult<ForeignHostReviewedAdmission> resolve_codex_admission(
    ForeignHostPluginStorePort& plugins, std::string_view plugin_id,
    std::string_view capability_id);

// "foreign_host_identity_mismatch" stays; every other code is "foreign_host_session_unavailable".
ForeignHostFailure normalize_foreign_host_code(const ForeignHostFailure& failure);

ForeignHostResult<void> store_codex_settings(ForeignHostConfigurationPort& port,
                                             const boost::json::value& document);
ForeignHostResult<void> disable_codex_host_settings(ForeignHostConfigurationPort& port,
                                                    boost::json::value document);
// The new document; when it cannot be stored, the previous one with the entry disabled.
ForeignHostResult<void> store_codex_settings_or_disable(ForeignHostConfigurationPort& port,
                                                        const boost::json::value& next,
                                                        const boost::json::value& previous);
// Empties the active reference, closes the session under the stored reference (when it is a
// digest text), disables the entry; the code given, or unavailable when disabling failed.
ForeignHostFailure withdraw_codex_host(ForeignHostSessionRegistry& registry,
                                       ForeignHostConfigurationPort& port,
                                       std::optional<std::string>& active_reference,
                                       const boost::json::value& document,
                                       const std::optional<std::string>& stored_reference,
                                       const ForeignHostFailure& failure);

// The 0.89 verifier over the plugin store port: a discovery is admitted only for the Codex apps
// connector, its instance and the pinned method manifest, with exactly one ready catalog
// binding installed; an execution's grant digest is that of its stored connection grant.
class PluginStoreAdmissionVerifier : public ForeignHostAdmissionVerifier {
 public:
  explicit PluginStoreAdmissionVerifier(std::shared_ptr<ForeignHostPluginStorePort> plugins)
      : plugins_(std::move(plugins)) {}
  ForeignHostResult<void> verify_catalog_discovery(std::string_view connector_id,
                                                   std::string_view prospective_instance_id,
                                                   std::string_view manifest_digest) override;
  ForeignHostResult<std::string> current_grant_digest(const CapabilityExecutionPurpose& purpose,
                                                      std::string_view pinned) override;

 private:
  std::shared_ptr<ForeignHostPluginStorePort> plugins_;
};

}  // namespace nuvra::domain::foreign_hosts
