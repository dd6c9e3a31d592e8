// Execution run rows, run creation with lineage checks, the event log append and the
// domain-projection worker id.
#include "domain/execution_ledger/execution_runs.h"

#include "domain/execution_ledger/ledger_json.h"
#include "domain/execution_ledger/ledger_rows.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "storage/rows.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {

// The list is built once and carries the alias "r", so a query that uses it must name the table as
// "execution_runs r". Rows selected this way are decoded by the same row mapping that produced the
// list.
const std::string& execution_run_columns() {
  static const std::string list = execution_run_rows().select_list("r");
  return list;
}

namespace sql {

// Runs a query whose sole parameter is the run id and returns the first column of the first row.
// No row gives 0, so a caller that must tell "none" from zero needs another query.
Result<std::int64_t> query_int(storage::Connection& c, std::string_view text,
                               std::string_view run_id) {
  NUVRA_TRY_LET(auto st, c.prepare(text));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return 0;
  return st.column_int64(0);
}

}  // namespace sql

namespace {

// The column list with the three documents replaced by empty ones.
const std::string& execution_run_head_columns() {
  // Swaps names for literals inside the full list, for example "r.context_json" becomes '{}'.
  // Number and order of the columns stay the same, so the ordinary row reader works on both lists.
  // A column renamed in the mapping but not here would make find() return npos and replace()
  // throw.
  static const std::string list = [] {
    std::string out = execution_run_columns();
    for (auto [column, empty] :
         {std::pair<std::string_view, std::string_view>{"r.execution_policy_json", "'{}'"},
          {"r.context_json", "'{}'"},
          {"r.definition_snapshot_json", "NULL"}}) {
      out.replace(out.find(column), column.size(), empty);
    }
    return out;
  }();
  return list;
}

// Shared single-row lookup. The condition is inserted into the SQL text, so it must be a constant
// from this code; values go in through ?1 and ?2. No match is an empty optional and not an error.
Result<std::optional<ExecutionRunRecord>> load_where(
    storage::Connection& c, std::string_view where, std::string_view a, std::string_view b,
    std::string_view prefix, const std::string& columns = execution_run_columns()) {
  std::string text = fmt::format("SELECT {} FROM execution_runs r WHERE {}", columns, where);
  auto run = [&]() -> Result<std::optional<ExecutionRunRecord>> {
    NUVRA_TRY_LET(auto st, c.prepare(text));
    NUVRA_TRY(st.bind_text(1, a));
    // SQLite rejects binding a parameter that the statement does not have, so the second value is
    // bound just when the condition mentions it.
    if (where.find("?2") != std::string_view::npos) NUVRA_TRY(st.bind_text(2, b));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<ExecutionRunRecord>();
    NUVRA_TRY_LET(auto record, read_execution_run_row(st));
    return std::optional<ExecutionRunRecord>(std::move(record));
  };
  auto result = run();
  // The steps run inside the lambda so that a failure in prepare, bind, step or decode gets the
  // caller's prefix in one place.
  if (!result) return fail(result.error().with_prefix(prefix));
  return result;
}

}  // namespace

// Works for rows selected with the full list or with the head list, as both have the same column
// layout.
Result<ExecutionRunRecord> read_execution_run_row(const storage::Statement& row) {
  return execution_run_rows().read(row);
}

Result<std::optional<ExecutionRunRecord>> load_execution_run(storage::Connection& c,
                                                             std::string_view run_id) {
  return load_where(c, "r.id = ?1", run_id, {}, "read execution run: ");
}

// Leaves the three JSON documents in the database to keep the read small. The record then shows an
// empty policy, an empty context and no snapshot whatever is stored, so do not draw conclusions
// from those fields or write them back.
Result<std::optional<ExecutionRunRecord>> load_execution_run_head(storage::Connection& c,
                                                                  std::string_view run_id) {
  return load_where(c, "r.id = ?1", run_id, {},
                    "read execution run: ", execution_run_head_columns());
}

// Compares the owner exactly as given. Creation stores trimmed values, so a padded owner id finds
// nothing here; trim it first.
Result<std::optional<ExecutionRunRecord>> load_execution_run_by_owner(storage::Connection& c,
                                                                      std::string_view owner_kind,
                                                                      std::string_view owner_id) {
  return load_where(c, "r.owner_kind = ?1 AND r.owner_id = ?2", owner_kind, owner_id,
                    "read execution run by owner: ");
}

namespace {

// Returns direct children, not deeper descendants, with the oldest first. The order of children
// with equal creation times is not fixed.
Result<std::vector<ExecutionRunRecord>> list_children(storage::Connection& c,
                                                      std::string_view run_id,
                                                      const std::string& columns) {
  auto st = c.prepare(fmt::format(
      "SELECT {} FROM execution_runs r WHERE r.parent_run_id = ?1 ORDER BY r.created_at ASC",
      columns));
  // The errors are wrapped by hand because prepare, query and decode carry different prefixes.
  if (!st) return fail(st.error().with_prefix("prepare execution child query: "));
  if (auto b = st->bind_text(1, run_id); !b) {
    return fail(b.error().with_prefix("query execution children: "));
  }
  std::vector<ExecutionRunRecord> out;
  while (true) {
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("query execution children: "));
    if (*step != storage::StepResult::kRow) break;
    auto record = read_execution_run_row(*st);
    // One unreadable child fails the whole call; the children read so far are dropped instead of
    // being returned as a partial list.
    if (!record) return fail(record.error().with_prefix("read execution children: "));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

Result<std::vector<ExecutionRunRecord>> list_child_execution_runs(storage::Connection& c,
                                                                  std::string_view run_id) {
  return list_children(c, run_id, execution_run_columns());
}

// Same children in the same order, but with the documents blanked as in the single head lookup.
Result<std::vector<ExecutionRunRecord>> list_child_execution_run_heads(storage::Connection& c,
                                                                       std::string_view run_id) {
  return list_children(c, run_id, execution_run_head_columns());
}

// A step is identified by run id and step key together, so the same key can be looked up in
// different runs. An absent step is an empty optional.
Result<std::optional<ExecutionStepRecord>> load_execution_step(storage::Connection& c,
                                                               std::string_view run_id,
                                                               std::string_view step_key) {
  auto run = [&]() -> Result<std::optional<ExecutionStepRecord>> {
    NUVRA_TRY_LET(auto st, c.prepare(fmt::format(
                               "SELECT {} FROM execution_steps WHERE run_id = ?1 AND step_key = ?2",
                               execution_step_rows().select_list())));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, step_key));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<ExecutionStepRecord>();
    NUVRA_TRY_LET(auto s, execution_step_rows().read(st));
    return std::optional<ExecutionStepRecord>(std::move(s));
  };
  auto result = run();
  if (!result) return fail(result.error().with_prefix("read execution step: "));
  return result;
}

// Looks a receipt up by its idempotency key within one run. An empty optional means that no
// receipt is stored under that key, which is different from a failed read.
Result<std::optional<ExecutionReceiptRecord>> load_execution_receipt(
    storage::Connection& c, std::string_view run_id, std::string_view idempotency_key) {
  auto run = [&]() -> Result<std::optional<ExecutionReceiptRecord>> {
    NUVRA_TRY_LET(auto st,
                  c.prepare(fmt::format("SELECT {} FROM execution_receipts WHERE run_id = ?1 AND "
                                        "idempotency_key = ?2",
                                        execution_receipt_rows().select_list())));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, idempotency_key));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<ExecutionReceiptRecord>();
    NUVRA_TRY_LET(auto r, execution_receipt_rows().read(st));
    return std::optional<ExecutionReceiptRecord>(std::move(r));
  };
  auto result = run();
  if (!result) return fail(result.error().with_prefix("read execution receipt: "));
  return result;
}

// Returns the stored lease whether or not it has expired. Callers that need a valid lease must
// compare expires_at themselves or use one of the two functions below.
Result<std::optional<ExecutionLeaseRow>> load_execution_lease(storage::Connection& c,
                                                              std::string_view run_id) {
  NUVRA_TRY_LET(auto st, c.prepare(fmt::format("SELECT {} FROM execution_leases WHERE run_id = ?1",
                                               execution_lease_rows().select_list())));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<ExecutionLeaseRow>();
  NUVRA_TRY_LET(auto lease, execution_lease_rows().read(st));
  return std::optional<ExecutionLeaseRow>(std::move(lease));
}

// Names the holder of a lease that is still valid at the given instant. Times are compared as
// text, so the instant must be in the format stored in expires_at for the order to be right. A
// lease that ends exactly at the instant counts as expired.
Result<std::optional<std::string>> read_live_lease_holder(storage::Connection& c,
                                                          std::string_view run_id,
                                                          std::string_view instant) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT worker_instance_id FROM execution_leases WHERE run_id "
                                   "= ?1 AND expires_at > ?2"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(st.bind_text(2, instant));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<std::string>();
  // A column of another type is reported as an error, so that it cannot pass for a holder with an
  // empty or converted name.
  if (st.column_type(0) != storage::ColumnType::kText) {
    return fail("execution_leases.worker_instance_id is not text");
  }
  return std::optional<std::string>(st.column_text(0));
}

// Asks whether this particular worker holds the lease at the instant. No lease, an expired one and
// one held by somebody else all give false, so the caller cannot tell them apart from this answer.
Result<bool> has_live_lease(storage::Connection& c, std::string_view run_id,
                            std::string_view worker_instance_id, std::string_view instant) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT EXISTS(SELECT 1 FROM execution_leases WHERE run_id = "
                                   "?1 AND worker_instance_id = ?2 AND expires_at > ?3)"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(st.bind_text(2, worker_instance_id));
  NUVRA_TRY(st.bind_text(3, instant));
  // SELECT EXISTS yields exactly one row holding 0 or 1, so the step result needs no check beyond
  // failure.
  NUVRA_TRY(st.step());
  return st.column_int64(0) != 0;
}

// Reads just the root and scope columns that the lineage check compares, not the whole run with
// its documents.
Result<std::optional<ExecutionParentScope>> load_parent_scope(storage::Connection& c,
                                                              std::string_view run_id) {
  NUVRA_TRY_LET(auto st, c.prepare(fmt::format("SELECT {} FROM execution_runs WHERE id = ?1",
                                               execution_parent_scope_rows().select_list())));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<ExecutionParentScope>();
  NUVRA_TRY_LET(auto scope, execution_parent_scope_rows().read(st));
  return std::optional<ExecutionParentScope>(std::move(scope));
}

// Returns the trimmed text, which callers must store in place of their input. " c1 " becomes "c1",
// while " " fails with a message such as "owner id is required".
Result<std::string> require_non_empty_field(std::string_view field, std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return fail("{} is required", field);
  return std::string(t);
}

// Maps blank text to absent and trims the rest, so that "no value" has one form in the table and
// scope comparisons are not upset by padding.
std::optional<std::string> clone_non_empty_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(*text));
}

// Keeps run trees consistent: a run without a parent is its own root, and a child has the same
// root as its parent. A scope value set on the parent must be repeated by the child. Since each
// new child is checked against its direct parent, the values carry down through the tree.
Status validate_execution_lineage(storage::Connection& c, std::string_view id,
                                  std::string_view root_run_id,
                                  const std::optional<std::string>& parent_run_id,
                                  const ExecutionScope& scope) {
  if (!parent_run_id) {
    if (root_run_id != id) {
      return fail("root execution run must identify itself when parentRunId is absent");
    }
    return ok();
  }
  // Tested before the lookup, so that a new run naming itself gets this message and not the one
  // about a missing parent.
  if (*parent_run_id == id) return fail("execution run cannot be its own parent");
  auto parent = load_parent_scope(c, *parent_run_id);
  if (!parent) return fail(parent.error().with_prefix("read parent execution run: "));
  if (!*parent) return fail("parent execution run does not exist: {}", *parent_run_id);
  const ExecutionParentScope& p = **parent;
  if (p.root_run_id != root_run_id) {
    return fail("execution root does not match parent root: expected {}, received {}",
                p.root_run_id, root_run_id);
  }
  // Holds references to avoid copying the values. They stay valid because the parent's scope and
  // the argument outlive the loop.
  struct Pair {
    std::string_view label;
    const std::optional<std::string>& parent;
    const std::optional<std::string>& child;
  };
  const Pair pairs[] = {{"tenant", p.tenant_id, scope.tenant_id},
                        {"company", p.company_id, scope.company_id},
                        {"project", p.project_id, scope.project_id},
                        {"role", p.role_id, scope.role_id},
                        {"workflow", p.workflow_id, scope.workflow_id}};
  for (const auto& pair : pairs) {
    // A value that the parent leaves open puts no limit on the child. With parent project "p1", a
    // child with "p1" passes and one with "p2" or no project fails; with no parent role the child
    // may have one or none.
    if (!pair.parent) continue;
    if (!pair.child) {
      return fail("execution {} scope is required when the parent is scoped", pair.label);
    }
    if (*pair.parent != *pair.child) {
      return fail("execution {} scope conflicts with parent: expected {}, received {}", pair.label,
                  *pair.parent, *pair.child);
    }
  }
  return ok();
}

// Numbers events per run from 1: with no events MAX is NULL, COALESCE makes it 0 and the sum is 1.
// The number is read and used in two statements, so the caller should hold a write transaction
// around the call; otherwise two writers could pick the same one.
Status append_execution_event(storage::Connection& c, const ExecutionEventWrite& event) {
  auto sequence = sql::query_int(
      c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM execution_events WHERE run_id = ?1",
      event.run_id);
  if (!sequence) return fail(sequence.error().with_prefix("read execution event sequence: "));
  std::string id = new_ledger_id("execution-event-");
  // A null payload is stored as an empty object. The static value lets both branches of the choice
  // below yield a reference without a copy.
  static const boost::json::value kEmpty = boost::json::object();
  // The payload is checked and turned into text before the insert, so a refused payload writes no
  // event.
  NUVRA_TRY_LET(auto payload,
                admit_ledger_json("event payload_json", event.payload ? *event.payload : kEmpty));
  ExecutionEventRow row{
      .id = std::move(id),
      .run_id = std::string(event.run_id),
      .sequence = *sequence,
      .event_type = std::string(event.event_type),
      .state = event.state ? std::optional<std::string>(execution_run_state_name(*event.state))
                           : std::nullopt,
      .step_key = event.step_key,
      .summary = event.summary,
      .payload_json = std::move(payload),
      .occurred_at = std::string(event.occurred_at)};
  auto insert = [&]() -> Status {
    const auto& rows = execution_event_rows();
    NUVRA_TRY_LET(auto st, c.prepare(rows.insert_sql()));
    NUVRA_TRY(rows.bind(st, row));
    return st.run();
  };
  // Covers prepare, bind and insert alike. A trigger that aborts with "event log unavailable"
  // comes out as "append execution event: event log unavailable".
  if (auto s = insert(); !s) return fail(s.error().with_prefix("append execution event: "));
  return ok();
}

// Validates the whole request first, then writes the run row, then its first event, and finally
// reads the row back. It opens no transaction of its own: if the event fails, the row is already
// written, and the caller has to roll it back.
Result<ExecutionRunRecord> create_execution_run(storage::Connection& c,
                                                const NewExecutionRun& request) {
  // An id is generated just when none was given. A blank id is an error, so a mistake in the
  // caller does not silently become a random id.
  NUVRA_TRY_LET(auto id, require_non_empty_field(
                             "run id", request.id ? *request.id : new_ledger_id("execution-run-")));
  NUVRA_TRY_LET(auto owner_kind, require_non_empty_field("owner kind", request.owner_kind));
  // Each kind has one owner kind, and a run stored under another could not be found by owner as
  // expected. The trimmed value is compared.
  if (owner_kind != owner_kind_of(request.kind)) {
    return fail("execution owner kind is incompatible with run kind: {}:{}",
                execution_run_kind_name(request.kind), request.owner_kind);
  }
  NUVRA_TRY_LET(auto owner_id, require_non_empty_field("owner id", request.owner_id));
  // The fallback to the own id suits runs without a parent. A child must pass its parent's root:
  // with parent root "a" and no root given, a run "b" gets root "b" and fails the lineage check.
  std::string root = clone_non_empty_string(request.root_run_id).value_or(id);
  std::optional<std::string> parent = clone_non_empty_string(request.parent_run_id);
  ExecutionScope scope{
      clone_non_empty_string(request.tenant_id), clone_non_empty_string(request.company_id),
      clone_non_empty_string(request.project_id), clone_non_empty_string(request.role_id),
      clone_non_empty_string(request.workflow_id)};
  // Gets the trimmed values that will be stored, so padding cannot cause a false conflict with the
  // parent.
  NUVRA_TRY(validate_execution_lineage(c, id, root, parent, scope));
  ExecutionRunState state = request.initial_state.value_or(ExecutionRunState::kCreated);
  // A new run has no lease or claim yet, so it may not begin in a state that would imply one.
  if (state != ExecutionRunState::kCreated && state != ExecutionRunState::kQueued) {
    return fail(
        "fresh execution run must start created or queued; lifecycle changes require the "
        "claim/transition owner: {}",
        execution_run_state_name(state));
  }
  // Called for the check alone; the returned texts are dropped. Doing it before the insert means
  // that a refused document leaves no row behind.
  NUVRA_TRY(admit_ledger_json("execution_policy_json", request.execution_policy));
  NUVRA_TRY(admit_ledger_json("context_json", request.context));
  if (request.definition_snapshot) {
    NUVRA_TRY(admit_ledger_json("definition_snapshot_json", *request.definition_snapshot));
  }
  // A blank key is stored as NULL, so runs without a key do not share an empty one.
  std::optional<std::string> idempotency_key = clone_non_empty_string(request.idempotency_key);
  std::optional<std::string> next_eligible_at = clone_non_empty_string(request.next_eligible_at);
  // Formatted once and used for created_at, updated_at and the event, so the three agree exactly.
  std::string created_at = format_rfc3339(request.created_at.value_or(now()));

  // Fields not assigned below keep the defaults of the record, which the mapping then handles at
  // insert.
  ExecutionRunRecord row;
  row.id = id;
  row.kind = request.kind;
  row.owner_kind = owner_kind;
  row.owner_id = owner_id;
  row.root_run_id = root;
  row.parent_run_id = parent;
  row.tenant_id = scope.tenant_id;
  row.company_id = scope.company_id;
  row.project_id = scope.project_id;
  row.role_id = scope.role_id;
  row.workflow_id = scope.workflow_id;
  row.state = state;
  // The admitted texts are the compact writes of these values, so binding them stores the same.
  row.execution_policy = request.execution_policy;
  row.context = request.context;
  row.definition_snapshot = request.definition_snapshot;
  row.idempotency_key = idempotency_key;
  row.next_eligible_at = next_eligible_at;
  row.created_at = created_at;
  row.updated_at = created_at;
  auto insert = [&]() -> Status {
    const auto& rows = execution_run_rows();
    NUVRA_TRY_LET(auto st, c.prepare(rows.insert_sql()));
    NUVRA_TRY(rows.bind(st, row));
    return st.run();
  };
  if (auto s = insert(); !s) return fail(s.error().with_prefix("create execution run: "));

  // Passed by address, so it has to live until the append returns.
  boost::json::value payload = boost::json::object{{"kind", execution_run_kind_name(request.kind)}};
  NUVRA_TRY(append_execution_event(c, {.run_id = id,
                                       .event_type = "run.created",
                                       .state = state,
                                       .summary = std::string("Execution run created"),
                                       .payload = &payload,
                                       .occurred_at = created_at}));
  // Returns what the database holds instead of the local row, so values filled in by the table are
  // included.
  NUVRA_TRY_LET(auto created, load_execution_run(c, id));
  if (!created) return fail("execution run missing after create: {}", id);
  return std::move(*created);
}

// Drawn on the first call and fixed for the life of the process. After a restart the id is new, so
// a lease left by an earlier process does not look like one of ours.
const std::string& process_instance_id() {
  static const std::string id = new_ledger_id("");
  return id;
}

// The same owner gives the same worker id throughout one process, so a later projection can prove
// that it holds the lease taken at the start. The digest is taken over text such as "chat_run:c1",
// and 24 hex characters of it, or 96 bits, keep the id short and of even length whatever the owner
// id contains.
std::string domain_projection_worker_id(std::string_view owner_kind, std::string_view owner_id) {
  std::string digest = sha256_hex_of_bytes(fmt::format("{}:{}", owner_kind, owner_id));
  return fmt::format("domain-projection-{}-{}", process_instance_id(), digest.substr(0, 24));
}

}  // namespace nuvra::domain::execution_ledger
