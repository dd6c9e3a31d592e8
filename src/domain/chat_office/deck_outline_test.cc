/*
 * Checks which outline lines open a slide, what number each heading gives, and how bullets become
 * a slide's title and text.
 */
#include "domain/chat_office/deck_outline.h"

#include <gtest/gtest.h>

namespace nuvra::domain::chat_office {
namespace {

using Slides = std::vector<DeckOutlineSlide>;

TEST(DeckOutline, HeadingsNumberTheSlidesAndBulletsFillThem) {
  EXPECT_EQ(parse_deck_outline("## Slide 1\n- Intro\n- first point\n\n## Slide 2\n- Plan\r\n"
                               "-   Title  \n\n... (slides truncated)"),
            (Slides{{1, "Intro", "Intro\nfirst point"}, {2, "Plan", "Plan\nTitle"}}));
  // Each heading is parsed after slide 1, so an unusable number shows up as 2: `x`, `-2`, `::` and
  // 99999999999, which exceeds 32 bits, all give it. 0 is taken as written.
  const std::pair<const char*, std::uint32_t> numbers[] = {
      {"## Slide 3:", 3}, {"## Slide +4", 4}, {"## Slide 0", 0},          {"## Slide 7 Intro", 7},
      {"## Slide x", 2},  {"## Slide -2", 2}, {"## Slide 99999999999", 2}, {"## Slide ::", 2},
  };
  for (const auto& [heading, index] : numbers) {
    const Slides slides = parse_deck_outline(std::string("## Slide 1\n\n") + heading);
    ASSERT_EQ(slides.size(), 2u) << heading;
    EXPECT_EQ(slides[1].index, index) << heading;
  }
}

TEST(DeckOutline, LinesThatAreNoHeadingOrBulletAddNothing) {
  EXPECT_TRUE(parse_deck_outline("- before\n## Slide   \n## slide 1\n  ## Slide 2\nplain").empty());
  // The order 5, 2, 2 shows that slides are neither sorted nor merged by number. A bullet of
  // spaces leaves title and text unset, not empty.
  EXPECT_EQ(parse_deck_outline("## Slide 5\n-   \n-word\n  - indented\n## Slide 2\n## Slide 2"),
            (Slides{{5, std::nullopt, std::nullopt}, {2, std::nullopt, std::nullopt},
                    {2, std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace nuvra::domain::chat_office
