// Render OCR checks over slide pictures, with a stand-in recognition service where the test
// needs recognised text, and through the command as the page calls it.
#include "commands/chat/presentation_ocr.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/computer_use.h"
#include "utils/image_codec/svg_render.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;

// Gives the same completed answer to every call and ignores both arguments, so differences between
// pages in these tests come from the extraction around it and not from the service.
class RecognisingService : public platform::ComputerUseService {
 public:
  std::expected<bj::value, platform::ComputerUseError> call(std::string_view,
                                                            const bj::value&) const override {
    // The size 1280 by 720 and the text "Plan" are the values the assertions below look for.
    return *nuvra::json::parse(
        R"({"status":"completed","engine":"stand-in","imageWidth":1280,"imageHeight":720,)"
        R"("regions":[{"text":"Plan","confidence":0.9,"boundingBox":{"x":1,"y":2,"width":3,"height":4}}]})");
  }
};

class PresentationOcrTest : public testing::CommandTest {};

TEST_F(PresentationOcrTest, RegionLimitsAreClampedAndReportedEvenWithoutSlides) {
  // Each pair is the requested limit and the one in force: 0 and 5 rise to 16, 500 falls to 160,
  // 100 is in range and stays, and an absent limit becomes 96.
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {0u, 16u}, {5u, 16u}, {500u, 160u}, {100u, 100u}, {std::nullopt, 96u}};
  for (const auto& [given, limit] : cases) {
    PresentationRenderOcrQualityInput input;
    input.max_regions_per_slide = given;
    // No service is passed, yet no engine is needed: with an empty slide list the check returns
    // before it picks one.
    auto out = presentation_render_ocr_quality_check(input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->redaction.max_regions_per_slide, limit);
    EXPECT_EQ(out->status, "skipped");
    EXPECT_EQ(out->reason_code, "render_ocr_no_slide_images");
  }
  using Languages = std::vector<std::string>;
  EXPECT_EQ(normalize_recognition_languages(std::nullopt), (Languages{"zh-Hans", "zh-Hant", "en-US"}));
  // A list holding only blanks is not the same as an absent one: it falls back to "en-US" alone.
  EXPECT_EQ(normalize_recognition_languages(Languages{"  ", ""}), (Languages{"en-US"}));
  // Nine entries with one blank: the blank takes no place, so "f" is the sixth kept and "g" and
  // "h" are dropped.
  EXPECT_EQ(normalize_recognition_languages(Languages{"a", " ", "b", "c", "d", "e", "f", "g", "h"}),
            (Languages{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(PresentationOcrTest, AnUnreadableSlideDegradesTheCheckAndNoneReadableSkipsIt) {
  RecognisingService service;
  const auto slide = [&](const char* name) {
    testing::write_file(temp_path() / name, "jpeg bytes");
    return (temp_path() / name).string();
  };
  PresentationRenderOcrQualityInput input;
  // The missing file sits in the middle to show that an unreadable slide keeps its place and its
  // number among the pages.
  input.slide_images = {{1, slide("1.jpg")}, {2, (temp_path() / "gone.png").string()}, {3, slide("3.png")}};
  auto degraded = presentation_render_ocr_quality_check(input, &service);
  ASSERT_TRUE(degraded.has_value()) << degraded.error().text();
  EXPECT_EQ(degraded->status, "degraded");
  // Two of three pages are ready, so the reason stands on the failed page only and the overall one
  // stays empty.
  EXPECT_EQ(degraded->reason_code, std::nullopt);
  ASSERT_EQ(degraded->pages.size(), 3u);
  EXPECT_EQ(degraded->pages[0].status, "completed");
  EXPECT_EQ(degraded->pages[0].image_width, 1280u);
  EXPECT_EQ(degraded->pages[0].regions.at(0).at("text"), "Plan");
  EXPECT_EQ(degraded->pages[1].slide_index, 2u);
  EXPECT_EQ(degraded->pages[1].status, "skipped");  // the extraction skips what it cannot read
  EXPECT_EQ(degraded->pages[1].reason_code, "ocr_image_missing");

  // Neither file was written, so no page is ready and the whole check is skipped, though both
  // pages are still listed.
  input.slide_images = {{1, (temp_path() / "a.png").string()}, {2, (temp_path() / "b.png").string()}};
  auto skipped = presentation_render_ocr_quality_check(input, &service);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->status, "skipped");
  EXPECT_EQ(skipped->reason_code, "render_ocr_unavailable");
  EXPECT_EQ(skipped->message, "Render OCR QA skipped because no slide image could be recognized.");
  EXPECT_EQ(skipped->pages.size(), 2u);
}

TEST_F(PresentationOcrTest, TheCommandsAnswerInTheirRecordOrder) {
  auto out = call("presentation_render_ocr_quality_check", R"({"input":{"slideImages":[]}})");
  ASSERT_TRUE(out.ok) << out.error();
  // Comparing the whole string fixes the order of the fields as well as their values; 96 is the
  // default limit.
  EXPECT_EQ(out.json,
            R"({"schemaVersion":1,"status":"skipped","pages":[],"redaction":{"rawImageReturned":false,)"
            R"("rawImagePersistedByOcr":false,"rawOcrPayloadIncluded":false,"maxRegionsPerSlide":96},)"
            R"("reasonCode":"render_ocr_no_slide_images","message":"Render OCR QA skipped because no )"
            R"(slide images were provided."})");
  auto extract = call("vision_ocr_extract", R"({"input":{"sources":[]}})");
  ASSERT_TRUE(extract.ok) << extract.error();
  EXPECT_NE(extract.json.find(R"("status":"skipped")"), std::string::npos);
}

TEST_F(PresentationOcrTest, TesseractReadsTheTextOfARenderedSlide) {
  // Real pixels are needed here, since no service is passed and the check falls back to the
  // Tesseract engine.
  auto png = image_codec::render_svg_png(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="800" height="200">)"
      R"(<rect width="800" height="200" fill="white"/><text x="40" y="120" font-size="64" )"
      R"(font-family="DejaVu Sans" fill="black">Quarterly Plan</text></svg>)",
      800, 200);
  ASSERT_TRUE(png.has_value()) << png.error().text();
  testing::write_file(temp_path() / "slide.png", *png);
  PresentationRenderOcrQualityInput input;
  // A single slide numbered 7 shows that the index is carried through and not counted from the
  // position in the list.
  input.slide_images = {{7, (temp_path() / "slide.png").string()}};
  input.recognition_languages = std::vector<std::string>{"en-US"};
  auto out = presentation_render_ocr_quality_check(input);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->pages.size(), 1u);
  EXPECT_EQ(out->status, "completed") << out->pages[0].reason_code.value_or("");
  EXPECT_EQ(out->pages[0].slide_index, 7u);
  EXPECT_EQ(out->pages[0].image_width, 800u);
  std::string text;
  // The engine may split the line into several regions, so their texts are joined and only one
  // word is looked for.
  for (const auto& region : out->pages[0].regions) text += std::string(region.at("text").as_string()) + " ";
  EXPECT_NE(text.find("Quarterly"), std::string::npos) << text;
}

}  // namespace
}  // namespace nuvra::commands::chat
