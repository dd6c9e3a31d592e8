// Chat V2 session ledger append and list.
#include "domain/chat_store/stream_ledger.h"

#include <system_error>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/history_repair.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_projection.h"
#include "platform/locked_file.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::chat_store {
namespace fs = std::filesystem;

using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::chat_store::stream_ledger";

// These four names also appear in the SQL list of `check_chat_run_ledger_lifecycle` and in the
// state mapping of `project_direct_desktop_run_event`. A new terminal type has to be added in all
// three places, or a run could end in one and stay open in another.
bool is_terminal_event(std::string_view type) {
  return type == "blocked" || type == "run.failed" || type == "run.completed" ||
         type == "run.cancelled";
}

// Events that would show work beginning on a run. They are refused once the run has ended; types
// in neither group pass the lifecycle check at any time.
bool is_start_like_event(std::string_view type) {
  return type == "run.started" || type == "tool.started" || type == "model.input.recorded";
}

// Gives nothing for a non-object, a missing key or a non-string value. An empty or blank string
// comes back as it is, so callers that care must test for it.
std::optional<std::string> string_member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* m = o->if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// Like `string_member`, but follows a JSON pointer such as "/error/code". The error code overload
// makes a path that does not resolve come back as null instead of throwing.
std::optional<std::string> string_at(const boost::json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const boost::json::value* m = v.find_pointer(pointer, ec);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// The session id names a file and folders, so it must be one plain path component.
Status check_session_component(std::string_view id) {
  // Only the whole names "." and ".." are refused, so an id like "a..b" passes. Both slash kinds
  // are refused on every platform, which keeps an id from adding a path level.
  if (id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return fail("chat_v2 ledger sessionId must be a single path component");
  }
  return ok();
}

// Guards the order of a run's events. It looks for a recorded terminal event first and for the
// run's state second, inside the append's transaction, so another writer cannot end the run
// between this check and the commit.
Status check_chat_run_ledger_lifecycle(Connection& c, std::string_view run_id,
                                       std::string_view event_type) {
  if (!is_terminal_event(event_type) && !is_start_like_event(event_type)) return ok();
  auto ended = query_text(c,
                          "SELECT event_type FROM chat_run_events WHERE run_id = ?1 AND "
                          "event_type IN ('run.completed', 'run.failed', 'run.cancelled', "
                          "'blocked') ORDER BY sequence LIMIT 1",
                          {run_id});
  if (!ended) return fail("读取 Chat run 终态事件失败: {}", ended.error());
  auto state = query_text(c, "SELECT state FROM chat_runs WHERE run_id = ?1", {run_id});
  if (!state) return fail("读取 Chat run 状态失败: {}", state.error());
  if (*ended) {
    // Repeating the same ending is allowed: after `run.completed` a second `run.completed` passes,
    // but `run.failed` or `run.started` is refused.
    if (is_terminal_event(event_type) && **ended == event_type) return ok();
    return fail("chat_run_already_terminal: run {} already ended ({}); {} refused", run_id, **ended,
                event_type);
  }
  // The state can be terminal with no terminal event on record. Then start-like events are
  // refused, but a terminal event still passes, so that `project_direct_desktop_run_event` can
  // fill in the missing details.
  if (is_start_like_event(event_type) && *state && is_terminal_chat_run_state(**state)) {
    return fail("chat_run_already_terminal: run {} already ended ({}); {} refused", run_id, **state,
                event_type);
  }
  return ok();
}

// Copies the loop iterations carried in a payload into one row per session, turn and iteration. A
// later ledger event that carries the same iteration overwrites the row, so the table shows the
// latest account of each iteration, not its history. Payloads without such a list, or without a
// turn to file it under, are passed over as success.
Status project_loop_ledger_entries(Connection& c, std::string_view session_id,
                                   const std::optional<std::string>& turn_id,
                                   const std::optional<std::string>& run_id,
                                   std::string_view source_id,
                                   const std::optional<std::string>& runtime_backend,
                                   std::int64_t sequence, const boost::json::value& payload,
                                   std::string_view occurred_at, std::string_view now) {
  boost::system::error_code ec;
  // The list nested in a packet wins; the top-level one is read only when the first is missing or
  // not an array.
  const boost::json::value* entries = payload.find_pointer("/packet/loopEngine/ledger", ec);
  if (entries == nullptr || !entries->is_array()) {
    entries = payload.find_pointer("/loopEngine/ledger", ec);
  }
  if (entries == nullptr || !entries->is_array()) return ok();
  // The event's own turn id comes first, then the payload's, then the packet entry's. The turn is
  // part of the conflict key, so a blank one cannot be stored.
  std::optional<std::string> turn = turn_id;
  if (!turn) turn = string_member(payload, "turnId");
  if (!turn) turn = string_at(payload, "/packet/entry/turnId");
  if (!turn || is_blank(*turn)) return ok();
  const std::string turn_text(trim(*turn));
  for (const auto& element : entries->as_array()) {
    const auto* e = element.if_object();
    if (e == nullptr) continue;
    const auto* index = e->if_contains("iterationIndex");
    // The index is part of the row's key, so an element without a non-negative integer is skipped
    // rather than given a made-up one. A floating-point 2.0 does not count as an integer here.
    if (index == nullptr || !(index->is_int64() || index->is_uint64())) continue;
    if (index->is_int64() && index->as_int64() < 0) continue;
    const std::int64_t iteration =
        index->is_int64() ? index->as_int64() : static_cast<std::int64_t>(index->as_uint64());
    // Missing, non-string and blank values become the fallback. The secret test runs on the full
    // text before it is shortened, and a hit replaces the whole value, so no part of it is kept.
    auto text = [&](std::string_view key, std::size_t max, std::string_view fallback) {
      auto v = string_member(element, key);
      if (!v || is_blank(*v)) return std::string(fallback);
      if (contains_secret_assignment(*v)) return std::string(kRedacted);
      return std::string(truncate_chars(trim(*v), max));
    };
    // A count that is missing, not an integer or too large for a signed 64-bit column is stored as
    // 0 instead of failing the append.
    auto count = [&](std::string_view key) -> std::int64_t {
      const auto* v = e->if_contains(key);
      if (v == nullptr) return 0;
      if (v->is_int64()) return v->as_int64();
      if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->as_uint64());
      }
      return 0;
    };
    boost::json::array evidence;
    if (const auto* refs = e->if_contains("evidenceRefs"); refs && refs->is_array()) {
      // At most the first 50 references are kept, in their order, which bounds the row whatever
      // the payload holds.
      for (std::size_t i = 0; i < refs->as_array().size() && i < 50; ++i) {
        evidence.push_back(refs->as_array()[i]);
      }
    }
    const std::string phase = text("phase", 80, "termination_check");
    const std::string budget = text("budgetReasonCode", 120, "budget_unknown");
    const std::string status = text("terminationStatus", 80, "unknown");
    const std::string reason = text("terminationReasonCode", 160, "unknown");
    const std::string summary = text("summary", 700, "");
    // The stored entry is rebuilt from named fields instead of copying the element, so a member
    // not listed here never reaches the table. The redaction flags are constants, so whoever adds
    // a field must keep them true.
    boost::json::object entry{{"schemaVersion", 1},
                              {"iterationIndex", iteration},
                              {"phase", phase},
                              {"modelItemCount", count("modelItemCount")},
                              {"toolUseCount", count("toolUseCount")},
                              {"observationCount", count("observationCount")},
                              {"budgetReasonCode", budget},
                              {"terminationStatus", status},
                              {"terminationReasonCode", reason},
                              {"summary", summary},
                              {"evidenceRefs", evidence},
                              {"redaction", boost::json::object{{"promptIncluded", false},
                                                                {"adapterPayloadIncluded", false},
                                                                {"toolOutputIncluded", false},
                                                                {"secretsIncluded", false}}}};
    // On conflict `created_at` is left out of the update and keeps its first value. Run id and
    // backend fall back to the stored value when the new event has none, while the other listed
    // columns are overwritten. The row id repeats the conflict key, for example
    // `chatv2-loop-ledger-s1-t1-3`, so the same iteration yields the same id each time.
    auto write = [&]() -> Status {
      NUVRA_TRY_LET(
          Statement s,
          c.prepare("INSERT INTO chat_v2_loop_ledger_entries (id, schema_version, session_id, "
                    "turn_id, run_id, source_id, runtime_backend, ledger_sequence, "
                    "iteration_index, phase, model_item_count, tool_use_count, observation_count, "
                    "budget_reason_code, termination_status, termination_reason_code, summary, "
                    "evidence_refs_json, entry_json, occurred_at, created_at, updated_at) VALUES "
                    "(?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                    "?17, ?18, ?19, ?20, ?20) ON CONFLICT(session_id, turn_id, iteration_index) "
                    "DO UPDATE SET run_id = COALESCE(excluded.run_id, run_id), runtime_backend = "
                    "COALESCE(excluded.runtime_backend, runtime_backend), schema_version = 1, "
                    "source_id = excluded.source_id, ledger_sequence = excluded.ledger_sequence, "
                    "phase = excluded.phase, model_item_count = excluded.model_item_count, "
                    "tool_use_count = excluded.tool_use_count, observation_count = "
                    "excluded.observation_count, budget_reason_code = "
                    "excluded.budget_reason_code, termination_status = "
                    "excluded.termination_status, termination_reason_code = "
                    "excluded.termination_reason_code, summary = excluded.summary, "
                    "evidence_refs_json = excluded.evidence_refs_json, entry_json = "
                    "excluded.entry_json, occurred_at = excluded.occurred_at, updated_at = "
                    "excluded.updated_at"));
      NUVRA_TRY(s.bind_text(
          1, fmt::format("chatv2-loop-ledger-{}-{}-{}", session_id, turn_text, iteration)));
      NUVRA_TRY(s.bind_text(2, session_id));
      NUVRA_TRY(s.bind_text(3, turn_text));
      NUVRA_TRY(storage::bind_optional_text(s, 4, run_id));
      NUVRA_TRY(s.bind_text(5, source_id));
      NUVRA_TRY(storage::bind_optional_text(s, 6, runtime_backend));
      NUVRA_TRY(s.bind_int64(7, sequence));
      NUVRA_TRY(s.bind_int64(8, iteration));
      NUVRA_TRY(s.bind_text(9, phase));
      NUVRA_TRY(s.bind_int64(10, count("modelItemCount")));
      NUVRA_TRY(s.bind_int64(11, count("toolUseCount")));
      NUVRA_TRY(s.bind_int64(12, count("observationCount")));
      NUVRA_TRY(s.bind_text(13, budget));
      NUVRA_TRY(s.bind_text(14, status));
      NUVRA_TRY(s.bind_text(15, reason));
      NUVRA_TRY(s.bind_text(16, summary));
      NUVRA_TRY(s.bind_text(17, chat_store_json_text(evidence)));
      NUVRA_TRY(s.bind_text(18, chat_store_json_text(entry)));
      NUVRA_TRY(s.bind_text(19, occurred_at));
      NUVRA_TRY(s.bind_text(20, now));
      return s.run();
    };
    if (Status s = write(); !s) return fail("写入 chat_v2_loop_ledger_entries 失败: {}", s.error());
  }
  return ok();
}

// Reads the run afresh, because the callers have just changed its row and the message and thread
// must be derived from the new values. A run that is not found counts as nothing to do.
Status sync_and_refresh(Connection& c, std::string_view run_id) {
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run) return ok();
  NUVRA_TRY(sync_chat_message_run_state(c, *run));
  return refresh_chat_thread_projection(c, run->thread_id);
}

// Carries a ledger event over to the run tables, but only for a run flagged as direct desktop in
// its transport metadata and belonging to this session. An already ended run only has its details
// completed. Otherwise the event is added to the run's own sequence, and a terminal event then
// moves the state and refreshes message and thread.
Status project_direct_desktop_run_event(Connection& c, std::string_view session_id,
                                        std::string_view run_id, std::string_view event_type,
                                        std::int64_t ledger_sequence,
                                        const boost::json::value& payload,
                                        std::string_view occurred_at) {
  std::optional<std::string> state;
  {
    // Answers false both for no matching row and for a missing flag, and the caller then leaves
    // the run alone. The state is filled in as a side result and is relied on only after a true
    // answer.
    auto read = [&]() -> Result<bool> {
      NUVRA_TRY_LET(Statement s,
                    c.prepare("SELECT COALESCE(json_extract(transport_meta_json, "
                              "'$.nuvra.directDesktopRun'), 0), state FROM chat_runs WHERE "
                              "run_id = ?1 AND thread_id = ?2"));
      NUVRA_TRY(s.bind_text(1, run_id));
      NUVRA_TRY(s.bind_text(2, session_id));
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) return false;
      state = s.column_text(1);
      return s.column_int64(0) != 0;
    };
    auto bound = read();
    if (!bound) return fail("读取 Chat V2 direct run binding 失败: {}", bound.error());
    if (!*bound) return ok();
  }
  // The event names differ from the stored states: `run.failed` becomes `error` and
  // `run.completed` becomes `complete`. `mapped` stays empty for a non-terminal event, and the
  // code below uses that to tell the two apart.
  std::optional<std::string> mapped, code, message, abort;
  if (event_type == "blocked") {
    mapped = "blocked";
    code = string_member(payload, "reasonCode");
    message = string_member(payload, "message");
  } else if (event_type == "run.failed") {
    mapped = "error";
    // The nested error object is preferred, with the flat members as fallback, field by field. A
    // payload may thus give its code in one form and its message in the other.
    code = string_at(payload, "/error/code");
    if (!code) code = string_member(payload, "errorCode");
    message = string_at(payload, "/error/message");
    if (!message) message = string_member(payload, "message");
  } else if (event_type == "run.completed") {
    mapped = "complete";
  } else if (event_type == "run.cancelled") {
    mapped = "cancelled";
    abort = string_member(payload, "reason");
  }
  auto opt = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  // The first ending stands. If the run is already `cancelled` and a late `run.completed` arrives,
  // the state stays `cancelled`, no event row is added, and only details that are still null are
  // filled. The projection is then repeated with the stored state, not the mapped one.
  if (mapped && is_terminal_chat_run_state(*state)) {
    if (Status s = run_with_texts(c,
                                  "UPDATE chat_runs SET abort_reason = COALESCE(abort_reason, "
                                  "?2), error_code = COALESCE(error_code, ?3), error_message = "
                                  "COALESCE(error_message, ?4) WHERE run_id = ?1",
                                  {run_id, opt(abort), opt(code), opt(message)});
        !s) {
      return fail("修复 Chat V2 direct run 终态详情失败: {}", s.error());
    }
    NUVRA_TRY(project_chat_run_state(c, run_id, *state, "chat.lifecycle_reconciled"));
    return sync_and_refresh(c, run_id);
  }
  // The run's events have their own numbering, separate from the ledger's: 1 for the first, else
  // the highest plus one. This relies on the caller's immediate transaction, since two writers
  // could otherwise compute the same number.
  auto next = query_text(c,
                         "SELECT COALESCE(MAX(sequence), 0) + 1 FROM chat_run_events WHERE "
                         "run_id = ?1",
                         {run_id});
  if (!next) return fail("计算 Chat V2 run event 序号失败: {}", next.error());
  auto insert = [&]() -> Status {
    // The id is made from session and ledger sequence, so an event already projected under that id
    // is ignored instead of failing the append.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("INSERT OR IGNORE INTO chat_run_events (id, run_id, sequence, "
                            "event_type, payload_json, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                            "?6)"));
    NUVRA_TRY(s.bind_text(1, fmt::format("chat-v2-run-event-{}-{}", session_id, ledger_sequence)));
    NUVRA_TRY(s.bind_text(2, run_id));
    NUVRA_TRY(s.bind_int64(3, std::stoll(next->value_or("1"))));
    NUVRA_TRY(s.bind_text(4, event_type));
    NUVRA_TRY(s.bind_text(5, chat_store_json_text(payload)));
    NUVRA_TRY(s.bind_text(6, occurred_at));
    return s.run();
  };
  if (Status s = insert(); !s) return fail("投影 Chat V2 run event 失败: {}", s.error());
  // The route is stored only when all three parts are objects, so a half-resolved route never
  // replaces a complete one.
  if (event_type == "model.route.resolved" && payload.is_object()) {
    const auto& o = payload.as_object();
    const auto* requested = o.if_contains("requested");
    const auto* actual = o.if_contains("actual");
    const auto* failover = o.if_contains("failover");
    if (requested && actual && failover && requested->is_object() && actual->is_object() &&
        failover->is_object()) {
      boost::json::object route{
          {"schemaVersion", 1},
          {"requested", *requested},
          {"actual", *actual},
          {"failover", *failover},
          {"redaction",
           boost::json::object{{"rawProviderPayloadIncluded", false}, {"secretsIncluded", false}}}};
      // `json(?2)` makes SQLite store the route as a nested object; the bare text would become a
      // quoted string. `json_set` does not create missing parents, but `$.nuvra` is present here
      // because the direct-run flag read above lives in it.
      if (Status s = run_with_texts(c,
                                    "UPDATE chat_runs SET transport_meta_json = "
                                    "json_set(COALESCE(transport_meta_json, '{}'), "
                                    "'$.nuvra.modelRoute', json(?2)) WHERE run_id = ?1",
                                    {run_id, chat_store_json_text(route)});
          !s) {
        return fail("投影 Chat model route 到 run truth 失败: {}", s.error());
      }
    }
  }
  if (!mapped) return ok();
  // The state filter keeps a finished run from being moved again. `COALESCE` keeps details set
  // earlier, and the event's own time, not the current one, becomes the finish time if none is
  // set.
  if (Status s = run_with_texts(
          c,
          "UPDATE chat_runs SET state = ?2, finished_at = COALESCE(finished_at, ?3), abort_reason "
          "= COALESCE(abort_reason, ?4), error_code = COALESCE(error_code, ?5), error_message = "
          "COALESCE(error_message, ?6) WHERE run_id = ?1 AND state NOT IN ('complete', "
          "'blocked', 'cancelled', 'error')",
          {run_id, *mapped, occurred_at, opt(abort), opt(code), opt(message)});
      !s) {
    return fail("推进 Chat V2 direct run 终态失败: {}", s.error());
  }
  // This comes after the update, as the steps behind it read the run row again and would otherwise
  // spread the old state.
  NUVRA_TRY(project_chat_run_state(c, run_id, *mapped, "chat.lifecycle_projected"));
  return sync_and_refresh(c, run_id);
}

// Cuts off what follows the last line the database knows: a partial line, or whole lines
// whose sequence is not below `next` (written by an append whose commit never happened).
Status repair_ledger_tail(platform::LockedFile& file, std::int64_t next, const fs::path& path) {
  // Wraps each file error in the same text with the path, whichever step failed.
  auto fault = [&](const Error& e) {
    return fail("写入 chat ledger 失败({}): {}", path.string(), e);
  };
  auto size = file.size();
  if (!size) return fault(size.error());
  std::uint64_t end = *size;
  while (end > 0) {
    // Find the start of the last (possibly partial) line before `end`.
    std::uint64_t scan = end;
    std::uint64_t line_start = 0;
    bool complete = false;
    bool found_start = false;
    {
      // A last byte other than a newline means the final write broke off, so that piece is stale
      // without being parsed.
      auto last = file.read_at(end - 1, 1);
      if (!last) return fault(last.error());
      complete = *last == "\n";
    }
    // Steps over the line's own newline; otherwise the backward search would find it at once and
    // take the line to be empty.
    std::uint64_t search_end = complete ? end - 1 : end;
    scan = search_end;
    // Reads backward in blocks of up to 65536 bytes until a newline turns up. From position 100000
    // the blocks are 34464 to 100000 and then 0 to 34464. If none is found, `line_start` stays 0,
    // the start of the file.
    while (scan > 0 && !found_start) {
      const std::uint64_t from = scan > 65536 ? scan - 65536 : 0;
      auto chunk = file.read_at(from, static_cast<std::size_t>(scan - from));
      if (!chunk) return fault(chunk.error());
      if (auto nl = chunk->rfind('\n'); nl != std::string::npos) {
        line_start = from + nl + 1;
        found_start = true;
      }
      scan = from;
    }
    bool stale = !complete;
    if (complete) {
      auto line = file.read_at(line_start, static_cast<std::size_t>(end - 1 - line_start));
      if (!line) return fault(line.error());
      auto parsed = json::parse(*line);
      // A complete line that does not parse, or has no integer sequence, is kept and ends the
      // walk, since nothing shows that it is unrecorded.
      const boost::json::value* seq =
          parsed && parsed->is_object() ? parsed->as_object().if_contains("sequence") : nullptr;
      stale = seq != nullptr &&
              ((seq->is_int64() && seq->as_int64() >= next) ||
               (seq->is_uint64() && seq->as_uint64() >= static_cast<std::uint64_t>(next)));
    }
    if (!stale) break;
    end = line_start;
  }
  if (end != *size) {
    log::log(log::Level::kWarn, kLogTarget,
             "[chat-v2-ledger] cut {} unrecorded byte(s) off the end of {}", *size - end,
             path.string());
    // The cut is synced before the new line is appended, so the append starts at a clean line
    // boundary.
    if (Status s = file.truncate_synced(end); !s) return fault(s.error());
  }
  return ok();
}

// Mirrors a committed event into the project's own folder, as a manifest plus a copy of the ledger
// line. It is best effort: without an absolute workspace root it does nothing, and a failure is
// only logged. The copy gets lines from the moment a root is supplied and is not filled up with
// earlier ones.
void project_chat_ledger_into_project(const AppendChatV2LedgerEventInput& input,
                                      std::string_view session_id, std::string_view source_id,
                                      const std::optional<std::string>& project_id,
                                      std::string_view occurred_at, const fs::path& ledger_path,
                                      std::string_view line) {
  const std::optional<std::string> root = trimmed_non_blank_owned(input.project_workspace_root);
  if (!root || !fs::path(*root).is_absolute()) return;
  auto run = [&]() -> Status {
    const fs::path folder = fs::path(*root) / "Chat" / std::string(session_id) / "ledgers";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      return fail("创建 project chat ledger projection 目录失败({}): {}", folder.string(),
                  ec.message());
    }
    const fs::path copy = folder / "session.jsonl";
    boost::json::object manifest{
        {"kind", "chat_session"},
        {"product", "Nuvra"},
        {"projectId", text_or_null(project_id)},
        {"schemaVersion", 1},
        {"sessionId", session_id},
        {"sourceId", source_id},
        {"storage", boost::json::object{{"ledgerPath", copy.string()},
                                        {"mode", "project_projection"},
                                        {"sourceLedgerPath", ledger_path.string()}}},
        {"title", trimmed_non_blank_owned(input.title).value_or("Nuvra Chat session")},
        {"updatedAt", occurred_at}};
    const fs::path manifest_path = folder / "session.nuvra.json";
    // The manifest is written again for each event, so its title and update time follow the latest
    // input; without a title the default text is used.
    if (Status s =
            write_projection_file(manifest_path, json::write(manifest, json::Style::kPretty));
        !s) {
      return fail("写入 project chat session manifest 失败({}): {}", manifest_path.string(),
                  s.error());
    }
    // The caller still holds the main ledger's file at this point, so copies for one session are
    // appended in the order of their sequences.
    auto file = platform::LockedFile::open_exclusive(copy);
    if (!file) return fail("打开 chat ledger 失败({}): {}", copy.string(), file.error());
    if (Status s = file->append_synced(std::string(line) + "\n"); !s) {
      return fail("写入 chat ledger 失败({}): {}", copy.string(), s.error());
    }
    return ok();
  };
  // The event is already committed when this runs. Reporting an error would make the append look
  // failed, and a repeat by the caller would record the event twice.
  if (Status s = run(); !s) {
    log::log(log::Level::kWarn, kLogTarget,
             "[chat-v2-ledger] project session projection failed: {}", s.error().text());
  }
}

}  // namespace

fs::path chat_ledger_dir() { return storage_plane::observability_dir() / "chat-ledgers"; }

// Maps session "s1" to `sessions/s1.jsonl` below the ledger folder. The id is joined as given, so
// it must have passed `check_session_component` first, as the append makes sure.
fs::path chat_ledger_path(std::string_view session_id) {
  return chat_ledger_dir() / "sessions" / (std::string(session_id) + ".jsonl");
}

// Records one event in the session's ledger file and in the database, keeping both in step. The
// database decides the next sequence; the file is first trimmed to match it, then gets its line
// just before the commit. Steps that can refuse the event come before that line is written, and a
// failure from there on cuts the file back to its former size.
Result<ChatV2LedgerEventRecord> append_chat_v2_ledger_event(
    Connection& c, const AppendChatV2LedgerEventInput& input) {
  const std::string session_id(trim(input.session_id));
  const std::string source_id(trim(input.source_id));
  const std::string event_type(trim(input.event_type));
  if (session_id.empty()) return fail("chat_v2 ledger sessionId cannot be empty");
  if (source_id.empty()) return fail("chat_v2 ledger sourceId cannot be empty");
  if (event_type.empty()) return fail("chat_v2 ledger eventType cannot be empty");
  NUVRA_TRY(check_session_component(session_id));
  NUVRA_TRY(repair_chat_history_once(c));
  const std::optional<std::string> turn_id = trimmed_non_blank_owned(input.turn_id);
  const std::optional<std::string> run_id = trimmed_non_blank_owned(input.run_id);
  const std::optional<std::string> runtime_backend = trimmed_non_blank_owned(input.runtime_backend);
  const std::optional<std::string> project_id = trimmed_non_blank_owned(input.project_id);
  const std::string status = trimmed_non_blank_owned(input.status).value_or("active");
  // The event's own time is kept as the caller gave it and falls back to the current time. `now`
  // is separate because it stamps when the rows were written.
  const std::string occurred_at =
      trimmed_non_blank_owned(input.occurred_at).value_or(now_rfc3339());
  const std::string now = now_rfc3339();

  const fs::path path = chat_ledger_path(session_id);
  {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail("创建 chat ledger 目录失败({}): {}", path.parent_path().string(), ec.message());
    }
  }
  // The file lock is taken before the database transaction, so waiting for another append to this
  // session does not hold up database writers. Other code that needs both must use the same order,
  // or the two could deadlock.
  auto file = platform::LockedFile::open_exclusive(path);
  if (!file) return fail("打开 Chat ledger 写入锁失败");
  // Taking the write lock at the start keeps the last sequence valid from its read to the commit;
  // a deferred transaction could let another writer in between.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始 Chat ledger 写入事务失败");

  {
    std::optional<std::string_view> turn;
    if (turn_id) turn = *turn_id;
    std::optional<std::string_view> run;
    if (run_id) run = *run_id;
    // Admission sees the raw payload, before compaction has shortened or replaced parts of it.
    NUVRA_TRY(admit_headless_canonical_event(c, {.session_id = session_id,
                                                 .source = source_id,
                                                 .type = event_type,
                                                 .turn_id = turn,
                                                 .run_id = run,
                                                 .payload = &input.payload_json}));
  }
  if (run_id) NUVRA_TRY(check_chat_run_ledger_lifecycle(c, *run_id, event_type));
  // Missing references become an empty array, which the upsert below reads as "keep what is
  // stored".
  const boost::json::value artifact_refs = input.artifact_refs_json
                                               ? compact_json_for_storage(*input.artifact_refs_json)
                                               : boost::json::value(boost::json::array());
  const boost::json::value payload = compact_json_for_storage(input.payload_json);
  // A task contract has to be stored exactly as given. If compaction changed or dropped it, the
  // event is refused rather than recorded with altered inputs.
  if (event_type == "run.started" && input.payload_json.is_object()) {
    if (const auto* contract = input.payload_json.as_object().if_contains("taskContract")) {
      const auto* stored = payload.as_object().if_contains("taskContract");
      if (stored == nullptr || *stored != *contract) {
        return fail(
            "task_contract_redaction_unsafe: original task inputs exceed lossless canonical "
            "storage");
      }
    }
  }
  auto last = query_text(
      c, "SELECT last_sequence FROM chat_v2_session_ledgers WHERE session_id = ?1", {session_id});
  if (!last) return fail("读取 chat_v2_session_ledgers sequence 失败: {}", last.error());
  // A session with no row yet starts at 1; a stored last sequence of 7 gives 8. The file is not
  // asked, since it may hold lines whose commit failed.
  const std::int64_t sequence = (*last ? std::stoll(**last) : 0) + 1;
  NUVRA_TRY(repair_ledger_tail(*file, sequence, path));
  // Measured after the repair, so that cutting back to this size removes just this event's line
  // and does not bring the stale tail back into account.
  NUVRA_TRY_LET(const std::uint64_t size_before, file->size());

  const std::string refs_text = chat_store_json_text(artifact_refs);
  // Creates or updates the session's summary row. Null title, preview, cwd, project and backend
  // keep their stored values, and `[]` keeps the stored references, so a sparse event does not
  // erase what earlier ones set. `ledger_path` and `created_at` are not in the update and stay as
  // first written.
  auto upsert = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("INSERT INTO chat_v2_session_ledgers (session_id, schema_version, source_id, "
                  "project_id, runtime_backend, ledger_path, status, event_count, last_sequence, "
                  "title, preview, cwd, artifact_refs_json, created_at, updated_at) VALUES (?1, "
                  "1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?12, ?12) ON "
                  "CONFLICT(session_id) DO UPDATE SET schema_version = 1, source_id = "
                  "excluded.source_id, status = excluded.status, project_id = "
                  "COALESCE(excluded.project_id, project_id), runtime_backend = "
                  "COALESCE(excluded.runtime_backend, runtime_backend), title = "
                  "COALESCE(excluded.title, title), preview = COALESCE(excluded.preview, "
                  "preview), cwd = COALESCE(excluded.cwd, cwd), event_count = event_count + 1, "
                  "last_sequence = MAX(last_sequence, excluded.last_sequence), "
                  "artifact_refs_json = CASE WHEN excluded.artifact_refs_json = '[]' THEN "
                  "artifact_refs_json ELSE excluded.artifact_refs_json END, updated_at = "
                  "excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY(s.bind_text(2, source_id));
    NUVRA_TRY(storage::bind_optional_text(s, 3, project_id));
    NUVRA_TRY(storage::bind_optional_text(s, 4, runtime_backend));
    NUVRA_TRY(s.bind_text(5, path.string()));
    NUVRA_TRY(s.bind_text(6, status));
    NUVRA_TRY(s.bind_int64(7, sequence));
    // Blank text is turned into null here, which is what lets `COALESCE` treat a blank title,
    // preview or cwd as not given.
    NUVRA_TRY(storage::bind_optional_text(s, 8, trimmed_non_blank_owned(input.title)));
    NUVRA_TRY(storage::bind_optional_text(s, 9, trimmed_non_blank_owned(input.preview)));
    NUVRA_TRY(storage::bind_optional_text(s, 10, trimmed_non_blank_owned(input.cwd)));
    NUVRA_TRY(s.bind_text(11, refs_text));
    NUVRA_TRY(s.bind_text(12, now));
    return s.run();
  };
  if (Status s = upsert(); !s) return fail("写入 chat_v2_session_ledgers 失败: {}", s.error());

  boost::json::object line{{"eventType", event_type},
                           {"occurredAt", occurred_at},
                           {"payloadJson", payload},
                           {"runId", text_or_null(run_id)},
                           {"runtimeBackend", text_or_null(runtime_backend)},
                           {"schemaVersion", 1},
                           {"sequence", sequence},
                           {"sessionId", session_id},
                           {"sourceId", source_id},
                           {"turnId", text_or_null(turn_id)}};
  // Both projections use the compacted payload and run before the line is appended, so an error in
  // them leaves no line for this event in the file.
  NUVRA_TRY(project_loop_ledger_entries(c, session_id, turn_id, run_id, source_id, runtime_backend,
                                        sequence, payload, occurred_at, now));
  if (run_id) {
    if (Status s = project_direct_desktop_run_event(c, session_id, *run_id, event_type, sequence,
                                                    payload, occurred_at);
        !s) {
      // A lost ending gets its own error entry in the log, because the run would go on looking
      // unfinished. The error is still returned, as for other events.
      if (is_terminal_event(event_type)) {
        log::log(log::Level::kError, kLogTarget,
                 "[chat-v2-ledger] terminal {} for run {} was not recorded: {}", event_type,
                 *run_id, s.error().text());
      }
      return fail(s.error());
    }
  }
  const std::string line_text = json::write(line);
  // The line goes in before the commit on purpose. A crash between the two leaves an extra line,
  // which `repair_ledger_tail` removes at the next append; the other order could leave a recorded
  // sequence with no line in the file.
  if (Status s = file->append_synced(line_text + "\n"); !s) {
    (void)file->truncate_synced(size_before);
    return fail("写入 chat ledger 失败({}): {}", path.string(), s.error());
  }
  if (Status s = tx->commit(); !s) {
    // The database has no trace of this event, so its line must go too, or the next append
    // would write the same sequence a second time.
    (void)tx->rollback();
    // A failed cut is logged but not fatal for later appends: the next one computes the same
    // sequence again, finds this line not below it and cuts it off.
    if (Status cut = file->truncate_synced(size_before); !cut) {
      log::log(log::Level::kError, kLogTarget,
               "[chat-v2-ledger] could not cut an unrecorded line off {}: {}", path.string(),
               cut.error().text());
    }
    return fail("提交 Chat ledger 写入事务失败");
  }
  // Runs only after the commit, so the project copy never shows an event that the database then
  // dropped.
  project_chat_ledger_into_project(input, session_id, source_id, project_id, occurred_at, path,
                                   line_text);
  // The caller gets the payload as stored, after compaction, which may differ from the one passed
  // in.
  ChatV2LedgerEventRecord out;
  out.session_id = session_id;
  out.turn_id = turn_id;
  out.run_id = run_id;
  out.source_id = source_id;
  out.runtime_backend = runtime_backend;
  out.sequence = sequence;
  out.event_type = event_type;
  out.payload_json = payload;
  out.occurred_at = occurred_at;
  out.ledger_path = path.string();
  return out;
}

// Lists sessions by latest update first. The limit is forced into 1 to 200, so 0 yields one row
// and 1000 yields at most 200. A missing or blank source id means no filter.
Result<std::vector<ChatV2SessionLedgerRecord>> list_chat_v2_session_ledgers(
    Connection& c, std::optional<std::string_view> source_id, std::int64_t limit) {
  const std::int64_t bounded = std::clamp<std::int64_t>(limit, 1, 200);
  const bool by_source = source_id && !is_blank(*source_id);
  // The limit is parameter 1 in both forms of the query, so its binding does not depend on the
  // filter. The source id is bound as a parameter rather than formatted into the text.
  auto prepared = c.prepare(
      fmt::format("SELECT {} FROM chat_v2_session_ledgers {} ORDER BY updated_at DESC LIMIT ?1",
                  session_ledger_rows().select_list(), by_source ? "WHERE source_id = ?2" : ""));
  if (!prepared) return fail("准备读取 chat_v2_session_ledgers 失败: {}", prepared.error());
  NUVRA_TRY(prepared->bind_int64(1, bounded));
  if (by_source) NUVRA_TRY(prepared->bind_text(2, trim(*source_id)));
  return storage::collect_rows(
      *prepared, [](const Statement& s) { return session_ledger_rows().read(s); },
      "读取 chat_v2_session_ledgers 失败: ", "解析 chat_v2_session_ledgers 失败: ");
}

// An unknown session gives an empty optional as a success; errors are kept for a failing query or
// a row that cannot be read.
Result<std::optional<ChatV2SessionLedgerRecord>> load_session_ledger_record(
    Connection& c, std::string_view session_id) {
  NUVRA_TRY_LET(Statement s, c.prepare(fmt::format(
                                 "SELECT {} FROM chat_v2_session_ledgers WHERE session_id = ?1",
                                 session_ledger_rows().select_list())));
  NUVRA_TRY(s.bind_text(1, session_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<ChatV2SessionLedgerRecord>();
  NUVRA_TRY_LET(auto record, read_chat_v2_session_ledger_row(s));
  return std::optional<ChatV2SessionLedgerRecord>(std::move(record));
}

}  // namespace nuvra::domain::chat_store
