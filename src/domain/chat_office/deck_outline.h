// The slides of a deck as its Markdown outline tells them ("## Slide N" headings, "- " lines):
// numbers, titles and texts, before rendered images are joined to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::chat_office {

struct DeckOutlineSlide {
  std::uint32_t index = 0;
  std::optional<std::string> title;
  std::optional<std::string> text;  // every bullet, the title first, joined by line feeds
  friend bool operator==(const DeckOutlineSlide&, const DeckOutlineSlide&) = default;
};

// The slides in the order of their headings; lines outside a slide are ignored. Never fails.
std::vector<DeckOutlineSlide> parse_deck_outline(std::string_view outline);

}  // namespace nuvra::domain::chat_office
