#include "commands/capability_runtime/media_submission.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <mutex>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/capability_runtime/media_jobs_worker.h"
#include "commands/capability_runtime/media_lifecycle.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::capability_runtime {
namespace {

// The offer facts of an accepted character preview.
constexpr std::string_view kPreviewOffer =
    R"({"offerId":"o-1","capabilityId":"image.generate","profileId":"character","providerId":"velkora","modelId":"m","routeId":"global.gateway.image.generate","bindingId":"gateway.image.generate","executionTargetId":"gateway.image.default","referenceImage":true,"characterReference":true,"firstFrame":false,"lastFrame":false,"maxReferenceImages":4,"pricingModel":"per_item","currency":"CNY","amount":null,"priceVersion":null,"creditPolicyVersion":null,"unitLabel":null,"label":null})";

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
using config::MediaProviderRoute;

using Answer = std::expected<ProviderOutcome, ProviderError>;

// Answers each submission from a script and records, for each call, the route and whether the
// job's row already named that route (the checkpoint came first).
class ScriptedAdapters : public MediaProviderAdapters {
 public:
  std::expected<ProviderOutcome, ProviderError> submit_media_to_provider(
      const ProviderSubmitCall& call, bj::array& calls) const override {
    calls.push_back(bj::object{{"url", "https://" + call.route.provider_id + "/submit"}});
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    auto job = wc::get_media_job(*db, call.job_id);
    EXPECT_TRUE(job && *job);
    checkpointed.push_back(
        (*job)->route_id == call.route.route_id &&
        (*job)->metadata.at("recoveryCheckpoint").at("routeIdentity").at("digest") ==
            bj::value(compute_route_identity(call.route, false).digest));
    routes.push_back(call.route.route_id);
    if (script.empty()) return std::unexpected(ProviderError{"script_empty", "no answer", {}});
    Answer a = script.front();
    script.pop_front();
    return a;
  }
  mutable std::deque<Answer> script;
  mutable std::vector<std::string> routes;
  mutable std::vector<bool> checkpointed;
};

MediaProviderRoute route(std::string provider, std::string model, std::string id) {
  MediaProviderRoute r;
  r.provider_id = std::move(provider);
  r.model = std::move(model);
  r.binding_id = "binding." + id;
  r.execution_target_id = "target." + id;
  r.route_id = std::move(id);
  r.duration_seconds = 5;
  return r;
}

ProviderError error(std::string reason, std::optional<std::uint16_t> status,
                    std::string message = "upstream said no") {
  return ProviderError{std::move(reason), std::move(message), status};
}

// The submission of a stored job, under the submission's lease, to one of two routes.
MediaSubmissionContext submission_of(const wc::MediaJobRecord& job) {
  MediaSubmissionContext ctx;
  ctx.job_id = job.id;
  ctx.artifact_id = "media-1";
  ctx.created_at = job.created_at;
  ctx.request.capability_id = "image.generate";
  ctx.prompt = "a lighthouse";
  ctx.candidates = {route("alpha", "m1", "global.gateway.alpha"),
                    route("beta", "m2", "global.gateway.beta")};
  ctx.primary_route = ctx.candidates[0];
  ctx.lease = wc::MediaJobRecoveryLease{job.id, "submission-owner"};
  return ctx;
}

class MediaSubmission : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    install_media_provider_adapters(&adapters_);
    fresh();
  }
  // A new running job under the submission's lease, and nothing called yet.
  void fresh() {
    ASSERT_TRUE(db_.exec("DELETE FROM media_jobs"));
    adapters_.script.clear();
    adapters_.routes.clear();
    adapters_.checkpointed.clear();
    ctx_ = MediaSubmissionContext{};
    wc::MediaJobRecord j;
    j.id = "media-job-1";
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = "running";
    j.display_state = "running";
    j.prompt = "a lighthouse";
    j.metadata = bj::object{{"recoveryCheckpoint", checkpoint_json()}};
    auto inserted = wc::insert_media_job(db_, j, "submission-owner");
    ASSERT_TRUE(inserted) << inserted.error().text();
    ctx_ = submission_of(*inserted);
  }
  void TearDown() override {
    install_media_provider_adapters(nullptr);
    RunFixture::TearDown();
  }
  // A checkpoint of the recovery record's own form, over a workspace of this test.
  bj::value checkpoint_json() {
    std::filesystem::create_directories(work_root() / "ws");
    workflow::RecoveryCheckpoint c;
    c.workspace.root = std::filesystem::canonical(work_root() / "ws").string();
    c.workspace.source = "explicit_cwd";
    return to_json_value(c);
  }
  wc::MediaJobRecord job() {
    auto r = wc::get_media_job(db_, "media-job-1");
    EXPECT_TRUE(r && *r);
    return **r;
  }
  const bj::array& attempts() {
    job_ = job();
    return job_.metadata.at("mediaProviderFailover").at("attempts").as_array();
  }

  ScriptedAdapters adapters_;
  MediaSubmissionContext ctx_;
  wc::MediaJobRecord job_;
};

ProviderOutcome outcome(std::string status, std::optional<std::string> remote_id = {},
                        bj::value response = bj::object()) {
  ProviderOutcome o;
  o.status = std::move(status);
  o.remote_id = std::move(remote_id);
  o.provider_response = std::move(response);
  return o;
}

TEST_F(MediaSubmission, ErrorsFailOverOnlyWhereTheyCannotHaveReachedTheProvider) {
  struct Case {
    const char* name;
    ProviderError first;
    bool fails_over;
  } cases[] = {
      {"503", error("provider_http_error", 503), true},
      {"429", error("provider_http_error", 429), true},
      {"401 elsewhere", error("provider_http_error", 401), true},
      {"no status", error("provider_unreachable", std::nullopt), true},
      {"400", error("provider_http_error", 400), false},
      {"422", error("provider_http_error", 422), false},
      {"timeout", error("provider_submit_timeout", std::nullopt), false},
      {"read failed", error("provider_response_read_failed", 502), false},
  };
  for (const Case& c : cases) {
    fresh();
    adapters_.script = {Answer(std::unexpect, c.first), Answer(std::unexpect, error("x", 500))};
    auto answer = submit_media_job_to_providers(ctx_);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().job_id, "media-job-1") << c.name;
    EXPECT_EQ(adapters_.routes.size(), c.fails_over ? 2u : 1u) << c.name;
    EXPECT_EQ(adapters_.checkpointed, std::vector<bool>(adapters_.routes.size(), true)) << c.name;
    const wc::MediaJobRecord j = job();
    EXPECT_EQ(j.status, "failed") << c.name;
    EXPECT_EQ(j.route_id, c.fails_over ? "global.gateway.beta" : "global.gateway.alpha") << c.name;
    EXPECT_EQ(attempts().size(), adapters_.routes.size()) << c.name;
    EXPECT_EQ(attempts()[0].at("calls").as_array().size(), 1u) << c.name;
  }
}

TEST_F(MediaSubmission, NoOutcomeSettlesTheJobFailedWithItsTexts) {
  adapters_.script = {
      Answer(std::unexpect, error("provider_http_error", 400,
                                  "bad request Authorization: Bearer sk-abcdefghijklmnopqrstu"))};
  auto answer = submit_media_job_to_providers(ctx_);
  ASSERT_FALSE(answer);
  const wc::MediaJobRecord j = job();
  EXPECT_EQ(answer.error().text, *j.error_message);
  // The user's text is the provider's own for a 400, scrubbed of the credential it echoed.
  EXPECT_EQ(j.error_message, "bad request Authorization: Bearer [redacted-secret]");
  EXPECT_EQ(j.remote_status, "failed");
  EXPECT_EQ(j.artifact_id, "media-1");
  EXPECT_EQ(j.display_state, "failed");
  EXPECT_TRUE(j.finished_at);
  EXPECT_EQ(j.preview,
            bj::parse(R"({"mode":"image","mediaType":"image/png","title":"图片生成失败",)"
                      R"("durationSeconds":5})"));
  EXPECT_EQ(j.metadata.at("httpStatus"), 400);
  EXPECT_EQ(j.metadata.at("rawProviderError"),
            "bad request Authorization: Bearer [redacted-secret]");
  // The telemetry keeps its full form (offer, latencies, ids) under the failure's status.
  const bj::object& telemetry = j.metadata.at("routingTelemetry").as_object();
  std::vector<std::string> keys;
  for (const auto& m : telemetry) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "artifactId",        "bindingId",      "capabilityId",     "cost",      "error",
                "executionTargetId", "fallbackReason", "finalOfferId",     "jobId",     "latencyMs",
                "mediaSourceKind",   "modelId",        "preferredOfferId", "profileId", "projectId",
                "providerId",        "quota",          "remoteStatus",     "roleId",    "routeId",
                "routeLatencyMs",    "runId",          "schemaVersion",    "state",     "status",
                "updatedAt"}));
  EXPECT_EQ(telemetry.at("status"), "failed");
  EXPECT_EQ(telemetry.at("jobId"), "media-job-1");
  EXPECT_EQ(telemetry.at("finalOfferId"), telemetry.at("routeId"));
  EXPECT_EQ(j.metadata.at("mediaProviderFailover").at("attempts").at(0).at("retryable"), false);
  // The checkpoint stays under its own key.
  EXPECT_EQ(j.metadata.at("recoveryCheckpoint").at("workspace").at("source"), "explicit_cwd");

  // A long provider text is redacted first, then cut to 600 characters.
  fresh();
  adapters_.script = {
      Answer(std::unexpect, error("provider_http_error", 400, std::string(700, 'x')))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  const std::string raw(job().metadata.at("rawProviderError").as_string());
  EXPECT_EQ(raw, std::string(597, 'x') + "...");
}

TEST_F(MediaSubmission, NoCandidatesFailOnThePrimaryRoute) {
  ctx_.candidates.clear();
  auto answer = submit_media_job_to_providers(ctx_);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(adapters_.routes.empty());
  const wc::MediaJobRecord j = job();
  EXPECT_EQ(j.metadata.at("rawProviderError"), "媒体生成请求失败: 所有 provider 均不可用");
  EXPECT_TRUE(j.metadata.at("httpStatus").is_null());
  EXPECT_EQ(
      j.error_message,
      "图片生成请求未收到服务回执（模型 m1）。无法确认远端任务是否已创建或计费；请先核对任务与用量"
      "记录，再决定是否重试。");
  EXPECT_EQ(j.route_id, "global.gateway.alpha");
}

TEST_F(MediaSubmission, AnUnconfirmedSubmissionKeepsTheStoredRemoteStatus) {
  ASSERT_TRUE(
      db_.exec("UPDATE media_jobs SET remote_status = 'submitting' WHERE id = 'media-job-1'"));
  adapters_.script = {Answer(std::unexpect, error("provider_submit_timeout", std::nullopt))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  const wc::MediaJobRecord j = job();
  EXPECT_EQ(j.remote_status, "submitting");
  EXPECT_TRUE(j.metadata.at("routingTelemetry").at("remoteStatus").is_null());
}

TEST_F(MediaSubmission, FailedOutcomesFailOverUnlessFinalOrBackedByRemoteWork) {
  struct Case {
    const char* name;
    ProviderOutcome first;
    bool fails_over;
  } cases[] = {
      {"plain failed", outcome("failed"), true},
      {"cancelled", outcome("cancelled"), true},
      {"isRetryable true", outcome("failed", {}, bj::object{{"isRetryable", true}}), true},
      {"isRetryable text", outcome("failed", {}, bj::object{{"isRetryable", "false"}}), true},
      {"isRetryable false", outcome("failed", {}, bj::object{{"isRetryable", false}}), false},
      {"remote work", outcome("failed", "task-7"), false},
  };
  for (const Case& c : cases) {
    fresh();
    adapters_.script = {Answer(c.first), Answer(outcome("failed"))};
    auto answer = submit_media_job_to_providers(ctx_);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(adapters_.routes.size(), c.fails_over ? 2u : 1u) << c.name;
    const wc::MediaJobRecord j = job();
    EXPECT_EQ(j.status, "failed") << c.name;
    EXPECT_EQ(j.error_message, "Provider 响应中没有找到可保存的媒体内容") << c.name;
    EXPECT_EQ(j.preview.at("title"), "媒体生成失败") << c.name;
    if (!c.fails_over && c.first.remote_id) {
      EXPECT_EQ(j.remote_id, "task-7");
      EXPECT_EQ(attempts()[0].at("remoteWorkCreated"), true);
    }
  }
}

TEST_F(MediaSubmission, APendingOutcomeLeavesTheJobForTheWorker) {
  ProviderOutcome pending =
      outcome("pending", std::nullopt,
              bj::object{{"durationSeconds", 8},
                         {"submissionRecovery", bj::object{{"clientRequestId", "media-job-1"}}}});
  pending.remote_status = "submission_unconfirmed";
  adapters_.script = {Answer(pending)};
  auto answer = submit_media_job_to_providers(ctx_);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, "pending");
  EXPECT_EQ(answer->message, "Provider 已创建媒体任务，但尚未返回可预览文件。");
  EXPECT_EQ(answer->preview.title, "正在核对生成回执");
  EXPECT_EQ(answer->preview.duration_seconds, 8u);
  EXPECT_EQ(answer->provenance.route_id, "global.gateway.alpha");
  const wc::MediaJobRecord j = job();
  EXPECT_EQ(j.status, "pending");
  EXPECT_EQ(j.display_state, "running");
  EXPECT_FALSE(j.error_message);
  EXPECT_EQ(j.remote_status, "submission_unconfirmed");
  auto next = parse_rfc3339(*j.next_poll_at);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, nuvra::now() + std::chrono::seconds(18));
  EXPECT_EQ(j.metadata.at("submissionRecovery").at("clientRequestId"), "media-job-1");
  const bj::value& attempt = j.metadata.at("mediaProviderFailover").at("attempts").at(0);
  EXPECT_TRUE(attempt.at("remoteWorkCreated").is_null());
  EXPECT_EQ(attempt.at("retryable"), false);
  // The worker lists it: re-queryable under its own id.
  auto due = wc::list_due_media_jobs(db_, "image", "9999", 8);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 1u);
}

TEST_F(MediaSubmission, AManagedGateway401RenewsOncePerCandidate) {
  ctx_.managed_gateway = true;
  ctx_.candidates = {route("velkora", "vm", "velkora.a"),
                     route("beta", "m2", "global.gateway.beta")};
  int renewals = 0;
  ctx_.renew_managed_credentials = [&] {
    ++renewals;
    return ok();
  };
  ctx_.load_app_config = [] { return Result<bj::value>(bj::object()); };
  ctx_.resolve_candidates = [](const bj::value&) {
    MediaProviderRoute fresh = route("velkora", "vm", "velkora.renewed");
    return Result<std::vector<MediaProviderRoute>>(std::vector{fresh});
  };
  adapters_.script = {Answer(std::unexpect, error("provider_http_error", 401)),
                      Answer(std::unexpect, error("provider_http_error", 401)),
                      Answer(std::unexpect, error("provider_http_error", 503))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(adapters_.routes,
            (std::vector<std::string>{"velkora.a", "velkora.renewed", "global.gateway.beta"}));
  EXPECT_EQ(attempts().size(), 3u);

  // A provider id that differs in case gets no renewal.
  fresh();
  ctx_.managed_gateway = true;
  ctx_.candidates = {route("Velkora", "vm", "velkora.a")};
  ctx_.renew_managed_credentials = [&] {
    ++renewals;
    return ok();
  };
  adapters_.script = {Answer(std::unexpect, error("provider_http_error", 401))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  EXPECT_EQ(renewals, 1);

  // A failed renewal ends the loop with its redacted text and 401.
  fresh();
  ctx_.managed_gateway = true;
  ctx_.candidates = {route("velkora", "vm", "velkora.a"),
                     route("beta", "m2", "global.gateway.beta")};
  ctx_.renew_managed_credentials = [] { return Status(fail("cloud locked token=abcdef123456")); };
  adapters_.script = {Answer(std::unexpect, error("provider_http_error", 401))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  EXPECT_EQ(adapters_.routes.size(), 1u);
  const wc::MediaJobRecord j = job();
  EXPECT_EQ(j.metadata.at("httpStatus"), 401);
  EXPECT_EQ(j.metadata.at("rawProviderError"),
            "Nuvra Cloud 设备凭证刷新失败: cloud locked token=[redacted-secret]");
}

TEST_F(MediaSubmission, ACheckpointFailureStopsBeforeAnyProviderCall) {
  ASSERT_TRUE(db_.exec("UPDATE media_jobs SET metadata_json = '{}' WHERE id = 'media-job-1'"));
  auto answer = submit_media_job_to_providers(ctx_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "media_recovery_checkpoint_missing");
  EXPECT_FALSE(answer.error().job_id);
  EXPECT_TRUE(adapters_.routes.empty());
  EXPECT_EQ(job().status, "running");
  // Another owner's lease refuses the checkpoint like any write.
  ctx_.lease = wc::MediaJobRecoveryLease{"media-job-1", "someone-else"};
  ASSERT_TRUE(wc::update_media_job_metadata(
      db_, wc::MediaJobRecoveryLease{"media-job-1", "submission-owner"}, "media-job-1",
      bj::object{{"recoveryCheckpoint", checkpoint_json()}}));
  EXPECT_EQ(submit_media_job_to_providers(ctx_).error().text, "media_job_operation_busy_or_stale");
}

TEST_F(MediaSubmission, TheBuiltInAdaptersFailOverWhenNoConnectionCouldBeMade) {
  install_media_provider_adapters(nullptr);
  for (MediaProviderRoute& c : ctx_.candidates) c.base_url = "http://127.0.0.1:1/v1";
  ctx_.primary_route = ctx_.candidates[0];
  auto answer = submit_media_job_to_providers(ctx_);
  ASSERT_FALSE(answer);
  // A refused connection never reached the provider, so the second candidate is tried.
  ASSERT_EQ(attempts().size(), 2u);
  EXPECT_EQ(attempts()[0].at("reasonCode"), "provider_connection_failed");
  EXPECT_EQ(attempts()[0].at("calls").at(0).at("outcome"), "failed");
  EXPECT_TRUE(std::string_view(job().metadata.at("rawProviderError").as_string())
                  .starts_with("媒体请求传输失败（phase=submit, timeout=false, connect=true"))
      << job().metadata.at("rawProviderError");
}

TEST(MediaProviderFailureMessage, TextsByReasonAndStatus) {
  const MediaProviderRoute r = route("p", "m9", "x");
  struct Case {
    ProviderError error;
    bool managed;
    MediaKind kind;
    std::string text;
  } cases[] = {
      {error("provider_token_quota_insufficient", 402), true, MediaKind::kImage,
       "当前设备授权额度不足以提交此请求，账户余额可能仍然充足。请同步 Nuvra "
       "默认模型服务后重试；若仍失败，"
       "请联系支持检查设备额度策略。"},
      {error("provider_pricing_unavailable", std::nullopt), true, MediaKind::kImage,
       "模型 m9 "
       "尚未完成服务定价，当前未创建内容，也不会扣除积分。请稍后重试或选择另一个可用模型。"},
      {error("video_reference_projection_unavailable", std::nullopt, "own"), false,
       MediaKind::kVideo, "own"},
      {error("provider_http_error", 404, "not found"), false, MediaKind::kImage, "not found"},
      {error("provider_http_error", 503), false, MediaKind::kVideo,
       "视频生成服务暂时不可用（模型 m9，HTTP "
       "503）。此次未创建内容；请稍后重试。若持续失败，请在工作台"
       "选择另一个已配置的视频生成模型，或检查该模型路由。"},
      {error("provider_http_error", 503), true, MediaKind::kImage,
       "图片生成服务暂时不可用（模型 m9，HTTP "
       "503）。此次未创建内容；请稍后重试。若持续失败，请检查 Nuvra "
       "账号连接或选择另一个可用模型。"},
      {error("reference_image_unsupported", std::nullopt, "refs"), false, MediaKind::kImage,
       "refs"},
      {error("provider_submit_timeout", 504), false, MediaKind::kImage,
       "图片生成请求未收到服务回执（模型 "
       "m9）。无法确认远端任务是否已创建或计费；请先核对任务与用量记录，"
       "再决定是否重试。"},
      // Only the managed gateway explains quota; elsewhere the provider's 4xx text stands.
      {error("provider_token_quota_insufficient", 403, "quota"), false, MediaKind::kImage,
       "quota"},
      // A response came, yet the submission may still have been taken: never "nothing created".
      {error("provider_submit_timeout", 200), true, MediaKind::kImage,
       "图片生成请求未收到服务回执（模型 "
       "m9）。无法确认远端任务是否已创建或计费；请先核对任务与用量记录，"
       "再决定是否重试。"},
      {error("provider_http_error", 502), true, MediaKind::kImage,
       "图片生成服务暂时不可用（模型 m9，HTTP "
       "502）。此次未创建内容；请稍后重试。若持续失败，请检查 Nuvra "
       "账号连接或选择另一个可用模型。"},
      {error("media_request_too_large", 413, "too big"), false, MediaKind::kImage, "too big"},
      {error("media_request_too_large", std::nullopt, "too big"), false, MediaKind::kImage,
       "too big"},
      // Codes are matched exactly, so a capitalised timeout is an ordinary 5xx.
      {error("Provider_submit_timeout", 504), false, MediaKind::kImage,
       "图片生成服务暂时不可用（模型 m9，HTTP "
       "504）。此次未创建内容；请稍后重试。若持续失败，请在工作台"
       "选择另一个已配置的图片生成模型，或检查该模型路由。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_provider_failure_message(c.kind, r, c.error, c.managed), c.text) << c.error.reason_code;
  }
  // An unknown code without a status may have reached the provider.
  EXPECT_EQ(media_provider_failure_message(MediaKind::kVideo, route("p", "sora-2", "x"),
                                           error("something_new", std::nullopt), false),
            "视频生成请求未收到服务回执（模型 "
            "sora-2）。无法确认远端任务是否已创建或计费；请先核对任务与用量记录，"
            "再决定是否重试。");
}

TEST(ClassifyProviderSubmitError, OnlyTheFourUncertainCodesExactly) {
  const std::pair<const char*, bool> cases[] = {
      {"provider_submit_timeout", true},
      {"provider_submit_transport_error", true},
      {"provider_response_read_failed", true},
      {"media_submission_pending_verification", true},
      {"Provider_submit_timeout", false},
      {"provider_submit_timeout ", false},
      {"provider_http_error", false},
      {"", false},
  };
  for (const auto& [code, uncertain] : cases) {
    EXPECT_EQ(classify_provider_submit_error(error(code, std::nullopt)), uncertain) << code;
  }
}

TEST(MediaArtifactRecordFromJob, RefusalsInOrderAndTheRecord) {
  wc::MediaJobRecord j;
  j.capability_id = " video.generate ";
  j.kind = "video";
  j.status = "ready";
  j.display_state = "previewable";
  j.artifact_id = "media-2";
  j.preview = bj::parse(R"({"mode":"video","mediaType":"video/mp4","title":"t"})");
  auto r = media_artifact_record_from_job(j);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->message, "视频已生成");
  EXPECT_FALSE(r->storage);
  j.storage = bj::parse(R"({"uri":"u","absolutePath":"/a","mimeType":"video/mp4"})");
  EXPECT_EQ(media_artifact_record_from_job(j).error().text(), "media_storage_invalid");
  j.storage.reset();
  j.preview = bj::parse(R"({"mode":"video","title":"t"})");
  EXPECT_EQ(media_artifact_record_from_job(j).error().text(), "media_preview_invalid");
  j.artifact_id.reset();
  EXPECT_EQ(media_artifact_record_from_job(j).error().text(), "media_artifact_missing");
  j.capability_id = "audio.generate";
  EXPECT_EQ(media_artifact_record_from_job(j).error().text(), "暂不支持的媒体能力: audio.generate");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

namespace nuvra::commands::capability_runtime {
namespace {

// Says the probe is ready once its call has come (the checkpoint is in by then), then never
// answers: the process dies inside the provider call.
class StuckAdapters : public MediaProviderAdapters {
 public:
  std::expected<ProviderOutcome, ProviderError> submit_media_to_provider(
      const ProviderSubmitCall&, bj::array&) const override {
    testing::say_probe_ready();
    while (true) ::pause();
  }
};

TEST_F(MediaSubmission, EachRouteProjectsTheInputsAfreshAndTheJobRecordsThemWithoutContent) {
  ctx_.kind = MediaKind::kVideo;
  ctx_.request.capability_id = "video.generate";
  ctx_.reference_images = {{"/refs/a.png", "image/png"}};
  ProviderInputAsset frame{"image", "https://x/frame.png", "https://x/frame.png", "url",
                           "first_frame"};
  ctx_.input_assets = {frame};
  std::vector<std::vector<ProviderInputAsset>> seen;
  ctx_.project_inputs = [&](const MediaProviderRoute& r,
                            const std::vector<ProviderInputAsset>& inputs)
      -> Result<std::vector<ProviderInputAsset>> {
    seen.push_back(inputs);
    if (r.provider_id == "alpha")
      return fail("MiniMax H3 参考素材过大，请减少或压缩图片后再提交。");
    std::vector<ProviderInputAsset> inlined = inputs;
    inlined[0].uri = "data:image/png;base64,AAAA";
    inlined[0].source_type = "path";
    return inlined;
  };
  adapters_.script = {Answer(outcome("pending", "remote-1"))};
  auto answer = submit_media_job_to_providers(ctx_);
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::vector<ProviderInputAsset>{frame}) << "the next route starts unprojected";
  EXPECT_EQ(adapters_.routes, std::vector<std::string>{"global.gateway.beta"})
      << "a route whose projection failed is never called";
  const bj::array& tried = attempts();
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0].at("reasonCode"), "video_reference_projection_unavailable");
  EXPECT_EQ(tried[0].at("error"), "MiniMax H3 参考素材过大，请减少或压缩图片后再提交。");
  const bj::value& recorded = job_.metadata.at("mediaRequest");
  EXPECT_EQ(recorded.at("referenceImages"),
            bj::parse(R"([{"path":"/refs/a.png","mediaType":"image/png"}])"));
  EXPECT_EQ(recorded.at("mediaAssets"),
            bj::parse(R"([{"kind":"image","role":"first_frame","source":"https://x/frame.png",)"
                      R"("sourceType":"path","mediaType":null,"name":null,"sourceJobId":null,)"
                      R"("sourceArtifactId":null}])"));
  EXPECT_EQ(recorded.at("mediaAssetCount"), 1);
}

TEST_F(MediaSubmission, ImageGenerationRecordsTheRequestsOwnAssets) {
  ctx_.request.media_assets = std::vector<config::MediaInputAsset>{
      {.kind = "video", .path = "/a.png"}, {.kind = "image", .url = "https://x/b.png"}};
  ctx_.input_assets = {ProviderInputAsset{"image", "data:,", "/a.png", "path"}};
  adapters_.script = {Answer(std::unexpected(error("provider_http_error", 400)))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  const wc::MediaJobRecord failed = job();
  const bj::value& recorded = failed.metadata.at("mediaRequest");
  ASSERT_EQ(recorded.at("mediaAssetCount"), 2);
  EXPECT_EQ(recorded.at("mediaAssets").at(0).at("role"), "reference_image");
  EXPECT_EQ(recorded.at("mediaAssets").at(1).at("source"), nullptr);
}

TEST_F(MediaSubmission, TheRequestKeepsItsPreviewProofAndMaterialRecords) {
  adapters_.script = {Answer(std::unexpected(error("provider_http_error", 400)))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  const wc::MediaJobRecord without = job();
  for (const char* key : {"materialSelection", "materialSnapshot", "characterPreview"}) {
    EXPECT_EQ(without.metadata.at("mediaRequest").at(key), nullptr) << key;
  }

  fresh();
  ctx_.request.material_selection = config::MaterialSelection{"set-1", 3, {"r1", "r2"}};
  config::CompiledMaterial compiled;
  domain::image_materials::MaterialSnapshot snapshot;
  snapshot.set_id = "set-1";
  snapshot.kind = domain::image_materials::ImageMaterialKind::kCharacter;
  compiled.material_snapshot = to_json_value(snapshot);
  // Without a brand kit, profile or cover the keys are left out, not null.
  for (const char* absent : {"brandKit", "profile", "coverReferenceId"}) {
    EXPECT_FALSE(compiled.material_snapshot.as_object().contains(absent)) << absent;
  }
  ctx_.request.compiled_material = compiled;
  ctx_.request.character_preview = config::CharacterSubmissionPreviewProof{
      "p-digest", "s-digest", "c-digest",
      from_json_text<config::CharacterPreviewOfferFacts>(kPreviewOffer).value()};
  adapters_.script = {Answer(std::unexpected(error("provider_http_error", 400)))};
  ASSERT_FALSE(submit_media_job_to_providers(ctx_));
  const wc::MediaJobRecord with = job();
  const bj::value& recorded = with.metadata.at("mediaRequest");
  EXPECT_EQ(recorded.at("materialSelection"),
            bj::parse(R"({"setId":"set-1","revision":3,"referenceIds":["r1","r2"]})"));
  EXPECT_EQ(recorded.at("materialSnapshot").at("kind"), "character");
  EXPECT_EQ(recorded.at("characterPreview"),
            bj::parse(R"({"previewDigest":"p-digest","semanticInputDigest":"s-digest",)"
                      R"("capabilityDigest":"c-digest","offer":)" +
                      std::string(kPreviewOffer) + "}"));
}

// The stored request's prompts and context keys, by what the request carried.
TEST(MediaRequestMetadata, PromptsAndContextKeysFollowWhatTheRequestCarried) {
  config::CompiledMaterial material;
  material.original_prompt = "as typed";
  MediaRequestContext plain{.profile_id = "p", .original_prompt = "typed in the form"};
  MediaRequestContext with_character = plain;
  with_character.character_usage = config::CharacterUsageSelection{.set_id = "s", .revision = 1};
  struct Case {
    const char* name;
    std::optional<MediaRequestContext> context;
    bool material;
    bj::value original, effective, profile;
  } cases[] = {
      {"nothing", std::nullopt, false, nullptr, nullptr, nullptr},
      {"context only", plain, false, "typed in the form", nullptr, "p"},
      {"context with a character", with_character, false, "typed in the form", "folded", "p"},
      {"material only", std::nullopt, true, "as typed", "folded", nullptr},
      {"context and material", plain, true, "typed in the form", "folded", "p"},
  };
  for (const Case& c : cases) {
    MediaSubmissionContext ctx;
    ctx.mode = "text-to-image";
    ctx.request.capability_id = "image.generate";
    ctx.request.prompt = "folded";
    if (c.material) ctx.request.compiled_material = material;
    ctx.media_request_context = media_request_context_json(c.context);
    const bj::object got =
        media_request_metadata_json(ctx, route("alpha", "m1", "global.gateway.alpha"), {});
    EXPECT_EQ(got.at("originalPrompt"), c.original) << c.name;
    EXPECT_EQ(got.at("effectivePrompt"), c.effective) << c.name;
    EXPECT_EQ(got.at("profileId"), c.profile) << c.name;
    EXPECT_EQ(got.at("mode"), "text-to-image") << c.name;
    if (!c.context) {
      for (const char* key : {"offerId", "mediaSourceKind", "characterUsage", "characterPreview",
                              "workflowContext"}) {
        EXPECT_EQ(got.at(key), nullptr) << c.name << " " << key;
      }
    }
  }
}

TEST(MediaRequestMetadata, RouteSizesAssetsAndPrevisAsStored) {
  MediaSubmissionContext ctx;
  ctx.request.capability_id = "image.generate";
  ctx.request.prompt = "p";
  // A reference the submission did not resolve is no source.
  ctx.request.previs_source_ref = domain::design_boards::MediaPrevisSourceRef{.board_id = "b"};
  ctx.input_assets = {ProviderInputAsset{"image", "data:,", "/resolved.png", "path"}};
  MediaProviderRoute r = route("alpha", "m1", "global.gateway.alpha");
  r.size = "   ";
  bj::object got = media_request_metadata_json(ctx, r, ctx.input_assets);
  EXPECT_EQ(got.at("resolvedSize"), nullptr);
  EXPECT_EQ(got.at("mediaAssetCount"), 0) << "image generation records its own assets only";
  EXPECT_EQ(got.at("mediaAssets"), bj::array());
  EXPECT_EQ(got.at("previsSource"), nullptr);
  EXPECT_EQ(got.at("mode"), "") << "the mode key is always there";

  r.size = " 1024x1024 ";
  ctx.request.previs_production_source = bj::parse(R"({"sourceKind":"board","recording":1})");
  got = media_request_metadata_json(ctx, r, ctx.input_assets);
  EXPECT_EQ(got.at("resolvedSize"), " 1024x1024 ");
  EXPECT_EQ(got.at("previsSource"), *ctx.request.previs_production_source);
}

class CountingLifecycle : public MediaLifecycle {
 public:
  Result<wc::MediaJobRecord> advance_media_job(
      const wc::MediaJobRecord& job,
      const std::optional<wc::MediaJobRecoveryLease>& lease) const override {
    ++calls;
    held = lease.has_value();
    return job;
  }
  mutable int calls = 0;
  mutable bool held = false;
};

// The submission the test below kills once it has reached the provider: this program again, on
// that test's data folder and job, with the second route alone.
TEST(MediaSubmissionKilledChild, Run) {
  if (!testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto stored = wc::get_media_job(*db, "media-job-1");
  ASSERT_TRUE(stored && *stored);
  StuckAdapters stuck;
  install_media_provider_adapters(&stuck);
  MediaSubmissionContext ctx = submission_of(**stored);
  ctx.candidates = {route("beta", "m2", "global.gateway.beta")};
  (void)submit_media_job_to_providers(ctx);
  ADD_FAILURE() << "the submission ended without reaching the provider";
}

TEST_F(MediaSubmission, AKillBetweenCheckpointAndSettlementLeavesTheRowForTheWorker) {
  // Re-queryable under its own id, as a submission that may lose its receipt is.
  ASSERT_TRUE(
      db_.exec("UPDATE media_jobs SET metadata_json = json_set(metadata_json, "
               "'$.submissionRecovery', json('{\"clientRequestId\":\"media-job-1\"}')) "
               "WHERE id = 'media-job-1'"));
  const std::string log = (temp_path() / "submission-child.log").string();
  const testing::StartedProbe child =
      testing::start_test_child("MediaSubmissionKilledChild.Run", log);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.ready) << testing::read_file_if_present(log).value_or("");
  ::kill(child.pid, SIGKILL);
  ASSERT_EQ(testing::wait_exit_code(child.pid), 128 + SIGKILL)
      << testing::read_file_if_present(log).value_or("");

  const wc::MediaJobRecord j = job();
  EXPECT_EQ(j.status, "running");
  EXPECT_EQ(j.route_id, "global.gateway.beta");
  EXPECT_EQ(j.provider_id, "beta");
  EXPECT_EQ(j.metadata.at("recoveryCheckpoint").at("routeIdentity").at("providerId"), "beta");
  EXPECT_EQ(j.metadata.at("mediaRequest").at("routeId"), "global.gateway.beta");

  // The dead submission's lease still holds the job; once it lapses the worker takes it.
  CountingLifecycle lifecycle;
  install_media_lifecycle(&lifecycle);
  run_media_jobs_tick();
  EXPECT_EQ(lifecycle.calls, 0);
  OffsetClock later(std::chrono::seconds(91));
  ScopedClockForTesting scoped(later);
  run_media_jobs_tick();
  EXPECT_EQ(lifecycle.calls, 1);
  EXPECT_TRUE(lifecycle.held);
  install_media_lifecycle(nullptr);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

namespace nuvra::commands::capability_runtime {
namespace {

TEST(MediaProviderFailoverMetadata, AttemptsAndCandidates) {
  MediaProviderRoute r = route("p", "m", "route-1");
  r.api_type = "openai-responses";
  struct Case {
    std::optional<ProviderError> error;
    bj::value retryable;
  } cases[] = {
      {std::nullopt, nullptr},
      {ProviderError{"provider_http_error", "x", 409}, true},
      {ProviderError{"provider_http_error", "x", 400}, false},
      {ProviderError{"provider_http_error", "x", 422}, false},
      {ProviderError{"provider_http_error", "x", 503}, true},
      {ProviderError{"provider_unreachable", "x", std::nullopt}, true},
  };
  for (const Case& c : cases) {
    const bj::object a = media_provider_attempt_json(r, 1, "failed", c.error ? &*c.error : nullptr,
                                                     "t1", "failed", true);
    EXPECT_EQ(a.at("retryable"), c.retryable);
    EXPECT_EQ(a.at("remoteStatus"), "failed");
  }
  // A submission that may have reached the provider says nothing about the remote side.
  const ProviderError timeout{"provider_submit_timeout", std::string(601, 'e'), std::nullopt};
  const bj::object uncertain =
      media_provider_attempt_json(r, 2, "failed", &timeout, "t1", "queued", true);
  EXPECT_EQ(uncertain.at("retryable"), false);
  EXPECT_TRUE(uncertain.at("remoteStatus").is_null());
  EXPECT_TRUE(uncertain.at("remoteWorkCreated").is_null());
  EXPECT_EQ(uncertain.at("error").as_string(), std::string(597, 'e') + "...");
  const bj::object summary = media_provider_failover_json({r}, bj::array{uncertain}, &r);
  EXPECT_EQ(summary.at("enabled"), false);
  EXPECT_EQ(summary.at("candidates").at(0).at("api"), "openai-responses");
}

TEST(MediaProviderFailoverMetadata, AttemptMembersWithoutErrorAndMessageCut) {
  const MediaProviderRoute r = route("p", "m", "route-1");
  const bj::object clean =
      media_provider_attempt_json(r, 3, "succeeded", nullptr, std::nullopt, std::nullopt, {});
  EXPECT_EQ(bj::value(clean), bj::parse(R"({"attempt":3,"providerId":"p","modelId":"m",
      "routeId":"route-1","outcome":"succeeded","httpStatus":null,"reasonCode":null,
      "error":null,"retryable":null,"remoteId":null,"remoteStatus":null,
      "remoteWorkCreated":null})"));
  const bj::object created =
      media_provider_attempt_json(r, 1, "queued", nullptr, "task-9", "queued", true);
  EXPECT_EQ(created.at("remoteId"), "task-9");
  EXPECT_EQ(created.at("remoteWorkCreated"), true);

  struct Cut {
    std::size_t length;
    std::string stored;
  } cuts[] = {{600, std::string(600, 'e')}, {601, std::string(597, 'e') + "..."}};
  for (const Cut& c : cuts) {
    const ProviderError e{"provider_http_error", std::string(c.length, 'e'), 502};
    const bj::object a =
        media_provider_attempt_json(r, 1, "failed", &e, std::nullopt, std::nullopt, false);
    EXPECT_EQ(a.at("error").as_string(), c.stored) << c.length;
    EXPECT_EQ(a.at("httpStatus"), 502);
    EXPECT_EQ(a.at("reasonCode"), "provider_http_error");
    EXPECT_EQ(a.at("remoteWorkCreated"), false);
  }
  const ProviderError leaked{"provider_http_error",
                             "rejected: Authorization: Bearer sk-live-0123456789abcdef", 401};
  const std::string kept(
      media_provider_attempt_json(r, 1, "failed", &leaked, std::nullopt, std::nullopt, false)
          .at("error")
          .as_string());
  EXPECT_EQ(kept.find("sk-live-0123456789abcdef"), std::string::npos) << kept;
  EXPECT_TRUE(kept.starts_with("rejected: ")) << kept;
}

TEST(MediaProviderFailoverMetadata, SummaryOfSeveralCandidatesAndNoSelection) {
  MediaProviderRoute first = route("p", "m", "route-1");
  first.api_type = "openai-images";
  const MediaProviderRoute second = route("q", "n", "route-2");
  const bj::object summary =
      media_provider_failover_json({first, second}, bj::array{bj::object{{"attempt", 1}}}, nullptr);
  EXPECT_EQ(bj::value(summary), bj::parse(R"({"schemaVersion":1,"enabled":true,
      "candidateCount":2,"selectedProviderId":null,"selectedModelId":null,
      "selectedRouteId":null,
      "candidates":[{"providerId":"p","modelId":"m","api":"openai-images","routeId":"route-1",
                     "bindingId":"binding.route-1","executionTargetId":"target.route-1"},
                    {"providerId":"q","modelId":"n","api":null,"routeId":"route-2",
                     "bindingId":"binding.route-2","executionTargetId":"target.route-2"}],
      "attempts":[{"attempt":1}]})"));
  const bj::object picked = media_provider_failover_json({first, second}, bj::array{}, &second);
  EXPECT_EQ(picked.at("selectedProviderId"), "q");
  EXPECT_EQ(picked.at("selectedModelId"), "n");
  EXPECT_EQ(picked.at("selectedRouteId"), "route-2");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
