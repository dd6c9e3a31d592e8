// The file manifest a node reports: every path one that both sides can hold, within the
// transfer limits, and no two spellings that a case-insensitive file system would merge.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::sandbox {

inline constexpr std::size_t kLanMaxFiles = 1024;
inline constexpr std::uint64_t kLanMaxFileBytes = 524'288;
inline constexpr std::uint64_t kLanMaxTotalBytes = 67'108'864;

struct LanFileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};
// By path, in byte order.
using LanFileManifest = std::map<std::string, LanFileEntry>;

// {"files": [entries]} or its one-element array form. Errors: "lan_manifest_invalid",
// "lan_manifest_limit", "lan_manifest_path_alias".
Result<LanFileManifest> parse_lan_manifest(const boost::json::value& document);

}  // namespace nuvra::commands::sandbox
