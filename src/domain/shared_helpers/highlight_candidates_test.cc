// Highlight candidates scored as the planner's cases need: tags in order, the score from them,
// the brief's words, the visual sample and the neighbouring context.
#include "domain/shared_helpers/highlight_candidates.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

using Tags = std::vector<std::string>;

// Scores hand-made segments and compares the tags and the summed points, written out term by term
// so that each rule's share shows. This first case runs without a visual lookup; the second adds a
// brief and a sample.
TEST(HighlightCandidates, TagsAndScores) {
  const std::vector<TranscriptSegment> segments{{"关键是增长 30%!", 17, 0, 12000},
                                                {" ok ", 18, 12000, 14000},
                                                {std::string(200, 'a'), 19, 0, 1}};
  auto first = score_highlight_candidate("clip-3", segments, 0, "", nullptr);
  EXPECT_EQ(first.id, "clip-3:17");
  EXPECT_EQ(first.tags, (Tags{"number", "marker:关键", "marker:增长", "duration-fit", "emphasis"}));
  // The text has 10 characters; then come the number, two markers, the duration of 12000 ms and
  // the exclamation mark.
  EXPECT_NEAR(first.score, 10.0 / 18 + 3 + 2 + 2 + 1.5 + 1, 1e-9);
  EXPECT_EQ(first.previous_context, "关键是增长 30%!");
  EXPECT_EQ(first.next_context, "ok");

  auto plain = score_highlight_candidate("clip-3", segments, 1, "", nullptr);
  // At 2000 ms the segment is too short for the duration tag, and no other rule matches.
  EXPECT_EQ(plain.tags, Tags{"density"});
  EXPECT_NEAR(plain.score, 2.0 / 18, 1e-9);
  EXPECT_EQ(plain.text, "ok");

  auto long_one = score_highlight_candidate("c", segments, 2, "", nullptr);
  // 200 characters are capped at 180, and 180 / 18 is 10.
  EXPECT_NEAR(long_one.score, 10, 1e-9);
  EXPECT_FALSE(long_one.next_context);
  EXPECT_EQ(long_one.previous_context, "ok");
  EXPECT_EQ(long_one.title.size(), 18u);
}

TEST(HighlightCandidates, BriefAndVisual) {
  const std::vector<TranscriptSegment> segments{{"Our Pricing story", 0, 1000, 2000}};
  auto c = score_highlight_candidate("s", segments, 0, "Pricing launch", [](double seconds) {
    EXPECT_DOUBLE_EQ(seconds, 1.0);
    return VisualSample{0.8, true, {}};
  });
  EXPECT_EQ(c.tags, (Tags{"prompt:pricing", "visual:0.8", "visual-warning"}));
  // 17 characters, 4 for "pricing", 5 * 0.8 for the sample, less 1.25 for the warning; "launch" is
  // not in the text.
  EXPECT_NEAR(c.score, 17.0 / 18 + 4 + 4 - 1.25, 1e-9);
  EXPECT_DOUBLE_EQ(c.visual_score, 0.8);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
