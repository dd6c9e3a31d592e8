// The readable text of a plugin's skill, agent or documentation capability: found in the
// installed records, resolved strictly inside the plugin's own folder, read whole, digested and
// handed back bounded. Reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginRuntimeCapabilityContentInput {
  std::string plugin_id;
  std::string capability_id;
  std::optional<std::uint64_t> max_bytes;
};
NUVRA_RECORD(PluginRuntimeCapabilityContentInput, "PluginRuntimeCapabilityContentInput",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id),
             field("maxBytes", &T::max_bytes))

struct PluginRuntimeCapabilityContent {
  std::uint32_t schema_version = 1;
  std::string plugin_id;
  std::string capability_id;
  std::string capability_kind;
  std::string display_name;
  std::optional<std::string> source_path;
  std::string content_markdown;
  std::string digest;
  bool truncated = false;
  boost::json::value metadata_json;
};
NUVRA_RECORD(PluginRuntimeCapabilityContent, "PluginRuntimeCapabilityContent",
             field("schemaVersion", &T::schema_version), field("pluginId", &T::plugin_id),
             field("capabilityId", &T::capability_id), field("capabilityKind", &T::capability_kind),
             field("displayName", &T::display_name), field("sourcePath", &T::source_path),
             field("contentMarkdown", &T::content_markdown), field("digest", &T::digest),
             field("truncated", &T::truncated), field("metadataJson", &T::metadata_json))

struct PluginContentCapability {
  std::string id;
  std::string kind;
  std::string display_name;
  std::optional<std::string> source_path;
  boost::json::value metadata;
};

struct PluginContentRecord {
  std::string id;
  std::string install_source_ref;
  std::vector<PluginContentCapability> runtime_capabilities;
};

// What the read needs of the plugin store and of plugin import. The built-in form reads the
// installed plugins from the plugin lockfile (a plugin's "source" is where its files are), the
// Codex and Claude Code caches by plugin key and managed packages by their reference, each
// refusing with its own text.
class PluginContentSources {
 public:
  virtual ~PluginContentSources() = default;
  virtual Result<std::vector<PluginContentRecord>> installed_plugins() const;
  virtual Result<std::filesystem::path> codex_plugin_cache_dir(std::string_view reference) const;
  virtual Result<std::filesystem::path> claude_plugin_cache_dir(std::string_view reference) const;
  virtual Result<std::filesystem::path> managed_package_dir(std::string_view reference) const;
};
// The installed replacement (platform::ScopedOverride), else the built-in form.
const PluginContentSources& plugin_content_sources();

inline constexpr std::uint64_t kDefaultContentLimit = 65536;
inline constexpr std::uint64_t kLargestContentLimit = 262144;

Result<PluginRuntimeCapabilityContent> read_plugin_runtime_capability_content(
    const PluginContentSources& sources, const PluginRuntimeCapabilityContentInput& input);

// `relative` inside `folder`, both canonical; links that lead out are refused.
Result<std::filesystem::path> resolve_plugin_relative_path(const std::filesystem::path& folder,
                                                           std::string_view relative);

}  // namespace nuvra::domain::plugins
