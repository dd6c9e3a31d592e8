// The canonical chat event: one step of an agent run as every consumer sees it, with its two
// written forms (ordered text for the interface, a key-sorted value for the ledgers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::runtime::canonical {

// The type first, the type's fields in their fixed order (absent optional fields are simply not
// added), then "ts". Events are only ever written, never read back into this form.
struct CanonicalChatEvent {
  std::string type;
  std::vector<std::pair<std::string, boost::json::value>> fields;
  std::optional<std::int64_t> ts;

  CanonicalChatEvent& set(std::string key, boost::json::value value) {
    fields.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  CanonicalChatEvent& set_if(std::string key, const std::optional<std::string>& value) {
    if (value) fields.emplace_back(std::move(key), boost::json::value(*value));
    return *this;
  }
  const boost::json::value* field(std::string_view key) const;
};

// One step of the agent's plan as "plan.updated" carries it under "items"; a step without a
// status has no "status" key at all.
struct CanonicalPlanItem {
  std::string title;
  std::optional<std::string> status;
  friend bool operator==(const CanonicalPlanItem&, const CanonicalPlanItem&) = default;
};
NUVRA_RECORD(CanonicalPlanItem, "CanonicalPlanItem", field("title", &T::title),
             field("status", &T::status).omit_if_none())

// "turn.completed" with the supervisor's and the mapping's fields.
CanonicalChatEvent turn_completed_event(std::string reason, std::optional<std::string> error,
                                        std::optional<std::string> stop_reason,
                                        std::optional<std::int64_t> ts);

// The interface's form: keys in declaration order.
std::string write_canonical_chat_event_json(const CanonicalChatEvent& event);
// The ledgers' form: a value whose object keys come out sorted when written.
boost::json::value serialize_canonical_chat_event_value(const CanonicalChatEvent& event);

}  // namespace nuvra::runtime::canonical
