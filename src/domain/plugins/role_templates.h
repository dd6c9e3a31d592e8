// Role templates that plugins bring: importing a plugin's agent as a template, which plugin
// source an imported agent came from, and the templates hidden while their plugin cannot be
// used. The templates themselves live in the company store (domain/company/role_templates.h);
// `RoleTemplateStore` is the seam over it, whose built-in form is that store on the local
// company.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/role_templates.h"
#include "utils/error.h"

namespace nuvra::domain::plugins {

using company::read_role_template_summary_row;
using company::RoleTemplateSummary;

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

using company::ImportedRoleTemplate;

class RoleTemplateStore {
 public:
  virtual ~RoleTemplateStore() = default;
  // The local company's templates, newest first, at most `limit`; the scope's error as it came.
  virtual Result<std::vector<RoleTemplateSummary>> list_role_templates(std::size_t limit) const;
  // Imports one agent's Markdown (front matter and body) under the given name as a role
  // template of kind "plugin" with the given source reference, its copy in agency_agents_dir.
  virtual Result<ImportedRoleTemplate> import_role_template_markdown(
      std::string_view agent_markdown, std::string_view agent_name,
      std::string_view source_ref) const;
};
const RoleTemplateStore& local_role_template_store();

Result<ImportedRoleTemplate> import_plugin_agent_role_template(
    std::string_view agent_markdown, std::string_view agent_name, std::string_view source_ref,
    const RoleTemplateStore& store = local_role_template_store());

// The source reference of the newest template with exactly this slug.
Result<std::optional<std::string>> find_imported_agent_source(
    std::string_view slug, const RoleTemplateStore& store = local_role_template_store());

}  // namespace nuvra::domain::plugins
