// What the panel shows, shared between the window thread and the background threads under one
// lock; the suggestion rows with their JSON reader and filter; failure texts cut for the screen.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace nuvra::work_bar {

struct WorkBarSuggestion {
  std::string title;
  std::string detail;
  std::string badge;
  friend bool operator==(const WorkBarSuggestion&, const WorkBarSuggestion&) = default;
};

// The card a quick-entry answer leaves on the panel.
struct QuickEntryResult {
  std::string kind;
  std::string title;
  std::string summary;
  std::string detail;
  std::string actions;
  std::optional<std::string> image_path;
  friend bool operator==(const QuickEntryResult&, const QuickEntryResult&) = default;
};

// The dot before the status line: green only while the bridge answers this bar.
enum class BridgeDot { kReady, kWaiting, kDown };

struct WorkBarUiState {
  std::string bridge_url;
  std::string input;
  // Ctrl+A selected the whole line: the next character, paste or Backspace replaces it.
  bool input_selected = false;
  std::string bridge_status;
  BridgeDot bridge_dot = BridgeDot::kReady;
  // Beside the status line: what the user can do in the state it names.
  std::string bridge_hint;
  std::string access_summary;
  std::vector<WorkBarSuggestion> suggestions;
  std::optional<std::string> notice;
  std::optional<QuickEntryResult> result;
};

inline constexpr std::string_view kDefaultBridgeHint = "You can keep typing while Nuvra prepares";

WorkBarUiState default_ui_state();

// The one lock of the work bar. Nobody holds it across I/O or painting.
struct SharedUiState {
  std::mutex mutex;
  WorkBarUiState state = default_ui_state();
};
SharedUiState& shared_ui_state();

// Trimmed; "unknown_error" when blank; longer than 72 bytes: cut on a character boundary + "...".
std::string status_text_from_error(std::string_view text);

// The first of `keys` that holds a string decides: its trimmed text, none when blank.
std::optional<std::string> first_text_field(const boost::json::object& object,
                                            std::initializer_list<std::string_view> keys);
std::optional<WorkBarSuggestion> read_suggestion(const boost::json::object& object);
// `query` is already lower case; an empty one matches everything.
bool suggestion_matches(std::string_view query, const WorkBarSuggestion& suggestion);

}  // namespace nuvra::work_bar
