// Cover samples of a transparent frame set: for a few frames spread from the first to the last,
// the frame's time and the share of its thumbnail that is (almost) fully opaque.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

namespace nuvra::commands::video_editor {

inline constexpr std::string_view kCodeComponentCoverSchema = "nuvra.video.code-component.cover.v1";

// [time, coverage] of sample `index` of `count`, each rounded to two decimals (nullopt when not
// finite); nothing when the sampled "%06d.png" frame cannot be read as an image.
std::optional<std::array<std::optional<double>, 2>> scene_cover_frame_sample(
    std::uint64_t index, std::uint64_t count, std::uint64_t frame_count,
    const std::filesystem::path& frames_folder, double fps);

// {schemaVersion, samples} from at most min(frame count, 10) samples; nothing when fps is not
// above 0, there are no frames or no sample could be made.
std::optional<boost::json::value> code_component_cover(const std::filesystem::path& frames_folder,
                                                        double fps, std::uint64_t frame_count);

}  // namespace nuvra::commands::video_editor
