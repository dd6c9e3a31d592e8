// The timeline of a previs recording and the check a design board's previs production source
// makes of it; the dossier manifest of a run's collected artifacts and its merge rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

struct PrevisRecording {
  std::uint32_t fps = 0;
  std::uint32_t duration_frames = 0;
  std::vector<std::uint32_t> cuts;  // frames where a new shot begins
  friend bool operator==(const PrevisRecording&, const PrevisRecording&) = default;
};
NUVRA_RECORD(PrevisRecording, "PrevisRecording", field("fps", &T::fps),
             field("durationFrames", &T::duration_frames), field("cuts", &T::cuts),
             deny_unknown_fields())

inline constexpr std::string_view kInvalidPrevisTimeline = "Invalid previs recording timeline";

// fps 24, 25 or 30; 1 to 120 * fps frames; at most 16 cuts, strictly increasing, each within
// 1 to durationFrames. Fails with kInvalidPrevisTimeline.
Status check_previs_recording_timeline(const PrevisRecording& recording);

// "artifacts.json" of a run's dossier folder.
struct RunDossierArtifactManifest {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::vector<boost::json::value> artifacts;
  std::string updated_at;
  friend bool operator==(const RunDossierArtifactManifest&,
                         const RunDossierArtifactManifest&) = default;
};
NUVRA_RECORD(RunDossierArtifactManifest, "RunDossierArtifactManifest",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("artifacts", &T::artifacts), field("updatedAt", &T::updated_at))

// The manifest of `run_id` in `folder`; a fresh one (version 1, no artifacts, now) when the
// file is missing, does not read or belongs to another run.
RunDossierArtifactManifest load_run_dossier_manifest(const std::filesystem::path& folder,
                                                     std::string_view run_id);
// An artifact record's `artifactId`: none unless the record is an object and the id a text
// that is not blank.
std::optional<std::string> run_dossier_artifact_id(const boost::json::value& entry);
// The previous entries then `added`, matched by their `artifactId`: a known id replaces its
// entry in place, a new one is appended, an entry without one is dropped; updatedAt now.
void merge_run_dossier_artifacts(RunDossierArtifactManifest& manifest,
                                 const std::vector<boost::json::value>& added);

}  // namespace nuvra::domain::video_records
