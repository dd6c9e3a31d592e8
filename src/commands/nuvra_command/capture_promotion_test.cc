// A window capture promoted into a live artifact: the checks in their order, each with its code,
// and the one file written on success.
#include "commands/nuvra_command/capture_promotion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "domain/live_artifacts/store.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::nuvra_command {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace la = domain::live_artifacts;

std::string png(std::uint32_t w, std::uint32_t h) {
  image_codec::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 90)};
  auto bytes = image_codec::encode_png(image);
  return std::string(bytes->begin(), bytes->end());
}

class CapturePromotionTest : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    DefaultProjectDbTest::SetUp();
    root_ = temp_path() / "evidence";
    fs::create_directories(root_ / "session-1");
    la::LiveArtifactCreateInput input;
    input.artifact_id = "shots";
    input.kind = "live_document";
    input.title = "Shots";
    input.document_format = "html_template_v1";
    input.project_id = project_;
    auto created = la::create_live_artifact(input);
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(created->manifest_path);
    folder_ = fs::path(*created->manifest_path).parent_path();
  }
  void evidence(const std::string& id, bj::value doc, const std::string& sub = "session-1") {
    fs::create_directories(root_ / sub);
    std::ofstream(root_ / sub / (id + ".json")) << bj::serialize(doc);
  }
  static bj::value screenshot(const std::string& bytes, std::string mime = "image/png") {
    return bj::object{{"capabilityId", "computer.window.screenshot"},
                      {"kind", "screenshot"},
                      {"payload", bj::object{{"mimeType", mime}, {"data", base64_encode(bytes)}}}};
  }
  Result<ComputerUseCapturePromotionResult> promote(const std::string& id,
                                                    std::string artifact = "shots",
                                                    std::optional<std::string> project = {}) {
    return promote_capture_evidence(root_, {id, std::move(artifact), project.value_or(project_)});
  }
  std::size_t pictures() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder_)) {
      n += e.path().filename().string().starts_with("window-capture-") ? 1 : 0;
    }
    return n;
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(CapturePromotionTest, AScreenshotBecomesAFileOfTheArtifact) {
  const std::string bytes = png(8192, 1);
  evidence("evidence-1", screenshot(bytes));
  auto promoted = promote("evidence-1");
  ASSERT_TRUE(promoted) << promoted.error().text();
  EXPECT_EQ(fs::path(promoted->path).parent_path(), fs::canonical(folder_));
  EXPECT_TRUE(fs::path(promoted->path).filename().string().starts_with("window-capture-"));
  EXPECT_EQ(promoted->digest, "sha256:" + sha256_hex_of_bytes(bytes));
  EXPECT_EQ(promoted->width, 8192u);
  EXPECT_EQ(promoted->height, 1u);
  EXPECT_EQ(promoted->byte_length, bytes.size());
  std::ifstream in(promoted->path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  // A second promotion writes a file of its own; the evidence stays.
  ASSERT_TRUE(promote("evidence-1"));
  EXPECT_EQ(pictures(), 2u);
  EXPECT_TRUE(fs::exists(root_ / "session-1" / "evidence-1.json"));
}

TEST_F(CapturePromotionTest, EachRefusalHasItsCodeAndWritesNothing) {
  const std::string ok_png = png(4, 4);
  bj::value spaced = screenshot(ok_png);
  spaced.as_object()["capabilityId"] = "computer.window.screenshot ";
  std::string unpadded = base64_encode(png(3, 3));
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, base64_encode(png(3, 3))) << "the fixture needs padding to drop";
  bj::value no_padding = screenshot("");
  no_padding.at("payload").as_object()["data"] = unpadded;
  const std::string jpeg = [] {
    image_codec::RgbImage rgb{2, 2, std::vector<std::uint8_t>(12, 50)};
    return *image_codec::encode_jpeg_rgb(rgb, 80);
  }();
  evidence("evidence-spaced", spaced);
  evidence("evidence-nopad", no_padding);
  evidence("evidence-jpeg", screenshot(jpeg));
  evidence("evidence-wide", screenshot(png(8193, 1)));
  evidence("evidence-text", screenshot(ok_png, "image/jpeg"));
  evidence("evidence-good", screenshot(ok_png));
  std::ofstream(root_ / "evidence-top.json") << bj::serialize(screenshot(ok_png));
  fs::create_directories(root_ / "broken");
  std::ofstream(root_ / "broken" / "evidence-broken.json") << "{not json";

  auto other = la::LiveArtifactCreateInput{};
  other.artifact_id = "elsewhere";
  other.kind = "live_document";
  other.title = "Other";
  other.document_format = "html_template_v1";
  ASSERT_TRUE(la::create_live_artifact(other));
  auto archived = la::LiveArtifactCreateInput{};
  archived.artifact_id = "old";
  archived.kind = "live_document";
  archived.title = "Old";
  archived.document_format = "html_template_v1";
  archived.project_id = project_;
  ASSERT_TRUE(la::create_live_artifact(archived));
  ASSERT_TRUE(la::archive_live_artifact("old"));

  struct Case {
    std::string id;
    std::string artifact;
    std::optional<std::string> project;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"evidence-", "shots", {}, "computer_capture_evidence_missing"},
      {"evidence-a/b", "shots", {}, "computer_capture_evidence_id_invalid"},
      {"evidence-a..b", "shots", {}, "computer_capture_evidence_id_invalid"},
      {"evidence-" + std::string(392, 'x'), "shots", {}, "computer_capture_evidence_id_invalid"},
      {"evidence-é", "shots", {}, "computer_capture_evidence_id_invalid"},
      {"evidence-top", "shots", {}, "computer_capture_evidence_missing"},
      {"evidence-broken", "shots", {}, "computer_capture_evidence_invalid"},
      {"evidence-spaced", "shots", {}, "computer_capture_evidence_not_screenshot"},
      {"evidence-nopad", "shots", {}, "computer_capture_evidence_invalid"},
      {"evidence-text", "shots", {}, "computer_capture_evidence_invalid"},
      {"evidence-jpeg", "shots", {}, "computer_capture_image_invalid"},
      {"evidence-wide", "shots", {}, "computer_capture_dimensions_invalid"},
      {"evidence-good", "missing", {}, "computer_capture_artifact_missing"},
      {"evidence-good", "elsewhere", {}, "computer_capture_project_mismatch"},
      {"evidence-good", "old", {}, "computer_capture_project_mismatch"},
      {"evidence-good", "shots", std::string(""), "computer_capture_project_mismatch"},
  };
  for (const Case& c : cases) {
    auto refused = promote(c.id, c.artifact, c.project);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().text(), c.error) << c.id.substr(0, 20) << " " << c.artifact;
  }
  EXPECT_EQ(pictures(), 0u);
}

}  // namespace
}  // namespace nuvra::commands::nuvra_command
