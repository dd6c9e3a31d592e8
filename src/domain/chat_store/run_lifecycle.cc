// Chat run admission, terminal transaction and the lifecycle mapping of domain owners.
#include "domain/chat_store/run_lifecycle.h"

#include "domain/chat_store/normalized_intent.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "domain/chat_store/admitted_runs.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/store_openers.h"
#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/domain_projection.h"
#include "utils/installed_hooks.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace el = execution_ledger;
using el::ExecutionRunState;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// Admits chat runs and records their end, keeping the chat_runs row, the execution ledger, the
// assistant messages and the thread projection in step. Admission registers the ledger run first,
// upserts the row with its id, then updates messages and projection; finishing changes the row
// first and projects the new state to the ledger. record_chat_run_admission and
// apply_chat_run_terminal_state neither begin nor commit, so their callers must hold the
// transaction. The in-memory registry and the browser work lie outside the database and are
// touched after the commit.
constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::chat_store::run_lifecycle";

// A known nuvra.origin in the meta wins. Otherwise the origin is guessed from words found in the
// thread id, run id and source, joined and lowercased. The order of the tests decides when several
// match: a source "scheduled-test" gives "scheduled", not "test". An unknown origin in the meta is
// not an error and falls through to the same guess.
std::string derive_origin(const std::optional<boost::json::value>& meta,
                          const StartChatRunInput& input) {
  static constexpr std::array<std::string_view, 5> kOrigins = {"user", "test", "handoff",
                                                               "scheduled", "desktop_dogfood"};
  if (meta && meta->is_object()) {
    const auto* nuvra = meta->as_object().if_contains("nuvra");
    if (nuvra && nuvra->is_object()) {
      const auto* origin = nuvra->as_object().if_contains("origin");
      if (origin && origin->is_string()) {
        std::string_view o = origin->as_string();
        if (std::find(kOrigins.begin(), kOrigins.end(), o) != kOrigins.end()) return std::string(o);
      }
    }
  }
  const std::string text =
      ascii_lowercase(fmt::format("{} {} {}", input.thread_id, input.run_id, input.source));
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (has("desktop-dogfood") || has("dogfood")) return "desktop_dogfood";
  if (has("handoff")) return "handoff";
  if (has("scheduled")) return "scheduled";
  if (has("fixture") || has("test")) return "test";
  return "user";
}

// Reads nuvra.environment from the meta if it is one of the four known words. Otherwise the origin
// decides, so derive_origin has to run first: "test" stays "test", while "scheduled" or "user"
// becomes "desktop".
std::string derive_environment(const std::optional<boost::json::value>& meta,
                               std::string_view origin) {
  if (meta && meta->is_object()) {
    const auto* nuvra = meta->as_object().if_contains("nuvra");
    if (nuvra && nuvra->is_object()) {
      const auto* env = nuvra->as_object().if_contains("environment");
      if (env && env->is_string()) {
        std::string_view e = env->as_string();
        if (e == "test" || e == "desktop" || e == "browser" || e == "tavrel") return std::string(e);
      }
    }
  }
  return origin == "test" ? "test" : "desktop";
}

// An absent value stays absent and is bound as NULL. In the terminal UPDATE that clears
// metrics_json but keeps the stored transport meta, which is wrapped in COALESCE.
Result<std::optional<std::string>> serialize_optional(const std::optional<boost::json::value>& v) {
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(chat_store_json_text(*v));
}

// A run's start: the time the producer gave, as given, or else one reading of the clock, which
// its ledger run then starts at as well.
struct RunInstant {
  std::string text;
  std::optional<Timestamp> instant;
};

// A given time is stored unparsed and leaves instant empty, so the ledger registration receives no
// time from here. Without one, the text and the instant come from the same clock reading and
// cannot differ.
RunInstant start_instant(const std::optional<std::string>& given) {
  if (given) return {*given, std::nullopt};
  const Timestamp clock = now();
  return {format_rfc3339(clock), clock};
}

// A run's finish: the time the producer gave, as given, or else one reading of the clock. Its
// ledger run ends at that instant, in the ledger's own form; at the clock's when the given text
// is no time.
RunInstant finish_instant(const std::optional<std::string>& given) {
  // Read even when a time is given, as the fallback for text that does not parse. Thus instant is
  // set on both paths, unlike in start_instant.
  const Timestamp clock = now();
  if (!given) return {format_rfc3339(clock), clock};
  auto parsed = parse_rfc3339(trim(*given));
  return {*given, parsed ? *parsed : clock};
}

// Reads the row again after a write, since the stored values can differ from the input: an upsert
// or COALESCE may have kept older ones. A missing row is an error here, with the caller's text.
Result<ChatRunRecord> read_back(Connection& c, std::string_view run_id, std::string_view missing) {
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run) return fail(std::string(missing));
  return std::move(*run);
}

}  // namespace

// Finds the tenant, project, company and role that a thread's runs belong to. The LEFT JOIN keeps
// a thread without a project; its tenant, like that of a project without one, is then the tenant
// with the slug 'local-default'.
Result<el::ExecutionScope> read_chat_execution_scope(Connection& c, std::string_view thread_id) {
  auto read = [&]() -> Result<el::ExecutionScope> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT COALESCE(p.tenant_id, (SELECT id FROM tenants WHERE slug = "
                            "'local-default' LIMIT 1)), t.project_id, p.company_id, t.role_id "
                            "FROM chat_threads t LEFT JOIN projects p ON p.id = t.project_id "
                            "WHERE t.thread_id = ?1"));
    NUVRA_TRY(s.bind_text(1, thread_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    el::ExecutionScope scope;
    // An unknown thread is not an error: the scope is returned with nothing filled in.
    if (r != StepResult::kRow) return scope;
    scope.tenant_id = storage::optional_text(s, 0);
    scope.project_id = storage::optional_text(s, 1);
    scope.company_id = storage::optional_text(s, 2);
    scope.role_id = storage::optional_text(s, 3);
    return scope;
  };
  auto scope = read();
  if (!scope) return fail("读取 Chat execution scope 失败: {}", scope.error());
  return scope;
}

// No row gives an empty optional, not a failure, so the callers decide whether a missing run is an
// error.
Result<std::optional<ChatRunRecord>> query_chat_runs_for_recovery(Connection& c,
                                                                  std::string_view run_id) {
  auto read = [&]() -> Result<std::optional<ChatRunRecord>> {
    NUVRA_TRY_LET(Statement s, c.prepare(std::string(kRunSelect) + "WHERE r.run_id = ?1"));
    NUVRA_TRY(s.bind_text(1, run_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatRunRecord>();
    NUVRA_TRY_LET(auto run, read_chat_run_row(s));
    return std::optional<ChatRunRecord>(std::move(run));
  };
  auto run = read();
  if (!run) return fail("读取 chat_runs 失败: {}", run.error());
  return run;
}

// Copies a run's final state to its assistant messages. A run that is not terminal leaves them
// untouched, so admission can call this without a check: it takes effect there when the upsert met
// a run that had already ended.
Status sync_chat_message_run_state(Connection& c, const ChatRunRecord& run) {
  if (!is_terminal_chat_run_state(run.state)) return ok();
  // A terminal run without a finish time uses its start time, so the messages still get a
  // timestamp.
  const std::string finished(trim(run.finished_at.value_or(run.started_at)));
  // The message by its id, then every assistant message of the run.
  auto update = [&](std::string_view where, std::string_view key) -> Status {
    // Status and time are set on each matching assistant message, but the metadata is patched just
    // where it is valid JSON with an object at $.nuvra.run; other metadata stays as it was.
    // json_valid comes ahead of json_type, which raises an error on malformed text. An absent
    // error message is bound as NULL and becomes a JSON null, replacing an older message.
    return run_with_texts(
        c,
        fmt::format("UPDATE chat_messages SET status = ?2, updated_at = ?3, metadata_json = CASE "
                    "WHEN json_valid(metadata_json) AND json_type(metadata_json, '$.nuvra.run') "
                    "= 'object' THEN json_set(metadata_json, '$.nuvra.run.state', ?2, "
                    "'$.nuvra.run.finishedAt', ?3, '$.nuvra.run.errorMessage', ?4, "
                    "'$.nuvra.supportTrace.finalRunState', ?2) ELSE metadata_json END WHERE {} "
                    "AND role = 'assistant'",
                    where),
        {key, run.state, finished,
         run.error_message ? std::optional<std::string_view>(*run.error_message) : std::nullopt});
  };
  // The named message is updated by its own id because its run_id column may not point at this
  // run. If it does, the second update writes the same values again.
  if (run.assistant_message_id && !is_blank(*run.assistant_message_id)) {
    if (Status s = update("message_id = ?1", trim(*run.assistant_message_id)); !s) {
      return fail("同步 chat_message 终态失败: {}", s.error());
    }
  }
  if (Status s = update("run_id = ?1", run.run_id); !s) {
    return fail("同步 chat_message run 终态失败: {}", s.error());
  }
  return ok();
}

// Refuses a write to a run whose transport meta marks a native owner as active. A run that does
// not exist passes, which is what lets a first admission through. Callers here run it inside their
// write transaction, so the answer still holds when they commit. The error is a bare code, without
// the storage error's text.
Status ensure_no_active_native_owner(Connection& c, std::string_view run_id) {
  auto owned = query_text(c,
                          "SELECT EXISTS(SELECT 1 FROM chat_runs WHERE run_id=?1 AND "
                          "json_extract(transport_meta_json, "
                          "'$.nuvra.queryEngine.nativeOwner.status')='active')",
                          {run_id});
  if (!owned) return fail("headless_storage_failed");
  if (*owned && **owned == "1") return fail("headless_canonical_rejected");
  return ok();
}

// Puts the canonical intent and its routing preflight under nuvra in the meta. Without an intent
// the meta passes through unchanged, and its shape is not checked. For example, {"a":1} with an
// intent becomes {"a":1,"nuvra":{"normalizedIntent":…,"routingPreflight":…}}. A nuvra object that
// is already there keeps its other keys, but these two are replaced.
Result<std::optional<boost::json::value>> build_chat_run_transport_meta(
    const std::optional<boost::json::value>& transport_meta,
    const std::optional<boost::json::value>& normalized_intent) {
  if (!normalized_intent) return transport_meta;
  // Refused before anything is stored.
  NUVRA_TRY_LET(boost::json::value canonical, canonical_normalized_intent(*normalized_intent));
  NUVRA_TRY_LET(boost::json::value preflight, build_routing_preflight(*normalized_intent));
  // An absent meta starts as an empty object, while a present value that is not an object, JSON
  // null included, is refused below.
  boost::json::value meta = transport_meta ? *transport_meta : boost::json::object();
  if (!meta.is_object()) {
    return fail("transportMetaJson must be an object when normalizedIntentJson is provided");
  }
  boost::json::object& object = meta.as_object();
  if (const auto* nuvra = object.if_contains("nuvra"); nuvra && !nuvra->is_object()) {
    return fail("transportMetaJson.nuvra must be an object when normalizedIntentJson is provided");
  }
  if (!object.contains("nuvra")) object["nuvra"] = boost::json::object();
  boost::json::object& nuvra = object["nuvra"].as_object();
  nuvra["normalizedIntent"] = std::move(canonical);
  nuvra["routingPreflight"] = std::move(preflight);
  return std::optional<boost::json::value>(std::move(meta));
}

// Repeating an admission is allowed: the same run id on the same thread refreshes a run that is
// still open and leaves the row of a finished one as it is. The returned record is what the table
// holds, which need not match the input.
Result<ChatRunRecord> record_chat_run_admission(Connection& c, const StartChatRunInput& input) {
  NUVRA_TRY(ensure_no_active_native_owner(c, input.run_id));
  const RunInstant start = start_instant(input.started_at);
  const std::string& started_at = start.text;
  NUVRA_TRY_LET(auto meta, build_chat_run_transport_meta(input.transport_meta_json,
                                                         input.normalized_intent_json));
  // Both are derived from the merged meta, and the origin comes first because the environment
  // falls back on it.
  const std::string origin = derive_origin(meta, input);
  const std::string environment = derive_environment(meta, origin);

  // A run id stays with the thread that first used it. This check comes before the ledger
  // registration, so a clash is refused without touching the ledger.
  NUVRA_TRY_LET(auto owner_thread,
                query_text(c, "SELECT thread_id FROM chat_runs WHERE run_id = ?1", {input.run_id}));
  if (owner_thread && *owner_thread != input.thread_id) {
    return fail("Chat run 已属于其他 thread: {}", input.run_id);
  }
  NUVRA_TRY_LET(el::ExecutionScope scope, read_chat_execution_scope(c, input.thread_id));
  NUVRA_TRY_LET(ExecutionRunState state, classify_execution_owner("chat", input.state));
  // Registered before the insert because the row stores the ledger run's id in execution_run_id.
  NUVRA_TRY_LET(el::ExecutionRunRecord execution,
                el::register_domain_execution(c, {.kind = el::ExecutionRunKind::kChat,
                                                  .owner_kind = std::string(kChatRunOwnerKind),
                                                  .owner_id = input.run_id,
                                                  .scope = scope,
                                                  .parent_run_id = std::nullopt,
                                                  .desired_state = state,
                                                  .at = start.instant}));
  NUVRA_TRY_LET(auto meta_text, serialize_optional(meta));

  auto insert = [&]() -> Status {
    // The CASE is repeated per column so that a run in one of the four terminal states keeps its
    // old value everywhere. For a stored 'complete', a late admission cannot reopen the run or
    // move its start. For an open run the new values win, except that a missing
    // assistant_message_id keeps the stored one. Columns not listed after DO UPDATE, such as
    // execution_run_id and finished_at, keep their values on a conflict. A new terminal state word
    // must be added to each of these lists and to the one in apply_chat_run_terminal_state.
    NUVRA_TRY_LET(
        Statement s,
        c.prepare(
            "INSERT INTO chat_runs (run_id, thread_id, assistant_message_id, source, "
            "runtime_family, runtime_backend, origin, environment, state, started_at, "
            "finished_at, abort_reason, error_code, error_message, metrics_json, "
            "transport_meta_json, execution_run_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "?9, ?10, NULL, NULL, NULL, NULL, NULL, ?11, ?12) ON CONFLICT(run_id) DO UPDATE SET "
            "thread_id = CASE WHEN chat_runs.state IN ('complete', 'blocked', 'cancelled', "
            "'error') THEN chat_runs.thread_id ELSE excluded.thread_id END, "
            "assistant_message_id = CASE WHEN chat_runs.state IN ('complete', 'blocked', "
            "'cancelled', 'error') THEN chat_runs.assistant_message_id ELSE "
            "COALESCE(excluded.assistant_message_id, chat_runs.assistant_message_id) END, "
            "source = CASE WHEN chat_runs.state IN ('complete', 'blocked', 'cancelled', 'error') "
            "THEN chat_runs.source ELSE excluded.source END, "
            "runtime_family = CASE WHEN chat_runs.state IN ('complete', 'blocked', 'cancelled', "
            "'error') THEN chat_runs.runtime_family ELSE excluded.runtime_family END, "
            "runtime_backend = CASE WHEN chat_runs.state IN ('complete', 'blocked', "
            "'cancelled', 'error') THEN chat_runs.runtime_backend ELSE excluded.runtime_backend "
            "END, origin = CASE WHEN chat_runs.state IN ('complete', 'blocked', 'cancelled', "
            "'error') THEN chat_runs.origin ELSE excluded.origin END, "
            "environment = CASE WHEN chat_runs.state IN ('complete', 'blocked', 'cancelled', "
            "'error') THEN chat_runs.environment ELSE excluded.environment END, "
            "state = CASE WHEN chat_runs.state IN ('complete', 'blocked', 'cancelled', 'error') "
            "THEN chat_runs.state ELSE excluded.state END, "
            "started_at = CASE WHEN chat_runs.state IN ('complete', 'blocked', 'cancelled', "
            "'error') THEN chat_runs.started_at ELSE excluded.started_at END, "
            "transport_meta_json = CASE WHEN chat_runs.state IN ('complete', 'blocked', "
            "'cancelled', 'error') THEN chat_runs.transport_meta_json ELSE "
            "excluded.transport_meta_json END"));
    NUVRA_TRY(s.bind_text(1, input.run_id));
    NUVRA_TRY(s.bind_text(2, input.thread_id));
    NUVRA_TRY(storage::bind_optional_text(s, 3, input.assistant_message_id));
    NUVRA_TRY(s.bind_text(4, input.source));
    NUVRA_TRY(s.bind_text(5, input.runtime_family));
    NUVRA_TRY(s.bind_text(6, input.runtime_backend));
    NUVRA_TRY(s.bind_text(7, origin));
    NUVRA_TRY(s.bind_text(8, environment));
    NUVRA_TRY(s.bind_text(9, input.state));
    NUVRA_TRY(s.bind_text(10, started_at));
    NUVRA_TRY(storage::bind_optional_text(s, 11, meta_text));
    NUVRA_TRY(s.bind_text(12, execution.id));
    return s.run();
  };
  if (Status s = insert(); !s) return fail("写入 chat_runs 失败: {}", s.error());
  // Later steps use this stored record, not the input, so a replay on a finished run syncs the
  // messages with its real end state.
  NUVRA_TRY_LET(ChatRunRecord run, read_back(c, input.run_id, "写入 chat_runs 后未找到记录"));
  NUVRA_TRY(sync_chat_message_run_state(c, run));
  NUVRA_TRY(refresh_chat_thread_projection(c, run.thread_id));
  return run;
}

Result<ChatRunRecord> insert_chat_run_transaction(Connection& c, const StartChatRunInput& input) {
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始 Chat run 事务失败: {}", tx.error());
  NUVRA_TRY_LET(ChatRunRecord run, record_chat_run_admission(c, input));
  if (Status s = tx->commit(); !s) return fail("提交 Chat run 事务失败: {}", s.error());
  // Comes after the commit, so a run whose transaction failed never enters the registry.
  admit_chat_run_in_registry(run.run_id);
  return run;
}

// The first finish wins. The guarded UPDATE changes one row if the run was still open, and the
// ledger, messages and projection then follow. If it changes none, the call is treated as a
// repeat: the stored run is returned as it is, provided the ledger agrees. Finishing a 'complete'
// run with 'error' therefore returns the 'complete' run and discards the new details.
Result<ChatRunRecord> apply_chat_run_terminal_state(Connection& c, const FinishChatRunInput& input,
                                                    std::string_view projection_owner_id) {
  const RunInstant finish = finish_instant(input.finished_at);
  const std::string& finished_at = finish.text;
  NUVRA_TRY_LET(auto metrics, serialize_optional(input.metrics_json));
  NUVRA_TRY_LET(auto transport, serialize_optional(input.transport_meta_json));
  auto update = [&]() -> Result<std::int64_t> {
    // The WHERE clause tests and sets the state in one statement. Abort reason, error fields and
    // metrics are overwritten even with NULL, whereas the message id and transport meta keep their
    // stored values when none is given.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE chat_runs SET assistant_message_id = COALESCE(?2, "
                            "assistant_message_id), state = ?3, finished_at = ?4, abort_reason = "
                            "?5, error_code = ?6, error_message = ?7, metrics_json = ?8, "
                            "transport_meta_json = COALESCE(?9, transport_meta_json) WHERE run_id "
                            "= ?1 AND state NOT IN ('complete', 'blocked', 'cancelled', 'error')"));
    NUVRA_TRY(s.bind_text(1, input.run_id));
    NUVRA_TRY(storage::bind_optional_text(s, 2, input.assistant_message_id));
    NUVRA_TRY(s.bind_text(3, input.state));
    NUVRA_TRY(s.bind_text(4, finished_at));
    NUVRA_TRY(storage::bind_optional_text(s, 5, input.abort_reason));
    NUVRA_TRY(storage::bind_optional_text(s, 6, input.error_code));
    NUVRA_TRY(storage::bind_optional_text(s, 7, input.error_message));
    NUVRA_TRY(storage::bind_optional_text(s, 8, metrics));
    NUVRA_TRY(storage::bind_optional_text(s, 9, transport));
    NUVRA_TRY(s.run());
    // The count belongs to the latest finished write on this connection, so it has to be read
    // before any other statement writes.
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail("更新 chat_runs 失败: {}", changed.error());
  if (*changed == 1) {
    // Classified after the UPDATE, so a state word refused here leaves the row changed until the
    // caller rolls back.
    NUVRA_TRY_LET(ExecutionRunState state, classify_execution_owner("chat", input.state));
    NUVRA_TRY(el::project_domain_lifecycle_to_execution(
        c, {.owner_kind = std::string(kChatRunOwnerKind),
            .owner_id = input.run_id,
            .target_state = state,
            .event_type = "chat.lifecycle_projected",
            .worker_instance_id = std::string(projection_owner_id),
            .at = finish.instant}));
    NUVRA_TRY_LET(ChatRunRecord run, read_back(c, input.run_id, "更新 chat_runs 后未找到记录"));
    // The messages end at the finish time the run was given, as the run's row holds it.
    ChatRunRecord ended = run;
    ended.finished_at = finished_at;
    NUVRA_TRY(sync_chat_message_run_state(c, ended));
    NUVRA_TRY(refresh_chat_thread_projection(c, run.thread_id));
    return run;
  }
  // No row changed, so either the run had already ended or it does not exist; reading its state
  // tells the two apart.
  auto stored = query_text(c, "SELECT state FROM chat_runs WHERE run_id = ?1", {input.run_id});
  if (!stored) return fail("读取 Chat terminal domain state 失败: {}", stored.error());
  if (!*stored || !is_terminal_chat_run_state(**stored)) {
    return fail("chat_runs 不存在: {}", input.run_id);
  }
  NUVRA_TRY_LET(ExecutionRunState mapped, classify_execution_owner("chat", **stored));
  NUVRA_TRY_LET(auto execution,
                el::load_execution_run_by_owner(c, kChatRunOwnerKind, input.run_id));
  if (!execution) return fail("Chat execution owner link 缺失: {}", input.run_id);
  // A repeat succeeds just when both records name the same end. A mismatch is reported with both
  // states, not repaired, and nothing is written.
  if (execution->state != mapped) {
    return fail("Chat domain/ledger lifecycle disagreement: {} domain={} ledger={}", input.run_id,
                **stored, el::execution_run_state_name(execution->state));
  }
  return read_back(c, input.run_id, "更新 chat_runs 后未找到记录");
}

// Finishes a run in its own transaction. The work sits in a lambda so that a failure in any step,
// the commit included, reaches the single rollback and log entry below, and the caller gets the
// original error.
Result<ChatRunRecord> commit_chat_run_terminal(Connection& c, const FinishChatRunInput& input) {
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始 Chat 终态事务失败: {}", tx.error());
  auto body = [&]() -> Result<ChatRunRecord> {
    NUVRA_TRY(ensure_no_active_native_owner(c, input.run_id));
    const std::string owner = el::domain_projection_worker_id(kChatRunOwnerKind, input.run_id);
    NUVRA_TRY_LET(ChatRunRecord run, apply_chat_run_terminal_state(c, input, owner));
    if (Status s = tx->commit(); !s) return fail("提交 Chat 终态事务失败: {}", s.error());
    return run;
  };
  auto run = body();
  if (!run) {
    (void)tx->rollback();
    log::log(log::Level::kError, kLogTarget,
             "[chat-run] terminal {} for run {} was not recorded: {}", input.state, input.run_id,
             run.error().text());
    return run;
  }
  // Runs after the commit, since ending outside work cannot be rolled back. The state passed on is
  // the stored one, not input.state: after a repeated finish with another word, the first end
  // still counts.
  cleanup_execution_resources(input.run_id, "chat", run->state);
  forget_admitted_chat_run(input.run_id);
  return run;
}

namespace {
// Holds the installed hook, null until one is set. Being atomic, it can be replaced while another
// thread is finishing a run.
std::atomic<RunBrowserWorkEnd>& run_browser_work_end() {
  static std::atomic<RunBrowserWorkEnd> end{nullptr};
  return end;
}
}  // namespace

// Ends what an owner holds outside the database once its state is terminal. An unknown word or a
// state that is still open does nothing. A failing hook is logged as a warning and not returned,
// because the run's end has already been committed by then.
void cleanup_execution_resources(std::string_view owner_id, std::string_view owner_kind,
                                 std::string_view word) {
  auto state = classify_execution_owner(owner_kind, word);
  if (!state || !el::is_terminal(*state)) return;
  // Browser-extension task leases, and the invocations that carry them, are what an owner
  // holds outside app.db.
  const RunBrowserWorkEnd end = run_browser_work_end().load();
  if (end == nullptr) return;
  if (Status ended = end(owner_id); !ended) {
    NUVRA_LOG_WARN("nuvra::domain::chat_store", "ending the browser work of run {} failed: {}",
                   owner_id, ended.error().text());
  }
}

// A null argument removes the hook, after which cleanup does nothing; such a removal is not noted
// as an installation.
void install_run_browser_work_end(RunBrowserWorkEnd end) {
  if (end) note_hook_installed("run_browser_work_end");
  run_browser_work_end().store(end);
}

// Claims the run's ledger entry under a worker id built from the owner kind and run id, the same
// way commit_chat_run_terminal builds the one it projects with. Both must keep using that
// derivation to name the same worker.
Status claim_chat_run_execution(Connection& c, std::string_view run_id) {
  const std::string id(trim(run_id));
  const std::string owner = el::domain_projection_worker_id(kChatRunOwnerKind, id);
  NUVRA_TRY(el::claim_domain_execution(c, kChatRunOwnerKind, id, owner));
  return ok();
}

// Maps the chat state to a ledger state and passes it on under the given event type. It issues no
// UPDATE on chat_runs itself, so a caller that also wants the row changed must do that separately.
Status project_chat_run_state(Connection& c, std::string_view run_id, std::string_view chat_state,
                              std::string_view event_type) {
  NUVRA_TRY_LET(ExecutionRunState state, classify_execution_owner("chat", chat_state));
  NUVRA_TRY(project_execution_lifecycle(c, kChatRunOwnerKind, trim(run_id), state, event_type));
  return ok();
}

// Links a run to its assistant message once. COALESCE keeps an id that is already set, so a second
// call with another id succeeds but returns the run with the first one; callers must use the id in
// the returned record.
Result<ChatRunRecord> bind_chat_run_assistant_message(storage::Connection& c,
                                                      std::string_view run_id,
                                                      std::string_view assistant_message_id) {
  const std::string id(trim(run_id));
  auto bind = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("UPDATE chat_runs SET assistant_message_id = "
                            "COALESCE(assistant_message_id, ?2) WHERE run_id = ?1"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, trim(assistant_message_id)));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto bound = bind();
  if (!bound) return fail("绑定 chat_runs assistant_message_id 失败: {}", bound.error());
  // SQLite counts a matched row as changed even if its value stays the same, so 0 means that the
  // run is missing, not that it was already bound.
  if (*bound == 0) return fail("chat_runs 不存在: {}", id);
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, id));
  if (!run) return fail("绑定 chat_runs assistant_message_id 后未找到记录");
  return std::move(*run);
}

}  // namespace nuvra::domain::chat_store
