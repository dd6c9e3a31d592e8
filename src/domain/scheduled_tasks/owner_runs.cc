// The owner-run start, its lease, the terminal transaction and the attempt record.
#include "domain/scheduled_tasks/owner_runs.h"

#include <limits>

#include <boost/json.hpp>

#include "domain/chat_store/run_lifecycle.h"
#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/run_receipts.h"
#include "domain/execution_ledger/transitions.h"
#include "domain/scheduled_tasks/schedules.h"
#include "domain/scheduled_tasks/task_store.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace el = execution_ledger;
namespace json = boost::json;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using S = el::ExecutionRunState;

// The prefix is 15 characters long, the minimum size tested in derive_slot_key. A full request id
// reads prefix, task id, colon, slot time, then optionally the request marker and a UUID.
constexpr std::string_view kPersonalBriefPrefix = "personal-brief:";
constexpr std::string_view kRequestMarker = ":request:";

// The prefix and the cause are joined with nothing between them, so a prefix has to bring its own
// closing colon and space.
std::string with_cause(std::string_view prefix, const Error& e) {
  return fmt::format("{}{}", prefix, e.text());
}

// Binds one text parameter and reads column 0 of the first row. No row is an empty optional, not
// an error, so a caller can tell "nothing there" from a failed query by testing the Result before
// the value.
Result<std::optional<std::string>> optional_text_query(Connection& c, std::string_view sql,
                                                       std::string_view bind) {
  NUVRA_TRY_LET(Statement st, c.prepare(sql));
  NUVRA_TRY(st.bind_text(1, bind));
  NUVRA_TRY_LET(StepResult step, st.step());
  if (step != StepResult::kRow) return std::optional<std::string>();
  return storage::optional_text(st, 0);
}

// Three things must hold together: a work-pack target, an object as backend config, and an
// activation of exactly "paused" or "confirmed". Any other value, or a missing key, makes the task
// an ordinary one, and the personal-brief slot rules in the start are skipped.
bool is_personal_brief_delegation(const ScheduledTask& task) {
  if (task.target_kind != "work_pack_instance" || !task.backend_config_json.is_object()) {
    return false;
  }
  const json::value* activation =
      task.backend_config_json.get_object().if_contains("personalDelegationActivation");
  return activation && activation->is_string() &&
         (activation->get_string() == "paused" || activation->get_string() == "confirmed");
}

// Empty text passes this test, so the length has to be checked by the caller; is_uuid_text does so
// by requiring 32 characters first.
bool is_hex_text(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The standard text forms: 32 hex digits, hyphenated, hyphenated in braces, urn:uuid:.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return is_hex_text(text);
  // The braced form is 36 characters plus two braces, hence size 38 and the inner substring of 36
  // starting at 1.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_uuid(text.substr(1, 36));
  }
  // The urn prefix is 9 characters long; what follows it must pass is_uuid in its own right.
  if (text.starts_with("urn:uuid:")) return is_uuid(text.substr(9));
  return is_uuid(text);
}

// The identity of a start within its task. The key is stored as schedule_slot_key, and a later
// start that derives the same key can be led back to the stored run instead of making a second
// one.
struct SlotKey {
  std::string key;
  // The slot and request parts of a personal-brief request.
  std::optional<std::string> brief_slot;
  // True when the request id carried the request marker and a valid UUID. It lets the start look
  // for another active run of the same slot even though this request's own key is new.
  bool brief_request = false;
};

// Picks one of four key forms by trigger and request id. Two starts that must share a run have to
// end with the same text here, so changing a format breaks the match with rows already stored.
Result<SlotKey> derive_slot_key(const ScheduledTask& task, std::string_view trigger,
                                const std::optional<std::string>& request_id, bool delegation) {
  if (trigger == "manual" && delegation && request_id && request_id->size() >= 15 &&
      request_id->starts_with(kPersonalBriefPrefix)) {
    // The request must name this very task. For task t1 the id
    // "personal-brief:t1:2030-01-01T08:00:00Z" passes, while the same id sent to task t2 is
    // refused rather than treated as a plain manual request.
    const std::string prefix = fmt::format("{}{}:", kPersonalBriefPrefix, task.id);
    if (!request_id->starts_with(prefix)) return fail("personal_brief_invalid_slot");
    const std::string_view rest = std::string_view(*request_id).substr(prefix.size());
    std::string_view slot = rest;
    SlotKey key;
    // With the marker, "2030-01-01T08:00:00Z:request:<uuid>" splits into the slot time before the
    // marker and the UUID after it. Without the marker the whole rest is the slot.
    if (const std::size_t at = rest.find(kRequestMarker); at != std::string_view::npos) {
      slot = rest.substr(0, at);
      if (!is_uuid_text(rest.substr(at + kRequestMarker.size()))) {
        return fail("personal_brief_invalid_request");
      }
      key.brief_request = true;
    }
    if (!parse_rfc3339(slot)) return fail("personal_brief_invalid_slot");
    // The key keeps the whole rest, UUID included, so separate requests for one slot get separate
    // keys. A request without a marker gets "scheduled:2030-01-01T08:00:00Z", the same key the
    // scheduler derives for that slot.
    key.key = fmt::format("scheduled:{}", rest);
    key.brief_slot = std::string(slot);
    return key;
  }
  // A scheduler start is keyed by the time the task was due, so repeating it before next_run_at
  // moves gives the same key. The task's updated_at stands in when there is no next run, and the
  // request id is not looked at.
  if (trigger == "scheduled") {
    return SlotKey{
        fmt::format("scheduled:{}", task.next_run_at.value_or(task.updated_at)), {}, false};
  }
  // A caller's request id makes the start repeatable: "manual" with " abc " gives "manual:abc"
  // both times. The limit of 160 is counted in bytes after trimming.
  if (request_id) {
    const std::string_view request = trim(*request_id);
    if (request.empty() || request.size() > 160) return fail("计划任务 manual requestId 无效");
    return SlotKey{fmt::format("{}:{}", trigger, request), {}, false};
  }
  // With no request id there is nothing to repeat, so a new id goes into the key and the start
  // stands on its own.
  return SlotKey{fmt::format("{}:{}", trigger, el::new_ledger_id("")), {}, false};
}

// A scheduled slot has at most one run of that trigger, found through the slot index; the
// manual runs of a personal brief that share its key are found by the brief check after it.
Result<std::optional<std::string>> find_slot_owner(Connection& c, std::string_view task_id,
                                                   std::string_view key, bool scheduled) {
  // The lambda lets the early returns of the TRY macros leave with a bare error, which is then
  // given its context in one place below. The same pattern is used in the other queries here.
  auto found = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(Statement st,
                  c.prepare(scheduled ? "SELECT id FROM scheduled_task_runs WHERE task_id = ?1 "
                                        "AND schedule_slot_key = ?2 AND trigger_kind = "
                                        "'scheduled'"
                                      : "SELECT id FROM scheduled_task_runs WHERE task_id = ?1 "
                                        "AND schedule_slot_key = ?2 ORDER BY started_at DESC, "
                                        "rowid DESC LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, task_id));
    NUVRA_TRY(st.bind_text(2, key));
    NUVRA_TRY_LET(StepResult step, st.step());
    if (step != StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
  }();
  if (!found) return fail(with_cause("读取计划任务 slot owner 失败: ", found.error()));
  return found;
}

// The newest run of a personal-brief slot; unless the scheduler asks, only one still active.
Result<std::optional<std::string>> find_personal_brief_owner(Connection& c,
                                                             std::string_view task_id,
                                                             std::string_view slot,
                                                             bool scheduled) {
  // Matches both key shapes of a slot: the exact "scheduled:<slot>" and keys that begin with
  // "scheduled:<slot>:request:". That is how a manual request and the scheduler find each other's
  // runs.
  auto found = [&]() -> Result<std::optional<std::string>> {
    // The work-pack clause is added only if its table exists, because SQLite refuses to prepare a
    // statement that names a missing table.
    NUVRA_TRY_LET(bool work_pack_runs, storage::table_exists(c, "work_pack_instance_runs"));
    std::string active = "r.status = 'running'";
    if (work_pack_runs) {
      // A scheduled run may no longer be "running" while the work-pack run it refers to is still
      // queued, awaiting approval or waiting to be reconciled. Such a slot still counts as active.
      active +=
          " OR (r.execution_ref_kind = 'work_pack_instance_run' AND EXISTS (SELECT 1 FROM "
          "work_pack_instance_runs w WHERE w.id = r.execution_ref_id AND w.status IN "
          "('queued', 'running', 'waiting_approval', 'reconcile_required')))";
    }
    // The prefix is compared with substr, so characters in the slot text have no wildcard meaning
    // as they would with LIKE. The brackets around "?4 OR ..." are needed: AND binds tighter, and
    // without them the active clause would match runs of other tasks.
    NUVRA_TRY_LET(
        Statement st,
        c.prepare(fmt::format("SELECT r.id FROM scheduled_task_runs r WHERE r.task_id = ?1 AND "
                              "(r.schedule_slot_key = ?2 OR substr(r.schedule_slot_key, 1, "
                              "length(?3)) = ?3) AND (?4 OR {}) ORDER BY r.started_at DESC, "
                              "r.rowid DESC LIMIT 1",
                              active)));
    NUVRA_TRY(st.bind_text(1, task_id));
    NUVRA_TRY(st.bind_text(2, fmt::format("scheduled:{}", slot)));
    NUVRA_TRY(st.bind_text(3, fmt::format("scheduled:{}{}", slot, kRequestMarker)));
    // A value of 1 makes the condition true for every status, so the scheduler also sees a
    // finished run of the slot; 0 leaves the active clause to decide.
    NUVRA_TRY(st.bind_int64(4, scheduled ? 1 : 0));
    NUVRA_TRY_LET(StepResult step, st.step());
    if (step != StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
  }();
  if (!found) return fail(with_cause("读取私人简报当前检查失败: ", found.error()));
  return found;
}

// The project's tenant, else the local one; failed look-ups count as not found.
std::optional<std::string> run_tenant(Connection& c, const std::optional<std::string>& project) {
  // Both the query result and the optional inside it are tested, so an error, an unknown project
  // and a project without a tenant all go on to the local tenant. With neither found the scope has
  // no tenant.
  if (project) {
    auto tenant = optional_text_query(c, "SELECT tenant_id FROM projects WHERE id = ?1", *project);
    if (tenant && *tenant) return *tenant;
  }
  auto local =
      optional_text_query(c, "SELECT id FROM tenants WHERE slug = ?1 LIMIT 1", "local-default");
  if (local && *local) return *local;
  return std::nullopt;
}

// Creates the ledger run as queued, adds the task run that points to it, then claims the ledger
// run and moves it to running. The caller holds the transaction and commits after success, so a
// failure at any step leaves no half-linked pair.
Result<el::ExecutionRunRecord> create_owner_run(Connection& c, const ScheduledTask& task,
                                                std::string_view trigger, const SlotKey& slot,
                                                const el::ExecutionScope& scope,
                                                std::string_view now_text) {
  // One id serves as ledger run id, owner id, root run id and task run id.
  // check_existing_owner_run later relies on this equality, so the ids must not be made
  // separately.
  const std::string run_id = el::new_ledger_id("sched_run_");
  el::NewExecutionRun request;
  request.kind = el::ExecutionRunKind::kScheduledTask;
  request.owner_kind = std::string(kScheduledRunOwnerKind);
  request.owner_id = run_id;
  request.id = run_id;
  request.root_run_id = run_id;
  request.tenant_id = scope.tenant_id;
  request.company_id = scope.company_id;
  request.project_id = scope.project_id;
  request.workflow_id = scope.workflow_id;
  request.idempotency_key = "scheduled-task-run:" + run_id;
  request.execution_policy = json::object{{"triggerKind", trigger}};
  request.context = json::object{{"taskId", task.id}};
  request.initial_state = S::kQueued;
  NUVRA_TRY(el::create_execution_run(c, request));
  // Parameter ?1 fills both id and execution_run_id, and ?5 both started_at and created_at. The
  // row starts as running with an empty JSON object as output.
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("INSERT INTO scheduled_task_runs (id, task_id, trigger_kind, status, "
                            "backend, started_at, output_json, created_at, schedule_slot_key, "
                            "execution_run_id) VALUES (?1, ?2, ?3, 'running', ?4, ?5, '{}', ?5, "
                            "?6, ?1)"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, task.id));
    NUVRA_TRY(st.bind_text(3, trigger));
    NUVRA_TRY(st.bind_text(4, task.backend));
    NUVRA_TRY(st.bind_text(5, now_text));
    NUVRA_TRY(st.bind_text(6, slot.key));
    return st.run();
  };
  if (Status s = insert(); !s) return fail(with_cause("创建计划任务运行记录失败: ", s.error()));
  // The row is read back before the claim, so the ledger run is not claimed for an owner that is
  // not in the table.
  auto exists = optional_text_query(c, "SELECT id FROM scheduled_task_runs WHERE id = ?1", run_id);
  if (!exists) return fail(with_cause("读取新建计划任务运行记录失败: ", exists.error()));
  if (!*exists) return fail("读取新建计划任务运行记录失败: {}", storage::kNoRows);
  const std::string worker = scheduled_run_worker_identity(run_id);
  NUVRA_TRY(el::claim_domain_execution(c, kScheduledRunOwnerKind, run_id, worker));
  auto running = el::project_domain_lifecycle_to_execution(
      c, {.owner_kind = std::string(kScheduledRunOwnerKind),
          .owner_id = run_id,
          .target_state = S::kRunning,
          .event_type = "scheduled_task.lifecycle_claimed",
          .worker_instance_id = worker});
  if (!running) return fail(running.error());
  return std::move(*running);
}

// Checks that a run found by its slot still fits the task as it is now, before the start hands it
// out again. It changes nothing itself.
Result<el::ExecutionRunRecord> check_existing_owner_run(Connection& c, std::string_view run_id,
                                                        std::string_view status,
                                                        const el::ExecutionScope& scope) {
  // The classified state is dropped; the call is there for its failure, which stops the start on a
  // status it cannot classify.
  NUVRA_TRY(chat_store::classify_execution_owner("scheduled_task", status));
  NUVRA_TRY_LET(auto execution, el::load_execution_run_by_owner(c, kScheduledRunOwnerKind, run_id));
  if (!execution) return fail("计划任务运行缺少 execution ledger link: {}", run_id);
  NUVRA_TRY_LET(
      el::ExecutionRunRecord linked,
      el::check_parent_execution_link(c, std::move(*execution),
                                      el::ExecutionRunKind::kScheduledTask, scope, std::nullopt));
  // The ids must agree as create_owner_run set them, and the workflow must equal the one in the
  // present scope. Two empty workflow ids count as equal; a task since pointed at another workflow
  // does not get the old run back.
  if (linked.id != run_id || linked.owner_id != run_id || linked.workflow_id != scope.workflow_id) {
    return fail("计划任务 execution owner link 不兼容");
  }
  return linked;
}

// The two columns the start needs to decide whether the run is still going and whether a person or
// the scheduler started it.
struct StoredRunHead {
  std::string status;
  std::string trigger_kind;
};

Result<StoredRunHead> read_run_head(Connection& c, std::string_view id) {
  NUVRA_TRY_LET(Statement st,
                c.prepare("SELECT status, trigger_kind FROM scheduled_task_runs WHERE id = ?1"));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY(storage::step_to_row(st));
  return StoredRunHead{st.column_text(0), st.column_text(1)};
}

// Binds by position: the first list entry is ?1, the next ?2, and an empty optional becomes NULL.
// The list holds views, so the text must live until the call returns; a temporary written in the
// argument list does.
Status run_statement(Connection& c, std::string_view sql,
                     std::initializer_list<std::optional<std::string_view>> binds,
                     std::string_view error_prefix) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(Statement st, c.prepare(sql));
    int index = 1;
    for (const auto& bind : binds) {
      if (bind) {
        NUVRA_TRY(st.bind_text(index, *bind));
      } else {
        NUVRA_TRY(st.bind_null(index));
      }
      ++index;
    }
    return st.run();
  };
  if (Status s = run(); !s) return fail(with_cause(error_prefix, s.error()));
  return ok();
}

// A manual run that already ended a personal-brief slot: the scheduler moves the task past it.
Status advance_consumed_brief_slot(Connection& c, const ScheduledTask& given, Timestamp now) {
  // The task is read again because the caller's copy may be older than this transaction. If it is
  // no longer active, is archived, or its next run has changed, the slot has been dealt with
  // elsewhere and nothing is written.
  NUVRA_TRY_LET(ScheduledTask task, get_scheduled_task(c, given.id));
  if (task.status != "active" || task.archived_at || !task.next_run_at ||
      task.next_run_at != given.next_run_at) {
    return ok();
  }
  auto due = parse_rfc3339(*task.next_run_at);
  // A slot still in the future is left in place, as is a next run that cannot be parsed.
  if (!due || *due > now) return ok();
  // These defaults are the outcome for a "once" task: completed, with next_run_at set to NULL. A
  // recurring task replaces both, with its next time computed from now and not from the slot just
  // passed.
  std::optional<std::string> next;
  std::string status = "completed";
  if (task.schedule_type != "once") {
    NUVRA_TRY_LET(Timestamp computed,
                  compute_next_run_at(task.schedule_type, task.schedule_value, now, task.timezone));
    next = format_rfc3339(computed);
    status = "active";
  }
  return run_statement(c,
                       "UPDATE scheduled_tasks SET next_run_at = ?2, status = ?3, "
                       "scheduler_lock_owner = NULL, scheduler_lock_until = NULL, updated_at = ?4 "
                       "WHERE id = ?1",
                       {task.id, next, status, format_rfc3339(now)},
                       "推进私人简报已消费 slot 失败: ");
}

// The error text matters only together with "blocked": blocked with "delivery_ambiguous" waits for
// reconciliation, while blocked with another error takes the ordinary classification.
Result<el::ExecutionRunState> target_ledger_state(std::string_view status,
                                                  const std::optional<std::string>& error) {
  const std::string_view s = trim(status);
  if (s == "blocked" && error && trim(*error) == "delivery_ambiguous") {
    return S::kReconcileRequired;
  }
  return chat_store::classify_execution_owner("scheduled_task", s);
}

// A missing path, a value that is not a string and a blank string all come back empty, so callers
// have one case to handle. The error_code overload keeps a missing path from throwing.
std::optional<std::string> trimmed_text_at(const json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const json::value* found = value.find_pointer(pointer, ec);
  if (!found || !found->is_string()) return std::nullopt;
  std::string_view t = trim(found->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Writes the ledger's proof of a sent message. It fails if the receipt or any identifier is
// missing, and that failure travels through the settlement and keeps the run's terminal state from
// being committed.
Status record_delivery_receipt(Connection& c, const el::ExecutionRunRecord& execution,
                               std::string_view run_id, const json::value& output,
                               const std::string& worker) {
  boost::system::error_code ec;
  const json::value* receipt = output.find_pointer("/loopContractV1/delivery/receipt", ec);
  if (!receipt || !receipt->is_object()) {
    return fail("Scheduled sent delivery is missing its provider receipt");
  }
  // The order of kKeys fixes the meaning of each index used below: 0 message, 1 channel, 2
  // resource, 3 idempotency key. Reordering the keys would silently mix up the stored fields.
  std::array<std::string, 4> parts;
  constexpr std::array<std::string_view, 4> kKeys = {"messageId", "channelId", "resourceId",
                                                     "idempotencyKey"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const json::value* v = receipt->get_object().if_contains(kKeys[i]);
    if (!v || !v->is_string() || is_blank(v->get_string())) {
      return fail("Scheduled provider receipt is missing {}", kKeys[i]);
    }
    parts[i] = std::string(trim(v->get_string()));
  }
  std::optional<std::string> connector =
      trimmed_text_at(output, "/loopContractV1/approvalBinding/connectorId");
  if (!connector) return fail("Scheduled sent delivery is missing connector identity");
  el::ExecutionReceiptWrite write;
  write.run_id = execution.id;
  write.step_key = "channel_delivery";
  // The key comes from the delivery, not from the run: a delivery key "k1" gives
  // "scheduled-delivery:k1", which ties the receipt to that one send.
  write.idempotency_key = "scheduled-delivery:" + parts[3];
  write.effect_kind = "channel.message.send";
  write.status = "succeeded";
  write.external_ref = parts[0];
  write.summary = "Scheduled Channel provider receipt";
  write.worker_instance_id = worker;
  // The payload is built from the checked identifiers alone; the provider's receipt object is not
  // copied in, which is what the two redaction flags state.
  write.payload = json::object{{"scheduledTaskRunId", run_id},
                               {"connectorId", *connector},
                               {"messageId", parts[0]},
                               {"channelId", parts[1]},
                               {"resourceId", parts[2]},
                               {"idempotencyKey", parts[3]},
                               {"retrySafeRead", false},
                               {"redaction", json::object{{"rawConnectorPayloadIncluded", false},
                                                          {"rawProviderPayloadIncluded", false}}}};
  NUVRA_TRY(el::record_execution_receipt(c, write, el::ReceiptWriteMode::kOwnerFinalization));
  return ok();
}

}  // namespace

// The identity is rebuilt wherever it is needed instead of being passed along. Start, lease and
// settlement must get the same text for a run, so they have to trim the id alike and run under the
// same process instance id.
std::string scheduled_run_worker_identity(std::string_view run_id) {
  return fmt::format("scheduled-task-run:{}:{}", trim(run_id), el::process_instance_id());
}

// Takes or renews the lease in three steps: clear a holder whose process is gone, insert or update
// under a condition, then read back who holds it. The caller supplies the transaction that keeps
// these steps together.
Status acquire_scheduled_run_lease(Connection& c, std::string_view execution_run_id,
                                   std::string_view run_id) {
  const Timestamp now = nuvra::now();
  const std::string now_text = format_rfc3339(now);
  const std::string expiry = format_rfc3339(now + std::chrono::seconds(kScheduledRunLeaseSeconds));
  const std::string worker = scheduled_run_worker_identity(run_id);
  // The outer optional says whether another worker holds the lease, the inner one whether that
  // holder recorded a pid. Flattening them would confuse "no other holder" with "holder without a
  // pid".
  auto holder = [&]() -> Result<std::optional<std::optional<std::int64_t>>> {
    NUVRA_TRY_LET(Statement st, c.prepare("SELECT pid FROM execution_leases WHERE run_id = ?1 AND "
                                          "worker_instance_id != ?2"));
    NUVRA_TRY(st.bind_text(1, execution_run_id));
    NUVRA_TRY(st.bind_text(2, worker));
    NUVRA_TRY_LET(StepResult step, st.step());
    if (step != StepResult::kRow) return std::optional<std::optional<std::int64_t>>();
    return std::optional<std::optional<std::int64_t>>(storage::optional_int64(st, 0));
  }();
  if (!holder) return fail(with_cause("读取计划任务 execution lease 进程失败: ", holder.error()));
  // A holder whose process has gone gives way at once; one without a pid waits for its expiry.
  if (*holder && **holder && !el::is_process_alive(***holder)) {
    NUVRA_TRY(run_statement(c, "DELETE FROM execution_leases WHERE run_id = ?1", {execution_run_id},
                            "清理已退出进程的计划任务 execution lease 失败: "));
  }
  // The update applies only if the lease is already ours or has expired; an expiry equal to the
  // present time counts as expired. SQLite's datetime() compares both times in UTC and to whole
  // seconds. When the condition fails, the statement changes nothing and still succeeds.
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement st,
        c.prepare("INSERT INTO execution_leases (run_id, worker_instance_id, pid, acquired_at, "
                  "heartbeat_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5) ON CONFLICT(run_id) "
                  "DO UPDATE SET worker_instance_id = excluded.worker_instance_id, pid = "
                  "excluded.pid, acquired_at = excluded.acquired_at, heartbeat_at = "
                  "excluded.heartbeat_at, expires_at = excluded.expires_at WHERE "
                  "execution_leases.worker_instance_id = excluded.worker_instance_id OR "
                  "datetime(execution_leases.expires_at) <= datetime(excluded.heartbeat_at)"));
    NUVRA_TRY(st.bind_text(1, execution_run_id));
    NUVRA_TRY(st.bind_text(2, worker));
    NUVRA_TRY(st.bind_int64(3, static_cast<std::int64_t>(platform::current_process_id())));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY(st.bind_text(5, expiry));
    return st.run();
  };
  if (Status s = insert(); !s)
    return fail(with_cause("建立计划任务 execution lease 失败: ", s.error()));
  // Since a refused update raises no error, reading the holder back is the one way to learn that a
  // live worker kept the lease.
  auto held = optional_text_query(
      c, "SELECT worker_instance_id FROM execution_leases WHERE run_id = ?1", execution_run_id);
  if (!held) return fail(with_cause("读取计划任务 execution lease 失败: ", held.error()));
  if (!*held || **held != worker) return fail("计划任务 execution lease 归属冲突: {}", run_id);
  return ok();
}

// Finds the run that already owns the slot or makes a new one, brings the task row and the lease
// in line with it, and returns the stored run. Calling it again for the same slot gives the same
// run back.
Result<ScheduledTaskRun> start_scheduled_task_owner_run(
    const ScheduledTask& task, std::string_view trigger_kind,
    const std::optional<std::string>& request_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // The immediate transaction takes the write lock before the slot is looked up, so two starts
  // cannot both find the slot free and each insert a run.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(with_cause("启动计划任务 owner run 事务失败: ", tx.error()));
  const std::string trigger(trim(trigger_kind));
  const bool delegation = is_personal_brief_delegation(task);
  NUVRA_TRY_LET(SlotKey slot, derive_slot_key(task, trigger, request_id, delegation));
  const Timestamp now = nuvra::now();
  const std::string now_text = format_rfc3339(now);

  NUVRA_TRY_LET(std::optional<std::string> owner,
                find_slot_owner(c, task.id, slot.key, trigger == "scheduled"));
  // The scheduler looks through the whole slot every time, manual runs included. A manual request
  // does so only when its own key found nothing and it carried a request UUID, and then it joins a
  // run that is still active.
  if (delegation && (trigger == "scheduled" || (!owner && slot.brief_request))) {
    const std::string brief_slot =
        slot.brief_slot.value_or(task.next_run_at.value_or(task.updated_at));
    NUVRA_TRY_LET(std::optional<std::string> brief,
                  find_personal_brief_owner(c, task.id, brief_slot, trigger == "scheduled"));
    // For the scheduler this may replace the owner found by key: the newest run of the slot wins,
    // even if it was started by hand.
    if (brief) owner = brief;
  }
  // A new manual run must be for the task's current slot, compared as text, so "Z" and "+00:00" do
  // not match. A repeated request whose run already exists passes, because its owner was found
  // above.
  if (slot.brief_slot && !owner && (!task.next_run_at || *slot.brief_slot != *task.next_run_at)) {
    return fail("personal_brief_stale_slot");
  }
  // The scheduler's claim and this start are two transactions: a task paused (or otherwise
  // stopped) in between starts nothing. Its claim is let go; a run already started goes on.
  if (!owner && trigger == "scheduled") {
    NUVRA_TRY_LET(std::optional<std::string> status,
                  optional_text_query(c,
                                      "SELECT status FROM scheduled_tasks WHERE id = ?1 AND "
                                      "archived_at IS NULL",
                                      task.id));
    // An empty optional also differs from "active", so an archived or absent task takes this
    // branch and is reported as "archived".
    if (status != "active") {
      NUVRA_TRY(run_statement(c,
                              "UPDATE scheduled_tasks SET scheduler_lock_owner = NULL, "
                              "scheduler_lock_until = NULL, last_status = CASE WHEN last_status "
                              "= 'running' THEN 'skipped' ELSE last_status END WHERE id = ?1",
                              {task.id}, "释放已暂停计划任务调度锁失败: "));
      // The commit comes before the failure is returned; otherwise the release of the scheduler
      // lock would be lost with the transaction.
      if (Status s = tx->commit(); !s)
        return fail(with_cause("提交计划任务 owner run 事务失败: ", s.error()));
      return fail("{}: {} is {}", kScheduledTaskNotActive, task.id, status.value_or("archived"));
    }
  }

  // The scope is built from the task as passed in. It is stored with a new run and compared with
  // the stored link of an existing one.
  el::ExecutionScope scope;
  scope.tenant_id = run_tenant(c, task.project_id);
  scope.company_id = task.company_id;
  scope.project_id = task.project_id;
  if (task.target_kind == "workflow") scope.workflow_id = task.target_ref;

  std::string run_id;
  el::ExecutionRunRecord execution;
  std::string run_status = "running";
  std::string run_trigger = trigger;
  if (!owner) {
    NUVRA_TRY_ASSIGN(execution, create_owner_run(c, task, trigger, slot, scope, now_text));
    run_id = execution.owner_id;
  } else {
    run_id = *owner;
    NUVRA_TRY_LET(StoredRunHead head, read_run_head(c, run_id));
    // For an existing run the stored status and trigger take over, so a scheduler start may go on
    // here with run_trigger "manual".
    run_status = head.status;
    run_trigger = head.trigger_kind;
    NUVRA_TRY_ASSIGN(execution, check_existing_owner_run(c, run_id, head.status, scope));
  }
  // Joining a run that has already ended leaves the task's last status and error alone; marking it
  // running would hide the real outcome.
  if (run_status == "running") {
    NUVRA_TRY(run_statement(c,
                            "UPDATE scheduled_tasks SET last_status = 'running', last_error = "
                            "NULL, updated_at = ?2 WHERE id = ?1",
                            {task.id, now_text}, "标记计划任务运行中失败: "));
  }
  if (execution.state == S::kRunning) {
    // A run made here already holds the lease: its claim wrote it in this transaction for the
    // same worker, process and length.
    if (owner) NUVRA_TRY(acquire_scheduled_run_lease(c, execution.id, run_id));
  } else {
    // A ledger run that is not running must hold no lease, so one left behind is removed here.
    NUVRA_TRY(run_statement(c, "DELETE FROM execution_leases WHERE run_id = ?1", {execution.id},
                            "清理非运行计划任务 execution lease 失败: "));
  }
  NUVRA_TRY_LET(ScheduledTaskRun run, get_scheduled_task_run(c, run_id));
  // This start does not otherwise move next_run_at. Without this step the task would stay due on a
  // slot whose manual run has already ended, and the scheduler would be handed that same run
  // again.
  if (trigger == "scheduled" && run_trigger == "manual" && run.status != "running" && delegation) {
    NUVRA_TRY(advance_consumed_brief_slot(c, task, now));
  }
  if (Status s = tx->commit(); !s)
    return fail(with_cause("提交计划任务 owner run 事务失败: ", s.error()));
  return run;
}

// Brings the ledger run to the state matching the task run's end: check, receipts, state change,
// lease removal. It opens no transaction, so the caller must hold one for these writes to stand or
// fall together.
Status settle_scheduled_run_ledger(Connection& c, std::string_view run_id,
                                   const ScheduledTaskExecutionOutcome& end) {
  const std::string id(trim(run_id));
  NUVRA_TRY_LET(auto found, el::load_execution_run_by_owner(c, kScheduledRunOwnerKind, id));
  // A run without a ledger entry has nothing to settle and counts as success.
  if (!found) return ok();
  const el::ExecutionRunRecord& execution = *found;
  const std::string worker = scheduled_run_worker_identity(id);
  NUVRA_TRY_LET(S target, target_ledger_state(end.status, end.error));
  // Settling twice with the same result is harmless and writes no second set of receipts. A
  // different result is an error, as a terminal ledger state is not rewritten here.
  if (el::is_terminal(execution.state)) {
    if (execution.state == target) return ok();
    return fail("terminal Scheduled execution state disagrees with domain state: {}", id);
  }
  // A claimed or running ledger run may be ended only by the worker holding its live lease; this
  // stops a process that has lost the lease from settling it. Other states skip the check.
  if (execution.state == S::kClaimed || execution.state == S::kRunning) {
    NUVRA_TRY(el::verify_live_execution_lease(c, execution, worker));
  }
  boost::system::error_code ec;
  const json::value* delivery = end.output.find_pointer("/loopContractV1/delivery/status", ec);
  if (delivery && delivery->is_string() && delivery->get_string() == "sent") {
    NUVRA_TRY(record_delivery_receipt(c, execution, id, end.output, worker));
  }
  const std::optional<std::string> ref_id = trimmed_non_blank_owned(
      end.execution_ref_id ? std::optional<std::string_view>(*end.execution_ref_id) : std::nullopt);
  // The dispatch receipt depends on the reference id alone: a blank id means no receipt, while a
  // blank kind falls back to "scheduled.dispatch".
  if (ref_id) {
    const std::optional<std::string> ref_kind = trimmed_non_blank_owned(
        end.execution_ref_kind ? std::optional<std::string_view>(*end.execution_ref_kind)
                               : std::nullopt);
    el::ExecutionReceiptWrite write;
    write.run_id = execution.id;
    // The key is derived from the run, for example "sched_run_1:dispatch", so a run has one
    // dispatch receipt key however often it is tried.
    write.idempotency_key = execution.id + ":dispatch";
    write.effect_kind = ref_kind.value_or("scheduled.dispatch");
    // Only "failed" marks the dispatch as failed. A blocked run is written as succeeded here, and
    // its blocked state is carried by the ledger target instead.
    write.status = trim(end.status) == "failed" ? "failed" : "succeeded";
    write.external_ref = *ref_id;
    write.summary = "Scheduled dispatch owner receipt";
    write.worker_instance_id = worker;
    write.payload = json::object{{"scheduledTaskRunId", id}};
    NUVRA_TRY(el::record_execution_receipt(c, write, el::ReceiptWriteMode::kOwnerFinalization));
  }
  NUVRA_TRY(el::project_domain_lifecycle_to_execution(
      c, {.owner_kind = std::string(kScheduledRunOwnerKind),
          .owner_id = id,
          .target_state = target,
          .event_type = "scheduled_task.terminal",
          .worker_instance_id = worker}));
  // The lease goes last, after the receipts and the state change made in the worker's name.
  return run_statement(c, "DELETE FROM execution_leases WHERE run_id = ?1", {execution.id},
                       "清理计划任务 execution lease 失败: ");
}

// Writes the end of the task run and of its ledger run in one transaction. If the settlement
// fails, for instance on a lost lease or an incomplete delivery receipt, the new status of the
// task run is not committed either.
Result<ScheduledTaskRun> commit_scheduled_run_terminal_state(
    std::string_view run_id, const ScheduledTaskExecutionOutcome& end) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(with_cause("打开计划任务终态事务失败: ", tx.error()));
  NUVRA_TRY(finish_scheduled_task_run(c, run_id, end.status, end.execution_ref_kind,
                                      end.execution_ref_id, end.output, end.error));
  NUVRA_TRY(settle_scheduled_run_ledger(c, run_id, end));
  NUVRA_TRY_LET(ScheduledTaskRun run, get_scheduled_task_run(c, run_id));
  if (Status s = tx->commit(); !s) return fail(with_cause("提交计划任务终态事务失败: ", s.error()));
  return run;
}

// Records an attempt on the task row, not on the run. With reschedule false the status and next
// run are written back as read, but the result, the failure count and the lock release still
// apply.
Result<ScheduledTask> record_scheduled_task_attempt(std::string_view task_id,
                                                    std::string_view status,
                                                    const std::optional<std::string>& error,
                                                    bool reschedule) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(ScheduledTask task, get_scheduled_task(c, task_id));
  const Timestamp now = nuvra::now();
  const std::string now_text = format_rfc3339(now);
  const std::string_view outcome = trim(status);
  if (outcome != "failed" && outcome != "success" && outcome != "skipped") {
    return fail("不支持的任务结果: {}", status);
  }
  // Success and skipped both reset the count to zero. A failure adds one and stops at the type's
  // maximum, so it cannot wrap round to zero.
  std::uint32_t failures = 0;
  if (outcome == "failed") {
    failures = task.consecutive_failures == std::numeric_limits<std::uint32_t>::max()
                   ? task.consecutive_failures
                   : task.consecutive_failures + 1;
  }
  std::string next_status = task.status;
  std::optional<std::string> next_run = task.next_run_at;
  // A task paused while its run was under way stays paused: the user's pause outlives the
  // attempt that was already running.
  if (reschedule && task.status != "paused") {
    // The timezone is checked on every reschedule, even where no next time is computed from it. A
    // bad one returns an error before the row is touched.
    if (task.timezone) NUVRA_TRY(parse_schedule_timezone(*task.timezone));
    if (outcome == "failed") {
      // The fifth failure in a row disables the task and clears its next run.
      if (failures >= 5) {
        next_status = "disabled";
        next_run = std::nullopt;
      } else {
        next_status = "active";
        // The wait doubles with each failure: 60 << 1 is 120 seconds after the first and 60 << 4
        // is 960 after the fourth. The limit above keeps the shift at four or less. A "once" task
        // is retried this way too.
        next_run = format_rfc3339(now + std::chrono::seconds(std::int64_t{60} << failures));
      }
    } else if (task.schedule_type == "once") {
      next_status = "completed";
      next_run = std::nullopt;
    } else {
      // The next time is computed from now, not from the slot that was due, so it follows the end
      // of the attempt.
      NUVRA_TRY_LET(Timestamp computed, compute_next_run_at(task.schedule_type, task.schedule_value,
                                                            now, task.timezone));
      next_status = "active";
      next_run = format_rfc3339(computed);
    }
  }
  const std::optional<std::string> last_error =
      trimmed_non_blank_owned(error ? std::optional<std::string_view>(*error) : std::nullopt);
  // Parameter ?4 sets both last_run_at and updated_at. The lock is cleared whatever the outcome,
  // and the WHERE clause leaves an archived task unchanged.
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE scheduled_tasks SET last_status = ?2, last_error = ?3, "
                            "last_run_at = ?4, consecutive_failures = ?5, status = ?6, "
                            "next_run_at = ?7, scheduler_lock_owner = NULL, scheduler_lock_until "
                            "= NULL, updated_at = ?4, updated_by = ?8 WHERE id = ?1 AND "
                            "archived_at IS NULL"));
    NUVRA_TRY(st.bind_text(1, trim(task_id)));
    NUVRA_TRY(st.bind_text(2, outcome));
    NUVRA_TRY(storage::bind_optional_text(st, 3, last_error));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY(st.bind_int64(5, failures));
    NUVRA_TRY(st.bind_text(6, next_status));
    NUVRA_TRY(storage::bind_optional_text(st, 7, next_run));
    NUVRA_TRY(st.bind_text(8, kLocalOperator));
    return st.run();
  };
  if (Status s = update(); !s) return fail(with_cause("更新计划任务尝试结果失败: ", s.error()));
  return get_scheduled_task(c, task_id);
}

// Stores output on its own connection and outside the terminal transaction, without touching the
// ledger or the lease in this function.
Result<ScheduledTaskRun> checkpoint_scheduled_run_output(std::string_view run_id,
                                                         const json::value& output) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return update_scheduled_run_checkpoint(c, run_id, output);
}

}  // namespace nuvra::domain::scheduled_tasks
