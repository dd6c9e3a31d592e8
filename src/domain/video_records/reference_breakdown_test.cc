// The shots of a reference breakdown and their key frames: every key written, null for a frame
// that could not be taken, and the array forms with all their elements.
#include "domain/video_records/reference_breakdown.h"

#include <limits>

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::domain::video_records {
namespace {

using testing::expect_record_cases;

// The object form may omit optional keys, whereas the array form must fill every position, so a
// missing last null is refused even though the field it stands for is optional.
TEST(ReferenceShotRecords, ReadByTheSharedRules) {
  const std::string frames = R"({"first":"a.png","middle":null,"last":"c.png","strip":"s.png"})";
  expect_record_cases<VideoReferenceShotFrames>({
      {frames, ""},
      {R"({})", ""},
      {R"([null,null,null,null])", ""},
      {R"([null,null,null])",
       "invalid length 3, expected struct VideoReferenceShotFrames with 4 elements"},
      {R"({"first":3})", "invalid type: integer `3`, expected a string"},
  });
  // The `frames` text is spliced in unquoted as a nested object. An integer is accepted for a
  // double, as in "from":0, but null is not.
  expect_record_cases<VideoReferenceShot>({
      {R"({"index":1,"from":0,"to":1.5,"cutIn":"start","frames":)" + frames +
           R"(,"palette":[{"color":"#102030","share":0.5}],"background":null,"motion":null})",
       ""},
      {R"([1,0,1.5,"hard",[null,null,null,null],[],"#000000",null])", ""},
      {R"([1,0,1.5,"hard",[null,null,null,null],[],"#000000"])",
       "invalid length 7, expected struct VideoReferenceShot with 8 elements"},
      {R"({"index":1,"from":0,"to":1,"frames":{},"palette":[]})", "missing field `cutIn`"},
      {R"({"index":-1,"from":0,"to":1,"cutIn":"hard","frames":{},"palette":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"index":1,"from":null,"to":1,"cutIn":"hard","frames":{},"palette":[]})",
       "invalid type: null, expected f64"},
  });
}

// Writing never fails on an infinite time, yet the result cannot be read again because `to` is a
// required number.
TEST(ReferenceShotRecords, WrittenWithEveryKeyAndNonFiniteTimesAsNull) {
  VideoReferenceShot shot;
  shot.index = 2;
  shot.from = 1.0;
  shot.to = std::numeric_limits<double>::infinity();
  shot.cut_in = "dissolve";
  shot.frames.first = "f.png";
  shot.frames.last = "l.png";
  // The text writer keeps the order of the field list, unlike a free value, whose keys are sorted.
  const std::string text = to_json_text(shot);
  EXPECT_EQ(text,
            R"({"index":2,"from":1.0,"to":null,"cutIn":"dissolve","frames":{"first":"f.png",)"
            R"("middle":null,"last":"l.png","strip":null},"palette":[],"background":null,)"
            R"("motion":null})");
  auto back = from_json_text<VideoReferenceShot>(text);
  ASSERT_FALSE(back);
  // Column 31 is the last letter of the null: the index and from members take 22 characters, "to":
  // brings them to 27, and null ends at 31.
  EXPECT_EQ(back.error().text(), "invalid type: null, expected f64 at line 1 column 31");
}

}  // namespace
}  // namespace nuvra::domain::video_records
