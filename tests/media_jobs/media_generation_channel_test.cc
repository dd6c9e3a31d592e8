// generate_media_artifact_v2 on head-less nuvra_desktop: every reading error, admission refusal
// and refusal of the submission road answers its exact text and leaves no row; a provider at a
// closed loopback port gives one failed row with the failure texts and no lease left.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/test_ports.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

// The offer facts a character preview proof carries.
boost::json::value preview_offer() {
  return boost::json::parse(
      R"({"offerId":"o-1","capabilityId":"image.generate","profileId":"character",)"
      R"("providerId":"velkora","modelId":"m","routeId":"r","bindingId":"b",)"
      R"("executionTargetId":"t","referenceImage":true,"characterReference":true,)"
      R"("firstFrame":false,"lastFrame":false,"maxReferenceImages":4,)"
      R"("pricingModel":"per_item","currency":"CNY"})");
}

namespace bj = boost::json;

constexpr std::string_view kPrefix =
    "invalid args `input` for command `generate_media_artifact_v2`: ";

class MediaGenerationChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaGenerationChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    workspace_ = temp_path() / "workspace";
    std::filesystem::create_directories(workspace_);
  }
  void configure(std::string_view document) {
    testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        std::string(document));
  }
  std::int64_t rows() {
    auto db = storage::open_app_database();
    EXPECT_TRUE(db) << db.error().text();
    auto statement = db->prepare("SELECT COUNT(*) FROM media_jobs");
    EXPECT_TRUE(statement) << statement.error().text();
    auto stepped = statement->step();
    EXPECT_TRUE(stepped);
    return statement->column_int64(0);
  }
  bj::value request(bj::object extra) {
    bj::object in{{"capabilityId", "image.generate"},
                  {"profileId", "text-to-image"},
                  {"prompt", "  a lighthouse at dusk  "},
                  {"cwd", workspace_.string()}};
    for (auto& kv : extra) in[kv.key()] = kv.value();
    return bj::object{{"input", std::move(in)}};
  }
  std::filesystem::path workspace_;
};

TEST_F(MediaGenerationChannelTest, EveryRefusalAnswersItsTextAndWritesNoRow) {
  const std::uint16_t port = testing::free_loopback_port();
  configure(R"({"models":{"providers":{"openai-image":{"baseUrl":"http://127.0.0.1:)" +
            std::to_string(port) +
            R"(/v1","apiKey":"k","models":[{"id":"gpt-image-1"}]}}}})");
  start_desktop();
  const bj::object board{{"schemaVersion", 1},
                         {"boardId", "b"},
                         {"generationNodeId", "n"},
                         {"submissionId", "run-1"},
                         {"sha256", "h"}};
  struct Case {
    bj::value args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bj::object{}, "invalid args `input` for command `generate_media_artifact_v2`: "
                     "command generate_media_artifact_v2 missing required key input"},
      {bj::object{{"input", bj::object{{"capabilityId", "image.generate"}, {"prompt", "x"}}}},
       std::string(kPrefix) + "missing field `profileId`"},
      {bj::object{{"input", bj::object{{"capabilityId", "c"}, {"profileId", "p"}}}},
       std::string(kPrefix) + "missing field `prompt`"},
      {bj::object{{"input", bj::array{}}},
       std::string(kPrefix) +
           "invalid length 0, expected struct GenerateMediaArtifactRequestV2 with 22 elements"},
      {request({{"output", bj::object{{"count", 1.5}}}}),
       std::string(kPrefix) + "invalid type: floating point `1.5`, expected u32"},
      {request({{"boardContextRef", [&] {
                   bj::object b = board;
                   b["boardRevision"] = 1;
                   return b;
                 }()}}),
       std::string(kPrefix) +
           "unknown field `boardRevision`, expected one of `schemaVersion`, `boardId`, "
           "`generationNodeId`, `submissionId`, `sha256`"},
      {request({{"profileId", "  "}}), "媒体生成 profileId 不能为空"},
      {request({{"output", bj::object{{"count", 2}}}}),
       "单个媒体任务只支持 1 个产物；多个候选请分别创建任务，避免数量被忽略或隐式增加费用"},
      {request({{"customizations", bj::object{{"providerOverrides", bj::array{}}}}}),
       "当前媒体适配器尚未映射 providerOverrides；请使用已支持的生成选项"},
      {request({{"workflowContext", bj::object{{"kind", "other"},
                                               {"draftKey", "d"},
                                               {"templateVersion", "1"},
                                               {"stage", "s"}}}}),
       "Character workflow metadata is invalid or too large"},
      {request({{"boardContextRef", board}, {"runId", "run-1"}}),
       "Context snapshot requires project"},
      {request({{"boardContextRef", board}, {"projectId", "p-1"}, {"runId", "run-2"}}),
       "Board context run mismatch"},
      {request({{"capabilityId", " IMAGE.generate "}}), "暂不支持的媒体能力: IMAGE.generate"},
      {request({{"capabilityId", "image.generate.v2"}}),
       "暂不支持的媒体能力: image.generate.v2"},
      {request({{"prompt", " \n\t "}}), "媒体生成提示词不能为空"},
      {request({{"characterUsage",
                 bj::object{{"schemaVersion", 1},
                            {"setId", "s"},
                            {"revision", 1},
                            {"usage", "character_subject"},
                            {"evidence", bj::array{}}}}}),
       "Character generation requires both characterUsage and characterPreview"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("generate_media_artifact_v2", c.args), c.error) << bj::serialize(c.args);
  }
  // The older entry takes the flat input; characters come only in pairs there too.
  EXPECT_EQ(refused("generate_media_artifact",
                    bj::object{{"input", bj::object{{"capabilityId", "image.generate"},
                                                    {"prompt", "x"},
                                                    {"characterPreview",
                                                     bj::object{{"previewDigest", "p"},
                                                                {"semanticInputDigest", "s"},
                                                                {"capabilityDigest", "c"},
                                                                {"offer", preview_offer()}}}}}}),
            "Character generation requires both characterUsage and characterPreview");
  EXPECT_EQ(refused("generate_media_artifact",
                    bj::object{{"input", bj::object{{"capabilityId", "audio.generate"},
                                                    {"prompt", "x"}}}}),
            "暂不支持的媒体能力: audio.generate");
  EXPECT_EQ(rows(), 0);
}

TEST_F(MediaGenerationChannelTest, NoConfiguredProviderIsRefusedBeforeAnyRow) {
  configure(R"({"models":{"providers":{}}})");
  start_desktop();
  const std::string error = refused(
      "generate_media_artifact_v2",
      bj::object{{"input", bj::object{{"capabilityId", "video.generate"},
                                      {"profileId", "text-to-video"},
                                      {"prompt", "waves"},
                                      {"cwd", workspace_.string()}}}});
  EXPECT_EQ(error, "尚未配置可用于媒体生成的 provider");
  EXPECT_EQ(rows(), 0);
}

TEST_F(MediaGenerationChannelTest, AProviderNobodyAnswersLeavesOneFailedRowWithoutLease) {
  const std::uint16_t port = testing::free_loopback_port();
  configure(R"({"models":{"providers":{"openai-image":{"baseUrl":"http://127.0.0.1:)" +
            std::to_string(port) +
            R"(/v1","apiKey":"k","models":[{"id":"gpt-image-1"}]}}}})");
  start_desktop();
  const std::string error = refused("generate_media_artifact_v2", request({}));
  ASSERT_EQ(rows(), 1) << error;
  // No status came back, so the submission may have reached the provider: the text says so.
  EXPECT_EQ(error,
            "图片生成请求未收到服务回执（模型 gpt-image-1）。无法确认远端任务是否已创建或计费；"
            "请先核对任务与用量记录，再决定是否重试。");
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto statement = db->prepare(
      "SELECT id, artifact_id, status, display_state, prompt, provider_id, error_message, "
      "metadata_json, recovery_owner, recovery_lease_expires_at, started_at, attempt "
      "FROM media_jobs");
  ASSERT_TRUE(statement) << statement.error().text();
  auto stepped = statement->step();
  ASSERT_TRUE(stepped && *stepped == storage::StepResult::kRow);
  const std::string id = statement->column_text(0);
  EXPECT_TRUE(id.starts_with("media-job-")) << id;
  EXPECT_EQ(id.size(), 10u + 36u);
  const std::string artifact = statement->column_text(1);
  EXPECT_TRUE(artifact.starts_with("media-") && artifact.size() == 6u + 36u) << artifact;
  EXPECT_EQ(statement->column_text(2), "failed");
  EXPECT_EQ(statement->column_text(3), "failed");
  EXPECT_EQ(statement->column_text(4), "a lighthouse at dusk");
  EXPECT_EQ(statement->column_text(5), "openai-image");
  // The answer is the failure the row keeps.
  EXPECT_EQ(statement->column_text(6), error);
  const bj::value metadata = bj::parse(statement->column_text(7));
  EXPECT_TRUE(metadata.at("httpStatus").is_null());
  EXPECT_TRUE(metadata.at("rawProviderError").is_string());
  EXPECT_TRUE(metadata.at("retryOfJobId").is_null());
  EXPECT_TRUE(metadata.at("submissionRecovery").is_null());
  const bj::value& media_request = metadata.at("mediaRequest");
  EXPECT_EQ(media_request, metadata.at("request"));
  EXPECT_EQ(media_request.at("profileId"), "text-to-image");
  EXPECT_EQ(media_request.at("originalPrompt"), "  a lighthouse at dusk  ");
  EXPECT_EQ(media_request.at("mode"), "text-to-image");
  EXPECT_TRUE(media_request.at("boardContextRef").is_null());
  EXPECT_EQ(metadata.at("recoveryCheckpoint").at("workspace").at("source"), "explicit_cwd");
  EXPECT_TRUE(statement->column_is_null(8));
  EXPECT_TRUE(statement->column_is_null(9));
  const std::string started = statement->column_text(10);
  EXPECT_TRUE(started.ends_with("Z") && started.size() == 24u) << started;
  EXPECT_EQ(statement->column_int64(11), 1);
}

TEST_F(MediaGenerationChannelTest, CapabilityRequestsAreValidatedAgainstTheCatalog) {
  start_desktop();
  const bj::value catalog = ok("get_capability_catalog", bj::object{});
  std::vector<std::string> keys;
  for (const auto& kv : catalog.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "capabilities",
                                            "contributionProjections",
                                            "workflowContributionProjections",
                                            "targetConstraints", "targetDiagnostics",
                                            "executorSources"}));
  EXPECT_EQ(catalog.at("schemaVersion"), 2);
  EXPECT_EQ(catalog.at("targetConstraints").as_array().size(), 97u);
  EXPECT_EQ(catalog.at("targetDiagnostics").as_array().size(), 5u);
  const bj::value& chat = catalog.at("capabilities").at(0);
  EXPECT_EQ(chat.at("id"), "chat.generate");
  EXPECT_EQ(chat.at("sideEffect"), "none");
  EXPECT_EQ(chat.at("workflowReadiness").as_object().size(), 4u);
  const bj::value computer = ok("computer_use_get_catalog", bj::object{});
  EXPECT_EQ(computer.at("schemaVersion"), 1);
  ASSERT_EQ(computer.at("capabilities").as_array().size(), 24u);
  EXPECT_EQ(computer.at("capabilities").at(23).at("capabilityId"), "computer.action.abort");
  const bj::value report =
      ok("validate_capability_request",
         bj::object{{"input", bj::object{{"capabilityId", " image.generate "},
                                         {"targetId", "gateway.image.custom"},
                                         {"inputJson", bj::object{{"prompt", "dusk"}}}}}});
  EXPECT_EQ(report.at("valid"), true);
  EXPECT_EQ(report.at("capabilityId"), "image.generate");
  EXPECT_EQ(report.at("resolvedTarget").at("targetId"), "gateway.image.custom");
  const bj::value unknown = ok("validate_capability_request",
                               bj::object{{"input", bj::array{"", "nope", nullptr, nullptr}}});
  EXPECT_EQ(unknown.at("valid"), false);
  EXPECT_EQ(unknown.at("issues").as_array().size(), 2u);
  EXPECT_EQ(refused("validate_capability_request", bj::object{{"input", bj::array{"x"}}}),
            "invalid args `input` for command `validate_capability_request`: invalid length 1, "
            "expected struct ValidateCapabilityRequestInput with 4 elements");
}

}  // namespace
}  // namespace nuvra
