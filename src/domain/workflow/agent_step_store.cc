// The `workflow_agent_steps` table, its migrations and the store operations of the claim
// protocol.
#include "domain/workflow/agent_step_store.h"

#include <array>
#include <chrono>

#include <boost/json/array.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

// A step row moves from queued to claimed and on to completed, failed or cancelled, and an expired
// claim may send it back to queued. Changes of a claimed row by its page are guarded in the
// UPDATE's own WHERE clause, so a page that has lost its claim changes nothing. One claim at a
// time is held across the whole table, under a lease that update_agent_step_wait renews. Expired
// leases are dealt with when the next claim is made or through recover_claimed_agent_steps. Times
// are stored as text and compared as text.
constexpr std::string_view kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS workflow_agent_steps (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
  workflow_run_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  project_name TEXT NOT NULL,
  role_id TEXT,
  role_title TEXT,
  session_id TEXT NOT NULL,
  session_title TEXT NOT NULL,
  request_text TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'claimed', 'completed', 'failed', 'cancelled')),
  claimed_by TEXT,
  lease_expires_at TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  chat_run_id TEXT,
  result_text TEXT,
  artifacts_json TEXT,
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_workflow_agent_steps_status_created
  ON workflow_agent_steps(status, created_at);
)sql";

// Rows may already exist when this runs, and SQLite adds a NOT NULL column only with a default
// that is not null. Existing steps thus become 'ask' with no time waited.
constexpr std::string_view kConfirmation = R"sql(
ALTER TABLE workflow_agent_steps ADD COLUMN approval_mode TEXT NOT NULL DEFAULT 'ask'
  CHECK (approval_mode IN ('ask', 'full_access'));
ALTER TABLE workflow_agent_steps ADD COLUMN waiting_since TEXT;
ALTER TABLE workflow_agent_steps ADD COLUMN waited_ms INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kPreloadToolkits = R"sql(
ALTER TABLE workflow_agent_steps ADD COLUMN preload_toolkits_json TEXT NOT NULL DEFAULT '[]';
)sql";

// The default of 0 leaves steps stored earlier ungated, so they can still finish as completed
// without a validation.
constexpr std::string_view kValidationGate = R"sql(
ALTER TABLE workflow_agent_steps ADD COLUMN validation_gate INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kInputFiles = R"sql(
ALTER TABLE workflow_agent_steps ADD COLUMN input_files_json TEXT NOT NULL DEFAULT '[]';
)sql";

// The table must be created before the entries that alter it. read_agent_step_row and the insert
// name columns from all of these, so they need the whole set applied.
constexpr std::array kMigrations = {
    storage::Migration{1190, "0119_workflow_agent_steps_v1", kCreateTable},
    storage::Migration{1200, "0120_workflow_agent_step_confirmation_v1", kConfirmation},
    storage::Migration{1230, "0123_workflow_agent_step_preload_toolkits_v1", kPreloadToolkits},
    storage::Migration{1250, "0125_workflow_agent_step_validation_gate_v1", kValidationGate},
    storage::Migration{1280, "0128_workflow_agent_step_input_files_v1", kInputFiles},
};

// The store reports its own code and drops the database's cause.
template <class T>
Result<T> unavailable_on_error(Result<T> r) {
  // Callers can therefore tell a database failure from a refusal by its code, but not one database
  // failure from another.
  if (!r) return fail(std::string(kAgentStepUnavailable));
  return r;
}

// Leases are compared with the current time as strings in SQL, so both sides must come from
// format_rfc3339 to sort in time order.
std::string lease_after(Timestamp t, std::int64_t seconds) {
  return format_rfc3339(t + std::chrono::seconds(seconds));
}

// Null, malformed text and JSON that is not an array all give an empty list, so a bad list column
// does not make the whole row unreadable.
std::vector<boost::json::value> json_list(const std::optional<std::string>& text) {
  std::vector<boost::json::value> out;
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (auto& v : parsed->get_array()) out.push_back(v);
  return out;
}

// The counterpart of json_list; an empty list is written as "[]", not as null.
std::string json_list_text(const std::vector<boost::json::value>& items) {
  boost::json::array a;
  for (const auto& v : items) a.push_back(v);
  return json::write(a);
}

// Columns are found by name, so the queries can use SELECT * whatever the column order. The first
// column that cannot be read fails the whole row. The lease and the idempotency key are not
// carried into the result.
Result<WorkflowAgentStep> read_agent_step_row(const storage::Statement& st) {
  storage::RowReader r(st);
  WorkflowAgentStep s;
  NUVRA_TRY_ASSIGN(s.id, r.text("id"));
  NUVRA_TRY_ASSIGN(s.workflow_run_id, r.text("workflow_run_id"));
  NUVRA_TRY_ASSIGN(s.node_id, r.text("node_id"));
  NUVRA_TRY_ASSIGN(s.attempt, r.int64("attempt"));
  NUVRA_TRY_ASSIGN(s.project_id, r.text("project_id"));
  NUVRA_TRY_ASSIGN(s.project_name, r.text("project_name"));
  NUVRA_TRY_ASSIGN(s.role_id, r.optional_text("role_id"));
  NUVRA_TRY_ASSIGN(s.role_title, r.optional_text("role_title"));
  NUVRA_TRY_ASSIGN(s.session_id, r.text("session_id"));
  NUVRA_TRY_ASSIGN(s.session_title, r.text("session_title"));
  NUVRA_TRY_ASSIGN(s.request_text, r.text("request_text"));
  NUVRA_TRY_ASSIGN(s.status, r.text("status"));
  NUVRA_TRY_ASSIGN(s.claimed_by, r.optional_text("claimed_by"));
  // Not to be confused with attempt, the workflow's try that is part of the key: this one counts
  // how often the row has been claimed.
  NUVRA_TRY_ASSIGN(s.attempts, r.int64("attempts"));
  NUVRA_TRY_ASSIGN(s.chat_run_id, r.optional_text("chat_run_id"));
  NUVRA_TRY_ASSIGN(s.result_text, r.optional_text("result_text"));
  NUVRA_TRY_LET(auto artifacts, r.optional_text("artifacts_json"));
  s.artifacts = json_list(artifacts);
  NUVRA_TRY_ASSIGN(s.error_code, r.optional_text("error_code"));
  NUVRA_TRY_ASSIGN(s.approval_mode, r.text("approval_mode"));
  NUVRA_TRY_ASSIGN(s.waiting_since, r.optional_text("waiting_since"));
  NUVRA_TRY_ASSIGN(s.waited_ms, r.int64("waited_ms"));
  NUVRA_TRY_LET(auto toolkits, r.optional_text("preload_toolkits_json"));
  for (const auto& v : json_list(toolkits)) {
    // Entries that are not strings are dropped and the others kept: ["a", 1, "b"] gives a and b.
    if (v.is_string()) s.preload_toolkits.emplace_back(v.get_string());
  }
  NUVRA_TRY_LET(auto gate, r.int64("validation_gate"));
  s.validation_gate = gate != 0;
  NUVRA_TRY_LET(auto files, r.optional_text("input_files_json"));
  for (auto& file : json_list(files)) s.input_files.emplace_back(std::move(file));
  NUVRA_TRY_ASSIGN(s.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(s.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(s.finished_at, r.optional_text("finished_at"));
  return s;
}

// Takes only the first row, so a query that can match several must order them itself. No row is a
// success with an empty value, while a failure to prepare, bind, step or read becomes the
// unavailable code.
Result<std::optional<WorkflowAgentStep>> query_one(storage::Connection& c, std::string_view sql,
                                                   std::string_view a,
                                                   std::optional<std::string_view> b = {}) {
  auto run = [&]() -> Result<std::optional<WorkflowAgentStep>> {
    NUVRA_TRY_LET(auto st, c.prepare(sql));
    NUVRA_TRY(st.bind_text(1, a));
    if (b) NUVRA_TRY(st.bind_text(2, *b));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<WorkflowAgentStep>();
    NUVRA_TRY_LET(auto row, read_agent_step_row(st));
    return std::optional<WorkflowAgentStep>(std::move(row));
  };
  return unavailable_on_error(run());
}

// For callers that expect the row to exist: a failed read and an absent row both become the
// unavailable code.
Result<WorkflowAgentStep> require_step(Result<std::optional<WorkflowAgentStep>> r) {
  if (!r || !*r) return fail(std::string(kAgentStepUnavailable));
  return std::move(**r);
}

// Splits expired claims in two. A step with a chat run bound may already have had effects, so it
// fails as interrupted, as does one claimed up to the limit; the remaining ones go back to the
// queue. The comparison is strict, so a lease ending exactly at the given time has not expired
// yet. Callers commit or let each statement stand by itself.
Status recover_expired_claims(storage::Connection& c, std::string_view now) {
  NUVRA_TRY_LET(auto interrupt,
                c.prepare("UPDATE workflow_agent_steps SET status = 'failed', error_code = "
                          "'agent_step_interrupted', claimed_by = NULL, lease_expires_at = NULL, "
                          "finished_at = ?1, updated_at = ?1 WHERE status = 'claimed' AND "
                          "lease_expires_at < ?1 AND (chat_run_id IS NOT NULL OR attempts >= ?2)"));
  NUVRA_TRY(interrupt.bind_text(1, now));
  NUVRA_TRY(interrupt.bind_int64(2, kAgentStepClaimLimit));
  NUVRA_TRY(interrupt.run());
  // This must come second: its condition does not look at attempts, so run first it would requeue
  // steps that have reached the claim limit.
  NUVRA_TRY_LET(auto requeue,
                c.prepare("UPDATE workflow_agent_steps SET status = 'queued', claimed_by = NULL, "
                          "lease_expires_at = NULL, updated_at = ?1 WHERE status = 'claimed' AND "
                          "lease_expires_at < ?1 AND chat_run_id IS NULL"));
  NUVRA_TRY(requeue.bind_text(1, now));
  return requeue.run();
}

}  // namespace

Status register_agent_step_migrations() { return storage::register_app_migrations(kMigrations); }

// Returns the trimmed name, the form in which claims are stored and compared. The limit counts
// bytes, not characters: 128 pass and 129 are refused.
Result<std::string> validate_agent_step_claimant(std::string_view page_instance_id) {
  std::string_view t = trim(page_instance_id);
  if (t.empty() || t.size() > 128) return fail(std::string(kAgentStepInvalidClaimant));
  return std::string(t);
}

// Inserting the same run, node and attempt again is not an error: the conflict on the key leaves
// the stored row alone, and that row is returned whatever state it has reached. The new field
// values are then ignored.
Result<WorkflowAgentStep> insert_workflow_agent_step(storage::Connection& c,
                                                     const NewWorkflowAgentStep& step) {
  // The length is measured in characters without the outer whitespace, from 1 to 40000, but the
  // text is stored as given, whitespace included.
  std::size_t chars = char_count(trim(step.request_text));
  if (chars < 1 || chars > 40000 || is_blank(step.workflow_run_id) || is_blank(step.node_id) ||
      is_blank(step.project_id) || is_blank(step.session_id)) {
    return fail("workflow_agent_step_invalid_input");
  }
  if (step.approval_mode != "full_access" && step.approval_mode != "ask") {
    return fail("workflow_agent_step_invalid_approval_mode");
  }
  // Run "r1", node "draft" and attempt 2 give "r1:draft:2". A retry with a new attempt number thus
  // gets a row of its own, while a resumed attempt finds its old one.
  const std::string key = fmt::format("{}:{}:{}", step.workflow_run_id, step.node_id, step.attempt);
  std::string id = new_uuid_v4();
  // What remains of the UUID is 32 hexadecimal digits, put after the prefix.
  std::erase(id, '-');
  id = "wf-agent-step-" + id;
  const std::string now = now_rfc3339();
  boost::json::array toolkits;
  for (const auto& t : step.preload_toolkits) toolkits.emplace_back(t);
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(
        auto st,
        c.prepare("INSERT INTO workflow_agent_steps (id, workflow_run_id, node_id, attempt, "
                  "idempotency_key, project_id, project_name, role_id, role_title, session_id, "
                  "session_title, request_text, approval_mode, preload_toolkits_json, "
                  "validation_gate, input_files_json, status, created_at, updated_at) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                  "'queued', ?17, ?17) ON CONFLICT(idempotency_key) DO NOTHING"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, step.workflow_run_id));
    NUVRA_TRY(st.bind_text(3, step.node_id));
    NUVRA_TRY(st.bind_int64(4, step.attempt));
    NUVRA_TRY(st.bind_text(5, key));
    NUVRA_TRY(st.bind_text(6, step.project_id));
    NUVRA_TRY(st.bind_text(7, step.project_name));
    NUVRA_TRY(storage::bind_optional_text(st, 8, step.role_id));
    NUVRA_TRY(storage::bind_optional_text(st, 9, step.role_title));
    NUVRA_TRY(st.bind_text(10, step.session_id));
    NUVRA_TRY(st.bind_text(11, step.session_title));
    NUVRA_TRY(st.bind_text(12, step.request_text));
    NUVRA_TRY(st.bind_text(13, step.approval_mode));
    NUVRA_TRY(st.bind_text(14, json::write(toolkits)));
    NUVRA_TRY(st.bind_int64(15, step.validation_gate ? 1 : 0));
    // Written in the order each entry was built, not sorted as a free value would be.
    NUVRA_TRY(st.bind_text(16, to_json_text(step.input_files)));
    NUVRA_TRY(st.bind_text(17, now));
    return st.run();
  };
  // A row that was already there counts as success here; only a database failure leads to this
  // return.
  if (!insert()) return fail(std::string(kAgentStepUnavailable));
  // Loaded by key and not by the new id, because after a conflict no row carries that id.
  return require_step(load_agent_step_by_key(c, key));
}

// Hands out the oldest queued step, or nothing when the queue is empty or any step is still
// claimed, even by the same page. An empty result is a success, so a page can simply ask again
// later.
Result<std::optional<WorkflowAgentStep>> claim_workflow_agent_step(storage::Connection& c,
                                                                   std::string_view claimant) {
  std::string_view who = trim(claimant);
  if (who.empty()) return fail(std::string(kAgentStepInvalidClaimant));
  auto run = [&]() -> Result<std::optional<WorkflowAgentStep>> {
    // An immediate transaction takes the write lock before anything is read. Two processes
    // therefore cannot both find no claim held and each take a step.
    NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
    const Timestamp t = now();
    const std::string at = format_rfc3339(t);
    // Expired claims are cleared before the check for a held one; otherwise a page that went away
    // would block the queue for good.
    NUVRA_TRY(recover_expired_claims(c, at));
    {
      NUVRA_TRY_LET(auto held, c.prepare("SELECT EXISTS(SELECT 1 FROM workflow_agent_steps "
                                         "WHERE status = 'claimed')"));
      NUVRA_TRY(storage::step_to_row(held));
      if (held.column_int64(0) != 0) {
        // Committing although nothing is claimed keeps the recovery done above.
        NUVRA_TRY(tx.commit());
        return std::optional<WorkflowAgentStep>();
      }
    }
    std::string id;
    {
      // The id settles the order of steps created at the same time, so the choice does not vary.
      // The index on status and created_at serves this query.
      NUVRA_TRY_LET(auto oldest, c.prepare("SELECT id FROM workflow_agent_steps WHERE status = "
                                           "'queued' ORDER BY created_at, id LIMIT 1"));
      NUVRA_TRY_LET(auto step, oldest.step());
      if (step != storage::StepResult::kRow) {
        NUVRA_TRY(tx.commit());
        return std::optional<WorkflowAgentStep>();
      }
      id = oldest.column_text(0);
    }
    // Counting the claim here, before any work is done, lets recover_expired_claims stop a step
    // that keeps losing its page. The lease runs from the same instant that is written as
    // updated_at.
    NUVRA_TRY_LET(auto claim, c.prepare("UPDATE workflow_agent_steps SET status = 'claimed', "
                                        "claimed_by = ?2, lease_expires_at = ?3, attempts = "
                                        "attempts + 1, updated_at = ?4 WHERE id = ?1 AND status "
                                        "= 'queued'"));
    NUVRA_TRY(claim.bind_text(1, id));
    NUVRA_TRY(claim.bind_text(2, who));
    NUVRA_TRY(claim.bind_text(3, lease_after(t, kAgentStepLeaseSeconds)));
    NUVRA_TRY(claim.bind_text(4, at));
    NUVRA_TRY(claim.run());
    // Read inside the transaction, so the returned row is the one just claimed, before another
    // process can change it.
    NUVRA_TRY_LET(auto row, load_workflow_agent_step(c, id));
    NUVRA_TRY(tx.commit());
    return row;
  };
  return unavailable_on_error(run());
}

// Ties a chat run to a claimed step, once. After this an expired lease fails the step instead of
// requeueing it, so the same request is not run a second time.
Result<WorkflowAgentStep> bind_agent_step_chat_run(storage::Connection& c, std::string_view step_id,
                                                   std::string_view claimant,
                                                   std::string_view chat_run_id) {
  auto update = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE workflow_agent_steps SET chat_run_id = ?3, "
                                     "updated_at = ?4 WHERE id = ?1 AND claimed_by = ?2 AND "
                                     "status = 'claimed' AND chat_run_id IS NULL"));
    NUVRA_TRY(st.bind_text(1, step_id));
    NUVRA_TRY(st.bind_text(2, trim(claimant)));
    NUVRA_TRY(st.bind_text(3, trim(chat_run_id)));
    NUVRA_TRY(st.bind_text(4, now_rfc3339()));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  NUVRA_TRY_LET(auto changed, unavailable_on_error(update()));
  // No changed row means an unknown step, another claimant, a step no longer claimed or a chat run
  // already bound; the caller gets one code for all four.
  if (changed != 1) return fail(std::string(kAgentStepClaimChanged));
  return require_step(load_workflow_agent_step(c, step_id));
}

// Works as a heartbeat: either value of waiting renews the lease. A wait opened at 10:00:00 and
// reported again at 10:00:20 keeps its first start; ending it at 10:00:45 adds 45000 ms to
// waited_ms and clears the start.
Result<WorkflowAgentStep> update_agent_step_wait(storage::Connection& c, std::string_view step_id,
                                                 std::string_view claimant, bool waiting) {
  const Timestamp t = now();
  const std::string at = format_rfc3339(t);
  NUVRA_TRY_LET(auto step, require_step(load_workflow_agent_step(c, step_id)));
  const std::string_view who = trim(claimant);
  // A caller that does not hold the claim gets the current row back without an error and has to
  // read the change from its status.
  if (step.status != "claimed" || step.claimed_by != std::optional<std::string>(who)) return step;
  std::optional<std::string> since = step.waiting_since;
  std::int64_t waited = step.waited_ms;
  if (waiting) {
    // Only the first report sets the start; moving it on each heartbeat would lose the time waited
    // so far.
    if (!since) since = at;
  } else {
    // Without an open wait there is nothing to add, so reporting the end twice does not count the
    // time twice.
    if (since) waited += agent_step_elapsed_ms(*since, t);
    since.reset();
  }
  auto update = [&]() -> Status {
    // The claim is tested again, as the row may have changed since it was read. In that case
    // nothing is written, and the reload below shows the new state.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE workflow_agent_steps SET lease_expires_at = ?3, "
                                     "waiting_since = ?4, waited_ms = ?5, updated_at = ?6 WHERE "
                                     "id = ?1 AND claimed_by = ?2 AND status = 'claimed'"));
    NUVRA_TRY(st.bind_text(1, step_id));
    NUVRA_TRY(st.bind_text(2, who));
    NUVRA_TRY(st.bind_text(3, lease_after(t, kAgentStepLeaseSeconds)));
    NUVRA_TRY(storage::bind_optional_text(st, 4, since));
    NUVRA_TRY(st.bind_int64(5, waited));
    NUVRA_TRY(st.bind_text(6, at));
    return st.run();
  };
  NUVRA_TRY(unavailable_on_error(update()));
  return require_step(load_workflow_agent_step(c, step_id));
}

// Ends a claimed step and gives up the claim. The returned row can differ from what was asked,
// since a gated step may be stored as failed, so callers should go by its status. Finishing twice
// is refused as a changed claim, because the first call cleared claimed_by.
Result<WorkflowAgentStep> finish_workflow_agent_step(storage::Connection& c,
                                                     std::string_view step_id,
                                                     std::string_view claimant,
                                                     const AgentStepFinish& finish) {
  if (finish.status != "completed" && finish.status != "failed" && finish.status != "cancelled") {
    return fail("workflow_agent_step_invalid_status");
  }
  auto update = [&]() -> Result<std::int64_t> {
    // A gated step finished as completed without a passed validation is stored as failed,
    // without its answer and files, in the same statement that checks the claim.
    NUVRA_TRY_LET(
        auto st,
        c.prepare("UPDATE workflow_agent_steps SET "
                  "status = CASE WHEN ?3 = 'completed' AND ?7 = 0 AND validation_gate != 0 "
                  "THEN 'failed' ELSE ?3 END, "
                  "result_text = CASE WHEN ?3 = 'completed' AND ?7 = 0 AND validation_gate != 0 "
                  "THEN NULL ELSE ?4 END, "
                  "artifacts_json = CASE WHEN ?3 = 'completed' AND ?7 = 0 AND validation_gate "
                  "!= 0 THEN '[]' ELSE ?5 END, "
                  "error_code = CASE WHEN ?3 = 'completed' AND ?7 = 0 AND validation_gate != 0 "
                  "THEN 'agent_step_validation_missing' ELSE ?6 END, "
                  "claimed_by = NULL, lease_expires_at = NULL, waiting_since = NULL, "
                  "finished_at = ?8, updated_at = ?8 "
                  "WHERE id = ?1 AND claimed_by = ?2 AND status = 'claimed'"));
    NUVRA_TRY(st.bind_text(1, step_id));
    NUVRA_TRY(st.bind_text(2, trim(claimant)));
    NUVRA_TRY(st.bind_text(3, finish.status));
    std::optional<std::string> text;
    // Longer answers are cut to their first 64000 characters; an absent answer stays null.
    if (finish.result_text) text = std::string(truncate_chars(*finish.result_text, 64000));
    NUVRA_TRY(storage::bind_optional_text(st, 4, text));
    // Keeps at most the first 20 artifacts: of 25 given, the last five are dropped. The min also
    // keeps the end iterator within the list.
    std::vector<boost::json::value> kept(
        finish.artifacts.begin(),
        finish.artifacts.begin() + std::min<std::size_t>(finish.artifacts.size(), 20));
    NUVRA_TRY(st.bind_text(5, json_list_text(kept)));
    NUVRA_TRY(storage::bind_optional_text(st, 6, finish.error_code));
    NUVRA_TRY(st.bind_int64(7, finish.validation_passed ? 1 : 0));
    NUVRA_TRY(st.bind_text(8, now_rfc3339()));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  NUVRA_TRY_LET(auto changed, unavailable_on_error(update()));
  if (changed != 1) return fail(std::string(kAgentStepClaimChanged));
  return require_step(load_workflow_agent_step(c, step_id));
}

// Needs no claimant, so it can end a step that a page is working on; that page's later finish then
// matches no row and gets the claim-changed code. A step that has already ended keeps its result,
// and the call still succeeds.
Status cancel_agent_step_by_id(storage::Connection& c, std::string_view step_id,
                               std::string_view error_code) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE workflow_agent_steps SET status = 'cancelled', "
                                     "error_code = ?2, lease_expires_at = NULL, waiting_since = "
                                     "NULL, finished_at = ?3, updated_at = ?3 WHERE id = ?1 AND "
                                     "status IN ('queued', 'claimed')"));
    NUVRA_TRY(st.bind_text(1, step_id));
    NUVRA_TRY(st.bind_text(2, error_code));
    NUVRA_TRY(st.bind_text(3, now_rfc3339()));
    return st.run();
  };
  return unavailable_on_error(run());
}

// For a caller that knows the attempt but not the step's id. If no step was stored for the key
// there is nothing to cancel, which counts as success.
Status cancel_agent_step_by_key(storage::Connection& c, std::string_view idempotency_key,
                                std::string_view error_code) {
  NUVRA_TRY_LET(auto step, load_agent_step_by_key(c, idempotency_key));
  if (!step) return ok();
  return cancel_agent_step_by_id(c, step->id, error_code);
}

// Treats every current claim as abandoned, whatever is left of its lease: all leases are set to
// end now and then go through the usual recovery. The result counts the claims found, both those
// put back in the queue and those failed as interrupted.
Result<std::int64_t> recover_claimed_agent_steps(storage::Connection& c) {
  auto run = [&]() -> Result<std::int64_t> {
    const Timestamp t = now();
    NUVRA_TRY_LET(auto end, c.prepare("UPDATE workflow_agent_steps SET lease_expires_at = ?1 "
                                      "WHERE status = 'claimed'"));
    NUVRA_TRY(end.bind_text(1, format_rfc3339(t)));
    NUVRA_TRY(end.run());
    // Each statement commits by itself: the count's read ends before the writes, or a commit
    // of another process since it began refuses them at once ("database is locked").
    std::int64_t n = 0;
    {
      NUVRA_TRY_LET(auto count, c.prepare("SELECT COUNT(*) FROM workflow_agent_steps WHERE "
                                          "status = 'claimed'"));
      NUVRA_TRY(storage::step_to_row(count));
      n = count.column_int64(0);
    }
    // The leases end at t and the comparison is strict, so recovery with t itself would find none
    // expired. One second later all of them are.
    NUVRA_TRY(recover_expired_claims(c, format_rfc3339(t + std::chrono::seconds(1))));
    return n;
  };
  return unavailable_on_error(run());
}

Result<std::optional<WorkflowAgentStep>> load_workflow_agent_step(storage::Connection& c,
                                                                  std::string_view step_id) {
  return query_one(c, "SELECT * FROM workflow_agent_steps WHERE id = ?1", step_id);
}

Result<std::optional<WorkflowAgentStep>> load_agent_step_by_key(storage::Connection& c,
                                                                std::string_view idempotency_key) {
  return query_one(c, "SELECT * FROM workflow_agent_steps WHERE idempotency_key = ?1",
                   idempotency_key);
}

// The id only settles ties in created_at, so that repeated calls pick the same row.
Result<std::optional<WorkflowAgentStep>> latest_agent_step_for_run(storage::Connection& c,
                                                                   std::string_view run_id) {
  return query_one(c,
                   "SELECT * FROM workflow_agent_steps WHERE workflow_run_id = ?1 ORDER BY "
                   "created_at DESC, id DESC LIMIT 1",
                   run_id);
}

// Opens its own connection, so it can be called without one. Any failure to open, prepare, bind or
// step reads as false, which callers cannot tell from a chat run that belongs to no step. The
// step's status does not matter, so ended steps count too.
bool is_workflow_agent_step_chat_run(std::string_view chat_run_id) {
  auto c = storage::open_app_database();
  if (!c) return false;
  auto st = c->prepare("SELECT EXISTS(SELECT 1 FROM workflow_agent_steps WHERE chat_run_id = ?1)");
  if (!st || !st->bind_text(1, chat_run_id)) return false;
  auto row = st->step();
  return row && *row == storage::StepResult::kRow && st->column_int64(0) != 0;
}

// Never negative: a start that cannot be parsed, one later than the given time and a span under
// one millisecond all give 0. Adding the result to a waited total therefore cannot lower it.
std::int64_t agent_step_elapsed_ms(std::string_view since, Timestamp at) {
  auto t = parse_rfc3339(since);
  if (!t) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - *t).count();
  return ms < 1 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace nuvra::domain::workflow
