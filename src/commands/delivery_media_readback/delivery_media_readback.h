// What a delivered media or subtitle file holds, read back from disk without changing it; every
// problem is a field of the record, never a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace nuvra::commands::delivery_media_readback {

inline constexpr std::uint64_t kSubtitleReadLimit = 8 * 1024 * 1024;

struct DeliveryMediaSubtitleReadback {
  std::uint64_t cues = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::string> problem;
};
NUVRA_RECORD(DeliveryMediaSubtitleReadback, "DeliveryMediaSubtitleReadback",
             field("cues", &T::cues), field("endMs", &T::end_ms), field("problem", &T::problem))

struct DeliveryMediaReadbackResult {
  bool exists = false;
  std::uint64_t bytes = 0;
  std::optional<std::string> container;
  std::optional<std::string> container_problem;
  std::optional<std::uint64_t> duration_ms;
  std::optional<DeliveryMediaSubtitleReadback> subtitles;
};
NUVRA_RECORD(DeliveryMediaReadbackResult, "DeliveryMediaReadbackResult",
             field("exists", &T::exists), field("bytes", &T::bytes),
             field("container", &T::container), field("containerProblem", &T::container_problem),
             field("durationMs", &T::duration_ms), field("subtitles", &T::subtitles))

DeliveryMediaReadbackResult read_back_delivery_media(const std::filesystem::path& path);
// "HH:MM:SS,mmm", "MM:SS.mmm" and their like; none when the text is not a timestamp.
std::optional<std::uint64_t> parse_subtitle_timestamp_ms(std::string_view text);
DeliveryMediaSubtitleReadback read_back_subtitle_text(std::string_view text);

}  // namespace nuvra::commands::delivery_media_readback
