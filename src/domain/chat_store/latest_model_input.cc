// Reads of the model input journal: one recorded request, and the latest one of a thread.
#include "domain/chat_store/latest_model_input.h"

#include <boost/json/object.hpp>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/controlled_model_input.h"
#include "domain/chat_store/run_lifecycle.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Rebuilds recorded model requests from journal events and checks them before handing them out.
// The thread read picks the newest event that has provenance, passes its run and event ids to the
// single-event read for the request body, and then adds the unfinished tool calls. Failed queries,
// absent records, unreadable payloads and digest mismatches in this code end in the same general
// error, so a caller cannot tell them apart.
Error unavailable() { return Error(std::string(kControlledInputUnavailableText)); }

}  // namespace

Result<bj::value> load_recorded_model_input(storage::Connection& c, std::string_view run_id,
                                            std::string_view event_id) {
  // The run is needed for its thread id, which the controlled input is loaded with.
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run) return fail(unavailable());
  auto text = query_text(c,
                         "SELECT payload_json FROM chat_run_events WHERE run_id = ?1 AND id = ?2 "
                         "AND event_type = 'model.input.recorded'",
                         {run_id, event_id});
  // The first test catches a failed query, the second a missing row or an event of another type.
  if (!text || !*text) return fail(unavailable());
  auto payload = json::parse(**text);
  if (!payload) return fail(unavailable());
  const bj::value* provenance =
      payload->is_object() ? payload->as_object().if_contains("provenance") : nullptr;
  NUVRA_TRY_LET(ControlledModelInput input,
                load_controlled_model_input(c, run->thread_id, run_id,
                                            provenance != nullptr ? *provenance : bj::value()));
  // Masked fields return before the digest comparison, so requestDigest vouches only for unmasked
  // input.
  if (input.masked) return std::move(input.fields);
  const bj::value* digest = payload->as_object().if_contains("requestDigest");
  // The hash covers the exact bytes of the JSON writer, so a change in its format or in member
  // order would make existing records unavailable.
  if (digest == nullptr || !digest->is_string() ||
      digest->as_string() != "sha256:" + sha256_hex_of_bytes(json::write(input.fields))) {
    return fail(unavailable());
  }
  return std::move(input.fields);
}

// An empty optional means that the thread has no recorded request with provenance; a request that
// exists but cannot be rebuilt is an error.
Result<std::optional<ModelInputReplay>> read_latest_chat_model_input(storage::Connection& c,
                                                                     std::string_view thread_id) {
  std::string run_id;
  std::string event_id;
  std::string payload_text;
  {
    // Events whose provenance is absent or JSON null are passed over, even when they are newer.
    // The sequence decides between events with the same time.
    auto prepared = c.prepare(
        "SELECT e.run_id, e.id, e.payload_json FROM chat_run_events e JOIN chat_runs r ON "
        "r.run_id = e.run_id WHERE r.thread_id = ?1 AND e.event_type = 'model.input.recorded' "
        "AND json_extract(e.payload_json, '$.provenance') IS NOT NULL ORDER BY e.occurred_at "
        "DESC, e.sequence DESC LIMIT 1");
    if (!prepared || !prepared->bind_text(1, thread_id)) return fail(unavailable());
    auto step = prepared->step();
    if (!step) return fail(unavailable());
    if (*step != storage::StepResult::kRow) return std::optional<ModelInputReplay>();
    // The values are copied out so that the statement can end with this block, before the further
    // reads.
    run_id = prepared->column_text(0);
    event_id = prepared->column_text(1);
    payload_text = prepared->column_text(2);
  }
  // This copy of the payload serves only for the turn id; the body is read again by its ids and
  // verified there.
  auto payload = json::parse(payload_text);
  if (!payload || !payload->is_object()) return fail(unavailable());
  NUVRA_TRY_LET(bj::value body, load_recorded_model_input(c, run_id, event_id));
  NUVRA_TRY_LET(bj::value calls, list_unfinished_tool_calls(c, run_id, event_id));
  // A payload without a turn id still gives a replay, with null in its place.
  const bj::value* turn = payload->as_object().if_contains("turnId");
  return std::optional<ModelInputReplay>(ModelInputReplay{
      run_id, turn != nullptr ? *turn : bj::value(), std::move(body), std::move(calls)});
}

}  // namespace nuvra::domain::chat_store
