#include "commands/capability_runtime/media_provider_adapter/media_answer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {

namespace bj = boost::json;
using P = MediaRouteProtocol;

std::string text(const bj::value& v) { return json::write(v); }
MediaProviderRoute route(std::string provider = "p", std::string model = "m1") {
  MediaProviderRoute r;
  r.provider_id = std::move(provider);
  r.model = std::move(model);
  r.base_url = "https://api.example.com/v1";
  r.route_id = "route-1";
  return r;
}

TEST(SseEvents, BlocksJoinDataLinesAndSkipWhatIsNotJson) {
  const std::string lf =
      "event: a\ndata: {\"a\":\ndata: 1}\n\ndata: [DONE]\n\ndata: nope\n\n  data: {\"b\":2}";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& body : {lf, crlf}) {
    auto events = parse_sse_json_events(body);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(text(events[0]), R"({"a":1})");
    EXPECT_EQ(text(events[1]), R"({"b":2})");
  }
  EXPECT_TRUE(parse_sse_json_events(R"({"plain":true})").empty());
}

TEST(SseEvents, CodexStreamErrors) {
  auto events = [](std::string_view json) {
    std::vector<bj::value> out;
    const bj::value parsed = bj::parse(json);
    for (const auto& v : parsed.as_array()) out.push_back(v);
    return out;
  };
  EXPECT_EQ(codex_stream_error_message(
                events(R"([{"type":"response.failed"},{"type":"error","message":"x"}])")),
            "Codex response failed");
  EXPECT_EQ(
      codex_stream_error_message(events(
          R"([{"type":"response.failed","response":{"incomplete_details":{"reason":"max"}}}])")),
      "max");
  EXPECT_EQ(codex_stream_error_message(events(R"([{"type":"error","code":"rate"}])")),
            "Codex error: rate");
  EXPECT_FALSE(codex_stream_error_message(events(R"([{"type":"response.completed"}])")));
}

TEST(MediaAnswer, SuccessBodiesByShape) {
  const MediaProviderRoute r = route();
  auto image = parse_media_provider_success_body(false, r, 200, "image/webp", "RIFFxxxx");
  ASSERT_TRUE(image);
  EXPECT_EQ(text(*image), R"({"data":[{"b64_json":"UklGRnh4eHg=","mime_type":"image/webp"}],)"
                          R"("model":"m1","status":"completed"})");
  EXPECT_FALSE(parse_media_provider_success_body(true, r, 200, "image/webp", "RIFFxxxx"));

  auto url = parse_media_provider_success_body(false, r, 200, "text/plain", " https://c/x.png\n");
  ASSERT_TRUE(url);
  EXPECT_EQ(text(*url),
            R"({"data":[{"url":"https://c/x.png"}],"model":"m1","status":"completed"})");
  auto video_url = parse_media_provider_success_body(true, r, 200, "text/plain", "https://c/x.mp4");
  ASSERT_FALSE(video_url);
  EXPECT_EQ(video_url.error().message,
            "媒体生成服务返回了不兼容的成功响应（HTTP 200，text/plain）：响应不是可解析的 "
            "JSON、SSE 或图片内容");

  auto sse = parse_media_provider_success_body(
      false, r, 200, "",
      "data: {\"type\":\"response.created\"}\n\ndata: {\"type\":\"response.completed\","
      "\"response\":{\"output\":[{\"type\":\"image_generation_call\",\"result\":\"QUJD\"}]}}\n\n");
  ASSERT_TRUE(sse);
  EXPECT_EQ(text(sse->at("output")), R"([{"result":"QUJD","type":"image_generation_call"}])");
  EXPECT_EQ(sse->at("events").as_array().size(), 2u);

  struct Error {
    std::string body;
    std::string content_type;
    std::string message;
  } errors[] = {
      {"data: [DONE]\n\n", "text/event-stream",
       "媒体生成服务返回了不兼容的成功响应（HTTP 200，text/event-stream）：SSE 响应中没有可读事件"},
      {"  ", "   ",
       "媒体生成服务返回了不兼容的成功响应（HTTP 200，未声明 "
       "Content-Type）：响应体为空；此模型路由需要返回 JSON、SSE 或图片内容"},
      {"data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"quota "
       "hit\"}}}\n\n",
       "", "媒体生成请求失败: quota hit"},
  };
  for (const Error& e : errors) {
    auto read = parse_media_provider_success_body(false, r, 200, e.content_type, e.body);
    ASSERT_FALSE(read) << e.body;
    EXPECT_EQ(read.error().message, e.message);
    EXPECT_EQ(read.error().http_status, 200);
  }
}

TEST(MediaAnswer, PayloadSearch) {
  struct Case {
    const char* json;
    bool video;
    PayloadKind kind;
    std::string payload;
    std::optional<std::string> mime;
  } cases[] = {
      {R"({"data":[{"b64_json":"  ","url":"https://c/a.png"}]})",
       false,
       PayloadKind::kUrl,
       "https://c/a.png",
       {}},
      {R"({"candidates":[{"inlineData":{"data":"QQ==","mimeType":"image/jpeg"}}],)"
       R"("output":[{"type":"image_generation_call","result":"Qg=="}]})",
       false, PayloadKind::kBase64, "Qg==", "image/jpeg"},
      {R"({"parts":[{"inlineData":{"data":"QQ==","mimeType":"image/png"}},)"
       R"({"inline_data":{"data":"Vg==","mime_type":"video/mp4"}}]})",
       true, PayloadKind::kBase64, "Vg==", "video/mp4"},
      {R"({"output":[{"type":"output_text","text":"https://c/x.png"}]})",
       false,
       PayloadKind::kUrl,
       "https://c/x.png",
       {}},
      {R"({"result":{"video_url":"https://c/v.mp4","mimeType":"video/mp4"}})", true,
       PayloadKind::kUrl, "https://c/v.mp4", "video/mp4"},
      {R"({"status":"running"})", true, PayloadKind::kNone, "", {}},
  };
  for (const Case& c : cases) {
    const MediaPayload p = extract_media_payload(bj::parse(c.json), c.video);
    EXPECT_EQ(p.kind, c.kind) << c.json;
    EXPECT_EQ(p.payload, c.payload) << c.json;
    EXPECT_EQ(p.mime_type, c.mime) << c.json;
  }
  EXPECT_EQ(extract_media_payload(bj::parse(R"({"success":false})"), false).status, "failed");
}

TEST(MediaAnswer, WhatSubmitAndPollAnswersMean) {
  struct Case {
    const char* json;
    P protocol;
    bool video;
    bool poll;
    MediaRemoteState state;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"success":false})", P::kOpenAiCompatible, false, false, MediaRemoteState::kFailed,
       "远端媒体任务失败: failed"},
      {R"({"id":"r1","status":"queued"})", P::kOpenAiResponses, false, false,
       MediaRemoteState::kSubmitted, "Provider 已创建图片任务，正在等待生成结果。"},
      {R"({"id":"r1","status":"weird"})", P::kOpenAiResponses, false, false,
       MediaRemoteState::kFailed, "Provider 响应中没有找到可保存的媒体内容"},
      {R"({"id":"t1"})", P::kArkContentGeneration, true, false, MediaRemoteState::kSubmitted,
       "Provider 已创建视频任务，但尚未返回可预览文件。"},
      {R"({"status":"Cancelled"})", P::kOpenAiCompatible, true, false, MediaRemoteState::kCancelled,
       "远端媒体任务已取消。"},
      {R"({"status":"processing"})",
       P::kOpenAiCompatible,
       true,
       true,
       MediaRemoteState::kRunning,
       {}},
      {R"({"status":"Succeeded"})", P::kOpenAiCompatible, true, true, MediaRemoteState::kFailed,
       "远端媒体任务已完成，但响应中没有找到可保存的媒体文件。"},
      {R"({"status":"failed","error":{"code":"Sensitive","message":"blocked"}})",
       P::kArkContentGeneration, true, true, MediaRemoteState::kFailed,
       "远端视频任务失败（Sensitive: blocked）"},
  };
  for (const Case& c : cases) {
    const bj::value v = bj::parse(c.json);
    const MediaResponseOutcome o = c.poll
                                       ? interpret_media_poll_response(c.protocol, c.video, v, "t")
                                       : interpret_media_submit_response(c.protocol, c.video, v);
    EXPECT_EQ(o.state, c.state) << c.json;
    EXPECT_EQ(o.message, c.message) << c.json;
  }
}

TEST(MediaAnswer, ManagedVideoContentAddressAndMetadataMerge) {
  const MediaProviderRoute r = route("velkora");
  auto added = add_video_content_url(
      true, r, bj::parse(R"({"object":"video","status":"completed","id":"vid_1"})"));
  EXPECT_EQ(added.at("video_url"), "https://api.example.com/v1/videos/vid_1/content");
  auto refused = add_video_content_url(
      true, r, bj::parse(R"({"object":"video","status":"completed","id":"../x"})"));
  EXPECT_FALSE(refused.as_object().contains("video_url"));

  const bj::value existing = bj::parse(R"({"status":"queued","warnings":["a"]})");
  EXPECT_EQ(text(merge_provider_metadata(
                &existing, bj::parse(R"({"status":null,"warnings":["a","b"],"x":1})"))),
            R"({"status":"queued","warnings":["a","b"],"x":1})");
}

TEST(MediaReceipt, IsBoundedAndKeepsNothingSecret) {
  EXPECT_EQ(text(build_media_response_receipt(bj::parse(R"({"task_id":"t1","status":"queued"})"))),
            R"({"id":"t1","model":null,"receiptSchemaVersion":1,"status":"queued"})");
  const bj::value upstream =
      bj::parse(R"({"error":{"upstream":{"status":402,"reason":"insufficient balance"}}})");
  EXPECT_EQ(text(build_media_response_receipt(upstream)),
            R"({"id":null,"model":null,"receiptSchemaVersion":1,"status":null,)"
            R"("upstream":{"message":null,"reason":null,"status":402}})");
  EXPECT_TRUE(is_insufficient_balance_error(upstream));
  EXPECT_EQ(text(build_media_response_receipt(
                bj::parse(R"({"usage":{"input_tokens":-5,"totalTokenCount":1e12}})"))),
            R"({"id":null,"model":null,"receiptSchemaVersion":1,"status":null})");
  const bj::object full = build_media_response_receipt(bj::parse(
      R"({"id":"r","status":"failed","usage":{"prompt_tokens":3,"creditsUsed":1.5},)"
      R"("data":[{"revised_prompt":"a cat"}],"warnings":["w1",{"type":"size","setting":"s"},{}],)"
      R"("message":"Authorization: Bearer sk-abcdefghijklmnop1234"})"));
  EXPECT_EQ(text(full.at("usage")),
            R"({"inputTokens":3,"reportedCredits":1.5,"source":"provider_reported"})");
  EXPECT_EQ(
      text(full.at("warnings")),
      R"([{"code":null,"message":"w1","parameter":null},{"code":"size","message":null,"parameter":"s"}])");
  EXPECT_EQ(text(full.at("imageMetadata")),
            R"([{"revisedPrompt":"a cat","sourcePath":"/data/0"}])");
  EXPECT_EQ(full.at("revisedPrompt"), "a cat");
  EXPECT_EQ(full.at("isRetryable"), false);
  EXPECT_EQ(text(full).find("sk-abcdefghijklmnop1234"), std::string::npos);

  const std::string long_id(130, 'x');
  const bj::object cut = build_media_response_receipt(bj::object{{"id", long_id}});
  EXPECT_EQ(cut.at("id").as_string(), std::string(117, 'x') + "...");
}

TEST(MediaErrors, ClassesAndTexts) {
  struct Case {
    bool strict;
    std::uint16_t status;
    const char* body;
    const char* code;
  } cases[] = {
      {true, 403, "Model Not Found", "provider_token_expired"},
      {false, 403, "Model Not Found", "provider_model_not_found"},
      {true, 500, "quota exceeded", "provider_quota_exhausted"},
      {true, 500, "", "provider_route_unavailable"},
      {true, 400, "bad schema", "provider_schema_invalid"},
      {true, 422, "nope", "provider_route_unavailable"},
      {true, 402, "", "provider_quota_exhausted"},
      {true, 404, "", "provider_model_not_found"},
      {true, 429, "", "provider_rate_limited"},
      {true, 403, "pre_consume_token_quota_failed: token quota is not enough",
       "provider_token_quota_insufficient"},
      {true, 503, "MODEL_PRICING_UNAVAILABLE", "provider_pricing_unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_quota_error(c.strict, c.status, c.body), c.code) << c.status << c.body;
  }
  EXPECT_EQ(provider_http_error_message("媒体生成请求失败", 401, "  "),
            "媒体生成请求失败: HTTP 401");
  EXPECT_EQ(provider_http_error_message("媒体生成请求失败", 400, " {\"e\":1} "),
            "媒体生成请求失败: HTTP 400 - {\"e\":1}");
  utils::http_client::HttpFailure timeout{utils::http_client::HttpFailure::Kind::kTimedOut, "t",
                                          false};
  const MediaProviderError e = classify_media_transport_error(timeout, TransportPhase::kSubmit, {});
  EXPECT_EQ(e.code, "provider_submit_timeout");
  EXPECT_EQ(e.message,
            "媒体请求传输失败（phase=submit, timeout=true, connect=false, body=false, "
            "io=Some(TimedOut)）；请先核对任务与用量记录。");
  EXPECT_FALSE(e.http_status);

  MediaProviderRoute ark = route("ark");
  EXPECT_EQ(classify_media_http_error(P::kArkContentGeneration, ark, 400,
                                      R"({"error":{"code":"InputTextSensitiveContentDetected"}})")
                .code,
            "InputTextSensitiveContentDetected");
  EXPECT_EQ(classify_media_http_error(P::kArkContentGeneration, ark, 500,
                                      R"({"error":{"code":"Internal"}})")
                .code,
            "provider_route_unavailable");
}

TEST(MediaErrors, ProviderErrorBodiesBecomeOneLine) {
  const std::string long_message(400, 'm');
  const struct {
    std::string body;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"error":{"code":" quota ","message":" Too many requests "}})",
       "quota: Too many requests"},
      {R"({"error":{"message":"only a message"}})", "only a message"},
      {R"({"error":{"code":"only_code","message":7}})", "only_code"},
      {R"({"error":{"code":"  ","message":""}})", std::nullopt},
      {R"({"error":"flat text"})", std::nullopt},
      {R"({"message":"no error member"})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {R"({"error":{"message":")" + long_message + R"("}})", long_message.substr(0, 297) + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_error_text(bj::parse(c.body)), c.text) << c.body;
  }
  // A key the provider echoes back never reaches the line.
  const auto scrubbed = provider_error_text(bj::parse(
      R"({"error":{"code":"auth","message":"bad key sk-abcdefghijklmnopqrstuvwxyz0123456789"}})"));
  ASSERT_TRUE(scrubbed);
  EXPECT_TRUE(scrubbed->starts_with("auth: bad key ")) << *scrubbed;
  EXPECT_EQ(scrubbed->find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *scrubbed;
}

TEST(MediaAnswer, MediaPathOfARecord) {
  const struct {
    std::string record;
    std::optional<std::string> path;
  } cases[] = {
      {R"({"path":" /a/b.png ","uri":"file:///c.png"})", "/a/b.png"},
      {R"({"absolutePath":"/abs.png","uri":"file:///c.png"})", "/abs.png"},
      {R"({"uri":" file://file:///c.png"})", "/c.png"},
      {R"({"path":7,"uri":"file:///c.png"})", std::nullopt},
      {R"({"path":"   ","absolutePath":"/abs.png"})", std::nullopt},
      {R"({"path":null,"uri":"file:///c.png"})", std::nullopt},
      {R"({"name":"x.png"})", std::nullopt},
      {R"("/a/b.png")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_path_from_json(bj::parse(c.record)), c.path) << c.record;
  }
}

TEST(MediaErrors, CallRecordsAndFallbackTests) {
  bj::array calls;
  const MediaProviderRoute r = route("my-third-party");
  const MediaProviderError e{"provider_route_unavailable", "x", 422};
  append_provider_call_record(calls, r, 422, nullptr, &e);
  const bj::value answer = bj::parse(R"({"id":"a"})");
  append_provider_call_record(calls, r, 200, &answer, nullptr);
  EXPECT_EQ(
      text(calls),
      R"([{"call":1,"httpStatus":422,"modelId":"m1","outcome":"failed","providerId":"my-third-party",)"
      R"("reasonCode":"provider_route_unavailable","response":null,"routeId":"route-1"},)"
      R"({"call":2,"httpStatus":200,"modelId":"m1","outcome":"response_received",)"
      R"("providerId":"my-third-party","reasonCode":null,"response":{"id":"a","model":null,)"
      R"("receiptSchemaVersion":1,"status":null},"routeId":"route-1"}])");
  EXPECT_TRUE(should_fallback_after_http_error(P::kOpenAiCompatible, false, r, e));
  EXPECT_FALSE(should_fallback_after_http_error(P::kThirdPartyImageGateway, false, r, e));
  EXPECT_FALSE(should_fallback_after_http_error(P::kOpenAiCompatible, true, r, e));
}

TEST(MockSeedance, AnswersLikeATaskApi) {
  const MediaProviderRoute r = route("mock-seedance", "seedance-lite");
  auto submitted = mock_seedance_submit_response(P::kMockSeedance, r, bj::object(), " job:42/a ");
  ASSERT_TRUE(submitted);
  EXPECT_EQ(
      text(*submitted),
      R"({"id":"mock-seedance-job_42_a","mock":true,"model":"seedance-lite","request":)"
      R"({"contentCount":0,"duration":null,"ratio":null,"resolution":null},"status":"queued",)"
      R"("task_id":"mock-seedance-job_42_a","task_status":"queued"})");
  EXPECT_EQ(mock_seedance_submit_response(P::kMockSeedance, r, bj::object(), "///")->at("id"),
            "mock-seedance-artifact");
  auto polled = mock_seedance_poll_response(P::kMockSeedance, r, "t1");
  ASSERT_TRUE(polled);
  const MediaResponseOutcome o =
      interpret_media_poll_response(P::kMockSeedance, true, *polled, "t1");
  EXPECT_EQ(o.state, MediaRemoteState::kMediaReady);
  EXPECT_EQ(o.payload.kind, PayloadKind::kUrl);
  EXPECT_EQ(o.payload.payload,
            "data:video/mp4;base64," + base64_encode(std::string("\0\0\0\x18"
                                                                 "ftypisom",
                                                                 12) +
                                                     "nuvra mock seedance video t1"));
  EXPECT_EQ(mock_seedance_cancel_response(P::kMockSeedance, r, "t1")->at("status"), "cancelled");
  EXPECT_FALSE(mock_seedance_submit_response(P::kArkContentGeneration, r, bj::object(), "x"));
  EXPECT_FALSE(mock_seedance_poll_response(P::kOpenAiCompatible, r, "x"));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
