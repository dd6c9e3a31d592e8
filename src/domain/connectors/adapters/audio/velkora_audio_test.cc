// Velkora Audio against a loopback stand-in of the managed gateway: the charged synthesis and
// its outcomes, the credential sources, voices with their stale fallback, transcription with
// its review, and the generation routes with dubbing's polling.
#include "domain/connectors/adapters/audio/velkora_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/velkora_cloud.h"
#include "platform/override.h"
#include "testing/fake_oauth_server.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The explicit length 10 keeps the zero bytes after "ID3\x04"; built from the bare literal, the
// string would end at the first zero. With the 48 filler bytes the reply is 58 bytes long and
// starts with the "ID3" marker, so it passes as the requested mp3, while the RIFF reply in
// GatewayRepliesAndTheirOutcomes does not.
const std::string kVelkoraMp3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(48, '\x5a');
// Expected when a 401 cannot be cured by a renewed token, whether the refresh gives the same token
// again or the new one is refused as well.
constexpr std::string_view kLoginText =
    "[managed_audio_not_dispatched] Nuvra Cloud 登录状态已失效，语音请求未执行、未扣积分。"
    "请重新登录或稍后重试。";

// A cloud account a test fills: the live refresh answers the queued tokens in turn (the last
// one again once the queue is down to it), the stored account stands behind it.
class FilledCloudAccount final : public VelkoraCloudAccount {
 public:
  // Takes the front token but never removes the last one. With {"live-1", "live-2"} the calls give
  // live-1, live-2, live-2 and so on, so one synthesis can meet a changed token and the next an
  // unchanged one. An empty queue fails, which sends the adapter on to the stored account.
  Result<ManagedGatewayCredential> refresh_managed_gateway_credentials() const override {
    std::lock_guard lock(mutex);
    ++refreshes;
    if (live_tokens.empty()) return fail("cloud_managed_credential_unavailable");
    std::string token = live_tokens.front();
    if (live_tokens.size() > 1) live_tokens.erase(live_tokens.begin());
    return ManagedGatewayCredential{base_url, token};
  }
  StoredCloudGateway load_cloud_account_with_migration() const override { return stored; }
  bool cloud_managed_gateway_ready() const override { return stored.verified; }
  std::optional<std::string> load_cloud_payer() const override { return payer; }

  // The overridden methods are const, so the state that a refresh changes has to be mutable. The
  // lock covers refreshes only: tests fill the fields without it, and so must do that while no
  // adapter call is running.
  mutable std::mutex mutex;
  mutable std::vector<std::string> live_tokens;
  mutable int refreshes = 0;
  std::string base_url;
  StoredCloudGateway stored;
  std::optional<std::string> payer;
};

// The text of a form field, or none.
std::optional<std::string> form_field(const std::string& body, std::string_view name) {
  // The marker includes the blank line that ends a part's headers, so it matches only a part whose
  // headers end with the name. A file part, where a filename follows the name, is not found here;
  // tests search the raw body for those.
  const std::string marker = "name=\"" + std::string(name) + "\"\r\n\r\n";
  const std::size_t at = body.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + marker.size();
  // The value ends at the next CRLF, so a value that holds a CRLF itself would come back cut. If
  // no CRLF follows, the count becomes huge and substr stops at the end of the body.
  return body.substr(start, body.find("\r\n", start) - start);
}

std::size_t count_of(const std::string& body, std::string_view needle) {
  std::size_t n = 0;
  // Each search restarts one character after the last hit, so overlapping hits count too. For the
  // form markers searched here that makes no difference.
  for (std::size_t at = body.find(needle); at != std::string::npos;
       at = body.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Runs the real adapter against a loopback gateway and a replaced cloud account. A test sets the
// tokens and the replies, calls run() or synthesize(), then reads back what the gateway received.
// A scripted reply is used once and comes before the standing reply of route(), so a test can put
// single failures in front of a lasting answer.
class VelkoraAudioTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The voice and asset stores keep their rows in the database, so the migrations have to be
    // registered before an adapter call reaches them.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Points the probe at a file that does not exist, so no test depends on an installed ffprobe;
    // the synthesis test then expects a durationMs of 0.
    env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-ffprobe").string());
    // Differs from the loopback gateway's origin on purpose: by default the gateway is not the
    // product's own, and no organisation header is sent. The organisation test sets this to the
    // gateway's origin to get the header.
    env_.set("NUVRA_CLOUD_ORIGIN", "https://cloud.example.test");
    // The trailing slash makes each request go through the base URL's normalization; without it
    // the speech path would arrive as "/v1//audio/speech" and miss its route.
    account_.base_url = gateway_.origin() + "/v1/";
    account_.live_tokens = {"live-1"};
  }
  void TearDown() override {
    // The interval is set through a free function and outlives the fixture, so a test that set 0
    // ms or a minute would pass it on to the next one if it were not cleared here.
    set_velkora_dubbing_poll_interval_for_testing(std::nullopt);
    TestEnvironment::TearDown();
  }
  // Calls the adapter method that belongs to the capability. Anything unlisted goes to
  // run_generation, including unknown names, which is how the "不支持的音频任务" refusal is reached. The
  // capability is moved into the action, so the comparisons must read action.capability_id and not
  // the parameter.
  Result<bj::value> run(std::string capability, bj::object input) {
    const AudioActionRequest action{std::move(capability), "velkora_audio", "app:velkora", "", ""};
    const bj::value in(std::move(input));
    const AudioProviderAdapter& a = velkora_audio_adapter();
    const bj::value config = bj::object();
    if (action.capability_id == "audio.synthesize") return a.synthesize(config, action, in);
    if (action.capability_id == "audio.transcribe") return a.transcribe(config, action, in);
    if (action.capability_id == "audio.list_voices") return a.list_voices(config, action, in);
    if (action.capability_id == "audio.get_voice") return a.get_voice(config, action, in);
    return a.run_generation(config, action, in);
  }
  // Fills in the text and the invocation id only when the key is absent. An explicit null counts
  // as present and is passed on, so a test can send a null id; a test that needs the id missing
  // altogether calls run() directly.
  Result<bj::value> synthesize(bj::object input = {}) {
    if (!input.contains("text")) input["text"] = "Hello there";
    if (!input.contains("_nuvraActionInvocationId")) input["_nuvraActionInvocationId"] = id_;
    return run("audio.synthesize", std::move(input));
  }
  std::string file_named(std::string name, const std::string& bytes) {
    const fs::path p = temp_path() / name;
    // The stream is a temporary that is closed at the end of this statement, so the bytes are on
    // disk before the path is returned. Binary mode keeps them unchanged on platforms that
    // translate line ends.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  nuvra::testing::FakeOAuthServer gateway_;
  FilledCloudAccount account_;
  // Has to be declared after account_, which it refers to: members are destroyed in reverse order,
  // so the override is gone before the account it points at.
  platform::ScopedOverride<const VelkoraCloudAccount> installed_{account_};
  // The adapter wants this prefix followed by a real UUID; "connector-invocation-abc" is refused.
  // One id serves the whole test, so repeated syntheses in a test share it.
  std::string id_ = "connector-invocation-" + new_uuid_v4();
};

TEST(VelkoraTextTest, BaseUrlsAndErrorMessages) {
  EXPECT_EQ(normalize_velkora_base_url(" https://g.test/api/v1/ "), "https://g.test/api/v1");
  EXPECT_EQ(normalize_velkora_base_url("https://g.test/api"), "https://g.test/api/v1");
  // Both slashes are removed before the ending is checked, so "v1//" becomes "v1" and no second
  // "/v1" is added.
  EXPECT_EQ(normalize_velkora_base_url("https://g.test/v1//"), "https://g.test/v1");

  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  const std::string long_message(400, 'm');
  const Case cases[] = {
      {R"({"error":{"code":"x","message":" Not enough credits "}})", "Not enough credits"},
      {R"({"message":"plain"})", "plain"},
      {R"({"error":"flat"})", "flat"},
      {R"({"error":{"message":42}})", std::nullopt},
      {"<html>oops</html>", std::nullopt},
      {R"({"message":"\u0001\u0002\u0085"})", std::nullopt},
      {R"({"message":"a\u0007b"})", "ab"},
      {R"({"message":")" + long_message + R"("})", std::string(320, 'm')},
  };
  for (const Case& c : cases) EXPECT_EQ(velkora_error_message(c.body), c.message) << c.body;
}

TEST(VelkoraTextTest, TranscriptComparisonForm) {
  EXPECT_EQ(normalize_transcript_for_compare("你好，世界。"), "你好世界");
  // The point in "3.14" stands inside a word and stays, while the free comma and the final stop
  // go. The two spaces left around the comma then shrink to one. In "a,b" the comma is kept for
  // the same reason, but in ",a" it has no word before it.
  EXPECT_EQ(normalize_transcript_for_compare("  pi is 3.14 , done.  "), "pi is 3.14 done");
  // A space between Chinese words is kept, so this form differs from "你好世界". TranscriptReview
  // relies on that to report a change.
  EXPECT_EQ(normalize_transcript_for_compare("你好 世界"), "你好 世界");
  EXPECT_EQ(normalize_transcript_for_compare("a,b"), "a,b");
  EXPECT_EQ(normalize_transcript_for_compare(",a"), "a");
}

TEST_F(VelkoraAudioTest, SynthesisSendsTheInvocationIdAndStoresTheAudio) {
  // A live token is already queued at this point, yet the adapter does not count as configured
  // while the stored account is empty.
  EXPECT_TRUE(velkora_audio_adapter().is_configured(bj::value()) == false);
  EXPECT_EQ(velkora_audio_adapter().status_label(false), "登录 Nuvra Cloud 后使用受管 TTS / ASR");
  gateway_.route("/v1/audio/speech", {200, "audio/mpeg", kVelkoraMp3});
  auto out = synthesize({{"voiceId", "nova"}});
  ASSERT_TRUE(out) << out.error().text();
  const auto sent = gateway_.requests_to("/v1/audio/speech");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer live-1");
  EXPECT_EQ(sent[0].header("x-client-request-id"), id_);
  EXPECT_EQ(sent[0].header("x-nuvra-company"), "");
  // Both sides are parsed, so the order of the members does not matter. The test gave only the
  // voice: the model "narration" and the mp3 format are the adapter's defaults.
  EXPECT_EQ(
      *json::parse(sent[0].body),
      *json::parse(
          R"({"model":"narration","voice":"nova","input":"Hello there","response_format":"mp3"})"));
  EXPECT_EQ(out->at("format"), "mp3");
  EXPECT_EQ(out->at("durationMs"), 0);
  EXPECT_EQ(out->at("provider"), "velkora_audio");
  const bj::value& asset = out->at("asset");
  EXPECT_EQ(asset.at("mimeType"), "audio/mpeg");
  EXPECT_EQ(asset.at("metadataJson").at("managed"), true);
  EXPECT_EQ(asset.at("metadataJson").at("voiceId"), "nova");
  const fs::path stored(std::string(out->at("outputPath").as_string()));
  EXPECT_EQ(stored.parent_path().parent_path().filename(), "Audio");
  EXPECT_EQ(stored.extension(), ".mp3");

  // The same bytes again: the same file and the same asset row.
  auto again = synthesize({{"voiceId", "nova"}});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->at("asset").at("id"), asset.at("id"));
}

TEST_F(VelkoraAudioTest, RefusalsBeforeAnyRequest) {
  gateway_.route("/v1/audio/speech", {200, "audio/mpeg", kVelkoraMp3});
  const std::string persisted = "音频请求缺少已持久化的调用编号，请从 Nuvra 音频工作台重新发起";
  // Uses run() because synthesize() would add the missing id. The next two refusals show that an
  // id without a UUID and a null id are treated the same way as none.
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}}).error().text(), persisted);
  EXPECT_EQ(synthesize({{"_nuvraActionInvocationId", "connector-invocation-abc"}}).error().text(),
            persisted);
  EXPECT_EQ(synthesize({{"_nuvraActionInvocationId", nullptr}}).error().text(), persisted);
  // This request has neither text nor invocation id, and the text error wins, so the text is
  // checked first. A blank "input" counts as missing.
  EXPECT_EQ(run("audio.synthesize", {{"input", " "}}).error().text(),
            "audio.synthesize 需要 text（或 input）字段");
  account_.live_tokens.clear();
  EXPECT_EQ(synthesize().error().text(), "请先登录 Nuvra Cloud，以使用 Velkora 受管音频服务");
  // A stored account needs both flags and both texts.
  account_.stored = {true, false, gateway_.origin(), "stored-1"};
  EXPECT_EQ(synthesize().error().text(), "请先登录 Nuvra Cloud，以使用 Velkora 受管音频服务");
  // Must come before the successful synthesis below. It shows that all the refusals above were
  // decided locally, so none of them could cost credits.
  EXPECT_TRUE(gateway_.requests_to("/v1/audio/speech").empty());
  // The stored address lacks "/v1" and the token has spaces around it. The request still arrives
  // at "/v1/audio/speech" with "Bearer stored-1", so stored values are normalized like live ones.
  account_.stored = {true, true, gateway_.origin() + "/", " stored-1 "};
  ASSERT_TRUE(synthesize());
  EXPECT_EQ(gateway_.requests_to("/v1/audio/speech")[0].header("authorization"), "Bearer stored-1");
}

TEST_F(VelkoraAudioTest, UnauthorizedIsResentOnceWithARenewedToken) {
  account_.live_tokens = {"live-1", "live-2"};
  gateway_.script("/v1/audio/speech", {401, "application/json", "{}"});
  gateway_.route("/v1/audio/speech", {200, "audio/mpeg", kVelkoraMp3});
  ASSERT_TRUE(synthesize());
  auto sent = gateway_.requests_to("/v1/audio/speech");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer live-1");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer live-2");
  // The resend keeps the invocation id, so both attempts belong to the same paid action and only
  // the token changes.
  EXPECT_EQ(sent[0].header("x-client-request-id"), sent[1].header("x-client-request-id"));

  // The refresh gives the same token: one request, the login text.
  gateway_.route("/v1/audio/speech", {401, "application/json", "{}"});
  EXPECT_EQ(synthesize().error().text(), kLoginText);
  EXPECT_EQ(gateway_.requests_to("/v1/audio/speech").size(), 3u);
  // A new token that is refused again: two requests, the login text.
  account_.live_tokens = {"live-3", "live-4"};
  EXPECT_EQ(synthesize().error().text(), kLoginText);
  EXPECT_EQ(gateway_.requests_to("/v1/audio/speech").size(), 5u);
}

TEST_F(VelkoraAudioTest, GatewayRepliesAndTheirOutcomes) {
  const std::string unconfirmed = "[managed_audio_submission_unconfirmed] " + id_;
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // A known error code means the request was not carried out, so the gateway's message is shown,
  // or a fixed text if it has none. The wallet code always gets its own text here. A body without
  // a known code, such as the HTML of the 500 or "something_new", proves nothing about the charge,
  // so the result is "unconfirmed" together with the invocation id.
  const Case cases[] = {
      {402, R"({"error":{"code":"insufficient_credits","message":"积分不足"}})", "积分不足"},
      {402, R"({"error":{"code":"insufficient_credits"}})",
       "语音请求未派发，请检查文本、声音和可用积分"},
      {400, R"({"error":{"code":"invalid_audio_request","message":"bad voice"}})", "bad voice"},
      {403, R"({"error":{"code":"company_wallet_unavailable"}})",
       "[managed_audio_not_dispatched] company_wallet_unavailable: "
       "所选组织不能为这次请求付款，语音请求未执行、未扣积分。"},
      {500, "<html>Internal</html>", unconfirmed},
      {409, R"({"error":{"code":"something_new"}})", unconfirmed},
  };
  for (const Case& c : cases) {
    gateway_.script("/v1/audio/speech", {c.status, "application/json", c.body});
    auto out = synthesize();
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().text(), c.text) << c.body;
  }
  // A 2xx whose bytes are not the requested format may have been charged; nothing is kept.
  gateway_.script("/v1/audio/speech", {200, "audio/wav", std::string("RIFF\0\0\0\0WAVE", 12)});
  EXPECT_EQ(synthesize().error().text(), unconfirmed);
  // Nothing listens: the request may or may not have reached the gateway.
  account_.live_tokens = {"live-1"};
  account_.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(synthesize().error().text(), unconfirmed);
}

TEST_F(VelkoraAudioTest, OnlyTheProductGatewayGetsTheOrganisation) {
  account_.payer = "org_42";
  EXPECT_EQ(velkora_company_id("https://cloud.example.test/api/cloud/v1/"), "org_42");
  EXPECT_EQ(velkora_company_id("https://other.example.test/api/cloud/v1"), std::nullopt);
  // The origin is changed after velkora_company_id has already run, so this also shows that the
  // variable is read on each call and not remembered.
  env_.set("NUVRA_CLOUD_ORIGIN", gateway_.origin());
  // Without "/v1" at the end, so the route below is reached only if the adapter appends it.
  account_.base_url = gateway_.origin() + "/api/cloud";
  gateway_.route("/api/cloud/v1/audio/speech", {200, "audio/mpeg", kVelkoraMp3});
  ASSERT_TRUE(synthesize());
  EXPECT_EQ(gateway_.requests_to("/api/cloud/v1/audio/speech")[0].header("x-nuvra-company"),
            "org_42");
}

TEST_F(VelkoraAudioTest, OutputMimeTypesByFormat) {
  // The format is compared exactly: "mp3" gives audio/mpeg, but "MP3" matches nothing and gets the
  // fallback audio/wav, as pcm does.
  const std::pair<std::string, std::string> cases[] = {
      {"flac", "audio/flac"}, {"opus", "audio/ogg"}, {"ogg", "audio/ogg"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},   {"pcm", "audio/wav"},  {"MP3", "audio/wav"}};
  int n = 0;
  for (const auto& [format, mime] : cases) {
    // Each case gets its own file name and bytes. Equal audio leads to the same asset row, so
    // shared bytes could return the MIME type that an earlier case stored.
    const fs::path file = file_named("out" + std::to_string(n++), "bytes of " + format);
    auto asset = register_velkora_output_audio(file, "v", "m", format, 7, std::nullopt);
    ASSERT_TRUE(asset) << asset.error().text();
    EXPECT_EQ(asset->mime_type, mime) << format;
  }
  // Only the prefix is compared, because the rest is the system's own error message and differs
  // between platforms.
  EXPECT_TRUE(
      register_velkora_output_audio(temp_path() / "missing", "v", "m", "mp3", 0, std::nullopt)
          .error()
          .text()
          .starts_with("读取 Velkora 输出音频失败: "));
}

TEST_F(VelkoraAudioTest, VoicesAreStoredOnceAndServedStaleWhenSignedOut) {
  // The first voice has an object as providerVoiceId and the second has no display name. Neither
  // spoils the list: the second voice later shows its id "v-2" as its name.
  gateway_.route("/v1/media/audio-voices",
                 {200, "application/json",
                  R"({"voices":[{"voiceId":"v-1","displayName":"Ava","language":"en",
                      "providerVoiceId":{"x":1}},{"voiceId":"v-2","genderHint":"male"}],
                      "model":"narration"})"});
  // The space in the model becomes "+" in the query. The result names the model of the reply,
  // "narration", and not the one that was asked for.
  auto first = run("audio.list_voices", {{"model", "narration pro"}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(gateway_.requests_to("/v1/media/audio-voices")[0].target,
            "/v1/media/audio-voices?model=narration+pro");
  EXPECT_EQ(first->at("model"), "narration");
  EXPECT_EQ(first->at("connectionId"), "app:velkora");
  EXPECT_EQ(first->at("voices").at(1).at("id").as_string().empty(), false);
  auto second = run("audio.list_voices", {});
  ASSERT_TRUE(second);
  // Fetching the list again updates the stored voices instead of adding new ones, so the local ids
  // that other records may hold stay valid.
  EXPECT_EQ(second->at("voices").at(0).at("id"), first->at("voices").at(0).at("id"));
  auto v2 = run("audio.get_voice", {{"voiceId", "v-2"}});
  ASSERT_TRUE(v2) << v2.error().text();
  EXPECT_EQ(v2->at("displayName"), "v-2");
  EXPECT_EQ(v2->at("genderHint"), "male");

  // With neither a live nor a stored credential the list comes from the store, marked stale and
  // with the login text as the reason, so a caller can tell it from a fresh one.
  account_.live_tokens.clear();
  auto stale = run("audio.list_voices", {});
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_EQ(stale->at("stale"), true);
  EXPECT_EQ(stale->at("staleReason"), "请先登录 Nuvra Cloud，以使用 Velkora 受管音频服务");
  ASSERT_EQ(stale->at("voices").as_array().size(), 2u);
  EXPECT_TRUE(stale->at("voices").at(1).at("language").is_null());
  // Stored voices belong to one connection. "app:other" has none, so there is nothing stale to
  // serve and the login error itself is returned.
  const AudioActionRequest other{"audio.list_voices", "velkora_audio", "app:other", "", ""};
  EXPECT_EQ(velkora_audio_adapter().list_voices(bj::value(), other, bj::object()).error().text(),
            "请先登录 Nuvra Cloud，以使用 Velkora 受管音频服务");
}

TEST_F(VelkoraAudioTest, VoiceListReplies) {
  struct Case {
    int status;
    std::string body;
    std::string text;  // empty: succeeds
  };
  // An empty list is a valid answer, but a body without a "voices" array is not, even if it is
  // proper JSON. One voice without an id fails the whole list.
  const Case cases[] = {
      {200, R"({"voices":[]})", ""},
      {200, R"({"items":[]})", "声音列表格式无效"},
      {200, "not json", "声音列表格式无效"},
      {503, "{}", "当前模型的声音列表不可用（HTTP 503），请刷新或选择其他模型"},
      {200, R"({"voices":[{"displayName":"no id"}]})", "声音列表缺少 ID"},
  };
  for (const Case& c : cases) {
    gateway_.script("/v1/media/audio-voices", {c.status, "application/json", c.body});
    auto out = run("audio.list_voices", {});
    if (c.text.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_TRUE(out->at("voices").as_array().empty());
      EXPECT_EQ(out->at("connectorId"), "velkora_audio");
    } else {
      ASSERT_FALSE(out) << c.body;
      EXPECT_EQ(out.error().text(), c.text) << c.body;
    }
  }
}

TEST_F(VelkoraAudioTest, NarratorAndUnknownVoices) {
  // The narrator is created locally on first use and found again by either key, with the same id.
  // The check at the end shows that even the unknown voice was looked up without a request.
  auto narrator = run("audio.get_voice", {{"voiceId", "narrator"}});
  ASSERT_TRUE(narrator) << narrator.error().text();
  EXPECT_EQ(narrator->at("displayName"), "Narrator");
  EXPECT_EQ(narrator->at("language"), "multilingual");
  auto again = run("audio.get_voice", {{"providerVoiceId", "narrator"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("id"), narrator->at("id"));
  EXPECT_EQ(run("audio.get_voice", {{"voiceId", "gateway-only"}}).error().text(),
            "Velkora Audio 未找到 voice: gateway-only");
  EXPECT_EQ(run("audio.get_voice", {}).error().text(),
            "audio.get_voice 需要 voiceRef / voiceId / providerVoiceId");
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(VelkoraAudioTest, TranscriptionFormAndReply) {
  const std::string input = file_named("meeting.mp3", kVelkoraMp3);
  gateway_.route("/v1/audio/transcriptions",
                 {200, "application/json", R"({"data":{"text":"你好"}})"});
  // The terms are split at line breaks, trimmed and freed of blank lines, so this text gives three
  // terms. Each one is sent as its own "keyterms" field.
  auto out = run("audio.transcribe", {{"path", input},
                                      {"language", "zh"},
                                      {"transcriptionTerms", "  GPU\n\n向量数据库 \nKubernetes"}});
  ASSERT_TRUE(out) << out.error().text();
  const auto sent = gateway_.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1u);
  // Unlike a synthesis, a transcription runs without an invocation id and sends no request id.
  EXPECT_EQ(sent[0].header("x-client-request-id"), "");
  EXPECT_EQ(form_field(sent[0].body, "model"), "meeting-notes");
  EXPECT_EQ(form_field(sent[0].body, "response_format"), "json");
  EXPECT_EQ(form_field(sent[0].body, "language"), "zh");
  EXPECT_EQ(count_of(sent[0].body, "name=\"keyterms\""), 3u);
  EXPECT_NE(sent[0].body.find("name=\"keyterms\"\r\n\r\n向量数据库\r\n"), std::string::npos);
  EXPECT_NE(sent[0].body.find("filename=\"meeting.mp3\""), std::string::npos);
  EXPECT_EQ(form_field(sent[0].body, "transcript_edit"), std::nullopt);
  EXPECT_EQ(out->at("text"), "你好");
  ASSERT_EQ(out->at("segments").as_array().size(), 1u);
  EXPECT_TRUE(out->at("subtitleAssets").as_array().empty());
  EXPECT_FALSE(out->as_object().contains("transcriptReview"));

  // "AUTO" stands for detection by the service, so the language field is left out instead of being
  // sent as a language.
  ASSERT_TRUE(run("audio.transcribe", {{"path", input}, {"language", "AUTO"}}));
  EXPECT_EQ(form_field(gateway_.requests_to("/v1/audio/transcriptions")[1].body, "language"),
            std::nullopt);
  // Silence is a valid result: an empty text gives no segment but still a transcript asset. A text
  // that is not a string is an error, as the next reply shows.
  gateway_.route("/v1/audio/transcriptions", {200, "application/json", R"({"text":""})"});
  auto empty = run("audio.transcribe", {{"path", input}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->at("segments").as_array().empty());
  EXPECT_EQ(empty->at("transcriptAsset").at("kind"), "transcript");

  gateway_.route("/v1/audio/transcriptions", {200, "application/json", R"({"text":42})"});
  EXPECT_EQ(run("audio.transcribe", {{"path", input}}).error().text(),
            "Velkora 音频转写结果缺少 text");
  gateway_.script("/v1/audio/transcriptions",
                  {413, "application/json", R"({"error":{"message":"too long"}})"});
  EXPECT_EQ(run("audio.transcribe", {{"path", input}}).error().text(),
            "Velkora 音频转写失败: HTTP 413 Payload Too Large: too long");
}

TEST_F(VelkoraAudioTest, TranscriptionRefusals) {
  const std::string input = file_named("a.mp3", kVelkoraMp3);
  const std::string rule =
      "术语最多100项，每行一项；每项少于50个字符、最多5个词，不能包含控制字符或 <> {} [] 和反斜线";
  std::string hundred;
  // The last term also ends in a line break, and the blank line after it does not count. So this
  // is exactly the permitted 100, accepted further down, and "one more" makes it 101.
  for (int i = 0; i < 100; ++i) hundred += "term" + std::to_string(i) + "\n";
  struct Case {
    bj::object extra;
    std::string text;
  };
  // Each entry breaks one rule by the smallest step: a mode in the wrong case, 101 terms, 50
  // characters where fewer than 50 are allowed, six words instead of five, and a bracket.
  const Case cases[] = {
      {{{"transcriptEditMode", "Proofread"}}, "不支持的转写校对模式"},
      {{{"transcriptionTerms", hundred + "one more"}}, rule},
      {{{"transcriptionTerms", std::string(50, 'a')}}, rule},
      {{{"transcriptionTerms", "one two three four five six"}}, rule},
      {{{"transcriptionTerms", "array[0]"}}, rule},
  };
  for (const Case& c : cases) {
    bj::object in = c.extra;
    in["path"] = input;
    EXPECT_EQ(run("audio.transcribe", std::move(in)).error().text(), c.text);
  }
  // Has to stay before the accepted transcription: it shows that bad terms and modes are refused
  // before the audio is uploaded.
  EXPECT_TRUE(gateway_.requests().empty());
  gateway_.route("/v1/audio/transcriptions", {200, "application/json", R"({"text":"x"})"});
  EXPECT_TRUE(
      run("audio.transcribe",
          {{"path", input}, {"transcriptionTerms", hundred}, {"transcriptEditMode", "none"}}));
  EXPECT_EQ(run("audio.transcribe", {{"path", "/no/such.wav"}})
                .error()
                .text()
                .rfind("读取输入音频失败: ", 0),
            0u);
  EXPECT_EQ(run("audio.transcribe", {}).error().text(),
            "audio.transcribe 需要 inputPath / input_path / path / assetPath");
}

TEST_F(VelkoraAudioTest, TranscriptReview) {
  const std::string input = file_named("b.mp3", kVelkoraMp3);
  struct Case {
    std::string raw;
    std::string reply_edit;  // the "edited_transcript" member, empty: none
    std::string status;
    std::optional<bool> changed;
    // True when the edited text differs from the raw one in any character, since it is then stored
    // as an asset of its own. For failed reviews it is not checked.
    bool second_asset;
  };
  // contentChanged compares the texts without free punctuation, while the assets follow the exact
  // text. "你好世界" against "你好，世界。" is therefore unchanged but has two assets. With a space in the
  // raw text the forms are "你好 世界" and "你好世界", which counts as a change. A missing edit or one of
  // another kind fails only the review; the transcription still succeeds.
  const Case cases[] = {
      {"你好世界", R"({"kind":"transcript","text":"你好，世界。"})", "available", false, true},
      {"你好世界", R"({"kind":"transcript","text":"你好，地球。"})", "available", true, true},
      {"你好 世界", R"({"kind":"transcript","text":"你好，世界。"})", "available", true, true},
      {"same", R"({"kind":"transcript","text":"same"})", "available", false, false},
      {"x", R"({"kind":"summary","text":"x"})", "failed", std::nullopt, false},
      {"x", "", "failed", std::nullopt, false},
  };
  for (const Case& c : cases) {
    bj::object reply{{"text", c.raw}};
    if (!c.reply_edit.empty()) reply["edited_transcript"] = *json::parse(c.reply_edit);
    gateway_.script("/v1/audio/transcriptions", {200, "application/json", bj::serialize(reply)});
    auto out = run("audio.transcribe", {{"path", input}, {"transcriptEditMode", "proofread"}});
    ASSERT_TRUE(out) << out.error().text();
    const bj::value& review = out->at("transcriptReview");
    EXPECT_EQ(review.at("mode"), "proofread");
    EXPECT_EQ(review.at("status"), bj::value(c.status)) << c.reply_edit;
    EXPECT_EQ(review.at("requiresReview"), true);
    if (c.changed) {
      EXPECT_EQ(review.at("contentChanged"), *c.changed) << c.raw << " / " << c.reply_edit;
      const bool same_asset =
          out->at("editedTranscriptAsset").at("id") == out->at("transcriptAsset").at("id");
      EXPECT_EQ(same_asset, !c.second_asset);
    } else {
      EXPECT_FALSE(out->as_object().contains("editedTranscriptAsset"));
    }
  }
  EXPECT_NE(form_field(gateway_.requests_to("/v1/audio/transcriptions")[0].body, "transcript_edit")
                ->find("Correct obvious transcription spelling errors"),
            std::string::npos);
}

TEST_F(VelkoraAudioTest, PromptGenerationBounds) {
  // The generation routes lie outside "/v1", although the account's base URL ends in it, so the
  // adapter has to take that ending off for them.
  gateway_.route("/audio/sound-effects", {200, "audio/mpeg", kVelkoraMp3});
  gateway_.route("/audio/music", {200, "audio/mpeg", kVelkoraMp3});
  struct Case {
    std::string capability;
    bj::value seconds;
    std::string text;  // empty: sent
  };
  // Both ends of a range are allowed: 0.5 to 30 seconds for effects and 3 to 600 for music. The
  // string "10" is not converted and reads as no duration given.
  const Case cases[] = {
      {"audio.sound_effects", 0.5, ""},
      {"audio.sound_effects", 30, ""},
      {"audio.sound_effects", 0.4, "生成时长超出模型范围"},
      {"audio.sound_effects", 31, "生成时长超出模型范围"},
      {"audio.sound_effects", "10", "请指定生成时长"},
      {"audio.music", 3, ""},
      {"audio.music", 600, ""},
      {"audio.music", 2.9, "生成时长超出模型范围"},
  };
  for (const Case& c : cases) {
    const std::string model =
        c.capability == "audio.music" ? "music_v2" : "eleven_text_to_sound_v2";
    auto out =
        run(c.capability,
            {{"model", model}, {"prompt", "rain"}, {"durationSeconds", c.seconds}, {"loop", true}});
    if (c.text.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->at("voiceId"), "");
      EXPECT_EQ(out->at("asset").at("mimeType"), "audio/mpeg");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.text) << c.capability << " " << bj::serialize(c.seconds);
    }
  }
  const auto effects = gateway_.requests_to("/audio/sound-effects");
  // Only 0.5 and 30 reached the gateway; the three refused durations for effects were stopped
  // before sending.
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(*json::parse(effects[0].body),
            *json::parse(R"({"model":"eleven_text_to_sound_v2","prompt":"rain",
                "duration_seconds":0.5,"response_format":"mp3","loop":true})"));
  EXPECT_EQ(json::parse(gateway_.requests_to("/audio/music")[0].body)->at("instrumental"), false);
  // The model exists but belongs to sound effects, so each capability checks against its own
  // models.
  EXPECT_EQ(run("audio.music", {{"model", "eleven_text_to_sound_v2"}}).error().text(),
            "所选音频模型不可用");
  EXPECT_EQ(run("audio.transcribe_elsewhere", {{"model", "x"}}).error().text(), "不支持的音频任务");
  EXPECT_EQ(run("audio.music", {}).error().text(), "请选择音频模型");
  // 33554433 bytes is one more than 32 MiB (32 × 1024 × 1024 = 33554432), so the result is refused
  // because of its size although the status is 200.
  gateway_.script("/audio/music", {200, "audio/mpeg", std::string(33554433, 'x')});
  EXPECT_EQ(run("audio.music", {{"model", "music_v1"}, {"prompt", "p"}, {"durationSeconds", 3}})
                .error()
                .text(),
            "音频结果大小无效");
}

TEST_F(VelkoraAudioTest, VoiceChangeAndDubbing) {
  const std::string source = file_named("speech.wav", kVelkoraMp3);
  const std::string empty = file_named("empty.wav", "");
  EXPECT_EQ(run("audio.voice_change", {{"model", "eleven_multilingual_sts_v2"}, {"path", source}})
                .error()
                .text(),
            "请选择音色");
  // No voice is given here either, yet the size error is reported, so the source file is checked
  // before the voice.
  EXPECT_EQ(run("audio.voice_change", {{"model", "eleven_multilingual_sts_v2"}, {"path", empty}})
                .error()
                .text(),
            "源文件大小超出范围");
  gateway_.route("/audio/voice-changer", {200, "audio/mpeg", kVelkoraMp3});
  auto changed =
      run("audio.voice_change",
          {{"model", "eleven_multilingual_sts_v2"}, {"path", source}, {"voiceId", "v9"}});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->at("voiceId"), "v9");
  const auto sent = gateway_.requests_to("/audio/voice-changer")[0];
  EXPECT_EQ(form_field(sent.body, "voice"), "v9");
  EXPECT_EQ(form_field(sent.body, "response_format"), "mp3");
  EXPECT_NE(sent.body.find("filename=\"speech.wav\""), std::string::npos);

  const bj::object dub{{"model", "dubbing_v1"}, {"path", source}, {"targetLanguage", "zh-CN"}};
  // "zh_CN" fails because of the underscore and the 25 letters because of their length; "zh-CN" is
  // accepted below.
  for (const std::string& bad : {std::string("zh_CN"), std::string(25, 'a')}) {
    bj::object in = dub;
    in["targetLanguage"] = bad;
    EXPECT_EQ(run("audio.dubbing", in).error().text(), "目标语言格式无效");
  }
  // Without a wait the case that stays RUNNING gets through its 120 polls at once; at the default
  // 5 s it would take ten minutes.
  set_velkora_dubbing_poll_interval_for_testing(std::chrono::milliseconds(0));
  struct Case {
    std::string submitted;
    std::string poll;
    std::string text;
  };
  const Case cases[] = {
      {R"({"id":"job_1"})", "", "配音任务编号无效"},
      {R"({"id":"task_ a"})", "", "配音任务编号无效"},
      {R"({})", "", "配音任务缺少编号"},
      {R"({"id":"task_a-1"})", R"({"status":"FAILURE"})", "配音任务 task_a-1 失败"},
      {R"({"id":"task_a-1"})", R"({"status":"SUCCESS","audio_url":"https://evil.test/r.flac"})",
       "配音结果地址不可信"},
      {R"({"id":"task_a-1"})",
       R"({"status":"SUCCESS","audio_url":"http://storage.googleapis.com/r.flac"})",
       "配音结果地址不可信"},
      {R"({"id":"task_a-1"})",
       R"({"status":"SUCCESS","audio_url":"https://storage.googleapis.com@evil.test/r.flac"})",
       "配音结果地址不可信"},
      {R"({"id":"task_a-1"})", R"({"status":"SUCCESS"})",
       "配音任务 task_a-1 仍在处理中，请稍后查看"},
      {R"({"id":"task_a-1"})", R"({"status":"RUNNING"})",
       "配音任务 task_a-1 仍在处理中，请稍后查看"},
  };
  for (const Case& c : cases) {
    gateway_.script("/elevenlabs/v1/dubbing", {200, "application/json", c.submitted});
    if (!c.poll.empty()) {
      // A standing route, not a script, because the RUNNING case asks for it 120 times. Each case
      // replaces the reply of the one before.
      gateway_.route("/elevenlabs/v1/dubbing/task_a-1", {200, "application/json", c.poll});
    }
    auto out = run("audio.dubbing", dub);
    ASSERT_FALSE(out) << c.submitted << c.poll;
    EXPECT_EQ(out.error().text(), c.text);
  }
  // Still running: exactly 120 polls before giving up.
  EXPECT_EQ(gateway_.requests_to("/elevenlabs/v1/dubbing/task_a-1").size(), 5u + 120u);
  const auto submitted = gateway_.requests_to("/elevenlabs/v1/dubbing")[0];
  EXPECT_EQ(form_field(submitted.body, "target_language"), "zh-CN");
  EXPECT_EQ(form_field(submitted.body, "model"), "dubbing_v1");
  gateway_.script("/elevenlabs/v1/dubbing",
                  {402, "application/json", R"({"error":{"message":"no credits"}})"});
  EXPECT_EQ(run("audio.dubbing", dub).error().text(),
            "Velkora 音频任务失败: HTTP 402 Payment Required: no credits");
}

// The program's stop ends the wait between polls at once (a dubbing task may take minutes):
// no poll follows it, and the task reads as one still in process at the provider.
TEST_F(VelkoraAudioTest, TheRuntimesStopEndsTheWaitBetweenDubbingPolls) {
  runtime::Runtime::shared().start();
  // The wait must be far longer than the time allowed for the stop to act. With 60 s between polls
  // and a limit of a third, a result within 20 s can only come from the stop and not from the
  // interval running out.
  const auto interval = nuvra::testing::scaled(std::chrono::seconds(60));
  set_velkora_dubbing_poll_interval_for_testing(
      std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  gateway_.script("/elevenlabs/v1/dubbing", {200, "application/json", R"({"id":"task_s-1"})"});
  gateway_.route("/elevenlabs/v1/dubbing/task_s-1",
                 {200, "application/json", R"({"status":"RUNNING"})"});
  const std::string source = file_named("speech.wav", kVelkoraMp3);
  // Runs on its own thread because the call blocks in the wait. The captured source is declared
  // earlier and the future joins on destruction, so the reference stays valid even if an assertion
  // leaves the test early.
  auto dubbing = std::async(std::launch::async, [&] {
    return run("audio.dubbing", {{"model", "dubbing_v1"}, {"path", source}, {"targetLanguage", "fr"}});
  });
  ASSERT_TRUE(nuvra::testing::eventually(
      [&] { return gateway_.requests_to("/elevenlabs/v1/dubbing").size() == 1; }));
  // The submission's answer is read well before its first poll is due.
  std::this_thread::sleep_for(nuvra::testing::scaled(std::chrono::milliseconds(300)));
  runtime::Runtime::shared().stop();
  const bool ended = dubbing.wait_for(interval / 3) == std::future_status::ready;
  // Collects the result and starts the runtime again before anything is asserted. The runtime is
  // shared by the process, so a failed assertion in between would leave it stopped for later
  // tests.
  const Result<bj::value> out = dubbing.get();
  runtime::Runtime::shared().start();
  EXPECT_TRUE(ended) << "the wait between polls outlasted the stop";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "配音任务 task_s-1 仍在处理中，请稍后查看");
  EXPECT_TRUE(gateway_.requests_to("/elevenlabs/v1/dubbing/task_s-1").empty());
}

TEST_F(VelkoraAudioTest, DubbingDownloadsItsResultFromTheStorageHost) {
  nuvra::testing::TlsServer storage;
  const std::string flac = "fLaC" + std::string(60, '\x07');
  // The length is computed from the body, so the FLAC bytes can be changed without the header
  // going wrong.
  storage.set_answer("HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " +
                     std::to_string(flac.size()) + "\r\nConnection: close\r\n\r\n" + flac);
  // Makes the HTTP client accept the local server's certificate. Together with the result host set
  // to localhost, this lets the real https and host checks run against a server on this machine.
  utils::http_client::use_ca_bundle_for_testing(storage.certificate_file().string());
  env_.set("NUVRA_VELKORA_RESULT_HOST", "localhost");
  set_velkora_dubbing_poll_interval_for_testing(std::chrono::milliseconds(0));
  gateway_.script("/elevenlabs/v1/dubbing", {200, "application/json", R"({"id":"task_77"})"});
  // The two scripted replies are used in order: the first poll sees RUNNING and the second SUCCESS
  // with the address, hence the two polls expected below.
  gateway_.script("/elevenlabs/v1/dubbing/task_77",
                  {200, "application/json", R"({"status":"RUNNING"})"});
  gateway_.script("/elevenlabs/v1/dubbing/task_77",
                  {200, "application/json",
                   R"({"status":"SUCCESS","audio_url":")" + storage.url() + R"(result.flac"})"});
  const std::string source = file_named("speech.wav", kVelkoraMp3);
  auto out =
      run("audio.dubbing", {{"model", "dubbing_v2"}, {"path", source}, {"targetLanguage", "de"}});
  // Set back before the first assertion, because ASSERT_TRUE leaves the test on failure and the
  // changed bundle would stay in force for later tests.
  utils::http_client::use_ca_bundle_for_testing("");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(gateway_.requests_to("/elevenlabs/v1/dubbing/task_77").size(), 2u);
  EXPECT_EQ(out->at("asset").at("mimeType"), "audio/flac");
  EXPECT_EQ(out->at("modelId"), "dubbing_v2");
  EXPECT_EQ(fs::path(std::string(out->at("outputPath").as_string())).extension(), ".flac");
  // The result is fetched without the gateway credential.
  ASSERT_EQ(storage.requests().size(), 1u);
  // Searches the whole received request, so the token would be noticed in any header or in the
  // address, not only in Authorization.
  EXPECT_EQ(storage.requests()[0].find("live-1"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
