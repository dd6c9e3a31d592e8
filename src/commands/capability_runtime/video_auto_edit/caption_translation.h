// Caption lines translated line for line by the configured text models, in chunks, so every
// translated line keeps the timing of its source line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/capability_runtime/video_auto_edit/plan_output.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

struct VideoCaptionTranslateInput {
  std::vector<std::string> lines;
  std::string target_language;
};
NUVRA_RECORD(VideoCaptionTranslateInput, "VideoCaptionTranslateInput", field("lines", &T::lines),
             field("targetLanguage", &T::target_language))

struct VideoCaptionTranslateResult {
  std::vector<std::string> lines;
  // Provider and model name the one route that translated every chunk; both stay empty for input
  // without lines.
  std::string provider_id;
  std::string model;
  friend bool operator==(const VideoCaptionTranslateResult&,
                         const VideoCaptionTranslateResult&) = default;
};
NUVRA_RECORD(VideoCaptionTranslateResult, "VideoCaptionTranslateResult", field("lines", &T::lines),
             field("providerId", &T::provider_id), field("model", &T::model))

inline constexpr std::size_t kMaxCaptionLines = 600;
// 81 lines make two requests, of 80 lines and of 1.
inline constexpr std::size_t kCaptionChunkLines = 80;

// Case and surrounding spaces do not matter; a code outside the table, such as "zh-hk", gives
// nullopt.
std::optional<std::string> caption_language_name(std::string_view code);
std::string build_caption_translation_prompt(const std::vector<std::string>& lines,
                                             std::string_view language_name);
// An entry is a string or an object with a "text" string. A count other than `expected` is an
// error, since lines pair with their timing by position.
PlanText<std::vector<std::string>> parse_caption_translation_answer(std::string_view answer,
                                                                    std::size_t expected);
// 3 tokens a character plus 512, within 1,024..8,192.
std::uint32_t caption_chunk_token_limit(const std::vector<std::string>& chunk);

// A route that fails on any chunk loses its finished chunks too, and the next route starts again
// from the first line. Once no route is left, the error lists the failure of each.
PlanText<VideoCaptionTranslateResult> translate_video_caption_lines(
    const VideoCaptionTranslateInput& input);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
