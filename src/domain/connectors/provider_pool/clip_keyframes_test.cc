// The keyframe reader's tolerance: wrong types and missing members are absent, never errors.
#include "domain/connectors/provider_pool/clip_keyframes.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

ClipTransformKeyframe read_keyframe(std::string_view text) {
  return read_clip_transform_keyframe(*json::parse(text));
}

TEST(ClipKeyframes, TolerantReads) {
  ClipTransformKeyframe plain;
  plain.frame = 12;
  plain.x = 0.5;
  EXPECT_EQ(read_keyframe(R"({"frame":12,"x":0.5})"), plain);
  for (std::string_view frame : {R"({"frame":-3})", R"({"frame":2.5})", R"({"frame":"12"})", "7"}) {
    EXPECT_EQ(read_keyframe(frame), ClipTransformKeyframe{}) << frame;
  }
  const ClipTransformKeyframe k =
      read_keyframe(R"({"fit":"  cover ","easing":"","x":1,"crop":{"left":0.1,"right":"x"}})");
  EXPECT_EQ(k.fit, "cover");
  EXPECT_EQ(k.easing, "");
  EXPECT_EQ(k.x, 1.0);
  EXPECT_EQ(k.crop_left, 0.1);
  EXPECT_FALSE(k.crop_right);
  EXPECT_FALSE(read_keyframe(R"({"fit":"   ","crop":5})").fit);
  EXPECT_FALSE(read_keyframe(R"({"crop":5})").crop_left);
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
