/*
 * Supplies the operations document index with callbacks instead of data, so building either bundle
 * reads nothing. The link sources each load one kind of record when called and reduce it to pairs
 * of id and display text. The index sources join the scope function with a callback that builds
 * those link sources and turns them into link targets. The local tenant is resolved again inside
 * the callbacks that need it, and a failed load is returned as that callback's error.
 */
#include "domain/workflow/local_document_index.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "domain/company/company_service.h"
#include "domain/company/goals.h"
#include "domain/company/opc_drafts.h"
#include "domain/workflow/definitions_store.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

namespace ops = domain::operations;

namespace {

using Objects = std::vector<std::pair<std::string, std::string>>;

// The index lives under the local tenant context: tenant and owner with the default company
// and project, made when missing.
Result<std::string> document_index_scope() {
  NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
  // Because this may create the default company and project, asking for the scope can write to the
  // database.
  NUVRA_TRY_LET(auto project,
                company::ensure_default_company_project(tenant.tenant_id, tenant.owner_user_id));
  // Tenant t1, owner u1, company c1 and project p1 give "tenant:t1/user:u1/company:c1/project:p1".
  // A change in the default project therefore gives a different scope.
  return fmt::format("tenant:{}/user:{}/company:{}/project:{}", tenant.tenant_id,
                     tenant.owner_user_id, project.company_id, project.id);
}

}  // namespace

// The lambdas capture nothing, so the returned bundle can outlive this call.
ops::OperationsLinkSources local_operations_link_sources() {
  ops::OperationsLinkSources sources;
  sources.workflows = []() -> Result<Objects> {
    NUVRA_TRY_LET(auto definitions, list_workflow_definitions_sorted());
    Objects out;
    // Workflows and companies are shown by name; roles, goals and drafts below have a title
    // instead.
    for (const auto& d : definitions) out.emplace_back(d.id, d.name);
    return out;
  };
  sources.companies = []() -> Result<Objects> {
    NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
    NUVRA_TRY_LET(auto companies, company::list_active_companies(tenant.tenant_id));
    Objects out;
    for (const auto& c : companies) out.emplace_back(c.id, c.name);
    return out;
  };
  sources.roles = []() -> Result<Objects> {
    NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
    NUVRA_TRY_LET(auto roles, company::list_company_roles(tenant.tenant_id, {}));
    Objects out;
    for (const auto& r : roles) out.emplace_back(r.id, r.title);
    return out;
  };
  sources.goals = []() -> Result<Objects> {
    NUVRA_TRY_LET(auto goals, company::list_goals_for_local_tenant(std::nullopt));
    Objects out;
    for (const auto& g : goals) out.emplace_back(g.id, g.title);
    return out;
  };
  sources.template_drafts = []() -> Result<Objects> {
    NUVRA_TRY_LET(auto drafts, company::list_opc_drafts_for_local_tenant(std::nullopt));
    Objects out;
    for (const auto& d : drafts) out.emplace_back(d.id, d.title);
    return out;
  };
  return sources;
}

ops::DocumentIndexSources local_document_index_sources() {
  // The link sources are built inside the lambda, on each call, so no state is held between index
  // reads.
  return {document_index_scope,
          [] { return ops::list_operations_link_targets(local_operations_link_sources()); }};
}

}  // namespace nuvra::domain::workflow
