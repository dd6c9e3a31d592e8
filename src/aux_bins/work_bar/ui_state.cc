#include "aux_bins/work_bar/ui_state.h"

#include "utils/text.h"

namespace nuvra::work_bar {

WorkBarUiState default_ui_state() {
  WorkBarUiState s;
  s.bridge_url = "http://127.0.0.1:8787";
  s.bridge_status = "Nuvra bridge ready";
  s.bridge_hint = std::string(kDefaultBridgeHint);
  s.access_summary = "Desktop Control via Nuvra Desktop: unavailable";
  s.suggestions = {
      {"Capture through Nuvra", "Hand off typed, clipboard, browser, or file context.", "Capture"},
      {"Run real work", "Launch a Flow, Capability, or Starter from Desktop.", "Run"},
      {"Review pending actions", "Open approvals before Nuvra writes or publishes.", "Approve"},
      {"Find work status", "Jump to runs, deliverables, failed work, or projects.", "Find"},
  };
  return s;
}

SharedUiState& shared_ui_state() {
  static auto* state = new SharedUiState();
  return *state;
}

std::string status_text_from_error(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return "unknown_error";
  if (t.size() <= 72) return std::string(t);
  std::size_t cut = 72;
  // Back up over continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "...";
}

std::optional<std::string> first_text_field(const boost::json::object& object,
                                            std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const boost::json::value* v = object.if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view t = trim(std::string_view(v->as_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::optional<WorkBarSuggestion> read_suggestion(const boost::json::object& object) {
  auto title = first_text_field(object, {"label", "title", "name"});
  if (!title) return std::nullopt;
  return WorkBarSuggestion{
      *title,
      first_text_field(object, {"detail", "summary", "description"})
          .value_or("Open in Nuvra Desktop"),
      first_text_field(object, {"badge", "kind", "action"}).value_or("Command")};
}

bool suggestion_matches(std::string_view query, const WorkBarSuggestion& suggestion) {
  if (query.empty()) return true;
  const std::string joined =
      ascii_lowercase(suggestion.title + " " + suggestion.detail + " " + suggestion.badge);
  return joined.find(query) != std::string::npos;
}

}  // namespace nuvra::work_bar
