// The workspace state of an interactive artifact ("workspace-state.json": local state, user
// preferences, pinned panels, the last 100 interactions), its export, and the capability
// bridge events recorded in the artifact's provenance and manifest metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

struct LiveArtifactWorkspaceState {
  std::int64_t schema_version = 1;
  std::string artifact_id;
  boost::json::value local_state_json;
  boost::json::value user_preferences_json;
  boost::json::value pinned_panels_json;
  boost::json::value interaction_history_json;
  std::string state_path;
  std::string updated_at;
};
NUVRA_RECORD(LiveArtifactWorkspaceState, "LiveArtifactWorkspaceState",
             field("schemaVersion", &T::schema_version), field("artifactId", &T::artifact_id),
             field("localStateJson", &T::local_state_json),
             field("userPreferencesJson", &T::user_preferences_json),
             field("pinnedPanelsJson", &T::pinned_panels_json),
             field("interactionHistoryJson", &T::interaction_history_json),
             field("statePath", &T::state_path), field("updatedAt", &T::updated_at))

struct LiveArtifactWorkspaceStateExport {
  std::string artifact_id;
  std::string export_path;
  std::uint64_t bytes = 0;
  std::string created_at;
};
NUVRA_RECORD(LiveArtifactWorkspaceStateExport, "LiveArtifactWorkspaceStateExport",
             field("artifactId", &T::artifact_id), field("exportPath", &T::export_path),
             field("bytes", &T::bytes), field("createdAt", &T::created_at))

inline constexpr std::size_t kMaxInteractions = 100;
inline constexpr std::size_t kMaxBridgeEvents = 50;

Result<std::optional<LiveArtifactWorkspaceState>> get_live_artifact_workspace_state(
    std::string_view artifact_id);
// Serialised per artifact across threads and processes by a waiting lock of its own, so
// concurrent updates never lose an interaction.
Result<std::optional<LiveArtifactWorkspaceState>> update_live_artifact_workspace_state(
    const LiveArtifactWorkspaceStateUpdateInput& input);
Result<std::optional<LiveArtifactWorkspaceState>> reset_live_artifact_workspace_state(
    std::string_view artifact_id);
Result<std::optional<LiveArtifactWorkspaceStateExport>> export_live_artifact_workspace_state(
    const LiveArtifactWorkspaceStateExportInput& input);

// Appends the event to provenance and manifest metadata (50 newest kept) through the
// revision refresh; concurrent recordings of one artifact wait for each other.
Result<std::optional<LiveArtifactRecord>> record_live_artifact_bridge_event(
    const LiveArtifactRecord& record, const boost::json::value& event);

}  // namespace nuvra::domain::live_artifacts
