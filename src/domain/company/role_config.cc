// Role runtime and asset configuration.
#include "domain/company/role_config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/project_service.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Stores, reads and resolves two sub-documents of a role's config_json, "runtimeConfig" and
// "assetsConfig". The upserts check the role's tenant, trim and validate the input, merge it into
// the stored JSON through merge_role_config, read the role back as a view and record an audit
// event. The getters return the stored view, and the resolvers fill its gaps with paths derived
// from a project's workspace, without storing them. The adapter table lets a runtime be stored as
// a family and backend pair and shown again with its adapter type.
struct AdapterRow {
  RuntimeAdapter adapter;
  // Rows with fewer than four aliases leave the remaining slots as empty views, which the lookup
  // skips.
  std::array<std::string_view, 4> aliases;
};

// A scan returns the first row that matches, so a pair, type or alias shared by two rows would
// hide the later one. The nuvra_runtime row must stay first because nuvra_runtime_row() picks it
// by index.
constexpr std::array<AdapterRow, 8> kAdapters = {{
    {{"nuvra_runtime", "nuvra-runtime", "nuvra_native", "Nuvra Runtime"},
     {"nuvra", "nuvra-runtime", "nuvra_native", "nuvra-native"}},
    {{"openclaw_gateway", "gateway", "openclaw_gateway", "OpenClaw Gateway"}, {"gateway"}},
    {{"claude_local", "local", "claude", "Claude Code CLI"}, {"claude", "claude-code"}},
    {{"codex_local", "local", "codex", "Codex CLI"}, {"codex"}},
    {{"gemini_local", "local", "gemini", "Gemini CLI"}, {"gemini"}},
    {{"hermes_local", "local", "hermes", "Hermes Agent"}, {"hermes", "hermes-agent"}},
    {{"pi_local", "local", "pi", "Pi CLI"}, {"pi", "pi-coding-agent"}},
    {{"opencode_local", "local", "opencode", "opencode CLI"}, {"opencode"}},
}};

const RuntimeAdapter& nuvra_runtime_row() { return kAdapters[0].adapter; }

// A null object, a missing key and a value of another JSON type all give nullopt, so callers can
// pass the result of sub_object without testing it.
std::optional<std::string> string_member(const bj::object* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const bj::value* v = object->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The pointer aims into role.config_json, so it is valid only while that role lives and its config
// is not changed.
const bj::object* sub_object(const CompanyRole& role, std::string_view key) {
  const bj::object* config = role.config_json.if_object();
  if (config == nullptr) return nullptr;
  const bj::value* sub = config->if_contains(key);
  return sub ? sub->if_object() : nullptr;
}

// Trimming here as well as in the upserts means a direct caller of the write functions gets the
// same stored form: " m1 " becomes "m1", and "  " erases the key. Erasing a key that is not there
// does nothing.
void set_or_remove(bj::object& object, std::string_view key, const std::optional<std::string>& v) {
  if (v && !is_blank(*v)) {
    object[key] = trim(*v);
  } else {
    object.erase(key);
  }
}

// An absent path passes, since leaving a setting out is allowed. The absolute test comes first, so
// a relative path that is also too long gets the not_absolute message.
Status check_path(const std::optional<std::string>& path, std::string_view not_absolute,
                  std::string_view too_long) {
  if (!path) return ok();
  if (!is_absolute_config_path(*path)) return fail(std::string(not_absolute));
  // The limit counts characters and not bytes, so a path of 2000 three-byte characters is still
  // accepted.
  if (char_count(*path) > 2000) return fail(std::string(too_long));
  return ok();
}

// Reads the role, merges `change` into the named sub-document and stores the whole config.
template <class Change>
Status merge_role_config(storage::Connection& connection, std::string_view role_id,
                         std::string_view key, std::string_view not_object, std::string_view failed,
                         std::string_view acting_user_id, Change change) {
  // The whole config is loaded because the UPDATE below rewrites the full column; keys that
  // `change` does not touch survive only by being read here and written back.
  NUVRA_TRY_LET(CompanyRole role, get_company_role(connection, role_id));
  bj::object* config = role.config_json.if_object();
  if (config == nullptr) return fail("Role config is not an object");
  // Only a missing key gets a new empty object. A key that is present with another type, null
  // included, is left alone and refused below, so its value is not overwritten.
  if (config->if_contains(key) == nullptr) (*config)[key] = bj::object();
  // The reference is taken after the possible insertion, because adding a key can move the
  // object's elements and leave earlier references dangling.
  bj::value& sub = (*config)[key];
  bj::object* object = sub.if_object();
  if (object == nullptr) return fail(std::string(not_object));
  // One timestamp serves both the "updatedAt" that `change` puts in the JSON and the row's
  // updated_at column, so the two agree.
  const std::string now = now_rfc3339();
  change(*object, now);
  // The lambda gives the NUVRA_TRY steps their own scope to return from. A prepare, bind or run
  // error lands in `stored` and gets the caller's prefix below, instead of leaving the function
  // without it.
  Status stored = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare("UPDATE company_roles SET config_json = ?2, "
                                             "updated_by = ?3, updated_at = ?4 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, role_id));
    // `change` edited role.config_json in place through `object`, so this writes the merged
    // document.
    NUVRA_TRY(s.bind_text(2, json::write(role.config_json)));
    NUVRA_TRY(s.bind_text(3, acting_user_id));
    NUVRA_TRY(s.bind_text(4, now));
    return s.run();
  }();
  if (!stored) return fail("{}{}", failed, stored.error());
  return ok();
}

// Opens the repository, reads the role and checks that its company is the tenant's.
struct RoleInTenant {
  // The repository travels with the role so that the caller goes on with the same connection and
  // tenant context that passed the check.
  CompanyRepository repository;
  CompanyRole role;
};
Result<RoleInTenant> open_role(std::string_view role_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, role_id));
  // Only success matters here, so the company itself is dropped. The check needs the role first,
  // because the company id comes from the role's row.
  NUVRA_TRY(get_tenant_company(repository, role.company_id));
  return RoleInTenant{std::move(repository), std::move(role)};
}

}  // namespace

// A known pair beats the type: "bogus" with local/codex gives codex_local. An unknown or
// incomplete pair falls back to the type, so "pi" with local/nope gives pi_local. With no usable
// type left the result is nullopt.
std::optional<RuntimeAdapter> resolve_runtime_adapter(
    const std::optional<std::string>& adapter_type,
    const std::optional<std::string>& runtime_family,
    const std::optional<std::string>& runtime_backend) {
  const auto type = trimmed_non_blank_owned(adapter_type);
  const auto family = trimmed_non_blank_owned(runtime_family);
  const auto backend = trimmed_non_blank_owned(runtime_backend);
  if (family && backend) {
    // This test must run before the table scan, which would otherwise return the openclaw_gateway
    // row. It makes a stored gateway pair resolve to nuvra_runtime.
    if (*family == "gateway" && *backend == "openclaw_gateway") return nuvra_runtime_row();
    for (const AdapterRow& row : kAdapters) {
      if (row.adapter.runtime_family == *family && row.adapter.runtime_backend == *backend) {
        return row.adapter;
      }
    }
  }
  if (!type) return std::nullopt;
  std::string_view name = *type;
  // The same redirect for names. It has to precede the loop, where "openclaw_gateway" would match
  // a row's type and "gateway" one of its aliases.
  if (name == "openclaw_gateway" || name == "openclaw" || name == "gateway") name = "nuvra_runtime";
  for (const AdapterRow& row : kAdapters) {
    // Matching is exact and case-sensitive, so "claude-code" finds claude_local through its alias
    // while "Claude" finds nothing.
    if (row.adapter.adapter_type == name) return row.adapter;
    for (std::string_view alias : row.aliases) {
      if (!alias.empty() && alias == name) return row.adapter;
    }
  }
  return std::nullopt;
}

// Accepts the union of both rule sets, so a path meant for a Windows machine passes on a POSIX one
// and the other way round.
bool is_absolute_config_path(std::string_view path) {
  if (fs::path(std::string(path)).is_absolute()) return true;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // The separator after the colon is required: "D:/work" passes, but "D:work" is relative to the
  // drive's current directory and "C:" is too short. The cast to unsigned char is needed because
  // std::isalpha is undefined for negative char values, which UTF-8 bytes can produce.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      sep(path[2])) {
    return true;
  }
  // UNC shares and device or verbatim prefixes.
  return path.size() >= 2 && sep(path[0]) && sep(path[1]);
}

// Never fails: a setting that is missing or has the wrong type is left at its default, so a
// damaged config can still be displayed.
RoleRuntimeConfig role_runtime_config_view(const CompanyRole& role) {
  RoleRuntimeConfig view;
  view.role_id = role.id;
  const bj::object* runtime = sub_object(role, "runtimeConfig");
  if (runtime == nullptr) return view;
  if (const bj::value* v = runtime->if_contains("schemaVersion")) {
    // A negative number is ignored and leaves the struct's default of 1 in place.
    if (v->is_int64() && v->as_int64() >= 0) view.schema_version = v->as_int64();
    if (v->is_uint64()) view.schema_version = static_cast<std::int64_t>(v->as_uint64());
  }
  view.adapter_type = string_member(runtime, "adapterType");
  view.runtime_family = string_member(runtime, "runtimeFamily");
  view.runtime_backend = string_member(runtime, "runtimeBackend");
  // Normalises all three fields to the matching row. A stored local/claude pair without an adapter
  // type therefore reads as claude_local. When nothing matches, the stored strings are shown as
  // they are.
  if (auto row =
          resolve_runtime_adapter(view.adapter_type, view.runtime_family, view.runtime_backend)) {
    view.adapter_type = std::string(row->adapter_type);
    view.runtime_family = std::string(row->runtime_family);
    view.runtime_backend = std::string(row->runtime_backend);
  }
  view.working_directory = string_member(runtime, "workingDirectory");
  view.instructions_file_path = string_member(runtime, "instructionsFilePath");
  view.model = string_member(runtime, "model");
  view.thinking_effort = string_member(runtime, "thinkingEffort");
  view.command = string_member(runtime, "command");
  view.updated_at = string_member(runtime, "updatedAt");
  return view;
}

// Needs no early return when the sub-document is missing, because string_member accepts a null
// object and each path then stays empty.
RoleAssetConfig role_asset_config_view(const CompanyRole& role) {
  RoleAssetConfig view;
  view.role_id = role.id;
  const bj::object* assets = sub_object(role, "assetsConfig");
  view.agents_md_path = string_member(assets, "agentsMdPath");
  view.heartbeat_md_path = string_member(assets, "heartbeatMdPath");
  view.tools_md_path = string_member(assets, "toolsMdPath");
  view.memory_path = string_member(assets, "memoryPath");
  view.updated_at = string_member(assets, "updatedAt");
  return view;
}

// Does no validation of its own beyond blank handling; path, length and adapter checks belong to
// upsert_role_runtime_config, which calls this last.
Result<RoleRuntimeConfig> write_role_runtime_config(storage::Connection& connection,
                                                    std::string_view role_id,
                                                    const RoleRuntimeSettings& settings,
                                                    std::string_view acting_user_id) {
  NUVRA_TRY(merge_role_config(
      connection, role_id, "runtimeConfig", "Role runtime config is not an object",
      "Failed to update role runtime config: ", acting_user_id,
      [&](bj::object& runtime, const std::string& now) {
        // The two branches keep the forms exclusive: after a write the sub-document holds an
        // adapter type or family and backend keys, not both. Otherwise a stale type could sit
        // beside a newer pair.
        if (!settings.runtime_family && !settings.runtime_backend) {
          runtime.erase("runtimeFamily");
          runtime.erase("runtimeBackend");
          set_or_remove(runtime, "adapterType", settings.adapter_type);
        } else {
          runtime.erase("adapterType");
          set_or_remove(runtime, "runtimeFamily", settings.runtime_family);
          set_or_remove(runtime, "runtimeBackend", settings.runtime_backend);
        }
        runtime["schemaVersion"] = 1;
        set_or_remove(runtime, "workingDirectory", settings.working_directory);
        set_or_remove(runtime, "instructionsFilePath", settings.instructions_file_path);
        set_or_remove(runtime, "model", settings.model);
        set_or_remove(runtime, "thinkingEffort", settings.thinking_effort);
        set_or_remove(runtime, "command", settings.command);
        runtime["updatedAt"] = now;
      }));
  // Reading the row again makes the returned view show what was stored, with the adapter fields
  // resolved.
  NUVRA_TRY_LET(CompanyRole role, get_company_role(connection, role_id));
  return role_runtime_config_view(role);
}

// A path missing from `paths` removes its stored key, so callers pass the full set and not just
// the changed ones.
Result<RoleAssetConfig> write_role_asset_config(storage::Connection& connection,
                                                std::string_view role_id,
                                                const RoleAssetPaths& paths,
                                                std::string_view acting_user_id) {
  NUVRA_TRY(merge_role_config(connection, role_id, "assetsConfig",
                              "Role asset config is not an object",
                              "Failed to update role asset config: ", acting_user_id,
                              [&](bj::object& assets, const std::string& now) {
                                set_or_remove(assets, "agentsMdPath", paths.agents_md_path);
                                set_or_remove(assets, "heartbeatMdPath", paths.heartbeat_md_path);
                                set_or_remove(assets, "toolsMdPath", paths.tools_md_path);
                                set_or_remove(assets, "memoryPath", paths.memory_path);
                                assets["updatedAt"] = now;
                              }));
  NUVRA_TRY_LET(CompanyRole role, get_company_role(connection, role_id));
  return role_asset_config_view(role);
}

// A missing or blank project id is a normal case and gives an empty optional, not an error. An
// unknown project, one outside the tenant or one of another company is an error.
Result<std::optional<RoleFilePaths>> derive_role_workspace_defaults(
    CompanyRepository& repository, const CompanyRole& role,
    const std::optional<std::string>& project_id) {
  const auto id = trimmed_non_blank_owned(project_id);
  if (!id) return std::optional<RoleFilePaths>();
  NUVRA_TRY_LET(Project project, get_active_project(repository.connection, *id));
  // The tenant check on the project stands apart from the company comparison below, since the
  // caller may not have checked the role's company yet, as in plan_role_memory_file.
  NUVRA_TRY(get_tenant_company(repository, project.company_id));
  if (project.company_id != role.company_id) return fail("项目与角色不属于同一个组织");
  return role_file_paths(project.workspace_root, role.slug);
}

// All checks run before the write and the first failure returns, so a refused input leaves the
// stored config untouched. Because the write sets or removes each setting, the input replaces the
// previous settings as a whole.
Result<RoleRuntimeConfig> upsert_role_runtime_config(const OpcRoleRuntimeConfigUpsertInput& input) {
  NUVRA_TRY_LET(RoleInTenant opened, open_role(input.role_id));
  const auto adapter_type = trimmed_non_blank_owned(input.adapter_type);
  const auto family = trimmed_non_blank_owned(input.runtime_family);
  const auto backend = trimmed_non_blank_owned(input.runtime_backend);
  RoleRuntimeSettings settings;
  // With none of the three given, the settings stay empty and the write removes the stored
  // adapter. A family alone, such as "local" without backend or type, enters the branch, resolves
  // to nothing and is refused.
  if (adapter_type || family || backend) {
    // The resolved pair is stored, never the adapter type it came from.
    const std::optional<RuntimeAdapter> adapter =
        resolve_runtime_adapter(adapter_type, family, backend);
    if (!adapter) return fail("不支持的角色适配器类型");
    settings.runtime_family = std::string(adapter->runtime_family);
    settings.runtime_backend = std::string(adapter->runtime_backend);
  }
  // Trimming comes before the checks, so surrounding spaces do not count towards the limits and a
  // blank value is treated as absent.
  settings.working_directory = trimmed_non_blank_owned(input.working_directory);
  NUVRA_TRY(check_path(settings.working_directory, "工作目录必须是绝对路径", "工作目录路径过长"));
  settings.instructions_file_path = trimmed_non_blank_owned(input.instructions_file_path);
  NUVRA_TRY(check_path(settings.instructions_file_path, "指令文件必须是绝对路径",
                       "指令文件路径过长"));
  settings.model = trimmed_non_blank_owned(input.model);
  if (settings.model && char_count(*settings.model) > 160) return fail("模型标识过长");
  settings.thinking_effort = trimmed_non_blank_owned(input.thinking_effort);
  if (settings.thinking_effort) {
    constexpr std::array<std::string_view, 5> kEfforts = {"minimal", "low", "medium", "high",
                                                          "max"};
    // The comparison is exact, so " high " passes after trimming while "High" is refused.
    if (std::find(kEfforts.begin(), kEfforts.end(), *settings.thinking_effort) == kEfforts.end()) {
      return fail("不支持的思考强度");
    }
  }
  settings.command = trimmed_non_blank_owned(input.command);
  if (settings.command && char_count(*settings.command) > 2000) return fail("命令配置过长");
  CompanyRepository& repository = opened.repository;
  // The acting user is the repository's owner, and the role is addressed by the id read from the
  // database.
  NUVRA_TRY_LET(RoleRuntimeConfig view,
                write_role_runtime_config(repository.connection, opened.role.id, settings,
                                          repository.context.owner_user_id));
  // Runs after the write has succeeded, so refused or failed updates record no event. The details
  // name the role but not the new settings.
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "company_role.runtime_config_updated",
                           .scope_kind = "company_role",
                           .scope_id = opened.role.id,
                           .company_id = opened.role.company_id,
                           .details = bj::object{{"companyRoleId", input.role_id}}}));
  return view;
}

// Follows the same order as the runtime upsert: tenant check, trim and validate each path, write,
// then audit. Omitting a path clears it.
Result<RoleAssetConfig> upsert_role_asset_config(const OpcRoleAssetConfigUpsertInput& input) {
  NUVRA_TRY_LET(RoleInTenant opened, open_role(input.role_id));
  RoleAssetPaths paths;
  paths.agents_md_path = trimmed_non_blank_owned(input.agents_md_path);
  NUVRA_TRY(check_path(paths.agents_md_path, "代理指令文件必须是绝对路径", "代理指令文件路径过长"));
  paths.heartbeat_md_path = trimmed_non_blank_owned(input.heartbeat_md_path);
  NUVRA_TRY(check_path(paths.heartbeat_md_path, "HEARTBEAT 文件必须是绝对路径",
                       "HEARTBEAT 文件路径过长"));
  paths.tools_md_path = trimmed_non_blank_owned(input.tools_md_path);
  NUVRA_TRY(check_path(paths.tools_md_path, "TOOLS 文件必须是绝对路径", "TOOLS 文件路径过长"));
  paths.memory_path = trimmed_non_blank_owned(input.memory_path);
  NUVRA_TRY(check_path(paths.memory_path, "记忆目录必须是绝对路径", "记忆目录路径过长"));
  CompanyRepository& repository = opened.repository;
  NUVRA_TRY_LET(RoleAssetConfig view,
                write_role_asset_config(repository.connection, opened.role.id, paths,
                                        repository.context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "company_role.asset_config_updated",
                           .scope_kind = "company_role",
                           .scope_id = opened.role.id,
                           .company_id = opened.role.company_id,
                           .details = bj::object{{"companyRoleId", input.role_id}}}));
  return view;
}

// Goes through open_role so that a role of another tenant's company gives an error instead of its
// config.
Result<RoleRuntimeConfig> get_role_runtime_config(std::string_view role_id) {
  NUVRA_TRY_LET(RoleInTenant opened, open_role(role_id));
  return role_runtime_config_view(opened.role);
}

Result<RoleAssetConfig> get_role_asset_config(std::string_view role_id) {
  NUVRA_TRY_LET(RoleInTenant opened, open_role(role_id));
  return role_asset_config_view(opened.role);
}

// Stored values win and the defaults fill only the gaps. The filled view is returned without being
// saved, so a later change of the project's workspace shows up in the next call.
Result<RoleRuntimeConfig> resolve_role_runtime_config(
    std::string_view role_id, const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(RoleInTenant opened, open_role(role_id));
  RoleRuntimeConfig view = role_runtime_config_view(opened.role);
  NUVRA_TRY_LET(std::optional<RoleFilePaths> defaults,
                derive_role_workspace_defaults(opened.repository, opened.role, project_id));
  if (defaults) {
    if (!view.working_directory) view.working_directory = defaults->role_dir.string();
    // The default instructions file is the role's AGENTS.md, the same path that
    // resolve_role_asset_config uses for agents_md_path.
    if (!view.instructions_file_path) view.instructions_file_path = defaults->agents_md.string();
  }
  return view;
}

// Each path is filled on its own, so a role with only a stored tools path keeps it and takes the
// other three from the project.
Result<RoleAssetConfig> resolve_role_asset_config(std::string_view role_id,
                                                  const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(RoleInTenant opened, open_role(role_id));
  RoleAssetConfig view = role_asset_config_view(opened.role);
  NUVRA_TRY_LET(std::optional<RoleFilePaths> defaults,
                derive_role_workspace_defaults(opened.repository, opened.role, project_id));
  if (defaults) {
    if (!view.agents_md_path) view.agents_md_path = defaults->agents_md.string();
    if (!view.heartbeat_md_path) view.heartbeat_md_path = defaults->heartbeat_md.string();
    if (!view.tools_md_path) view.tools_md_path = defaults->tools_md.string();
    if (!view.memory_path) view.memory_path = defaults->memory_md.string();
  }
  return view;
}

// Builds the path and the text but writes no file; that is left to the caller.
Result<std::optional<RoleMemoryFilePlan>> plan_role_memory_file(std::string_view role_id,
                                                                std::string_view project_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, role_id));
  NUVRA_TRY_LET(Project project, get_active_project(repository.connection, project_id));
  // The tenant is checked through the project's company, whose name the text needs. The role is
  // tied to that same company by the comparison inside derive_role_workspace_defaults.
  NUVRA_TRY_LET(Company company, get_tenant_company(repository, project.company_id));
  NUVRA_TRY_LET(std::optional<RoleFilePaths> defaults,
                derive_role_workspace_defaults(repository, role, std::string(project_id)));
  if (!defaults) return std::optional<RoleMemoryFilePlan>();
  // The title is used twice, in the heading and in the Role line, which is why it is passed both
  // first and last.
  std::string content = fmt::format(
      "# {} Memory\n\n- Organization: {}\n- Project: {}\n- Role: {}\n\n## Durable Notes\n"
      "- Keep project-scoped role memory here.\n\n## Decisions\n- \n\n## Open Context\n- \n",
      role.title, company.name, project.name, role.title);
  return std::optional<RoleMemoryFilePlan>(
      RoleMemoryFilePlan{defaults->memory_md.string(), std::move(content)});
}

}  // namespace nuvra::domain::company
