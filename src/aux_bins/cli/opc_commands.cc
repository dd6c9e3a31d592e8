// Opc bodies: thin calls into the company service and stores, each list capped as its
// subcommand says.
#include "aux_bins/cli/opc_commands.h"

#include <algorithm>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/company_record_rows.h"
#include "aux_bins/cli/gates.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/company/project_service.h"
#include "domain/company/role_templates.h"
#include "domain/company/template_imports.h"
#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "utils/blocking.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace co = domain::company;

namespace {

// Declares the opc subcommands and runs the chosen one against the company domain functions.
// add_opc_command binds the options to one shared OpcArgs, read_opc_subcommand then stores the
// chosen name in variant and settles the limit, and run_opc_command branches on that name, so the
// three must run in this order with the parsing after the first. The helpers fetch records and
// turn them into JSON rows, and run_opc_command hands these with a title to emit_command_result or
// passes an error text to report_cli_error.
std::size_t capped(std::uint32_t limit, std::size_t most) {
  // Keeps the limit between 1 and most: with most at 1000, 0 becomes 1 and 5000 becomes 1000.
  return std::clamp<std::size_t>(limit, 1, most);
}

// Cuts a list that is already loaded, so a large n costs nothing extra: three records with n at 50
// give three rows, and an empty list gives an empty array.
template <class T>
bj::value first(const std::vector<T>& all, std::size_t n) {
  bj::array out;
  for (std::size_t i = 0; i < all.size() && i < n; ++i) out.push_back(to_json_value(all[i]));
  return out;
}

// The company's roles with the counts of their skill and workflow bindings.
Result<bj::value> list_roles_by_company(std::string_view tenant_id, std::string_view company_id,
                                        std::size_t limit) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(auto roles,
                co::list_company_roles_with_binding_counts(db, tenant_id, company_id, {}));
  bj::array out;
  // The query above is not given the limit, so this loop is what bounds the output.
  for (std::size_t i = 0; i < roles.size() && i < limit; ++i) out.push_back(to_json_value(roles[i]));
  return bj::value(std::move(out));
}

// Registered through the project owner, whose rules decide the mode, the folders, the manifest
// and a root that another project already holds.
Result<co::Project> create_opc_project(const OpcArgs& a) {
  // Comes first so that a refused write returns before create_project is reached.
  NUVRA_TRY(storage::guard_read_only_write("opc.project.create"));
  co::OpcProjectCreateInput input;
  input.company_id = a.company_id;
  input.name = a.name;
  input.workspace_root = a.workspace_root;
  // The command line has no option for the mode, so each project registered here asks for this
  // one.
  input.workspace_mode = "user_owned";
  input.summary = "Project registered through the Nuvra CLI.";
  return co::create_project(input);
}

Result<bj::value> deliverables(const OpcArgs& a) {
  // Only the upper end is bounded here. A limit of 0 is a valid request for nothing and is
  // answered on the next line without resolving the tenant or opening the database, whereas capped
  // would raise it to 1.
  const std::size_t n = std::min<std::size_t>(a.limit, 100);
  if (n == 0) return bj::value(bj::array());
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  co::DeliverableListFilter filter;
  // The company is taken from filter_company_id; company_id is filled by create-project alone.
  filter.company_id = a.filter_company_id;
  filter.project_id = a.project_id;
  // The bound is applied twice, in the query and again when the rows are built. The narrowing cast
  // cannot lose anything, as n is at most 100.
  filter.limit = static_cast<std::uint32_t>(n);
  NUVRA_TRY_LET(auto all, co::list_deliverables(c, tenant.tenant_id, filter));
  return bj::value(deliverable_rows(all, n));
}

// An instance reduced to what names it and the workflow binding that carries it out.
bj::value work_pack_summary(const co::WorkPackInstance& w) {
  // An unset field becomes null instead of being left out, so each row carries the same keys.
  const auto text = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  return bj::object{{"id", w.id},
                    {"workPackId", w.work_pack_id},
                    {"title", w.title},
                    {"summary", text(w.summary)},
                    {"status", w.status},
                    {"companyId", text(w.company_id)},
                    {"projectId", text(w.project_id)},
                    {"roleId", text(w.role_id)},
                    {"workflowId", text(w.workflow_id)},
                    {"agentAssignmentId", text(w.agent_assignment_id)},
                    {"createdAt", w.created_at},
                    {"updatedAt", w.updated_at}};
}

// Has no early return for a limit of 0: the tenant is still resolved and the store still asked, so
// their errors show, but the loop then adds no row.
Result<bj::value> work_packs(const OpcArgs& a) {
  const std::size_t n = std::min<std::size_t>(a.limit, 100);
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  co::WorkPackInstanceListQuery query;
  query.project_id = a.project_id;
  query.limit = static_cast<std::uint32_t>(n);
  NUVRA_TRY_LET(auto all, co::list_work_pack_instances(tenant.tenant_id, query));
  bj::array out;
  // Tests n again, so the output stays within the bound even if the store returns more than the
  // query asked for.
  for (std::size_t i = 0; i < all.size() && i < n; ++i) out.push_back(work_pack_summary(all[i]));
  return bj::value(std::move(out));
}

// Each run with the workflow run, execution run, inbox task and deliverable it refers to.
Result<bj::value> work_pack_runs(const OpcArgs& a) {
  // Called for its error alone, as the instance itself is not used: if the lookup fails, that
  // error is returned instead of a list of runs.
  NUVRA_TRY(co::get_work_pack_instance(a.instance_id));
  NUVRA_TRY_LET(auto runs, co::list_work_pack_instance_runs(a.instance_id));
  const auto text = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  bj::array out;
  // The runs call takes no limit, so the list is cut here: 250 becomes 100, and 0 becomes 1.
  for (std::size_t i = 0; i < runs.size() && i < capped(a.limit, 100); ++i) {
    const co::WorkPackInstanceRun& r = runs[i];
    // The workflow run id is written as it is, while the execution run, inbox task, deliverable
    // and error summary may be null.
    out.push_back(bj::object{{"id", r.id},
                             {"instanceId", r.instance_id},
                             {"status", r.status},
                             {"workflowRunId", r.workflow_run_id},
                             {"executionRunId", text(r.execution_run_id)},
                             {"inboxTaskId", text(r.inbox_task_id)},
                             {"deliverableId", text(r.deliverable_id)},
                             {"errorSummary", text(r.error_summary)},
                             {"createdAt", r.created_at},
                             {"updatedAt", r.updated_at}});
  }
  return bj::value(std::move(out));
}

}  // namespace

// The options keep references into a, so it must outlive the parsing of root.
void add_opc_command(CLI::App& root, OpcArgs& a) {
  CLI::App* opc = root.add_subcommand("opc", "Manage organizations, roles, and templates");
  opc->alias("organization");
  opc->alias("org");
  // default_str changes only the help text and does not write to a.limit. That is why the 20 shown
  // for work-pack-runs has to be put in place later by read_opc_subcommand.
  const auto limit = [&](CLI::App* s, const char* fallback) {
    s->add_option("--limit", a.limit)->type_name("LIMIT")->default_str(fallback);
  };
  CLI::App* create = opc->add_subcommand(
      "create-project",
      "Register a project through the existing project owner (explicit workspace)");
  create->add_option("--company-id", a.company_id)->required()->type_name("COMPANY_ID");
  create->add_option("--name", a.name)->required()->type_name("NAME");
  create->add_option("--workspace-root", a.workspace_root)->required()->type_name("WORKSPACE_ROOT");
  CLI::App* deliverables = opc->add_subcommand(
      "deliverables", "List project delivery records (summary and references only)");
  // Bound to a field other than the one create-project uses, because here the company is an
  // optional filter and there a required value.
  deliverables->add_option("--company-id", a.filter_company_id)->type_name("COMPANY_ID");
  deliverables->add_option("--project-id", a.project_id)->type_name("PROJECT_ID");
  limit(deliverables, "50");
  CLI::App* packs = opc->add_subcommand(
      "work-packs", "List installed Work Pack instances and their workflow bindings");
  // Shares its field with the deliverables option, which cannot clash because one run accepts a
  // single opc subcommand.
  packs->add_option("--project-id", a.project_id)->type_name("PROJECT_ID");
  limit(packs, "50");
  CLI::App* runs = opc->add_subcommand(
      "work-pack-runs", "Find the existing workflow run and deliverable for a Work Pack instance");
  runs->add_option("--instance-id", a.instance_id)->required()->type_name("INSTANCE_ID");
  limit(runs, "20");
  limit(opc->add_subcommand("companies", "List organizations"), "50");
  CLI::App* roles = opc->add_subcommand("roles", "List roles");
  roles->add_option("--company-id", a.filter_company_id, "Filter by organization ID")
      ->type_name("COMPANY_ID");
  limit(roles, "50");
  limit(opc->add_subcommand("templates", "List templates"), "50");
  CLI::App* import = opc->add_subcommand("import-builtin", "Import bundled templates");
  import->add_option("--resource-dir", a.resource_dir, "Resource directory path")
      ->type_name("RESOURCE_DIR");
  import->add_option("--locale", a.locale, "Locale")->type_name("LOCALE");
  import->add_flag("--dry-run", a.dry_run, "Preview the import without applying it");
  // Demands exactly one subcommand. read_opc_subcommand relies on this when it takes the first
  // parsed one without checking for an empty list.
  opc->require_subcommand(1);
}

void read_opc_subcommand(const CLI::App& command, OpcArgs& args) {
  // The command passed in must be the parsed opc command itself, not the root, whose first
  // subcommand would be opc.
  const CLI::App* sub = command.get_subcommands().front();
  // This is the name given to add_subcommand, so the strings compared in run_opc_command must
  // match those names exactly.
  args.variant = sub->get_name();
  // The shared limit holds the other subcommands' default of 50.
  if (args.variant == "work-pack-runs" && sub->count("--limit") == 0) args.limit = 20;
  // Only a 0 typed by the user gets here, since a missing option has already become 20. It is
  // raised to 1, the same floor that capped applies in work_pack_runs.
  if (args.variant == "work-pack-runs" && args.limit == 0) args.limit = 1;
}

namespace {

// The local tenant's role templates as the listing prints them.
Result<bj::value> role_template_rows(std::size_t limit) {
  NUVRA_TRY_LET(auto tenant, co::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  co::RoleTemplateListFilter filter;
  filter.tenant_id = tenant.tenant_id;
  // The limit goes into the query and the rows are not cut again below, so the bound rests on
  // list_role_templates.
  filter.limit = limit;
  NUVRA_TRY_LET(auto templates, co::list_role_templates(db, filter));
  bj::array rows;
  for (const co::RoleTemplateSummary& t : templates)
    rows.push_back(co::role_template_summary_json(t));
  return bj::value(std::move(rows));
}

}  // namespace

// Each branch returns the exit code it gets from emit_command_result or report_cli_error, so an
// error is reported once and nothing runs after it.
int run_opc_command(const OpcArgs& a, const OutputContext& ctx) {
  const std::string& v = a.variant;
  if (v == "create-project") {
    // The lambda borrows the arguments by reference, so it must have finished before this function
    // returns.
    auto project = run_blocking_wait("opc_project_create", [&] { return create_opc_project(a); });
    if (!project) return report_cli_error(ctx, "command_failed", project.error().text());
    return emit_command_result(ctx, "Project", to_json_value(*project));
  }
  // The Result is handed over whole, so emit_command_result receives either the rows or the error
  // and no check is needed here.
  if (v == "deliverables") return emit_command_result(ctx, "Deliverables", deliverables(a));
  // Both listings need the local tenant, so it is resolved once and its failure is reported before
  // either query.
  if (v == "companies" || v == "roles") {
    auto tenant = co::resolve_local_tenant_context();
    if (!tenant) return report_cli_error(ctx, "command_failed", tenant.error().text());
    if (v == "companies") {
      auto all = co::list_active_companies(tenant->tenant_id);
      if (!all) return report_cli_error(ctx, "command_failed", all.error().text());
      return emit_command_result(ctx, "Organizations", first(*all, capped(a.limit, 1000)));
    }
    // With a company the rows come from the query that adds binding counts; without one they come
    // from list_company_roles, with a query this command leaves at its defaults. Both are cut to
    // between 1 and 1000 rows.
    if (a.filter_company_id) {
      return emit_command_result(
          ctx, "Roles",
          list_roles_by_company(tenant->tenant_id, *a.filter_company_id, capped(a.limit, 1000)));
    }
    co::CompanyRoleListQuery query;
    auto all = co::list_company_roles(tenant->tenant_id, query);
    if (!all) return report_cli_error(ctx, "command_failed", all.error().text());
    return emit_command_result(ctx, "Roles", first(*all, capped(a.limit, 1000)));
  }
  if (v == "import-builtin") {
    std::optional<std::string> dir = a.resource_dir;
    if (!dir) {
      // The option wins, and the variable is read only when the option is missing. getenv returns
      // null for an unset variable, and a string must not be built from null.
      if (const char* env = std::getenv("NUVRA_RESOURCE_DIR")) dir = std::string(env);
    }
    if (!dir) {
      return report_cli_error(
          ctx, "missing_required_argument",
          "Resource directory is required via --resource-dir or NUVRA_RESOURCE_DIR.",
          "Builtin template import needs an explicit resource directory in headless mode.",
          "nuvra opc import-builtin --resource-dir ./src-tauri/resources/opc-templates --dry-run");
    }
    // Tested after the directory check, so a preview needs a directory too. It returns before the
    // import call and shows only the directory and locale that would be used, with null for a
    // missing locale.
    if (a.dry_run) {
      return emit_command_result(
          ctx, "Import Preview",
          dry_run_preview(
              "opc.import-builtin",
              bj::object{{"resourceDir", *dir},
                         {"locale", a.locale ? bj::value(*a.locale) : bj::value(nullptr)}}));
    }
    auto imported = co::import_builtin_templates(*dir, a.locale);
    if (!imported) return report_cli_error(ctx, "command_failed", imported.error().text());
    return emit_command_result(ctx, "Import Result", co::template_import_result_json(*imported));
  }
  if (v == "templates") {
    auto listed = role_template_rows(capped(a.limit, 1000));
    if (!listed) return report_cli_error(ctx, "command_failed", listed.error().text());
    return emit_command_result(ctx, "Templates", std::move(*listed));
  }
  if (v == "work-packs") return emit_command_result(ctx, "Work Packs", work_packs(a));
  // Reached by work-pack-runs, but also by a name that no branch above matches, so a new
  // subcommand needs its own branch before this line.
  return emit_command_result(ctx, "Work Pack Runs", work_pack_runs(a));
}

}  // namespace nuvra::aux_bins::cli
