// The company home's feed of recent changes, read from the company audit log: template changes,
// autonomy mode changes, reviews opened after a run and the default event rules' outcomes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_audit.h"
#include "domain/company/records.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct RecentChange {
  std::string id;
  std::string kind;
  std::string tone;  // "success", "warning", "info" or "neutral"
  std::string occurred_at;
  std::optional<std::string> role_id;
  std::optional<std::string> role_title;
  std::optional<std::string> template_id;
  std::optional<std::string> template_title;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_name;
  std::optional<std::string> autonomy_mode;
  std::optional<std::uint32_t> updated_role_count;
  std::optional<std::string> approval_record_id;
  friend bool operator==(const RecentChange&, const RecentChange&) = default;
};
NUVRA_RECORD(RecentChange, "RecentChange", field("id", &T::id), field("kind", &T::kind),
             field("tone", &T::tone), field("occurredAt", &T::occurred_at),
             field("roleId", &T::role_id), field("roleTitle", &T::role_title),
             field("templateId", &T::template_id), field("templateTitle", &T::template_title),
             field("workflowId", &T::workflow_id), field("workflowName", &T::workflow_name),
             field("autonomyMode", &T::autonomy_mode),
             field("updatedRoleCount", &T::updated_role_count),
             field("approvalRecordId", &T::approval_record_id))

// The trimmed text of a JSON string that is not blank.
std::optional<std::string> json_trimmed_text(const boost::json::value* value);

struct RecentChangeLookups {
  std::map<std::string, CompanyRole> roles;
  std::map<std::string, ApprovalRecord> approvals;
  std::map<std::string, std::string> workflow_names;
  std::map<std::string, std::string> template_titles;
};

// At most 8 entries, in the order of the events given (newest first).
std::vector<RecentChange> recent_company_changes(const std::vector<AuditEvent>& events,
                                                 const RecentChangeLookups& lookups);

}  // namespace nuvra::domain::company
