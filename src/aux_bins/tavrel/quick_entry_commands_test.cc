// The work bar's image request: what is handed to the media pipeline and how its answer is told.
#include "aux_bins/tavrel/quick_entry_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "domain/company/company_service.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;

// Answers each request with an artifact whose status is the request's quality, or refuses.
class RecordingPipeline final : public wc::MediaPipeline {
 public:
  std::expected<wc::MediaArtifactRecord, std::string> submit_media_generation(
      storage::Connection&, const wc::MediaGenerationRequest& request) const override {
    requests.push_back(request);
    if (request.output.quality == std::optional<std::string>("refuse"))
      return std::unexpected(std::string("provider_quota_exhausted: no credits"));
    wc::MediaArtifactRecord a;
    a.id = "media-1";
    a.kind = "image";
    a.capability_id = request.capability_id;
    a.status = request.output.quality.value_or("pending");
    a.provenance.provider_id = "fake";
    a.created_at = "2026-12-28T00:00:00Z";
    return a;
  }
  mutable std::vector<wc::MediaGenerationRequest> requests;
};

class QuickEntryImageTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    wc::install_media_pipeline(&pipeline_);
  }
  void TearDown() override {
    wc::install_media_pipeline(nullptr);
    TestEnvironment::TearDown();
  }
  Result<bj::value> generate(std::string_view input) {
    return run_quick_entry_command("quick_entry_generate_image",
                                   json::parse(fmt::format(R"({{"input":{}}})", input)).value());
  }
  RecordingPipeline pipeline_;
};

TEST_F(QuickEntryImageTest, ThePromptIsSubmittedAsATextToImageRequest) {
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  struct Case {
    std::string input;
    std::string outcome;  // the answer's message, or the error text
    std::optional<std::string> project;
  } cases[] = {
      {R"({"prompt":" \n "})", "prompt is required", std::nullopt},
      {R"({"prompt":" a lamp ","quality":"ready","stylePreset":"ink","size":"1024x1024"})",
       "image_generated", *project},
      {R"({"prompt":"a lamp","projectId":"p-given"})", "image_generation_queued", "p-given"},
      {R"({"prompt":"a lamp","quality":"refuse"})", "provider_quota_exhausted: no credits",
       *project},
  };
  for (const Case& c : cases) {
    pipeline_.requests.clear();
    auto answer = generate(c.input);
    if (!answer) {
      EXPECT_EQ(answer.error().text(), c.outcome) << c.input;
    } else {
      EXPECT_EQ(answer->at("message"), bj::value(c.outcome)) << c.input;
      EXPECT_EQ(answer->at("status"), bj::value("accepted"));
      EXPECT_TRUE(answer->at("artifact").is_null());
      EXPECT_EQ(answer->at("inlineResult").at("kind"), bj::value("image_asset"));
      EXPECT_EQ(answer->at("inlineResult").at("artifactId"), bj::value("media-1"));
      EXPECT_EQ(answer->at("inlineResult").at("provenance").at("prompt"), bj::value("a lamp"));
      EXPECT_EQ(answer->at("inlineResult").at("projectId"), bj::value(*c.project));
      EXPECT_EQ(answer->at("mediaArtifact").at("id"), bj::value("media-1"));
      EXPECT_TRUE(answer->at("wakeIntent").is_null());
    }
    if (c.outcome == "prompt is required") {
      EXPECT_TRUE(pipeline_.requests.empty());
      continue;
    }
    ASSERT_EQ(pipeline_.requests.size(), 1u) << c.input;
    const wc::MediaGenerationRequest& r = pipeline_.requests[0];
    EXPECT_EQ(r.capability_id, "image.generate");
    EXPECT_EQ(r.prompt, "a lamp");
    EXPECT_EQ(r.project_id, c.project) << c.input;
    ASSERT_TRUE(r.customization);
    EXPECT_EQ(r.customization->mode, std::optional<std::string>("text-to-image"));
  }
  const std::string ready = R"({"prompt":"a","quality":"ready","stylePreset":"ink","size":"9x9"})";
  pipeline_.requests.clear();
  ASSERT_TRUE(generate(ready));
  EXPECT_EQ(pipeline_.requests[0].customization->style_preset, std::optional<std::string>("ink"));
  EXPECT_EQ(pipeline_.requests[0].output.size, std::optional<std::string>("9x9"));
}

TEST_F(QuickEntryImageTest, WithoutAProviderTheRequestIsRefusedNotQueued) {
  commands::capability_runtime::install_media_generation_pipeline();
  auto answer = generate(R"({"prompt":"a lamp"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "尚未配置可用于媒体生成的 provider");
}

}  // namespace
}  // namespace nuvra::tavrel
