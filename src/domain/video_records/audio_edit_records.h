// The records the video editor's audio commands cross the invoke boundary with: sound effects
// added, music picked, speech fitted, and a timeline's audio mixed into one file. Unknown keys
// are skipped; the bodies make every check beyond key, type and presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One input of a mix, placed on the timeline and cut from its file.
struct VideoEditorAudioMixClip {
  std::string clip_id;
  std::optional<std::string> asset_id;
  std::string path;
  double timeline_start_seconds = 0;
  double source_start_seconds = 0;
  double duration_seconds = 0;
  std::optional<double> volume;
  bool muted = false;
  std::optional<double> fade_in_seconds;
  std::optional<double> fade_out_seconds;
  std::optional<std::string> audio_role;
  friend bool operator==(const VideoEditorAudioMixClip&, const VideoEditorAudioMixClip&) = default;
};
NUVRA_RECORD(VideoEditorAudioMixClip, "VideoEditorAudioMixClip", field("clipId", &T::clip_id),
             field("assetId", &T::asset_id), field("path", &T::path),
             field("timelineStartSeconds", &T::timeline_start_seconds),
             field("sourceStartSeconds", &T::source_start_seconds),
             field("durationSeconds", &T::duration_seconds), field("volume", &T::volume),
             field("muted", &T::muted).defaulted(), field("fadeInSeconds", &T::fade_in_seconds),
             field("fadeOutSeconds", &T::fade_out_seconds), field("audioRole", &T::audio_role))

struct VideoEditorAudioMixRequest {
  std::string project_id;
  std::optional<std::string> timeline_revision;
  std::optional<std::string> output_path;
  double duration_seconds = 0;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  std::vector<VideoEditorAudioMixClip> clips;
  friend bool operator==(const VideoEditorAudioMixRequest&,
                         const VideoEditorAudioMixRequest&) = default;
};
NUVRA_RECORD(VideoEditorAudioMixRequest, "VideoEditorAudioMixRequest",
             field("projectId", &T::project_id), field("timelineRevision", &T::timeline_revision),
             field("outputPath", &T::output_path), field("durationSeconds", &T::duration_seconds),
             field("sampleRate", &T::sample_rate), field("channels", &T::channels),
             field("clips", &T::clips))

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
