// The speaker focus effect of a vertical short: shot by shot, a 9:16 crop that follows the
// active speaker, or the whole frame fitted over a blurred copy where no good face is there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

// Carried across the shots and frames of one clip, in time order.
struct FramingState {
  bool has_previous_focus = false;
  double previous_focus_x = 0;
  std::optional<std::string> tracked_face_id;
  std::uint32_t continuity_hits = 0;
  std::uint32_t cue_matches = 0;
  std::uint32_t low_quality_fallbacks = 0;
  std::uint32_t stage_redetections = 0;
};

// What one frame (or a shot standing in for one) says about the speaker.
struct FrameCues {
  std::vector<boost::json::value> faces;
  double face_count = 0;
  std::optional<std::string> speaker_hint;
  std::optional<std::string> active_track_id;
  std::optional<std::string> active_speaker_id;
  std::optional<double> cue_confidence;
  std::vector<std::string> tags;
  std::vector<std::string> warnings;
};

struct FrameGeometry {
  double width = 1920;
  double height = 1080;
  double crop_width = 608;
  double max_crop_x = 1312;
};

// None when the effect is off or no asset has the id.
std::optional<boost::json::value> build_speaker_focus_effect(
    const std::vector<boost::json::value>& assets, std::string_view asset_id, double clip_start_ms,
    double clip_end_ms, std::int64_t source_in_frame, std::int64_t duration_frames, bool enabled);

std::optional<boost::json::value> frame_framing_decision(const FrameCues& cues,
                                                         std::int64_t time_ms,
                                                         const FrameGeometry& geometry,
                                                         bool single_speaker_long_form,
                                                         FramingState& state);

double face_area_score(const boost::json::value& face, double width, double height);
double plain_face_score(const boost::json::value& face, double width, double height,
                        const FramingState& state);
double speaker_face_score(const boost::json::value& face, double width, double height,
                          const FrameCues& cues, const FramingState& state);

bool is_low_quality_face(const boost::json::value& face, double width, double height,
                         const std::vector<std::string>& warnings);
// The speaker of the asset's audio segment that holds the time, if any.
std::optional<std::string> audio_speaker_at(const boost::json::value& asset, double time_ms);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
