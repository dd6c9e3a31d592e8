// Browser work sessions: a tab the workbench claimed for its work, handed to the user when a
// person must act, resumed and finalized, each step a timeline event. The sessions live in the
// bridge state's "browserSessions"; every change ends the task leases of the tab where the
// automated work must stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct BrowserSessionTimelineEvent {
  std::string event_id;
  std::string event_type;
  std::string status;
  std::string message;
  std::string created_at;
  std::optional<std::uint8_t> risk_level;
  std::optional<std::string> domain;
  std::optional<std::string> url;
  std::vector<std::string> artifact_refs;
  boost::json::value data_json;
  friend bool operator==(const BrowserSessionTimelineEvent&,
                         const BrowserSessionTimelineEvent&) = default;
};
// Five required keys; the rest may be left off, also at the end of the array form.
NUVRA_RECORD(BrowserSessionTimelineEvent, "BrowserSessionTimelineEvent",
             field("eventId", &T::event_id), field("eventType", &T::event_type),
             field("status", &T::status), field("message", &T::message),
             field("createdAt", &T::created_at), field("riskLevel", &T::risk_level).defaulted(),
             field("domain", &T::domain).defaulted(), field("url", &T::url).defaulted(),
             field("artifactRefs", &T::artifact_refs).defaulted(),
             field("dataJson", &T::data_json).defaulted())

struct BrowserWorkSession {
  std::string browser_session_id;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> tab_binding_id;
  std::uint64_t browser_tab_id = 0;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> label;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::optional<std::string> flow_run_id;
  std::string status;
  std::string disposition = "intermediate";
  std::optional<std::int64_t> chrome_tab_group_id;
  std::optional<std::string> chrome_tab_group_title;
  std::optional<BrowserTargetDescriptor> target_descriptor;
  std::optional<std::string> handoff_status;
  std::optional<std::string> handoff_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finalized_at;
  std::vector<BrowserSessionTimelineEvent> timeline;
  friend bool operator==(const BrowserWorkSession&, const BrowserWorkSession&) = default;
};
// Six required keys; in the array form only the tab group, target descriptor, disposition and
// timeline may be missing.
NUVRA_RECORD(BrowserWorkSession, "BrowserWorkSession",
             field("browserSessionId", &T::browser_session_id),
             field("providerSessionId", &T::provider_session_id),
             field("tabBindingId", &T::tab_binding_id), field("browserTabId", &T::browser_tab_id),
             field("url", &T::url), field("title", &T::title), field("label", &T::label),
             field("organizationId", &T::organization_id), field("roleId", &T::role_id),
             field("flowRunId", &T::flow_run_id), field("status", &T::status),
             field("disposition", &T::disposition).defaulted(std::string("intermediate")),
             field("chromeTabGroupId", &T::chrome_tab_group_id).defaulted(),
             field("chromeTabGroupTitle", &T::chrome_tab_group_title).defaulted(),
             field("targetDescriptor", &T::target_descriptor).defaulted(),
             field("handoffStatus", &T::handoff_status),
             field("handoffMessage", &T::handoff_message), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("finalizedAt", &T::finalized_at),
             field("timeline", &T::timeline).defaulted())

// A timeline event made from the caller's data: riskLevel (an integer 0..255), domain and url
// (texts) and the text items of artifactRefs are lifted out of an object.
BrowserSessionTimelineEvent new_session_timeline_event(std::string event_type, std::string status,
                                                       std::string message,
                                                       boost::json::value data);

// Notes a run's outcome on the newest open session holding the tab (or, with no tab, the URL):
// "failed" marks it "error", "running" "running", "completed" "claimed", any other word is kept;
// the event keeps the given word. No match saves the state unchanged.
Status record_session_run_event(std::optional<std::uint64_t> browser_tab_id,
                                const std::optional<std::string>& url, std::string_view status,
                                std::string_view event_type, std::string_view message,
                                const boost::json::value& data);

// The state's sessions; an entry that does not read as a session is skipped.
std::vector<BrowserWorkSession> browser_work_sessions(const ExtensionBridgeState& state);

// Status "claimed" either way. Refreshes the open session of the same tab and provider session,
// or adds a new one (the list
// kept newest updatedAt first, at most 100); the state's target descriptor becomes the
// session's. The tab's task leases are the caller's: claim_browser_tab_for_work_session ends
// their runs first.
Result<BrowserWorkSession> claim_browser_session(BrowserWorkSession claim);
// "requested" and "completed" give "handoff_requested" and "handoff_completed"; any other word
// ("resumed" among them) is the status itself.
Result<BrowserWorkSession> update_browser_session_handoff(std::string_view session_id,
                                                          std::string_view word,
                                                          const std::optional<std::string>& message,
                                                          const boost::json::value& body);
Result<BrowserWorkSession> finalize_browser_session(std::string_view session_id,
                                                    const std::optional<std::string>& message,
                                                    const std::optional<std::string>& disposition);

}  // namespace nuvra::domain::browser_extension
