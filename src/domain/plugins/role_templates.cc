#include "domain/plugins/role_templates.h"

#include <algorithm>
#include <array>

#include "domain/plugins/plugin_records.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"

namespace nuvra::domain::plugins {
namespace {

constexpr std::array<std::string_view, 3> kPluginSchemes = {"codex-plugin://", "claude-plugin://",
                                                            "nuvra-package://"};
constexpr std::array<std::string_view, 4> kUnavailableStates = {
    "frozen-during-update", "disabled", "blocked", "blocked-by-marketplace"};

Result<int> column_of(const storage::Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i)
    if (row.column_name(i) == name) return i;
  return fail("role template column missing: {}", name);
}

Result<std::string> text_column(const storage::Statement& row, std::string_view name) {
  NUVRA_TRY_LET(int i, column_of(row, name));
  if (row.column_type(i) != storage::ColumnType::kText)
    return fail("role template column {} is not text", name);
  return row.column_text(i);
}

Result<std::optional<std::string>> optional_text_column(const storage::Statement& row,
                                                        std::string_view name) {
  NUVRA_TRY_LET(int i, column_of(row, name));
  if (row.column_is_null(i)) return std::optional<std::string>();
  if (row.column_type(i) != storage::ColumnType::kText)
    return fail("role template column {} is not text", name);
  return std::optional<std::string>(row.column_text(i));
}

bool plugin_reference(std::string_view ref) {
  return std::any_of(kPluginSchemes.begin(), kPluginSchemes.end(),
                     [&](std::string_view scheme) { return ref.starts_with(scheme); });
}

}  // namespace

Result<RoleTemplateSummary> read_role_template_summary_row(const storage::Statement& row) {
  RoleTemplateSummary s;
  NUVRA_TRY_ASSIGN(s.id, text_column(row, "id"));
  NUVRA_TRY_ASSIGN(s.slug, text_column(row, "slug"));
  NUVRA_TRY_ASSIGN(s.title, text_column(row, "title"));
  NUVRA_TRY_ASSIGN(s.summary, text_column(row, "summary"));
  NUVRA_TRY_ASSIGN(s.source_kind, text_column(row, "source_kind"));
  NUVRA_TRY_ASSIGN(s.source_ref, text_column(row, "source_ref"));
  NUVRA_TRY_ASSIGN(s.status, text_column(row, "status"));
  NUVRA_TRY_ASSIGN(s.updated_at, text_column(row, "updated_at"));
  NUVRA_TRY_ASSIGN(s.category, optional_text_column(row, "category"));
  NUVRA_TRY_ASSIGN(s.source_version, optional_text_column(row, "source_version"));
  return s;
}

bool plugin_template_unavailable(const RoleTemplateSummary& summary,
                                 const PluginLifecycleStates& plugins) {
  if (summary.source_kind != "plugin" || !plugin_reference(summary.source_ref)) return false;
  if (!plugins) return true;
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
  if (!std::filesystem::exists(lockfile, ec)) return std::nullopt;
  auto records = load_plugin_lockfile_map();
  if (!records) return std::nullopt;
  std::map<std::string, std::string> states;
  for (const PluginInstalledRecord& r : *records) states.emplace(r.plugin_id, r.lifecycle_state);
  return states;
}

std::vector<RoleTemplateSummary> hide_unavailable_plugin_templates(
    std::vector<RoleTemplateSummary> summaries,
    const std::function<PluginLifecycleStates()>& read_states) {
  const bool any_plugin = std::any_of(summaries.begin(), summaries.end(),
                                      [](const auto& s) { return s.source_kind == "plugin"; });
  if (!any_plugin) return summaries;
  const PluginLifecycleStates states = read_states ? read_states() : std::nullopt;
  std::erase_if(summaries, [&](const RoleTemplateSummary& s) {
    return plugin_template_unavailable(s, states);
  });
  return summaries;
}

Result<std::vector<RoleTemplateSummary>> RoleTemplateStore::list_role_templates(std::size_t) const {
  return fail("role template store unavailable: the company templates are not part of this build");
}

Result<ImportedRoleTemplate> RoleTemplateStore::import_role_template_markdown(
    std::string_view, std::string_view, std::string_view) const {
  return fail("role template store unavailable: the company templates are not part of this build");
}

const RoleTemplateStore& unwired_role_template_store() {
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
  NUVRA_TRY_LET(std::vector<RoleTemplateSummary> templates, store.list_role_templates(10000));
  for (const RoleTemplateSummary& t : templates)
    if (t.slug == slug) return std::optional<std::string>(t.source_ref);
  return std::optional<std::string>();
}

}  // namespace nuvra::domain::plugins
