// The small text rules of Inbox tasks that the store and its callers share: kinds, priorities,
// the public status, titles and checklists derived from a body, and optional-text merging.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/inbox/inbox_records.h"
#include "utils/error.h"

namespace nuvra::domain::inbox {

// "scheduled_result", "flow_action", "result" and "review" (trimmed, lower-cased) stay; every
// other value, and none, is "task".
std::string normalize_inbox_task_kind(std::optional<std::string_view> kind);

// The trimmed value, lower-cased (Unicode), or the default when absent or blank: "low", "medium" or
// "high", else "Invalid task priority".
Result<std::string> parse_task_priority(std::optional<std::string_view> priority,
                                        std::string_view default_priority);

// "open" "pending"; "done", "success", "completed" "completed"; "running", "in_progress"
// "running"; "paused", "blocked", "waiting_approval" "paused"; "canceled", "cancelled"
// "cancelled"; everything else "failed".
std::string normalize_run_status_label(std::string_view status);

// The first non-blank line, trimmed and cut to 80 characters; "Chat task" without one.
std::string derive_inbox_task_title(std::string_view content);

// One item per line that starts with a list or box marker, or digits and ". ": ids "check-0"
// on, never done, blank texts dropped, at most 24.
std::vector<InboxChecklistItem> checklist_from_content(std::string_view content);

// The trimmed source does not begin with "companion_".
bool is_not_companion_source(std::string_view source);

// Blank ids get "check-<new uuid>", texts are trimmed, items without text dropped.
std::vector<InboxChecklistItem> clean_checklist(std::vector<InboxChecklistItem> items);

// Absent keeps `current`; a given value is trimmed and a blank one clears it.
std::optional<std::string> merge_optional_text(const std::optional<std::string>& current,
                                               const std::optional<std::string>& given);

}  // namespace nuvra::domain::inbox
