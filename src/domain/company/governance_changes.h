// Decisions on approval records, as the organisation center and the phone link make them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_audit.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// Checks the status word, decides through the store (which leaves a decided record as it is)
// and records "approval_record.status_changed" with the status as stored, changed or not. An
// approval past its expiry expires; only an approval or rejection sets the approver, and a
// pending answer sets no decision time.
Result<ApprovalRecord> change_approval_record_status(std::string_view approval_id,
                                                     std::string_view status,
                                                     const std::optional<std::string>& comment);

struct ApprovalRecordListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> trigger_kind;
  std::optional<std::string> status;
  std::optional<std::string> keyword;  // accepted, not applied
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(ApprovalRecordListQuery, "ApprovalRecordListQuery",
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("triggerKind", &T::trigger_kind), field("status", &T::status),
             field("keyword", &T::keyword), field("limit", &T::limit))

// The local tenant's approvals, newest request first: blank filters ignored, at most the limit
// (50 when none, at least 1).
Result<std::vector<ApprovalRecord>> list_approval_records_for_local_tenant(
    const std::optional<ApprovalRecordListQuery>& query);

// The scope object must exist in the company: a role or goal of it, the company itself, or a
// workflow run or node run (not looked up); any other kind is refused.
Status validate_approval_scope(CompanyRepository& repository, std::string_view company_id,
                               std::string_view scope_kind, std::string_view scope_id);
// "project 不存在，或不属于当前 company" unless the live project belongs to the company.
Status check_project_in_company(CompanyRepository& repository, std::string_view company_id,
                                std::string_view project_id);

// What a governed approval asks for; the store adds the id, status "pending" and the times.
struct GovernedApprovalRequest {
  std::string company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;  // "role" when absent or blank
  std::optional<std::string> scope_id;
  std::optional<std::string> trigger_kind;  // "manual_review" when absent or blank
  std::optional<boost::json::value> payload;
  std::optional<std::string> expires_at;  // stored as given, trimmed; none when blank
};

// Checks the project, the scope kind and object (and, for a goal or budget policy, that its
// project is the approval's), then stores a pending record requested by the local user with
// its payload completed ("source" "opc-control-desk", "requestedBy") and records
// "approval_record.created". Nothing is stored when a check fails.
Result<ApprovalRecord> create_governed_approval_record(const GovernedApprovalRequest& request);
// The same on the repository's connection, so that it joins the caller's transaction.
Result<ApprovalRecord> create_governed_approval_record(CompanyRepository& repository,
                                                       const GovernedApprovalRequest& request);

struct OpcApprovalRecordContentUpdateInput {
  std::string id;
  std::optional<std::string> project_id;
  std::string scope_kind;
  std::string scope_id;
  std::string trigger_kind;
  boost::json::value payload_json;
  std::optional<std::string> expires_at;
};

// Checks in order (kinds, project, scope, the scope object's project), then writes; a decided
// approval that carries a command or video-production approval stays as it was.
Result<ApprovalRecord> update_approval_record_content(
    const OpcApprovalRecordContentUpdateInput& input);

}  // namespace nuvra::domain::company
