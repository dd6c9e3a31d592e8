// Execution run rows, run creation with lineage checks, the event log append and the
// domain-projection worker id.
#include "domain/execution_ledger/execution_runs.h"

#include "domain/execution_ledger/ledger_json.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {

const std::string_view kExecutionRunColumns =
    "r.id, r.schema_version, r.kind, r.owner_kind, r.owner_id, r.root_run_id, r.parent_run_id, "
    "r.tenant_id, r.company_id, r.project_id, r.role_id, r.workflow_id, r.state, "
    "r.state_version, r.execution_policy_json, r.context_json, r.definition_snapshot_json, "
    "r.idempotency_key, r.next_eligible_at, r.terminal_verdict, r.error_code, r.error_summary, "
    "r.created_at, r.updated_at, r.started_at, r.finished_at";

namespace sql {

Result<std::int64_t> query_int(storage::Connection& c, std::string_view text,
                               std::string_view run_id) {
  LEDGER_LET(st, c.prepare(text));
  NUVRA_TRY(st.bind_text(1, run_id));
  LEDGER_LET(step, st.step());
  if (step != storage::StepResult::kRow) return 0;
  return st.column_int64(0);
}

}  // namespace sql

namespace {

Result<boost::json::value> json_column(const storage::Statement& row, int index,
                                       std::string_view column) {
  auto parsed = json::parse(row.column_text(index));
  if (!parsed) return fail("{}: {}", column, parsed.error());
  return std::move(*parsed);
}

Result<std::optional<ExecutionRunRecord>> load_where(storage::Connection& c, std::string_view where,
                                                     std::string_view a, std::string_view b,
                                                     std::string_view prefix) {
  std::string text =
      fmt::format("SELECT {} FROM execution_runs r WHERE {}", kExecutionRunColumns, where);
  auto run = [&]() -> Result<std::optional<ExecutionRunRecord>> {
    LEDGER_LET(st, c.prepare(text));
    NUVRA_TRY(st.bind_text(1, a));
    if (where.find("?2") != std::string_view::npos) NUVRA_TRY(st.bind_text(2, b));
    LEDGER_LET(step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<ExecutionRunRecord>();
    LEDGER_LET(record, read_execution_run_row(st));
    return std::optional<ExecutionRunRecord>(std::move(record));
  };
  auto result = run();
  if (!result) return fail(result.error().with_prefix(prefix));
  return result;
}

}  // namespace

Result<ExecutionRunRecord> read_execution_run_row(const storage::Statement& row) {
  ExecutionRunRecord r;
  r.id = row.column_text(0);
  r.schema_version = row.column_int64(1);
  NUVRA_TRY_ASSIGN(r.kind, parse_execution_run_kind(row.column_text(2)));
  r.owner_kind = row.column_text(3);
  r.owner_id = row.column_text(4);
  r.root_run_id = row.column_text(5);
  r.parent_run_id = sql::opt_text(row, 6);
  r.tenant_id = sql::opt_text(row, 7);
  r.company_id = sql::opt_text(row, 8);
  r.project_id = sql::opt_text(row, 9);
  r.role_id = sql::opt_text(row, 10);
  r.workflow_id = sql::opt_text(row, 11);
  NUVRA_TRY_ASSIGN(r.state, parse_execution_run_state(row.column_text(12)));
  r.state_version = row.column_int64(13);
  NUVRA_TRY_ASSIGN(r.execution_policy, json_column(row, 14, "execution_policy_json"));
  NUVRA_TRY_ASSIGN(r.context, json_column(row, 15, "context_json"));
  if (!row.column_is_null(16)) {
    NUVRA_TRY_ASSIGN(r.definition_snapshot, json_column(row, 16, "definition_snapshot_json"));
  }
  r.idempotency_key = sql::opt_text(row, 17);
  r.next_eligible_at = sql::opt_text(row, 18);
  r.terminal_verdict = sql::opt_text(row, 19);
  r.error_code = sql::opt_text(row, 20);
  r.error_summary = sql::opt_text(row, 21);
  r.created_at = row.column_text(22);
  r.updated_at = row.column_text(23);
  r.started_at = sql::opt_text(row, 24);
  r.finished_at = sql::opt_text(row, 25);
  return r;
}

Result<std::optional<ExecutionRunRecord>> load_execution_run(storage::Connection& c,
                                                             std::string_view run_id) {
  return load_where(c, "r.id = ?1", run_id, {}, "read execution run: ");
}

Result<std::optional<ExecutionRunRecord>> load_execution_run_by_owner(storage::Connection& c,
                                                                      std::string_view owner_kind,
                                                                      std::string_view owner_id) {
  return load_where(c, "r.owner_kind = ?1 AND r.owner_id = ?2", owner_kind, owner_id,
                    "read execution run by owner: ");
}

Result<std::vector<ExecutionRunRecord>> list_child_execution_runs(std::string_view run_id) {
  LEDGER_LET(c, open_ledger_database());
  auto st = c.prepare(fmt::format(
      "SELECT {} FROM execution_runs r WHERE r.parent_run_id = ?1 ORDER BY r.created_at ASC",
      kExecutionRunColumns));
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
    if (!record) return fail(record.error().with_prefix("read execution children: "));
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::optional<ExecutionStepRecord>> load_execution_step(storage::Connection& c,
                                                               std::string_view run_id,
                                                               std::string_view step_key) {
  auto run = [&]() -> Result<std::optional<ExecutionStepRecord>> {
    LEDGER_LET(st, c.prepare("SELECT id, run_id, step_key, kind, status, attempt, "
                             "idempotency_key, input_json, output_json, condition_json, "
                             "error_code, error_summary, started_at, finished_at, created_at, "
                             "updated_at FROM execution_steps WHERE run_id = ?1 AND "
                             "step_key = ?2"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, step_key));
    LEDGER_LET(step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<ExecutionStepRecord>();
    ExecutionStepRecord s;
    s.id = st.column_text(0);
    s.run_id = st.column_text(1);
    s.step_key = st.column_text(2);
    s.kind = st.column_text(3);
    s.status = st.column_text(4);
    s.attempt = st.column_int64(5);
    s.idempotency_key = sql::opt_text(st, 6);
    NUVRA_TRY_ASSIGN(s.input, json_column(st, 7, "input_json"));
    NUVRA_TRY_ASSIGN(s.output, json_column(st, 8, "output_json"));
    NUVRA_TRY_ASSIGN(s.condition, json_column(st, 9, "condition_json"));
    s.error_code = sql::opt_text(st, 10);
    s.error_summary = sql::opt_text(st, 11);
    s.started_at = sql::opt_text(st, 12);
    s.finished_at = sql::opt_text(st, 13);
    s.created_at = st.column_text(14);
    s.updated_at = st.column_text(15);
    return std::optional<ExecutionStepRecord>(std::move(s));
  };
  auto result = run();
  if (!result) return fail(result.error().with_prefix("read execution step: "));
  return result;
}

Result<std::optional<ExecutionReceiptRecord>> load_execution_receipt(
    storage::Connection& c, std::string_view run_id, std::string_view idempotency_key) {
  auto run = [&]() -> Result<std::optional<ExecutionReceiptRecord>> {
    LEDGER_LET(st, c.prepare("SELECT id, run_id, step_key, idempotency_key, "
                             "effect_kind, status, external_ref, summary, "
                             "payload_json, created_at, updated_at FROM "
                             "execution_receipts WHERE run_id = ?1 AND "
                             "idempotency_key = ?2"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, idempotency_key));
    LEDGER_LET(step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<ExecutionReceiptRecord>();
    ExecutionReceiptRecord r;
    r.id = st.column_text(0);
    r.run_id = st.column_text(1);
    r.step_key = sql::opt_text(st, 2);
    r.idempotency_key = st.column_text(3);
    r.effect_kind = st.column_text(4);
    r.status = st.column_text(5);
    r.external_ref = sql::opt_text(st, 6);
    r.summary = sql::opt_text(st, 7);
    NUVRA_TRY_ASSIGN(r.payload, json_column(st, 8, "payload_json"));
    r.created_at = st.column_text(9);
    r.updated_at = st.column_text(10);
    return std::optional<ExecutionReceiptRecord>(std::move(r));
  };
  auto result = run();
  if (!result) return fail(result.error().with_prefix("read execution receipt: "));
  return result;
}

Result<std::optional<ExecutionLeaseRow>> load_execution_lease(storage::Connection& c,
                                                              std::string_view run_id) {
  LEDGER_LET(st, c.prepare("SELECT worker_instance_id, pid, expires_at FROM "
                           "execution_leases WHERE run_id = ?1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  LEDGER_LET(step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<ExecutionLeaseRow>();
  return std::optional<ExecutionLeaseRow>(
      ExecutionLeaseRow{st.column_text(0), sql::opt_int(st, 1), st.column_text(2)});
}

Result<std::optional<ExecutionParentScope>> load_parent_scope(storage::Connection& c,
                                                              std::string_view run_id) {
  LEDGER_LET(st, c.prepare("SELECT root_run_id, tenant_id, company_id, project_id, "
                           "role_id, workflow_id FROM execution_runs WHERE id = ?1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  LEDGER_LET(step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<ExecutionParentScope>();
  return std::optional<ExecutionParentScope>(
      ExecutionParentScope{st.column_text(0), sql::opt_text(st, 1), sql::opt_text(st, 2),
                           sql::opt_text(st, 3), sql::opt_text(st, 4), sql::opt_text(st, 5)});
}

Result<std::string> require_non_empty_field(std::string_view field, std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return fail("{} is required", field);
  return std::string(t);
}

std::optional<std::string> clone_non_empty_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(*text));
}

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
  if (*parent_run_id == id) return fail("execution run cannot be its own parent");
  auto parent = load_parent_scope(c, *parent_run_id);
  if (!parent) return fail(parent.error().with_prefix("read parent execution run: "));
  if (!*parent) return fail("parent execution run does not exist: {}", *parent_run_id);
  const ExecutionParentScope& p = **parent;
  if (p.root_run_id != root_run_id) {
    return fail("execution root does not match parent root: expected {}, received {}",
                p.root_run_id, root_run_id);
  }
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

Status append_execution_event(storage::Connection& c, const ExecutionEventWrite& event) {
  auto sequence = sql::query_int(
      c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM execution_events WHERE run_id = ?1",
      event.run_id);
  if (!sequence) return fail(sequence.error().with_prefix("read execution event sequence: "));
  std::string id = new_ledger_id("execution-event-");
  static const boost::json::value kEmpty = boost::json::object();
  LEDGER_LET(payload,
             admit_ledger_json("event payload_json", event.payload ? *event.payload : kEmpty));
  auto insert = [&]() -> Status {
    LEDGER_LET(st, c.prepare("INSERT INTO execution_events (id, run_id, sequence, "
                             "event_type, state, step_key, summary, payload_json, "
                             "occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, event.run_id));
    NUVRA_TRY(st.bind_int64(3, *sequence));
    NUVRA_TRY(st.bind_text(4, event.event_type));
    if (event.state) {
      NUVRA_TRY(st.bind_text(5, execution_run_state_name(*event.state)));
    } else {
      NUVRA_TRY(st.bind_null(5));
    }
    NUVRA_TRY(sql::bind_opt(st, 6, event.step_key));
    NUVRA_TRY(sql::bind_opt(st, 7, event.summary));
    NUVRA_TRY(st.bind_text(8, payload));
    NUVRA_TRY(st.bind_text(9, event.occurred_at));
    return st.run();
  };
  if (auto s = insert(); !s) return fail(s.error().with_prefix("append execution event: "));
  return ok();
}

Result<ExecutionRunRecord> create_execution_run(storage::Connection& c,
                                                const NewExecutionRun& request) {
  LEDGER_LET(id, require_non_empty_field(
                     "run id", request.id ? *request.id : new_ledger_id("execution-run-")));
  LEDGER_LET(owner_kind, require_non_empty_field("owner kind", request.owner_kind));
  if (owner_kind != owner_kind_of(request.kind)) {
    return fail("execution owner kind is incompatible with run kind: {}:{}",
                execution_run_kind_name(request.kind), request.owner_kind);
  }
  LEDGER_LET(owner_id, require_non_empty_field("owner id", request.owner_id));
  std::string root = clone_non_empty_string(request.root_run_id).value_or(id);
  std::optional<std::string> parent = clone_non_empty_string(request.parent_run_id);
  ExecutionScope scope{
      clone_non_empty_string(request.tenant_id), clone_non_empty_string(request.company_id),
      clone_non_empty_string(request.project_id), clone_non_empty_string(request.role_id),
      clone_non_empty_string(request.workflow_id)};
  NUVRA_TRY(validate_execution_lineage(c, id, root, parent, scope));
  ExecutionRunState state = request.initial_state.value_or(ExecutionRunState::kCreated);
  if (state != ExecutionRunState::kCreated && state != ExecutionRunState::kQueued) {
    return fail(
        "fresh execution run must start created or queued; lifecycle changes require the "
        "claim/transition owner: {}",
        execution_run_state_name(state));
  }
  LEDGER_LET(policy, admit_ledger_json("execution_policy_json", request.execution_policy));
  LEDGER_LET(context, admit_ledger_json("context_json", request.context));
  std::optional<std::string> snapshot;
  if (request.definition_snapshot) {
    NUVRA_TRY_ASSIGN(snapshot,
                     admit_ledger_json("definition_snapshot_json", *request.definition_snapshot));
  }
  std::optional<std::string> idempotency_key = clone_non_empty_string(request.idempotency_key);
  std::optional<std::string> next_eligible_at = clone_non_empty_string(request.next_eligible_at);
  std::string created_at = now_rfc3339();

  auto insert = [&]() -> Status {
    LEDGER_LET(
        st,
        c.prepare("INSERT INTO execution_runs (id, schema_version, kind, owner_kind, owner_id, "
                  "root_run_id, parent_run_id, tenant_id, company_id, project_id, role_id, "
                  "workflow_id, state, state_version, execution_policy_json, context_json, "
                  "definition_snapshot_json, idempotency_key, next_eligible_at, "
                  "terminal_verdict, error_code, error_summary, created_at, updated_at, "
                  "started_at, finished_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                  "?11, ?12, 1, ?13, ?14, ?15, ?16, ?17, NULL, NULL, NULL, ?18, ?18, NULL, "
                  "NULL)"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, execution_run_kind_name(request.kind)));
    NUVRA_TRY(st.bind_text(3, owner_kind));
    NUVRA_TRY(st.bind_text(4, owner_id));
    NUVRA_TRY(st.bind_text(5, root));
    NUVRA_TRY(sql::bind_opt(st, 6, parent));
    NUVRA_TRY(sql::bind_opt(st, 7, scope.tenant_id));
    NUVRA_TRY(sql::bind_opt(st, 8, scope.company_id));
    NUVRA_TRY(sql::bind_opt(st, 9, scope.project_id));
    NUVRA_TRY(sql::bind_opt(st, 10, scope.role_id));
    NUVRA_TRY(sql::bind_opt(st, 11, scope.workflow_id));
    NUVRA_TRY(st.bind_text(12, execution_run_state_name(state)));
    NUVRA_TRY(st.bind_text(13, policy));
    NUVRA_TRY(st.bind_text(14, context));
    NUVRA_TRY(sql::bind_opt(st, 15, snapshot));
    NUVRA_TRY(sql::bind_opt(st, 16, idempotency_key));
    NUVRA_TRY(sql::bind_opt(st, 17, next_eligible_at));
    NUVRA_TRY(st.bind_text(18, created_at));
    return st.run();
  };
  if (auto s = insert(); !s) return fail(s.error().with_prefix("create execution run: "));

  boost::json::value payload = boost::json::object{{"kind", execution_run_kind_name(request.kind)}};
  NUVRA_TRY(append_execution_event(c, {.run_id = id,
                                       .event_type = "run.created",
                                       .state = state,
                                       .summary = std::string("Execution run created"),
                                       .payload = &payload,
                                       .occurred_at = created_at}));
  LEDGER_LET(created, load_execution_run(c, id));
  if (!created) return fail("execution run missing after create: {}", id);
  return std::move(*created);
}

const std::string& process_instance_id() {
  static const std::string id = new_ledger_id("");
  return id;
}

std::string domain_projection_worker_id(std::string_view owner_kind, std::string_view owner_id) {
  std::string digest = sha256_hex_of_bytes(fmt::format("{}:{}", owner_kind, owner_id));
  return fmt::format("domain-projection-{}-{}", process_instance_id(), digest.substr(0, 24));
}

}  // namespace nuvra::domain::execution_ledger
