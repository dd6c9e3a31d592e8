// Writing canonical chat events.
#include "runtime/canonical/canonical_event.h"

#include <boost/json/object.hpp>

#include "utils/json_writer.h"

namespace nuvra::runtime::canonical {

// Builds turn ends, finds fields and writes events in two forms. Fields live in a vector, so the
// text form keeps the order in which they were set, and field() returns the first match or null.
// The pointer from field() is valid only until the event's fields change.
const boost::json::value* CanonicalChatEvent::field(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

CanonicalChatEvent turn_completed_event(std::string reason, std::optional<std::string> error,
                                        std::optional<std::string> stop_reason,
                                        std::optional<std::int64_t> ts) {
  CanonicalChatEvent event{.type = "turn.completed", .fields = {}, .ts = ts};
  event.set("reason", boost::json::value(reason));
  event.set_if("error", error);
  event.set_if("stopReason", stop_reason);
  return event;
}

std::string write_canonical_chat_event_json(const CanonicalChatEvent& event) {
  std::string out = "{\"type\":";
  json::append_string(out, event.type);
  for (const auto& [key, value] : event.fields) {
    out += ',';
    json::append_string(out, key);
    out += ':';
    json::write_to(out, value);
  }
  if (event.ts) out += ",\"ts\":" + std::to_string(*event.ts);
  out += '}';
  return out;
}

boost::json::value serialize_canonical_chat_event_value(const CanonicalChatEvent& event) {
  boost::json::object object;
  object["type"] = event.type;
  // Assignment by key keeps the last of two equal names, whereas the text form writes both;
  // setters do not check for duplicates.
  for (const auto& [key, value] : event.fields) object[key] = value;
  if (event.ts) object["ts"] = *event.ts;
  return object;
}

}  // namespace nuvra::runtime::canonical
