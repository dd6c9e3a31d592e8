// Chat run metrics and query-engine checkpoint.
#include "domain/chat_store/run_checkpoints.h"

#include <array>
#include <map>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

using storage::Connection;
namespace bj = boost::json;

namespace {

// Reduces latency reports to a fixed set of keys and merges query-engine checkpoints into a run's
// transport metadata. A metrics document is checked and rebuilt in memory first, and the result
// then replaces the run's stored metrics. A checkpoint reads the run, merges the new fields and
// writes the metadata back inside one transaction. Both paths trim the run id, take an update that
// changed no row as an unknown run, and return the record as read back after the write. The two
// limits here are inclusive, and kMaxMillis is one day: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kMaxMillis = 86'400'000;
constexpr std::uint64_t kMaxCount = 1'000'000;

// The numeric members of the reduced phasesMs. Their order is the order in which they are checked
// and inserted, so the first invalid one in this list is the one reported. A new name needs the
// array size raised with it, and it changes the member count that the tests expect.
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

// The accepted preparation steps. The order here doesn't reach the result, because
// keep_known_preparation_steps sorts what it keeps.
constexpr std::array<std::string_view, 18> kPreparationKeys = {"default_workspace",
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

// An unsigned integer (a non-negative int64 counts) not above `max`.
std::optional<std::uint64_t> bounded_unsigned(const bj::value& v, std::uint64_t max) {
  // A JSON integer may be held as signed or unsigned, so both kinds are read. Doubles, strings,
  // booleans and null leave n empty and are refused, so 1.5 fails just as "3" does.
  std::optional<std::uint64_t> n;
  if (v.is_uint64()) n = v.as_uint64();
  // The sign is tested before the cast, since -1 would otherwise wrap to a huge unsigned number.
  if (v.is_int64() && v.as_int64() >= 0) n = static_cast<std::uint64_t>(v.as_int64());
  if (!n || *n > max) return std::nullopt;
  return n;
}

// Takes the pointer from if_contains directly: an absent member counts as not one. A double 1.0 or
// true is refused as well.
bool is_integer_one(const bj::value* v) {
  return v && ((v->is_int64() && v->as_int64() == 1) || (v->is_uint64() && v->as_uint64() == 1));
}

// Reads a phase that holds a word instead of a number. Absent and null both give null; a word
// outside `allowed` or a value of another type falls through to the error.
Result<bj::value> marker(const bj::object& phases, std::string_view key,
                         std::initializer_list<std::string_view> allowed) {
  const bj::value* v = phases.if_contains(key);
  if (v == nullptr || v->is_null()) return bj::value(nullptr);
  if (v->is_string()) {
    for (std::string_view a : allowed) {
      if (v->as_string() == a) return *v;
    }
  }
  return fail("Invalid chat latency metric: {}", key);
}

// Builds a new object instead of editing the input, so unknown members drop out. The members
// differ in strictness: some must be present, some become null and some fall back to a default.
// The first broken rule ends the reduction with an error that names its key.
Result<bj::object> reduce_write_behind(const bj::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return fail("Chat stream write-behind metrics must be an object");
  if (!is_integer_one(o->if_contains("schemaVersion"))) {
    return fail("Unsupported chat stream write-behind metrics schema");
  }
  bj::object out{{"schemaVersion", 1}};
  auto bad = [](std::string_view key) {
    return fail("Invalid chat stream write-behind metric: {}", key);
  };
  // Absent, null, negative, fractional and too large all give the same error. {"schemaVersion":1}
  // alone therefore fails at enqueueCount, the first key asked for.
  auto required = [&](std::string_view key, std::uint64_t max) -> Status {
    const bj::value* m = o->if_contains(key);
    auto n = m ? bounded_unsigned(*m, max) : std::nullopt;
    if (!n) return bad(key);
    out[key] = *n;
    return ok();
  };
  for (std::string_view key : {"enqueueCount", "rejectedPostTerminalEnqueueCount",
                               "flushStartedCount", "flushCompletedCount"}) {
    NUVRA_TRY(required(key, kMaxCount));
  }
  {
    const bj::value* m = o->if_contains("flushFailedCount");
    // This count is more lenient than its neighbours: absent, negative or non-integer input
    // becomes 0. A whole number over the limit is still an error, so -1 is stored as 0 while
    // 1000001 is refused.
    std::uint64_t failed = 0;
    if (m && (m->is_uint64() || (m->is_int64() && m->as_int64() >= 0))) {
      auto n = bounded_unsigned(*m, kMaxCount);
      if (!n) return bad("flushFailedCount");
      failed = *n;
    }
    out["flushFailedCount"] = failed;
  }
  NUVRA_TRY(required("lastBatchSize", kMaxCount));
  NUVRA_TRY(required("maxBatchSize", kMaxCount));
  NUVRA_TRY(required("oldestQueuedAgeMs", kMaxMillis));
  for (std::string_view key :
       {"lastFlushStartedAfterFirstEnqueueMs", "lastFlushCompletedAfterFirstEnqueueMs",
        "terminalStartedAfterFirstEnqueueMs", "terminalCommittedAfterFirstEnqueueMs"}) {
    // These times may be absent or null, and both are stored as null so that the key is present
    // either way. A value that is there but isn't a whole number within a day fails.
    const bj::value* m = o->if_contains(key);
    if (m == nullptr || m->is_null()) {
      out[key] = nullptr;
      continue;
    }
    auto n = bounded_unsigned(*m, kMaxMillis);
    if (!n) return bad(key);
    out[key] = *n;
  }
  // An absent or non-string value takes the fallback, but a string must match one of the allowed
  // words exactly. So 5 for lastFlushResult is stored as not_started, while "done" is an error.
  auto word = [&](std::string_view key, std::string_view fallback,
                  std::initializer_list<std::string_view> allowed) -> Status {
    const bj::value* m = o->if_contains(key);
    if (m == nullptr || !m->is_string()) {
      out[key] = fallback;
      return ok();
    }
    for (std::string_view a : allowed) {
      if (m->as_string() == a) {
        out[key] = a;
        return ok();
      }
    }
    return bad(key);
  };
  NUVRA_TRY(word("lastFlushResult", "not_started", {"not_started", "succeeded", "failed"}));
  NUVRA_TRY(word("lastFailureCategory", "none",
                 {"none", "validation", "storage", "transport", "unknown"}));
  return out;
}

// Reads the run back after a write, so callers return what is stored and not what they were given.
// `missing` is the error text for a run that can't be found at that point.
Result<ChatRunRecord> read_updated(Connection& c, std::string_view run_id,
                                   std::string_view missing) {
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run) return fail(std::string(missing));
  return std::move(*run);
}

}  // namespace

// Walks the known names and not the input, so unknown members are never looked at. An invalid
// value drops its own step without failing the others: {"memory":12,"skills":86400001} keeps just
// memory.
std::vector<std::pair<std::string_view, std::uint64_t>> keep_known_preparation_steps(
    const bj::object& steps) {
  // The map puts the names in byte order. Its keys view the literals in kPreparationKeys, so the
  // returned pairs stay valid after `steps` is gone.
  std::map<std::string_view, std::uint64_t> kept;
  for (std::string_view key : kPreparationKeys) {
    const bj::value* v = steps.if_contains(key);
    if (v == nullptr) continue;
    if (auto n = bounded_unsigned(*v, kMaxMillis)) kept.emplace(key, *n);
  }
  return {kept.begin(), kept.end()};
}

// Checks from the outside in: document, schema and kind, phases, the two markers, preparation
// steps, then the write-behind blocks. With several faults in one document, that order decides
// which error the caller sees.
Result<bj::value> reduce_chat_latency_metrics(const bj::value& metrics) {
  const auto* doc = metrics.if_object();
  if (doc == nullptr) return fail("Chat latency metrics must be an object");
  const bj::value* kind = doc->if_contains("kind");
  // The null test on kind has to come before the calls through it; the || chain stops there when
  // the member is absent.
  if (!is_integer_one(doc->if_contains("schemaVersion")) || kind == nullptr || !kind->is_string() ||
      kind->as_string() != "chat_runtime_latency") {
    return fail("Unsupported chat latency metrics schema");
  }
  const bj::value* phases_value = doc->if_contains("phasesMs");
  if (phases_value == nullptr || !phases_value->is_object()) {
    return fail("Chat latency metrics require phasesMs");
  }
  const bj::object& phases = phases_value->as_object();
  bj::object reduced_phases;
  // Each known phase ends up in the output, as null when it wasn't measured, so readers find a
  // fixed set of keys. One invalid phase refuses the whole document, unlike an invalid preparation
  // step.
  for (std::string_view key : kPhaseKeys) {
    const bj::value* v = phases.if_contains(key);
    if (v == nullptr || v->is_null()) {
      reduced_phases[key] = nullptr;
      continue;
    }
    auto n = bounded_unsigned(*v, kMaxMillis);
    if (!n) return fail("Invalid chat latency metric: {}", key);
    reduced_phases[key] = *n;
  }
  NUVRA_TRY_LET(bj::value cache, marker(phases, "skillProjectionCache", {"miss", "hit"}));
  NUVRA_TRY_LET(bj::value reuse, marker(phases, "providerHttpClientReuse", {"reused", "new"}));
  // The two word-valued markers join the 33 numeric phases, which gives phasesMs 35 members.
  reduced_phases["skillProjectionCache"] = std::move(cache);
  reduced_phases["providerHttpClientReuse"] = std::move(reuse);
  bj::object out{{"schemaVersion", 1},
                 {"kind", "chat_runtime_latency"},
                 {"phasesMs", std::move(reduced_phases)}};
  // Anything but an object here is ignored without an error and the key is left out. An object
  // with no usable step still yields an empty object.
  if (const auto* steps = doc->if_contains("preparationStepsMs"); steps && steps->is_object()) {
    bj::object reduced;
    for (const auto& [key, n] : keep_known_preparation_steps(steps->as_object())) reduced[key] = n;
    out["preparationStepsMs"] = std::move(reduced);
  }
  // An absent block is left out of the result. A block that is present but null reaches
  // reduce_write_behind and fails there as not being an object.
  for (std::string_view key : {"streamWriteBehind", "semanticStreamWriteBehind"}) {
    const bj::value* v = doc->if_contains(key);
    if (v == nullptr) continue;
    NUVRA_TRY_LET(bj::object reduced, reduce_write_behind(*v));
    out[key] = std::move(reduced);
  }
  return bj::value(std::move(out));
}

Result<ChatRunRecord> update_chat_run_metrics(Connection& c,
                                              const UpdateChatRunMetricsInput& input) {
  // Reducing comes before any database work, so a bad document is reported even when the run
  // doesn't exist, and nothing is written for it.
  NUVRA_TRY_LET(bj::value reduced, reduce_chat_latency_metrics(input.metrics_json));
  const std::string run_id(trim(input.run_id));
  if (Status s = run_with_texts(c, "UPDATE chat_runs SET metrics_json = ?2 WHERE run_id = ?1",
                                {run_id, chat_store_json_text(reduced)});
      !s) {
    return fail("更新 chat_runs metrics_json 失败: {}", s.error());
  }
  // SQLite counts a matched row even if its text stays the same, so zero means that no row has
  // this id and not that the metrics were equal. The count belongs to the latest write on the
  // connection, so read it before running another one.
  if (c.changes() == 0) return fail("chat_runs 不存在: {}", run_id);
  return read_updated(c, run_id, "更新 chat_runs metrics_json 后未找到记录");
}

// Compares exactly, with no trimming or case folding; the checkpoint merge trims the new lifecycle
// before it asks.
bool is_terminal_query_engine_state(std::string_view state) {
  return state == "failed" || state == "blocked" || state == "completed" || state == "cancelled";
}

// Replaces the whole metadata column, so a caller that wants to keep existing keys must pass them
// in `meta`, as the checkpoint merge does.
Result<ChatRunRecord> update_chat_run_transport_meta(Connection& c, std::string_view run_id,
                                                     const bj::value& meta) {
  const std::string id(trim(run_id));
  // The owner test sits in the UPDATE itself, so no other write can slip between test and write.
  // COALESCE is needed because an absent status extracts as NULL, and NULL <> 'active' isn't true:
  // without it, runs that have no native owner would never be updated.
  if (Status s = run_with_texts(c,
                                "UPDATE chat_runs SET transport_meta_json = ?2 WHERE run_id = ?1 "
                                "AND COALESCE(json_extract(transport_meta_json, "
                                "'$.nuvra.queryEngine.nativeOwner.status'), '') <> 'active'",
                                {id, chat_store_json_text(meta)});
      !s) {
    return fail("更新 chat_runs transport_meta_json 失败: {}", s.error());
  }
  if (c.changes() == 0) return fail("chat_runs 不存在: {}", id);
  return read_updated(c, id, "更新 chat_runs transport_meta_json 后未找到记录");
}

// Merges a checkpoint into $.nuvra.queryEngine and leaves the other keys of all three levels as
// they were. The write goes through update_chat_run_transport_meta, so its native-owner rule holds
// here too.
Result<ChatRunRecord> update_chat_run_query_engine_checkpoint(
    Connection& c, const UpdateChatRunQueryEngineCheckpointInput& input) {
  const std::string run_id(trim(input.run_id));
  // The read, merge and write run in one transaction, so a concurrent writer of the same
  // metadata cannot lose its keys in between.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("开始 Chat query engine checkpoint 事务失败: {}", tx.error());
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run) return fail("chat_runs 不存在: {}", run_id);
  // Each level is copied out before it is changed, which carries its unrelated keys along. A level
  // that is absent or isn't an object starts empty, and the write then replaces it with an object.
  bj::object meta;
  if (run->transport_meta_json && run->transport_meta_json->is_object()) {
    meta = run->transport_meta_json->as_object();
  }
  bj::object nuvra;
  if (const auto* v = meta.if_contains("nuvra"); v && v->is_object()) nuvra = v->as_object();
  bj::object engine;
  if (const auto* v = nuvra.if_contains("queryEngine"); v && v->is_object()) {
    engine = v->as_object();
  }
  const std::string lifecycle(trim(input.lifecycle_state));
  const auto* current = engine.if_contains("lifecycleState");
  // True when a finished run gets an unfinished state, such as running_model after completed. One
  // finished state may still replace another, so failed after completed is taken.
  const bool keep_terminal = current && current->is_string() &&
                             is_terminal_query_engine_state(current->as_string()) &&
                             !is_terminal_query_engine_state(lifecycle);
  // A late report on a finished run must not touch the pending call or its dispatch flag either,
  // so all three fields share this guard.
  if (!keep_terminal) {
    engine["lifecycleState"] = lifecycle;
    if (input.pending_tool_call && !input.pending_tool_call->is_null()) {
      if (input.pending_tool_call->is_object()) {
        engine["pendingToolCall"] = *input.pending_tool_call;
      } else {
        engine.erase("pendingToolCall");
      }
    }
    if (input.pending_tool_dispatch_started) {
      engine["pendingToolDispatchStarted"] = *input.pending_tool_dispatch_started;
    }
    // Runs after both fields are merged: a dispatch flag means nothing without its call, so it
    // goes even if this same input has just set it.
    if (!engine.contains("pendingToolCall")) engine.erase("pendingToolDispatchStarted");
  }
  // Stands outside the guard on purpose of the merge rule: a late checkpoint still updates the
  // conversation of a finished run. A blank id leaves the stored one in place.
  if (auto conversation = trimmed_non_blank_owned(input.conversation_id)) {
    engine["conversationId"] = *conversation;
  }
  // Puts the levels back from the inside out. Each object is moved into its parent, so engine and
  // nuvra must not be used below.
  nuvra["queryEngine"] = std::move(engine);
  meta["nuvra"] = std::move(nuvra);
  // A refusal here returns before the commit. The record is read back on the same connection, so
  // it already shows the new metadata although the transaction is still open.
  NUVRA_TRY_LET(ChatRunRecord updated,
                update_chat_run_transport_meta(c, run_id, bj::value(std::move(meta))));
  if (Status s = tx->commit(); !s) {
    return fail("提交 Chat query engine checkpoint 事务失败: {}", s.error());
  }
  return updated;
}

}  // namespace nuvra::domain::chat_store
