// Canonical event emission.
#include "runtime/canonical/emit.h"

#include <mutex>

#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::runtime::canonical {

namespace {

// Fans one batch of canonical chat events out to the run ledger, then to the session ledger as one
// entry per event, then to the interface as a single JSON envelope. Both ledgers are function
// pointers in one global guarded by a mutex; they start as functions that only return an error and
// are replaced through install_canonical_ledgers. A failure in one step is logged as a warning and
// does not stop the later steps.
Status run_ledger_unavailable(std::string_view run_id, const std::vector<boost::json::value>&) {
  return fail("chat_runs 不存在: {}", trim(run_id));
}

Status session_ledger_unavailable(const SessionLedgerEntry&) {
  return fail("chat_v2 ledger unavailable: no chat session store in this program");
}

// Guards both pointers of g_ledgers; it is held only while they are copied or replaced, not while
// a ledger function runs.
std::mutex g_ledgers_mutex;
CanonicalLedgers g_ledgers{run_ledger_unavailable, session_ledger_unavailable};

// Returns a copy, so the lock is released before the caller runs the ledger function. A slow
// append then holds up nobody else, and a ledger function that came back here would not deadlock
// on this non-recursive mutex.
CanonicalLedgers ledgers() {
  std::lock_guard lock(g_ledgers_mutex);
  return g_ledgers;
}

}  // namespace

void install_canonical_ledgers(CanonicalLedgers installed) {
  note_hook_installed("canonical_ledgers");
  std::lock_guard lock(g_ledgers_mutex);
  // A null pointer keeps the function already in place, so the two ledgers can be installed by
  // separate calls and neither slot becomes null.
  if (installed.append_run_events) g_ledgers.append_run_events = installed.append_run_events;
  if (installed.append_session_entry) {
    g_ledgers.append_session_entry = installed.append_session_entry;
  }
}

Status append_canonical_run_ledger(std::string_view run_id,
                                   const std::vector<CanonicalChatEvent>& events) {
  if (trim(run_id).empty() || events.empty()) return ok();
  std::vector<boost::json::value> values;
  values.reserve(events.size());
  for (const CanonicalChatEvent& event : events) {
    values.push_back(serialize_canonical_chat_event_value(event));
  }
  // The trim above serves only the blank check; the run id is passed on exactly as received.
  return ledgers().append_run_events(run_id, values);
}

Status append_session_ledger_event(const SessionLedgerEntry& entry) {
  return ledgers().append_session_entry(entry);
}

std::string canonical_event_envelope_json(std::string_view source, std::string_view thread_id,
                                          std::string_view run_id, std::string_view lane,
                                          const std::vector<CanonicalChatEvent>& events) {
  std::string out = "{\"schemaVersion\":1,\"source\":";
  json::append_string(out, source);
  out += ",\"threadId\":";
  json::append_string(out, thread_id);
  out += ",\"runId\":";
  json::append_string(out, run_id);
  out += ",\"lane\":";
  json::append_string(out, lane);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += write_canonical_chat_event_json(events[i]);
  }
  out += "]}";
  return out;
}

void emit_canonical_chat_event(invoke::AppHandle& app, std::string_view source,
                               std::string_view thread_id, std::string_view run_id,
                               std::string_view lane,
                               const std::vector<CanonicalChatEvent>& events) {
  if (events.empty()) return;
  if (Status stored = append_canonical_run_ledger(run_id, events); !stored) {
    NUVRA_LOG_WARN(kEmitLogTarget,
                   "[canonical-chat] append ledger failed source={} session={} run={}: {}", source,
                   thread_id, run_id, stored.error());
  }
  for (const CanonicalChatEvent& event : events) {
    // Filled even when the run id is blank: the run ledger skips such a batch, the session ledger
    // and the interface still get it.
    SessionLedgerEntry entry{
        .session_id = std::string(thread_id),
        .source_id = std::string(source),
        .event_type = event.type.empty() ? "diagnostic.unknown" : event.type,
        .run_id = std::string(run_id),
        .runtime_backend = std::string(lane),
        .payload = serialize_canonical_chat_event_value(event),
    };
    // A refused entry costs only itself: with three events and the second refused, the first and
    // third are still appended and one warning is logged.
    if (Status appended = append_session_ledger_event(entry); !appended) {
      NUVRA_LOG_WARN(
          kEmitLogTarget,
          "[canonical-chat] append session ledger failed source={} session={} run={}: {}", source,
          thread_id, run_id, appended.error());
    }
  }
  if (Status sent = app.emit(kCanonicalEventName, canonical_event_envelope_json(
                                                      source, thread_id, run_id, lane, events));
      !sent) {
    NUVRA_LOG_WARN(kEmitLogTarget, "[canonical-chat] emit failed source={} session={} run={}: {}",
                   source, thread_id, run_id, sent.error());
  }
}

}  // namespace nuvra::runtime::canonical
