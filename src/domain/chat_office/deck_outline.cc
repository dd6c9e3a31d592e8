/*
 * Reads a plain text outline into slides in one pass over its lines. A heading closes the slide
 * being collected and opens the next, bullet lines add to the open slide, and the end of the text
 * closes the last one. Other lines, and bullets before the first heading, are skipped.
 */
#include "domain/chat_office/deck_outline.h"

#include "utils/text.h"

namespace nuvra::domain::chat_office {
namespace {

// The closing space is part of the match. Lines lose trailing white space first, so a heading with
// nothing after it no longer matches and opens no slide.
constexpr std::string_view kHeading = "## Slide ";

struct OpenSlide {
  std::uint32_t index = 0;
  std::optional<std::string> title;
  std::vector<std::string> bullets;
};

DeckOutlineSlide finish_outline_slide(OpenSlide slide) {
  DeckOutlineSlide out{slide.index, std::move(slide.title), std::nullopt};
  // A slide without bullets keeps its text absent rather than empty.
  if (!slide.bullets.empty()) {
    std::string text = slide.bullets.front();
    for (std::size_t i = 1; i < slide.bullets.size(); ++i) text += "\n" + slide.bullets[i];
    out.text = std::move(text);
  }
  return out;
}

// "3", "3:" or "+4" of the heading's first word; none for anything else.
std::optional<std::uint32_t> heading_number(std::string_view rest) {
  rest = trim_start(rest);
  std::size_t end = 0;
  while (end < rest.size()) {
    // Decoding advances a copy, so end stays in front of the white space that stops the scan.
    std::size_t at = end;
    if (is_unicode_white_space(next_utf8_scalar(rest, at))) break;
    end = at;
  }
  std::string_view word = rest.substr(0, end);
  while (word.ends_with(':')) word.remove_suffix(1);
  const auto value = parse_plus_decimal_u64(word);
  // A number too large for 32 bits counts as none, so the caller numbers by position.
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::vector<DeckOutlineSlide> parse_deck_outline(std::string_view outline) {
  std::vector<DeckOutlineSlide> slides;
  std::optional<OpenSlide> current;
  std::size_t start = 0;
  while (start <= outline.size()) {
    const std::size_t feed = outline.find('\n', start);
    std::string_view line =
        trim_end(outline.substr(start, feed == std::string_view::npos ? std::string_view::npos
                                                                       : feed - start));
    // Moved on before any continue below; size() + 1 ends the loop after the last line.
    start = feed == std::string_view::npos ? outline.size() + 1 : feed + 1;
    if (line.size() >= kHeading.size() && line.starts_with(kHeading)) {
      if (current) slides.push_back(finish_outline_slide(std::move(*current)));
      current = OpenSlide{};
      // The previous slide is already stored here, so a second heading without a number gets 1 + 1
      // = 2. Given numbers are kept as they are, even repeated.
      current->index = heading_number(line.substr(kHeading.size()))
                           .value_or(static_cast<std::uint32_t>(slides.size() + 1));
      continue;
    }
    if (current && line.size() >= 2 && line.starts_with("- ")) {
      const std::string_view bullet = trim(line.substr(2));
      if (bullet.empty()) continue;
      // The first bullet serves as the title and also stays the first line of the text.
      if (!current->title) current->title = std::string(bullet);
      current->bullets.emplace_back(bullet);
    }
  }
  if (current) slides.push_back(finish_outline_slide(std::move(*current)));
  return slides;
}

}  // namespace nuvra::domain::chat_office
