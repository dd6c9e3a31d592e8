// The phone's vocabulary.
#include "domain/nuvra_link/phone_vocabulary.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

constexpr std::array<RuntimeAdapterRow, 6> kTable = {{
    {"nuvra_runtime", "nuvra_runtime", "nuvra-runtime", "nuvra_native", "Nuvra Runtime", true},
    {"codex_local", "codex_local", "local", "codex", "Codex", false},
    {"claude_local", "claude_local", "local", "claude", "Claude Code", false},
    {"gemini_local", "gemini_local", "local", "gemini", "Gemini", false},
    {"opencode_local", "opencode_local", "local", "opencode", "OpenCode", false},
    {"openclaw_gateway", "openclaw_gateway", "gateway", "openclaw_gateway", "Desktop default",
     false},
}};

std::optional<std::string_view> present(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

const RuntimeAdapterRow* find_row(std::optional<std::string_view> id,
                                  std::optional<std::string_view> family,
                                  std::optional<std::string_view> backend) {
  std::optional<std::string> normalized = normalize_adapter_id(id);
  const std::string wanted = normalized ? *normalized : std::string(id ? trim(*id) : "");
  const auto f = present(family);
  const auto b = present(backend);
  for (const RuntimeAdapterRow& row : kTable) {
    if (row.source_id == wanted) return &row;
    if (f && b && *f == row.runtime_family && *b == row.runtime_backend) return &row;
  }
  return nullptr;
}

// The first `n` characters and "..." when the text is longer.
std::string cut_with_ellipsis(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  return std::string(truncate_chars(text, n)) + "...";
}

}  // namespace

std::span<const RuntimeAdapterRow> runtime_adapter_table() { return kTable; }

std::optional<std::string> normalize_adapter_id(std::optional<std::string_view> id) {
  auto trimmed = present(id);
  if (!trimmed) return std::nullopt;
  if (*trimmed == "gateway") return std::string("openclaw_gateway");
  return std::string(*trimmed);
}

std::optional<std::string> runtime_label_for(std::optional<std::string_view> id,
                                             std::optional<std::string_view> family,
                                             std::optional<std::string_view> backend) {
  const RuntimeAdapterRow* row = find_row(id, family, backend);
  if (row == nullptr) return std::nullopt;
  return std::string(row->label);
}

std::optional<MobileRuntimeAdapterSelection> runtime_adapter_for(
    std::optional<std::string_view> id, std::optional<std::string_view> family,
    std::optional<std::string_view> backend) {
  const RuntimeAdapterRow* row = find_row(id, family, backend);
  if (row == nullptr) return std::nullopt;
  return MobileRuntimeAdapterSelection{std::string(row->source_id), std::string(row->adapter_type),
                                       std::string(row->runtime_family),
                                       std::string(row->runtime_backend)};
}

std::string_view phone_run_status(std::string_view s) {
  if (s == "queued" || s == "pending") return "queued";
  if (s == "running" || s == "streaming" || s == "in_progress") return "running";
  if (s == "needsApproval" || s == "needs_approval") return "needsApproval";
  if (s == "error" || s == "failed" || s == "cancelled") return "failed";
  return "completed";
}

std::string_view thread_phone_status(std::optional<std::string_view> latest_run_state,
                                     bool has_pending_approval, std::string_view thread_status) {
  if (has_pending_approval) return "needsApproval";
  if (latest_run_state) return phone_run_status(*latest_run_state);
  if (thread_status == "error" || thread_status == "failed") return "failed";
  if (thread_status == "active" || thread_status == "open") return "idle";
  return "completed";
}

std::string run_preview_text(std::string_view run_state,
                             std::optional<std::string_view> error_message) {
  if (error_message && !error_message->empty()) {
    return std::string(truncate_chars(*error_message, 80));
  }
  const std::string_view status = phone_run_status(run_state);
  if (status == "needsApproval") return "Waiting for approval";
  if (status == "running") return "Desktop is processing";
  if (status == "queued") return "Mobile request received; waiting for the desktop";
  if (status == "failed") return "Run did not complete";
  return "Run updated";
}

std::string_view status_sentence(std::string_view status) {
  if (status == "running") return "The desktop is processing.";
  if (status == "queued") return "The mobile request is queued and waiting for the desktop.";
  if (status == "failed") return "The latest run did not complete.";
  if (status == "needsApproval") return "Approval is required.";
  return "Desktop session synced.";
}

void collect_text_fragments(const boost::json::value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    const std::string_view text = trim(value.get_string());
    if (!text.empty()) out.emplace_back(text);
  } else if (value.is_array()) {
    for (const auto& element : value.get_array()) collect_text_fragments(element, out);
  } else if (value.is_object()) {
    const auto& object = value.get_object();
    if (const auto* text = object.if_contains("text"); text && text->is_string()) {
      const std::string_view trimmed = trim(text->get_string());
      if (!trimmed.empty()) {
        out.emplace_back(trimmed);
        return;
      }
    }
    for (const char* key : {"content", "summary", "message"}) {
      if (const auto* member = object.if_contains(key)) collect_text_fragments(*member, out);
    }
  }
}

std::string message_text(const boost::json::value& parts) {
  std::vector<std::string> fragments;
  collect_text_fragments(parts, fragments);
  std::string joined;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += fragments[i];
  }
  std::string text(trim(joined));
  if (text.empty()) return "Desktop message";
  return cut_with_ellipsis(text, 2000);
}

std::string shorten_local_path_token(std::string_view word) {
  const std::string_view middle = trim(word);
  const std::size_t lead = middle.empty() ? word.size() : middle.data() - word.data();
  const std::string_view leading = word.substr(0, lead);
  const std::string_view trailing = word.substr(lead + middle.size());
  // The second and third characters of "C:\..." are ":\"; both are ASCII, so bytes serve.
  const bool drive = middle.size() >= 3 && [&] {
    std::size_t i = 0;
    (void)next_utf8_scalar(middle, i);
    return middle.substr(i, 2) == ":\\";
  }();
  if (!(middle.starts_with('/') || drive)) return std::string(word);
  std::string path(middle);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view last = "path";
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) last = piece;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return fmt::format("{}.../{}{}", leading, last, trailing);
}

std::string one_line_excerpt(std::string_view text, std::size_t n) {
  std::string joined;
  std::size_t i = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += shorten_local_path_token(word);
    word.clear();
  };
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      flush();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  flush();
  return cut_with_ellipsis(joined, n);
}

std::string one_line_excerpt_or(std::string_view text, std::string_view fallback) {
  std::string excerpt = one_line_excerpt(text, 80);
  if (is_blank(excerpt)) return std::string(fallback);
  return excerpt;
}

std::string phone_tool_call_title(const std::optional<std::string>& title) {
  constexpr std::string_view kUntitled = "Tool call";
  return title ? one_line_excerpt_or(*title, kUntitled) : std::string(kUntitled);
}

std::string phone_tool_call_summary(const std::optional<std::string>& summary) {
  return summary ? *summary : std::string("Working");
}

}  // namespace nuvra::domain::nuvra_link
