// Approval decisions.
#include "domain/company/governance_changes.h"

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

Result<ApprovalRecord> change_approval_record_status(std::string_view approval_id,
                                                     std::string_view status,
                                                     const std::optional<std::string>& comment) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY(validate_approval_status(status));
  NUVRA_TRY(get_approval_record(repository.connection, approval_id));
  // The untrimmed comment when it says anything; none keeps the stored one.
  const std::optional<std::string> given =
      non_blank_string(comment ? std::optional<std::string_view>(*comment) : std::nullopt);
  NUVRA_TRY_LET(ApprovalRecord record,
                decide_approval_record(repository.connection, approval_id, status,
                                       repository.context.owner_user_id, given, now_rfc3339()));
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "approval_record.status_changed",
       .scope_kind = "approval_record",
       .scope_id = record.id,
       .company_id = record.company_id,
       .project_id = record.project_id,
       .details = bj::object{{"approvalRecordId", record.id},
                             {"projectId", optional_text_json(record.project_id)},
                             {"scopeKind", record.scope_kind},
                             {"scopeId", record.scope_id},
                             {"status", record.status}}}));
  return record;
}

}  // namespace nuvra::domain::company
