// Approval record reads and the project membership owner.
#include "domain/company/approval_records.h"

#include "storage/rows.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::company {

using storage::Statement;
using storage::StepResult;

Result<std::vector<ApprovalRecord>> list_approval_records(storage::Connection& c,
                                                          std::string_view tenant_id,
                                                          const ApprovalRecordFilter& f) {
  auto exists = storage::table_exists(c, "approval_records");
  if (!exists) return fail("Failed to prepare approval record query: {}", exists.error());
  if (!*exists) return std::vector<ApprovalRecord>{};
  std::string sql =
      "SELECT id, tenant_id, company_id, project_id, scope_kind, scope_id, trigger_kind, status, "
      "requested_by, approved_by, decision_comment, payload_json, requested_at, decided_at, "
      "expires_at, created_at, updated_at FROM approval_records WHERE tenant_id = ?1";
  std::vector<std::string> binds{std::string(tenant_id)};
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"company_id", &f.company_id},     {"project_id", &f.project_id},
      {"scope_kind", &f.scope_kind},     {"scope_id", &f.scope_id},
      {"trigger_kind", &f.trigger_kind}, {"status", &f.status}};
  for (const auto& [column, value] : filters) {
    if (!*value) continue;
    binds.push_back(**value);
    sql += fmt::format(" AND {} = ?{}", column, binds.size());
  }
  sql += " ORDER BY requested_at DESC, rowid DESC";
  if (f.limit) sql += fmt::format(" LIMIT {}", *f.limit);
  auto s = c.prepare(sql);
  if (!s) return fail("Failed to prepare approval record query: {}", s.error());
  for (std::size_t i = 0; i < binds.size(); ++i) {
    if (Status b = s->bind_text(static_cast<int>(i + 1), binds[i]); !b) {
      return fail("Failed to query approval record: {}", b.error());
    }
  }
  return storage::collect_rows(
      *s,
      [](const Statement& st) -> Result<ApprovalRecord> {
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
        r.payload = json::parse(st.column_text(11)).value_or(boost::json::value(nullptr));
        r.requested_at = st.column_text(12);
        r.decided_at = storage::optional_text(st, 13);
        r.expires_at = storage::optional_text(st, 14);
        r.created_at = st.column_text(15);
        r.updated_at = st.column_text(16);
        return r;
      },
      "Failed to query approval record: ", "Failed to read approval record: ");
}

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
  NUVRA_TRY(storage::bind_parameters(
      s, {approval_id, project_id, scope_id, other_scope_id, worktree_root}));
  NUVRA_TRY(storage::step_to_row(s));
  return s.column_int64(0) != 0;
}

}  // namespace nuvra::domain::company
