// One mix input's filters and the ducking decision, from the clip fields alone.
#include "domain/video_records/audio_mix.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nuvra::domain::video_records {
namespace {

// A missing volume counts as audible, and a clip of one millisecond or less does not.
bool audible(const VideoEditorAudioMixClip& clip) {
  return !clip.muted && (!clip.volume || *clip.volume > 0) && clip.duration_seconds > 0.001;
}

double non_negative(std::optional<double> v) { return std::max(v.value_or(0.0), 0.0); }

}  // namespace

// The two roles come from different clips, as a clip has only one. Muted or silent clips are
// passed over, so muting the sole narration makes this false.
bool has_music_and_narration(const VideoEditorAudioMixRequest& request) {
  bool music = false;
  bool narration = false;
  for (const VideoEditorAudioMixClip& clip : request.clips) {
    if (!clip.audio_role || !audible(clip)) continue;
    music = music || *clip.audio_role == "music";
    narration = narration || *clip.audio_role == "narration";
  }
  return music && narration;
}

// The index n names both the input and the output label, so clip 2 reads [2:a] and ends in [a2].
// Filter order matters: trimming resets timestamps to zero and the fades count from there, so the
// delay has to follow them.
std::string audio_clip_filter_chain(const VideoEditorAudioMixClip& clip, std::size_t n) {
  const double start = std::max(clip.source_start_seconds, 0.0);
  const double duration = std::max(clip.duration_seconds, 0.001);
  const double volume = std::clamp(clip.volume.value_or(1.0), 0.0, 2.0);
  const double fade_in = non_negative(clip.fade_in_seconds);
  const double fade_out = non_negative(clip.fade_out_seconds);
  const long long delay_ms = std::llround(std::max(clip.timeline_start_seconds, 0.0) * 1000.0);
  std::vector<std::string> filters;
  filters.push_back(
      fmt::format("[{}:a]atrim=start={:.6f}:duration={:.6f},asetpts=PTS-STARTPTS", n, start,
                  duration));
  filters.push_back("aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo");
  filters.push_back(fmt::format("volume={:.6f}", volume));
  if (fade_in > 0.001) filters.push_back(fmt::format("afade=t=in:st=0:d={:.6f}", fade_in));
  if (fade_out > 0.001) {
    // A 10 second clip with a 2 second fade starts fading at 8. A fade longer than the clip starts
    // at 0.
    filters.push_back(fmt::format("afade=t=out:st={:.6f}:d={:.6f}",
                                  std::max(clip.duration_seconds - fade_out, 0.0), fade_out));
  }
  // One delay per channel, which matches the stereo layout forced above.
  filters.push_back(fmt::format("adelay={}|{}", delay_ms, delay_ms));
  // Pads with silence up to the clip's end on the timeline: start 3 and duration 10 give 13
  // seconds.
  filters.push_back(fmt::format("apad=whole_dur={:.6f}",
                                clip.timeline_start_seconds + clip.duration_seconds));
  return fmt::format("{}[a{}]", fmt::join(filters, ","), n);
}

}  // namespace nuvra::domain::video_records
