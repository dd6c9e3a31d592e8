// The pictures and colours of one shot of a reference breakdown: three stills, a strip of
// seven frames across the opening cut, the dominant colours and the background colour.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/video_editor/reference_breakdown/reference_frames.h"
#include "domain/video_records/reference_breakdown.h"

namespace nuvra::commands::video_editor::reference_breakdown {

using domain::video_records::VideoReferenceSwatch;

struct ShotInputs {
  fs::path video;
  std::size_t index = 0;
  double from = 0;
  double to = 0;
  std::string cut_in;
  double fps = 0;
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  fs::path cache_dir;
};

// "shot-<index, two digits at least>-<name>.jpg" in the cache folder.
fs::path shot_image_path(const ShotInputs& shot, std::string_view name);

// The time of the "first", "middle" or "last" still, within the video.
double shot_frame_time(const ShotInputs& shot, std::string_view name);

std::optional<std::string> extract_shot_frame(const ShotInputs& shot, std::string_view name,
                                              std::vector<std::string>& diagnostics);

// The strip frame height for the video's shape: even, at least 2.
std::uint32_t strip_frame_height(std::uint32_t width, std::uint32_t height);

std::optional<std::string> make_shot_strip(const ShotInputs& shot,
                                           std::vector<std::string>& diagnostics);

std::string colour_hex(double red, double green, double blue);
// The mean of summed channels as "#rrggbb" (each mean the whole part of sum over count, held
// to 0..255); "none" when no pixel was counted.
std::string mean_colour_text(std::uint64_t red, std::uint64_t green, std::uint64_t blue,
                             std::uint64_t count);

struct ShotColours {
  std::vector<VideoReferenceSwatch> palette;
  std::optional<std::string> background;
};

// Palette and background of one 48 x 27 rgb24 frame.
ShotColours colours_of_frame(std::string_view rgb);

Result<ShotColours> sample_shot_colours(const ShotInputs& shot);

}  // namespace nuvra::commands::video_editor::reference_breakdown
