// The provider connection probe against a loopback fake of each provider shape: the route each
// provider id and API type takes, the one request it sends, and how each answer is judged.
#include "commands/diagnostics/provider_probe.h"

#include <memory>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/fake_model_server.h"
#include "testing/loopback_client.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::json_model_reply;

// Each test scripts one answer on a loopback server, runs the probe against it, and then reads
// back what the server recorded. A wrong route or a second request therefore shows up even when
// the judgement itself looks right.
class ProviderProbeTest : public testing::TestEnvironment {
 protected:
  // The port is read from the server held at this moment, so base() must be called after
  // reset_server(). A request built earlier still carries the address of the server that was
  // replaced.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // The defaults describe a request with a usable key and an empty config object. Tests for a
  // missing key pass std::nullopt or a blank string, and Alibaba tests must put in the app key
  // themselves.
  ProviderProbeRequest request(std::string provider, std::string api, std::string model = "m-1",
                               std::optional<std::string> key = "sk-probe") const {
    ProviderProbeRequest r;
    r.credential = std::move(key);
    r.provider_id = std::move(provider);
    r.model_id = std::move(model);
    r.base_url = base();
    r.api_type = std::move(api);
    r.provider_config = bj::object();
    return r;
  }
  // The reply is captured by value, so the caller's local may go out of scope before the server
  // uses it. Every request gets the same reply, so a retry would be answered too and then be
  // caught by the request count.
  void answer(FakeModelReply reply) {
    server_->respond_with([reply](const testing::RecordedModelRequest&) { return reply; });
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. The empty record
  // keeps a probe that sent nothing from calling front() on an empty vector; the test then fails
  // on its comparisons.
  testing::RecordedModelRequest only_request() const {
    const auto requests = server_->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? testing::RecordedModelRequest{} : requests.front();
  }
  // A fresh server: no requests seen yet.
  void reset_server() { server_ = std::make_unique<testing::FakeModelServer>(); }
  std::unique_ptr<testing::FakeModelServer> server_ = std::make_unique<testing::FakeModelServer>();
};

// A 2xx answer of each kind: the request line, the credential header and the judgement.
TEST_F(ProviderProbeTest, EachKindSendsItsOneRequestAndJudgesA2xxAnswer) {
  const std::string b64 = "aGVsbG8=";
  // Some rows show which input decides the route: "elevenlabs" and "img-third-party" keep their
  // own GET although their API type is "openai-completions", and the Gemini type is still
  // recognised with blanks around it. The Seedance row answers "not json" and still succeeds, so
  // its 2xx body need not parse.
  struct Case {
    std::string provider, api, body;
    std::string method, target, key_header, key_value;
    // A 2xx status is not always enough: the Gemini row with an empty "parts" list expects false,
    // because no inline image came back.
    bool success;
    // For a reply without usable content this is the raw body, on the unsuccessful Gemini row as
    // well as on the successful chat row with empty "choices".
    std::optional<std::string> response;
  } cases[] = {
      {"elevenlabs", "openai-completions", "{}", "GET", "/voices", "xi-api-key", "sk-probe", true,
       "ElevenLabs voices endpoint 响应正常，可用于 Audio Workspace TTS。"},
      {"img-third-party", "openai-completions", R"({"models":["a"]})", "GET", "/models",
       "authorization", "Bearer sk-probe", true, "第三方图片 provider 可访问"},
      {"gw", "third-party-image-gateway", R"({"data":"x","models":["a"]})", "GET", "/models",
       "authorization", "Bearer sk-probe", true, "第三方图片 provider 模型列表响应正常"},
      {"gw", "third-party-image-gateway", R"({"data":[]})", "GET", "/models", "authorization",
       "Bearer sk-probe", true, "第三方图片 provider 模型列表响应正常"},
      {"seed", "volcengine-content-generation", "not json", "GET",
       "/contents/generations/tasks?page_num=1&page_size=1", "authorization", "Bearer sk-probe",
       true, "Seedance API Key 可用；测试只读取任务列表，未提交视频任务。"},
      {"oa", "openai-responses", "{}", "POST", "/responses", "authorization", "Bearer sk-probe",
       true, "OpenAI 图片 provider 响应正常"},
      {"oa", "openai-image-generations", "{}", "POST", "/images/generations", "authorization",
       "Bearer sk-probe", true, "OpenAI Images provider 响应正常"},
      {"gem", " google-generative-ai ",
       R"({"candidates":[{"content":{"parts":[{"text":"x"},{"inline_data":{"data":")" + b64 +
           R"("}}]}}]})",
       "POST", "/models/m-1:generateContent", "authorization", "Bearer sk-probe", true,
       "Gemini 图片 provider 响应正常"},
      {"gem", "google-gemini-generate-content", R"({"candidates":[{"content":{"parts":[]}}]})",
       "POST", "/models/m-1:generateContent", "authorization", "Bearer sk-probe", false,
       R"({"candidates":[{"content":{"parts":[]}}]})"},
      {"anth", "anthropic-messages",
       R"({"content":[{"type":"thinking","text":"hm"},{"type":"text","text":" OK "}]})", "POST",
       "/v1/messages", "x-api-key", "sk-probe", true, "OK"},
      {"chat", "openai-completions", R"({"choices":[{"message":{"content":"OK"}}]})", "POST",
       "/chat/completions", "authorization", "Bearer sk-probe", true, "OK"},
      // No reply text: the raw body is what the provider said.
      {"chat", "openai-completions", R"({"choices":[]})", "POST", "/chat/completions",
       "authorization", "Bearer sk-probe", true, R"({"choices":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.api);
    // A new server for each row keeps the count in only_request() at one; with a shared server the
    // second row would already see two requests.
    reset_server();
    answer(json_model_reply(200, c.body));
    auto result = probe_provider_connection(request(c.provider, c.api));
    // The result is dereferenced below, so a failed probe has to stop here. ASSERT leaves the
    // whole test, and the rows after a failing one do not run.
    ASSERT_TRUE(result) << result.error().text();
    const auto seen = only_request();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.header(c.key_header), c.key_value);
    EXPECT_EQ(result->success, c.success);
    EXPECT_EQ(result->response, c.response);
    EXPECT_EQ(result->provider, c.provider);
    EXPECT_EQ(result->model, "m-1");
    // Only presence is checked, since a loopback exchange may well round down to 0 ms.
    EXPECT_TRUE(result->latency_ms.has_value());
    // The unsuccessful row's error text is not pinned by this test.
    if (c.success) {
      EXPECT_EQ(result->error, std::nullopt);
    }
  }
}

TEST_F(ProviderProbeTest, RequestBodiesCarryTheSmallestProbe) {
  answer(json_model_reply(200, R"({"choices":[{"message":{"content":"OK"}}]})"));
  ASSERT_TRUE(probe_provider_connection(request("chat", "openai-completions")));
  const bj::value chat = *json::parse(only_request().body);
  // The parsed bodies are compared as a whole, so an additional member fails the test while member
  // order does not matter. Boost.JSON treats integers of equal value as equal whatever their
  // signedness, but a temperature sent as 0.0 would be a double and differ from 0.
  EXPECT_EQ(
      chat,
      (bj::value(bj::object{
          {"model", "m-1"},
          {"messages", bj::array{bj::object{{"role", "user"}, {"content", "Reply with OK only."}}}},
          {"temperature", 0},
          {"max_tokens", 24}})));
}

// Ollama on its local endpoint: "/v1" is added once whichever way the base is written, and an
// answer without text is a failure there only.
TEST_F(ProviderProbeTest, ALocalOllamaGetsTheV1RootAndMustAnswerWithText) {
  // All three spellings must end in the same target: "/" gains "v1", while "/v1" and "/v1/" must
  // not become "/v1/v1".
  for (const std::string suffix : {"/", "/v1", "/v1/"}) {
    SCOPED_TRACE(suffix);
    reset_server();
    answer(json_model_reply(200, R"({"choices":[]})"));
    ProviderProbeRequest r = request("ollama", "openai-completions", "qwen:7b", std::nullopt);
    r.base_url = base() + suffix;
    auto result = probe_provider_connection(r);
    ASSERT_TRUE(result) << result.error().text();
    const auto seen = only_request();
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    // The fake reports an absent header as an empty string. Without a key the probe still runs and
    // simply sends no Authorization.
    EXPECT_EQ(seen.header("authorization"), "");
    EXPECT_EQ(json::parse(seen.body)->at("reasoning_effort"), "none");
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error, "Ollama did not return a text reply.");
    // The same body counts as success for the "chat" provider above, with the raw JSON as its
    // response; here the response stays empty and only the error is set.
    EXPECT_EQ(result->response, std::nullopt);
  }
  // Another provider keeps its base as configured.
  reset_server();
  answer(json_model_reply(200, R"({"choices":[{"message":{"content":"OK"}}]})"));
  ProviderProbeRequest other = request("custom", "openai-completions");
  // The trailing slash is still dropped when the path is joined, giving "/chat/completions" rather
  // than "//chat/completions", but no "/v1" is added.
  other.base_url = base() + "/";
  ASSERT_TRUE(probe_provider_connection(other));
  EXPECT_EQ(only_request().target, "/chat/completions");
  EXPECT_FALSE(json::parse(only_request().body)->as_object().contains("reasoning_effort"));
}

// A refusal is a result, never a failed probe, and the status carries its reason phrase.
TEST_F(ProviderProbeTest, ANon2xxAnswerIsAnUnsuccessfulResult) {
  // Seedance and Alibaba Speech are left out because they word their refusals in their own way;
  // their tests are further down.
  struct Case {
    std::string provider, api;
  } cases[] = {{"elevenlabs", "x"},
               {"gw-thirdparty", "x"},
               {"oa", "openai-responses"},
               {"oa", "openai-image-generations"},
               {"gem", "google-generative-ai"},
               {"anth", "anthropic-messages"},
               {"chat", "openai-completions"},
               {"cx", "openai-codex-responses"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.api);
    reset_server();
    answer(json_model_reply(500, "boom"));
    ProviderProbeRequest r = request(c.provider, c.api);
    // The Codex row needs this: without an account id its probe fails before anything is sent, and
    // the ASSERT below would stop the test.
    r.account_id = "acct-1";
    auto result = probe_provider_connection(r);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(result->success);
    // The text is built from the status, its reason phrase and the body, so 500 with "boom" reads
    // the same for all the kinds listed.
    EXPECT_EQ(result->error, "HTTP 500 Internal Server Error boom");
    EXPECT_EQ(result->response, std::nullopt);
    EXPECT_EQ(server_->requests().size(), 1u);  // never retried
  }
}

TEST_F(ProviderProbeTest, AlibabaSpeechNeedsMoreThan128BytesOfAudio) {
  // The two sizes sit on either side of the limit: 128 bytes is still too short, 129 is the first
  // length that passes.
  for (std::size_t size : {128u, 129u}) {
    SCOPED_TRACE(size);
    reset_server();
    // The JSON helper only supplies the status and body here; the content type is replaced so that
    // the answer arrives as audio.
    FakeModelReply reply = json_model_reply(200, std::string(size, 'a'));
    reply.content_type = "audio/wav";
    answer(reply);
    ProviderProbeRequest r = request("alibaba_speech", "openai-completions", "cosy v1");
    r.base_url = base() + "/";
    // The app key is trimmed and then encoded for the query, so " ak 1 " becomes "ak 1" and then
    // "ak+1". The model "cosy v1" is encoded the same way, to "cosy+v1".
    r.provider_config = bj::object{{"appKey", " ak 1 "}};
    auto result = probe_provider_connection(r);
    ASSERT_TRUE(result) << result.error().text();
    const auto seen = only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(
        seen.target,
        "/stream/v1/tts?appkey=ak+1&voice=xiaoyun&format=wav&sample_rate=16000&model=cosy+v1");
    EXPECT_EQ(seen.header("x-nls-token"), "sk-probe");
    // The text to be spoken is the bare body, not JSON, and the probe sends no Content-Type with
    // it.
    EXPECT_EQ(seen.header("content-type"), "");
    EXPECT_EQ(seen.body, "Nuvra smoke test");
    const std::string sentence =
        "Alibaba Speech TTS smoke 成功，返回 " + std::to_string(size) + " bytes 音频数据。";
    // The sentence with the byte count is filled in for both sizes, even when the probe is judged
    // unsuccessful. Callers must therefore look at success and not at whether a response is
    // present.
    EXPECT_EQ(result->response, sentence);
    EXPECT_EQ(result->success, size == 129);
    if (size == 128) {
      EXPECT_EQ(result->error,
                "Alibaba Speech TTS smoke 返回内容过短（128 bytes）：优先检查 appKey "
                "是否绑定了正确语音应用，其次检查 Base URL 是否命中正确地域网关。");
    }
  }
}

TEST_F(ProviderProbeTest, AlibabaSpeechNeedsAnAppKeyFirstThenAKey) {
  // "appKey" is looked at first and its value is final: with the number 5 there, the valid
  // "app_key" beside it is not used. A blank value and a null config both count as missing.
  struct Case {
    bj::value config;
    std::optional<std::string> key;
    std::string error;
  } cases[] = {
      {bj::object{{"appKey", 5}, {"app_key", "k"}}, "sk", "Alibaba Speech provider 缺少 appKey"},
      {bj::object{{"appKey", "  "}}, "sk", "Alibaba Speech provider 缺少 appKey"},
      {nullptr, "sk", "Alibaba Speech provider 缺少 appKey"},
      {bj::object{{"app_key", "k"}}, std::nullopt, "Alibaba Speech provider 缺少 API Key"},
  };
  for (const Case& c : cases) {
    ProviderProbeRequest r = request("alibaba_speech", "", "m", c.key);
    r.provider_config = c.config;
    auto result = probe_provider_connection(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  // One server serves all rows, so this shows that none of them sent a request: the checks come
  // before the exchange.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ProviderProbeTest, AlibabaRefusalsNameTheirCause) {
  // The body can outweigh the status: "Access Denied" is read as a token failure even with 200,
  // and "UNKNOWN HOST" points to the gateway address even with 500. A body without a known cause,
  // like "boom" with 502, falls back to the plain HTTP text.
  struct Case {
    long status;
    std::string body, starts;
  } cases[] = {
      {200, "Access Denied", "Alibaba Speech token 校验失败"},
      {401, "", "Alibaba Speech token 校验失败"},
      {403, "", "Alibaba Speech appKey 校验失败"},
      {500, "UNKNOWN HOST",
       "Alibaba Speech 网关地址可能不匹配当前地域或私有入口：请检查 Base URL（当前: "
       "https://nls.example）"},
      {502, "boom", "HTTP 502 Bad Gateway boom"},
  };
  for (const Case& c : cases) {
    // Only the beginning of each message is compared, so the advice that follows may be reworded
    // without touching this test.
    EXPECT_TRUE(
        alibaba_speech_error_message(c.status, c.body, "https://nls.example").starts_with(c.starts))
        << c.status << " " << c.body;
  }
}

TEST_F(ProviderProbeTest, CodexStreamsAreJudgedByTheirEvents) {
  // The deltas alone would read "OK", but the completed response carries "Done" and takes
  // precedence. Its item type is written " Output_Text " to show that blanks and letter case are
  // ignored there.
  const std::string stream =
      testing::FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"O"})") +
      testing::FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"K "})") +
      testing::FakeModelServer::sse(
          R"({"type":"response.completed","response":{"id":"r1","output":[{"type":"message","content":[{"type":" Output_Text ","text":"Done"}]}]}})");
  FakeModelReply reply;
  reply.pieces = {stream};
  answer(reply);
  ProviderProbeRequest r = request("openai-codex", "openai-codex-responses", "gpt-5");
  r.account_id = "acct-1";
  // A base that already ends in "/backend-api/codex/" gets only "responses" appended. The bare
  // base used further down gets "/codex/responses" instead.
  r.base_url = base() + "/backend-api/codex/";
  auto result = probe_provider_connection(r);
  ASSERT_TRUE(result) << result.error().text();
  const auto seen = only_request();
  EXPECT_EQ(seen.target, "/backend-api/codex/responses");
  EXPECT_EQ(seen.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(seen.header("originator"), "pi");
  EXPECT_EQ(seen.header("accept"), "text/event-stream");
  EXPECT_EQ(json::parse(seen.body)->at("stream"), true);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->response, "Done");

  reset_server();
  FakeModelReply failed;
  // An error event inside the stream makes the result unsuccessful, although the exchange itself
  // went through.
  failed.pieces = {testing::FakeModelServer::sse(R"({"type":"error","message":"slow down"})")};
  answer(failed);
  // The replaced server has its own port, so the address must be taken again before the request is
  // reused.
  r.base_url = base();
  result = probe_provider_connection(r);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->error, "Codex error: slow down");
  EXPECT_EQ(only_request().target, "/codex/responses");
}

TEST_F(ProviderProbeTest, CodexRefusesImageModelsWithoutARequest) {
  // The model name has blanks and capitals around the image mark, so the refusal must not depend
  // on the exact spelling.
  ProviderProbeRequest r = request("openai-codex", "openai-codex-responses", " GPT-5.5.Image2 ");
  r.account_id = "acct-1";
  auto result = probe_provider_connection(r);
  // The refusal is a result, not a failure, and carries a latency although nothing was sent.
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_TRUE(result->error->starts_with("ChatGPT 账号下的 OpenAI Codex OAuth 不支持"));
  EXPECT_TRUE(result->latency_ms.has_value());
  // Missing sign-in pieces fail the probe before the model is looked at.
  r.account_id.reset();
  EXPECT_EQ(probe_provider_connection(r).error().text(),
            "OpenAI Codex OAuth token 缺少 ChatGPT account id，请重新登录。");
  // Token and account id are both missing now, and the token's message is the one reported, so the
  // token is checked first.
  r.credential = " ";
  EXPECT_EQ(probe_provider_connection(r).error().text(),
            "OpenAI Codex OAuth 尚未连接，缺少 access token");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ProviderProbeTest, SeedanceRefusalsBecomeOneSentenceWithTheStatus) {
  // The error code is copied as it came: " RequestBurstTooFast " keeps its blanks, hence the two
  // spaces after the comma. A code of blanks only, or a body that is not JSON, leaves just the
  // status. The overdue and quota rows share one sentence despite their statuses 400 and 503,
  // while a 500 with "oops" gets the general one.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {429, R"({"error":{"code":"RequestBurstTooFast"}})",
       "请求过于频繁，请稍后再试（HTTP 429, RequestBurstTooFast）"},
      {429, "slow", "请求过于频繁，请稍后再试（HTTP 429）"},
      {429, R"({"error":{"code":" RequestBurstTooFast "}})",
       "请求过于频繁，请稍后再试（HTTP 429,  RequestBurstTooFast ）"},
      {429, R"({"error":{"code":"  "}})", "请求过于频繁，请稍后再试（HTTP 429）"},
      {400, R"({"error":{"code":"OperationDenied.ServiceOverdue"}})",
       "账号余额不足或服务未开通（HTTP 400, OperationDenied.ServiceOverdue）"},
      {401, "", "API Key 无效或账号不可用，请核对后重新填写（HTTP 401）"},
      {500, "oops", "服务返回错误（HTTP 500）"},
      {503, R"({"error":{"code":"QuotaExceeded","message":"quota"}})",
       "账号余额不足或服务未开通（HTTP 503, QuotaExceeded）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    reset_server();
    answer(json_model_reply(c.status, c.body));
    auto result = probe_provider_connection(request("seed", "volcengine-content-generation"));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error, c.error);
  }
  // Without a key nothing is sent, and the answer is still a result.
  reset_server();
  auto keyless =
      probe_provider_connection(request("seed", "volcengine-content-generation", "m", " "));
  // This checks only that the probe answered at all; the missing key is reported in the result's
  // error. The key " " counts as missing because it is blank.
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->error, "Seedance 缺少 API Key");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ProviderProbeTest, ProbesThatCannotBeCarriedOutFail) {
  // A closed port: the kind's send text.
  ProviderProbeRequest closed = request("chat", "openai-completions");
  // Nothing is expected to listen on port 1, so the connection is refused and the probe fails
  // while sending.
  closed.base_url = "http://127.0.0.1:1";
  auto sent = probe_provider_connection(closed);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text().starts_with("请求模型失败: ")) << sent.error().text();
  closed.api_type = "volcengine-content-generation";
  auto seedance = probe_provider_connection(closed);
  ASSERT_TRUE(seedance);  // Seedance's send failure is a result
  EXPECT_TRUE(seedance->error->starts_with("无法连接 Seedance 服务: "));

  answer(json_model_reply(200, "<html>"));
  auto unparsed = probe_provider_connection(request("chat", "openai-completions"));
  ASSERT_FALSE(unparsed);
  // The start and the end are checked separately because the parser's own message stands between
  // them. The body is appended so that an HTML page answered in place of JSON can be recognised.
  EXPECT_TRUE(unparsed.error().text().starts_with("解析模型响应失败: "));
  EXPECT_TRUE(unparsed.error().text().ends_with(" | body=<html>"));

  EXPECT_EQ(probe_provider_connection(request("elevenlabs", "", "m", std::nullopt)).error().text(),
            "ElevenLabs provider 缺少 API Key");
  // A key that cannot travel in a header stops every kind that sends it, Seedance too.
  for (const char* api : {"openai-completions", "volcengine-content-generation"}) {
    reset_server();
    EXPECT_EQ(probe_provider_connection(request("chat", api, "m", "sk\r\nX: y"))
                  .error()
                  .text()
                  .rfind("无效的 API Key 请求头: ", 0),
              0u)
        << api;
    EXPECT_TRUE(server_->requests().empty()) << api;
  }
}

// A provider that takes the connection but never answers: the probe gives up at its time-out
// with the kind's send text, after its one request.
TEST_F(ProviderProbeTest, AProviderThatNeverAnswersTimesOut) {
  // The listener has to live until the loop ends: its open port lets each connection succeed, so
  // the probe waits for an answer instead of being refused at once.
  const testing::LoopbackListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string silent_base = "http://127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string provider, api, prefix;
  } cases[] = {
      {"chat", "openai-completions", "请求模型失败: "},
      {"alibaba_speech", "", "请求 Alibaba Speech TTS smoke 超时："},
      {"elevenlabs", "", "请求 ElevenLabs voices 失败: "},
  };
  for (const Case& c : cases) {
    ProviderProbeRequest r = request(c.provider, c.api);
    r.base_url = silent_base;
    // The app key is there for the Alibaba row, which would otherwise fail on its config check
    // without reaching the listener.
    r.provider_config = bj::object{{"appKey", "ak"}};
    // The default of 45 seconds would be spent in full on each row.
    r.timeout = std::chrono::milliseconds(300);
    auto result = probe_provider_connection(r);
    ASSERT_FALSE(result) << c.provider;
    EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << result.error().text();
    // The error text must not repeat the credential, which was part of the request that timed out.
    EXPECT_EQ(result.error().text().find("sk-probe"), std::string::npos);
  }
  // Headers that came without their body: the body cannot be read.
  FakeModelReply held = json_model_reply(200, "");
  // With no pieces and the connection held open, the headers arrive but the body never ends. The
  // time-out covers the whole exchange, so it strikes while reading, and the text changes from the
  // send failure to the read failure.
  held.pieces.clear();
  held.hold = true;
  answer(held);
  ProviderProbeRequest r = request("chat", "openai-completions");
  r.timeout = std::chrono::milliseconds(300);
  auto result = probe_provider_connection(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("读取响应失败: ")) << result.error().text();
  // The rows above talked to the silent listener, so this server has seen only the held request.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ProviderProbeTest, HeaderSetsFollowTheirKeyRules) {
  EXPECT_EQ(*openai_compatible_probe_headers("  "),
            (ProbeHeaders{{"Content-Type", "application/json"}}));
  // Blankness is tested on the trimmed key, but this kind sends the key as given: " sk " yields
  // two spaces after "Bearer". The Gemini and ElevenLabs sets below trim theirs, so " g " travels
  // as "g".
  EXPECT_EQ(*openai_compatible_probe_headers(" sk "),
            (ProbeHeaders{{"Content-Type", "application/json"}, {"Authorization", "Bearer  sk "}}));
  // A missing key is no error here: the set just lacks "x-api-key" and keeps the version header.
  // Gemini and ElevenLabs fail instead.
  EXPECT_EQ(
      *anthropic_probe_headers(std::nullopt),
      (ProbeHeaders{{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(gemini_probe_headers(" ").error().text(), "Gemini 图片生成 provider 缺少 API Key");
  // The credential is expected as the last header of the set, so adding one after it breaks this
  // check.
  EXPECT_EQ(gemini_probe_headers(" g ")->back(),
            (std::pair<std::string, std::string>{"x-goog-api-key", "g"}));
  EXPECT_EQ(*elevenlabs_probe_headers(" xi "),
            (ProbeHeaders{{"Content-Type", "application/json"}, {"xi-api-key", "xi"}}));
  EXPECT_EQ(elevenlabs_probe_headers(std::nullopt).error().text(),
            "ElevenLabs provider 缺少 API Key");
  // The hex escape ends at the second "x", which is not a hex digit. A letter from a to f in its
  // place would become part of the escape.
  EXPECT_EQ(
      elevenlabs_probe_headers("k\x01x").error().text().rfind("无效的 ElevenLabs API Key: ", 0),
      0u);
  EXPECT_EQ(
      codex_probe_headers("t\x01x", "a").error().text().rfind("无效的 Codex OAuth 请求头: ", 0),
      0u);
  // The token is valid here, so the failure comes from the account id, which has its own message.
  EXPECT_EQ(codex_probe_headers("t", "a\x01")
                .error()
                .text()
                .rfind("无效的 ChatGPT account id 请求头: ", 0),
            0u);
  // The host is matched without regard to letter case. A third-party provider id rules the
  // endpoint out even when the host is the right one, as the next check shows.
  EXPECT_TRUE(
      is_official_gemini_endpoint("gemini", "https://GenerativeLanguage.googleapis.com/v1beta"));
  EXPECT_FALSE(is_official_gemini_endpoint("gemini-third-party",
                                           "https://generativelanguage.googleapis.com"));
}

TEST_F(ProviderProbeTest, AnswerReadersTakeOnlyTheirShapes) {
  // The response's own id is no answer text.
  EXPECT_EQ(
      codex_stream_text({*json::parse(
          R"({"type":"response.done","response":{"id":"resp_1","output":[{"type":"refusal","refusal":" no "}]}})")}),
      "no");
  // Without a completed response the deltas are joined in order, and the outer blanks are dropped.
  EXPECT_EQ(
      codex_stream_text({*json::parse(R"({"type":"response.output_text.delta","delta":" a"})"),
                         *json::parse(R"({"type":"response.output_text.delta","delta":"b "})")}),
      "ab");
  EXPECT_EQ(chat_completion_text(*json::parse(R"({"choices":[{"message":{"content":5}}]})")),
            std::nullopt);
  // The type must be exactly "text" here, so "Text" is passed over. The Codex reader is more
  // lenient with its item types.
  EXPECT_EQ(anthropic_message_text(*json::parse(R"({"content":[{"type":"Text","text":"x"}]})")),
            std::nullopt);
  // Both spellings stand in one part on purpose: the first holds a number, the second a usable
  // string.
  const bj::value gemini = *json::parse(
      R"([{"content":{"parts":[{"inlineData":{"data":1},"inline_data":{"data":"x"}}]}}])");
  EXPECT_FALSE(has_inline_image_data(&gemini));  // "inlineData" present wins even when unusable
  EXPECT_FALSE(has_inline_image_data(nullptr));
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
