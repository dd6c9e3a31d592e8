// Image source checks against jobs in app.db, and the composed image prompt.
#include "commands/capability_runtime/media_source_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
using config::GenerateMediaArtifactInput;
using config::MediaInputAsset;

// Fixture and tests for the image source checks, run against a real file and jobs stored in the
// test database. The helpers build a job, an asset and a request that pass together, and a case
// then changes one detail, so the message it gets can be traced to that detail. Refusals are
// compared by their full text, which also shows which check came first. The prompt tests at the
// end need no fixture.
class ImageSourceChecks : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    DefaultProjectDbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this line the
    // setup would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    picture_ = temp_path() / "pics" / "a.png";
    fs::create_directories(picture_.parent_path());
    // The content is irrelevant, but the file must exist because the checks resolve its path on
    // disk. The temporary stream closes at the end of the statement.
    std::ofstream(picture_) << "png";
  }
  wc::MediaJobRecord job(std::string id, std::string status = "ready") const {
    wc::MediaJobRecord j;
    j.id = std::move(id);
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = std::move(status);
    j.project_id = project_;
    j.artifact_id = "media-1";
    j.storage = bj::object{{"absolutePath", picture_.string()}};
    return j;
  }
  MediaInputAsset asset(std::optional<std::string> path) const {
    return MediaInputAsset{.kind = "image", .role = "reference_image", .path = std::move(path)};
  }
  // Selects the fixture's picture as the one reference path, so an asset with any other path
  // string fails the selection check.
  GenerateMediaArtifactInput request(std::vector<MediaInputAsset> assets) const {
    GenerateMediaArtifactInput in;
    in.capability_id = "image.generate";
    in.prompt = "p";
    in.project_id = project_;
    in.reference_image_paths = std::vector<std::string>{picture_.string()};
    in.media_assets = std::move(assets);
    return in;
  }
  // Turns a status into text, with an empty string for an accepted request, so that successes and
  // refusals fit in one table.
  std::string check(const GenerateMediaArtifactInput& in) {
    Status s = check_image_generation_sources(db_, in);
    return s ? "" : s.error().text();
  }
  fs::path picture_;
};

// Runs whole requests through the check. Jobs are looked up by id, so the two that the cases name
// are inserted first; "nope" is left out on purpose to reach the missing job message.
TEST_F(ImageSourceChecks, EachRefusalInItsOrder) {
  ASSERT_TRUE(wc::insert_media_job(db_, job("job-ready")));
  ASSERT_TRUE(wc::insert_media_job(db_, job("job-running", "running")));
  const std::string path = picture_.string();
  struct Case {
    const char* name;
    GenerateMediaArtifactInput in;
    std::string error;
  };
  // Starts from an accepted request with one asset and lets the case change it in place.
  auto with = [&](auto change) {
    GenerateMediaArtifactInput in = request({asset(path)});
    change(in);
    return in;
  };
  // The two seeds lie on either side of the limit. In the case of five assets the last path is
  // blank, which would give a different message if paths were checked before the count.
  const Case cases[] = {
      {"largest safe seed", with([](auto& in) { in.seed = 9007199254740991ULL; }), ""},
      {"seed beyond", with([](auto& in) { in.seed = 9007199254740992ULL; }),
       "图片 Seed 超出安全整数范围"},
      {"four assets", request({asset(path), asset(path), asset(path), asset(path)}), ""},
      {"five assets", request({asset(path), asset(path), asset(path), asset(path), asset(" ")}),
       "图片最多支持 4 张参考图"},
      {"kind in capitals", with([](auto& in) { in.media_assets->at(0).kind = "Image"; }),
       "图片来源必须是所选的本地参考图"},
      {"text-to-image mode", with([](auto& in) { in.mode = "text-to-image"; }),
       "图片来源必须是所选的本地参考图"},
      {"url", with([](auto& in) { in.media_assets->at(0).url = "https://x/a.png"; }),
       "图片来源必须是所选的本地参考图"},
      {"blank path", with([](auto& in) { in.media_assets->at(0).path = "  "; }),
       "图片来源缺少本地路径"},
      {"trailing space", with([&](auto& in) { in.media_assets->at(0).path = path + " "; }),
       "图片来源与所选参考图不一致"},
      {"no selected paths", with([](auto& in) { in.reference_image_paths.reset(); }),
       "图片来源与所选参考图不一致"},
      {"missing job", with([](auto& in) { in.media_assets->at(0).source_job_id = "nope"; }),
       "来源图片任务不存在"},
      {"running job", with([](auto& in) { in.media_assets->at(0).source_job_id = "job-running"; }),
       "只能继续修改已完成的图片任务"},
      {"ready job", with([](auto& in) { in.media_assets->at(0).source_job_id = "job-ready"; }), ""},
      {"artifact without job",
       with([](auto& in) { in.media_assets->at(0).source_artifact_id = "media-1"; }),
       "来源图片成果需要对应的任务引用"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.in), c.error) << c.name;
  // This asset has no path and would be refused in an image request; it passes because other
  // capabilities are not looked at.
  GenerateMediaArtifactInput video = request({asset(std::nullopt)});
  video.capability_id = "video.generate";
  EXPECT_EQ(check(video), "");
}

// Calls the job check directly, with records built in memory, so nothing has to be inserted. The
// accepted variants come first, then one case for each way to be refused.
TEST_F(ImageSourceChecks, TheSourceJobMustHaveProducedThatFileForThisProject) {
  const MediaInputAsset plain = asset(picture_.string());
  EXPECT_TRUE(check_source_image_job(project_, plain, job("j")));
  // Another way of writing the same file.
  const MediaInputAsset dotted =
      asset((picture_.parent_path() / "." / picture_.filename()).string());
  EXPECT_TRUE(check_source_image_job(project_, dotted, job("j")));
  // A job without a project is accepted whichever project asks.
  wc::MediaJobRecord unowned = job("j");
  unowned.project_id.reset();
  EXPECT_TRUE(check_source_image_job(std::string("any"), plain, unowned));
  // With the storage document gone, the path has to come from the preview.
  wc::MediaJobRecord in_preview = job("j");
  in_preview.storage.reset();
  in_preview.preview = bj::object{{"absolutePath", picture_.string()}};
  EXPECT_TRUE(check_source_image_job(project_, plain, in_preview));
  struct Case {
    const char* name;
    std::optional<std::string> project;
    MediaInputAsset asset;
    wc::MediaJobRecord job;
    const char* error;
  };
  auto changed = [&](auto change) {
    wc::MediaJobRecord j = job("j");
    change(j);
    return j;
  };
  MediaInputAsset other_artifact = plain;
  other_artifact.source_artifact_id = "media-2";
  // This second file must exist. Otherwise the case would end with the message for an inaccessible
  // file before the two paths are compared.
  const fs::path other = temp_path() / "pics" / "b.png";
  std::ofstream(other) << "png";
  const Case cases[] = {
      {"video job", project_, plain, changed([](auto& j) { j.kind = "video"; }),
       "只能继续修改已完成的图片任务"},
      {"other project", std::string("p-2"), plain, job("j"),
       "来源图片不属于当前项目，请先将素材导入当前项目"},
      {"no project asked", std::nullopt, plain, job("j"),
       "来源图片不属于当前项目，请先将素材导入当前项目"},
      {"other artifact", project_, other_artifact, job("j"), "来源图片任务与成果引用不一致"},
      {"no file recorded", project_, plain, changed([](auto& j) { j.storage.reset(); }),
       "来源图片缺少本地文件"},
      {"no path", project_, asset(std::nullopt), job("j"), "来源图片缺少本地路径"},
      {"missing file", project_, asset((temp_path() / "gone.png").string()), job("j"),
       "来源图片文件不可访问"},
      {"other file", project_, asset(other.string()), job("j"), "来源图片路径与任务记录不一致"},
  };
  for (const Case& c : cases) {
    Status s = check_source_image_job(c.project, c.asset, c.job);
    // The assertion has to stop the test here, since reading the error of a successful status on
    // the next line would not be valid.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
  }
}

// Follows the composed text from a bare prompt to one with all the options, then to an empty
// prompt.
TEST(ImagePromptComposition, OptionsBecomeSentencesAfterThePrompt) {
  config::MediaProviderRoute route;
  GenerateMediaArtifactInput in;
  EXPECT_EQ(compose_image_prompt("  a cat  ", route, in, 0), "a cat");
  in.style_preset = "none";
  in.quality = "standard";
  // None of these colours is accepted: a name, hex digits without "#", and four digits. The
  // palette sentence disappears as a whole, and so does the ratio sentence, because the route
  // allows it but has no ratio yet.
  in.brand_palette = domain::workflow::MediaBrandPalette{"p", {"red", "ff0000", "#abcd"}};
  route.aspect_ratio_passthrough = true;
  EXPECT_EQ(compose_image_prompt("a cat", route, in, 0), "a cat");
  // The valid colour is in ninth place, behind eight invalid ones, and must not be reached.
  std::vector<std::string> ninth(8, "blue");
  ninth.push_back("#fff");
  in.brand_palette = domain::workflow::MediaBrandPalette{"p", ninth};
  EXPECT_EQ(compose_image_prompt("a cat", route, in, 0), "a cat");
  // Trimming gives "None", which differs from the plain value "none" by its capital and therefore
  // gets a sentence.
  in.style_preset = " None ";
  in.quality = "hd";
  in.negative_prompt = " blur ";
  // The accepted colours are trimmed but keep their case, and the invalid one in the middle leaves
  // no gap in the list.
  in.brand_palette = domain::workflow::MediaBrandPalette{"p", {" #FFF ", "nope", "#12345678"}};
  route.aspect_ratio = "16:9";
  EXPECT_EQ(compose_image_prompt("a cat", route, in, 1),
            "a cat\n\nStyle preset: None.\n\nBrand color palette: #FFF, #12345678.\n\n"
            "Quality target: hd.\n\nAvoid: blur.\n\nUse the 1 attached reference image as visual "
            "source material.\n\nOutput requirement: generate the image with a 16:9 aspect "
            "ratio.");
  in = GenerateMediaArtifactInput{};
  // The route still holds "16:9", so the missing ratio sentence is due to this flag. The empty
  // prompt remains as the first part, hence the leading line breaks, and a count of 2 takes the
  // plural.
  route.aspect_ratio_passthrough = false;
  EXPECT_EQ(compose_image_prompt("", route, in, 2),
            "\n\nUse the 2 attached reference images as visual source material.");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
