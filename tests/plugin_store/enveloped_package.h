// A plugin package folder with the install envelope that names its digests, so that an install
// carries them and a review can be held to them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/plugins/package_validation.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::plugin_store_test {

struct PackageDigests {
  std::string manifest;
  std::string package;
};

// `files` holds "manifest.json" first; the envelope is written beside them.
inline PackageDigests write_enveloped_package(
    const std::filesystem::path& folder, std::string_view plugin_id, std::string_view version,
    std::string_view publisher_id, const std::vector<domain::plugins::BundleFile>& files) {
  for (const domain::plugins::BundleFile& file : files) {
    testing::write_file(folder / file.path, file.content);
  }
  PackageDigests digests{
      "sha256:" + sha256_hex_of_bytes(files.front().content),
      "sha256:" + sha256_hex_of_bytes(domain::plugins::package_canonical_bytes(files))};
  testing::write_file(folder / "install-envelope.json", boost::json::serialize(boost::json::object{
                                                            {"schemaVersion", 1},
                                                            {"pluginId", plugin_id},
                                                            {"version", version},
                                                            {"publisherId", publisher_id},
                                                            {"manifestDigest", digests.manifest},
                                                            {"packageDigest", digests.package}}));
  return digests;
}

}  // namespace nuvra::plugin_store_test
