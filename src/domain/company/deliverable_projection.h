// Documents and tasks of the operations document index, approvals and Work Pack run artifacts
// seen as deliverables, the labels and summaries the company views share, and the counts of a
// deliverable list. Pure: nothing is read or written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/approval_records.h"
#include "domain/company/budget_policies.h"
#include "domain/company/deliverables.h"
#include "domain/company/goals.h"
#include "domain/company/records.h"
#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "domain/operations/document_index.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// The company's records by id, as the projections look them up.
struct DeliverableLookups {
  std::map<std::string, CompanyRole> roles;
  std::map<std::string, Goal> goals;
  std::map<std::string, WorkflowBinding> bindings;
  std::map<std::string, BudgetPolicy> budget_policies;
};

struct DeliverableSummary {
  std::uint32_t total_count = 0;
  std::uint32_t doc_count = 0;
  std::uint32_t task_output_count = 0;
  std::uint32_t approval_material_count = 0;
  std::uint32_t active_count = 0;
  std::uint32_t pending_approval_count = 0;
  std::uint32_t approved_count = 0;
  std::uint32_t completed_count = 0;
  std::uint32_t blocked_count = 0;
  std::optional<std::string> latest_updated_at;
  friend bool operator==(const DeliverableSummary&, const DeliverableSummary&) = default;
};
NUVRA_RECORD(DeliverableSummary, "DeliverableSummary", field("totalCount", &T::total_count),
             field("docCount", &T::doc_count), field("taskOutputCount", &T::task_output_count),
             field("approvalMaterialCount", &T::approval_material_count),
             field("activeCount", &T::active_count),
             field("pendingApprovalCount", &T::pending_approval_count),
             field("approvedCount", &T::approved_count),
             field("completedCount", &T::completed_count), field("blockedCount", &T::blocked_count),
             field("latestUpdatedAt", &T::latest_updated_at))

// Appends (kind, trimmed id, label) unless the id is blank or that kind and id are listed.
void push_unique_key_value(std::vector<DeliverableSourceRef>& refs, std::string_view source_kind,
                           std::string_view source_id, std::optional<std::string> label);

// What the company operations view gathers from its selected items, and the links of an indexed
// document or task: the companies and projects they touch, the first role met (the focus), and
// the links as (kind, id, label).
struct OperationsScopeEntry {
  std::string id;
  std::optional<std::string> company_id;
};
struct OperationsScope {
  std::set<std::string> company_ids;
  std::set<std::string> project_ids;
  std::optional<std::string> focus_role_id;
  std::optional<std::string> focus_role_title;
  std::vector<DeliverableSourceRef> links;
};
// Links the goal; a goal found in `goals` adds its company and project, and gives the focus role
// (with that role's title, absent when `roles` lacks it) unless one is already set.
void add_goal_to_operations_scope(const OperationsScopeEntry& entry,
                                  const std::map<std::string, Goal, std::less<>>& goals,
                                  const std::map<std::string, CompanyRole, std::less<>>& roles,
                                  OperationsScope& scope);

// The links of a document or task, in this order: companies, workflows, roles, goals, then the
// explicit links by their kind (template drafts skipped). A role or goal found in its map adds
// its company (and the goal its project) and may become the focus.
OperationsScope collect_deliverable_links(
    const std::vector<operations::OperationsLinkRef>& companies,
    const std::vector<operations::OperationsLinkRef>& workflows,
    const std::vector<operations::OperationsLinkRef>& roles,
    const std::vector<operations::OperationsLinkRef>& goals,
    const std::vector<operations::OperationsLinkRef>& explicit_links,
    const std::map<std::string, CompanyRole>& role_map,
    const std::map<std::string, Goal>& goal_map);
// Each given filter must be among the linked ids; no filter passes.
bool links_match_filters(const OperationsScope& links, const std::optional<std::string>& company_id,
                         const std::optional<std::string>& project_id);

// Memory and task documents yield nothing, nor a document or task whose links miss a filter.
std::optional<Deliverable> project_document_deliverable(
    const operations::OperationsDocumentEntry& entry, const std::optional<std::string>& company_id,
    const std::optional<std::string>& project_id, const std::map<std::string, CompanyRole>& roles,
    const std::map<std::string, Goal>& goals);
std::optional<Deliverable> project_task_deliverable(const operations::OperationsTaskEntry& task,
                                                    const std::optional<std::string>& company_id,
                                                    const std::optional<std::string>& project_id,
                                                    const std::map<std::string, CompanyRole>& roles,
                                                    const std::map<std::string, Goal>& goals);

std::string approval_kind_label(const ApprovalRecord& approval);
// The business title as given, else the payload's trimmed "summary", else the kind label.
std::string approval_summary_text(const ApprovalRecord& approval);
std::optional<std::string> approval_role_id(const ApprovalRecord& approval,
                                            const DeliverableLookups& lookups);
std::string approval_scope_title(std::string_view scope_kind, std::string_view scope_id,
                                 const DeliverableLookups& lookups);

Deliverable project_approval_deliverable(const ApprovalRecord& approval,
                                         const DeliverableLookups& lookups);
// Nothing for a run without an artifact manifest, or without a deliverable id unless completed.
std::optional<Deliverable> project_work_pack_run_deliverable(
    const WorkPackInstance& instance, const WorkPackInstanceRun& run,
    const std::map<std::string, CompanyRole>& roles);

DeliverableSummary summarize_deliverables(const std::vector<Deliverable>& deliverables);

}  // namespace nuvra::domain::company
