// The media text-model client against the scripted fake model server: what each wire protocol
// sends (path, headers, body byte for byte) and how its answers and failures read.
#include "commands/capability_runtime/media_provider/text_model_client.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/capability_runtime/media_provider/sse_events.h"
#include "testing/fake_model_server.h"
#include "testing/held_call.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"

namespace nuvra::commands::capability_runtime::media_provider {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

FakeModelReply json_reply(std::string body, int status = 200) {
  FakeModelReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.pieces = {std::move(body)};
  return reply;
}

class TextModelClientTest : public ::testing::Test {
 protected:
  MediaPolishCandidate candidate(std::string protocol, std::optional<std::string> key = "sk-1") {
    return MediaPolishCandidate{"p", "m-1", server_.base_url(), std::move(protocol),
                                std::move(key), std::nullopt};
  }
  testing::RecordedModelRequest only_request() {
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? testing::RecordedModelRequest{} : requests.back();
  }
  FakeModelServer server_;
};

TEST_F(TextModelClientTest, EachProtocolSendsItsDocumentedRequest) {
  struct Case {
    std::string protocol;
    std::string target;
    std::string body;
    std::string auth_header, auth_value;
    FakeModelReply reply;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"openai-responses", "/v1/responses",
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],)"
       R"("max_output_tokens":1200,"model":"m-1","store":false,"temperature":0.4})",
       "authorization", "Bearer sk-1",
       json_reply(R"({"output":[{"type":"message","content":[{"type":"output_text","text":" ok "}]}]})"),
       "ok"},
      {"google-generative-ai", "/v1/models/m-1:generateContent",
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],)"
       R"("generationConfig":{"maxOutputTokens":1200,"temperature":0.4}})",
       "authorization", "Bearer sk-1",
       json_reply(R"({"candidates":[{"content":{"parts":[{"text":"  "},{"text":" g "}]}}]})"), "g"},
      {"anthropic-messages", "/v1/v1/messages",
       R"({"max_tokens":1200,"messages":[{"content":"hi","role":"user"}],"model":"m-1",)"
       R"("temperature":0.4})",
       "x-api-key", "sk-1",
       json_reply(R"({"content":[{"type":"thinking","text":"x"},{"type":"text","text":" a "}]})"),
       "a"},
      {"openai-completions", "/v1/chat/completions",
       R"({"max_tokens":1200,"messages":[{"content":"hi","role":"user"}],"model":"m-1",)"
       R"("stream":false,"temperature":0.4})",
       "authorization", "Bearer sk-1", FakeModelServer::chat_json(" c "), "c"},
      // Names are compared exactly: another spelling is the chat completions route.
      {"OpenAI-Responses", "/v1/chat/completions",
       R"({"max_tokens":1200,"messages":[{"content":"hi","role":"user"}],"model":"m-1",)"
       R"("stream":false,"temperature":0.4})",
       "authorization", "Bearer sk-1", FakeModelServer::chat_json("c"), "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    FakeModelServer server;
    server.push(c.reply);
    MediaPolishCandidate route{"p", "m-1", server.base_url(), c.protocol, "sk-1", std::nullopt};
    EXPECT_EQ(call_media_polish_model(route, "hi", 1200), PolishAnswer(c.answer));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header(c.auth_header), c.auth_value);
  }
}

TEST_F(TextModelClientTest, CodexRouteStreamsWithTheAccountHeaders) {
  server_.push(FakeModelReply{
      .pieces = {FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"Hel"})"),
                 FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"lo "})"),
                 "data: [DONE]\n\n"}});
  MediaPolishCandidate route{"openai-codex", "gpt-5", server_.base_url() + "/codex/",
                             "openai-codex-responses", " tok ", "acct-9"};
  EXPECT_EQ(call_media_polish_model(route, "hi", 900), PolishAnswer("Hello"));
  const auto request = only_request();
  EXPECT_EQ(request.target, "/v1/codex/responses");
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("openai-beta"), "responses=experimental");
  EXPECT_EQ(request.header("originator"), "pi");
  EXPECT_EQ(request.header("user-agent"), "pi (nuvra)");
  EXPECT_EQ(request.header("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(request.body,
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],)"
            R"("instructions":"You are Nuvra's media planning assistant. Return only the )"
            R"(requested JSON object, with no Markdown fences or extra commentary.",)"
            R"("max_output_tokens":900,"model":"gpt-5","store":false,"stream":true,)"
            R"("text":{"verbosity":"medium"}})");
}

TEST_F(TextModelClientTest, CodexPlainTextAnswerIsReturnedUntouched) {
  server_.push(json_reply("  just prose \n"));
  EXPECT_EQ(call_media_polish_model(candidate("openai-codex-responses"), "hi", 100),
            PolishAnswer("  just prose \n"));
}

TEST(CodexResponsesUrl, EndsOnCodexResponses) {
  EXPECT_EQ(codex_responses_url("https://h/backend/codex/"), "https://h/backend/codex/responses");
  EXPECT_EQ(codex_responses_url(" https://h/backend/ "), "https://h/backend/codex/responses");
  EXPECT_EQ(codex_responses_url("https://h/codex/responses//"), "https://h/codex/responses");
  EXPECT_EQ(join_base_url("https://a/b/", "https://c/d"), "https://c/d");
  EXPECT_EQ(join_base_url(" https://a/b// ", "//x"), "https://a/b/x");
}

TEST_F(TextModelClientTest, MissingKeysAreRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(call_media_polish_model(candidate("openai-codex-responses", " "), "hi", 10),
            PolishAnswer(std::unexpected("OpenAI Codex OAuth 未连接，无法润色提示词")));
  EXPECT_EQ(call_media_polish_model(candidate("anthropic-messages", std::nullopt), "hi", 10),
            PolishAnswer(std::unexpected("Anthropic 润色 provider 缺少 API Key")));
  // The Google host is found in the lower-cased URL; nothing is connected to.
  MediaPolishCandidate google{"g", "gem", "https://GenerativeLanguage.GoogleApis.com/v1beta",
                              "google-gemini-generate-content", std::nullopt, std::nullopt};
  EXPECT_EQ(call_media_polish_model(google, "hi", 10),
            PolishAnswer(std::unexpected("Gemini 润色 provider 缺少 API Key")));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TextModelClientTest, OtherGeminiHostsWithoutKeySendNoAuthorization) {
  server_.push(json_reply(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"));
  EXPECT_EQ(call_media_polish_model(candidate("google-generative-ai", std::nullopt), "hi", 10),
            PolishAnswer("x"));
  EXPECT_EQ(only_request().header("authorization"), "");
}

TEST_F(TextModelClientTest, StatusAndParseFailuresCarryTheirTexts) {
  struct Case {
    std::string protocol;
    FakeModelReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"openai-responses", json_reply("", 500), "Responses 润色失败: HTTP 500"},
      {"openai-responses", json_reply("  oops ", 503), "Responses 润色失败: HTTP 503 - oops"},
      {"openai-completions", json_reply("{\"error\":1}", 429),
       "Chat Completions 润色失败: HTTP 429 - {\"error\":1}"},
      {"anthropic-messages", json_reply("<html>"),
       "解析 Anthropic 润色响应失败: expected value at line 1 column 1 | body=<html>"},
      {"anthropic-messages", json_reply(R"({"content":[{"type":"Text","text":"x"}]})"),
       "Anthropic 润色响应没有文本内容"},
      // A provider that echoes the key: the text the user reads holds no secret.
      {"openai-completions",
       json_reply("bad key\n Authorization: Bearer sk-live-abcdefghijklmnopqrstuvwx", 401),
       "Chat Completions 润色失败: HTTP 401 - bad key Authorization: Bearer [redacted-secret]"},
      {"openai-responses", json_reply(R"(<p>api_key=sk-live-abcdefghijklmnopqrstuvwx)"),
       "解析 Responses 润色响应失败: expected value at line 1 column 1 | "
       "body=<p>api_key=[redacted-secret]"},
      {"google-generative-ai", json_reply("{}"), "Gemini 润色响应没有文本内容"},
      {"openai-responses", json_reply(R"({"output":[]})"), "Responses 润色响应没有文本内容"},
      {"openai-completions", json_reply("nope"), "Chat Completions response_invalid_json"},
      {"openai-completions", FakeModelServer::chat_json("cut", "length"),
       "Chat Completions output_token_limit; returned source is incomplete"},
      {"openai-completions", FakeModelServer::chat_json("x", "tool_calls"),
       "Chat Completions unexpected_tool_call"},
      {"openai-completions", FakeModelServer::chat_json(" ", "stop"),
       "Chat Completions response_empty_content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeModelServer server;
    server.push(c.reply);
    MediaPolishCandidate route{"p", "m", server.base_url(), c.protocol, "k", std::nullopt};
    EXPECT_EQ(call_media_polish_model(route, "hi", 50), PolishAnswer(std::unexpected(c.error)));
  }
}

TEST_F(TextModelClientTest, TransportFailuresNameTheirKind) {
  // Nothing listens on a port that was just freed.
  std::string dead;
  {
    FakeModelServer gone;
    dead = gone.base_url();
  }
  MediaPolishCandidate chat{"p", "m", dead, "openai-completions", "k", std::nullopt};
  EXPECT_EQ(call_media_polish_model(chat, "hi", 10),
            PolishAnswer(std::unexpected("Chat Completions request failed: connection_failed")));
  MediaPolishCandidate responses{"p", "m", dead, "openai-responses", "k", std::nullopt};
  auto answer = call_media_polish_model(responses, "hi", 10);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("请求 Responses 润色失败: ")) << answer.error();

  // A body cut off by a reset is a read failure of the route.
  server_.push(FakeModelReply{.content_type = "application/json",
                              .headers = {{"Content-Length", "100"}},
                              .pieces = {"{\"a\":"},
                              .reset = true});
  EXPECT_EQ(call_media_polish_model(candidate("openai-responses"), "hi", 10),
            PolishAnswer(std::unexpected("Responses 润色: response_body_failed")));
}

// A long answer may take ten minutes: the program's stop, or the caller giving up, ends the
// call under way, and once either holds nothing more is sent, to this route or the next.
TEST_F(TextModelClientTest, TheRuntimesStopOrTheCallersCancelEndsACallUnderWay) {
  runtime::Runtime::shared().start();
  FakeModelReply held = json_reply("");
  held.pieces.clear();
  held.hold = true;
  std::atomic<bool> given_up = false;
  struct Case {
    const char* name;
    std::string protocol;
    std::function<void()> end;
    // Cut off before the answer's head arrived or while its body was awaited.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the stop, chat completions", "openai-completions",
       [] { runtime::Runtime::shared().stop(); },
       {"Chat Completions request failed: cancelled", "Chat Completions 润色: cancelled"}},
      {"the stop, responses", "openai-responses", [] { runtime::Runtime::shared().stop(); },
       {"请求 Responses 润色失败: request cancelled", "Responses 润色: cancelled"}},
      {"the caller's cancel", "anthropic-messages", [&] { given_up = true; },
       {"请求 Anthropic 润色失败: request cancelled", "Anthropic 润色: cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeModelServer> server(std::in_place);
    server->push(held);
    given_up = false;
    const MediaPolishCandidate route{"p", "m-1", server->base_url(), c.protocol, "sk-1", {}};
    const std::function<bool()> cancelled = [&] { return given_up.load(); };
    PolishAnswer answer;
    if (!testing::call_ends_while_held(
            server, 1, [&] { answer = call_media_polish_model(route, "hi", 16384, cancelled); },
            c.end)) {
      runtime::Runtime::shared().start();
      FAIL() << "the call went on";
    }
    const PolishAnswer refused = call_media_polish_model(route, "hi", 10, cancelled);
    // After the stop the media writing pattern goes on to the next routes, each refused
    // before sending.
    std::optional<std::vector<std::string>> failures;
    if (runtime::Runtime::shared().stopping()) {
      auto asked = ask_media_writing_models<std::string>(
          {route, route}, "hi", 10,
          [](const std::string& text) { return std::expected<std::string, std::string>(text); });
      failures = asked ? std::vector<std::string>{} : asked.error();
    }
    const bool stopped = runtime::Runtime::shared().stopping();
    runtime::Runtime::shared().start();
    ASSERT_FALSE(answer);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), answer.error()), c.want.end())
        << answer.error();
    if (stopped) {
      ASSERT_TRUE(failures);
      EXPECT_EQ(failures->size(), 2u);
    }
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(refused, PolishAnswer(std::unexpected(c.want.front())));
  }
}

TEST_F(TextModelClientTest, ChatStreamsAboveFourThousandTokensAndReadsSplitEvents) {
  // The events arrive cut at arbitrary places; the body is read whole before parsing.
  const std::string stream = FakeModelServer::chat_delta("Hel") + FakeModelServer::chat_delta("lo") +
                             FakeModelServer::chat_finish("stop") + FakeModelServer::sse_done();
  FakeModelReply reply;
  for (std::size_t i = 0; i < stream.size(); i += 7) reply.pieces.push_back(stream.substr(i, 7));
  reply.pace = std::chrono::milliseconds(1);
  server_.push(reply);
  EXPECT_EQ(call_media_polish_model(candidate("openai-completions"), "hi", 4097),
            PolishAnswer("Hello"));
  EXPECT_NE(only_request().body.find("\"stream\":true"), std::string::npos);
  EXPECT_EQ(media_polish_timeout(4096), std::chrono::seconds(45));
  EXPECT_EQ(media_polish_timeout(4097), std::chrono::seconds(600));
}

TEST(ReadChatCompletionsAnswer, StreamRules) {
  const std::string delta = FakeModelServer::chat_delta("text");
  EXPECT_EQ(read_chat_completions_answer(delta),
            PolishAnswer(std::unexpected("Chat Completions stream_incomplete")));
  EXPECT_EQ(read_chat_completions_answer(delta + "data: {\"error\":null}\n\n"),
            PolishAnswer(std::unexpected("Chat Completions stream_provider_error")));
  EXPECT_EQ(read_chat_completions_answer(FakeModelServer::chat_finish("stop")),
            PolishAnswer(std::unexpected("Chat Completions response_empty_content")));
  EXPECT_EQ(read_chat_completions_answer(delta + FakeModelServer::chat_finish("content_filter")),
            PolishAnswer(std::unexpected("Chat Completions output_filtered")));
  EXPECT_EQ(read_chat_completions_answer(
                R"({"choices":[{"message":{"content":[{"type":"text","text":"parts"}]}}]})"),
            PolishAnswer("parts"));
}

TEST(ExtractResponseText, FindsTheFirstText) {
  auto text = [](std::string_view json) { return extract_response_text(*json::parse(json)); };
  EXPECT_EQ(text(R"(["", "  ", "word"])"), "word");
  EXPECT_EQ(text(R"({"type":" OUTPUT_Text ","text":" t "})"), "t");
  EXPECT_EQ(text(R"({"type":"refusal","text":"","refusal":"no"})"), "no");
  EXPECT_EQ(text(R"({"type":"message","content":[{"type":"output_text","text":"m"}]})"), "m");
  // Other objects: members in ascending key order.
  EXPECT_EQ(text(R"({"z":"last","a":{"b":"first"}})"), "first");
  EXPECT_EQ(text("12"), std::nullopt);
}

TEST(SseEvents, BlocksAndCodexErrors) {
  EXPECT_EQ(parse_sse_json_events("data: {\"a\":1}\r\n\r\ndata: [DONE]\r\n\r\n"),
            parse_sse_json_events("data: {\"a\":1}\n\ndata: [DONE]\n\n"));
  const auto joined = parse_sse_json_events("event: x\n  data: {\"a\":\ndata: 2}\n\ndata: nope\n\n");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], bj::parse(R"({"a":2})"));
  EXPECT_TRUE(parse_sse_json_events(R"({"plain":true})").empty());
  EXPECT_EQ(codex_stream_error_message(parse_sse_json_events(
                "data: {\"type\":\"response.failed\"}\n\ndata: {\"type\":\"error\",\"code\":\"c\"}\n\n")),
            "Codex response failed");
  EXPECT_EQ(codex_stream_error_message(parse_sse_json_events(
                "data: {\"type\":\"response.failed\",\"response\":{\"incomplete_details\":"
                "{\"reason\":\"max_output_tokens\"}}}\n\n")),
            "max_output_tokens");
  EXPECT_EQ(codex_stream_error_message(
                parse_sse_json_events("data: {\"type\":\"error\",\"code\":\"rate\"}\n\n")),
            "Codex error: rate");
}

TEST(TextModelAnswers, JsonObjectOfAnAnswer) {
  EXPECT_EQ(extract_json_object_text("} then {"), std::nullopt);
  EXPECT_EQ(extract_json_object_text("no braces"), std::nullopt);
  EXPECT_EQ(extract_json_object_text("Sure: {\"a\":1} and {\"b\":2} done"),
            std::optional<std::string_view>("{\"a\":1} and {\"b\":2}"));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider
