// Reference tokens in prompts: the ways users point at their first reference picture or video
// ("@image1", "<Picture 1>", "参考视频 1", ...) rewritten to the one token a workflow reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace nuvra::commands::capability_runtime::comfyui {

// Compiled once per process. White space between the words and the number is any Unicode
// white space (an ideographic space in a Chinese prompt included), not only ASCII.
const re2::RE2& image_reference_token_pattern();
const re2::RE2& video_reference_token_pattern();

// The canonical token for a match whose number text is exactly "1"; the match unchanged
// otherwise. `first` is group 1, `second` group 2 (absent when it took no part).
std::string first_reference_token_replacement(std::string_view whole,
                                              std::optional<std::string_view> first,
                                              std::optional<std::string_view> second,
                                              std::string_view canonical);
std::string rewrite_first_reference_tokens(std::string_view prompt, const re2::RE2& pattern,
                                           std::string_view canonical);

}  // namespace nuvra::commands::capability_runtime::comfyui
