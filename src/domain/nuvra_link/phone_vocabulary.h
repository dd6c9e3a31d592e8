// The words the phone is shown: status words and sentences, run previews, the readable text
// of a stored message, one-line excerpts with local paths shortened, and the fixed table of
// runtime adapters.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/nuvra_link/link_messages.h"

namespace nuvra::domain::nuvra_link {

struct RuntimeAdapterRow {
  std::string_view source_id;
  std::string_view adapter_type;
  std::string_view runtime_family;
  std::string_view runtime_backend;
  std::string_view label;
  bool is_default = false;
};
std::span<const RuntimeAdapterRow> runtime_adapter_table();

// Trimmed; blank gives none; "gateway" names "openclaw_gateway".
std::optional<std::string> normalize_adapter_id(std::optional<std::string_view> id);
std::optional<std::string> runtime_label_for(std::optional<std::string_view> id,
                                             std::optional<std::string_view> family,
                                             std::optional<std::string_view> backend);
std::optional<MobileRuntimeAdapterSelection> runtime_adapter_for(
    std::optional<std::string_view> id, std::optional<std::string_view> family,
    std::optional<std::string_view> backend);

// "queued", "running", "needsApproval", "failed" or "completed".
std::string_view phone_run_status(std::string_view stored_status);
// For a thread: approvals first, then its latest run's state, then its own status.
std::string_view thread_phone_status(std::optional<std::string_view> latest_run_state,
                                     bool has_pending_approval, std::string_view thread_status);
std::string run_preview_text(std::string_view run_state,
                             std::optional<std::string_view> error_message);
std::string_view status_sentence(std::string_view phone_status);

void collect_text_fragments(const boost::json::value& value, std::vector<std::string>& out);
// The fragments joined by line breaks, cut at 2000 characters; "Desktop message" when empty.
std::string message_text(const boost::json::value& parts);

// A local path word becomes ".../" and its last segment; other words stay.
std::string shorten_local_path_token(std::string_view word);
// Words joined by single spaces, local paths shortened, cut at `n` characters with "...".
std::string one_line_excerpt(std::string_view text, std::size_t n);
std::string one_line_excerpt_or(std::string_view text, std::string_view fallback);

// A tool-call item's title: the title's one-line excerpt, "Tool call" without a title (or with
// a blank one).
std::string phone_tool_call_title(const std::optional<std::string>& title);
// A tool-call item's summary: "Working" without one; the caller shortens a present one.
std::string phone_tool_call_summary(const std::optional<std::string>& summary);

}  // namespace nuvra::domain::nuvra_link
