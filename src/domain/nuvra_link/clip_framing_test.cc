// Clip framing: the tags and score of the faces of a moment, and the candidate a segment gets.
#include "domain/nuvra_link/clip_framing.h"

#include <gtest/gtest.h>

namespace nuvra::domain::nuvra_link {
namespace {

using Tags = std::vector<std::string>;

TEST(ClipFramingTest, FacesScoreAndTags) {
  struct Case {
    std::vector<FaceDetection> faces;
    std::optional<std::string> speaker;
    double score;
    Tags tags, warnings;
  };
  const Case cases[] = {
      {{}, "a", 0, {"no-face-detected"}, {}},
      {{{120, 90}, {120, 90}}, std::nullopt, 0.12, {"face-detected", "two-shot"}, {}},
      {{{90, 90}}, "s1", 0.04, {"face-detected", "single-speaker-face", "speaker-s1"},
       {"small-face-cue"}},
      {{{-200, 200}, {50, 50}, {100, 100}}, std::nullopt, 0.12, {"face-detected", "multi-face"},
       {}},
  };
  for (const Case& c : cases) {
    Tags tags{"earlier"}, warnings;
    EXPECT_EQ(face_framing_score(c.faces, c.speaker, tags, warnings), c.score);
    Tags expected{"earlier"};
    expected.insert(expected.end(), c.tags.begin(), c.tags.end());
    EXPECT_EQ(tags, expected) << "tags are appended";
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ClipFramingTest, TheCandidateOfASegment) {
  EXPECT_EQ(pick_clip_candidate({}, {0, 3}), std::nullopt);
  const ClipCandidate with_faces{1, 0.6, true}, plain{2, 0.7, false};
  EXPECT_EQ(pick_clip_candidate({with_faces, plain}, {0, 3}), 0u);
  // A tie goes to the later one; the window's ends count as inside.
  const ClipCandidate a{0, 0.5, false}, b{3, 0.5, false};
  EXPECT_EQ(pick_clip_candidate({a, b}, {0, 3}), 1u);
  // Nothing inside: the nearest to the start, the first of equals.
  const ClipCandidate at4{4, 0.9, true}, at9{9, 0.1, false}, at14{14, 0.1, false};
  EXPECT_EQ(pick_clip_candidate({at4, at9}, {10, 12}), 1u);
  EXPECT_EQ(pick_clip_candidate({at9, ClipCandidate{11 + 0, 0.2, false}}, {20, 21}), 1u);
  EXPECT_EQ(pick_clip_candidate({ClipCandidate{8, 0.3, false}, at14}, {11, 12}), 0u);
  EXPECT_EQ(pick_clip_candidate({at14, ClipCandidate{8, 0.3, false}}, {11, 12}), 0u);
  EXPECT_EQ(pick_clip_candidate({at4}, {10, 12}), 0u);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
