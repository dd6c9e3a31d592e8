// The store's statements: each operation a single statement (or a read after one) on the
// connection it is given; callers that need several in one transaction open it themselves.
#include "domain/scheduled_tasks/task_store.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/execution_ledger/ledger_model.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/run_ledger_link.h"
#include "domain/scheduled_tasks/schedules.h"
#include "storage/app_database.h"
#include "storage/read_snapshot.h"
#include "storage/rows.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

// A run's row and its ledger run are read in one snapshot: a transition commits both together,
// and read apart a run could be taken from before it beside its ledger run from after it.
constexpr std::string_view kRunSnapshotFailed = "读取计划任务运行失败: ";

namespace json = boost::json;
using storage::Connection;
using storage::RowReader;
using storage::Statement;
using storage::StepResult;

// Shared by the reads of scheduled_tasks here. map_scheduled_task_row finds columns by name, so
// the order is free, but a name it asks for and does not find in this list makes the read fail.
constexpr std::string_view kTaskColumns =
    "id, title, description, prompt, schedule_type, schedule_value, timezone, next_run_at, "
    "last_run_at, status, last_status, last_error, consecutive_failures, backend, "
    "backend_config_json, target_kind, target_ref, project_id, company_id, "
    "execution_payload_json, created_by, updated_by, created_at, updated_at, archived_at";
// The same arrangement for map_scheduled_task_run_row: a column added to that mapper has to be
// added here too.
constexpr std::string_view kRunColumns =
    "id, task_id, trigger_kind, status, backend, execution_ref_kind, execution_ref_id, "
    "started_at, finished_at, duration_ms, output_json, error, created_at, schedule_slot_key, "
    "execution_run_id";

// Makes absent and blank text the same thing, so that an optional column holds either real text or
// NULL. For example " p1 " becomes "p1", and "   " becomes NULL.
std::optional<std::string> normalized_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the caller's string, so an owned copy is returned.
  return std::string(trimmed);
}

// The checked and normalised fields of a create or update, in the order they are checked.
struct ValidatedTask {
  // Trimmed and not empty once validation has passed, as are the prompt and the schedule value.
  std::string title;
  std::string prompt;
  std::string schedule_type;
  // Checked here only for being non-empty. Whether it fits the schedule type shows when
  // compute_next_run_at is given both.
  std::string schedule_value;
  // Holds the default when the input named no backend, so it can be bound as a required column;
  // the target kind works the same way.
  std::string backend;
  std::string target_kind;
};

// Stops at the first field that fails, so the caller gets one message even if several fields are
// wrong. It touches no database. The optional texts are not checked here; bind_task_fields trims
// them on the way into the statement.
Result<ValidatedTask> validate_task_input(const ScheduledTaskCreateInput& input) {
  ValidatedTask v;
  v.title = std::string(trim(input.title));
  if (v.title.empty()) return fail("计划任务标题不能为空");
  v.prompt = std::string(trim(input.prompt));
  if (v.prompt.empty()) return fail("计划任务内容不能为空");
  NUVRA_TRY_ASSIGN(v.schedule_type, normalize_schedule_type(input.schedule_type));
  v.schedule_value = std::string(trim(input.schedule_value));
  if (v.schedule_value.empty()) return fail("计划任务触发值不能为空");
  // An absent backend is passed as empty text, which the normaliser turns into its default.
  // Because updates come through here too, an update that leaves out the backend or the target
  // kind sets the default and does not keep the stored one.
  NUVRA_TRY_ASSIGN(v.backend, normalize_scheduled_task_backend(input.backend.value_or("")));
  NUVRA_TRY_ASSIGN(v.target_kind,
                   normalize_scheduled_task_target_kind(input.target_kind.value_or("")));
  return v;
}

// The two JSON columns already turned into text, so that this work is done before a statement is
// prepared.
struct TaskTexts {
  std::string backend_config;
  std::string execution_payload;
};

// An absent JSON field is stored as an empty object and not as NULL. Updates use this as well, so
// leaving out the payload there replaces the stored one with an empty object.
Result<TaskTexts> task_texts(const ScheduledTaskCreateInput& input) {
  static const json::value kEmpty = json::object();
  TaskTexts t;
  NUVRA_TRY_ASSIGN(t.backend_config,
                   scheduled_task_json_text(input.backend_config_json.value_or(kEmpty)));
  NUVRA_TRY_ASSIGN(t.execution_payload,
                   scheduled_task_json_text(input.execution_payload_json.value_or(kEmpty)));
  return t;
}

// Binds ?2 to ?16: the fields that a create writes and an update rewrites, in one order.
Status bind_task_fields(Statement& st, const ValidatedTask& v, const ScheduledTaskCreateInput& in,
                        const TaskTexts& texts, Timestamp next, std::string_view status) {
  // Parameter 1 is left to the caller for the task id, and so are those from 17 on, because the
  // insert and the update give them different meanings. Adding a field here means renumbering both
  // statements along with this list.
  NUVRA_TRY(st.bind_text(2, v.title));
  NUVRA_TRY(storage::bind_optional_text(st, 3, normalized_optional(in.description)));
  NUVRA_TRY(st.bind_text(4, v.prompt));
  NUVRA_TRY(st.bind_text(5, v.schedule_type));
  NUVRA_TRY(st.bind_text(6, v.schedule_value));
  NUVRA_TRY(storage::bind_optional_text(st, 7, normalized_optional(in.timezone)));
  // A task written through here gets a next run time, as both callers return early if none can be
  // computed.
  NUVRA_TRY(st.bind_text(8, format_rfc3339(next)));
  NUVRA_TRY(st.bind_text(9, status));
  NUVRA_TRY(st.bind_text(10, v.backend));
  NUVRA_TRY(st.bind_text(11, texts.backend_config));
  NUVRA_TRY(st.bind_text(12, v.target_kind));
  NUVRA_TRY(storage::bind_optional_text(st, 13, normalized_optional(in.target_ref)));
  NUVRA_TRY(storage::bind_optional_text(st, 14, normalized_optional(in.project_id)));
  NUVRA_TRY(storage::bind_optional_text(st, 15, normalized_optional(in.company_id)));
  return st.bind_text(16, texts.execution_payload);
}

// The statement must take the id as its only parameter and select kTaskColumns. Errors are passed
// on without a prefix, so that a caller can still tell a missing row from a failed read with
// is_no_rows.
Result<ScheduledTask> read_one_task(Connection& c, std::string_view sql, std::string_view id) {
  NUVRA_TRY_LET(Statement st, c.prepare(sql));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY(storage::step_to_row(st));
  return map_scheduled_task_row(st);
}

// Reads the run's own row and nothing from the ledger. The public reads pass its result through
// project_scheduled_run_from_ledger; finish_scheduled_task_run returns it as it is.
Result<ScheduledTaskRun> read_run_row(Connection& c, std::string_view id) {
  NUVRA_TRY_LET(
      Statement st,
      c.prepare(fmt::format("SELECT {} FROM scheduled_task_runs WHERE id = ?1", kRunColumns)));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY(storage::step_to_row(st));
  return map_scheduled_task_run_row(st);
}

// Compares the whole text, so it works only on an error that has not yet been wrapped in a longer
// message.
bool is_no_rows(const Error& e) { return e.text() == storage::kNoRows; }

}  // namespace

// Trims, then matches exactly: " cron " gives "cron", while "Cron" is refused. Blank text is
// refused too, since a schedule type has no default.
Result<std::string> normalize_schedule_type(std::string_view text) {
  std::string_view t = trim(text);
  if (t == "once" || t == "interval" || t == "cron") return std::string(t);
  return fail("不支持的触发方式: {}", t);
}

// Unlike the schedule type, a blank backend is accepted and becomes "nuvra_local". Other text must
// match one of the two names exactly after trimming.
Result<std::string> normalize_scheduled_task_backend(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::string("nuvra_local");
  if (t == "nuvra_local" || t == "openclaw_cron") return std::string(t);
  return fail("不支持的计划任务后端: {}", t);
}

// Blank text becomes "chat". A new target kind has to be added to this test before a create or an
// update will accept it.
Result<std::string> normalize_scheduled_task_target_kind(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::string("chat");
  if (t == "chat" || t == "role" || t == "workflow" || t == "capability" ||
      t == "work_pack_instance") {
    return std::string(t);
  }
  return fail("不支持的执行目标: {}", t);
}

// Returns a Result although it does not fail, so callers handle it in the same way as the checks
// around it.
Result<std::string> scheduled_task_json_text(const json::value& value) {
  // The writer has no failing path (NaN and infinities are written as null).
  return nuvra::json::write(value);
}

// Output without a loop contract takes the plain path. With one, the outer object is written
// member by member, because the contract must keep its own member order while the rest is sorted.
// Members "z" and "a" come out as "a" then "z", and the contract takes its sorted place among them
// with its inside left in order.
Result<std::string> scheduled_run_output_text(const json::value& output) {
  const json::object* o = output.if_object();
  // Null both when the output is not an object and when the object lacks the key, so the single
  // test below covers both cases and proves that o is not null after it.
  const json::value* contract = o ? o->if_contains(kLoopContractKey) : nullptr;
  if (contract == nullptr) return scheduled_task_json_text(output);
  // The members sorted as any free value's, the loop contract in the order it was built.
  std::vector<std::string_view> keys;
  // The views point at the keys inside the output, which stays unchanged until the text is
  // complete.
  keys.reserve(o->size());
  for (const auto& member : *o) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  nuvra::json::Writer w(out);
  w.begin_object();
  for (std::string_view key : keys) {
    w.key(key);
    if (key == kLoopContractKey) {
      // The contract is already serialised, so it goes in as raw text. Passing it to value() would
      // write it like the other members and lose its order.
      w.raw(to_json_text(OrderedJson(*contract)));
    } else {
      // The key was taken from this same object, so the lookup finds it.
      w.value(o->at(key));
    }
  }
  w.end_object();
  return out;
}

// The statement must be standing on a row that has the columns of kTaskColumns. The first column
// that cannot be read ends the mapping with its error, so a partly filled task is not returned.
Result<ScheduledTask> map_scheduled_task_row(const Statement& row) {
  RowReader r(row);
  ScheduledTask t;
  NUVRA_TRY_ASSIGN(t.id, r.text("id"));
  NUVRA_TRY_ASSIGN(t.title, r.text("title"));
  NUVRA_TRY_ASSIGN(t.description, r.optional_text("description"));
  NUVRA_TRY_ASSIGN(t.prompt, r.text("prompt"));
  NUVRA_TRY_ASSIGN(t.schedule_type, r.text("schedule_type"));
  NUVRA_TRY_ASSIGN(t.schedule_value, r.text("schedule_value"));
  NUVRA_TRY_ASSIGN(t.timezone, r.optional_text("timezone"));
  NUVRA_TRY_ASSIGN(t.next_run_at, r.optional_text("next_run_at"));
  NUVRA_TRY_ASSIGN(t.last_run_at, r.optional_text("last_run_at"));
  NUVRA_TRY_ASSIGN(t.status, r.text("status"));
  NUVRA_TRY_ASSIGN(t.last_status, r.optional_text("last_status"));
  NUVRA_TRY_ASSIGN(t.last_error, r.optional_text("last_error"));
  // The column is a signed 64-bit number and the field an unsigned 32-bit one. Clamping turns -1
  // into 0 and 5000000000 into 4294967295, where a bare cast would turn -1 into 4294967295.
  NUVRA_TRY_LET(std::int64_t failures, r.int64("consecutive_failures"));
  t.consecutive_failures = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(failures, 0, std::numeric_limits<std::uint32_t>::max()));
  NUVRA_TRY_ASSIGN(t.backend, r.text("backend"));
  NUVRA_TRY_ASSIGN(t.backend_config_json, r.json_or_empty_object("backend_config_json"));
  NUVRA_TRY_ASSIGN(t.target_kind, r.text("target_kind"));
  NUVRA_TRY_ASSIGN(t.target_ref, r.optional_text("target_ref"));
  NUVRA_TRY_ASSIGN(t.project_id, r.optional_text("project_id"));
  NUVRA_TRY_ASSIGN(t.company_id, r.optional_text("company_id"));
  NUVRA_TRY_ASSIGN(t.execution_payload_json, r.json_or_empty_object("execution_payload_json"));
  // The same column is read a second time as text because a parsed object holds each key once. For
  // a payload such as {"a":1,"a":2} the parsed value cannot show both members, so the text is kept
  // beside it. For other payloads execution_payload_text stays unset.
  NUVRA_TRY_LET(std::string payload_text, r.text("execution_payload_json"));
  if (nuvra::json::names_a_key_twice(payload_text))
    t.execution_payload_text = std::move(payload_text);
  NUVRA_TRY_ASSIGN(t.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(t.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(t.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(t.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(t.archived_at, r.optional_text("archived_at"));
  return t;
}

// Gives the values as stored in scheduled_task_runs. Like the task mapper, it needs a statement
// standing on a row and stops at the first column it cannot read.
Result<ScheduledTaskRun> map_scheduled_task_run_row(const Statement& row) {
  RowReader r(row);
  ScheduledTaskRun run;
  NUVRA_TRY_ASSIGN(run.id, r.text("id"));
  NUVRA_TRY_ASSIGN(run.execution_run_id, r.optional_text("execution_run_id"));
  NUVRA_TRY_ASSIGN(run.task_id, r.text("task_id"));
  NUVRA_TRY_ASSIGN(run.trigger_kind, r.text("trigger_kind"));
  NUVRA_TRY_ASSIGN(run.schedule_slot_key, r.optional_text("schedule_slot_key"));
  NUVRA_TRY_ASSIGN(run.status, r.text("status"));
  NUVRA_TRY_ASSIGN(run.backend, r.text("backend"));
  NUVRA_TRY_ASSIGN(run.execution_ref_kind, r.optional_text("execution_ref_kind"));
  NUVRA_TRY_ASSIGN(run.execution_ref_id, r.optional_text("execution_ref_id"));
  NUVRA_TRY_ASSIGN(run.started_at, r.text("started_at"));
  NUVRA_TRY_ASSIGN(run.finished_at, r.optional_text("finished_at"));
  // The duration is written when a run finishes, so NULL is normal before that. The test for NULL
  // comes first so that the field keeps its default and does not receive a number that was never
  // measured.
  NUVRA_TRY_LET(int duration_index, r.index("duration_ms"));
  if (!row.column_is_null(duration_index)) {
    NUVRA_TRY_ASSIGN(run.duration_ms, r.int64("duration_ms"));
  }
  NUVRA_TRY_ASSIGN(run.output_json, r.json_or_empty_object("output_json"));
  NUVRA_TRY_ASSIGN(run.error, r.optional_text("error"));
  NUVRA_TRY_ASSIGN(run.created_at, r.text("created_at"));
  return run;
}

// Works on the caller's connection, so the insert can be part of a larger transaction. Validation,
// the next run time and the JSON texts all come before the statement, so refused input writes
// nothing. The id should carry no outer blanks: it is stored as given, but the read at the end
// trims it.
Result<ScheduledTask> insert_scheduled_task(Connection& c, const ScheduledTaskCreateInput& input,
                                            std::string_view task_id,
                                            std::string_view initial_status) {
  NUVRA_TRY_LET(ValidatedTask v, validate_task_input(input));
  // One clock reading serves both the creation time and the start of the schedule, so the two
  // cannot disagree.
  const Timestamp now = nuvra::now();
  const std::string created_at = format_rfc3339(now);
  NUVRA_TRY_LET(Timestamp next,
                compute_next_run_at(v.schedule_type, v.schedule_value, now, input.timezone));
  NUVRA_TRY_LET(TaskTexts texts, task_texts(input));
  // Gathers the errors of preparing, binding and running, so that they all get the same prefix
  // below.
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement st,
        c.prepare("INSERT INTO scheduled_tasks (id, title, description, prompt, schedule_type, "
                  "schedule_value, timezone, next_run_at, status, backend, backend_config_json, "
                  "target_kind, target_ref, project_id, company_id, execution_payload_json, "
                  "created_by, updated_by, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                  "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17, ?18, ?18)"));
    NUVRA_TRY(st.bind_text(1, task_id));
    NUVRA_TRY(bind_task_fields(st, v, input, texts, next, initial_status));
    // The statement uses ?17 for both created_by and updated_by, and ?18 for both times, so a new
    // row starts with each pair equal.
    NUVRA_TRY(st.bind_text(17, kLocalOperator));
    NUVRA_TRY(st.bind_text(18, created_at));
    return st.run();
  };
  if (Status s = insert(); !s) return fail("创建计划任务失败: {}", s.error());
  // Reads the row back so the caller also sees the columns the insert did not name, such as
  // consecutive_failures.
  return get_scheduled_task(c, task_id);
}

// The form for callers without a connection: it opens one, makes a new id starting with "sched_"
// and starts the task as active.
Result<ScheduledTask> create_scheduled_task(const ScheduledTaskCreateInput& input) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return insert_scheduled_task(c, input, execution_ledger::new_ledger_id("sched_"), "active");
}

// An archived task counts as missing here, and the functions that change a task and return it read
// through this one. Use find_scheduled_task_by_id where archived tasks must be seen too.
Result<ScheduledTask> get_scheduled_task(Connection& c, std::string_view task_id) {
  auto read = read_one_task(c,
                            fmt::format("SELECT {} FROM scheduled_tasks WHERE id = ?1 AND "
                                        "archived_at IS NULL",
                                        kTaskColumns),
                            trim(task_id));
  if (!read) {
    // Separates a task that is not there from a read that failed, since the two need different
    // messages.
    if (is_no_rows(read.error())) return fail("计划任务不存在: {}", task_id);
    return fail("读取计划任务失败: {}", read.error());
  }
  return read;
}

// Finds archived tasks as well. The id is used without trimming and the error is returned without
// a prefix, so the caller decides what a missing row means.
Result<ScheduledTask> find_scheduled_task_by_id(Connection& c, std::string_view task_id) {
  return read_one_task(c, fmt::format("SELECT {} FROM scheduled_tasks WHERE id = ?1", kTaskColumns),
                       task_id);
}

Result<ScheduledTask> load_scheduled_task(std::string_view task_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return get_scheduled_task(c, task_id);
}

// Replaces the editable fields as a whole and is not a patch: an optional text left out becomes
// NULL, and a backend, target kind or JSON field left out returns to its default. The checks are
// those of a create.
Result<ScheduledTask> update_scheduled_task(const ScheduledTaskUpdateInput& input) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  const std::string id(trim(input.id));
  if (id.empty()) return fail("计划任务 ID 不能为空");
  // Needed for the current status, and it also turns away a missing or archived task before
  // anything is written.
  NUVRA_TRY_LET(ScheduledTask existing, get_scheduled_task(c, id));
  const ScheduledTaskCreateInput fields = create_fields_of(input);
  NUVRA_TRY_LET(ValidatedTask v, validate_task_input(fields));
  // The next run is computed from the moment of the edit, even if the schedule fields did not
  // change; the stored next_run_at is not consulted.
  const Timestamp now = nuvra::now();
  const std::string now_text = format_rfc3339(now);
  NUVRA_TRY_LET(Timestamp next,
                compute_next_run_at(v.schedule_type, v.schedule_value, now, fields.timezone));
  // Editing a finished or disabled task starts it again; a paused one stays paused.
  const std::string status =
      existing.status == "paused" || existing.status == "active" ? existing.status : "active";
  NUVRA_TRY_LET(TaskTexts texts, task_texts(fields));
  // The statement clears last_error but leaves consecutive_failures, last_status and last_run_at
  // as they were. Enabling the task through set_scheduled_task_status is what sets the failure
  // count back to 0.
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE scheduled_tasks SET title = ?2, description = ?3, prompt = "
                            "?4, schedule_type = ?5, schedule_value = ?6, timezone = ?7, "
                            "next_run_at = ?8, status = ?9, backend = ?10, backend_config_json = "
                            "?11, target_kind = ?12, target_ref = ?13, project_id = ?14, "
                            "company_id = ?15, execution_payload_json = ?16, last_error = NULL, "
                            "updated_at = ?17, updated_by = ?18 WHERE id = ?1 AND archived_at IS "
                            "NULL"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(bind_task_fields(st, v, fields, texts, next, status));
    // Here ?17 is the time and ?18 the operator, the reverse of the insert.
    NUVRA_TRY(st.bind_text(17, now_text));
    NUVRA_TRY(st.bind_text(18, kLocalOperator));
    return st.run();
  };
  if (Status s = update(); !s) return fail("更新计划任务失败: {}", s.error());
  return get_scheduled_task(c, id);
}

// Deleting only marks the row: it and its runs stay in the database, and find_scheduled_task_by_id
// still returns the task. A missing or already archived task gives false and not an error, so a
// second call changes nothing and the first archive time is kept.
Result<bool> archive_scheduled_task(std::string_view task_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  const std::string now_text = now_rfc3339();
  auto archive = [&]() -> Result<bool> {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE scheduled_tasks SET archived_at = ?2, updated_at = ?2 WHERE "
                            "id = ?1 AND archived_at IS NULL"));
    NUVRA_TRY(st.bind_text(1, trim(task_id)));
    NUVRA_TRY(st.bind_text(2, now_text));
    NUVRA_TRY(st.run());
    // Must be read straight after the update on the same connection, before another write replaces
    // the count.
    return c.changes() > 0;
  };
  auto archived = archive();
  if (!archived) return fail("删除计划任务失败: {}", archived.error());
  return archived;
}

// Archived tasks are left out in both forms. A status is matched exactly after trimming, so an
// unknown one gives an empty list and not an error.
Result<std::vector<ScheduledTask>> list_scheduled_tasks(std::optional<std::string_view> status) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // A blank status means no filter, the same as an absent one.
  const bool filtered = status && !is_blank(*status);
  // Within a status the earliest next run comes first, and a task without one is placed by its
  // updated_at. The unfiltered list also groups by status: active, paused, completed, then the
  // rest.
  const std::string sql =
      filtered ? fmt::format(
                     "SELECT {} FROM scheduled_tasks WHERE archived_at IS NULL AND "
                     "status = ?1 ORDER BY COALESCE(next_run_at, updated_at) ASC, "
                     "updated_at DESC",
                     kTaskColumns)
               : fmt::format(
                     "SELECT {} FROM scheduled_tasks WHERE archived_at IS NULL ORDER BY "
                     "CASE status WHEN 'active' THEN 0 WHEN 'paused' THEN 1 WHEN "
                     "'completed' THEN 2 ELSE 3 END, COALESCE(next_run_at, updated_at) "
                     "ASC, updated_at DESC",
                     kTaskColumns);
  auto st = c.prepare(sql);
  if (!st) return fail("准备计划任务查询失败: {}", st.error());
  if (filtered) {
    // Only the filtered statement has a parameter to bind.
    if (Status b = st->bind_text(1, trim(*status)); !b)
      return fail("查询计划任务失败: {}", b.error());
  }
  return storage::collect_rows(
      *st, [](Statement& row) { return map_scheduled_task_row(row); },
      "查询计划任务失败: ", "读取计划任务失败: ");
}

// Enabling and pausing are not mirror images: enabling computes a new next run and clears the
// failure state, while pausing keeps next_run_at, the failure count and the last error.
Result<ScheduledTask> set_scheduled_task_status(Connection& c, std::string_view task_id,
                                                bool enabled) {
  NUVRA_TRY_LET(ScheduledTask task, get_scheduled_task(c, task_id));
  const Timestamp now = nuvra::now();
  const std::string now_text = format_rfc3339(now);
  // Pausing writes this stored value back unchanged, which lets both statements take the same
  // parameters.
  std::optional<std::string> next = task.next_run_at;
  if (enabled) {
    // Computed from now, because the stored time may have passed while the task was paused. If the
    // schedule gives no next run, the function returns here and the status stays as it was.
    NUVRA_TRY_LET(Timestamp computed,
                  compute_next_run_at(task.schedule_type, task.schedule_value, now, task.timezone));
    next = format_rfc3339(computed);
  }
  auto update = [&]() -> Status {
    // Both texts number their four parameters alike, so the binds below serve either one. Keep
    // them in step when changing one.
    NUVRA_TRY_LET(
        Statement st,
        c.prepare(enabled ? "UPDATE scheduled_tasks SET status = 'active', next_run_at = ?2, "
                            "consecutive_failures = 0, last_error = NULL, updated_at = ?3, "
                            "updated_by = ?4 WHERE id = ?1 AND archived_at IS NULL"
                          : "UPDATE scheduled_tasks SET status = 'paused', next_run_at = ?2, "
                            "updated_at = ?3, updated_by = ?4 WHERE id = ?1 AND archived_at IS "
                            "NULL"));
    NUVRA_TRY(st.bind_text(1, trim(task_id)));
    NUVRA_TRY(storage::bind_optional_text(st, 2, next));
    NUVRA_TRY(st.bind_text(3, now_text));
    NUVRA_TRY(st.bind_text(4, kLocalOperator));
    return st.run();
  };
  if (Status s = update(); !s) return fail("更新计划任务状态失败: {}", s.error());
  return get_scheduled_task(c, task_id);
}

Result<ScheduledTask> update_scheduled_task_status_tx(std::string_view task_id, bool enabled) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return set_scheduled_task_status(c, task_id, enabled);
}

// The same update on a connection of its own.
Result<ScheduledTask> update_scheduled_task_execution_payload(std::string_view task_id,
                                                              const json::value& payload) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return update_scheduled_task_execution_payload(c, task_id, payload);
}

// Replaces the payload as a whole and leaves the schedule, the status and the next run untouched.
Result<ScheduledTask> update_scheduled_task_execution_payload(Connection& c,
                                                              std::string_view task_id,
                                                              const json::value& payload) {
  const std::string id(trim(task_id));
  if (id.empty()) return fail("计划任务 ID 不能为空");
  const std::string now_text = now_rfc3339();
  NUVRA_TRY_LET(std::string text, scheduled_task_json_text(payload));
  // Returns the count of changed rows, because an update that matches no row is not an error in
  // SQL and would otherwise look like success.
  auto update = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE scheduled_tasks SET execution_payload_json = ?2, updated_at "
                            "= ?3, updated_by = ?4 WHERE id = ?1 AND archived_at IS NULL"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, text));
    NUVRA_TRY(st.bind_text(3, now_text));
    NUVRA_TRY(st.bind_text(4, kLocalOperator));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail("更新计划任务执行载荷失败: {}", changed.error());
  // The id was matched together with archived_at IS NULL, so 0 can mean a missing or an archived
  // task, and the message names both.
  if (*changed != 1) return fail("计划任务不存在或已归档: {}", id);
  return get_scheduled_task(c, id);
}

// Returns runs with the latest start first, for one task or, if the id is absent or blank, for all
// tasks. Each row is then completed from its ledger run.
Result<std::vector<ScheduledTaskRun>> list_scheduled_task_runs(
    std::optional<std::string_view> task_id, std::uint32_t limit) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // Keeps the limit between 1 and 200: 0 becomes 1, 50 stays 50 and 1000 becomes 200.
  const std::int64_t effective = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 200);
  // Taken before the first read and held until the function returns, so that the ledger reads in
  // the loop below see the same state as the list.
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  const bool by_task = task_id && !is_blank(*task_id);
  // The limit is ?2 in both statements, so its bind does not depend on the filter.
  const std::string sql =
      by_task ? fmt::format(
                    "SELECT {} FROM scheduled_task_runs WHERE task_id = ?1 ORDER BY "
                    "started_at DESC LIMIT ?2",
                    kRunColumns)
              : fmt::format("SELECT {} FROM scheduled_task_runs ORDER BY started_at DESC LIMIT ?2",
                            kRunColumns);
  auto st = c.prepare(sql);
  if (!st) return fail("准备计划任务运行查询失败: {}", st.error());
  // Run at once, so that both binds share one error message.
  auto bound = [&]() -> Status {
    if (by_task) NUVRA_TRY(st->bind_text(1, trim(*task_id)));
    return st->bind_int64(2, effective);
  }();
  if (!bound) return fail("查询计划任务运行失败: {}", bound.error());
  // All rows are collected before any is projected, so the list statement is not still being
  // stepped while the ledger is read on the same connection.
  NUVRA_TRY_LET(std::vector<ScheduledTaskRun> rows,
                storage::collect_rows(
                    *st, [](Statement& row) { return map_scheduled_task_run_row(row); },
                    "查询计划任务运行失败: ", "读取计划任务运行失败: "));
  std::vector<ScheduledTaskRun> out;
  out.reserve(rows.size());
  for (ScheduledTaskRun& row : rows) {
    // One run that cannot be projected fails the whole list; no shortened list is returned.
    NUVRA_TRY_LET(ScheduledTaskRun projected, project_scheduled_run_from_ledger(c, std::move(row)));
    out.push_back(std::move(projected));
  }
  return out;
}

// Returns the run as projected from its ledger run, not the bare row.
Result<ScheduledTaskRun> get_scheduled_task_run(Connection& c, std::string_view run_id) {
  // Has to come before the row is read and stay in scope through the projection at the end;
  // otherwise a transition could commit between the two reads.
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  auto read = read_run_row(c, trim(run_id));
  if (!read) {
    if (is_no_rows(read.error())) return fail("计划任务运行不存在: {}", run_id);
    return fail("读取计划任务运行失败: {}", read.error());
  }
  return project_scheduled_run_from_ledger(c, std::move(*read));
}

Result<ScheduledTaskRun> load_scheduled_task_run(std::string_view run_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return get_scheduled_task_run(c, run_id);
}

// Writes the result to the run's own row only. The ledger run and the task's row are not changed
// here, so a caller that must move them together does so in its own transaction on this
// connection.
Result<ScheduledTaskRun> finish_scheduled_task_run(Connection& c, std::string_view run_id,
                                                   std::string_view outcome,
                                                   const std::optional<std::string>& ref_kind,
                                                   const std::optional<std::string>& ref_id,
                                                   const json::value& output,
                                                   const std::optional<std::string>& error) {
  const std::string_view status = trim(outcome);
  // Only final results are accepted; "running", for example, is refused before anything is read or
  // written.
  if (status != "success" && status != "failed" && status != "skipped" && status != "blocked") {
    return fail("不支持的运行结果: {}", status);
  }
  // Used both as the finish time and as the end of the duration, so the two columns agree.
  const Timestamp now = nuvra::now();
  const std::string now_text = format_rfc3339(now);
  // Supplies the start time, and stops here if the run does not exist.
  NUVRA_TRY_LET(ScheduledTaskRun run, get_scheduled_task_run(c, run_id));
  // If started_at cannot be parsed, the start is taken as now. The duration is then 0 and the run
  // can still be finished.
  Timestamp started = now;
  if (auto parsed = parse_rfc3339(run.started_at)) started = *parsed;
  // A start of 10:00:00.000 and a finish of 10:00:01.250 give 1250. If the clock was set back and
  // the start lies after now, the negative difference becomes 0.
  const std::int64_t duration_ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
  NUVRA_TRY_LET(std::string output_text, scheduled_run_output_text(output));
  const std::string id(trim(run_id));
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(Statement st,
                  c.prepare("UPDATE scheduled_task_runs SET status = ?2, execution_ref_kind = ?3, "
                            "execution_ref_id = ?4, finished_at = ?5, duration_ms = ?6, "
                            "output_json = ?7, error = ?8 WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, status));
    NUVRA_TRY(storage::bind_optional_text(st, 3, normalized_optional(ref_kind)));
    NUVRA_TRY(storage::bind_optional_text(st, 4, normalized_optional(ref_id)));
    NUVRA_TRY(st.bind_text(5, now_text));
    NUVRA_TRY(st.bind_int64(6, duration_ms));
    NUVRA_TRY(st.bind_text(7, output_text));
    NUVRA_TRY(storage::bind_optional_text(st, 8, normalized_optional(error)));
    return st.run();
  };
  if (Status s = update(); !s) return fail("完成计划任务运行记录失败: {}", s.error());
  // Reads the bare row and not the projected run, because the ledger may still hold the state from
  // before this finish. The caller gets exactly what was just stored.
  auto stored = read_run_row(c, id);
  if (!stored) {
    if (is_no_rows(stored.error())) return fail("计划任务运行不存在: {}", id);
    return fail("读取待同步的计划任务运行失败: {}", stored.error());
  }
  return stored;
}

// Saves output while a run is still going. It changes output_json alone, and only for the worker
// that currently holds the run's lease.
Result<ScheduledTaskRun> update_scheduled_run_checkpoint(Connection& c, std::string_view run_id,
                                                         const json::value& output) {
  const std::string now_text = now_rfc3339();
  const std::string worker = scheduled_run_worker_identity(run_id);
  const std::string id(trim(run_id));
  NUVRA_TRY_LET(std::string output_text, scheduled_run_output_text(output));
  auto update = [&]() -> Result<std::int64_t> {
    // The conditions sit inside the update so that the check and the write are one step, and the
    // lease cannot change hands between them. The run and its linked ledger run must both be
    // running, the ledger run must name this run as its owner, and the lease must belong to this
    // worker and not be expired. SQLite's datetime() compares times in UTC to the whole second: an
    // expiry of 12:00:05.900 is already refused at 12:00:05.100, since both become 12:00:05.
    NUVRA_TRY_LET(
        Statement st,
        c.prepare("UPDATE scheduled_task_runs SET output_json = ?2 WHERE id = ?1 AND status = "
                  "'running' AND EXISTS (SELECT 1 FROM execution_runs e JOIN execution_leases l "
                  "ON l.run_id = e.id WHERE e.id = scheduled_task_runs.execution_run_id AND "
                  "e.kind = 'scheduled_task' AND e.owner_kind = 'scheduled_task_run' AND "
                  "e.owner_id = scheduled_task_runs.id AND e.state = 'running' AND "
                  "l.worker_instance_id = ?3 AND datetime(l.expires_at) > datetime(?4))"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, output_text));
    NUVRA_TRY(st.bind_text(3, worker));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail("更新计划任务运行 checkpoint 失败: {}", changed.error());
  // Any one of the conditions can cause this, including a missing run or an expired lease; the
  // message does not tell them apart.
  if (*changed == 0) return fail("计划任务运行不是可更新的 running owner run: {}", id);
  return get_scheduled_task_run(c, id);
}

// Lets an update pass through the same validation and binding as a create; the id is left out
// because a create has no such field. The values are given by position, so they must follow the
// declaration order of ScheduledTaskCreateInput. Swapping neighbours of one type, such as
// project_id and company_id, would still compile and store each in the other's column.
ScheduledTaskCreateInput create_fields_of(const ScheduledTaskUpdateInput& input) {
  return ScheduledTaskCreateInput{input.title,
                                  input.description,
                                  input.prompt,
                                  input.schedule_type,
                                  input.schedule_value,
                                  input.timezone,
                                  input.backend,
                                  input.backend_config_json,
                                  input.target_kind,
                                  input.target_ref,
                                  input.project_id,
                                  input.company_id,
                                  input.execution_payload_json};
}

}  // namespace nuvra::domain::scheduled_tasks
