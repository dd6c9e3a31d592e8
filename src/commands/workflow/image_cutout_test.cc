// The local cut-out on pictures made here: which pixels the edge-connected fill takes, the
// tolerance and mode settings, the workspace file and its record, the copy into a named folder
// that never overwrites, and the fallback rules.
#include "commands/workflow/image_cutout.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pp = page_playtest;

// Dereferences the parse result without a check, so it is meant for the valid literals of these
// tests.
bj::value cut_json(std::string_view text) { return *nuvra::json::parse(text); }

// A 16 x 16 picture: a background that darkens by 3 a column (a slow gradient), a red square
// in the middle, and one red pixel on the border.
pp::RgbaImage picture() {
  // Grey runs from 240 in column 0 to 240 - 45 = 195 in column 15. The whole span of 45 exceeds
  // the default tolerance of 34, while two neighbouring columns differ by 3, so the picture tells
  // a neighbour comparison from one against a single fixed colour.
  pp::RgbaImage img;
  img.width = img.height = 16;
  img.pixels.resize(16 * 16 * 4);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::uint8_t* p = &img.pixels[(y * 16 + x) * 4];
      // Columns and rows 5 to 10 inclusive make 6 x 6 = 36 subject pixels, with background on
      // every side so that none touches the border.
      const bool subject = x >= 5 && x <= 10 && y >= 5 && y <= 10;
      const bool border_red = x == 0 && y == 8;
      const std::uint8_t g = static_cast<std::uint8_t>(240 - 3 * x);
      p[0] = subject || border_red ? 220 : g;
      p[1] = subject || border_red ? 20 : g;
      p[2] = subject || border_red ? 20 : g;
      p[3] = 255;
    }
  return img;
}

class ImageCutout : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    source_ = temp_path() / "in.png";
    nuvra::testing::write_file(
        source_, std::string_view(reinterpret_cast<const char*>(png_.data()), png_.size()));
    node_.id = "cut";
    node_.name = "Cut";
    node_.type = "capability";
  }
  // CutoutRequest holds node and input by reference, so both are kept as members. The slash in
  // "run/1" is deliberate: the record's address must show it as run_1. A project is given and a
  // role is not, to check that an absent role leaves no key.
  Result<bj::value> run(const bj::value& input) {
    input_ = input;
    return run_media_cutout({node_, "run/1", "image.cutout", input_, std::nullopt,
                             std::string("p1"), temp_path() / "ws"});
  }
  // Decodes the file the record points to, so the checks see what was written to disk and not a
  // picture still in memory.
  pp::RgbaImage read_back(const bj::value& record) {
    const std::string bytes =
        nuvra::testing::read_file(std::string(record.at("storage").at("absolutePath").as_string()));
    auto img = pp::decode_checked_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "x");
    EXPECT_TRUE(img);
    return img ? *img : pp::RgbaImage{};
  }
  std::vector<std::uint8_t> png_ = *pp::encode_png(picture());
  fs::path source_;
  domain::workflow::WorkflowNode node_;
  bj::value input_;
};

// Takes the default tolerance and a transparent background. The red border pixel is removed with
// the background although its colour matches the subject, hence 256 - 36 = 220 removed pixels.
TEST_F(ImageCutout, EdgeConnectedFillFollowsNeighbours) {
  auto record = run(bj::object{{"imagePath", source_.string()}});
  ASSERT_TRUE(record) << record.error().text();
  const pp::RgbaImage out = read_back(*record);
  // Four bytes a pixel with alpha last: for (8, 8) the index is (8 * 16 + 8) * 4 + 3 = 547.
  auto alpha = [&](int x, int y) { return out.pixels[(y * 16 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(12, 12), 0);  // inside, reached neighbour by neighbour
  EXPECT_EQ(alpha(15, 15), 0);
  EXPECT_EQ(alpha(8, 8), 255);  // the subject differs by more than the tolerance
  EXPECT_EQ(alpha(0, 8), 0);    // the border is background whatever its colour
  EXPECT_EQ(out.pixels[(8 * 16 + 8) * 4], 220);
  EXPECT_EQ(record->at("metadata").at("removedPixels").to_number<int>(), 256 - 36);
  EXPECT_EQ(record->at("metadata").at("edgeTolerance"), 34);
  EXPECT_EQ(record->at("preview").at("title"), "透明抠图已生成");
  const std::string id(record->at("id").as_string());
  EXPECT_TRUE(id.starts_with("media-cutout-"));
  EXPECT_EQ(record->at("storage").at("uri").as_string(),
            "nuvra://workspace/.nuvra/artifacts/media/run_1/" + id + ".png");
  EXPECT_EQ(record->at("provenance").at("projectId"), "p1");
  EXPECT_FALSE(record->at("provenance").as_object().contains("roleId"));

  // A second cut-out in the same millisecond takes the next free id.
  auto again = run(bj::object{{"imagePath", source_.string()}, {"background", "White_Background"}});
  ASSERT_TRUE(again);
  EXPECT_NE(again->at("id"), record->at("id"));
  const pp::RgbaImage white = read_back(*again);
  // In white mode a removed pixel becomes opaque white, where the first run left it with alpha 0.
  EXPECT_EQ(white.pixels[(15 * 16 + 15) * 4 + 0], 255);
  EXPECT_EQ(white.pixels[(15 * 16 + 15) * 4 + 3], 255);
  EXPECT_EQ(again->at("preview").at("title"), "白底抠图已生成");
}

TEST_F(ImageCutout, Settings) {
  struct Tol {
    // The result is held between 8 and 96: the text "5" is read as a number and raised to 8, and
    // 200 is lowered to 96. 40.9 loses its fraction, "wide" is passed over for the second
    // spelling, and an empty input gives the default.
    std::string input;
    int expected;
  } tolerances[] = {{R"({"edgeTolerance":"5"})", 8},
                    {R"({"edgeTolerance":200})", 96},
                    {R"({"edgeTolerance":40.9})", 40},
                    {R"({"edgeTolerance":"wide","edge_tolerance":12})", 12},
                    {R"({})", 34}};
  for (const Tol& t : tolerances)
    EXPECT_EQ(read_cutout_edge_tolerance(cut_json(t.input)), t.expected) << t.input;
  EXPECT_EQ(read_cutout_background_mode(cut_json(R"({"background":"WHITE-BG"})")), "white");
  // An unknown background name is no error; it falls back to transparent.
  EXPECT_EQ(read_cutout_background_mode(cut_json(R"({"background":"black"})")), "transparent");
  // The adapter in the node's metadata applies while the input names none; an adapter in the input
  // wins over it.
  node_.metadata = cut_json(R"({"adapter":"LOCAL"})");
  EXPECT_TRUE(is_local_cutout_adapter(read_cutout_adapter(node_, bj::object())));
  EXPECT_FALSE(
      is_local_cutout_adapter(read_cutout_adapter(node_, cut_json(R"({"adapter":"ai"})"))));
  // The fallback is allowed unless told otherwise, and either of the two settings alone is enough
  // to forbid it.
  EXPECT_TRUE(cutout_local_fallback_allowed(node_, bj::object()));
  EXPECT_FALSE(cutout_local_fallback_allowed(node_, cut_json(R"({"strictAiCutout":true})")));
  EXPECT_FALSE(cutout_local_fallback_allowed(node_, cut_json(R"({"localFallback":false})")));
  EXPECT_EQ(
      resolve_cutout_source_path(cut_json(R"({"references":[{"x":1},{"uri":"file:///a.png"}]})")),
      "/a.png");
  EXPECT_EQ(resolve_cutout_source_path(cut_json(R"({"references":"a.png"})")), std::nullopt);

  EXPECT_EQ(run(bj::object()).error().text(), "image.cutout 需要 references[0].path 或 imagePath");
  EXPECT_EQ(run(cut_json(R"({"imagePath":"/no/such.png"})")).error().text(),
            "抠图源图片不存在: /no/such.png");
}

TEST_F(ImageCutout, CopiesIntoANamedFolderWithoutOverwriting) {
  const fs::path out = temp_path() / "exports";
  // The space and the slash in the name both become hyphens, so the slash cannot open a subfolder,
  // and .png is added. The second run finds that name taken and writes my-cut-out-1.png.
  const bj::value input = bj::object{{"imagePath", source_.string()},
                                     {"outputDirectory", out.string()},
                                     {"outputFileName", "my cut/out"}};
  auto first = run(input);
  ASSERT_TRUE(first) << first.error().text();
  const bj::value& sync = first->at("metadata").at("outputSync");
  EXPECT_EQ(sync.at("success"), true);
  EXPECT_EQ(sync.at("fileName"), "my-cut-out.png");
  auto second = run(input);
  EXPECT_EQ(second->at("metadata").at("outputSync").at("fileName"), "my-cut-out-1.png");
  EXPECT_TRUE(fs::exists(out / "my-cut-out.png"));

  // A folder that cannot be used does not fail the cut-out: the run succeeds and the error stands
  // in outputSync.
  auto relative = run(bj::object{{"imagePath", source_.string()}, {"outputDirectory", "rel/dir"}});
  ASSERT_TRUE(relative);
  EXPECT_EQ(nuvra::json::write(relative->at("metadata").at("outputSync")),
            R"({"enabled":true,"error":"输出目录必须是绝对路径","success":false})");

  // Annotates a copy. Giving a reason is what sets localFallbackUsed, and the local adapter makes
  // image.cutout the delegated capability although background_remove was requested.
  bj::value record = *first;
  annotate_workflow_cutout(record, "image.background_remove", kLocalCutoutAdapter, "white",
                           std::string("ai failed"));
  EXPECT_EQ(nuvra::json::write(record.at("metadata").at("workflowCutout")),
            R"({"adapter":"nuvra-local-edge-connected-cutout-v1","backgroundMode":"white",)"
            R"("delegatedCapabilityId":"image.cutout","fallbackReason":"ai failed",)"
            R"("localFallbackUsed":true,"requestedCapabilityId":"image.background_remove"})");
}

}  // namespace
}  // namespace nuvra::commands::workflow
