// The breakdown of a reference video ("breakdown.json"): its probe facts, shots with their
// stills, palettes and motion, the rejected cuts and the notes of the steps that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::video_records {

// The record keeps its schemaVersion as a plain string and the field list sets no check on it, so
// code that must refuse another schema has to compare with this constant itself.
inline constexpr std::string_view kReferenceBreakdownSchema = "nuvra.video.reference-breakdown.v2";

// Each name is optional by itself, so a shot may have some stills and lack others. Reading {}
// gives four empty members, and writing them gives four nulls.
struct VideoReferenceShotFrames {
  std::optional<std::string> first;
  std::optional<std::string> middle;
  std::optional<std::string> last;
  std::optional<std::string> strip;
  friend bool operator==(const VideoReferenceShotFrames&,
                         const VideoReferenceShotFrames&) = default;
};
// The order of the fields is the order of the written keys and also of the elements in the array
// form, so moving or inserting one changes how stored arrays are read.
NUVRA_RECORD(VideoReferenceShotFrames, "VideoReferenceShotFrames", field("first", &T::first),
             field("middle", &T::middle), field("last", &T::last), field("strip", &T::strip))

struct VideoReferenceSwatch {
  std::string color;  // "#rrggbb"
  // A NaN or infinite share is written as null, which a plain double does not read back.
  double share = 0;
  friend bool operator==(const VideoReferenceSwatch&, const VideoReferenceSwatch&) = default;
};
NUVRA_RECORD(VideoReferenceSwatch, "VideoReferenceSwatch", field("color", &T::color),
             field("share", &T::share))

struct VideoReferenceMotion {
  // The defaults describe a shot without movement: still, no pulses, no timings and zero amounts.
  bool still = true;
  std::optional<double> start;
  std::optional<double> settle;
  std::uint32_t pulses = 0;
  std::optional<std::string> ease;
  // The key in the file is "easeError". Keys are spelled out in the field list, so renaming a
  // member leaves stored files readable, while changing the string does not.
  std::optional<double> ease_error;
  double travel = 0;
  double area = 0;
  double intensity = 0;
  friend bool operator==(const VideoReferenceMotion&, const VideoReferenceMotion&) = default;
};
NUVRA_RECORD(VideoReferenceMotion, "VideoReferenceMotion", field("still", &T::still),
             field("start", &T::start), field("settle", &T::settle), field("pulses", &T::pulses),
             field("ease", &T::ease), field("easeError", &T::ease_error),
             field("travel", &T::travel), field("area", &T::area),
             field("intensity", &T::intensity))

struct VideoReferenceShot {
  std::uint64_t index = 0;
  double from = 0;
  double to = 0;
  // The record takes any text here; the listed words are not enforced on reading.
  std::string cut_in;  // "start", "hard" or "dissolve"
  // The object itself is required even when no still exists: it must then be present as {}.
  VideoReferenceShotFrames frames;
  std::vector<VideoReferenceSwatch> palette;
  std::optional<std::string> background;
  // None means that nothing is recorded about motion, which is different from a motion whose
  // `still` is true.
  std::optional<VideoReferenceMotion> motion;
  friend bool operator==(const VideoReferenceShot&, const VideoReferenceShot&) = default;
};
NUVRA_RECORD(VideoReferenceShot, "VideoReferenceShot", field("index", &T::index),
             field("from", &T::from), field("to", &T::to), field("cutIn", &T::cut_in),
             field("frames", &T::frames), field("palette", &T::palette),
             field("background", &T::background), field("motion", &T::motion))

struct VideoReferenceBreakdown {
  std::string schema_version;
  std::string source_path;
  std::optional<std::string> source_url;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Kept as text so that a ratio such as "30000/1001" stays exact. Nothing here checks that it
  // agrees with `fps`.
  std::string frame_rate;
  double fps = 0;
  double duration_seconds = 0;
  std::string frames_dir;
  std::vector<VideoReferenceShot> shots;
  std::vector<double> dropped_cuts;
  std::vector<std::string> diagnostics;
  friend bool operator==(const VideoReferenceBreakdown&, const VideoReferenceBreakdown&) = default;
};
// The object form may leave out sourceUrl, but the array form needs all thirteen elements, with
// null in that place.
NUVRA_RECORD(VideoReferenceBreakdown, "VideoReferenceBreakdown",
             field("schemaVersion", &T::schema_version), field("sourcePath", &T::source_path),
             field("sourceUrl", &T::source_url), field("sha256", &T::sha256),
             field("width", &T::width), field("height", &T::height),
             field("frameRate", &T::frame_rate), field("fps", &T::fps),
             field("durationSeconds", &T::duration_seconds), field("framesDir", &T::frames_dir),
             field("shots", &T::shots), field("droppedCuts", &T::dropped_cuts),
             field("diagnostics", &T::diagnostics))

}  // namespace nuvra::domain::video_records
