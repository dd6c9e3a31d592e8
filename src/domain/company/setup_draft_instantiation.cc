// Setup draft instantiation.
#include "domain/company/setup_draft_instantiation.h"

#include <map>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_slug.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/project_service.h"
#include "utils/json_members.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace bj = boost::json;

namespace {

// Copies a stored setup draft into the store as a company with its own records.
// instantiate_company_setup_draft loads and validates the draft, works out the name, slug and
// summary, parses the six snapshot arrays through parse_snapshots, then creates the records inside
// one transaction and writes an audit event after it. The steps share maps keyed by the source id
// and holding the new record; mapped looks references up there, so each kind of record has to be
// created after the kinds it points at. Validation feeds missing, which picks the bindings and
// assignments to be made as drafts.
template <class T>
Result<std::vector<T>> parse_snapshots(const CompanySetupDraft& draft, std::string_view key,
                                       std::string_view label) {
  std::vector<T> out;
  const bj::object* object = draft.payload_json.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  const bj::array* items = found ? found->if_array() : nullptr;
  // A payload that is no object, a key that is absent and a value that is no array all give an
  // empty list rather than an error, so a draft without goals simply makes none.
  if (items == nullptr) return out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto parsed = read_setup_snapshot<T>(draft, key, i, (*items)[i]);
    // The first element that does not parse ends the whole read, and the label tells the reader of
    // the error which list it was in.
    if (!parsed) return fail("解析 {} snapshot 失败: {}", label, parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Turns a source id into the id of the record made from it. An unset reference and one whose
// source is not in the map both come back empty; the caller decides whether that means a null
// reference or skipping the record.
template <class Row>
std::optional<std::string> mapped(const std::map<std::string, Row>& map,
                                  const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  auto it = map.find(*source);
  if (it == map.end()) return std::nullopt;
  return it->second.id;
}

// Looks for an entry whose kind, targetRef and source all equal the arguments. The source has to
// match too, so an entry raised for an assignment does not turn a binding with the same workflow
// into a draft.
bool missing(const std::vector<bj::value>& refs, std::string_view kind, std::string_view ref,
             std::string_view source) {
  for (const bj::value& r : refs) {
    const bj::object* o = r.if_object();
    if (o == nullptr) continue;
    // A member that is absent or not a string counts as unequal, so an incomplete entry never
    // matches.
    auto is = [&](std::string_view key, std::string_view want) {
      const bj::value* v = o->if_contains(key);
      return v && v->is_string() && v->get_string() == want;
    };
    if (is("kind", kind) && is("targetRef", ref) && is("source", source)) return true;
  }
  return false;
}

// Gives a string member only when it holds more than blanks, so callers can chain value_or for
// their default. The text comes back untrimmed.
std::optional<std::string> nonblank_text(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

Result<CompanySetupInstantiateResult> instantiate_company_setup_draft(
    std::string_view draft_id, const std::optional<CompanySetupInstantiateInput>& input,
    const SetupCatalogueLoader& load) {
  // connection and context below are references into repository, which therefore has to live until
  // the function returns.
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  storage::Connection& connection = repository.connection;
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(CompanySetupDraft draft, get_company_setup_draft(connection, draft_id));
  NUVRA_TRY_LET(CompanySetupValidation validation, validate_company_setup_payload(draft_id, load));
  const bj::value& payload = draft.payload_json;
  const bj::value* company_snapshot =
      payload.is_object() ? payload.as_object().if_contains("company") : nullptr;
  // Read by hand: one that names a key twice is as unusable as one that is no object.
  if (company_snapshot == nullptr || !company_snapshot->is_object() ||
      (draft.payload_text && json::doubled_member_text(*draft.payload_text, "company"))) {
    return fail("company setup draft 缺少 company snapshot");
  }
  // Refers into draft.payload_json, so the draft must stay unchanged while the name, slug and
  // summary are read.
  const bj::object& snapshot = company_snapshot->as_object();
  // Without input all three fields are unset, and each falls through to the snapshot.
  const CompanySetupInstantiateInput given = input.value_or(CompanySetupInstantiateInput{});

  NewCompany new_company{.tenant_id = context.tenant_id,
                         .status = "draft",
                         .created_by = context.owner_user_id,
                         .updated_by = context.owner_user_id};
  // A name from the caller is trimmed and a blank one is ignored: "  Second  " becomes "Second".
  // Otherwise the snapshot's title is used as it stands.
  if (given.company_name && !is_blank(*given.company_name)) {
    new_company.name = std::string(trim(*given.company_name));
  } else {
    new_company.name = nonblank_text(snapshot, "title").value_or("Imported Company");
  }
  // A requested slug is used without a suffix, but one that slugifies to nothing, such as "!!!",
  // counts as not given.
  const std::string requested_slug =
      given.company_slug ? slugify_company_name(*given.company_slug) : std::string();
  // The fallback adds "-copy" so that it differs from the snapshot's own slug: "source-co" gives
  // "source-co-copy". The suffix is fixed, so a second run without a slug arrives at the same text
  // and is refused by the store.
  new_company.slug =
      !requested_slug.empty()
          ? requested_slug
          : slugify_company_name(nonblank_text(snapshot, "slug").value_or("imported-company")) +
                "-copy";
  // An empty summary from the caller still counts as given and replaces the snapshot's, unlike a
  // blank name or slug.
  if (given.company_summary) {
    new_company.summary = *given.company_summary;
  } else if (const bj::value* summary = snapshot.if_contains("summary");
             summary && summary->is_string()) {
    new_company.summary = std::string(summary->get_string());
  }

  // Everything is read before the first write.
  NUVRA_TRY_LET(auto roles, parse_snapshots<CompanyRole>(draft, "roles", "company role"));
  NUVRA_TRY_LET(auto projects, parse_snapshots<Project>(draft, "projects", "project"));
  NUVRA_TRY_LET(auto goals, parse_snapshots<Goal>(draft, "goals", "goal"));
  NUVRA_TRY_LET(auto policies,
                parse_snapshots<ExecutionPolicy>(draft, "executionPolicies", "execution policy"));
  NUVRA_TRY_LET(auto bindings,
                parse_snapshots<WorkflowBinding>(draft, "workflowBindings", "workflow binding"));
  NUVRA_TRY_LET(auto assignments,
                parse_snapshots<AgentAssignment>(draft, "agentAssignments", "agent assignment"));

  const std::string& user = context.owner_user_id;
  std::map<std::string, CompanyRole> role_map;
  std::map<std::string, Project> project_map;
  std::map<std::string, Goal> goal_map;
  std::map<std::string, ExecutionPolicy> policy_map;
  // Source role id to source manager id, kept until all roles exist and can be looked up.
  std::map<std::string, std::optional<std::string>> reporting;
  Company company;
  {
    // An early return below leaves tx uncommitted, which undoes the company and whatever was
    // created under it.
    NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(connection));
    NUVRA_TRY_ASSIGN(company, create_company(connection, new_company));

    // Slugs handed out so far in this company. unique_role_slug needs them because two snapshots
    // can share a slug: a second "lead" becomes "lead-2".
    std::vector<std::string> role_slugs;
    for (const CompanyRole& r : roles) {
      const std::string slug = unique_role_slug(r.slug, role_slugs);
      role_slugs.push_back(slug);
      // The manager is left out here, since the role it names may come later in the list and have
      // no new id yet.
      NUVRA_TRY_LET(
          CompanyRole made,
          create_company_role(connection, NewCompanyRole{.tenant_id = context.tenant_id,
                                                         .company_id = company.id,
                                                         .role_template_id = r.role_template_id,
                                                         .source_draft_id = r.source_draft_id,
                                                         .slug = slug,
                                                         .title = r.title,
                                                         .summary = r.summary,
                                                         .mission_md = r.mission_md,
                                                         .operating_rules_md = r.operating_rules_md,
                                                         .success_metrics_md = r.success_metrics_md,
                                                         .headcount_mode = r.headcount_mode,
                                                         .status = r.status,
                                                         .config_json = r.config_json,
                                                         .created_by = user,
                                                         .updated_by = user}));
      // If two snapshots share an id, the later one takes the entry and references resolve to it.
      role_map.insert_or_assign(r.id, std::move(made));
      reporting.insert_or_assign(r.id, r.reports_to_role_id);
    }
    // Second pass, run once role_map is complete, so the order of the snapshots does not matter: a
    // writer listed before its lead still gets the lead's new id. A role with no manager, or with
    // one outside the snapshots, is skipped and keeps none.
    for (const auto& [source, manager] : reporting) {
      auto role = role_map.find(source);
      const std::optional<std::string> target = mapped(role_map, manager);
      if (role == role_map.end() || !target) continue;
      NUVRA_TRY_LET(CompanyRole updated,
                    set_company_role_reporting(connection, role->second.id, target, user));
      role->second = std::move(updated);
    }

    std::vector<std::string> project_slugs;
    for (const Project& p : projects) {
      const std::string slug = unique_project_slug(p.slug, project_slugs);
      project_slugs.push_back(slug);
      // owner_role_id turns null when the owner is not among the roles; the project itself is
      // still made.
      NUVRA_TRY_LET(
          Project made,
          create_project(connection,
                         NewProject{.tenant_id = context.tenant_id,
                                    .company_id = company.id,
                                    .owner_role_id = mapped(role_map, p.owner_role_id),
                                    .workspace_root = p.workspace_root,
                                    .workspace_mode = normalize_workspace_mode(p.workspace_mode),
                                    .icon_url = p.icon_url,
                                    .slug = slug,
                                    .name = p.name,
                                    .summary = p.summary,
                                    .status = p.status,
                                    .created_by = user,
                                    .updated_by = user}));
      project_map.insert_or_assign(p.id, std::move(made));
    }

    for (Goal g : goals) {
      // Taken before g is moved away below, because the map entry needs the source id.
      const std::string source = g.id;
      g.tenant_id = context.tenant_id;
      g.company_id = company.id;
      g.project_id = mapped(project_map, g.project_id);
      // goal_map holds just the goals made so far, and there is no second pass as for roles. A
      // child listed before its parent therefore loses the link, while one listed after it keeps
      // it.
      g.parent_goal_id = mapped(goal_map, g.parent_goal_id);
      g.owner_role_id = mapped(role_map, g.owner_role_id);
      g.created_by = g.updated_by = user;
      NUVRA_TRY_LET(Goal made, create_goal(connection, std::move(g)));
      goal_map.insert_or_assign(source, std::move(made));
    }

    for (const ExecutionPolicy& p : policies) {
      // A policy whose role was not recreated is skipped. It gets no entry in policy_map, so an
      // assignment that names it ends up with a null policy_id.
      const std::optional<std::string> role = mapped(role_map, p.company_role_id);
      if (!role) continue;
      NUVRA_TRY_LET(
          ExecutionPolicy made,
          create_execution_policy(connection, CreateExecutionPolicyInput{
                                                  .tenant_id = context.tenant_id,
                                                  .company_id = company.id,
                                                  .company_role_id = *role,
                                                  .policy_name = p.policy_name,
                                                  .status = p.status,
                                                  .created_by = user,
                                                  .updated_by = user,
                                                  .context_policy = p.context_policy_json,
                                                  .tool_policy = p.tool_policy_json,
                                                  .delegation_policy = p.delegation_policy_json,
                                                  .execution_profile = p.execution_profile_json}));
      policy_map.insert_or_assign(p.id, std::move(made));
    }

    for (WorkflowBinding b : bindings) {
      // workflow_id is not remapped, since workflows are not among the copied records; a missing
      // one changes just the status.
      if (missing(validation.missing_refs, "workflow", b.workflow_id, "workflow_binding")) {
        b.status = "draft";
      }
      b.tenant_id = context.tenant_id;
      b.company_id = company.id;
      // A binding is kept even when none of these three can be resolved; the unresolved ones
      // become null.
      b.project_id = mapped(project_map, b.project_id);
      b.goal_id = mapped(goal_map, b.goal_id);
      b.company_role_id = mapped(role_map, b.company_role_id);
      b.created_by = b.updated_by = user;
      NUVRA_TRY(create_workflow_binding(connection, std::move(b)));
    }

    for (const AgentAssignment& a : assignments) {
      // Unlike a binding, an assignment is not made without its role.
      const std::optional<std::string> role = mapped(role_map, a.company_role_id);
      if (!role) continue;
      // Passes the assignment's own kind, so a missing skill and a missing workflow of the same
      // name are told apart.
      const bool draft_status =
          missing(validation.missing_refs, a.assignment_kind, a.target_ref, "agent_assignment");
      NUVRA_TRY(create_agent_assignment(
          connection, CreateAgentAssignmentInput{.tenant_id = context.tenant_id,
                                                 .company_id = company.id,
                                                 .company_role_id = *role,
                                                 .assignment_kind = a.assignment_kind,
                                                 .target_ref = a.target_ref,
                                                 .target_name = a.target_name,
                                                 .status = draft_status ? "draft" : a.status,
                                                 .created_by = user,
                                                 .updated_by = user,
                                                 .project_id = mapped(project_map, a.project_id),
                                                 .policy_id = mapped(policy_map, a.policy_id),
                                                 .config = a.config_json}));
    }
    NUVRA_TRY(tx.commit());
  }

  // Projects, roles, goals and policies are counted from the maps, bindings and assignments from
  // the parsed snapshots. A skipped assignment is thus still counted: two snapshots, one of them
  // with an outside role, give a count of 2 and one row.
  CompanySetupInstantiateResult result{
      .company = company,
      .counts = {.projects = static_cast<std::uint32_t>(project_map.size()),
                 .roles = static_cast<std::uint32_t>(role_map.size()),
                 .goals = static_cast<std::uint32_t>(goal_map.size()),
                 .workflow_bindings = static_cast<std::uint32_t>(bindings.size()),
                 .execution_policies = static_cast<std::uint32_t>(policy_map.size()),
                 .agent_assignments = static_cast<std::uint32_t>(assignments.size())},
      .warnings = validation.warnings,
      .missing_refs = validation.missing_refs,
      .missing_ref_groups = validation.missing_ref_groups};
  // Recorded after the commit, so the event names a company that is already stored. The scope is
  // the source draft, while company_id is the new company.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "company_setup_draft.instantiated",
                .scope_kind = "company_setup_draft",
                .scope_id = draft.id,
                .company_id = company.id,
                .details = bj::object{{"draftId", draft.id},
                                      {"companyId", company.id},
                                      {"counts", to_json_value(result.counts)},
                                      {"missingRefs", bj::array(validation.missing_refs.begin(),
                                                                validation.missing_refs.end())}}}));
  return result;
}

}  // namespace nuvra::domain::company
