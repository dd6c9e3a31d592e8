// Chat run restore descriptor.
#include "domain/chat_store/restore_descriptor.h"

#include <algorithm>
#include <set>

#include "domain/chat_store/chat_rows.h"
#include "storage/rows.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

using storage::Statement;
using storage::StepResult;

namespace {

// The run reader's columns over the inner join: a run must have its execution link.
const std::string& restore_run_select() {
  // Built once, on first use, by editing the shared select. Both edits rely on its exact text: if
  // either marker were missing, find would return npos and replace would throw.
  static const std::string sql = [] {
    std::string s(kRunSelect);
    // 9 is the length of "LEFT JOIN", and only the first one is replaced.
    s.replace(s.find("LEFT JOIN"), 9, "JOIN");
    // The raw ledger state comes along as the last column.
    s.replace(s.find(" FROM chat_runs r"), 0, ", e.state AS execution_state");
    // A turn id matches either the run id itself or the turn id in the metadata; json_valid keeps
    // json_extract from raising an error on malformed text. If several runs match, the latest
    // start wins, with the higher rowid breaking a tie.
    return s +
           "WHERE r.thread_id = ?1 AND (r.run_id = ?2 OR (json_valid(r.transport_meta_json) AND "
           "json_extract(r.transport_meta_json, '$.nuvra.turnId') = ?2)) ORDER BY "
           "julianday(COALESCE(e.started_at, r.started_at)) DESC, r.rowid DESC LIMIT 1";
  }();
  return sql;
}

// The ledger state is kept beside the record because the two can use different words; it is
// optional as the column may be NULL.
struct FoundRun {
  ChatRunRecord run;
  std::optional<std::string> execution_state;
};

Result<std::optional<FoundRun>> find_run(storage::Connection& c, std::string_view thread_id,
                                         std::string_view turn_id) {
  NUVRA_TRY_LET(Statement s, c.prepare(restore_run_select()));
  NUVRA_TRY(s.bind_text(1, thread_id));
  NUVRA_TRY(s.bind_text(2, turn_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  // No row is a normal answer, an empty optional, and stays distinct from a failed query.
  if (r != StepResult::kRow) return std::optional<FoundRun>();
  NUVRA_TRY_LET(ChatRunRecord run, read_chat_run_row(s));
  NUVRA_TRY_LET(auto execution_state, storage::RowReader(s).optional_text("execution_state"));
  return std::optional<FoundRun>(FoundRun{std::move(run), std::move(execution_state)});
}

}  // namespace

// Looks for a string permissionId at the top level, then inside "permission", so
// {"permission":{"permissionId":"p1"}} gives p1. A top-level id that is not a string falls through
// to the nested one.
std::optional<std::string> event_permission_id(const ChatRunEventRecord& event) {
  const auto* payload = event.payload_json.if_object();
  if (payload == nullptr) return std::nullopt;
  if (const auto* id = payload->if_contains("permissionId"); id && id->is_string()) {
    return std::string(id->as_string());
  }
  const auto* permission = payload->if_contains("permission");
  if (permission == nullptr || !permission->is_object()) return std::nullopt;
  const auto* id = permission->as_object().if_contains("permissionId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

Result<std::optional<ChatRunRestoreDescriptor>> read_chat_run_restore_descriptor(
    storage::Connection& c, std::string_view thread_id, std::string_view turn_id) {
  const std::string_view thread = trim(thread_id);
  const std::string_view turn = trim(turn_id);
  if (thread.empty()) return fail("chat restore threadId cannot be empty");
  if (turn.empty()) return fail("chat restore turnId cannot be empty");
  // The execution link's state is read in the run's own query: a run without the link is not
  // found, so that read cannot fail apart from it.
  auto found = find_run(c, thread, turn);
  if (!found) return fail("读取 Chat Run restore descriptor 失败: {}", found.error());
  if (!*found) return std::optional<ChatRunRestoreDescriptor>();
  ChatRunRecord& run = (*found)->run;
  // Uses the id of the run found, since the turn passed in may have matched through the metadata.
  NUVRA_TRY_LET(auto events, list_recent_chat_run_events(c, run.run_id, kRestoreDescriptorEvents));
  // The set removes duplicates and sorts; restore_answer's binary search depends on that order.
  std::set<std::string> resolved;
  for (const ChatRunEventRecord& e : events) {
    if (e.event_type != "permission.resolved") continue;
    if (auto id = event_permission_id(e)) resolved.insert(std::move(*id));
  }
  return std::optional<ChatRunRestoreDescriptor>(ChatRunRestoreDescriptor{
      std::move(run), std::move((*found)->execution_state), std::move(events),
      std::vector<std::string>(resolved.begin(), resolved.end())});
}

ChatRunRestoreAnswer restore_answer(ChatRunRestoreDescriptor d) {
  ChatRunRestoreAnswer out{std::move(d.run), std::move(d.execution_state), {}, {}};
  for (const ChatRunEventRecord& e : d.events) {
    if (e.event_type != "permission.requested") continue;
    auto id = event_permission_id(e);
    // With requests p1 and p2 and only p1 resolved, p2 stays pending. A request without a readable
    // id also stays, as no resolution can be matched to it.
    if (id && std::binary_search(d.resolved_permission_ids.begin(), d.resolved_permission_ids.end(),
                                 *id)) {
      continue;
    }
    out.pending_approvals.push_back(e);
  }
  // Moved only after the loop, which reads these events and copies the pending ones.
  out.events = std::move(d.events);
  return out;
}

}  // namespace nuvra::domain::chat_store
