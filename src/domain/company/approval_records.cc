// Approval record reads and the project membership owner.
#include "domain/company/approval_records.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/ordered_json.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {

using storage::Statement;
using storage::StepResult;

namespace {

namespace bj = boost::json;

// The order here is a contract: read_approval_row picks columns by position, and
// create_approval_record numbers its placeholders in the same order. A column added or moved here
// has to be moved in both of those and in the SELECT that list_approval_records spells out itself.
constexpr std::string_view kApprovalColumns =
    "id, tenant_id, company_id, project_id, scope_kind, scope_id, trigger_kind, status, "
    "requested_by, approved_by, decision_comment, payload_json, requested_at, decided_at, "
    "expires_at, created_at, updated_at";

// The table as it was first laid out; the project a request belongs to came with a later step.
constexpr std::string_view kApprovalRecordsTable = R"sql(
CREATE TABLE IF NOT EXISTS approval_records (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT NOT NULL REFERENCES companies(id),
  scope_kind TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  status TEXT NOT NULL,
  requested_by TEXT NOT NULL,
  approved_by TEXT,
  decision_comment TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  requested_at TEXT NOT NULL,
  decided_at TEXT,
  expires_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_approval_records_company_scope
  ON approval_records(company_id, scope_kind, scope_id, status, requested_at DESC);
CREATE INDEX IF NOT EXISTS idx_approval_records_trigger_status
  ON approval_records(trigger_kind, status, requested_at DESC);
)sql";

// SQLite appends an added column at the end of the table, so project_id comes last on disk
// although kApprovalColumns names it fourth; statements therefore have to name their columns. ADD
// COLUMN fails when the column is already there, so this can run only on a table in the first
// layout.
constexpr std::string_view kProjectColumn = R"sql(
ALTER TABLE approval_records ADD COLUMN project_id TEXT;
CREATE INDEX IF NOT EXISTS idx_approval_records_company_project_status
  ON approval_records(company_id, project_id, status, requested_at DESC);
)sql";

// Databases made while the table was created in one piece (project second, company optional,
// one tenant index, no keys) get the table in its laid-out form, every row kept: a request
// without a company takes its project's company, else the first company of its tenant. The step
// runs with key enforcement off, so a request whose tenant or company is gone is kept as it is
// (still readable and decidable) rather than lost or stopping the upgrade.
constexpr std::string_view kRebuildFromOnePiece = R"sql(
DROP INDEX IF EXISTS idx_approval_records_tenant_requested;
ALTER TABLE approval_records RENAME TO approval_records_one_piece;
)sql";

// Both column lists are written out because the two tables order their columns differently. The
// company falls through COALESCE: the row's own, then the one of its project, then the earliest
// company of the tenant, with the id breaking ties. The final '' satisfies NOT NULL when none of
// these exists, and it can be stored because the step runs without key enforcement. The old table
// is dropped only after the copy.
constexpr std::string_view kCopyFromOnePiece = R"sql(
INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, trigger_kind,
  status, requested_by, approved_by, decision_comment, payload_json, requested_at, decided_at,
  expires_at, created_at, updated_at, project_id)
SELECT o.id, o.tenant_id, o.resolved_company, o.scope_kind, o.scope_id, o.trigger_kind, o.status,
  o.requested_by, o.approved_by, o.decision_comment, o.payload_json, o.requested_at,
  o.decided_at, o.expires_at, o.created_at, o.updated_at, o.project_id
FROM (
  SELECT r.*, COALESCE(r.company_id,
      (SELECT p.company_id FROM projects p WHERE p.id = r.project_id),
      (SELECT c.id FROM companies c WHERE c.tenant_id = r.tenant_id
        ORDER BY c.created_at, c.id LIMIT 1), '') AS resolved_company
  FROM approval_records_one_piece r
) o;
DROP TABLE approval_records_one_piece;
)sql";

// Brings three starting points to the same layout. With no table, it is created and the column
// added; with the first layout, CREATE does nothing and only the column is added; with a table
// that already has project_id, the old one is renamed, an empty one built beside it, and the rows
// copied over.
Status add_approval_project(storage::Connection& c) {
  NUVRA_TRY_LET(bool exists, storage::table_exists(c, "approval_records"));
  // A project_id column that exists before this step has run is the mark of the one-piece table.
  // The column is looked up only when the table exists.
  NUVRA_TRY_LET(bool one_piece,
                exists ? storage::has_column(c, "approval_records", "project_id") : false);
  // The rename has to come first: otherwise CREATE TABLE IF NOT EXISTS would find the old table
  // and do nothing, and ADD COLUMN would then fail on the duplicate project_id.
  if (one_piece) NUVRA_TRY(c.exec(kRebuildFromOnePiece));
  NUVRA_TRY(c.exec(kApprovalRecordsTable));
  NUVRA_TRY(c.exec(kProjectColumn));
  // The copy waits for kProjectColumn because its INSERT fills project_id, which the freshly
  // created table lacks until then.
  if (one_piece) NUVRA_TRY(c.exec(kCopyFromOnePiece));
  return ok();
}

// "approval_records_v1" once created the table in one piece late in the list; it now makes the
// first layout where that layout belongs.
constexpr storage::Migration kApprovalMigrations[] = {
    {.position = 101, .id = "approval_records_v1", .sql = kApprovalRecordsTable},
    {.position = 160,
     .id = "0016_approval_records_project_id",
     .run = &add_approval_project,
     .foreign_keys_off = true},
};

// Expects a row selected in the order of kApprovalColumns, with indexes counted from 0. Nullable
// columns go through optional_text, so NULL stays distinct from an empty text.
ApprovalRecord read_approval_row(const Statement& st) {
  ApprovalRecord r;
  r.id = st.column_text(0);
  r.tenant_id = st.column_text(1);
  r.company_id = storage::optional_text(st, 2);
  r.project_id = storage::optional_text(st, 3);
  r.scope_kind = st.column_text(4);
  r.scope_id = st.column_text(5);
  r.trigger_kind = st.column_text(6);
  r.status = st.column_text(7);
  r.requested_by = st.column_text(8);
  r.approved_by = storage::optional_text(st, 9);
  r.decision_comment = storage::optional_text(st, 10);
  // Text that is not JSON reads as the empty object.
  r.payload = json::parse(st.column_text(11)).value_or(bj::value(bj::object()));
  r.requested_at = st.column_text(12);
  r.decided_at = storage::optional_text(st, 13);
  r.expires_at = storage::optional_text(st, 14);
  r.created_at = st.column_text(15);
  r.updated_at = st.column_text(16);
  // Runs after the payload, scope, trigger and status are filled in, since it reads all four.
  // Because status takes part, the urgency of one record can change with its decision: a pending
  // budget request without a named urgency reads "high", and the same one reads "normal" once
  // approved.
  ApprovalBusinessFields business =
      classify_approval_business(r.payload, r.scope_kind, r.trigger_kind, r.status);
  r.business_kind = std::move(business.kind);
  r.business_title = std::move(business.title);
  r.business_urgency = std::move(business.urgency);
  return r;
}

// Gives nothing for a null object, a missing key and a value that is not a string alike. That lets
// callers pass a payload that is no object and simply move on to their next source.
std::optional<std::string> string_member(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Turns a blank text into an absent one, so a title of spaces does not stop the search for a
// better one.
std::optional<std::string> trimmed_present(const std::optional<std::string>& text) {
  return text ? trimmed_non_blank_owned(std::string_view(*text)) : std::nullopt;
}

}  // namespace

// Absent and unknown are kept apart: no text gives nullopt, which tells classify_approval_business
// to look further, while a present text gives a kind in every case. So "marketing" and even ""
// become "general" and end the search, and " Secret-Access " becomes "secret_access".
std::optional<std::string> normalize_business_kind(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string word = lowercase_unicode(trim(*text));
  for (std::string_view kind : {"budget", "deploy", "hiring", "review", "publish", "strategy"}) {
    if (word == kind) return word;
  }
  if (word == "access" || word == "secret_access" || word == "secret-access") {
    return "secret_access";
  }
  return "general";
}

// Follows the same rule as the kind: nullopt only for an absent text, and "normal" for each word
// outside the three listed. " LOW" gives "low", and "URGENT" gives "normal".
std::optional<std::string> normalize_business_urgency(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string word = lowercase_unicode(trim(*text));
  if (word == "critical" || word == "high" || word == "low") return word;
  return "normal";
}

// Kind, title and urgency are each looked up on their own, first in businessContext and then in
// the payload's top-level fields, so they may come from different places. When the payload is not
// an object, body and context stay null, each lookup comes back empty, and only scope, trigger and
// status decide.
ApprovalBusinessFields classify_approval_business(const bj::value& payload,
                                                  std::string_view scope_kind,
                                                  std::string_view trigger_kind,
                                                  std::string_view status) {
  const bj::object* body = payload.if_object();
  const bj::value* context_value = body ? body->if_contains("businessContext") : nullptr;
  const bj::object* context = context_value ? context_value->if_object() : nullptr;
  ApprovalBusinessFields out;
  std::optional<std::string> kind = normalize_business_kind(string_member(context, "kind"));
  if (!kind) kind = normalize_business_kind(string_member(body, "businessKind"));
  if (!kind) {
    // The three texts are joined in lower case so that one search covers them all. The search is
    // for substrings, not whole words: "hire" also matches "hired".
    const std::string text = lowercase_unicode(
        fmt::format("{} {} {}", string_member(body, "summary").value_or(""),
                    string_member(body, "title").value_or(""),
                    string_member(body, "sourceEvent").value_or("")));
    auto has = [&](std::initializer_list<std::string_view> words) {
      return std::any_of(words.begin(), words.end(),
                         [&](std::string_view w) { return text.find(w) != std::string::npos; });
    };
    // The order of the branches decides when several fit. The budget trigger or scope beats all
    // wording, and "Token for the deploy" is "secret_access" because that test comes before
    // "deploy". The strategy and review rules apply only when no word has matched, so a
    // goal-scoped request that mentions a release is a "deploy".
    if (trigger_kind == "budget_exceeded" || scope_kind == "budget_policy") {
      kind = "budget";
    } else if (has({"secret", "credential", "token", "access key"})) {
      kind = "secret_access";
    } else if (has({"deploy", "release"})) {
      kind = "deploy";
    } else if (has({"publish", "post"})) {
      kind = "publish";
    } else if (has({"hire", "candidate"})) {
      kind = "hiring";
    } else if (trigger_kind == "risk_policy" || scope_kind == "goal") {
      kind = "strategy";
    } else if (string_member(body, "ruleKey") == std::optional<std::string>("run_completed_review") ||
               string_member(body, "sourceEvent") == std::optional<std::string>("run_completed") ||
               trigger_kind == "workflow_node") {
      kind = "review";
    } else {
      kind = "general";
    }
  }
  out.kind = *kind;
  // The summary serves as the last source of a title. If it is blank or missing too, the title
  // stays empty and the JSON form shows null.
  out.title = trimmed_present(string_member(context, "title"));
  if (!out.title) out.title = trimmed_present(string_member(body, "businessTitle"));
  if (!out.title) out.title = trimmed_present(string_member(body, "summary"));
  std::optional<std::string> urgency = normalize_business_urgency(string_member(context, "urgency"));
  if (!urgency) urgency = normalize_business_urgency(string_member(body, "businessUrgency"));
  if (!urgency) {
    // Uses the kind settled above, so the kind has to be resolved before the urgency. Only a
    // pending request of these four kinds is raised: a pending "publish" gives "high", while an
    // approved "publish" or a pending "hiring" gives "normal".
    const bool pressing = out.kind == "budget" || out.kind == "deploy" || out.kind == "publish" ||
                          out.kind == "secret_access";
    urgency = status == "pending" && pressing ? "high" : "normal";
  }
  out.urgency = *urgency;
  return out;
}

Status register_approval_record_migrations() {
  return storage::register_app_migrations(kApprovalMigrations);
}

// Inserts the row and then reads it back, so the caller receives the stored form together with the
// derived business fields. The status is written as given; nothing here requires it to be
// "pending".
Result<ApprovalRecord> create_approval_record(storage::Connection& c, const NewApprovalRecord& r) {
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  // The lambda gives the NUVRA_TRY steps a place to return to, so that a failure in preparing,
  // binding or running gets the same prefix below.
  Status inserted = [&]() -> Status {
    // Seventeen columns take sixteen parameters: ?16 appears twice, which makes created_at and
    // updated_at equal on a new row. Placeholders count from 1, so each is one above the index
    // used in read_approval_row; the payload is bound as 12 and read as 11.
    NUVRA_TRY_LET(auto s,
                  c.prepare("INSERT INTO approval_records (" + std::string(kApprovalColumns) +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                            "?13, ?14, ?15, ?16, ?16)"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, r.tenant_id));
    NUVRA_TRY(storage::bind_optional_text(s, 3, r.company_id));
    NUVRA_TRY(storage::bind_optional_text(s, 4, r.project_id));
    NUVRA_TRY(s.bind_text(5, r.scope_kind));
    NUVRA_TRY(s.bind_text(6, r.scope_id));
    NUVRA_TRY(s.bind_text(7, r.trigger_kind));
    NUVRA_TRY(s.bind_text(8, r.status));
    NUVRA_TRY(s.bind_text(9, r.requested_by));
    NUVRA_TRY(storage::bind_optional_text(s, 10, r.approved_by));
    NUVRA_TRY(storage::bind_optional_text(s, 11, r.decision_comment));
    NUVRA_TRY(s.bind_text(12, json::write(r.payload)));
    NUVRA_TRY(s.bind_text(13, r.requested_at));
    NUVRA_TRY(storage::bind_optional_text(s, 14, r.decided_at));
    NUVRA_TRY(storage::bind_optional_text(s, 15, r.expires_at));
    NUVRA_TRY(s.bind_text(16, now));
    return s.run();
  }();
  if (!inserted) return fail("Failed to create approval record: {}", inserted.error());
  return get_approval_record(c, id);
}

Result<ApprovalRecord> get_approval_record(storage::Connection& c, std::string_view id) {
  // Keeps three outcomes apart: a database error, no row (an empty optional) and a record. The
  // first two are turned into failures after the lambda, each with its own text.
  auto read = [&]() -> Result<std::optional<ApprovalRecord>> {
    NUVRA_TRY_LET(auto s, c.prepare("SELECT " + std::string(kApprovalColumns) +
                                    " FROM approval_records WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step == StepResult::kDone) return std::optional<ApprovalRecord>{};
    return std::optional<ApprovalRecord>(read_approval_row(s));
  }();
  if (!read) return fail("Failed to read approval record: {}", read.error());
  if (!*read) return fail("Failed to read approval record: Query returned no rows");
  return std::move(**read);
}

// Success does not mean that the decision was applied. When the WHERE clause matches no row the
// UPDATE still succeeds, and the record is returned as it stands; a caller who needs to know has
// to look at the returned status.
Result<ApprovalRecord> decide_approval_record(storage::Connection& c, std::string_view id,
                                              std::string_view status, std::string_view decided_by,
                                              const std::optional<std::string>& comment,
                                              std::string_view decided_at) {
  // One statement: its WHERE clause holds the state rule, so of two decisions racing on one
  // pending record only the first applies. An approval at or past the expiry (compared with
  // now) is stored as expired, without approver, decided now.
  constexpr std::string_view kExpired =
      "(?2 = 'approved' AND expires_at IS NOT NULL AND expires_at <= ?6)";
  Status updated = [&]() -> Status {
    // Formatting inserts only the constant expiry test, in three places, so that status, approver
    // and decision time switch together; the values themselves are bound. The expiry is compared
    // as text, which follows time order when both timestamps share one format and offset. With now
    // at 09:00, an expiry of 08:30 gives "expired" and one of 09:30 lets the approval through.
    NUVRA_TRY_LET(
        auto s,
        c.prepare(fmt::format(
            "UPDATE approval_records SET status = CASE WHEN {0} THEN 'expired' ELSE ?2 END, "
            "approved_by = CASE WHEN {0} THEN NULL ELSE ?3 END, "
            "decision_comment = COALESCE(?4, decision_comment), "
            "decided_at = CASE WHEN {0} THEN ?6 ELSE ?5 END, updated_at = ?6 "
            "WHERE id = ?1 AND (status = 'pending' OR (status = 'approved' AND ?2 = 'cancelled'))",
            kExpired)));
    // Stores an empty decider or decision time as NULL instead of an empty text.
    // has_approved_worktree_creation depends on this, since it counts only approvals whose
    // approved_by is not NULL.
    const auto given = [](std::string_view v) {
      return v.empty() ? std::nullopt : std::optional<std::string>(v);
    };
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, status));
    NUVRA_TRY(storage::bind_optional_text(s, 3, given(decided_by)));
    NUVRA_TRY(storage::bind_optional_text(s, 4, comment));
    NUVRA_TRY(storage::bind_optional_text(s, 5, given(decided_at)));
    NUVRA_TRY(s.bind_text(6, now_rfc3339()));
    return s.run();
  }();
  if (!updated) return fail("Failed to update approval record status: {}", updated.error());
  return get_approval_record(c, id);
}

// Writes the same twenty keys for each record: an absent optional becomes null and is not left
// out.
bj::object approval_record_json(const ApprovalRecord& r) {
  return bj::object{
      {"id", r.id},
      {"tenantId", r.tenant_id},
      {"companyId", text_or_null(r.company_id)},
      {"projectId", text_or_null(r.project_id)},
      {"scopeKind", r.scope_kind},
      {"scopeId", r.scope_id},
      {"triggerKind", r.trigger_kind},
      {"status", r.status},
      {"requestedBy", r.requested_by},
      {"approvedBy", text_or_null(r.approved_by)},
      {"decisionComment", text_or_null(r.decision_comment)},
      // Free within the record: kept sorted where the record is written in its own order.
      {"payloadJson", to_ordered_json(r.payload)},
      {"businessKind", r.business_kind},
      {"businessTitle", text_or_null(r.business_title)},
      {"businessUrgency", r.business_urgency},
      {"requestedAt", r.requested_at},
      {"decidedAt", text_or_null(r.decided_at)},
      {"expiresAt", text_or_null(r.expires_at)},
      {"createdAt", r.created_at},
      {"updatedAt", r.updated_at},
  };
}

Result<std::vector<ApprovalRecord>> list_approval_records(storage::Connection& c,
                                                          std::string_view tenant_id,
                                                          const ApprovalRecordFilter& f) {
  auto exists = storage::table_exists(c, "approval_records");
  if (!exists) return fail("Failed to prepare approval record query: {}", exists.error());
  if (!*exists) return std::vector<ApprovalRecord>{};
  // The columns have to stay in the order of kApprovalColumns, because the rows are read by
  // position in read_approval_row.
  std::string sql =
      "SELECT id, tenant_id, company_id, project_id, scope_kind, scope_id, trigger_kind, status, "
      "requested_by, approved_by, decision_comment, payload_json, requested_at, decided_at, "
      "expires_at, created_at, updated_at FROM approval_records WHERE tenant_id = ?1";
  // Position in this vector fixes the placeholder number: the tenant is element 0 and ?1, and
  // after each push the new size is the number of the value just added.
  std::vector<std::string> binds{std::string(tenant_id)};
  // Column names enter the SQL text only from this fixed table, while the filter values are bound.
  // A new filter needs just one more entry here.
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"company_id", &f.company_id},     {"project_id", &f.project_id},
      {"scope_kind", &f.scope_kind},     {"scope_id", &f.scope_id},
      {"trigger_kind", &f.trigger_kind}, {"status", &f.status}};
  for (const auto& [column, value] : filters) {
    if (!*value || is_blank(**value)) continue;  // a blank filter is no filter
    binds.push_back(**value);
    // With only a status given, this appends " AND status = ?2" and the limit becomes ?3. The
    // value is compared as it was passed; surrounding spaces are not trimmed.
    sql += fmt::format(" AND {} = ?{}", column, binds.size());
  }
  // 50 unless a limit is given, and at least one; requests asked at the same time come in the
  // order the database finds them.
  sql += fmt::format(" ORDER BY requested_at DESC LIMIT ?{}", binds.size() + 1);
  const std::size_t limit = f.limit ? std::max<std::size_t>(*f.limit, 1) : 50;
  auto s = c.prepare(sql);
  if (!s) return fail("Failed to prepare approval record query: {}", s.error());
  for (std::size_t i = 0; i < binds.size(); ++i) {
    if (Status b = s->bind_text(static_cast<int>(i + 1), binds[i]); !b) {
      return fail("Failed to query approval record: {}", b.error());
    }
  }
  if (Status b = s->bind_int64(static_cast<int>(binds.size() + 1),
                               static_cast<std::int64_t>(limit));
      !b) {
    return fail("Failed to query approval record: {}", b.error());
  }
  return storage::collect_rows(
      *s, [](const Statement& st) -> Result<ApprovalRecord> { return read_approval_row(st); },
      "Failed to query approval record: ", "Failed to read approval record: ");
}

// The approval id alone is not enough: project, session scope, trigger, status, operation and
// worktree root all have to match the same row. A record without a project never matches, since
// NULL equals nothing in SQL, and a cancelled or expired one fails the status test.
Result<bool> has_approved_worktree_creation(storage::Connection& c, std::string_view approval_id,
                                            std::string_view project_id, std::string_view scope_id,
                                            std::string_view other_scope_id,
                                            std::string_view worktree_root) {
  NUVRA_TRY_LET(bool exists, storage::table_exists(c, "approval_records"));
  if (!exists) return false;
  NUVRA_TRY_LET(auto s,
                c.prepare("SELECT EXISTS(SELECT 1 FROM approval_records WHERE id = ?1 AND "
                          "project_id = ?2 AND scope_kind = 'chat_session' AND scope_id IN "
                          "(?3, ?4) AND trigger_kind = 'code_worktree' AND status = 'approved' "
                          "AND approved_by IS NOT NULL AND json_valid(payload_json) AND "
                          "json_extract(payload_json, '$.codeWorktreeApprovalV1.operation') = "
                          "'create' AND json_extract(payload_json, "
                          "'$.codeWorktreeApprovalV1.worktreeRoot') = ?5)"));
  // The list order supplies ?1 to ?5, so it has to follow the numbering in the query.
  NUVRA_TRY(storage::bind_parameters(
      s, {approval_id, project_id, scope_id, other_scope_id, worktree_root}));
  // SELECT EXISTS yields exactly one row, holding 0 or 1, so a missing approval is still a row and
  // not an error.
  NUVRA_TRY(storage::step_to_row(s));
  return s.column_int64(0) != 0;
}

}  // namespace nuvra::domain::company
