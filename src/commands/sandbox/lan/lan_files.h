// The file manifest a node reports: every path one that both sides can hold, within the
// transfer limits, and no two spellings that a case-insensitive file system would merge.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/json/value.hpp>

#include "domain/command_runs/lan_project.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

inline constexpr std::size_t kLanMaxFiles = 1024;
inline constexpr std::uint64_t kLanMaxFileBytes = 524'288;
inline constexpr std::uint64_t kLanMaxTotalBytes = 67'108'864;

struct LanFileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const LanFileEntry&, const LanFileEntry&) = default;
};
// By path, in byte order.
using LanFileManifest = std::map<std::string, LanFileEntry>;

// {"files": [entries]} or its one-element array form. Errors: "lan_manifest_invalid",
// "lan_manifest_limit", "lan_manifest_path_alias".
Result<LanFileManifest> parse_lan_manifest(const boost::json::value& document);

// The project root a LAN session holds open for its whole life.
using LanProjectRoot = domain::command_runs::LanProject;

// The local project's files as a manifest: neither excluded nor ignored, within the limits.
Result<LanFileManifest> lan_project_manifest(const LanProjectRoot& root);

// The bytes of a listed local file, for "file.write": still admitted ("lan_upload_policy_changed:
// " + path), an independent regular file of at most 512 KiB, and still of the listed digest
// ("lan_upload_file_changed: " + path).
Result<std::string> read_lan_upload_file(const LanProjectRoot& root, std::string_view path,
                                         std::string_view expected_sha256);

}  // namespace nuvra::commands::sandbox
