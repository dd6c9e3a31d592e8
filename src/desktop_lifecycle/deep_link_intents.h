// Links that open a view become wake intents: the workspace pages a link may name, the
// personal-agent hand-off identifiers and capture targets a link may carry (all checked, since
// they come from outside), and the pending intent the web interface collects.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/deep_link_url.h"

namespace nuvra::desktop_lifecycle {

// The 31 page names, exact and case-sensitive.
bool is_workspace_page(std::string_view name);

// handoffId, roleId, browserSnapshotId, sendToken: each from its first query pair when not
// empty, at most 128 bytes, of ASCII letters, digits, "-", ".", "_", ":". Nothing when none.
std::optional<boost::json::object> personal_agent_handoff_params(const ParsedUrl& url);

// 1 to 160 characters of ASCII letters, digits, "-", ".", "_", without "..".
bool is_safe_capture_id(std::string_view text);
std::optional<std::string> capture_query_id(const ParsedUrl& url, std::string_view name);
// {"captureTarget": ...} for the notes, images and references pages.
std::optional<boost::json::object> capture_deep_link_payload(std::string_view target,
                                                             const ParsedUrl& url);

// Source "deep-link", focus; "chat" gives the chat target, any other word a workspace page;
// tab, mode and text from the query; the capture, hand-off or media-studio payload.
NuvraWakeIntent wake_intent_from_deep_link(std::string_view target, const ParsedUrl& url);

}  // namespace nuvra::desktop_lifecycle
