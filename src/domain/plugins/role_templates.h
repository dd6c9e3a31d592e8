// Role templates that plugins bring: the summary row of a template, which plugin source an
// imported agent came from, and the templates hidden while their plugin cannot be used. The
// role template store and its Markdown importer belong to the company templates, which are not
// part of this build: they come in through `RoleTemplateStore`, whose built-in form refuses.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::storage {
class Statement;
}  // namespace nuvra::storage

namespace nuvra::domain::plugins {

struct RoleTemplateSummary {
  std::string id;
  std::string slug;
  std::string title;
  std::string summary;
  std::string source_kind;
  std::string source_ref;
  std::string status;
  std::string updated_at;
  std::optional<std::string> category;
  std::optional<std::string> source_version;
  // Filled by the listing, empty as read from a row.
  std::vector<std::string> tags;
  std::int64_t usage_count = 0;
  friend bool operator==(const RoleTemplateSummary&, const RoleTemplateSummary&) = default;
};

// The current row of a `role_templates` query by column name; a missing column or one of the
// wrong type fails with the column's name.
Result<RoleTemplateSummary> read_role_template_summary_row(const storage::Statement& row);

// A plugin's lifecycle state by plugin id; none when there is no readable lockfile.
using PluginLifecycleStates = std::optional<std::map<std::string, std::string>>;

// Whether a template of kind "plugin" with one of the three plugin reference schemes belongs to
// a plugin that is missing its lockfile or frozen, disabled or blocked.
bool plugin_template_unavailable(const RoleTemplateSummary& summary,
                                 const PluginLifecycleStates& plugins);

// The lockfile's states; a lockfile that cannot be read counts as none.
PluginLifecycleStates read_plugin_lifecycle_states();

// The list without the templates whose plugin is unavailable, in its order. The lockfile is
// read once, and only when some template comes from a plugin.
std::vector<RoleTemplateSummary> hide_unavailable_plugin_templates(
    std::vector<RoleTemplateSummary> summaries,
    const std::function<PluginLifecycleStates()>& read_states = read_plugin_lifecycle_states);

struct ImportedRoleTemplate {
  RoleTemplateSummary template_summary;
  bool created = false;
};

class RoleTemplateStore {
 public:
  virtual ~RoleTemplateStore() = default;
  // The local company's templates, newest first, at most `limit`.
  virtual Result<std::vector<RoleTemplateSummary>> list_role_templates(std::size_t limit) const;
  // Imports one agent's Markdown (front matter and body) under the given name as a role
  // template of kind "plugin" with the given source reference.
  virtual Result<ImportedRoleTemplate> import_role_template_markdown(
      std::string_view agent_markdown, std::string_view agent_name,
      std::string_view source_ref) const;
};
const RoleTemplateStore& unwired_role_template_store();

Result<ImportedRoleTemplate> import_plugin_agent_role_template(
    std::string_view agent_markdown, std::string_view agent_name, std::string_view source_ref,
    const RoleTemplateStore& store = unwired_role_template_store());

// The source reference of the newest template with exactly this slug.
Result<std::optional<std::string>> find_imported_agent_source(
    std::string_view slug, const RoleTemplateStore& store = unwired_role_template_store());

}  // namespace nuvra::domain::plugins
