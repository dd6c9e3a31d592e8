// A rendered page measured against a reference picture: where the main subject sits, how dark
// each is, the mean colour of nine regions and how well the subjects' outlines overlap; the
// rendered copy and a side-by-side picture are saved in the session's chat folder, at most 40
// comparisons a run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/page_playtest/image_intake.h"
#include "invoke/command_family.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::visual_compare {

using page_playtest::RgbaImage;

inline constexpr std::uint32_t kMaxComparisonsPerRun = 40;
inline constexpr std::uint64_t kMaxCompareFileBytes = 26'214'400;

struct VisualCompareInput {
  std::string session_id;
  std::string run_id;
  std::string reference_path;
  std::optional<std::string> render_path;
  std::optional<std::string> render_data_url;
};
NUVRA_RECORD(VisualCompareInput, "VisualCompareInput", field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("referencePath", &T::reference_path),
             field("renderPath", &T::render_path), field("renderDataUrl", &T::render_data_url))

struct SubjectBox {
  double x = 0, y = 0, width = 0, height = 0, aspect = 0;
};
NUVRA_RECORD(SubjectBox, "SubjectBox", field("x", &T::x), field("y", &T::y),
             field("width", &T::width), field("height", &T::height), field("aspect", &T::aspect))

struct ImageLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<SubjectBox> subject;
  double dark_share = 0;
  std::vector<std::string> regions;
  // Kept for the comparison only: 48 x 48 mask samples of the subject.
  std::vector<bool> outline;
};
NUVRA_RECORD(ImageLayout, "ImageLayout", field("width", &T::width), field("height", &T::height),
             field("subject", &T::subject), field("darkShare", &T::dark_share),
             field("regions", &T::regions))

struct LayoutDifference {
  std::optional<double> aspect_ratio;
  std::optional<double> outline_overlap;
  std::optional<double> dark_share_ratio;
  std::vector<double> region_colour_distance;
};
NUVRA_RECORD(LayoutDifference, "LayoutDifference", field("aspectRatio", &T::aspect_ratio),
             field("outlineOverlap", &T::outline_overlap),
             field("darkShareRatio", &T::dark_share_ratio),
             field("regionColourDistance", &T::region_colour_distance))

struct VisualCompareResult {
  ImageLayout reference;
  ImageLayout render;
  LayoutDifference difference;
  std::string side_by_side_path;
  std::string render_path;
  std::uint32_t comparison = 0;
};
NUVRA_RECORD(VisualCompareResult, "VisualCompareResult", field("reference", &T::reference),
             field("render", &T::render), field("difference", &T::difference),
             field("sideBySidePath", &T::side_by_side_path), field("renderPath", &T::render_path),
             field("comparison", &T::comparison))

// Multiplied by 10^digits, rounded half away from zero, divided back.
double round_to(double value, int digits);

// Scaled into the box keeping its proportions (enlarged too), triangle-filtered.
RgbaImage fit_into(const RgbaImage& image, std::uint32_t box_width, std::uint32_t box_height);
RgbaImage compose_side_by_side(const RgbaImage& reference, const RgbaImage& render);
ImageLayout measure_image_layout(const RgbaImage& image);
LayoutDifference compare_layouts(const ImageLayout& reference, const ImageLayout& render);

// The bytes of a PNG, JPEG or WebP file inside one of the roots (tried in order).
Result<std::vector<std::uint8_t>> read_compare_image_file(
    std::string_view path, const std::vector<std::filesystem::path>& roots);
std::uint32_t count_saved_comparisons(const std::filesystem::path& folder);

Result<VisualCompareResult> run_visual_compare(const VisualCompareInput& input);

// visual_compare_measure ("input"), on the blocking pool as "visual_compare.measure".
invoke::CommandFamily visual_compare_command_family();

}  // namespace nuvra::commands::visual_compare
