// Chat run metrics and the query engine checkpoint.
#include "domain/chat_store/run_metrics.h"

#include <array>

#include <boost/json.hpp>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

namespace json = boost::json;
using storage::Connection;
using storage::Statement;
using storage::Transaction;

namespace {

// Checks the latency metrics document, cuts it down to fixed key lists and stores it on a chat
// run, and writes the run's transport meta, either whole or with a query engine checkpoint merged
// in. The reducers build new objects by walking their own lists, so a key missing from them never
// reaches the row. Each update trims the run id, treats zero changed rows as a refusal and answers
// with the row read back. The checkpoint goes through the transport meta update inside its own
// transaction, and so inherits that update's guard against an active native owner.
constexpr std::array<std::string_view, 33> kPhaseKeys = {"desktopCurrentDirReadyAfterSend",
                                                         "operatingContextReadyAfterSend",
                                                         "memorySummaryReadyAfterSend",
                                                         "memoryRetrievalReadyAfterSend",
                                                         "skillDiscoveryReadyAfterSend",
                                                         "pluginCandidateReadyAfterSend",
                                                         "contextReadyAfterSend",
                                                         "executorReadinessReadyAfterSend",
                                                         "workspaceEvidenceReadyAfterSend",
                                                         "runtimeGroundingReadyAfterSend",
                                                         "runtimeDepsReadyAfterSend",
                                                         "runtimeProfileAssembledAfterSend",
                                                         "supportTraceReadyAfterSend",
                                                         "profileReadyAfterSend",
                                                         "runtimeReadyAfterSend",
                                                         "ambientSearchAfterSend",
                                                         "ambientSearchDuration",
                                                         "skillProjectionReadyAfterSend",
                                                         "promptAssembledAfterSend",
                                                         "promptAssemblyDuration",
                                                         "acpSessionReadyAfterSend",
                                                         "acpSessionReadyToPromptAccepted",
                                                         "transportAcceptedAfterSend",
                                                         "providerRequestDispatchedAfterSend",
                                                         "providerResponseHeadersAfterSend",
                                                         "providerFirstSseEventAfterSend",
                                                         "providerDispatchToHeaders",
                                                         "providerHeadersToFirstSseEvent",
                                                         "firstModelActivityAfterSend",
                                                         "firstModelDeltaAfterSend",
                                                         "firstTextProjectedAfterSend",
                                                         "firstTextCommittedAfterSend",
                                                         "firstTextPaintedAfterSend"};

// Unlike the phases above, a step with a bad value is dropped and doesn't refuse the document.
constexpr std::array<std::string_view, 18> kPreparationSteps = {"default_workspace",
                                                                "project_root",
                                                                "project_instructions",
                                                                "saved_model_input",
                                                                "model_route",
                                                                "skills",
                                                                "mcp_tools",
                                                                "app_capabilities",
                                                                "plugin_tools",
                                                                "memory",
                                                                "trusted_apps",
                                                                "send_to_admit",
                                                                "session_worktree",
                                                                "run_admission",
                                                                "personal_memory",
                                                                "turn_session",
                                                                "execution_deps",
                                                                "send_to_context"};

// A JSON unsigned integer (negative and fractional numbers are not).
std::optional<std::uint64_t> unsigned_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  // Boost.JSON parses a number such as 5 as a signed integer and uses the unsigned kind only above
  // the signed range, so both kinds must be accepted. 5.0 is a double and falls through to none.
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// An empty optional never equals 1, so a missing version, "1" and 1.0 all give false.
bool is_integer_one(const json::value* v) { return unsigned_of(v) == 1u; }

// Folds an explicit null into absence. The pointer refers into the object passed in and is valid
// only while that object lives unchanged.
const json::value* member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// Absent or null as null; otherwise one of the allowed words.
Result<json::value> marker(const json::object& phases, std::string_view key,
                           std::initializer_list<std::string_view> allowed) {
  const json::value* v = member(phases, key);
  if (!v) return json::value(nullptr);
  if (v->is_string()) {
    // The match is exact, so "Hit" is refused where "hit" is allowed; a value that isn't a string
    // also ends in the error below.
    for (std::string_view word : allowed) {
      if (v->as_string() == word) return json::value(word);
    }
  }
  return fail("Invalid chat latency metric: {}", key);
}

// Mixes three degrees of strictness: required counts, optional times kept as null, and fields that
// fall back to a default. A new field needs a decision on which group it joins.
Result<json::value> reduce_write_behind(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return fail("Chat stream write-behind metrics must be an object");
  if (!is_integer_one(o->if_contains("schemaVersion"))) {
    return fail("Unsupported chat stream write-behind metrics schema");
  }
  json::object out{{"schemaVersion", 1}};
  auto bad = [](std::string_view key) {
    return fail("Invalid chat stream write-behind metric: {}", key);
  };
  // These counts are required: an absent, null, negative or fractional value gives no number and
  // is refused. The limit is inclusive, so 1'000'000 passes and 1'000'001 doesn't.
  for (std::string_view key :
       {"enqueueCount", "rejectedPostTerminalEnqueueCount", "flushStartedCount",
        "flushCompletedCount", "lastBatchSize", "maxBatchSize"}) {
    auto n = unsigned_of(o->if_contains(key));
    if (!n || *n > kMaxWriteBehindCount) return bad(key);
    out[key] = *n;
  }
  // Only a readable number above the limit is refused here. An absent count, -1 or "3" is stored
  // as 0.
  auto failed = unsigned_of(o->if_contains("flushFailedCount"));
  if (failed && *failed > kMaxWriteBehindCount) return bad("flushFailedCount");
  out["flushFailedCount"] = failed.value_or(0);
  auto oldest = unsigned_of(o->if_contains("oldestQueuedAgeMs"));
  if (!oldest || *oldest > kMaxMetricMs) return bad("oldestQueuedAgeMs");
  out["oldestQueuedAgeMs"] = *oldest;
  // Absent or null times are stored as null, so the reduced object has the same keys every time. A
  // present value must be valid: -5 is refused here, not defaulted.
  for (std::string_view key :
       {"lastFlushStartedAfterFirstEnqueueMs", "lastFlushCompletedAfterFirstEnqueueMs",
        "terminalStartedAfterFirstEnqueueMs", "terminalCommittedAfterFirstEnqueueMs"}) {
    const json::value* v = member(*o, key);
    if (!v) {
      out[key] = nullptr;
      continue;
    }
    auto n = unsigned_of(v);
    if (!n || *n > kMaxMetricMs) return bad(key);
    out[key] = *n;
  }
  // Falls back only when the value isn't a string: a failure category of 7 becomes "none", while
  // the unlisted string "disk" is refused.
  auto word = [&](std::string_view key, std::initializer_list<std::string_view> allowed,
                  std::string_view fallback) -> Result<json::value> {
    const json::value* v = o->if_contains(key);
    if (!v || !v->is_string()) return json::value(fallback);
    for (std::string_view w : allowed) {
      if (v->as_string() == w) return json::value(w);
    }
    return bad(key);
  };
  NUVRA_TRY_ASSIGN(out["lastFlushResult"],
                   word("lastFlushResult", {"not_started", "succeeded", "failed"}, "not_started"));
  NUVRA_TRY_ASSIGN(out["lastFailureCategory"],
                   word("lastFailureCategory",
                        {"none", "validation", "storage", "transport", "unknown"}, "none"));
  return json::value(std::move(out));
}

// Turns an empty read into an error with the caller's complete text, so the updates can return a
// plain record.
Result<ChatRunRecord> read_back(Connection& c, std::string_view run_id, std::string_view missing) {
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run) return fail(std::string(missing));
  return std::move(*run);
}

}  // namespace

// Compares exact words, so callers must trim first, as the checkpoint does with its new lifecycle.
bool is_terminal_query_engine_state(std::string_view state) {
  return state == "failed" || state == "blocked" || state == "completed" || state == "cancelled";
}

// Stops at the first broken rule, checking the schema before the phases, and leaves the input
// untouched. An empty phasesMs object is enough to pass: every phase and both markers are then
// stored as null.
Result<json::value> reduce_chat_latency_metrics(const json::value& metrics) {
  const auto* o = metrics.if_object();
  if (!o) return fail("Chat latency metrics must be an object");
  const json::value* kind = o->if_contains("kind");
  // The string check must come before as_string, which needs a value of that kind.
  if (!is_integer_one(o->if_contains("schemaVersion")) || !kind || !kind->is_string() ||
      kind->as_string() != "chat_runtime_latency") {
    return fail("Unsupported chat latency metrics schema");
  }
  const json::value* phases_value = o->if_contains("phasesMs");
  if (!phases_value || !phases_value->is_object()) {
    return fail("Chat latency metrics require phasesMs");
  }
  const json::object& phases = phases_value->as_object();
  json::object reduced_phases;
  for (std::string_view key : kPhaseKeys) {
    const json::value* v = member(phases, key);
    if (!v) {
      reduced_phases[key] = nullptr;
      continue;
    }
    auto n = unsigned_of(v);
    // One bad phase refuses the whole document. 86'400'000 is still accepted, 86'400'001 isn't.
    if (!n || *n > kMaxMetricMs) return fail("Invalid chat latency metric: {}", key);
    reduced_phases[key] = *n;
  }
  NUVRA_TRY_ASSIGN(reduced_phases["skillProjectionCache"],
                   marker(phases, "skillProjectionCache", {"miss", "hit"}));
  NUVRA_TRY_ASSIGN(reduced_phases["providerHttpClientReuse"],
                   marker(phases, "providerHttpClientReuse", {"reused", "new"}));
  json::object out{{"schemaVersion", 1},
                   {"kind", "chat_runtime_latency"},
                   {"phasesMs", std::move(reduced_phases)}};
  // Without an object here the key is left out altogether. Given {"skills": 12, "memory": -1},
  // only skills is kept.
  if (const json::value* steps = o->if_contains("preparationStepsMs");
      steps && steps->is_object()) {
    json::object kept;
    for (std::string_view key : kPreparationSteps) {
      auto n = unsigned_of(steps->as_object().if_contains(key));
      if (n && *n <= kMaxMetricMs) kept[key] = *n;
    }
    out["preparationStepsMs"] = std::move(kept);
  }
  for (std::string_view key : {"streamWriteBehind", "semanticStreamWriteBehind"}) {
    // An explicit null counts as present here, so it reaches the reducer and refuses the document;
    // a sender without these metrics must omit the key.
    if (const json::value* v = o->if_contains(key)) {
      NUVRA_TRY_ASSIGN(out[key], reduce_write_behind(*v));
    }
  }
  return json::value(std::move(out));
}

Result<ChatRunRecord> update_chat_run_metrics(Connection& c,
                                              const UpdateChatRunMetricsInput& input) {
  // Reduces before touching the database, so a refused document leaves the stored metrics as they
  // were.
  NUVRA_TRY_LET(const json::value reduced, reduce_chat_latency_metrics(input.metrics_json));
  const std::string run_id(trim(input.run_id));
  // The lambda gathers prepare, bind and run failures in one result, so they all get the same
  // prefix below.
  auto changed = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE chat_runs SET metrics_json = ?2 WHERE run_id = ?1"));
    NUVRA_TRY(s.bind_text(1, run_id));
    NUVRA_TRY(s.bind_text(2, chat_store_json_text(reduced)));
    NUVRA_TRY(s.run());
    // SQLite counts matched rows even when the new value equals the old one, so 0 means that no
    // row matched, not that nothing differed. It must be read before another write on this
    // connection.
    return c.changes();
  }();
  if (!changed) return fail("更新 chat_runs metrics_json 失败: {}", changed.error());
  if (*changed == 0) return fail("chat_runs 不存在: {}", run_id);
  return read_back(c, run_id, "更新 chat_runs metrics_json 后未找到记录");
}

// Replaces the whole stored document, so a caller that wants to keep other keys must merge them in
// first, as the checkpoint does.
Result<ChatRunRecord> update_chat_run_transport_meta(Connection& c, std::string_view run_id_text,
                                                     const json::value& meta) {
  const std::string run_id(trim(run_id_text));
  auto changed = [&]() -> Result<std::int64_t> {
    // The guard looks at the stored meta, not the new one. COALESCE is needed because a missing
    // status extracts as NULL, and NULL <> 'active' would match no row: a run without meta gives
    // '' and is updated, one with 'active' is skipped.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE chat_runs SET transport_meta_json = ?2 WHERE run_id = ?1 AND "
                            "COALESCE(json_extract(transport_meta_json, "
                            "'$.nuvra.queryEngine.nativeOwner.status'), '') <> 'active'"));
    NUVRA_TRY(s.bind_text(1, run_id));
    NUVRA_TRY(s.bind_text(2, chat_store_json_text(meta)));
    NUVRA_TRY(s.run());
    return c.changes();
  }();
  if (!changed) return fail("更新 chat_runs transport_meta_json 失败: {}", changed.error());
  if (*changed == 0) return fail("chat_runs 不存在: {}", run_id);
  return read_back(c, run_id, "更新 chat_runs transport_meta_json 后未找到记录");
}

Result<ChatRunRecord> update_chat_run_query_engine_checkpoint(
    Connection& c, const UpdateChatRunQueryEngineCheckpointInput& input) {
  const std::string run_id(trim(input.run_id));
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始更新 chat_runs transport_meta_json 失败: {}", tx.error());
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run) return fail("chat_runs 不存在: {}", run_id);
  // Works on a copy of the stored document, so keys the checkpoint doesn't know survive. A missing
  // or non-object document starts as an empty object, as do the two levels below it.
  json::value meta = run->transport_meta_json && run->transport_meta_json->is_object()
                         ? *run->transport_meta_json
                         : json::value(json::object());
  json::value& nuvra_value = meta.as_object()["nuvra"];
  if (!nuvra_value.is_object()) nuvra_value = json::object();
  json::value& engine_value = nuvra_value.as_object()["queryEngine"];
  if (!engine_value.is_object()) engine_value = json::object();
  json::object& engine = engine_value.as_object();

  const std::string lifecycle(trim(input.lifecycle_state));
  // This pointer refers into engine and is used up in computing frozen, before the writes below
  // that may move the object's storage.
  const json::value* current = engine.if_contains("lifecycleState");
  // Only a step from a terminal word to a non-terminal one is frozen. Stored "completed" with a
  // new "running" keeps "completed", but a new "failed" replaces it.
  const bool frozen = current && current->is_string() &&
                      is_terminal_query_engine_state(current->as_string()) &&
                      !is_terminal_query_engine_state(lifecycle);
  if (!frozen) {
    engine["lifecycleState"] = lifecycle;
    // Three outcomes: an object replaces the stored call, an absent or null value leaves it alone,
    // and any other value, such as false, removes it.
    if (input.pending_tool_call && input.pending_tool_call->is_object()) {
      engine["pendingToolCall"] = *input.pending_tool_call;
    } else if (input.pending_tool_call && !input.pending_tool_call->is_null()) {
      engine.erase("pendingToolCall");
    }
    if (input.pending_tool_dispatch_started) {
      engine["pendingToolDispatchStarted"] = *input.pending_tool_dispatch_started;
    }
    // The flag has meaning only beside a call, so it goes whenever no call is stored, even if this
    // same input has just set it.
    if (!engine.contains("pendingToolCall")) engine.erase("pendingToolDispatchStarted");
  }
  // Stands outside the frozen check, so a late checkpoint can still record the conversation of a
  // finished run. A blank id keeps the stored one.
  if (auto conversation = trimmed_non_blank_owned(input.conversation_id)) {
    engine["conversationId"] = *conversation;
  }
  // Runs inside the open transaction, so the record read back already shows the merged meta. A run
  // with an active native owner is refused here, before the commit.
  NUVRA_TRY_LET(ChatRunRecord stored, update_chat_run_transport_meta(c, run_id, meta));
  // The record is returned only after the commit succeeds; otherwise the caller would be shown a
  // checkpoint that was never saved.
  if (Status s = tx->commit(); !s) {
    return fail("更新 chat_runs transport_meta_json 失败: {}", s.error());
  }
  return stored;
}

}  // namespace nuvra::domain::chat_store
