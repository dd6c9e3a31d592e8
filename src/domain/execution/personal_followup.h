// The personal follow-up's decision on each observation of a watched source: nothing (paused),
// wait (with the reason), or dispatch the changes not handled yet to the personal agent. Pure:
// the follow-up worker stores the observation and starts the run.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::execution {

struct PersonalFollowupContext {
  std::string followup_key;
  std::string activation;  // only "confirmed" is active
  std::string time_zone;   // IANA name
  std::vector<std::string> dispatched_change_refs;
  std::vector<std::string> pending_change_refs;
  std::optional<std::string> active_run_status;
  boost::json::value source_state;
  std::int64_t now_ms = 0;
};

struct PersonalFollowupDispatch {
  std::string dispatch_key;
  std::vector<std::string> change_refs;
  std::string trigger = "source_change";
};

struct PersonalFollowupObservation {
  bool observed = false;
  bool coverage_available = false;
  std::string outcome;
  std::optional<PersonalFollowupDispatch> dispatch;
  boost::json::value observation;  // members in their fixed order (an ordered object)
};

PersonalFollowupObservation observe_personal_followup(const PersonalFollowupContext& context);

// "personal-followup:{key}:{16 hex}" over the key and the references in byte order, so the same
// changes always give the same key.
std::string personal_followup_dispatch_key(std::string_view key,
                                           std::vector<std::string> references);

// The change entry's "dedupeKey" text (the empty text too); nothing for another shape.
std::optional<std::string> change_dedupe_key(const boost::json::value& change);

// One step over the observed changes: advances `changes` past the entry it answers for and gives
// that entry's dedupe key, nothing once the list is used up. An entry whose "sourceRef" is
// excluded is skipped unless it is a "message_removed" change (a removal always counts), and so
// is an entry without a dedupe key. Run to the end to collect the keys in list order.
std::optional<std::string> collect_followup_dedupe_keys(std::span<const boost::json::value>& changes,
                                                        const std::set<std::string>& excluded_source_refs);

}  // namespace nuvra::domain::execution
