/*
 * Hides role templates whose plugin cannot be used, and carries template listing and importing
 * over to the company store. For hiding, the lifecycle states are read from the plugin lockfile
 * and each template's source reference is matched against the plugin ids, which carry the same
 * scheme prefixes. Having no states at all hides plugin templates, whereas a plugin merely absent
 * from the states does not. The store methods open the local company's scope anew on each call, so
 * the store object keeps no state and one shared instance serves as the default.
 */
#include "domain/plugins/role_templates.h"

#include <algorithm>
#include <array>

#include "domain/plugins/plugin_records.h"
#include "storage_plane/roots.h"

namespace nuvra::domain::plugins {
namespace {

constexpr std::array<std::string_view, 3> kPluginSchemes = {"codex-plugin://", "claude-plugin://",
                                                            "nuvra-package://"};
// States outside this list, such as "uninstalled", leave a plugin's templates visible.
constexpr std::array<std::string_view, 4> kUnavailableStates = {
    "frozen-during-update", "disabled", "blocked", "blocked-by-marketplace"};

bool plugin_reference(std::string_view ref) {
  return std::any_of(kPluginSchemes.begin(), kPluginSchemes.end(),
                     [&](std::string_view scheme) { return ref.starts_with(scheme); });
}

}  // namespace

bool plugin_template_unavailable(const RoleTemplateSummary& summary,
                                 const PluginLifecycleStates& plugins) {
  if (summary.source_kind != "plugin" || !plugin_reference(summary.source_ref)) return false;
  if (!plugins) return true;
  // A match in a usable state does not end the search, since a longer id may be a prefix of the
  // same reference too; one unavailable match is enough.
  for (const auto& [id, state] : *plugins) {
    // The id must be followed by "/": "codex-plugin://a" is not a reference into
    // "codex-plugin://a".
    if (!summary.source_ref.starts_with(id + "/")) continue;
    if (std::find(kUnavailableStates.begin(), kUnavailableStates.end(), state) !=
        kUnavailableStates.end())
      return true;
  }
  return false;
}

PluginLifecycleStates read_plugin_lifecycle_states() {
  std::error_code ec;
  const auto lockfile = storage_plane::state_dir() / "plugins" / "lockfile.json";
  // Missing file and empty map must stay distinct: nullopt hides plugin templates, an empty map
  // hides none. With the error code overload a failed lookup does not throw and also ends as
  // nullopt.
  if (!std::filesystem::exists(lockfile, ec)) return std::nullopt;
  auto records = load_plugin_lockfile_map();
  if (!records) return std::nullopt;
  std::map<std::string, std::string> states;
  for (const PluginInstalledRecord& r : *records) {
    // The temporary JSON value lives until the end of this statement, by which time emplace has
    // copied the characters. If an id occurs twice, the first record's state is kept.
    states.emplace(r.plugin_id, to_json_value(r.lifecycle_state).as_string().c_str());
  }
  return states;
}

std::vector<RoleTemplateSummary> hide_unavailable_plugin_templates(
    std::vector<RoleTemplateSummary> summaries,
    const std::function<PluginLifecycleStates()>& read_states) {
  const bool any_plugin = std::any_of(summaries.begin(), summaries.end(),
                                      [](const auto& s) { return s.source_kind == "plugin"; });
  if (!any_plugin) return summaries;
  // An empty function counts as having no states, just like an unreadable lockfile.
  const PluginLifecycleStates states = read_states ? read_states() : std::nullopt;
  std::erase_if(summaries, [&](const RoleTemplateSummary& s) {
    return plugin_template_unavailable(s, states);
  });
  return summaries;
}

Result<std::vector<RoleTemplateSummary>> RoleTemplateStore::list_role_templates(
    std::size_t limit) const {
  NUVRA_TRY_LET(company::LocalCompanyScope scope, company::open_local_company_scope());
  company::RoleTemplateListFilter filter;
  filter.tenant_id = scope.tenant_id;
  filter.limit = limit;
  return company::list_role_templates(scope.connection, filter);
}

Result<ImportedRoleTemplate> RoleTemplateStore::import_role_template_markdown(
    std::string_view agent_markdown, std::string_view agent_name,
    std::string_view source_ref) const {
  NUVRA_TRY_LET(company::LocalCompanyScope scope, company::open_local_company_scope());
  // The Markdown must parse by itself, before the given name is applied, so front matter without a
  // name is refused even though the caller supplies one.
  NUVRA_TRY_LET(company::RoleTemplateDocument draft,
                company::parse_role_template_markdown(agent_markdown, std::nullopt));
  // Replaces the front matter's name in the draft only; the Markdown is passed on unchanged.
  draft.name = std::string(agent_name);
  return company::import_role_template_markdown(scope, agent_markdown, draft,
                                                company::agency_agents_dir(), "plugin", source_ref);
}

const RoleTemplateStore& local_role_template_store() {
  // Built on the first call, with thread-safe initialisation, so it can serve as a default
  // argument whatever the order of static initialisation.
  static const RoleTemplateStore store;
  return store;
}

Result<ImportedRoleTemplate> import_plugin_agent_role_template(std::string_view agent_markdown,
                                                               std::string_view agent_name,
                                                               std::string_view source_ref,
                                                               const RoleTemplateStore& store) {
  return store.import_role_template_markdown(agent_markdown, agent_name, source_ref);
}

Result<std::optional<std::string>> find_imported_agent_source(std::string_view slug,
                                                              const RoleTemplateStore& store) {
  // The list comes newest first, so the first match is the newest. Templates beyond the 10000th
  // are not searched, and no match is an empty optional, not an error.
  NUVRA_TRY_LET(std::vector<RoleTemplateSummary> templates, store.list_role_templates(10000));
  for (const RoleTemplateSummary& t : templates)
    if (t.slug == slug) return std::optional<std::string>(t.source_ref);
  return std::optional<std::string>();
}

}  // namespace nuvra::domain::plugins
