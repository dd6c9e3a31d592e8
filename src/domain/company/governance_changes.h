// Decisions on approval records, as the organisation center and the phone link make them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/company/approval_records.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// Checks the status word, decides through the store (which leaves a decided record as it is)
// and records "approval_record.status_changed" with the status as stored, changed or not.
Result<ApprovalRecord> change_approval_record_status(std::string_view approval_id,
                                                     std::string_view status,
                                                     const std::optional<std::string>& comment);

}  // namespace nuvra::domain::company
