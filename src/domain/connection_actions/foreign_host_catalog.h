// The reviewed catalog of a foreign agent host (the Codex app server): its pinned identity, the
// one external app it serves and one sealed capability contract per approved read-only tool;
// how it is built from a live host session, validated, digested, and read back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::connection_actions {

// A code with its message; the foreign host layers never report anything else.
struct ForeignHostFailure {
  std::string code;
  std::string message;
  friend bool operator==(const ForeignHostFailure&, const ForeignHostFailure&) = default;
};
template <class T>
using ForeignHostResult = std::expected<T, ForeignHostFailure>;

inline constexpr std::string_view kForeignHostAdapterId = "codex-app-server";
inline constexpr std::string_view kForeignHostInstanceId = "foreign-host:codex-app-server:default";
inline constexpr std::string_view kForeignHostCredentialCustody = "host_owned_session";
inline constexpr std::string_view kReviewedCodexVersion = "0.149.1";

struct ForeignHostIdentityV1 {
  std::string cli_version;
  std::string executable_digest;
  std::string protocol_schema_digest;
  std::string method_manifest_digest;
  friend bool operator==(const ForeignHostIdentityV1&, const ForeignHostIdentityV1&) = default;
};
NUVRA_RECORD(ForeignHostIdentityV1, "ForeignHostIdentityV1", field("cliVersion", &T::cli_version),
             field("executableDigest", &T::executable_digest),
             field("protocolSchemaDigest", &T::protocol_schema_digest),
             field("methodManifestDigest", &T::method_manifest_digest), deny_unknown_fields())

struct ForeignHostResourceV1 {
  std::string resource_id;
  std::string app_id;
  std::string kind;
  friend bool operator==(const ForeignHostResourceV1&, const ForeignHostResourceV1&) = default;
};
NUVRA_RECORD(ForeignHostResourceV1, "ForeignHostResourceV1", field("resourceId", &T::resource_id),
             field("appId", &T::app_id), field("kind", &T::kind), deny_unknown_fields())

struct ForeignHostCapabilityContractV1 {
  std::string capability_id;
  std::string resource_id;
  std::string server_id;
  std::string tool_id;
  std::string title;
  boost::json::value input_schema;
  boost::json::value output_schema;
  std::string effect;
  std::string operation_mode;
  std::string approval_policy;
  std::string tool_schema_digest;
  friend bool operator==(const ForeignHostCapabilityContractV1&,
                         const ForeignHostCapabilityContractV1&) = default;
};
NUVRA_RECORD(ForeignHostCapabilityContractV1, "ForeignHostCapabilityContractV1",
             field("capabilityId", &T::capability_id), field("resourceId", &T::resource_id),
             field("serverId", &T::server_id), field("toolId", &T::tool_id),
             field("title", &T::title), field("inputSchema", &T::input_schema),
             field("outputSchema", &T::output_schema), field("effect", &T::effect),
             field("operationMode", &T::operation_mode),
             field("approvalPolicy", &T::approval_policy),
             field("toolSchemaDigest", &T::tool_schema_digest), deny_unknown_fields())

struct ForeignHostCatalogProjectionV1 {
  std::uint8_t schema_version = 1;
  std::string adapter_id;
  std::string connection_instance_id;
  std::string credential_custody;
  ForeignHostIdentityV1 host_identity;
  std::string package_digest;
  std::string catalog_digest;
  std::vector<ForeignHostResourceV1> resources;
  std::vector<ForeignHostCapabilityContractV1> capabilities;
  friend bool operator==(const ForeignHostCatalogProjectionV1&,
                         const ForeignHostCatalogProjectionV1&) = default;
};
NUVRA_RECORD(ForeignHostCatalogProjectionV1, "ForeignHostCatalogProjectionV1",
             field("schemaVersion", &T::schema_version), field("adapterId", &T::adapter_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("credentialCustody", &T::credential_custody),
             field("hostIdentity", &T::host_identity), field("packageDigest", &T::package_digest),
             field("catalogDigest", &T::catalog_digest), field("resources", &T::resources),
             field("capabilities", &T::capabilities), deny_unknown_fields())

struct ForeignHostApprovedTool {
  std::string server_id;
  std::string tool_id;
  std::string effect;
  std::string operation_mode;
  std::string approval_policy;
};

struct ForeignHostInstalledApp {
  std::string id;
  std::optional<std::string> runtime_name;
  bool enabled = false;
  bool callable = false;
};

struct ForeignHostAppTools {
  std::string app_id;
  std::vector<std::string> tool_names;
};

struct ForeignHostMcpTool {
  std::string server_id;
  std::string name;
  std::string display_text;
  boost::json::value input_schema;
  boost::json::value output_schema;
  boost::json::value annotations;  // null or an object
};

struct ForeignHostCatalogBuildInput {
  ForeignHostIdentityV1 identity;
  std::string package_digest;
  std::string app_id;
  std::vector<ForeignHostApprovedTool> approved_tools;
  std::string host_cli_version;
  std::vector<ForeignHostInstalledApp> installed_apps;
  std::vector<ForeignHostAppTools> app_tools;
  std::vector<ForeignHostMcpTool> mcp_tools;
};

// The identity of the Codex app server this build was reviewed against, built at each use:
// "0.149.1", an all-zero executable digest (no executable is pinned), and the digests of the
// protocol id and of the method manifest (the method names, each ended by the next with one
// zero byte).
ForeignHostIdentityV1 expected_foreign_host_identity();

// "sha256:" and the hex SHA-256 of the value written compactly with keys in byte order.
std::string foreign_json_digest(const boost::json::value& value);
// The digest of everything but "catalogDigest", resources and capabilities sorted.
std::string foreign_host_catalog_digest(const ForeignHostCatalogProjectionV1& catalog);

ForeignHostResult<ForeignHostCatalogProjectionV1> build_foreign_host_catalog_projection(
    const ForeignHostCatalogBuildInput& input);
ForeignHostResult<void> validate_foreign_host_catalog_projection(
    const ForeignHostCatalogProjectionV1& catalog);
// From a configuration object's "foreignHostCatalog": decoded, validated, digest re-checked,
// sorted.
ForeignHostResult<ForeignHostCatalogProjectionV1> parse_foreign_host_catalog_projection(
    const boost::json::value& config);
// {"foreignHostCatalog": the catalog} for the connection configuration, after the validation and
// the digest check; resources and capabilities sorted.
ForeignHostResult<boost::json::value> foreign_host_catalog_config_entry(
    const ForeignHostCatalogProjectionV1& catalog);
// The JSON object of a catalog, its nine members in order.
boost::json::value foreign_host_catalog_to_json(const ForeignHostCatalogProjectionV1& catalog);

}  // namespace nuvra::domain::connection_actions
