// The cut-out route as the dispatcher calls it: the local adapter, the AI image edit through a
// media job, the fallback when no image edit can be asked for, and the failures recorded on
// the capability run; and the AI request itself.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/config/config_paths.h"
#include "commands/page_playtest/image_intake.h"
#include "commands/workflow/image_cutout.h"
#include "commands/workflow/media_submission_fakes.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "testing/files.h"

namespace nuvra::commands::workflow {
namespace {
namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace fs = std::filesystem;

// An image edit service that finishes every job at once with a file of its own.
class InstantImageEdits : public caps::MediaPipeline {
 public:
  // The fixture passes its own temporary folder, so the files written here go away with the test's
  // other files.
  explicit InstantImageEdits(fs::path dir) : dir_(std::move(dir)) {}
  // Finishes the job before storing it: the request is noted, a pending job is built, its picture
  // is written, and the job is inserted already ready. A caller that then waits for the job finds
  // it done at the first look, with no worker or timer needed.
  std::expected<caps::MediaArtifactRecord, std::string> submit_media_generation(
      storage::Connection& db, const caps::MediaGenerationRequest& request) const override {
    requests.push_back(request);
    // Counted after the push, so the first request passes 1, the second 2, and each submission
    // gets a number of its own.
    auto [job, a] =
        media_fakes::pending_media_submission(request, static_cast<int>(requests.size()));
    const fs::path file = dir_ / (job.id + ".png");
    std::ofstream(file, std::ios::binary) << "edited-png";
    // Status and preview have to be set before the insert below, since nothing in this fake
    // touches the stored job afterwards.
    job.status = "ready";
    job.display_state = "previewable";
    job.preview = bj::object{{"mode", "image"},
                             {"absolutePath", file.string()},
                             {"mediaType", "image/png"},
                             {"title", "edited"}};
    // A database failure comes back as text in the pipeline's own error type, so the test sees it
    // as a failed submission rather than as a job that never appears.
    if (auto inserted = caps::insert_media_job(db, job); !inserted)
      return std::unexpected(inserted.error().text());
    return a;
  }
  // Mutable because submit_media_generation is const in the interface; the tests read it to learn
  // whether the image edit was asked for and with what.
  mutable std::vector<caps::MediaGenerationRequest> requests;
  fs::path dir_;
};

// Runs the route against a real capability run in the test database, with the instant edit service
// installed as the process-wide pipeline. Node, input and run id are members, so they outlive the
// call and a test can look the run up afterwards.
class CutoutRoute : public caps::testing::CapabilityFixture {
 protected:
  // The base set-up comes first because temp_path() is needed on the next line. The pipeline is
  // installed as a bare pointer, so edits_ must stay alive until TearDown takes it out again.
  void SetUp() override {
    CapabilityFixture::SetUp();
    edits_ = std::make_unique<InstantImageEdits>(temp_path());
    caps::install_media_pipeline(edits_.get());
    page_playtest::RgbaImage img;
    img.width = img.height = 8;
    // Fills all four channels with 255, an opaque white 8 x 8 picture. The loop then clears green
    // in the 2 x 2 centre, which turns magenta: for x = 3, y = 3 the byte is (3 * 8 + 3) * 4 + 1 =
    // 109.
    img.pixels.assign(8 * 8 * 4, 255);
    for (std::uint32_t y = 3; y < 5; ++y)
      for (std::uint32_t x = 3; x < 5; ++x) img.pixels[(y * 8 + x) * 4 + 1] = 0;
    const auto png = *page_playtest::encode_png(img);
    source_ = temp_path() / "photo.png";
    nuvra::testing::write_file(
        source_, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }
  void TearDown() override {
    // Takes the pointer out before edits_ is destroyed; this also removes the program's own
    // pipeline that one test installs in its place.
    caps::install_media_pipeline(nullptr);
    CapabilityFixture::TearDown();
  }
  // Starts a new running capability run and hands it to the route. Each call replaces run_id_, so
  // a test that calls twice must read the first run's record before the second call.
  std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError> route(
      const std::string& capability, bj::value input) {
    input_ = std::move(input);
    node_ = caps::testing::capability_node("cut", capability);
    run_id_ = running_capability_run(capability);
    caps::CapabilityCallContext ctx{node_,   run_,   approvals_, capability, "media",
                                    run_id_, input_, db_,        {}};
    return run_image_cutout_capability(ctx);
  }
  std::unique_ptr<InstantImageEdits> edits_;
  fs::path source_;
  domain::workflow::WorkflowNode node_;
  bj::value input_;
  std::string run_id_;
};

// "Local" with a capital shows that the adapter name is matched without regard to case. The
// output, the stored run and the file on disk are checked separately, because recorded tells the
// dispatcher that the route has written the run's result itself.
TEST_F(CutoutRoute, TheLocalAdapterRecordsItsOwnSuccess) {
  auto out = route("image.cutout",
                   bj::object{{"imagePath", source_.string()}, {"cutoutAdapter", "Local"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->recorded);
  EXPECT_EQ(out->output.at("cutoutAdapter"), bj::value(kLocalCutoutAdapter));
  EXPECT_EQ(out->output.at("delegatedCapabilityId"), "image.cutout");
  EXPECT_EQ(out->output.at("status"), "succeeded");
  const std::string path(out->output.at("artifactPath").as_string());
  EXPECT_TRUE(path.starts_with(config::workspace_dir().string())) << path;
  EXPECT_TRUE(fs::is_regular_file(path));
  // The service was installed and would have answered, so an empty list proves that the local
  // adapter never asked it.
  EXPECT_TRUE(edits_->requests.empty());
  const auto run = stored(run_id_);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.metadata.at("cutoutAdapter"), bj::value(kLocalCutoutAdapter));
  EXPECT_EQ(run.metadata.at("mediaArtifactId"), out->output.at("artifactId"));
}

// The output carries the finished artifact, not a pending job, which shows that the route waited.
// The requested capability stays image.background_remove while the work is delegated to
// image.generate.
TEST_F(CutoutRoute, TheAiPathAsksForAnImageEditAndWaitsForItsJob) {
  auto out = route("image.background_remove",
                   bj::object{{"imagePath", source_.string()}, {"backgroundMode", "white"}});
  ASSERT_TRUE(out) << out.error().code << ": " << out.error().message;
  ASSERT_EQ(edits_->requests.size(), 1u);
  const auto& request = edits_->requests[0];
  EXPECT_EQ(request.capability_id, "image.generate");
  EXPECT_EQ(request.profile_id, "image_edit");
  // An assertion rather than an expectation, since the next line reads element 0 of the list.
  ASSERT_TRUE(request.references && request.references->size() == 1);
  EXPECT_EQ((*request.references)[0].path, source_.string());
  EXPECT_EQ(out->output.at("cutoutAdapter"), bj::value(kAiCutoutAdapter));
  EXPECT_EQ(out->output.at("delegatedCapabilityId"), "image.generate");
  EXPECT_EQ(out->output.at("artifactId"), "artifact-1");
  EXPECT_EQ(
      out->output.at("mediaArtifact").at("metadata").at("workflowCutout").at("localFallbackUsed"),
      false);
  EXPECT_EQ(stored(run_id_).status, "succeeded");
}

TEST_F(CutoutRoute, NoSourceForTheImageEditFallsBackOrFails) {
  const std::string missing_source =
      "image.cutout 需要 references[0].path/url 或 imagePath 作为 AI image-edit 参考图";
  // strictAiCutout forbids the fallback, so the text of the failed AI request reaches the caller
  // unchanged. It mentions path/url, while the local run's text further down mentions path alone;
  // that difference tells which path failed.
  auto strict = route("image.cutout", bj::object{{"strictAiCutout", true}});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().code, "image_cutout_failed");
  EXPECT_EQ(strict.error().message, missing_source);
  // Read now, because the second route call gives run_id_ a new value. The step error and the
  // stored output use different spellings of the failure code.
  const auto failed = stored(run_id_);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.output.at("errorCode"), "WORKFLOW_IMAGE_CUTOUT_FAILED");

  // With the fallback, the local run has no source either: its own text fails the node.
  auto local = route("image.cutout", bj::object{});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "image.cutout 需要 references[0].path 或 imagePath");
  EXPECT_EQ(stored(run_id_).status, "failed");
  EXPECT_TRUE(edits_->requests.empty());
}

// The source exists and the input does not forbid the fallback, yet the node fails: here the
// request could be built and its submission was refused, and that is not answered with a local
// cut-out.
TEST_F(CutoutRoute, WithoutAnImageEditServiceTheAiPathFailsRecorded) {
  // The program's own pipeline, with no media provider configured.
  capability_runtime::install_media_generation_pipeline();
  auto out = route("image.cutout", bj::object{{"imagePath", source_.string()}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "image_cutout_failed");
  EXPECT_EQ(out.error().message, "尚未配置可用于媒体生成的 provider");
  const auto failed = stored(run_id_);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.output.at("errorCode"), "WORKFLOW_IMAGE_CUTOUT_FAILED");
}

// The broken references stop the AI request from being built, while imagePath still gives the
// local run a source. So the node succeeds, and the reason for the change of path is kept in the
// workflowCutout block.
TEST_F(CutoutRoute, AFailedImageEditRequestUsesTheLocalCutoutWithTheReason) {
  // References that are not a list make the media request invalid.
  auto out = route("image.cutout",
                   bj::object{{"imagePath", source_.string()}, {"references", "not a list"}});
  ASSERT_TRUE(out) << out.error().message;
  const auto& block = out->output.at("mediaArtifact").at("metadata").at("workflowCutout");
  EXPECT_EQ(block.at("localFallbackUsed"), true);
  EXPECT_TRUE(block.at("fallbackReason").is_string());
  EXPECT_EQ(out->output.at("cutoutAdapter"), bj::value(kLocalCutoutAdapter));
  EXPECT_TRUE(edits_->requests.empty());
}

TEST(AiCutoutRequest, PromptProfileAndReference) {
  domain::workflow::WorkflowNode node;
  node.id = "n";
  // The node's own profile takes the place of image_edit, which the route test above sees when the
  // node names none.
  node.metadata = bj::object{{"imageEditProfileId", "edit-pro"}};
  struct Case {
    std::string capability;
    bj::value input;
    std::string prompt;
    std::optional<std::string> path, url;
  };
  const std::string keep =
      "保留主体真实外观、材质、颜色、纹理、比例和可识别细节；不要新增文字、水印、logo、肢体或无关物"
      "体。";
  const std::string cut = "精准抠出参考图里的主商品或人物主体，用于电商商品图后续美化。";
  const std::string transparent =
      "输出透明背景 PNG；如果当前 provider "
      "不支持透明通道，则输出干净纯色浅背景并保持主体边缘自然。";
  for (const auto& c : std::vector<Case>{
           {"image.cutout", bj::object{{"imagePath", "file:///a/b.png"}}, cut + transparent + keep,
            "/a/b.png", std::nullopt},
           {"image.background_remove",
            bj::object{{"sourcePath", "https://x.test/p.png"},
                       {"background", "Solid_White"},
                       {"brief", "  keep the shadow "}},
            "移除参考图背景，只保留主商品或人物主体。输出干净白色背景。" + keep +
                "\n用户补充要求：keep the shadow",
            std::nullopt, "https://x.test/p.png"},
       }) {
    auto request =
        build_ai_cutout_request(node, "run-1", c.capability, c.input, std::nullopt, std::nullopt);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->capability_id, "image.generate");
    EXPECT_EQ(request->profile_id, "edit-pro");
    EXPECT_EQ(request->prompt, c.prompt);
    ASSERT_TRUE(request->customization);
    EXPECT_EQ(request->customization->mode, "image-to-image");
    ASSERT_TRUE(request->references && request->references->size() == 1);
    const auto& ref = (*request->references)[0];
    EXPECT_EQ(ref.ref_id, "cutout-reference");
    EXPECT_EQ(ref.role, "reference_image");
    EXPECT_EQ(ref.kind, "image");
    EXPECT_EQ(ref.path, c.path);
    EXPECT_EQ(ref.url, c.url);
  }
  // The error text begins with the capability that was asked for, not with image.generate, to
  // which the work would have gone.
  auto none = build_ai_cutout_request(node, "run-1", "image.background_remove", bj::object{},
                                      std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "image.background_remove 需要 references[0].path/url 或 imagePath 作为 AI image-edit "
            "参考图");
}

}  // namespace
}  // namespace nuvra::commands::workflow
