// The records the video editor's audio commands cross the invoke boundary with: sound effects
// added, music picked, speech fitted, and the answer of a timeline's audio mixed into one file
// (the mix request is audio_mix.h's). Unknown keys are skipped; the bodies make every check
// beyond key, type and presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/video_records/audio_mix.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

struct AddSfxInput {
  std::string nuvra_project_id;
  std::string video_project_id;
  std::string expected_revision_id;
  std::string expected_content_hash;
  std::vector<std::string> sounds;
  friend bool operator==(const AddSfxInput&, const AddSfxInput&) = default;
};
NUVRA_RECORD(AddSfxInput, "AddSfxInput", field("nuvraProjectId", &T::nuvra_project_id),
             field("videoProjectId", &T::video_project_id),
             field("expectedRevisionId", &T::expected_revision_id),
             field("expectedContentHash", &T::expected_content_hash), field("sounds", &T::sounds))

struct PickMusicInput {
  std::string nuvra_project_id;
  std::string video_project_id;
  std::string expected_revision_id;
  std::string expected_content_hash;
  std::string mood;
  double duration_seconds = 0;
  std::optional<double> bpm;
  friend bool operator==(const PickMusicInput&, const PickMusicInput&) = default;
};
NUVRA_RECORD(PickMusicInput, "PickMusicInput", field("nuvraProjectId", &T::nuvra_project_id),
             field("videoProjectId", &T::video_project_id),
             field("expectedRevisionId", &T::expected_revision_id),
             field("expectedContentHash", &T::expected_content_hash), field("mood", &T::mood),
             field("durationSeconds", &T::duration_seconds), field("bpm", &T::bpm))

struct FitSpeechInput {
  std::string nuvra_project_id;
  std::string video_project_id;
  std::string source_path;
  double speed = 0;
  friend bool operator==(const FitSpeechInput&, const FitSpeechInput&) = default;
};
NUVRA_RECORD(FitSpeechInput, "FitSpeechInput", field("nuvraProjectId", &T::nuvra_project_id),
             field("videoProjectId", &T::video_project_id), field("sourcePath", &T::source_path),
             field("speed", &T::speed))

struct VideoEditorAudioMixResult {
  std::string path;
  double duration_seconds = 0;
  std::uint64_t clip_count = 0;
  std::vector<std::string> diagnostics;
  friend bool operator==(const VideoEditorAudioMixResult&,
                         const VideoEditorAudioMixResult&) = default;
};
NUVRA_RECORD(VideoEditorAudioMixResult, "VideoEditorAudioMixResult", field("path", &T::path),
             field("durationSeconds", &T::duration_seconds), field("clipCount", &T::clip_count),
             field("diagnostics", &T::diagnostics))

}  // namespace nuvra::domain::video_records
