// The compatibility projection: the metadata-only picture of a plugin package written for
// another agent product (or this system's own format) with what each item would become here and
// its review state. Keys the records do not define are skipped; every key is written, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// Declares the records that make up one projection and, beside each, the table that drives its
// JSON form. The outer record holds one package, eight lists of item records and one list of plain
// strings. Reading fills the structs through these tables, and writing and hashing go back through
// them, so the order inside a NUVRA_RECORD call fixes both the text and the digest. The source
// dialect is a closed set, while states, targets, kinds and formats are free strings that these
// records do not check against a list.
enum class PluginCompatibilitySourceDialect : std::uint8_t {
  kNuvraPlugin,
  kCodexPlugin,
  kClaudeCodePlugin,
  kAgentPlugins
};
// These texts are the stored form. Any other text is refused with an error that lists the accepted
// ones in this order, so changing one makes stored records unreadable and changes digests.
NUVRA_STRING_ENUM(PluginCompatibilitySourceDialect, "PluginCompatibilitySourceDialect",
                  value(PluginCompatibilitySourceDialect::kNuvraPlugin, "nuvra_plugin"),
                  value(PluginCompatibilitySourceDialect::kCodexPlugin, "codex_plugin"),
                  value(PluginCompatibilitySourceDialect::kClaudeCodePlugin, "claude_code_plugin"),
                  value(PluginCompatibilitySourceDialect::kAgentPlugins, "agent_plugins"))

// Also read as an array of its values: the eleven texts are needed, the two lists may be left off.
struct PluginCompatibilityPackageProjection {
  // The one text the object form must carry. An empty string is accepted, but null or a missing
  // key is refused.
  std::string name;
  // For an optional text, a missing key and an explicit null both read as no value and are written
  // back as null, so the two inputs give the same digest.
  std::optional<std::string> version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> long_description;
  std::optional<std::string> developer_name;
  std::optional<std::string> category;
  std::optional<std::string> website_url;
  std::optional<std::string> brand_color;
  std::optional<std::string> composer_icon;
  std::optional<std::string> logo;
  // A list rather than an optional: a missing key gives an empty list, but null is refused.
  std::vector<std::string> capabilities;
  std::vector<std::string> default_prompts;
  // Compares the members of the struct, not the table. A member added to the struct but not to the
  // table would count here yet be absent from the text and the digest.
  friend bool operator==(const PluginCompatibilityPackageProjection&,
                         const PluginCompatibilityPackageProjection&) = default;
};
// Position matters as well as name, because the array form is matched by place: name is element 0,
// capabilities 11 and defaultPrompts 12. Eleven elements are enough since the last two are
// defaulted, while ten are refused. Inserting a field in the middle would shift the meaning of
// arrays already written.
NUVRA_RECORD(PluginCompatibilityPackageProjection, "PluginCompatibilityPackageProjection",
             field("name", &T::name), field("version", &T::version),
             field("displayName", &T::display_name), field("description", &T::description),
             field("longDescription", &T::long_description),
             field("developerName", &T::developer_name), field("category", &T::category),
             field("websiteUrl", &T::website_url), field("brandColor", &T::brand_color),
             field("composerIcon", &T::composer_icon), field("logo", &T::logo),
             field("capabilities", &T::capabilities).defaulted(),
             field("defaultPrompts", &T::default_prompts).defaulted())

struct PluginCompatibilityDocumentationProjection {
  std::string id;
  std::optional<std::string> title;
  std::string relative_path;
  std::optional<std::string> summary;
  // Carried as plain text; this record neither computes it nor checks its format.
  std::string digest;
  std::string projected_target;
  std::string state;
  friend bool operator==(const PluginCompatibilityDocumentationProjection&,
                         const PluginCompatibilityDocumentationProjection&) = default;
};
// Nothing here is defaulted, so an object must carry the five plain strings; title and summary may
// be left out because they are optional.
NUVRA_RECORD(PluginCompatibilityDocumentationProjection,
             "PluginCompatibilityDocumentationProjection", field("id", &T::id),
             field("title", &T::title), field("relativePath", &T::relative_path),
             field("summary", &T::summary), field("digest", &T::digest),
             field("projectedTarget", &T::projected_target), field("state", &T::state))

struct PluginCompatibilityAssetProjection {
  // No member is optional or defaulted, so all six texts are required, and the record has no id of
  // its own.
  std::string relative_path;
  std::string asset_kind;
  std::string media_type;
  std::string digest;
  std::string projected_target;
  std::string state;
  friend bool operator==(const PluginCompatibilityAssetProjection&,
                         const PluginCompatibilityAssetProjection&) = default;
};
NUVRA_RECORD(PluginCompatibilityAssetProjection, "PluginCompatibilityAssetProjection",
             field("relativePath", &T::relative_path), field("assetKind", &T::asset_kind),
             field("mediaType", &T::media_type), field("digest", &T::digest),
             field("projectedTarget", &T::projected_target), field("state", &T::state))

struct PluginCompatibilitySkillProjection {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string relative_path;
  std::string digest;
  std::string projected_target;
  std::string state;
  friend bool operator==(const PluginCompatibilitySkillProjection&,
                         const PluginCompatibilitySkillProjection&) = default;
};
// The array form needs all seven places, with null standing in for an absent description; six
// elements are refused even though the object form may omit that key.
NUVRA_RECORD(PluginCompatibilitySkillProjection, "PluginCompatibilitySkillProjection",
             field("id", &T::id), field("name", &T::name), field("description", &T::description),
             field("relativePath", &T::relative_path), field("digest", &T::digest),
             field("projectedTarget", &T::projected_target), field("state", &T::state))

struct PluginCompatibilityCommandProjection {
  std::string id;
  std::string relative_path;
  std::string source_format;
  std::optional<std::string> description;
  // The false initialisers serve records built in code. The table does not default these flags, so
  // JSON without one of them is refused instead of being read as false.
  bool has_prompt = false;
  // Read separately from the description text, and nothing in this record makes the two agree;
  // whoever builds the record must set both.
  bool has_description = false;
  bool has_template_includes = false;
  std::string projected_target;
  std::string state;
  friend bool operator==(const PluginCompatibilityCommandProjection&,
                         const PluginCompatibilityCommandProjection&) = default;
};
NUVRA_RECORD(PluginCompatibilityCommandProjection, "PluginCompatibilityCommandProjection",
             field("id", &T::id), field("relativePath", &T::relative_path),
             field("sourceFormat", &T::source_format), field("description", &T::description),
             field("hasPrompt", &T::has_prompt), field("hasDescription", &T::has_description),
             field("hasTemplateIncludes", &T::has_template_includes),
             field("projectedTarget", &T::projected_target), field("state", &T::state))

struct PluginCompatibilityAgentProjection {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string relative_path;
  std::string source_format;
  std::string digest;
  // Like the flags of a command, this must be present in JSON although the struct starts it at
  // false.
  bool has_template_includes = false;
  std::string projected_target;
  std::string state;
  friend bool operator==(const PluginCompatibilityAgentProjection&,
                         const PluginCompatibilityAgentProjection&) = default;
};
NUVRA_RECORD(PluginCompatibilityAgentProjection, "PluginCompatibilityAgentProjection",
             field("id", &T::id), field("name", &T::name), field("description", &T::description),
             field("relativePath", &T::relative_path), field("sourceFormat", &T::source_format),
             field("digest", &T::digest), field("hasTemplateIncludes", &T::has_template_includes),
             field("projectedTarget", &T::projected_target), field("state", &T::state))

struct PluginCompatibilityHookProjection {
  std::string event;
  std::optional<std::string> matcher;
  // The record keeps only this text about the script, with no path or digest to find the file by.
  std::string script_summary;
  std::string risk;
  std::string state;
  friend bool operator==(const PluginCompatibilityHookProjection&,
                         const PluginCompatibilityHookProjection&) = default;
};
// Only matcher may be absent; it is then written as null. An object without risk or state is
// refused.
NUVRA_RECORD(PluginCompatibilityHookProjection, "PluginCompatibilityHookProjection",
             field("event", &T::event), field("matcher", &T::matcher),
             field("scriptSummary", &T::script_summary), field("risk", &T::risk),
             field("state", &T::state))

struct PluginCompatibilityMcpServerProjection {
  std::string server_id;
  std::string transport_kind;
  // This flag and the next are stored beside the command and url texts and not derived from them,
  // so code that changes one of the texts must also update its flag.
  bool has_command = false;
  bool has_url = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  // Holds keys only; the record has no member for the values that belong to them.
  std::vector<std::string> env_keys;
  std::string relative_path;
  std::string projected_target;
  std::string state;
  friend bool operator==(const PluginCompatibilityMcpServerProjection&,
                         const PluginCompatibilityMcpServerProjection&) = default;
};
// args and envKeys are defaulted in the middle of the table, so an object may omit them and they
// are written as empty lists in their place. Required fields follow them, so the array form cannot
// be cut short there.
NUVRA_RECORD(PluginCompatibilityMcpServerProjection, "PluginCompatibilityMcpServerProjection",
             field("serverId", &T::server_id), field("transportKind", &T::transport_kind),
             field("hasCommand", &T::has_command), field("hasUrl", &T::has_url),
             field("command", &T::command), field("args", &T::args).defaulted(),
             field("cwd", &T::cwd), field("url", &T::url),
             field("envKeys", &T::env_keys).defaulted(),
             field("relativePath", &T::relative_path),
             field("projectedTarget", &T::projected_target), field("state", &T::state))

struct PluginCompatibilityAppDependencyProjection {
  std::string app_key;
  std::optional<std::string> connector_id;
  // True is only the starting value for records built in code. JSON must state it, and an object
  // without the key fails with "missing field `required`".
  bool required = true;
  std::string relative_path;
  std::string projected_target;
  std::string state;
  friend bool operator==(const PluginCompatibilityAppDependencyProjection&,
                         const PluginCompatibilityAppDependencyProjection&) = default;
};
NUVRA_RECORD(PluginCompatibilityAppDependencyProjection,
             "PluginCompatibilityAppDependencyProjection", field("appKey", &T::app_key),
             field("connectorId", &T::connector_id), field("required", &T::required),
             field("relativePath", &T::relative_path),
             field("projectedTarget", &T::projected_target), field("state", &T::state))

struct PluginCompatibilityProjection {
  // A starting value for code only; JSON without sourceDialect is refused, not read as this
  // dialect.
  PluginCompatibilitySourceDialect source_dialect = PluginCompatibilitySourceDialect::kNuvraPlugin;
  PluginCompatibilityPackageProjection package;
  // This list and those below may be missing from the input and then read as empty, but a null in
  // their place is an error.
  std::vector<PluginCompatibilityDocumentationProjection> documentation;
  std::vector<PluginCompatibilityAssetProjection> assets;
  std::vector<PluginCompatibilitySkillProjection> skills;
  std::vector<PluginCompatibilityCommandProjection> commands;
  std::vector<PluginCompatibilityAgentProjection> agents;
  std::vector<PluginCompatibilityMcpServerProjection> mcp_servers;
  std::vector<PluginCompatibilityAppDependencyProjection> app_dependencies;
  std::vector<PluginCompatibilityHookProjection> hooks;
  std::vector<std::string> blocked_runtime_rights;
  friend bool operator==(const PluginCompatibilityProjection&,
                         const PluginCompatibilityProjection&) = default;
};
// Each key is written in this order whatever order the input used, and empty lists are written as
// []. Adding, renaming or moving a field therefore changes the digest of every projection, even
// one that leaves the new field empty.
NUVRA_RECORD(PluginCompatibilityProjection, "PluginCompatibilityProjection",
             field("sourceDialect", &T::source_dialect), field("package", &T::package),
             field("documentation", &T::documentation).defaulted(),
             field("assets", &T::assets).defaulted(), field("skills", &T::skills).defaulted(),
             field("commands", &T::commands).defaulted(), field("agents", &T::agents).defaulted(),
             field("mcpServers", &T::mcp_servers).defaulted(),
             field("appDependencies", &T::app_dependencies).defaulted(),
             field("hooks", &T::hooks).defaulted(),
             field("blockedRuntimeRights", &T::blocked_runtime_rights).defaulted())

// A projection as the readers build it or a record stores it; the error is the reader's text.
Result<PluginCompatibilityProjection> read_plugin_compatibility_projection(
    const boost::json::value& value);

// "sha256:" and the lower-case hex SHA-256 of the projection's compact text.
std::string plugin_compatibility_projection_digest(const PluginCompatibilityProjection& projection);

}  // namespace nuvra::domain::plugins
