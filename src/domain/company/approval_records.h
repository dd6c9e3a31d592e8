// Approval records of a tenant in `approval_records`: creation, decisions, reads and the
// record's JSON form with the business fields its payload carries (before the table exists no
// approval has been recorded).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// What a request states; the store adds the id and the row's times.
struct NewApprovalRecord {
  std::string tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::string scope_kind;
  std::string scope_id;
  std::string trigger_kind;
  std::string status;
  std::string requested_by;
  std::optional<std::string> approved_by;
  std::optional<std::string> decision_comment;
  boost::json::value payload;
  std::string requested_at;
  std::optional<std::string> decided_at;
  std::optional<std::string> expires_at;
};

struct ApprovalRecord : NewApprovalRecord {
  std::string id;
  std::string created_at;
  std::string updated_at;
  // Derived from the payload on every read; never stored.
  std::string business_kind = "general";
  std::optional<std::string> business_title;
  std::string business_urgency = "normal";
};

// What kind of decision an approval is, its title and its urgency, as the interface groups them.
struct ApprovalBusinessFields {
  std::string kind;  // "budget", "deploy", "hiring", "secret_access", "review", "publish",
                     // "strategy" or "general"
  std::optional<std::string> title;
  std::string urgency;  // "critical", "high", "normal" or "low"
};
std::optional<std::string> normalize_business_kind(const std::optional<std::string>& text);
std::optional<std::string> normalize_business_urgency(const std::optional<std::string>& text);
// The payload's named kind, title and urgency when it gives them (only strings count), else
// inferred from the trigger, scope, status and the payload's texts.
ApprovalBusinessFields classify_approval_business(const boost::json::value& payload,
                                                  std::string_view scope_kind,
                                                  std::string_view trigger_kind,
                                                  std::string_view status);

struct ApprovalRecordFilter {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> trigger_kind;
  std::optional<std::string> status;
  std::optional<std::size_t> limit;
};

// Newest request first, each filter only when given and not blank; at most the limit (50
// when none is given, at least 1).
Result<std::vector<ApprovalRecord>> list_approval_records(storage::Connection& c,
                                                          std::string_view tenant_id,
                                                          const ApprovalRecordFilter& filter);

// Whether an approved code worktree creation of the chat session (either scope id) for that
// project and worktree root is recorded; false before the table exists.
Result<bool> has_approved_worktree_creation(storage::Connection& c, std::string_view approval_id,
                                            std::string_view project_id, std::string_view scope_id,
                                            std::string_view other_scope_id,
                                            std::string_view worktree_root);

// Adds "approval_records_v1" (the table where no store has made it yet).
Status register_approval_record_migrations();

// One row with a new id; "Failed to create approval record: ..." on a database error.
Result<ApprovalRecord> create_approval_record(storage::Connection& c, const NewApprovalRecord& r);
// "Failed to read approval record: ..." also for a missing row.
Result<ApprovalRecord> get_approval_record(storage::Connection& c, std::string_view id);
// Writes only while the approval is pending, or cancels an approved one; any other record is
// returned unchanged. The decider (none when empty) and the decision time (none when empty) are
// written as given; "approved" at or past its expiry (compared with now) is stored as "expired"
// with no approver and now as its decision time; no comment keeps the stored comment. The
// record is read back after the write: an unknown id fails as the read does.
Result<ApprovalRecord> decide_approval_record(storage::Connection& c, std::string_view id,
                                              std::string_view status, std::string_view decided_by,
                                              const std::optional<std::string>& comment,
                                              std::string_view decided_at);
boost::json::object approval_record_json(const ApprovalRecord& record);

}  // namespace nuvra::domain::company
