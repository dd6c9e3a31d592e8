// The two documents of a plugin package of this system's own format, as read from their files:
// "manifest.json" (publisher, backends, contribution points) and "install-envelope.json" (the
// package bound to a plugin identity and digests). Read only; every key a record does not
// know is kept in its open part.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// Also read as an array of its values; "verified" may be left off the end.
struct PluginManifestPublisher {
  std::string id;
  std::string display_name;
  bool verified = false;
  friend bool operator==(const PluginManifestPublisher&, const PluginManifestPublisher&) = default;
};
NUVRA_RECORD(PluginManifestPublisher, "PluginManifestPublisher", field("id", &T::id),
             field("displayName", &T::display_name), field("verified", &T::verified).defaulted())

struct PluginBackendDeclaration {
  std::string id;
  std::string kind;
  std::optional<std::string> default_url;
  std::vector<std::string> allowed_domains;
  std::map<std::string, boost::json::value> extra;
  friend bool operator==(const PluginBackendDeclaration&,
                         const PluginBackendDeclaration&) = default;
};
NUVRA_RECORD(PluginBackendDeclaration, "PluginBackendDeclaration", field("id", &T::id),
             field("kind", &T::kind), field("defaultUrl", &T::default_url),
             field("allowedDomains", &T::allowed_domains).defaulted(),
             field("extra", &T::extra).flatten())

struct PluginContributionPointDeclaration {
  std::string id;
  std::string kind;
  std::vector<std::string> capability_ids;
  std::map<std::string, boost::json::value> extra;
  friend bool operator==(const PluginContributionPointDeclaration&,
                         const PluginContributionPointDeclaration&) = default;
};
NUVRA_RECORD(PluginContributionPointDeclaration, "PluginContributionPointDeclaration",
             field("id", &T::id), field("kind", &T::kind),
             field("capabilityIds", &T::capability_ids).defaulted(),
             field("extra", &T::extra).flatten())

struct NuvraPluginManifest {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string display_name;
  PluginManifestPublisher publisher;
  std::string version;
  std::optional<std::string> summary;
  std::vector<PluginBackendDeclaration> backends;
  std::vector<PluginContributionPointDeclaration> contribution_points;
  // Kept unchanged; null counts as missing.
  std::optional<boost::json::value> app;
  std::map<std::string, boost::json::value> extra;
  friend bool operator==(const NuvraPluginManifest&, const NuvraPluginManifest&) = default;
};
NUVRA_RECORD(NuvraPluginManifest, "NuvraPluginManifest", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("displayName", &T::display_name),
             field("publisher", &T::publisher), field("version", &T::version),
             field("summary", &T::summary), field("backends", &T::backends).defaulted(),
             field("contributionPoints", &T::contribution_points).defaulted(),
             field("app", &T::app), field("extra", &T::extra).flatten())

struct NuvraPluginInstallEnvelope {
  std::uint32_t schema_version = 0;
  std::string plugin_id;
  std::string version;
  std::string publisher_id;
  std::string manifest_digest;
  std::string package_digest;
  std::optional<std::string> signature;
  std::optional<std::string> created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> source_url;
  std::map<std::string, boost::json::value> extra;
  friend bool operator==(const NuvraPluginInstallEnvelope&,
                         const NuvraPluginInstallEnvelope&) = default;
};
NUVRA_RECORD(NuvraPluginInstallEnvelope, "NuvraPluginInstallEnvelope",
             field("schemaVersion", &T::schema_version), field("pluginId", &T::plugin_id),
             field("version", &T::version), field("publisherId", &T::publisher_id),
             field("manifestDigest", &T::manifest_digest),
             field("packageDigest", &T::package_digest), field("signature", &T::signature),
             field("createdAt", &T::created_at), field("expiresAt", &T::expires_at),
             field("sourceUrl", &T::source_url), field("extra", &T::extra).flatten())

// The bytes of the file: one JSON object of the record (the manifest's backends and
// contribution points objects too; an array form is refused), or the reader's text.
Result<NuvraPluginManifest> read_nuvra_plugin_manifest(std::string_view text);
Result<NuvraPluginInstallEnvelope> read_nuvra_plugin_install_envelope(std::string_view text);

}  // namespace nuvra::domain::plugins
