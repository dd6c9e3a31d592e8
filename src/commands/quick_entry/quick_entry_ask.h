// A short model answer to one question typed into the work bar: no tools and no writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/quick_entry/quick_entry_response.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::platform {
struct DesktopObservation;
}

namespace nuvra::commands::quick_entry {

struct QuickEntryAskInput {
  std::string prompt;
  std::optional<std::string> project_id;
  std::optional<boost::json::value> context;
};
NUVRA_RECORD(QuickEntryAskInput, "QuickEntryAskInput", field("prompt", &T::prompt),
             field("projectId", &T::project_id), field("context", &T::context))

struct QuickEntrySelectedFile {
  std::string display_name;
  std::string kind;
  std::uint32_t count = 0;
  std::optional<std::string> redacted_path_hint;
};
NUVRA_RECORD(QuickEntrySelectedFile, "QuickEntrySelectedFile",
             field("displayName", &T::display_name), field("kind", &T::kind),
             field("count", &T::count), field("redactedPathHint", &T::redacted_path_hint))

struct QuickEntryDesktopContext {
  std::uint32_t schema_version = 1;
  std::optional<std::string> foreground_app, foreground_bundle_id, foreground_window_title;
  std::string active_surface;
  std::vector<QuickEntrySelectedFile> selected_files;
  std::optional<std::string> current_project_id;
  std::string captured_at;
  std::string evidence_policy;
};
NUVRA_RECORD(QuickEntryDesktopContext, "QuickEntryDesktopContext",
             field("schemaVersion", &T::schema_version), field("foregroundApp", &T::foreground_app),
             field("foregroundBundleId", &T::foreground_bundle_id),
             field("foregroundWindowTitle", &T::foreground_window_title),
             field("activeSurface", &T::active_surface), field("selectedFiles", &T::selected_files),
             field("currentProjectId", &T::current_project_id),
             field("capturedAt", &T::captured_at), field("evidencePolicy", &T::evidence_policy))

// The observation's foreground, surface, selected files, capture time and evidence policy;
// schema version 1 and no current project.
QuickEntryDesktopContext desktop_context_from_observation(
    const platform::DesktopObservation& observation);
// The foreground of the desktop as the computer-use service observes it; none when it has no
// observation or cannot be asked.
std::optional<QuickEntryDesktopContext> read_desktop_context();

// The lines the model is given, joined by line feeds: the three instructions, the desktop
// section when there is a context, the metadata cut to 1200 characters when it is not null,
// then "User asks:" and the question.
std::string build_quick_entry_ask_prompt(std::string_view question,
                                         const std::optional<QuickEntryDesktopContext>& desktop,
                                         const std::optional<boost::json::value>& metadata);
QuickEntryInlineResult quick_entry_answer_result(std::string answer,
                                                 const std::optional<std::string>& project_id,
                                                 const std::string& provider);

// The model's answer. The model call goes through `complete`; "prompt is required" before it
// for a blank question; a model that is not configured hands the question to the desktop chat.
struct QuickEntryModelAnswer {
  std::string text;
  std::string provider;
};
using QuickEntryTextModel = Result<QuickEntryModelAnswer> (*)(std::string_view prompt);
Result<QuickEntryActionResponse> quick_entry_ask(const QuickEntryAskInput& input,
                                                 QuickEntryTextModel complete);
// The runtime text model over its configured routes.
Result<QuickEntryModelAnswer> complete_with_runtime_text_model(std::string_view prompt);

}  // namespace nuvra::commands::quick_entry
