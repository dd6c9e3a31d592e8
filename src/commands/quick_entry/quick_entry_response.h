// The one answer of the quick entry commands that act, the result they show in place, and the
// wake intents that tell the desktop where to take the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::quick_entry {

struct QuickEntryInlineResult {
  std::string kind;
  std::optional<std::string> content, artifact_id, preview_url, file_path, run_id, status, title,
      project_id, provider_id;
  // A free value: its objects are written with their keys in ascending order.
  std::optional<boost::json::value> provenance;
  std::vector<std::string> actions;
  friend bool operator==(const QuickEntryInlineResult&, const QuickEntryInlineResult&) = default;
};
NUVRA_RECORD(QuickEntryInlineResult, "QuickEntryInlineResult", field("kind", &T::kind),
             field("content", &T::content), field("artifactId", &T::artifact_id),
             field("previewUrl", &T::preview_url), field("filePath", &T::file_path),
             field("runId", &T::run_id), field("status", &T::status), field("title", &T::title),
             field("projectId", &T::project_id), field("providerId", &T::provider_id),
             field("provenance", &T::provenance), field("actions", &T::actions))

// Every key is written; the records it carries keep their owners' key order, the wake intent is
// written sorted.
struct QuickEntryActionResponse {
  std::string status;
  std::string message;
  std::optional<RawJson> artifact;
  std::optional<RawJson> media_artifact;
  std::optional<QuickEntryInlineResult> inline_result;
  std::optional<OrderedJson> approval;
  std::optional<boost::json::value> wake_intent;
};
NUVRA_RECORD(QuickEntryActionResponse, "QuickEntryActionResponse", field("status", &T::status),
             field("message", &T::message), field("artifact", &T::artifact),
             field("mediaArtifact", &T::media_artifact), field("inlineResult", &T::inline_result),
             field("approval", &T::approval), field("wakeIntent", &T::wake_intent))

// The record's JSON text as the envelope carries it.
template <class Rec>
RawJson raw_record(const Rec& record) {
  return RawJson{to_json_text(record)};
}

// Wake intents of the command handlers; "source" is "quick-entry" in each.
boost::json::value ask_handoff_intent(std::string_view question);
boost::json::value run_confirmation_intent(std::string_view workflow_id,
                                           const std::optional<std::string>& project_id);
boost::json::value run_started_intent(std::string_view run_id, std::string_view workflow_id,
                                      const std::optional<std::string>& project_id);
boost::json::value approval_desktop_intent(std::string_view approval_id);

}  // namespace nuvra::commands::quick_entry
