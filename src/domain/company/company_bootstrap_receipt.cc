// The company bootstrap receipt.
#include "domain/company/company_bootstrap_receipt.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_setup_drafts.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/setup_references.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace bj = boost::json;

namespace {

// Sums up what setting up a company has produced so far: its projects and roles, the draft it came
// from, warnings, next actions and counts. get_company_bootstrap_receipt reads the lists over one
// connection for the local tenant and derives the receipt from them on each call, so it shows the
// present rows and not those of the moment of setup. A failed list read ends the call with its
// error, whereas an unreadable draft costs only the title.
std::optional<std::string> role_working_directory(const CompanyRole& role) {
  const bj::object* config = role.config_json.if_object();
  // Each step gives null once a level is absent or of another type, so one test of the final
  // pointer covers the whole path.
  const bj::value* runtime = config ? config->if_contains("runtimeConfig") : nullptr;
  const bj::object* runtime_object = runtime ? runtime->if_object() : nullptr;
  const bj::value* dir = runtime_object ? runtime_object->if_contains("workingDirectory") : nullptr;
  if (dir == nullptr || !dir->is_string() || is_blank(dir->get_string())) return std::nullopt;
  return std::string(trim(std::string_view(dir->get_string())));
}

}  // namespace

Result<CompanyBootstrapReceipt> get_company_bootstrap_receipt(std::string_view company_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  storage::Connection& connection = repository.connection;
  const std::string& tenant = repository.context.tenant_id;
  NUVRA_TRY_LET(Company company, get_active_company(connection, company_id));
  // The company is looked up by id alone, so its tenant is checked here, before any list is read.
  // A company of another tenant is reported as not existing.
  if (company.tenant_id != tenant) return fail("组织不存在");
  // A reference into company, so each use of id must come before company is moved into the receipt
  // at the end.
  const std::string& id = company.id;
  NUVRA_TRY_LET(std::vector<Project> projects,
                list_projects(connection, tenant, {.company_id = id, .limit = 200}));
  NUVRA_TRY_LET(std::vector<CompanyRole> roles,
                list_company_roles(connection, tenant, {.company_id = id, .limit = 200}));
  NUVRA_TRY_LET(std::vector<Goal> goals,
                list_goals(connection, tenant, {.company_id = id, .limit = 500}));
  NUVRA_TRY_LET(std::vector<WorkflowBinding> bindings,
                list_workflow_bindings(connection, tenant, {.company_id = id, .limit = 500}));
  NUVRA_TRY_LET(std::vector<ExecutionPolicy> policies,
                list_execution_policies(connection, tenant, {.company_id = id, .limit = 500}));
  NUVRA_TRY_LET(std::vector<AgentAssignment> assignments,
                list_agent_assignments(connection, tenant, {.company_id = id, .limit = 500}));
  NUVRA_TRY_LET(
      std::vector<AuditEvent> events,
      list_audit_events(
          connection, tenant,
          {.company_id = id, .event_type = "company_setup_draft.instantiated", .limit = 50}));

  CompanyBootstrapReceipt receipt;
  const AuditEvent* source = nullptr;
  // Events come newest first, so the first match is the latest instantiation. The query filters by
  // event type only, which is why the scope kind is tested here.
  for (const AuditEvent& event : events) {
    if (event.scope_kind == "company_setup_draft") {
      source = &event;
      break;
    }
  }
  std::size_t missing_refs = 0;
  if (source != nullptr) {
    const bj::object* details = source->details_json.if_object();
    const bj::value* draft = details ? details->if_contains("draftId") : nullptr;
    // The draft id in the details wins. Details that could not be read arrive as an empty object,
    // and then the event's scope id stands in.
    receipt.draft_id =
        draft && draft->is_string() ? std::string(draft->get_string()) : source->scope_id;
    if (auto stored = get_company_setup_draft(connection, *receipt.draft_id)) {
      receipt.draft_title = stored->title;
    }
    // A missing list, or a value that is no array, counts as zero and gives no warning.
    const bj::value* refs = details ? details->if_contains("missingRefs") : nullptr;
    if (refs && refs->is_array()) missing_refs = refs->as_array().size();
  }

  std::vector<std::string> warnings;
  if (missing_refs > 0) {
    warnings.push_back(
        fmt::format("Bootstrap completed with {} unresolved reference(s).", missing_refs));
  }
  if (roles.empty()) warnings.emplace_back("No roles were created for this organization yet.");
  if (projects.empty()) warnings.emplace_back("No project was created for this organization yet.");
  for (const Project& p : projects) {
    if (project_workspace_missing(p)) {
      warnings.emplace_back("At least one bootstrap project still needs a workspace path.");
      // One warning covers however many projects lack a workspace.
      break;
    }
  }
  if (bindings.empty()) warnings.emplace_back("No workflow bindings were created yet.");
  receipt.warnings = sorted_unique_texts(std::move(warnings));

  for (const Project& p : projects) {
    receipt.projects.push_back({p.id, p.name, p.slug, p.workspace_root, p.owner_role_id});
  }
  for (const CompanyRole& r : roles) {
    receipt.roles.push_back({r.id, r.title, r.slug, r.role_template_id, r.reports_to_role_id,
                             role_working_directory(r)});
  }
  receipt.next_actions = bootstrap_next_actions(id, projects, roles.size(), bindings.size());
  // The values are matched to fields by position and share one type, so a swapped pair would still
  // compile. Each is the size of a limited list: projects and roles stop at 200, the others at
  // 500.
  receipt.counts = {
      static_cast<std::uint32_t>(projects.size()), static_cast<std::uint32_t>(roles.size()),
      static_cast<std::uint32_t>(goals.size()),    static_cast<std::uint32_t>(bindings.size()),
      static_cast<std::uint32_t>(policies.size()), static_cast<std::uint32_t>(assignments.size())};
  // Moved last, because id refers into company until here.
  receipt.company = std::move(company);
  return receipt;
}

}  // namespace nuvra::domain::company
