// Reading and hashing the compatibility projection.
#include "domain/plugins/compatibility_projection.h"

#include "utils/hash.h"

namespace nuvra::domain::plugins {

// Converts a JSON value into the typed projection and hashes that projection's rewritten text, so
// key order and unknown keys in the source do not affect the digest.
Result<PluginCompatibilityProjection> read_plugin_compatibility_projection(
    const boost::json::value& value) {
  return from_json_value<PluginCompatibilityProjection>(value);
}

std::string plugin_compatibility_projection_digest(
    const PluginCompatibilityProjection& projection) {
  return "sha256:" + sha256_hex_of_bytes(to_json_text(projection));
}

}  // namespace nuvra::domain::plugins
