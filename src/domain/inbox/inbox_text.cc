// Inbox text rules.
#include "domain/inbox/inbox_text.h"

#include <array>

#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::inbox {

// Folding ASCII letters is enough, since the accepted kinds are plain ASCII.
std::string normalize_inbox_task_kind(std::optional<std::string_view> kind) {
  if (!kind) return "task";
  const std::string k = ascii_lowercase(trim(*kind));
  if (k == "scheduled_result" || k == "flow_action" || k == "result" || k == "review") return k;
  return "task";
}

Result<std::string> parse_task_priority(std::optional<std::string_view> priority,
                                        std::string_view default_priority) {
  std::string_view value = priority ? trim(*priority) : std::string_view();
  // The default goes through the same check below, so a blank priority with the default "urgent"
  // fails.
  if (value.empty()) value = default_priority;
  const std::string p = lowercase_unicode(value);
  if (p == "low" || p == "medium" || p == "high") return p;
  return fail("Invalid task priority");
}

// Takes stored statuses only and must not be applied to its own result: "open" gives "pending",
// and "pending" would then give "failed".
std::string normalize_run_status_label(std::string_view stored) {
  const std::string status = ascii_lowercase(trim(stored));
  if (status == "open") return "pending";
  if (status == "done" || status == "success" || status == "completed") return "completed";
  if (status == "running" || status == "in_progress") return "running";
  if (status == "paused" || status == "blocked" || status == "waiting_approval") return "paused";
  if (status == "canceled" || status == "cancelled") return "cancelled";
  return "failed";
}

std::string derive_inbox_task_title(std::string_view content) {
  std::size_t start = 0;
  // The bound includes size(), where substr still yields an empty view. A last line without a
  // newline sets start to size() + 1, which ends the loop.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = trim(content.substr(start, end - start));
    if (!line.empty()) return std::string(truncate_chars(line, 80));
    start = end + 1;
  }
  return "Chat task";
}

std::vector<InboxChecklistItem> checklist_from_content(std::string_view content) {
  std::vector<InboxChecklistItem> items;
  std::size_t start = 0;
  // The cap counts items kept, not lines read, so plain text between items does not use it up.
  while (start <= content.size() && items.size() < 24) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::optional<std::string_view> item =
        strip_list_marker(trim(content.substr(start, end - start)));
    // Moves on before the checks below, as their continue would otherwise read the same line
    // forever.
    start = end + 1;
    if (!item) continue;
    const std::string_view text = *item;
    if (text.empty()) continue;
    // The size before the push is the next number, so "- a", "plain", "- b" give "check-0" and
    // "check-1" without a gap.
    items.push_back(InboxChecklistItem{
        .id = "check-" + std::to_string(items.size()), .text = std::string(text), .done = false});
  }
  return items;
}

bool is_not_companion_source(std::string_view source) {
  return !trim(source).starts_with("companion_");
}

std::vector<InboxChecklistItem> clean_checklist(std::vector<InboxChecklistItem> items) {
  std::vector<InboxChecklistItem> out;
  out.reserve(items.size());
  for (InboxChecklistItem& item : items) {
    // An own copy, because the trimmed text is a view into item.text, which is assigned below.
    std::string text(trim(item.text));
    if (text.empty()) continue;
    // Ids that are not blank stay as given, even when two items share one.
    if (is_blank(item.id)) item.id = "check-" + new_uuid_v4();
    item.text = std::move(text);
    out.push_back(std::move(item));
  }
  return out;
}

// With "bob" as current, an absent value gives "bob", "  " gives none and " al " gives "al".
std::optional<std::string> merge_optional_text(const std::optional<std::string>& current,
                                               const std::optional<std::string>& given) {
  if (!given) return current;
  const std::string_view value = trim(*given);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace nuvra::domain::inbox
