// The signed marketplace catalog of reviewed plugin releases the program carries: every release
// checked and verified with its publisher signature, and the whole catalog with its own; any
// failure refuses the whole catalog with one code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {

struct PluginMarketplaceSbomReference {
  std::string url;
  std::string digest;
  friend bool operator==(const PluginMarketplaceSbomReference&,
                         const PluginMarketplaceSbomReference&) = default;
};
NUVRA_RECORD(PluginMarketplaceSbomReference, "PluginMarketplaceSbomReference",
             field("url", &T::url), field("digest", &T::digest), deny_unknown_fields())

struct PluginMarketplacePermissionSummary {
  std::string id;
  std::string display_name;
  std::string risk_level;
  bool approval_required = false;
};
NUVRA_RECORD(PluginMarketplacePermissionSummary, "PluginMarketplacePermissionSummary",
             field("id", &T::id), field("displayName", &T::display_name),
             field("riskLevel", &T::risk_level), field("approvalRequired", &T::approval_required),
             deny_unknown_fields())

enum class PluginMarketplaceCertificationLevel {
  kUnverified,
  kSchemaValid,
  kScanned,
  kFunctionTested,
  kNuvraVerified,
  kBlocked
};
NUVRA_STRING_ENUM(PluginMarketplaceCertificationLevel, "PluginMarketplaceCertificationLevel",
                  value(PluginMarketplaceCertificationLevel::kUnverified, "unverified"),
                  value(PluginMarketplaceCertificationLevel::kSchemaValid, "schema_valid"),
                  value(PluginMarketplaceCertificationLevel::kScanned, "scanned"),
                  value(PluginMarketplaceCertificationLevel::kFunctionTested, "function_tested"),
                  value(PluginMarketplaceCertificationLevel::kNuvraVerified, "nuvra_verified"),
                  value(PluginMarketplaceCertificationLevel::kBlocked, "blocked"))

struct PluginMarketplaceRelease {
  std::string plugin_id;
  std::string display_name;
  std::string summary;
  std::string version;
  std::string publisher_id;
  std::string publisher_key_id;
  std::string package_url;
  std::string package_digest;
  std::string manifest_digest;
  PluginMarketplaceSbomReference sbom;
  std::string contract_gate_digest;
  std::vector<PluginMarketplacePermissionSummary> permission_summary;
  PluginMarketplaceCertificationLevel certification_level =
      PluginMarketplaceCertificationLevel::kUnverified;
  bool revoked = false;
  std::string min_nuvra_version;
  std::string max_nuvra_version;
  std::string publisher_signature;
};
NUVRA_RECORD(PluginMarketplaceRelease, "PluginMarketplaceRelease", field("pluginId", &T::plugin_id),
             field("displayName", &T::display_name), field("summary", &T::summary),
             field("version", &T::version), field("publisherId", &T::publisher_id),
             field("publisherKeyId", &T::publisher_key_id), field("packageUrl", &T::package_url),
             field("packageDigest", &T::package_digest),
             field("manifestDigest", &T::manifest_digest), field("sbom", &T::sbom),
             field("contractGateDigest", &T::contract_gate_digest),
             field("permissionSummary", &T::permission_summary),
             field("certificationLevel", &T::certification_level), field("revoked", &T::revoked),
             field("minNuvraVersion", &T::min_nuvra_version),
             field("maxNuvraVersion", &T::max_nuvra_version),
             field("publisherSignature", &T::publisher_signature), deny_unknown_fields())

struct PluginMarketplaceCatalogSignature {
  std::string algorithm;
  std::string key_id;
  std::string value;
};
NUVRA_RECORD(PluginMarketplaceCatalogSignature, "PluginMarketplaceCatalogSignature",
             field("algorithm", &T::algorithm), field("keyId", &T::key_id),
             field("value", &T::value), deny_unknown_fields())

struct PluginMarketplaceCatalogEnvelope {
  std::uint32_t schema_version = 0;
  std::string catalog_id;
  std::string generated_at;
  std::string expires_at;
  std::vector<PluginMarketplaceRelease> releases;
  PluginMarketplaceCatalogSignature signature;
};
NUVRA_RECORD(PluginMarketplaceCatalogEnvelope, "PluginMarketplaceCatalogEnvelope",
             field("schemaVersion", &T::schema_version), field("catalogId", &T::catalog_id),
             field("generatedAt", &T::generated_at), field("expiresAt", &T::expires_at),
             field("releases", &T::releases), field("signature", &T::signature),
             deny_unknown_fields())

struct VerifiedPluginMarketplaceCatalog {
  std::uint32_t schema_version = 1;
  std::string catalog_id;
  std::string generated_at;
  std::string expires_at;
  std::string signature_key_id;
  std::vector<PluginMarketplaceRelease> releases;
};
NUVRA_RECORD(VerifiedPluginMarketplaceCatalog, "VerifiedPluginMarketplaceCatalog",
             field("schemaVersion", &T::schema_version), field("catalogId", &T::catalog_id),
             field("generatedAt", &T::generated_at), field("expiresAt", &T::expires_at),
             field("signatureKeyId", &T::signature_key_id), field("releases", &T::releases))

// What a catalog is checked against: the verifying key and its id, the host the packages lie
// on, the program's version and the time.
struct MarketplaceTrust {
  std::array<std::uint8_t, 32> key{};
  std::string key_id;
  std::string package_host;
  std::string app_version;
  Timestamp now;
};

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-".
bool is_marketplace_identifier(std::string_view text);
// Not empty, no white space at either end, at most `max_bytes`, no control character.
bool is_clean_text(std::string_view text, std::size_t max_bytes);
// "sha256:" and 64 lower-case hex digits.
bool is_sha256_digest(std::string_view text);
// An absolute https URL with a host, no user name, password or fragment.
bool is_https_link(std::string_view text);

using MarketplaceVersion = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
// Three dot-separated parts of 1 to 10 digits; else "plugin_marketplace_version_invalid".
Result<MarketplaceVersion> parse_marketplace_version(std::string_view text);
Status validate_marketplace_release(const PluginMarketplaceRelease& release,
                                    const MarketplaceTrust& trust);

// The compact forms the signatures cover: the release without its signature, the catalog without
// its own (each release in full), both in key order with nothing escaped beyond what JSON needs.
std::string marketplace_release_signing_form(const PluginMarketplaceRelease& release);
std::string marketplace_catalog_signing_form(const PluginMarketplaceCatalogEnvelope& catalog);
// The exact bytes a release's publisher signature and the catalog signature cover: the form
// after its label and a zero byte.
std::string marketplace_release_message(const PluginMarketplaceRelease& release);
std::string marketplace_catalog_message(const PluginMarketplaceCatalogEnvelope& catalog);

// The catalog text checked and verified under `trust`.
Result<VerifiedPluginMarketplaceCatalog> verify_marketplace_catalog(std::string_view text,
                                                                    const MarketplaceTrust& trust);
// The built-in catalog under the built-in key, the program's version and the current time.
Result<VerifiedPluginMarketplaceCatalog> list_plugin_marketplace_catalog();

}  // namespace nuvra::domain::plugins
