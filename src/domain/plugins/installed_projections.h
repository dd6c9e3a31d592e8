// The plugins Codex and Claude Code have installed on this computer, reviewed without importing
// them: their registries read, each entry's folder found, the package validated in validate-only
// mode and an icon picked. Nothing is imported, started, granted or run; a missing folder is
// reported inside its entry and never fails a list.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/compatibility_projection.h"
#include "domain/plugins/package_validation.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct InstalledPluginIconAsset {
  std::string relative_path;
  std::string local_path;
  std::string media_type;
  std::string data_uri;
};
NUVRA_RECORD(InstalledPluginIconAsset, "InstalledPluginIconAsset",
             field("relativePath", &T::relative_path), field("localPath", &T::local_path),
             field("mediaType", &T::media_type), field("dataUri", &T::data_uri))

struct CodexPluginConfigEntry {
  std::string key;
  std::string name;
  std::string marketplace;
  bool enabled = false;
  friend bool operator==(const CodexPluginConfigEntry&, const CodexPluginConfigEntry&) = default;
};

struct ClaudeInstalledPluginRecord {
  std::string key;
  std::string name;
  std::string marketplace;
  std::string install_path;
  std::optional<std::string> scope;
  std::optional<std::string> version;
  std::optional<std::string> installed_at;
  std::optional<std::string> last_updated;
};

// Absent optional members are written as null.
struct CodexInstalledPluginProjection {
  std::string plugin_key;
  std::string plugin_name;
  std::string marketplace;
  bool enabled = false;
  std::optional<std::string> version;
  std::optional<std::string> cache_path;
  std::optional<InstalledPluginIconAsset> icon_asset;
  bool missing_cache = false;
  std::optional<PluginCompatibilityProjection> compatibility_projection;
  std::vector<std::string> warnings;
};
NUVRA_RECORD(CodexInstalledPluginProjection, "CodexInstalledPluginProjection",
             field("pluginKey", &T::plugin_key), field("pluginName", &T::plugin_name),
             field("marketplace", &T::marketplace), field("enabled", &T::enabled),
             field("version", &T::version), field("cachePath", &T::cache_path),
             field("iconAsset", &T::icon_asset), field("missingCache", &T::missing_cache),
             field("compatibilityProjection", &T::compatibility_projection),
             field("warnings", &T::warnings))

struct ClaudeInstalledPluginProjection {
  std::string plugin_key;
  std::string plugin_name;
  std::string marketplace;
  std::optional<std::string> scope;
  std::optional<std::string> version;
  std::optional<std::string> installed_at;
  std::optional<std::string> last_updated;
  std::optional<std::string> cache_path;
  std::optional<InstalledPluginIconAsset> icon_asset;
  bool missing_cache = false;
  std::optional<PluginCompatibilityProjection> compatibility_projection;
  std::vector<std::string> warnings;
};
NUVRA_RECORD(ClaudeInstalledPluginProjection, "ClaudeInstalledPluginProjection",
             field("pluginKey", &T::plugin_key), field("pluginName", &T::plugin_name),
             field("marketplace", &T::marketplace), field("scope", &T::scope),
             field("version", &T::version), field("installedAt", &T::installed_at),
             field("lastUpdated", &T::last_updated), field("cachePath", &T::cache_path),
             field("iconAsset", &T::icon_asset), field("missingCache", &T::missing_cache),
             field("compatibilityProjection", &T::compatibility_projection),
             field("warnings", &T::warnings))

struct ClaudeMarketplaceProjection {
  std::string marketplace;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_url;
  std::optional<std::string> source_repo;
  std::optional<std::string> install_location;
  std::optional<std::string> last_updated;
};
NUVRA_RECORD(ClaudeMarketplaceProjection, "ClaudeMarketplaceProjection",
             field("marketplace", &T::marketplace), field("sourceKind", &T::source_kind),
             field("sourceUrl", &T::source_url), field("sourceRepo", &T::source_repo),
             field("installLocation", &T::install_location), field("lastUpdated", &T::last_updated))

// The read-only reports of the two hosts' installed plugins.
struct CodexInstalledProjectionList {
  std::uint32_t schema_version = 1;
  std::string lifecycle_state = "read-only";
  std::vector<CodexInstalledPluginProjection> plugins;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};
NUVRA_RECORD(CodexInstalledProjectionList, "CodexInstalledProjectionList",
             field("schemaVersion", &T::schema_version),
             field("lifecycleState", &T::lifecycle_state), field("plugins", &T::plugins),
             field("warnings", &T::warnings), field("notes", &T::notes))

struct ClaudeInstalledProjectionList {
  std::uint32_t schema_version = 1;
  std::string lifecycle_state = "read-only";
  std::vector<ClaudeInstalledPluginProjection> plugins;
  std::vector<ClaudeMarketplaceProjection> marketplaces;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};
NUVRA_RECORD(ClaudeInstalledProjectionList, "ClaudeInstalledProjectionList",
             field("schemaVersion", &T::schema_version),
             field("lifecycleState", &T::lifecycle_state), field("plugins", &T::plugins),
             field("marketplaces", &T::marketplaces), field("warnings", &T::warnings),
             field("notes", &T::notes))

inline constexpr std::string_view kCodexCacheWarning =
    "Codex plugin cache directory was not found or did not contain plugin metadata.";
inline constexpr std::string_view kClaudeCacheWarning =
    "Claude plugin cache directory was not found or did not contain plugin metadata.";
inline constexpr std::uintmax_t kIconByteLimit = 131072;

// CODEX_HOME, else $HOME/.codex, else ".codex".
std::filesystem::path resolve_codex_home();
// CLAUDE_PLUGINS_HOME, else $CLAUDE_HOME/plugins, else <profile or ".">/.claude/plugins.
std::filesystem::path claude_plugins_dir();

// The "[plugins."key"]" tables of a Codex config.toml, sorted by key.
std::vector<CodexPluginConfigEntry> parse_codex_plugin_config(std::string_view toml);
// The records of a Claude Code installed_plugins.json, sorted by key then install path. What
// cannot be read (the whole text, a missing "plugins" object, an entry without "installPath")
// is a warning, not an error.
std::vector<ClaudeInstalledPluginRecord> parse_claude_installed_plugins(
    std::string_view json, std::vector<std::string>& warnings);
// The marketplaces of a known_marketplaces.json, sorted by name; a text that does not parse or
// is not an object is a warning.
std::vector<ClaudeMarketplaceProjection> parse_claude_known_marketplaces(
    std::string_view json, std::vector<std::string>& warnings);

// "data:{type};base64,..." of a file of at most 131,072 bytes; none otherwise.
std::optional<std::string> read_icon_data_uri(const std::filesystem::path& file,
                                              std::string_view media_type);
// The data URL of a resolved icon, none for none; the record's paths and type go with it.
std::optional<std::string> take_icon_data_url(std::optional<InstalledPluginIconAsset> icon);
// An icon asset as the icon choice sorts it.
struct PluginIconAssetKey {
  std::string_view kind;
  std::string_view media_type;
  std::string_view path;
};
// Media type first ("image/svg+xml", "image/png", any other), then the kind ("composer_icon",
// "logo", "icon", any other), then the path in byte order.
std::strong_ordering plugin_icon_order(const PluginIconAssetKey& a, const PluginIconAssetKey& b);
// The first readable SVG or PNG asset under "assets/" of a compatibility projection.
std::optional<InstalledPluginIconAsset> find_compat_icon_asset(
    const std::filesystem::path& folder, const boost::json::value& projection);

std::optional<std::filesystem::path> select_codex_plugin_cache_dir(
    const std::filesystem::path& cache_root);
std::optional<InstalledPluginIconAsset> read_codex_manifest_icon(
    const std::filesystem::path& plugin_folder);

CodexInstalledPluginProjection project_codex_installed_plugin(
    const std::filesystem::path& codex_home, const CodexPluginConfigEntry& entry);
ClaudeInstalledPluginProjection project_claude_installed_plugin(
    const std::filesystem::path& plugins_home, const ClaudeInstalledPluginRecord& record);

// An installed plugin of an outside agent tool: its key and its cached package folder.
struct LoadedPluginSource {
  std::string key;
  std::filesystem::path folder;
};
// The installed Claude Code plugin of that key (trimmed) and its cached package folder: "Claude
// plugin key is required", "read Claude plugin registry failed: ..." (a missing file too),
// "Claude plugin is not registered in installed_plugins.json", or the cache warning when its
// folder holds no ".claude-plugin/plugin.json".
Result<LoadedPluginSource> load_claude_plugin_source(std::string_view plugin_key);

// The Codex plugin of that key (trimmed) in config.toml and its newest cached package folder:
// "Codex plugin key is required", "read Codex plugin config failed: ..." (a missing file too),
// "Codex plugin is not registered in config.toml", or the cache warning when no cached folder
// holds a manifest.
Result<LoadedPluginSource> load_codex_plugin_source(std::string_view plugin_key);

// The registries read and every entry projected; a missing registry is a warning of the
// report, a registry that cannot be read fails it.
Result<CodexInstalledProjectionList> list_codex_installed_plugin_projections();
Result<ClaudeInstalledProjectionList> list_claude_installed_projections();

}  // namespace nuvra::domain::plugins
