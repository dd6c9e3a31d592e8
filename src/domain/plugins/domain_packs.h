// Domain Pack manifests a plugin package carries under "domain-packs": each is read, checked
// for safety (no raw scripts, nothing secret-like, no executor claiming to be ready, complete
// tool contracts) and usability (tools, supported artifact types and preview surfaces), and
// becomes one pack record with its verdicts, diagnostics, digest and a summary without tool
// bodies. Packs are metadata only; nothing of them runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/plugin_installed_record.h"

namespace nuvra::domain::plugins {

inline constexpr std::uint64_t kDomainPackManifestLimit = 262144;

struct DomainPackReading {
  std::optional<std::string> path;
  boost::json::value manifest;  // null when the file could not be read or parsed
  std::vector<std::string> diagnostics;
  std::string id, title, domain, version;
  std::string trust_boundary;  // "invalid" with any diagnostic, else "external_unbound"
  std::uint64_t tool_count = 0;
  std::vector<std::string> artifact_types, workflow_entries, preview_surfaces;
  bool work_pack_eligible = false;
};

// Never fails: every problem becomes a diagnostic and the texts fall back (the file stem or
// "unknown-domain-pack", the id, "unknown", "0.0.0").
DomainPackReading read_domain_pack_manifest(const std::filesystem::path& path);

// The record's `source` as a local package folder ("file://" stripped), when it is one.
std::optional<std::filesystem::path> plugin_package_dir(const boost::json::object& record);

// "sha256:" and the hex SHA-256 of the compact JSON with keys in ascending order.
std::string canonical_manifest_digest(const boost::json::value& manifest);

// The key's string elements sorted without duplicates; empty when it is no array.
std::vector<std::string> json_string_array_sorted(const boost::json::value& v,
                                                  std::string_view key);

bool has_raw_script_key(const boost::json::value& v);
bool has_secret_like_value(const boost::json::value& v);
bool declares_ready_executor(const boost::json::value& v);

// One `PluginDomainPackRecord` for a reading of the record's package.
boost::json::object validate_domain_pack_reading(const DomainPackReading& reading,
                                                 const boost::json::object& record);

// What the plugin a listing is of gives each of its packs.
struct DomainPackListingContext {
  std::string trust_boundary;
  std::optional<std::string> publisher;
};

// The placeholder a listing shows for a pack whose manifest could not be read or validated:
// the id is the manifest's file name without extension ("unknown-domain-pack" when that is
// not UTF-8), "Invalid Domain Pack", domain "unknown", version "0.0.0", lifecycle status
// "invalid", the error as its one diagnostic and the path text as its source path; nothing
// else is counted or set.
PluginDomainPackRecord invalid_domain_pack_record(const DomainPackListingContext& context,
                                                  const std::filesystem::path& manifest_path,
                                                  std::string_view manifest_path_text,
                                                  std::string_view error);

// The manifest files of the package's "domain-packs" folder in path order: files named
// "manifest.json", "pack.json" or "*.pack.json", and each sub-folder's "pack.json" then
// "manifest.json". None without a local package folder.
std::vector<std::filesystem::path> collect_domain_pack_paths(const boost::json::object& record);

}  // namespace nuvra::domain::plugins
