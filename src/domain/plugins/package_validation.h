// The validate-only pipeline over a plugin package: the package loaded from a folder, a file or
// a fetched link (portable paths, no symbolic links, size limits, the canonical bytes its digest
// is taken of), every document parsed and checked into one ordered list of findings, and a
// compatibility projection built for a package of another plugin ecosystem. Nothing is
// installed, registered or executed; only a failure to load the package is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

inline constexpr std::uint64_t kPluginPayloadLimit = 10485760;
inline constexpr std::uint64_t kPluginFolderStructureLimit = 134217728;

struct PackageFinding {
  std::string code;
  std::string status;  // "passed", "failed", "warning", "skipped"
  std::string message;
  std::string severity;  // "info", "warning", "error"
};

struct PluginValidationReport {
  std::string status = "valid";
  std::optional<boost::json::value> plugin;
  std::optional<boost::json::value> envelope;
  std::optional<boost::json::value> candidate_lock_record;
  std::vector<boost::json::value> permissions;
  std::vector<boost::json::value> capability_overlays;
  std::vector<boost::json::value> routes;
  // Summaries of the declarative documents' items: templates {id, displayName, kind,
  // nodeCount, stepCount, deliverableCount} (a count is null when the item has no such list),
  // mappings {id, sourceCapabilityId, targetCapabilityId}. Items that fail are left out.
  std::vector<boost::json::value> workflow_templates;
  std::vector<boost::json::value> workpack_templates;
  std::vector<boost::json::value> capability_mappings;
  std::vector<boost::json::value> local_connector_projections;
  std::optional<boost::json::value> compatibility_projection;
  std::vector<PackageFinding> checks;
  std::vector<std::string> notes;
};

// The report as written: status, lifecycleState ("validate-only"), plugin, envelope,
// candidateLockRecord, permissions, capabilityOverlays, routes, declarative,
// localConnectorProjections, compatibilityProjection, checks, notes.
// A record as a free value whose members stand in the order of the record's written text, so
// the report, written in built order, carries exactly that text.
template <class T>
boost::json::value record_written_value(const T& record) {
  return *json::parse(to_json_text(record));
}

// Written in built order, so the records inside keep their own key order.
OrderedJson plugin_validation_report_json(const PluginValidationReport& report);

// Appends one finding and recomputes the status: "invalid" once any finding failed, else
// "warning" once any warned, else "valid".
void push_package_finding(PluginValidationReport& report, std::string_view code,
                          std::string_view status, std::string_view severity,
                          std::string_view message);
void check_digest_format(PluginValidationReport& report, std::string_view code,
                         std::string_view value);
void check_digest_match(PluginValidationReport& report, std::string_view code,
                        std::string_view expected, std::string_view bytes);
// A document that is an array, or an object holding one under the wrapper key, "templates" or
// "mappings" (first present wins); none, with a finding, for anything else.
std::optional<std::vector<boost::json::value>> parse_package_section(
    PluginValidationReport& report, const std::optional<std::string>& text, std::string_view code,
    std::string_view wrapper_key);

struct BundleFile {
  std::string path;
  std::string content;
};

struct LoadedPluginPackage {
  std::string source_label;
  std::vector<BundleFile> bundle_files;
  // The archive exactly as read, so an install stores what was validated.
  std::optional<std::string> zip_payload;
  std::optional<std::string> package_canonical_bytes;
  // manifest.json, install-envelope.json, capabilities.json, permissions.json, routes.json,
  // workflow-templates.json, workpack-templates.json, capability-mappings.json,
  // local-connectors.json, in this order.
  std::vector<std::optional<std::string>> payload_files;
  bool has_automation_payload = false;
  std::string source_kind;  // "url", "local_file" or "local_directory"
};

// "nuvra-plugin-package-v1" and a zero byte, then for each file in byte order of its path: the
// path's length (u64 big-endian), the path, the content's length, the content.
std::string package_canonical_bytes(std::vector<BundleFile> files);
// Relative path components joined by "/"; none (with `why` set to "utf8", "not_portable" or
// "empty") when a component is a root, drive, "..", a leading ".", or holds control characters.
std::optional<std::string> portable_package_path(std::string_view path, std::string& why);
bool is_bundle_relevant_path(std::string_view normalized);
std::string normalize_bundle_path(std::string_view path);

// Source kinds "auto", "url", "local_file", "local_directory" (empty = "auto"). A link is
// fetched once (no redirects, identity encoding, 15 s) and staged beside the plugin lockfile,
// the staging file removed on every path.
Result<LoadedPluginPackage> load_plugin_package_source(std::string_view source,
                                                       std::string_view source_kind,
                                                       std::optional<std::uint64_t> expected_size);

struct PluginValidatedSource {
  PluginValidationReport report;
  std::optional<std::string> zip_payload;  // present when the source was a zip archive
};

Result<PluginValidatedSource> validate_plugin_package_source(
    std::string_view source, std::string_view source_kind,
    std::optional<std::uint64_t> expected_size);
// "sha256:" and the hex digest of the package bytes an archive's members give (the envelope
// left out), as the validation compares them with the envelope's package digest.
Result<std::string> plugin_archive_package_digest(std::string archive);
Result<PluginValidationReport> validate_plugin_package(std::string_view source,
                                                       std::string_view source_kind);

}  // namespace nuvra::domain::plugins
