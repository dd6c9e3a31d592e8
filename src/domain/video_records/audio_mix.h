// The sound of a timeline in seconds as the audio mixes take it, and the two pieces of a mix
// decided clip by clip: whether narration ducks the music, and one input's filter chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::video_records {

struct VideoEditorAudioMixClip {
  std::optional<std::string> audio_role;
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
  friend bool operator==(const VideoEditorAudioMixClip&, const VideoEditorAudioMixClip&) = default;
};
// Every key is written, an absent value as null.
NUVRA_RECORD(VideoEditorAudioMixClip, "VideoEditorAudioMixClip",
             field("audioRole", &T::audio_role), field("clipId", &T::clip_id),
             field("assetId", &T::asset_id), field("path", &T::path),
             field("timelineStartSeconds", &T::timeline_start_seconds),
             field("sourceStartSeconds", &T::source_start_seconds),
             field("durationSeconds", &T::duration_seconds), field("volume", &T::volume),
             field("muted", &T::muted).defaulted(), field("fadeInSeconds", &T::fade_in_seconds),
             field("fadeOutSeconds", &T::fade_out_seconds))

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
             field("projectId", &T::project_id),
             field("timelineRevision", &T::timeline_revision).omit_if_none(),
             field("outputPath", &T::output_path).omit_if_none(),
             field("durationSeconds", &T::duration_seconds),
             field("sampleRate", &T::sample_rate).omit_if_none(),
             field("channels", &T::channels).omit_if_none(), field("clips", &T::clips))

// True when some audible clip has the role "music" and some audible clip the role "narration"
// (exact bytes); audible: not muted, no volume or one above 0, longer than 0.001 s.
bool has_music_and_narration(const VideoEditorAudioMixRequest& request);

// The ffmpeg filters of mix input `n`: trim, format, volume, fades, delay and padding, joined
// by "," and labelled "[a<n>]".
std::string audio_clip_filter_chain(const VideoEditorAudioMixClip& clip, std::size_t n);

}  // namespace nuvra::domain::video_records
