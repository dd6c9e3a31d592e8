// Where the subject of a fetched picture lies, without a model: the border's colour is taken
// as the background and the box holds the rows and columns where enough pixels differ from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::video_editor::web_media {

// Resized with a triangle filter to fit inside 320 x 320, as 8-bit RGB.
image_codec::RgbImage fit_for_subject_detection(const image_codec::RgbaImage& image);

// {"x", "y", "width", "height"} in the original's pixels, or none (unreadable, too small, no
// subject standing out).
std::optional<boost::json::object> detect_subject_in(const image_codec::RgbaImage& image);
std::optional<boost::json::object> detect_web_media_subject(const std::filesystem::path& path);

}  // namespace nuvra::domain::video_editor::web_media
