// The recognised-text records written into JSON values: key order, the omitted keys of the
// two result forms, a confidence that is not a number, and a written result read back.
#include "domain/computer_use/screen_ocr.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::computer_use {
namespace {

namespace bj = boost::json;

TEST(ScreenOcrTest, RecordsAreWrittenWithTheirKeysInOrder) {
  const OcrTextRegion region{"Save", 0.5f, {10, 20.25, 64, 18}};
  ScreenshotOcrResult ran{.status = "completed", .engine = "macos_vision"};
  ran.regions = {region};
  ran.image_width = 800;
  ran.image_height = 600;
  ran.redaction = {false, false, 32, 160};
  ScreenshotOcrResult skipped{.status = "skipped", .engine = "macos_vision"};
  skipped.error = OcrFailure{"ocr_image_too_large", "too large"};
  skipped.redaction = {false, false, 32, 160};
  ScreenshotOcrResult unavailable{.status = "unavailable", .engine = "macos_vision"};
  unavailable.error = OcrFailure{"ocr_unavailable", "down"};
  OcrTextRegion unsure = region;
  unsure.confidence = std::numeric_limits<float>::quiet_NaN();
  OcrTextRegion endless = region;
  endless.confidence = std::numeric_limits<float>::infinity();

  struct Case {
    std::string name;
    bj::value written;    // the record as a JSON value
    std::string compact;  // the record as text, where the key order shows
    std::string text;
  };
  const std::string box = R"("boundingBox":{"x":10.0,"y":20.25,"width":64.0,"height":18.0}})";
  const std::vector<Case> cases = {
      {"region", to_json_value(region), to_json_text(region), R"({"text":"Save","confidence":0.5,)" + box},
      {"not a number", to_json_value(unsure), to_json_text(unsure), R"({"text":"Save","confidence":null,)" + box},
      {"infinite", to_json_value(endless), to_json_text(endless), R"({"text":"Save","confidence":null,)" + box},
      {"ran", to_json_value(ran), to_json_text(ran),
       R"({"status":"completed","engine":"macos_vision","regions":[{"text":"Save",)"
       R"("confidence":0.5,)" + box + R"(],"imageWidth":800,"imageHeight":600,)"
       R"("redaction":{"rawImageReturned":false,"rawImagePersistedByOcr":false,)"
       R"("maxRegions":32,"maxTextLength":160}})"},
      {"skipped", to_json_value(skipped), to_json_text(skipped),
       R"({"status":"skipped","engine":"macos_vision","regions":[],"error":{"code":)"
       R"("ocr_image_too_large","message":"too large"},"redaction":{"rawImageReturned":false,)"
       R"("rawImagePersistedByOcr":false,"maxRegions":32,"maxTextLength":160}})"},
      {"unavailable", to_json_value(unavailable), to_json_text(unavailable),
       R"({"status":"unavailable","engine":"macos_vision","regions":[],"error":{"code":)"
       R"("ocr_unavailable","message":"down"},"redaction":{"rawImageReturned":false,)"
       R"("rawImagePersistedByOcr":false}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.written, bj::parse(c.text)) << c.name;
    EXPECT_EQ(c.compact, c.text) << c.name;
  }
}

TEST(ScreenOcrTest, AWrittenResultReadsBackTheSame) {
  ScreenshotOcrResult ran{.status = "completed", .engine = "macos_vision"};
  ran.regions = {{"Save", 0.75f, {1, 2, 3, 4}}, {"Cancel", 1.0f, {5.5, 6, 7, 8}}};
  ran.image_width = 1;
  ran.image_height = 4294967295u;
  ran.redaction = {true, false, 0, 160};
  const std::string text = to_json_text(ran);
  auto back = from_json_text<ScreenshotOcrResult>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ran);
  EXPECT_EQ(to_json_text(*back), text);
  // A confidence written as null does not read back into a number.
  EXPECT_FALSE(from_json_text<OcrTextRegion>(
      R"({"text":"a","confidence":null,"boundingBox":{"x":0,"y":0,"width":0,"height":0}})"));
}

}  // namespace
}  // namespace nuvra::domain::computer_use
