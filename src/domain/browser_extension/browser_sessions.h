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
