// Karaoke captions: the spoken word of a caption drawn in its highlight colour, through an ASS
// subtitle document (drawtext cannot colour part of a line) stored by its digest and drawn by
// ffmpeg's "ass" filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/video_editor/render_graph.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

struct KaraokeCaption {
  std::optional<double> font_size, x, y, opacity;
  std::string text;
  std::vector<KaraokeWord> words;
  std::optional<std::string> highlight_color, color, background_color;
};

struct KaraokeCue {
  const KaraokeCaption* caption = nullptr;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  bool highlight = false;
  std::uint64_t highlight_index = 0;
};

std::string alphanumeric_lowercase(std::string_view text);
// The words when they are the caption's text (letters and digits compared, case ignored).
std::optional<std::vector<KaraokeWord>> karaoke_words_for_caption(
    std::string_view text, const std::optional<CaptionAnimation>& animation);
std::vector<std::pair<std::size_t, std::size_t>> karaoke_word_ranges(
    std::string_view text, const std::vector<KaraokeWord>& words);
std::string escape_ass_text(std::string_view text);
std::string ass_timestamp(std::uint64_t frame, double fps);
std::string ass_colour(const std::optional<std::string>& colour, std::string_view fallback);
std::string build_karaoke_ass_document(std::uint32_t width, std::uint32_t height, double fps,
                                       const std::vector<KaraokeCue>& cues);
// Stores the document under the system temporary folder's "nuvra-video-captions" and answers
// the "ass" filter that draws it.
Result<std::string> write_karaoke_ass_filter(std::string_view document);

// The caption of a timeline text layer whose karaoke words match its text, and its cues.
std::optional<KaraokeCaption> karaoke_caption_item(const RenderTimelineTextLayer& layer);
std::vector<KaraokeCue> karaoke_caption_cues(const KaraokeCaption& item,
                                             const RenderTimelineTextLayer& layer);

}  // namespace nuvra::commands::video_editor
