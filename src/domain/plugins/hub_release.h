// A community plugin release from the hub judged before anything is downloaded: the hub's
// descriptor answer read strictly, the release publicly listed and active, the descriptor well
// formed, its links public, compatible with this program, its digest bound to what the hub
// serves, and its signature valid under the publisher's active key. The result is the install
// plan that pins what the later download and install must match. Nothing is written.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/hub_publisher.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kHubVersionInvalid = "hub_plugin_version_invalid";
inline constexpr std::string_view kHubProjectionInvalid = "hub_plugin_projection_invalid";
inline constexpr std::string_view kHubReleaseNotPublic = "hub_plugin_release_not_public";
inline constexpr std::string_view kHubReleaseIncompatible = "hub_plugin_release_incompatible";
inline constexpr std::string_view kHubArtifactUrlInvalid = "hub_plugin_artifact_url_invalid";
inline constexpr std::string_view kHubDescriptorDigestMismatch =
    "hub_plugin_descriptor_digest_mismatch";

struct HubDescriptorPlugin {
  std::string plugin_id;
  std::string version;
  std::string display_name;
  std::string summary;
  std::string license;
  std::string source_url;
  std::string issues_url;
  std::string security_contact;
  std::optional<std::string> security_url;
  std::optional<std::string> support_url;
};
NUVRA_RECORD(HubDescriptorPlugin, "HubDescriptorPlugin", field("pluginId", &T::plugin_id),
             field("version", &T::version), field("displayName", &T::display_name),
             field("summary", &T::summary), field("license", &T::license),
             field("sourceUrl", &T::source_url), field("issuesUrl", &T::issues_url),
             field("securityContact", &T::security_contact),
             field("securityUrl", &T::security_url).omissible(),
             field("supportUrl", &T::support_url).omissible(), deny_unknown_fields())

struct HubDescriptorArtifact {
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string manifest_digest;
  std::string package_digest;
};
NUVRA_RECORD(HubDescriptorArtifact, "HubDescriptorArtifact", field("url", &T::url),
             field("sizeBytes", &T::size_bytes), field("manifestDigest", &T::manifest_digest),
             field("packageDigest", &T::package_digest), deny_unknown_fields())

struct HubDescriptorCompatibility {
  std::string minimum_nuvra_version;
  std::vector<std::string> platforms;
};
NUVRA_RECORD(HubDescriptorCompatibility, "HubDescriptorCompatibility",
             field("minimumNuvraVersion", &T::minimum_nuvra_version),
             field("platforms", &T::platforms), deny_unknown_fields())

struct HubDescriptorProjection {
  std::vector<std::string> capability_ids;
  std::vector<std::string> connector_ids;
  std::vector<std::string> permission_summary;
  std::vector<std::string> effect_summary;
};
NUVRA_RECORD(HubDescriptorProjection, "HubDescriptorProjection",
             field("capabilityIds", &T::capability_ids), field("connectorIds", &T::connector_ids),
             field("permissionSummary", &T::permission_summary),
             field("effectSummary", &T::effect_summary), deny_unknown_fields())

struct HubDescriptorSignature {
  std::string algorithm;
  std::string key_id;
  std::string value;
};
NUVRA_RECORD(HubDescriptorSignature, "HubDescriptorSignature", field("algorithm", &T::algorithm),
             field("keyId", &T::key_id), field("value", &T::value), deny_unknown_fields())

struct HubPluginReleaseDescriptor {
  std::string schema_version;
  std::string kind;
  HubDescriptorPublisher publisher;
  HubDescriptorPlugin plugin;
  HubDescriptorArtifact artifact;
  HubDescriptorCompatibility compatibility;
  HubDescriptorProjection projection;
  HubDescriptorSignature signature;
};
NUVRA_RECORD(HubPluginReleaseDescriptor, "HubPluginReleaseDescriptor",
             field("schemaVersion", &T::schema_version), field("kind", &T::kind),
             field("publisher", &T::publisher), field("plugin", &T::plugin),
             field("artifact", &T::artifact), field("compatibility", &T::compatibility),
             field("projection", &T::projection), field("signature", &T::signature),
             deny_unknown_fields())

struct HubReleaseState {
  std::string id;
  std::string item_id;
  std::string version;
  std::string status;
  std::optional<std::string> published_at;
};
NUVRA_RECORD(HubReleaseState, "HubReleaseState", field("id", &T::id), field("itemId", &T::item_id),
             field("version", &T::version), field("status", &T::status),
             field("publishedAt", &T::published_at), deny_unknown_fields())

struct HubPublisherState {
  std::string id;
  std::string slug;
  std::string display_name;
  std::string status;
};
NUVRA_RECORD(HubPublisherState, "HubPublisherState", field("id", &T::id), field("slug", &T::slug),
             field("displayName", &T::display_name), field("status", &T::status),
             deny_unknown_fields())

struct HubDescriptorResponseData {
  HubPluginReleaseDescriptor descriptor;
  std::string descriptor_digest;
  std::string package_digest;
  HubReleaseState release;
  HubPublisherState publisher;
  HubPublisherKeyState publisher_key;
  std::optional<boost::json::value> block;  // the key is always there; null is no block
  std::string etag;
  std::string cache_control;
};
NUVRA_RECORD(HubDescriptorResponseData, "HubDescriptorResponseData",
             field("descriptor", &T::descriptor), field("descriptorDigest", &T::descriptor_digest),
             field("packageDigest", &T::package_digest), field("release", &T::release),
             field("publisher", &T::publisher), field("publisherKey", &T::publisher_key),
             field("block", &T::block).required(), field("etag", &T::etag),
             field("cacheControl", &T::cache_control), deny_unknown_fields())

// The Hub's envelope: "code" 0 and "message" "ok" on success.
struct HubDescriptorResponse {
  std::int64_t code = 0;
  std::string message;
  HubDescriptorResponseData data;
};
NUVRA_RECORD(HubDescriptorResponse, "HubDescriptorResponse", field("code", &T::code),
             field("message", &T::message), field("data", &T::data), deny_unknown_fields())

struct HubPluginInstallPreparation {
  std::string release_id;
  std::string plugin_id;
  std::string version;
  std::string publisher_id;
  std::string publisher_key_fingerprint;
  std::string source;
  std::string source_kind = "url";
  std::string resulting_lifecycle = "needs-review";
  std::string trust = "community_publisher_attested";
  std::string expected_descriptor_digest;
  std::string expected_package_digest;
  std::string expected_manifest_digest;
  std::uint64_t expected_size_bytes = 0;
  std::vector<std::string> capability_ids;
  std::vector<std::string> connector_ids;
  std::vector<std::string> permission_summary;
  std::vector<std::string> effect_summary;
};
NUVRA_RECORD(HubPluginInstallPreparation, "HubPluginInstallPreparation",
             field("releaseId", &T::release_id), field("pluginId", &T::plugin_id),
             field("version", &T::version), field("publisherId", &T::publisher_id),
             field("publisherKeyFingerprint", &T::publisher_key_fingerprint),
             field("source", &T::source), field("sourceKind", &T::source_kind),
             field("resultingLifecycle", &T::resulting_lifecycle), field("trust", &T::trust),
             field("expectedDescriptorDigest", &T::expected_descriptor_digest),
             field("expectedPackageDigest", &T::expected_package_digest),
             field("expectedManifestDigest", &T::expected_manifest_digest),
             field("expectedSizeBytes", &T::expected_size_bytes),
             field("capabilityIds", &T::capability_ids), field("connectorIds", &T::connector_ids),
             field("permissionSummary", &T::permission_summary),
             field("effectSummary", &T::effect_summary))

// SemVer 2.0.0 with the hub's bounds (parts of 1 to 64 characters, 64-bit numbers).
struct HubVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
};
Result<HubVersion> parse_hub_version(std::string_view text);
// Build metadata ignored; a release is above its pre-releases.
std::strong_ordering compare_hub_versions(const HubVersion& a, const HubVersion& b);

// 1 to 2048 UTF-16 code units.
bool check_hub_text(std::string_view text);
// An https link without user, password, query or fragment to a public domain or address.
bool is_public_https_link(std::string_view text);

// The descriptor without its signature's value, as JSON with every object's keys in byte order
// and no white space.
std::string descriptor_canonical_bytes(const HubPluginReleaseDescriptor& descriptor);

// The checks in their fixed order, each answering with its one code; then the plan.
Result<HubPluginInstallPreparation> prepare_hub_plugin_release_install(std::string_view body,
                                                                       std::string_view app_version,
                                                                       Timestamp now);
// The same checks for this program's own version.
Result<HubPluginInstallPreparation> verify_hub_plugin_release_descriptor(std::string_view body,
                                                                         Timestamp now);

}  // namespace nuvra::domain::plugins
