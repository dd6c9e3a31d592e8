// The company autonomy mode change.
#include "domain/company/company_autonomy.h"

#include <set>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace bj = boost::json;

// Moves a company to another autonomy mode by rewriting the execution profiles of its policies,
// and checks a profile against the runtime adapters bound to its policy. The change first settles
// the mode and the company, then loads policies and roles, and rewrites the differing policies
// inside one immediate transaction. Each new profile must pass the runtime check before it is
// written, and a refusal returns before the commit. The summary and the audit event follow the
// commit.
Status check_execution_profile_runtime(storage::Connection& connection, std::string_view tenant_id,
                                       std::string_view policy_id, std::string_view company_role_id,
                                       const bj::value& execution_profile) {
  AgentAssignmentListQuery query;
  query.company_role_id = std::string(company_role_id);
  query.limit = 100;
  NUVRA_TRY_LET(std::vector<AgentAssignment> assignments,
                list_agent_assignments(connection, tenant_id, query));
  std::vector<const AgentAssignment*> bound;
  // An assignment of the role that names no policy, or another one, does not bind this policy. The
  // pointers refer into assignments, which must not change while bound is in use.
  for (const AgentAssignment& a : assignments) {
    if (a.policy_id && *a.policy_id == policy_id && a.assignment_kind == "runtime_adapter" &&
        a.status != "archived") {
      bound.push_back(&a);
    }
  }
  if (bound.empty()) return ok();
  const bj::object* profile = execution_profile.if_object();
  const bj::value* runtime = profile ? profile->if_contains("runtime") : nullptr;
  // A profile that is no object, a missing key and a value such as null all end as empty text and
  // get the same refusal as a blank runtime.
  const std::string_view text =
      runtime && runtime->is_string() ? trim(std::string_view(runtime->get_string())) : "";
  if (text.empty())
    return fail("存在 runtime_adapter assignment 时，execution policy.runtime 不能为空");
  // The profile's runtime is trimmed but the target is compared as stored: " codex " in the
  // profile matches only "runtime/codex".
  const std::string expected = "runtime/" + std::string(text);
  for (const AgentAssignment* a : bound) {
    if (a->target_ref != expected) {
      return fail("execution policy.runtime 必须与已绑定的 runtime_adapter assignment 保持一致");
    }
  }
  return ok();
}

Result<CompanyAutonomyUpdate> change_company_autonomy_mode(std::string_view company_id,
                                                           const std::optional<std::string>& mode) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  storage::Connection& connection = repository.connection;
  const LocalTenantContext& context = repository.context;
  // An unknown mode is refused here, before the company is looked up.
  NUVRA_TRY_LET(std::string target, normalize_autonomy_mode(mode));
  NUVRA_TRY_LET(Company company, get_active_company(connection, company_id));

  ExecutionPolicyListQuery policy_query;
  policy_query.company_id = company.id;
  policy_query.limit = 500;
  NUVRA_TRY_LET(std::vector<ExecutionPolicy> policies,
                list_execution_policies(connection, context.tenant_id, policy_query));
  CompanyRoleListQuery role_query;
  role_query.company_id = company.id;
  role_query.limit = 500;
  NUVRA_TRY_LET(std::vector<CompanyRole> roles,
                list_company_roles(connection, context.tenant_id, role_query));
  std::set<std::string, std::less<>> role_ids;
  for (const CompanyRole& role : roles) role_ids.insert(role.id);

  CompanyAutonomyUpdate update;
  update.company_id = company.id;
  update.mode = target;
  // A set, because several policies can share a role: three rewritten policies of two roles count
  // as two.
  std::set<std::string, std::less<>> updated_roles;
  {
    // All policies change or none: a refusal on one policy must not leave the company with
    // half of its policies in the new mode.
    NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(connection));
    for (ExecutionPolicy& policy : policies) {
      // A policy already in the target mode is neither written nor counted.
      if (policy_autonomy_mode(policy) == target) continue;
      // Only an object can take the key, so any other profile is replaced by one with a null
      // runtime. An object keeps its other keys: {"autonomyMode": "bold", "k": 1} becomes
      // {"autonomyMode": "full_auto", "k": 1}.
      bj::value profile = policy.execution_profile_json.is_object()
                              ? policy.execution_profile_json
                              : bj::value(bj::object{{"runtime", nullptr}});
      profile.as_object()["autonomyMode"] = target;
      // The mode plays no part in this check, so a refusal means the stored runtime already
      // disagreed with an assignment. Returning here leaves the transaction uncommitted, which
      // undoes the policies rewritten before.
      NUVRA_TRY(check_execution_profile_runtime(connection, context.tenant_id, policy.id,
                                                policy.company_role_id, profile));
      ExecutionPolicyContentInput input;
      input.id = policy.id;
      input.policy_name = policy.policy_name;
      input.updated_by = context.owner_user_id;
      input.context_policy = policy.context_policy_json;
      input.tool_policy = policy.tool_policy_json;
      input.delegation_policy = policy.delegation_policy_json;
      input.execution_profile = std::move(profile);
      NUVRA_TRY_LET(ExecutionPolicy stored, update_execution_policy_content(connection, input));
      update.updated_policy_ids.push_back(stored.id);
      updated_roles.insert(stored.company_role_id);
      update.updated_policies.push_back(stored);
      // The stored policy replaces the old one in the list, so that the summary sees the new mode.
      // This comes last because it empties stored.
      policy = std::move(stored);
    }
    NUVRA_TRY(tx.commit());
  }
  update.updated_policy_count = static_cast<std::uint32_t>(update.updated_policy_ids.size());
  update.updated_role_count = static_cast<std::uint32_t>(updated_roles.size());
  update.summary = summarize_autonomy(policies, role_ids);

  bj::array ids;
  for (const std::string& id : update.updated_policy_ids) ids.emplace_back(id);
  // The event goes through a connection of its own, so it has to wait for the commit: SQLite lets
  // one connection write at a time. It is recorded even when no policy needed a change.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "company.autonomy_mode_updated",
                .scope_kind = "company",
                .scope_id = company.id,
                .company_id = company.id,
                .details = bj::object{{"companyId", company.id},
                                      {"mode", target},
                                      {"updatedPolicyCount", update.updated_policy_count},
                                      {"updatedRoleCount", update.updated_role_count},
                                      {"updatedPolicyIds", std::move(ids)}}}));
  return update;
}

}  // namespace nuvra::domain::company
