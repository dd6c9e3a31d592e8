// opc_company_create and the company project commands: each changing body passes the
// read-only guard under its operation name before the company service runs.
#include "commands/projects/company_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/projects/founder_program_operator.h"
#include "commands/skills/folder_install.h"
#include "domain/app_capsules/cloud_organization_link.h"
#include "domain/company/budget_policies.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_autonomy.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_profile.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_service.h"
#include "domain/company/execution_policies.h"
#include "domain/company/founder_program_store.h"
#include "domain/company/goals.h"
#include "domain/company/governance_changes.h"
#include "domain/company/governance_status_changes.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/opc_drafts.h"
#include "domain/company/project_admission.h"
#include "domain/company/workspace_content.h"
#include "domain/company/project_notes.h"
#include "domain/company/project_service.h"
#include "domain/company/role_config.h"
#include "domain/company/role_drafts.h"
#include "domain/company/role_governance.h"
#include "domain/company/role_template_service.h"
#include "domain/company/template_drafts.h"
#include "domain/company/template_imports.h"
#include "domain/plugins/role_templates.h"
#include "invoke/handler_frame.h"
#include "platform/executable.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::projects {

namespace co = domain::company;
using invoke::add_blocking_command;
using invoke::json_arg;

namespace {

// "contentKind" of the project's external workspace, left out when it has none.
void add_content_kind(boost::json::object& out, const co::Project& project) {
  // The key is set on the JSON object after the record's own keys were written, so it lands behind
  // them. If the object already held a contentKind, this assignment would replace its value.
  if (auto kind = co::with_external_workspace_state(project)) out["contentKind"] = *kind;
}

// Each project's own keys, then its content kind.
boost::json::array project_list_entries(const std::vector<co::Project>& projects) {
  // The entries keep the order of the input vector, and an empty vector gives an empty array, not
  // null.
  boost::json::array out;
  out.reserve(projects.size());
  for (const co::Project& project : projects) {
    // The content kind is no part of what to_json_value writes for a project, which is why the
    // answer is built as raw JSON here instead of being returned as typed projects.
    boost::json::value entry = to_json_value(project);
    // as_object returns a reference into entry, so the key is added in place. This has to happen
    // before entry is moved into the array on the next step.
    add_content_kind(entry.as_object(), project);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Adds the commands one after another and returns the first error, leaving later commands
// unregistered and removing none of those already added. Each lambda gets its arguments by
// position from the json_arg descriptors that follow it, so parameters and descriptors must be
// changed together. Sync commands answer on the delivering thread, while blocking ones go to the
// blocking pool and take their name a second time.
Status register_company_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_create",
      [](co::OpcCompanyCreateInput input) -> Result<co::Company> {
        // A refusal returns from the lambda here, so the service is not called at all. The guard's
        // operation name is written with dots and is separate from the command name; renaming one
        // does not rename the other.
        NUVRA_TRY(storage::guard_read_only_write("opc.company.create"));
        return co::create_company(input.name, input.summary);
      },
      json_arg<co::OpcCompanyCreateInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_update_autonomy_mode",
      [](std::string company_id,
         std::optional<std::string> mode) -> Result<co::CompanyAutonomyUpdate> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company.update_autonomy_mode"));
        // A missing mode is passed on as an empty optional. This body neither fills in a default
        // nor refuses it, so that case belongs to the service.
        return co::change_company_autonomy_mode(company_id, mode);
      },
      json_arg<std::string>("companyId"), json_arg<std::optional<std::string>>("mode")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_company_list", "opc_company_list", []() -> Result<std::vector<co::Company>> {
        // The dashboard's active-company listing, with the default company made when
        // missing; a company linked to a cloud organization shows under the link's local name.
        NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
        // Must run before the listing, or a tenant without companies would get an answer that
        // lacks the default one. Only the failure matters here; the returned company is dropped
        // because the listing reads it again.
        NUVRA_TRY(co::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
        NUVRA_TRY_LET(auto companies, co::list_active_companies(tenant.tenant_id));
        // Works on the fetched vector in place, so it belongs between the listing and the return.
        // The names in this answer can therefore differ from those the listing returned.
        domain::app_capsules::apply_organization_link_name(companies);
        return companies;
      }));
  NUVRA_TRY(add_blocking_command(
      table, "opc_project_list", "opc_project_list",
      [](std::optional<co::ProjectListQuery> query) -> Result<OrderedJson> {
        // The projects come out of manifest recovery and not from a plain listing call, so an
        // error in recovery fails the whole listing instead of giving a partial one.
        NUVRA_TRY_LET(std::vector<co::Project> projects, co::recover_project_manifests(query));
        return OrderedJson(project_list_entries(projects));
      },
      json_arg<std::optional<co::ProjectListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_project_create", "opc_project_create",
      [](co::OpcProjectCreateInput input) -> Result<co::Project> {
        // Project creation runs on the blocking pool, yet the guard is the first step inside the
        // body. A refused call has therefore taken a pool slot but has not reached create_project.
        NUVRA_TRY(storage::guard_read_only_write("opc.project.create"));
        return co::create_project(input);
      },
      json_arg<co::OpcProjectCreateInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_project_update", "opc_project_update",
      [](co::OpcProjectUpdateInput input) -> Result<co::Project> {
        NUVRA_TRY(storage::guard_read_only_write("opc.project.update"));
        return co::update_project_details(input);
      },
      json_arg<co::OpcProjectUpdateInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_project_update_status",
      [](std::string id, std::string status) -> Result<co::Project> {
        NUVRA_TRY(storage::guard_read_only_write("opc.project.update_status"));
        // The status is handed over as the text the caller sent. No check of its value happens in
        // this layer, so new status values need no change here.
        return co::change_project_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_project_delete",
      [](co::OpcProjectDeleteInput input) -> Result<co::ProjectDeleteResult> {
        NUVRA_TRY(storage::guard_read_only_write("opc.project.delete"));
        // The confirmation text travels to the service together with the flag for deleting files.
        // This body compares nothing itself, so the rule for when a confirmation is enough has to
        // be kept in delete_project.
        return co::delete_project(input.id, input.delete_files, input.confirmation);
      },
      json_arg<co::OpcProjectDeleteInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_project_directory_admit", "opc_project_directory_admit",
      [](co::ProjectDirectoryAdmissionInput input) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("opc.project.directory_admit"));
        NUVRA_TRY_LET(co::ProjectDirectoryAdmission decision, co::admit_project_directory(input));
        boost::json::value out = to_json_value(decision);
        // The content kind goes on the top level of the decision, beside its own keys, not inside
        // the nested project. In opc_project_list the same key sits in each project entry. A
        // decision without a project gets no such key, and the test also protects the dereference.
        if (decision.project) add_content_kind(out.as_object(), *decision.project);
        return OrderedJson(std::move(out));
      },
      json_arg<co::ProjectDirectoryAdmissionInput>("input")));
  // Bodies like this one leave out the return type because their single return statement fixes it.
  // Adding a NUVRA_TRY brings in a second return for the error, and the lambda then needs its
  // Result type spelled out, as the guarded bodies do.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_project_note_list",
      [](std::string project_id) { return co::list_project_notes_by_id(project_id); },
      json_arg<std::string>("projectId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_project_note_save",
      [](co::OpcProjectNoteSaveInput input) -> Result<co::ProjectNote> {
        NUVRA_TRY(storage::guard_read_only_write("opc.project_note.save"));
        return co::save_project_note(input);
      },
      json_arg<co::OpcProjectNoteSaveInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_project_note_ensure_defaults",
      [](std::string project_id) -> Result<co::ProjectNoteDefaults> {
        // Ensuring defaults counts as a write even for a project that may already have its notes:
        // the guard runs before anything is looked up, so read-only mode refuses the call in
        // either case.
        NUVRA_TRY(storage::guard_read_only_write("opc.project_note.ensure_defaults"));
        return co::ensure_default_project_notes_by_id(project_id);
      },
      json_arg<std::string>("projectId")));
  // Reading one note goes to the blocking pool, while listing the notes of a project above answers
  // on the delivering thread.
  NUVRA_TRY(add_blocking_command(
      table, "opc_project_note_get", "opc_project_note_get",
      [](std::string project_id, std::string file_name) {
        return co::read_project_note_by_id(project_id, file_name);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("fileName")));
  // Takes no arguments, so no json_arg descriptor follows the lambda.
  NUVRA_TRY(add_blocking_command(table, "opc_project_manifest_health",
                                 "opc_project_manifest_health",
                                 []() { return co::list_project_manifest_health(); }));
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_import_job_list", "opc_template_import_job_list",
      [](std::optional<std::uint32_t> limit) -> Result<std::vector<OrderedJson>> {
        NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
        // A missing limit becomes 20. A limit that was sent is used as it is: 5 asks for 5 jobs,
        // and 0 is passed on as 0, because value_or replaces only an absent value. The tenant
        // comes from the opened repository and not from the caller.
        NUVRA_TRY_LET(std::vector<co::TemplateImportJob> jobs,
                      co::list_template_import_jobs(
                          repository.connection, repository.context.tenant_id, limit.value_or(20)));
        std::vector<OrderedJson> out;
        // Jobs are converted one by one with the same function that opc_template_import_job_get
        // uses, so a job looks the same in the list and on its own.
        for (const auto& job : jobs) out.emplace_back(co::template_import_job_json(job));
        return out;
      },
      json_arg<std::optional<std::uint32_t>>("limit")));
  // An import walks and copies files; it runs on the blocking pool as a tracked job.
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_import_from_path", "opc_template_import_from_path",
      [](std::string path, std::string import_kind) -> Result<OrderedJson> {
        // Comes before the import so that a refused call has not yet touched the path it was
        // given.
        NUVRA_TRY(storage::guard_read_only_write("opc.template.import_from_path"));
        // The import kind stays plain text up to the service, which has to deal with values it
        // does not know.
        NUVRA_TRY_LET(co::TemplateImportResult imported,
                      co::import_template_files(path, import_kind));
        return OrderedJson(co::template_import_answer_json(imported));
      },
      json_arg<std::string>("path"), json_arg<std::string>("importKind")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_import_builtin", "opc_template_import_builtin",
      [](std::optional<std::string> locale) -> Result<OrderedJson> {
        // Held as a Result instead of unwrapped with NUVRA_TRY_LET because the error gets a
        // message of its own, with the original error appended. The dereference further down is
        // valid only because of the check on the next line.
        Result<std::filesystem::path> resources = platform::app_resource_dir();
        if (!resources) return fail("解析应用资源目录失败: {}", resources.error());
        NUVRA_TRY_LET(co::TemplateImportResult imported,
                      co::import_builtin_templates(*resources, locale));
        // Uses the same answer builder as the import from a path, so a caller can read both
        // results alike.
        return OrderedJson(co::template_import_answer_json(imported));
      },
      json_arg<std::optional<std::string>>("locale")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_import_job_get", "opc_template_import_job_get",
      [](std::string id) -> Result<OrderedJson> {
        // The connection is opened for this one call and lives until the body returns. If opening
        // fails, that error is the answer and no lookup is made.
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        NUVRA_TRY_LET(co::TemplateImportJob job, co::get_template_import_job(c, id));
        return OrderedJson(co::template_import_job_json(job));
      },
      json_arg<std::string>("id")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_project_manifest_repair", "opc_project_manifest_repair",
      [](std::string project_id) -> Result<co::ProjectManifestHealthEntry> {
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        // The repair works on the connection opened just above and answers with the health entry
        // of this one project, so the caller gets its state without a second call.
        return co::repair_project_manifest(c, project_id);
      },
      json_arg<std::string>("projectId")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_project_manifest_recover", "opc_project_manifest_recover",
      [](co::ProjectManifestRecoveryInput input) -> Result<co::ProjectDirectoryAdmission> {
        NUVRA_TRY(storage::guard_read_only_write("opc.project.manifest_recover"));
        // Returns the same admission type as opc_project_directory_admit, but as the typed record.
        // The contentKind key that the other command adds is therefore not put in by this body.
        return co::recover_project_from_manifest(input);
      },
      json_arg<co::ProjectManifestRecoveryInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_company_role_list", "opc_company_role_list",
      [](std::optional<co::CompanyRoleListQuery> query) -> Result<std::vector<co::CompanyRole>> {
        // The repository carries both the connection and the local tenant context. Taking the
        // tenant id from there keeps the listing on the local tenant whatever the query holds.
        NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
        // A missing query turns into a default-constructed one, so leaving it out and sending an
        // empty filter object are meant to reach the service alike.
        return co::list_company_roles(repository.connection, repository.context.tenant_id,
                                      query.value_or(co::CompanyRoleListQuery{}));
      },
      json_arg<std::optional<co::CompanyRoleListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_list_roles_by_company", "opc_list_roles_by_company",
      [](std::string company_id,
         std::optional<co::CompanyRoleListQuery> query)
          -> Result<std::vector<co::CompanyRoleListItem>> {
        // Opened once and used twice: for the check that the company belongs to the tenant and for
        // the listing after it. The check is called only for its error; the company it returns is
        // not kept.
        NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
        // An unknown, archived or foreign company is refused, not listed as having no roles.
        NUVRA_TRY(co::get_tenant_company(repository, company_id));
        // The company id is passed as an argument of its own beside the query. Each item also
        // carries binding counts, hence the list item type instead of the plain role that
        // opc_company_role_list answers with.
        return co::list_company_roles_with_binding_counts(
            repository.connection, repository.context.tenant_id, company_id,
            query.value_or(co::CompanyRoleListQuery{}));
      },
      json_arg<std::string>("companyId"),
      json_arg<std::optional<co::CompanyRoleListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_create",
      [](co::OpcCompanyRoleCreateInput input) -> Result<co::CompanyRole> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_role.create"));
        // Creation, content, template, status and reporting changes each have a command and an
        // operation name of their own, and all of them answer with the CompanyRole the service
        // returns.
        return co::create_company_role_in_center(input);
      },
      json_arg<co::OpcCompanyRoleCreateInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_update_content",
      [](co::OpcCompanyRoleContentUpdateInput input) -> Result<co::CompanyRole> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_role.update_content"));
        return co::update_company_role_content(input);
      },
      json_arg<co::OpcCompanyRoleContentUpdateInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_update_template",
      [](co::OpcCompanyRoleTemplateUpdateInput input) -> Result<co::CompanyRole> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_role.update_template"));
        // Changing the template is kept apart from updating the content above, with a separate
        // input type, so neither command can do the other's change by accident.
        return co::change_company_role_template(input);
      },
      json_arg<co::OpcCompanyRoleTemplateUpdateInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_update_status",
      [](std::string id, std::string status) -> Result<co::CompanyRole> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_role.update_status"));
        // Both parameters are strings, so the compiler would not notice if they were swapped. The
        // order id, status has to hold in the lambda, in this call and in the descriptors.
        return co::change_company_role_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_update_reporting",
      [](co::OpcCompanyRoleReportingUpdateInput input) -> Result<co::CompanyRole> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_role.update_reporting"));
        return co::update_company_role_reporting(input);
      },
      json_arg<co::OpcCompanyRoleReportingUpdateInput>("input")));
  // Role configuration comes in two parallel sets, runtime and asset. Each has a guarded upsert, a
  // get by role and a resolve that also takes a project; a change to one set usually has a
  // counterpart in the other.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_upsert_role_runtime_config",
      [](co::OpcRoleRuntimeConfigUpsertInput input) -> Result<co::RoleRuntimeConfig> {
        NUVRA_TRY(storage::guard_read_only_write("opc.role_runtime_config.upsert"));
        return co::upsert_role_runtime_config(input);
      },
      json_arg<co::OpcRoleRuntimeConfigUpsertInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_upsert_role_asset_config",
      [](co::OpcRoleAssetConfigUpsertInput input) -> Result<co::RoleAssetConfig> {
        NUVRA_TRY(storage::guard_read_only_write("opc.role_asset_config.upsert"));
        return co::upsert_role_asset_config(input);
      },
      json_arg<co::OpcRoleAssetConfigUpsertInput>("input")));
  // Returns what the service finds for the role alone. A caller that needs the configuration in
  // the context of a project has to use the resolve command below.
  NUVRA_TRY(add_blocking_command(
      table, "opc_get_role_runtime_config", "opc_get_role_runtime_config",
      [](std::string role_id) { return co::get_role_runtime_config(role_id); },
      json_arg<std::string>("roleId")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_get_role_asset_config", "opc_get_role_asset_config",
      [](std::string role_id) { return co::get_role_asset_config(role_id); },
      json_arg<std::string>("roleId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_resolve_role_runtime_config",
      [](std::string role_id, std::optional<std::string> project_id) {
        // The project is optional: without a projectId the service receives an empty optional and
        // resolves for the role only.
        return co::resolve_role_runtime_config(role_id, project_id);
      },
      json_arg<std::string>("roleId"), json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_resolve_role_asset_config",
      [](std::string role_id, std::optional<std::string> project_id) {
        // Same shape as the runtime resolve, with the asset configuration as the answer. No guard
        // is passed, as with the other configuration reads here.
        return co::resolve_role_asset_config(role_id, project_id);
      },
      json_arg<std::string>("roleId"), json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_get", "opc_template_get",
      [](std::string id) -> Result<OrderedJson> {
        // The detail is already a JSON value, not a record, so it is moved into OrderedJson
        // without another conversion.
        NUVRA_TRY_LET(boost::json::value detail, co::get_role_template(id));
        return OrderedJson(std::move(detail));
      },
      json_arg<std::string>("id")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_update_markdown", "opc_template_update_markdown",
      [](std::string id, std::string content) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("opc.template.update_markdown"));
        // The service hands back the template detail after the update, so the caller can refresh
        // its view from this answer without calling opc_template_get.
        NUVRA_TRY_LET(boost::json::value detail, co::update_role_template_markdown(id, content));
        return OrderedJson(std::move(detail));
      },
      json_arg<std::string>("id"), json_arg<std::string>("content")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_builtin_template_catalog_get", "opc_builtin_template_catalog_get",
      [](std::string id, std::optional<std::string> locale) -> Result<OrderedJson> {
        // load_role_template_detail is not limited to built-in templates by its arguments, so the
        // test on the start of the id is what keeps this command to them. The comparison is exact,
        // including case, and a refused id is repeated in the error message.
        if (!id.starts_with(co::kBuiltinTemplatePrefix)) {
          return fail("不是内置模板 ID: {}", id);
        }
        NUVRA_TRY_LET(boost::json::value detail, co::load_role_template_detail(id, locale));
        return OrderedJson(std::move(detail));
      },
      json_arg<std::string>("id"), json_arg<std::optional<std::string>>("locale")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_builtin_template_copy_to_local", "opc_builtin_template_copy_to_local",
      [](std::string id, std::optional<std::string> locale) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("opc.builtin_template.copy_to_local"));
        // The locale is optional here as in the catalog command, and a missing one is passed on as
        // such, so the choice of a fallback language stays with the service.
        NUVRA_TRY_LET(boost::json::value detail, co::copy_builtin_role_template(id, locale));
        return OrderedJson(std::move(detail));
      },
      json_arg<std::string>("id"), json_arg<std::optional<std::string>>("locale")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_list", "opc_template_list",
      [](std::optional<co::OpcTemplateListQuery> query) -> Result<OrderedJson> {
        // The query is applied first and unavailable plugin templates are removed afterwards. The
        // answer can thus hold fewer entries than the query matched: with 10 listed and 3 hidden,
        // 7 are returned.
        NUVRA_TRY_LET(std::vector<co::RoleTemplateSummary> listed,
                      co::list_company_role_templates(query));
        // Templates of a plugin that is missing, frozen, disabled or blocked are not offered.
        boost::json::array out;
        // Converting the summaries happens only for those that survive the filter, and their order
        // in the answer is the order the filter returns.
        for (const auto& summary : domain::plugins::hide_unavailable_plugin_templates(listed)) {
          out.push_back(co::role_template_summary_json(summary));
        }
        return OrderedJson(boost::json::value(std::move(out)));
      },
      json_arg<std::optional<co::OpcTemplateListQuery>>("query")));
  // Saving a role draft goes to the blocking pool, while the skill and workflow versions further
  // down answer on the delivering thread.
  NUVRA_TRY(add_blocking_command(
      table, "opc_template_save_role_draft", "opc_template_save_role_draft",
      [](std::string template_id) -> Result<co::OpcDraft> {
        NUVRA_TRY(storage::guard_read_only_write("opc.template.save_role_draft"));
        return co::save_role_draft(template_id);
      },
      json_arg<std::string>("templateId")));
  // The three generate commands answer with what the service generates and pass no guard. Their
  // save counterparts do pass one and answer with an OpcDraft, so the two families are not
  // interchangeable in read-only mode.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_generate_role_draft",
      [](std::string template_id) { return co::generate_role_draft(template_id); },
      json_arg<std::string>("templateId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_generate_skill_draft",
      [](std::string template_id) { return co::generate_skill_draft(template_id); },
      json_arg<std::string>("templateId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_generate_workflow_draft",
      [](std::string template_id) { return co::generate_workflow_draft(template_id); },
      json_arg<std::string>("templateId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_save_skill_draft",
      [](std::string template_id) -> Result<co::OpcDraft> {
        // The save takes only the template id, not a draft generated earlier. A caller cannot hand
        // in an edited draft here; edits go through opc_draft_update_content.
        NUVRA_TRY(storage::guard_read_only_write("opc.template.save_skill_draft"));
        return co::save_skill_draft(template_id);
      },
      json_arg<std::string>("templateId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_save_workflow_draft",
      [](std::string template_id) -> Result<co::OpcDraft> {
        NUVRA_TRY(storage::guard_read_only_write("opc.template.save_workflow_draft"));
        return co::save_workflow_draft(template_id);
      },
      json_arg<std::string>("templateId")));
  // The exports write only into the export folder and pass no read-only guard.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_export_openclaw_files",
      [](std::string template_id) { return co::export_role_template_openclaw_files(template_id); },
      json_arg<std::string>("templateId")));
  // Exports by draft id, whereas the command above exports by template id. Both ids are plain
  // strings, so passing the wrong kind shows up only when the service looks it up.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_draft_export_openclaw_files",
      [](std::string draft_id) { return co::export_draft_openclaw_files(draft_id); },
      json_arg<std::string>("draftId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_draft_get",
      [](std::string id) -> Result<co::OpcDraft> {
        // The draft is read through the repository's connection, which must stay open until the
        // service has built its result; repository lives to the end of the body.
        NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
        return co::get_opc_draft(repository.connection, id);
      },
      json_arg<std::string>("id")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_draft_update_status",
      [](std::string id, std::string status) -> Result<co::OpcDraft> {
        NUVRA_TRY(storage::guard_read_only_write("opc.draft.update_status"));
        return co::update_draft_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_draft_update_content",
      [](std::string id, std::string title, std::string summary,
         boost::json::value content) -> Result<co::OpcDraft> {
        // Title, summary and content are all plain, non-optional parameters, so this command
        // replaces the three together. A caller that changes only the title still has to send the
        // other two.
        NUVRA_TRY(storage::guard_read_only_write("opc.draft.update_content"));
        return co::update_draft_content(id, title, summary, content);
      },
      json_arg<std::string>("id"), json_arg<std::string>("title"), json_arg<std::string>("summary"),
      json_arg<boost::json::value>("contentJson")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_role_draft_adopt",
      [](std::string draft_id) -> Result<co::CompanyRole> {
        // Adopting a role draft is a single service call that yields the role. Adopting a skill
        // draft, next, needs three steps because the skill is installed by other code.
        NUVRA_TRY(storage::guard_read_only_write("opc.role_draft.adopt"));
        return co::adopt_role_draft(draft_id);
      },
      json_arg<std::string>("draftId")));
  // Folder, install, mark: a failed install leaves the folder and the draft as they were; a
  // failed mark leaves the skill installed.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_skill_draft_adopt",
      [](std::string draft_id) -> Result<skills::SkillEntry> {
        NUVRA_TRY(storage::guard_read_only_write("opc.skill_draft.adopt"));
        // Prepares the folder that the install reads, so it has to succeed first. The result stays
        // in scope until the skill is marked, because the install takes its path from it.
        NUVRA_TRY_LET(co::SkillDraftFolder prepared, co::prepare_skill_draft_folder(draft_id));
        NUVRA_TRY_LET(skills::SkillEntry skill,
                      skills::install_skill_from_local_dir(prepared.folder.string(), std::nullopt));
        // Needs the id that the install has just returned, which is why it cannot move up. The
        // skill is answered only when the draft is marked too: a failure here reports an error
        // although the install went through.
        NUVRA_TRY(co::mark_skill_draft_adopted(draft_id, skill.id));
        return skill;
      },
      json_arg<std::string>("draftId")));
  // Here the optional query goes to the service unopened, so it, and not this body, decides what a
  // missing query lists. The other listings named for the local tenant work the same way.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_goal_list",
      [](std::optional<co::GoalListQuery> query) { return co::list_goals_for_local_tenant(query); },
      json_arg<std::optional<co::GoalListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_goal_update_status",
      [](std::string id, std::string status) -> Result<co::Goal> {
        NUVRA_TRY(storage::guard_read_only_write("opc.goal.update_status"));
        return co::change_goal_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  // The role page's creations answer on the delivering thread; the goal and binding ones
  // are refused in read-only mode, the policy and assignment ones run in it as well.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_create_goal",
      [](std::string role_id, std::optional<std::string> project_id) -> Result<co::Goal> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_role.create_goal"));
        // The JSON key is companyRoleId while the parameter is called role_id. The descriptor's
        // position ties them together, so the key can differ from the C++ name.
        return co::create_goal_for_role(role_id, project_id);
      },
      json_arg<std::string>("companyRoleId"), json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_create_workflow_binding",
      [](std::string role_id, std::optional<std::string> workflow_id,
         std::optional<std::string> goal_id,
         std::optional<std::string> project_id) -> Result<co::WorkflowBinding> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_role.create_workflow_binding"));
        // The three optional ids have the same type. Swapping two of them in the lambda, in this
        // call or in the descriptors would compile and bind the role to the wrong thing.
        return co::create_workflow_binding_for_role(role_id, workflow_id, goal_id, project_id);
      },
      json_arg<std::string>("companyRoleId"), json_arg<std::optional<std::string>>("workflowId"),
      json_arg<std::optional<std::string>>("goalId"),
      json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_create_budget_policy",
      [](std::string company_id, std::optional<std::string> scope_kind,
         std::optional<std::string> scope_id,
         std::optional<std::string> project_id) -> Result<co::BudgetPolicy> {
        // Creating a budget policy is guarded, unlike creating an execution policy or an agent
        // assignment in the two commands that follow.
        NUVRA_TRY(storage::guard_read_only_write("opc.company.create_budget_policy"));
        // The scope kind, scope id and project may each be missing and are forwarded like that, so
        // filling in or refusing an incomplete scope is up to the service.
        return co::create_governed_budget_policy(company_id, scope_kind, scope_id, project_id);
      },
      json_arg<std::string>("companyId"), json_arg<std::optional<std::string>>("scopeKind"),
      json_arg<std::optional<std::string>>("scopeId"),
      json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_create_execution_policy",
      [](std::string role_id) { return co::create_execution_policy_for_role(role_id); },
      json_arg<std::string>("companyRoleId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_role_create_agent_assignment",
      [](std::string role_id, std::optional<std::string> kind, std::optional<std::string> target,
         std::optional<std::string> name, std::optional<std::string> policy,
         std::optional<std::string> project) {
        // The request is filled by position, so the list must follow the field order of
        // RoleAssignmentRequest. All five values are optional strings, and a wrong order would not
        // be caught at compile time.
        return co::create_agent_assignment_for_role(
            role_id, co::RoleAssignmentRequest{kind, target, name, policy, project});
      },
      json_arg<std::string>("companyRoleId"),
      json_arg<std::optional<std::string>>("assignmentKind"),
      json_arg<std::optional<std::string>>("targetRef"),
      json_arg<std::optional<std::string>>("targetName"),
      json_arg<std::optional<std::string>>("policyId"),
      json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_create_approval_record",
      [](std::string company_id, std::optional<std::string> project_id,
         std::optional<std::string> scope_kind, std::optional<std::string> scope_id,
         std::optional<std::string> trigger_kind, std::optional<boost::json::value> payload,
         std::optional<std::string> expires_at) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company.create_approval_record"));
        // The braced list follows the field order of the service's input, beginning with the
        // company id. The lambda owns its parameters by value, so they can be moved from, but none
        // of them may be read after this call.
        NUVRA_TRY_LET(co::ApprovalRecord record,
                      co::create_governed_approval_record(
                          {std::move(company_id), std::move(project_id), std::move(scope_kind),
                           std::move(scope_id), std::move(trigger_kind), std::move(payload),
                           std::move(expires_at)}));
        // approval_record_json also builds the answers of the content update, the status change
        // and the list, so approval records have one JSON shape throughout. A new field belongs in
        // that function and not in these bodies.
        return OrderedJson(co::approval_record_json(record));
      },
      json_arg<std::string>("companyId"), json_arg<std::optional<std::string>>("projectId"),
      json_arg<std::optional<std::string>>("scopeKind"),
      json_arg<std::optional<std::string>>("scopeId"),
      json_arg<std::optional<std::string>>("triggerKind"),
      json_arg<std::optional<boost::json::value>>("payloadJson"),
      json_arg<std::optional<std::string>>("expiresAt")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_approval_record_update_content",
      [](std::string id, std::optional<std::string> project_id, std::string scope_kind,
         std::string scope_id, std::string trigger_kind, boost::json::value payload,
         std::optional<std::string> expires_at) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("opc.approval_record.update_content"));
        // Differs from creation in what may be left out: scope kind, scope id, trigger kind and
        // payload are required here, and only the project and the expiry are optional. The first
        // element is the record's own id, not a company id.
        NUVRA_TRY_LET(
            co::ApprovalRecord record,
            co::update_approval_record_content(
                {std::move(id), std::move(project_id), std::move(scope_kind), std::move(scope_id),
                 std::move(trigger_kind), std::move(payload), std::move(expires_at)}));
        return OrderedJson(co::approval_record_json(record));
      },
      json_arg<std::string>("id"), json_arg<std::optional<std::string>>("projectId"),
      json_arg<std::string>("scopeKind"), json_arg<std::string>("scopeId"),
      json_arg<std::string>("triggerKind"), json_arg<boost::json::value>("payloadJson"),
      json_arg<std::optional<std::string>>("expiresAt")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_budget_policy_list",
      [](std::optional<co::BudgetPolicyListQuery> query) {
        // The caller gives no tenant; the service works on the local one. A company filter, if
        // wanted, has to come in the query.
        return co::list_budget_policies_for_local_tenant(query);
      },
      json_arg<std::optional<co::BudgetPolicyListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_budget_policy_update_status",
      [](std::string id, std::string status) -> Result<co::BudgetPolicy> {
        NUVRA_TRY(storage::guard_read_only_write("opc.budget_policy.update_status"));
        return co::change_budget_policy_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_execution_policy_list",
      [](std::optional<co::ExecutionPolicyListQuery> query) {
        // Needs no guard since it only asks for a list. Errors of the service are passed on as
        // they are, because its result is returned directly.
        return co::list_execution_policies_for_local_tenant(query);
      },
      json_arg<std::optional<co::ExecutionPolicyListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_budget_policy_update_content",
      [](std::string id, std::string scope_kind, std::string scope_id, std::string period_kind,
         std::string currency, std::int64_t hard_limit, std::optional<std::int64_t> soft_limit,
         std::string soft_action, std::string hard_action,
         boost::json::value rules) -> Result<co::BudgetPolicy> {
        NUVRA_TRY(storage::guard_read_only_write("opc.budget_policy.update_content"));
        // The id is passed on its own and the new content as one braced list in field order. With
        // hardLimitMinor 10000 and no softLimitMinor, hard_limit is 10000 and soft_limit is empty,
        // not 0. The soft action comes before the hard one, and as both are strings a swap would
        // compile.
        return co::update_budget_policy_content(
            id, {std::move(scope_kind), std::move(scope_id), std::move(period_kind),
                 std::move(currency), hard_limit, soft_limit, std::move(soft_action),
                 std::move(hard_action), std::move(rules)});
      },
      json_arg<std::string>("id"), json_arg<std::string>("scopeKind"),
      json_arg<std::string>("scopeId"), json_arg<std::string>("periodKind"),
      json_arg<std::string>("currency"), json_arg<std::int64_t>("hardLimitMinor"),
      json_arg<std::optional<std::int64_t>>("softLimitMinor"),
      json_arg<std::string>("actionOnSoftLimit"), json_arg<std::string>("actionOnHardLimit"),
      json_arg<boost::json::value>("rulesJson")));
  // These governance writes pass no read-only guard: they run in read-only mode as well.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_execution_policy_update_status",
      [](std::string id, std::string status) {
        return co::change_execution_policy_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_execution_policy_update_content",
      [](std::string id, std::string name, boost::json::value context, boost::json::value tool,
         boost::json::value delegation, boost::json::value profile) {
        // The last four arguments are all JSON values, in the order context, tool, delegation,
        // execution profile. Only the position tells them apart, so the descriptors below must
        // keep the same order.
        return co::update_execution_policy_content(id, name, context, tool, delegation, profile);
      },
      json_arg<std::string>("id"), json_arg<std::string>("policyName"),
      json_arg<boost::json::value>("contextPolicyJson"),
      json_arg<boost::json::value>("toolPolicyJson"),
      json_arg<boost::json::value>("delegationPolicyJson"),
      json_arg<boost::json::value>("executionProfileJson")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_agent_assignment_update_status",
      [](std::string id, std::string status) {
        // Status changes and content changes are separate commands for agent assignments too, so
        // changing the status does not require sending the configuration again.
        return co::change_agent_assignment_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_agent_assignment_update_content",
      [](std::string id, std::optional<std::string> policy_id, std::string kind,
         std::string target_ref, std::string target_name, boost::json::value config) {
        // Only the policy id may be missing. Kind, target and configuration have to be sent in
        // full each time, even if just one of them changes.
        return co::update_agent_assignment_content(id, policy_id, kind, target_ref, target_name,
                                                   config);
      },
      json_arg<std::string>("id"), json_arg<std::optional<std::string>>("policyId"),
      json_arg<std::string>("assignmentKind"), json_arg<std::string>("targetRef"),
      json_arg<std::string>("targetName"), json_arg<boost::json::value>("configJson")));
  // From this command on, changing bodies are guarded again, up to the dogfood initialization at
  // the end. A new unguarded write should not be slipped in among them without a stated reason.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_workflow_binding_update_status",
      [](std::string id, std::string status) -> Result<co::WorkflowBinding> {
        NUVRA_TRY(storage::guard_read_only_write("opc.workflow_binding.update_status"));
        return co::change_workflow_binding_status(id, status);
      },
      json_arg<std::string>("id"), json_arg<std::string>("status")));
  // The assignment, binding, approval record and draft listings run on the blocking pool, whereas
  // the goal, policy and audit event listings answer on the delivering thread.
  NUVRA_TRY(add_blocking_command(
      table, "opc_agent_assignment_list", "opc_agent_assignment_list",
      [](std::optional<co::AgentAssignmentListQuery> query) {
        return co::list_agent_assignments_for_local_tenant(query);
      },
      json_arg<std::optional<co::AgentAssignmentListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_workflow_binding_list", "opc_workflow_binding_list",
      [](std::optional<co::WorkflowBindingListQuery> query) {
        return co::list_workflow_bindings_for_local_tenant(query);
      },
      json_arg<std::optional<co::WorkflowBindingListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_approval_record_list", "opc_approval_record_list",
      [](std::optional<co::ApprovalRecordListQuery> query) -> Result<OrderedJson> {
        NUVRA_TRY_LET(std::vector<co::ApprovalRecord> records,
                      co::list_approval_records_for_local_tenant(query));
        boost::json::array out;
        // Converted by hand because approval records are answered through approval_record_json and
        // not as typed records. With no records the loop does not run and the caller gets an empty
        // array.
        for (const co::ApprovalRecord& r : records) out.push_back(co::approval_record_json(r));
        return OrderedJson(std::move(out));
      },
      json_arg<std::optional<co::ApprovalRecordListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_audit_event_list",
      [](std::optional<co::AuditEventListQuery> query) {
        // Audit events can only be listed here; no command in this table adds or changes one
        // directly.
        return co::list_audit_events_for_local_tenant(query);
      },
      json_arg<std::optional<co::AuditEventListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_draft_list", "opc_draft_list",
      [](std::optional<co::OpcDraftListQuery> query) {
        return co::list_opc_drafts_for_local_tenant(query);
      },
      json_arg<std::optional<co::OpcDraftListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_approval_record_update_status",
      [](std::string id, std::string status,
         std::optional<std::string> comment) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("opc.approval_record.update_status"));
        // The decision comment is optional, and a missing one reaches the service as an empty
        // optional, so it can be told apart from a comment sent as empty text.
        NUVRA_TRY_LET(co::ApprovalRecord record,
                      co::change_approval_record_status(id, status, comment));
        return OrderedJson(co::approval_record_json(record));
      },
      json_arg<std::string>("id"), json_arg<std::string>("status"),
      json_arg<std::optional<std::string>>("decisionComment")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_get_company_profile", "opc_get_company_profile",
      [](std::string company_id) -> Result<co::CompanyProfile> {
        // The name is looked up next by the company id of the loaded profile, not by the argument.
        // A profile that cannot be loaded therefore ends the command before any organization is
        // asked for.
        NUVRA_TRY_LET(co::CompanyProfile profile, co::get_company_profile(company_id));
        // The signed-in account's organisation shows under its cloud name; the stored
        // profile keeps its own.
        if (std::optional<std::string> name =
                domain::app_capsules::organization_name_for_company(profile.company_id)) {
          // Changes only the local copy that is about to be returned. Without an organization name
          // the profile is answered as it was loaded.
          profile.name = std::move(*name);
        }
        return profile;
      },
      json_arg<std::string>("companyId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_upsert_company_profile",
      [](co::OpcCompanyProfileUpsertInput input) -> Result<co::CompanyProfile> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_profile.upsert"));
        // A company linked to a cloud organization keeps the name it has and shows the
        // link's name; the cloud side owns it.
        std::optional<std::string> link_name =
            domain::app_capsules::organization_link_name_for_company(input.company_id);
        // The link name is fetched before saving because it decides both what is stored and what
        // is shown. If the current profile cannot be read, the command ends here with nothing
        // saved.
        if (link_name) {
          NUVRA_TRY_LET(co::CompanyProfile current, co::get_company_profile(input.company_id));
          // Only the name is replaced; the other fields of the input are saved as sent. Say the
          // stored name is A, the caller sends B and the link says C: A is saved again and C is
          // answered.
          input.name = std::move(current.name);
        }
        NUVRA_TRY_LET(co::CompanyProfile saved, co::save_company_profile(input));
        // Has to come after the save, or the link's name would be written to the stored profile.
        // Without a link, the answer keeps the name that was just saved.
        if (link_name) saved.name = std::move(*link_name);
        return saved;
      },
      json_arg<co::OpcCompanyProfileUpsertInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_upload_company_logo",
      [](std::string company_id, std::string file_path) -> Result<boost::json::value> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_profile.upload_logo"));
        // The service takes the path of a file, not its content, and returns a string that goes
        // out under logoUrl. The caller thus learns the new value without reading the profile
        // again.
        NUVRA_TRY_LET(std::string logo, co::upload_company_logo(company_id, file_path));
        // The object is spelled out and wrapped with parentheses: a bare nested brace list leaves
        // it to Boost.JSON to choose between an object and an array.
        return boost::json::value(boost::json::object{{"logoUrl", logo}});
      },
      json_arg<std::string>("companyId"), json_arg<std::string>("filePath")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_upload_project_icon",
      [](std::string project_id, std::string file_path) -> Result<boost::json::value> {
        NUVRA_TRY(storage::guard_read_only_write("opc.project.upload_icon"));
        // Mirrors the logo upload, with a project id and the key iconUrl. The two keys differ, so
        // a caller cannot treat both answers alike.
        NUVRA_TRY_LET(std::string icon, co::upload_project_icon(project_id, file_path));
        return boost::json::value(boost::json::object{{"iconUrl", icon}});
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("filePath")));
  // Both answer inline on the delivering thread.
  NUVRA_TRY(invoke::add_sync_command(
      table, "founder_program_workspace_get",
      [](std::string project_id) { return co::get_founder_program_workspace(project_id); },
      json_arg<std::string>("projectId")));
  // Writes the catalog, a profile, cases and packet artifacts, yet is no user edit: it passes
  // no read-only guard.
  NUVRA_TRY(invoke::add_sync_command(
      table, "founder_program_dogfood_initialize",
      [](std::string project_id) { return initialize_founder_program_dogfood(project_id); },
      json_arg<std::string>("projectId")));
  // Reported only after the last command was added; any earlier failure has already returned its
  // own error.
  return ok();
}

}  // namespace nuvra::commands::projects
