#include "commands/capability_runtime/media_provider_adapter/media_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/fake_comfyui_test_server.h"
#include "testing/fake_model_server.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using P = MediaRouteProtocol;

FakeModelReply json_reply(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeModelReply r;
  r.status = status;
  r.content_type = "application/json";
  r.pieces = {std::move(body)};
  r.headers = std::move(headers);
  return r;
}

std::string fmt_status(int status) { return "媒体生成请求失败: HTTP " + std::to_string(status); }

class MediaDriver : public ::testing::Test {
 protected:
  MediaProviderRoute route(std::string provider, std::string endpoint, std::string model = "m1") {
    MediaProviderRoute r;
    r.provider_id = std::move(provider);
    r.base_url = server_.base_url();
    r.endpoint = std::move(endpoint);
    r.model = std::move(model);
    r.route_id = "route-1";
    r.api_key = "sk-test-key";
    return r;
  }
  MediaSubmission submission(MediaProviderRoute r, bool video = false) {
    MediaSubmission s;
    s.is_video = video;
    s.protocol = classify_media_route_protocol(video, r);
    s.route = std::move(r);
    s.prompt = "a lighthouse";
    s.job_id = "job-1";
    return s;
  }
  FakeModelServer server_;
};

TEST_F(MediaDriver, EachImageFamilySendsItsDocumentedRequest) {
  struct Case {
    std::string provider;
    std::string endpoint;
    std::string path;
    std::string auth_header;
    std::string auth_value;
    std::string body;
    FakeModelReply reply;
  } cases[] = {
      {"openai", "images/generations", "/v1/images/generations", "authorization",
       "Bearer sk-test-key",
       R"({"model":"m1","n":1,"prompt":"a lighthouse","response_format":"b64_json"})",
       json_reply(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})")},
      {"my-banana", "models/m1:generateContent", "/v1/models/m1:generateContent", "authorization",
       "Bearer sk-test-key",
       R"({"contents":[{"parts":[{"text":"a lighthouse"}],"role":"user"}],)"
       R"("generationConfig":{"responseModalities":["TEXT","IMAGE"]}})",
       json_reply(200, R"({"candidates":[{"content":{"parts":[{"inlineData":)"
                       R"({"data":"iVBORw0KGgo=","mimeType":"image/png"}}]}}]})")},
      {"x", "responses", "/v1/responses", "authorization", "Bearer sk-test-key",
       R"({"input":[{"content":[{"text":"a lighthouse","type":"input_text"}],"role":"user"}],)"
       R"("model":"m1","store":false,"tools":[{"type":"image_generation"}]})",
       json_reply(200, R"({"output":[{"type":"image_generation_call","result":"iVBORw0KGgo="}]})")},
      {"gw", "generate", "/v1/generate", "authorization", "Bearer sk-test-key",
       R"({"model":"m1","prompt":"a lighthouse"})",
       json_reply(200, R"({"url":"https://cdn.example.com/a.png"})")},
  };
  for (Case& c : cases) {
    FakeModelServer server;
    server.push(c.reply);
    MediaProviderRoute r = route(c.provider, c.endpoint);
    r.base_url = server.base_url();
    bj::array calls;
    auto out = submit_media_job_to_route(submission(r), calls);
    ASSERT_TRUE(out) << c.provider << ": " << out.error().message;
    EXPECT_EQ(out->response.state, MediaRemoteState::kMediaReady) << c.provider;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.provider;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.path) << c.provider;
    EXPECT_EQ(requests[0].header(c.auth_header), c.auth_value) << c.provider;
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("x-client-request-id"), "") << c.provider;
    EXPECT_EQ(requests[0].body, c.body) << c.provider;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at("outcome"), "response_received");
  }
}

TEST_F(MediaDriver, HttpFailuresKeepTheirStatusCodeAndText) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  } cases[] = {
      {400, R"({"error":"bad"})", "provider_route_unavailable"},
      {401, R"({"error":"key"})", "provider_token_expired"},
      {402, "", "provider_quota_exhausted"},
      {404, "no such model", "provider_model_not_found"},
      {429, "slow down", "provider_rate_limited"},
      {503, "Authorization: Bearer sk-live-abcdefghijklmnopqrstuv", "provider_route_unavailable"},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    server.push(json_reply(c.status, c.body));
    MediaProviderRoute r = route("plain", "images/generations");
    r.base_url = server.base_url();
    r.provider_id = "plain";
    bj::array calls;
    auto out = submit_media_job_to_route(submission(r, true), calls);
    ASSERT_FALSE(out) << c.status;
    EXPECT_EQ(out.error().code, c.code) << c.status;
    EXPECT_EQ(out.error().http_status, c.status);
    EXPECT_TRUE(out.error().message.starts_with(fmt_status(c.status))) << out.error().message;
    EXPECT_EQ(out.error().message.find("sk-live-abcdefghijklmnopqrstuv"), std::string::npos);
    EXPECT_EQ(calls.at(0).at("httpStatus"), c.status);
  }
}

TEST_F(MediaDriver, ARefusedOpenAiImageRequestIsSentOnceMoreWithoutBase64) {
  server_.push(json_reply(404, "unknown parameter"));
  server_.push(json_reply(200, R"({"data":[{"url":"https://cdn.example.com/a.png"}]})"));
  bj::array calls;
  auto out = submit_media_job_to_route(submission(route("plain", "images/generations")), calls);
  ASSERT_TRUE(out) << out.error().message;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"model":"m1","n":1,"prompt":"a lighthouse"})");
  EXPECT_EQ(calls.size(), 2u);

  // A 401 is not retried.
  FakeModelServer once;
  once.push(json_reply(401, "no"));
  MediaProviderRoute r = route("plain", "images/generations");
  r.base_url = once.base_url();
  ASSERT_FALSE(submit_media_job_to_route(submission(r), calls));
  EXPECT_EQ(once.requests().size(), 1u);
}

TEST_F(MediaDriver, AThirdPartyImageRouteFallsBackToItsGateway) {
  server_.push(json_reply(422, "bad"));
  server_.push(json_reply(422, "bad"));
  server_.push(json_reply(200, R"({"image_url":"https://cdn.example.com/g.png"})"));
  MediaSubmission s = submission(route("acme-third-party", "images/generations"));
  std::vector<std::string> recorded;
  s.record_gateway_route = [&](const MediaProviderRoute& variant) {
    recorded.push_back(variant.endpoint + "|" + variant.api_type.value_or(""));
    return ok();
  };
  bj::array calls;
  auto out = submit_media_job_to_route(s, calls);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->response.payload.payload, "https://cdn.example.com/g.png");
  EXPECT_EQ(recorded, std::vector<std::string>{"generate|third-party-image-gateway"});
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/v1/generate");
  EXPECT_EQ(requests[2].body, R"({"model":"m1","prompt":"a lighthouse"})");

  // With a reference image the HTTP error stands.
  FakeModelServer other;
  other.push(json_reply(422, "bad"));
  MediaProviderRoute r = route("acme-third-party", "images/generations");
  r.base_url = other.base_url();
  MediaSubmission with_image = submission(r);
  with_image.images.push_back({"image/png", "AAAA"});
  auto refused = submit_media_job_to_route(with_image, calls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 422);
  EXPECT_EQ(other.requests().size(), 2u);
}

TEST_F(MediaDriver, TransportAndUnreadableAnswers) {
  MediaProviderRoute closed = route("plain", "images/generations");
  closed.base_url = "http://127.0.0.1:1/v1";
  bj::array calls;
  auto refused = submit_media_job_to_route(submission(closed), calls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "provider_connection_failed");
  EXPECT_EQ(calls.at(0).at("httpStatus"), nullptr);

  FakeModelReply odd;
  odd.content_type = "text/html";
  odd.pieces = {"<html>hello</html>"};
  server_.push(odd);
  auto invalid = submit_media_job_to_route(submission(route("plain", "images/generations")), calls);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "provider_schema_invalid");
  EXPECT_EQ(invalid.error().message,
            "媒体生成服务返回了不兼容的成功响应（HTTP 200，text/html）：响应不是可解析的 JSON、SSE "
            "或图片内容");

  // On a receipt-capable submission the same answer leaves the submission unconfirmed.
  FakeModelServer gateway;
  gateway.push(odd);
  MediaProviderRoute velkora = route("velkora", "videos", "MiniMax-Hailuo-02");
  velkora.base_url = gateway.base_url();
  auto pending = submit_media_job_to_route(submission(velkora, true), calls);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_TRUE(pending->unconfirmed);
  EXPECT_EQ(pending->response.payload.status, "submission_unconfirmed");
  EXPECT_EQ(
      json::write(pending->provider_response),
      R"({"isRetryable":false,"reasonCode":"provider_schema_invalid","remoteWorkCreated":null,)"
      R"("submissionRecovery":{"clientRequestId":"job-1"}})");
  EXPECT_EQ(gateway.requests().at(0).header("x-client-request-id"), "job-1");
}

TEST_F(MediaDriver, AStreamSplitAcrossManyChunksIsReadWhole) {
  FakeModelReply stream;
  const std::string whole =
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"image_generation_call\","
      "\"result\":\"iVBORw0KGgoAAAANSUhEUg==\"}}\n\ndata: [DONE]\n\n";
  for (std::size_t i = 0; i < whole.size(); i += 7) stream.pieces.push_back(whole.substr(i, 7));
  server_.push(stream);
  MediaProviderRoute codex = route("openai-codex", "codex/responses");
  codex.chatgpt_account_id = "acct-1";
  bj::array calls;
  auto out = submit_media_job_to_route(submission(codex), calls);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->response.payload.payload, "iVBORw0KGgoAAAANSUhEUg==");
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(request.header("originator"), "pi");
}

TEST_F(MediaDriver, MockSeedanceNeverOpensAConnection) {
  MediaProviderRoute r = route("mock-seedance", "contents/generations/tasks", "seedance-lite");
  r.base_url = "mock://seedance/v3";
  bj::array calls;
  auto out = submit_media_job_to_route(submission(r, true), calls);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.state, MediaRemoteState::kSubmitted);
  EXPECT_EQ(out->response.payload.remote_id, "mock-seedance-job-1");
  EXPECT_TRUE(calls.empty());
  auto polled = poll_remote_media_task(P::kMockSeedance, true, r, "mock-seedance-job-1");
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->poll_class, MediaPollClass::kCompleted);
  EXPECT_EQ(polled->poll_url, "mock://seedance/v3/contents/generations/tasks/mock-seedance-job-1");
}

TEST_F(MediaDriver, VideoReferencesAreCheckedBeforeAnyRequest) {
  MediaSubmission image = submission(route("plain", "images/generations"));
  image.inputs.push_back({"video", "https://a/v.mp4", "reference_video"});
  bj::array calls;
  EXPECT_EQ(submit_media_job_to_route(image, calls).error().code, "reference_video_unsupported");
  MediaSubmission h3 = submission(route("velkora", "videos", "MiniMax-H3"), true);
  for (int i = 0; i < 10; ++i) h3.inputs.push_back({"image", "https://a/i.png", "reference_image"});
  h3.inputs.push_back({"video", "https://a/v.mp4", "reference_video"});
  EXPECT_EQ(submit_media_job_to_route(h3, calls).error().code, "invalid_h3_reference_inputs");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MediaDriver, PollsReadEveryTaskState) {
  MediaProviderRoute r = route("plain", "tasks");
  r.poll_endpoint = "tasks/{id}";
  struct Case {
    FakeModelReply reply;
    MediaPollClass want;
    std::optional<std::uint32_t> retry_after;
  } cases[] = {
      {json_reply(200, R"({"status":"queued"})"), MediaPollClass::kRunning, {}},
      {json_reply(200, "  "), MediaPollClass::kRunning, {}},
      {json_reply(200, R"({"status":"failed"})"), MediaPollClass::kFailed, {}},
      {json_reply(200, R"({"status":"succeeded","video_url":"https://c/v.mp4"})"),
       MediaPollClass::kCompleted,
       {}},
  };
  for (Case& c : cases) {
    FakeModelServer server;
    server.push(c.reply);
    r.base_url = server.base_url();
    auto out = poll_remote_media_task(P::kOpenAiCompatible, true, r, "t-1");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->poll_class, c.want);
    EXPECT_EQ(out->retry_after_seconds, c.retry_after);
    EXPECT_EQ(server.requests().at(0).target, "/v1/tasks/t-1");
    EXPECT_EQ(server.requests().at(0).method, "GET");
  }
  // Every answer outside 2xx is a failed poll, a busy provider included; a capital-V Velkora
  // is no managed route and its 401 reads as any other.
  struct Refusal {
    std::string provider;
    FakeModelReply reply;
    std::string text;
  } refusals[] = {
      {"plain", json_reply(500, "down"), "媒体任务轮询失败: HTTP 500 - down"},
      {"plain", json_reply(429, "busy", {{"Retry-After", "45"}}),
       "媒体任务轮询失败: HTTP 429 - busy"},
      {"velkora", json_reply(401, "expired"), "managed_media_poll_auth_expired"},
      {"Velkora", json_reply(401, "expired"), "媒体任务轮询失败: HTTP 401 - expired"},
      {"plain", json_reply(200, "not json"), "解析媒体任务轮询响应失败: "},
  };
  for (Refusal& c : refusals) {
    FakeModelServer server;
    server.push(c.reply);
    r.base_url = server.base_url();
    r.provider_id = c.provider;
    auto out = poll_remote_media_task(P::kOpenAiCompatible, true, r, "t-1");
    ASSERT_FALSE(out) << c.provider;
    EXPECT_TRUE(out.error().text().starts_with(c.text)) << out.error().text();
  }
  r.provider_id = "plain";
  // A POST poll sends the remote id under both names.
  {
    FakeModelServer server;
    server.push(json_reply(200, R"({"status":"running"})"));
    r.base_url = server.base_url();
    r.poll_method = "POST";
    auto out = poll_remote_media_task(P::kOpenAiCompatible, true, r, "t-1");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(server.requests().at(0).method, "POST");
    EXPECT_EQ(bj::parse(server.requests().at(0).body),
              bj::parse(R"({"id":"t-1","remoteId":"t-1"})"));
    r.poll_method = "GET";
  }
  r.poll_endpoint.reset();
  auto missing = poll_remote_media_task(P::kOpenAiCompatible, true, r, "t-1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error_code, "poll_endpoint_missing");
  EXPECT_EQ(missing->retry_after_seconds, 60u);
}

// Provider calls run as the shared runtime's blocking work: the program's stop ends a call under
// way (a provider may hold a submission for minutes), and once the stop has begun nothing more
// is sent. A submission cut off this way may have reached the provider, and reads so.
TEST_F(MediaDriver, TheRuntimesStopEndsAProviderCallUnderWay) {
  runtime::Runtime::shared().start();
  FakeModelReply held = json_reply(200, "");
  held.pieces.clear();
  held.hold = true;
  // What a call cut off by the stop reads: before the provider's answer began or during it.
  struct Case {
    const char* name;
    std::function<std::string(const MediaProviderRoute&)> call;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a submission",
       [&](const MediaProviderRoute& r) {
         bj::array calls;
         auto out = submit_media_job_to_route(submission(r), calls);
         return out ? std::string("answered") : out.error().code;
       },
       {"provider_submit_transport_error", "provider_response_read_failed"}},
      {"a poll",
       [&](const MediaProviderRoute& r) {
         auto out = poll_remote_media_task(P::kOpenAiCompatible, true, r, "t-1");
         if (!out) return out.error().text();
         // A body cut off reads as no news: the task is still running.
         return std::string(out->poll_class == MediaPollClass::kRunning ? "running" : "answered");
       },
       {"媒体任务轮询请求失败: request cancelled", "running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    server.push(held);
    MediaProviderRoute r = route("plain", "images/generations");
    r.base_url = server.base_url();
    r.poll_endpoint = "tasks/{id}";
    std::string outcome;
    std::thread caller([&] { outcome = c.call(r); });
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
    runtime::Runtime::shared().stop();
    const bool ended_with_the_stop = server.wait_for_disconnect(std::chrono::seconds(20)).has_value();
    caller.join();
    // Asked while the stop holds, the call is refused before anything is sent.
    const std::string refused = c.call(r);
    runtime::Runtime::shared().start();
    EXPECT_TRUE(ended_with_the_stop);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), outcome), c.want.end()) << outcome;
    EXPECT_EQ(refused, c.want.front());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(MediaDriver, AComfyUiTaskIsAskedInItsHistory) {
  comfyui::testing::FakeComfyUi comfy;
  MediaProviderRoute r;
  r.provider_id = "comfyui";
  r.base_url = comfy.base_url();
  r.model = "sd_xl_base_1.0.safetensors";
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
  ASSERT_EQ(comfyui::submit_comfyui_prompt(comfyui::build_comfyui_client(), r, bj::object(), "c"),
            "p-1");
  comfy.finish("p-1", {"9", "Nuvra_00001_.png", png, "image/png"});
  auto done = poll_remote_media_task(P::kComfyUi, false, r, "p-1");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->poll_class, MediaPollClass::kCompleted);
  EXPECT_EQ(done->remote_id, "p-1");
  EXPECT_EQ(done->payload.kind, PayloadKind::kBase64);
  EXPECT_EQ(done->payload.mime_type, "image/png");
  EXPECT_FALSE(done->payload.payload.empty());
  auto unknown = poll_remote_media_task(P::kComfyUi, false, r, "p-9");
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(unknown->poll_class, MediaPollClass::kRunning);
  // An address outside this computer and the private network is never asked.
  const std::size_t asked = comfy.requests().size();
  r.base_url = "http://8.8.8.8:8188";
  auto refused = poll_remote_media_task(P::kComfyUi, false, r, "p-1");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text().empty());
  EXPECT_EQ(comfy.requests().size(), asked);
}

TEST_F(MediaDriver, ReceiptQueriesNeverSubmit) {
  MediaProviderRoute r = route("velkora", "videos", "MiniMax-Hailuo-02");
  EXPECT_EQ(query_submission_receipt(P::kOpenAiCompatible, true, r, "a.b").error().text(),
            "当前任务没有可用的原请求回执查询标识。");
  server_.push(json_reply(404, ""));
  auto unconfirmed = query_submission_receipt(P::kOpenAiCompatible, true, r, "job-1");
  ASSERT_TRUE(unconfirmed);
  EXPECT_EQ(unconfirmed->error_code, "submission_receipt_unconfirmed");
  EXPECT_EQ(server_.requests().at(0).target, "/v1/video/requests/job-1");
  EXPECT_EQ(server_.requests().at(0).method, "GET");
  server_.push(json_reply(200, R"({"object":"video","model":"MiniMax-Hailuo-02","id":"v1",)"
                               R"("status":"completed"})"));
  auto found = query_submission_receipt(P::kOpenAiCompatible, true, r, "job-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->poll_class, MediaPollClass::kCompleted);
  EXPECT_EQ(found->payload.payload, server_.base_url() + "/videos/v1/content");
}

TEST_F(MediaDriver, ImageReceiptsAreJudgedOnlyOnTheManagedGateway) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  ::setenv("NUVRA_CLOUD_ORIGIN", origin.c_str(), 1);
  MediaProviderRoute r = route("velkora", "images/generations", "gpt-image-1");
  r.base_url = origin + "/api/cloud/v1";
  const std::string refund_of = R"({"error":{"type":"nuvra_gateway_error",)"
                                R"("message":"media_submission_refunded",)"
                                R"("client_request_id":"job-1","model":")";
  struct Case {
    FakeModelReply reply;
    std::string want;  // the error text, or "waiting", "failed", "completed"
  } cases[] = {
      {json_reply(404, ""), "waiting"},
      {json_reply(503, "busy"), "waiting"},
      {json_reply(400, refund_of + R"(gpt-image-1"}})"), "failed"},
      {json_reply(400, refund_of + R"(other"}})"), "media_original_refund_receipt_unverified"},
      {json_reply(400, "not json"), "media_original_refund_receipt_invalid"},
      {json_reply(200, R"({"data":{"id":"a/b"}})"),
       "原请求回执缺少可验证的图片任务编号；未重新提交。"},
      {json_reply(200, R"({"task_id":")" + std::string(129, 't') + R"("})"),
       "原请求回执缺少可验证的图片任务编号；未重新提交。"},
      {json_reply(200, R"({"data":{"task_id":"t-7","model":"other"}})"),
       "原请求回执与当前图片模型不匹配，需人工核对；未重新提交。"},
      {json_reply(200, R"({"data":{"task_id":"t-7","status":"succeeded",)"
                       R"("data":[{"b64_json":"iVBORw0KGgo="}]}})"),
       "completed"},
  };
  for (Case& c : cases) {
    server_.push(c.reply);
    const std::size_t before = server_.requests().size();
    auto out = query_submission_receipt(P::kOpenAiCompatible, false, r, "job-1");
    ASSERT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(server_.requests().back().target, "/api/cloud/v1/tasks?client_request_id=job-1");
    EXPECT_EQ(server_.requests().back().method, "GET");
    if (!out) {
      EXPECT_EQ(out.error().text(), c.want);
      continue;
    }
    if (c.want == "waiting") {
      EXPECT_EQ(out->poll_class, MediaPollClass::kWaiting);
      EXPECT_EQ(out->error_code, "submission_receipt_unconfirmed");
      EXPECT_EQ(out->remote_status, "submission_unconfirmed");
      EXPECT_EQ(out->retry_after_seconds, 60u);
      EXPECT_EQ(out->provider_response,
                bj::parse(R"({"remoteWorkCreated":null,"isRetryable":false})"));
    } else if (c.want == "failed") {
      EXPECT_EQ(out->poll_class, MediaPollClass::kFailed);
      EXPECT_EQ(out->retry_after_seconds, std::nullopt);
      EXPECT_EQ(out->error_message, "原生图请求失败，费用核验已完成，预留积分已退回；未重新提交。");
      EXPECT_EQ(out->provider_response.at("settlement"),
                bj::parse(R"({"kind":"final_refund","status":"verified"})"));
    } else {
      EXPECT_EQ(out->poll_class, MediaPollClass::kCompleted) << c.want;
      EXPECT_EQ(out->remote_id, "t-7");
    }
  }
  // Off the managed gateway an image receipt is never asked; a video receipt answered 503 is a
  // plain failed query; an id of 129 characters is no receipt id.
  const std::size_t asked = server_.requests().size();
  MediaProviderRoute direct = route("velkora", "images/generations", "gpt-image-1");
  EXPECT_EQ(query_submission_receipt(P::kOpenAiCompatible, false, direct, "job-1").error().text(),
            "当前图片路由不支持原请求只读查询。");
  EXPECT_EQ(
      query_submission_receipt(P::kOpenAiCompatible, true, r, std::string(129, 'a')).error().text(),
      "当前任务没有可用的原请求回执查询标识。");
  EXPECT_EQ(server_.requests().size(), asked);
  server_.push(json_reply(503, "busy"));
  EXPECT_EQ(query_submission_receipt(P::kOpenAiCompatible, true, r, "job-1").error().text(),
            "原请求回执查询失败: HTTP 503 - busy");
  ::unsetenv("NUVRA_CLOUD_ORIGIN");
}

TEST_F(MediaDriver, TheManagedGatewayBudgetRecompressesLargeReferencePictures) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  ::setenv("NUVRA_CLOUD_ORIGIN", origin.c_str(), 1);
  image_codec::RgbaImage noise{1400, 1000, {}};
  noise.pixels.resize(std::size_t(noise.width) * noise.height * 4);
  std::uint32_t state = 12345;
  for (auto& p : noise.pixels) {
    state = state * 1103515245u + 12345u;
    p = std::uint8_t(state >> 24);
  }
  auto png = image_codec::encode_png(noise);
  ASSERT_TRUE(png);
  const std::string png_text(png->begin(), png->end());
  server_.push(json_reply(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})"));
  MediaProviderRoute r = route("velkora", "images/generations");
  r.base_url = origin + "/api/cloud/v1";
  MediaSubmission s = submission(r);
  s.images.push_back({"image/png", base64_encode(png_text)});
  ASSERT_GT(s.images[0].data.size(), kManagedRequestBudgetBytes);
  bj::array calls;
  auto out = submit_media_job_to_route(s, calls);
  ASSERT_TRUE(out) << out.error().message;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/cloud/v1/images/generations");
  EXPECT_LE(requests[0].body.size(), kManagedRequestBudgetBytes);
  const bj::value body = bj::parse(requests[0].body);
  const std::string image(body.at("images").at(0).as_string());
  EXPECT_TRUE(image.starts_with("data:image/jpeg;base64,/9j/")) << image.substr(0, 40);
  EXPECT_EQ(requests[0].header("x-client-request-id"), "job-1");

  // Nothing decodable to shrink: refused before any request.
  MediaSubmission video = submission(r, true);
  video.route.model = "MiniMax-H3";
  video.inputs.push_back(
      {"video", "data:video/mp4;base64," + std::string(5 << 20, 'A'), "reference_video"});
  auto refused = submit_media_job_to_route(video, calls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "media_request_too_large");
  EXPECT_EQ(server_.requests().size(), 1u);
  ::unsetenv("NUVRA_CLOUD_ORIGIN");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
