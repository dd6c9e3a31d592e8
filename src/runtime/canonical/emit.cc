// Canonical event emission.
#include "runtime/canonical/emit.h"

#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::runtime::canonical {

Status append_canonical_run_ledger(std::string_view run_id,
                                   const std::vector<CanonicalChatEvent>& events) {
  const std::string_view trimmed = trim(run_id);
  if (trimmed.empty() || events.empty()) return ok();
  return fail("chat_runs 不存在: {}", trimmed);
}

Status append_session_ledger_event(std::string_view session_id, std::string_view source_id,
                                   std::string_view event_type, std::string_view, std::string_view,
                                   const boost::json::value&) {
  if (trim(session_id).empty()) return fail("chat_v2 ledger sessionId cannot be empty");
  if (trim(source_id).empty()) return fail("chat_v2 ledger sourceId cannot be empty");
  if (trim(event_type).empty()) return fail("chat_v2 ledger eventType cannot be empty");
  return fail("chat_v2 ledger unavailable: the chat session store is not part of this build");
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
    const boost::json::value payload = serialize_canonical_chat_event_value(event);
    const std::string type = event.type.empty() ? "diagnostic.unknown" : event.type;
    if (Status entry = append_session_ledger_event(thread_id, source, type, run_id, lane, payload);
        !entry) {
      NUVRA_LOG_WARN(
          kEmitLogTarget,
          "[canonical-chat] append session ledger failed source={} session={} run={}: {}", source,
          thread_id, run_id, entry.error());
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
