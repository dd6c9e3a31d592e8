// Alibaba Speech against a loopback stand-in of the NLS gateway: the synthesis query, token
// and raw text body, the settings lookups, formats and the built-in voices.
#include "domain/connectors/adapters/audio/alibaba_speech.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Drives the speech adapter against a local fake gateway and checks both sides of the exchange:
// the recorded request and the returned JSON or error text. SetUp builds a configuration whose
// base URL is the fake server's origin, and run() sends a capability name and input to the
// matching adapter method. Tests queue or route a reply first, call run(), then read the recorded
// requests, which accumulate within a test. Two tiny byte strings serve as audio replies; their
// lengths are passed explicitly because the literals contain zero bytes that would otherwise cut
// them short.
const std::string kNlsWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(24, '\0');
const std::string kNlsMp3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(30, '\x11');

class AlibabaSpeechTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base SetUp has to run first, since the temporary path and environment it provides are used
  // here. The three trailing slashes on baseUrl and the blank apiKey are deliberate: the first
  // test passes only if the slashes are trimmed and the lookup moves on from the blank key to
  // api_key. Doubled braces are fmt escapes for literal JSON braces.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Names a program inside the test's temporary directory that the fixture does not create, so
    // results do not hinge on an ffprobe installed on the machine.
    env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-ffprobe").string());
    // Only under the model providers, the app key as "app_key", a blank "apiKey".
    config_ = *json::parse(fmt::format(
        R"({{"models":{{"providers":{{"alibaba_speech":
            {{"apiKey":"   ","api_key":"nls-1","app_key":" app-9 ","baseUrl":"{}///"}}}}}}}})",
        nls_.origin()));
  }
  // Any capability other than synthesize and list_voices ends up in get_voice, so a mistyped name
  // would show up as a voice lookup error.
  Result<bj::value> run(std::string capability, bj::object input) {
    const AudioActionRequest action{std::move(capability), "alibaba_speech", "app:ali", "", ""};
    // Parentheses matter here: with braces Boost.JSON could take the object as an initializer list
    // and wrap it in an array.
    const bj::value in(std::move(input));
    const AudioProviderAdapter& a = alibaba_speech_adapter();
    if (action.capability_id == "audio.synthesize") return a.synthesize(config_, action, in);
    if (action.capability_id == "audio.list_voices") return a.list_voices(config_, action, in);
    return a.get_voice(config_, action, in);
  }
  nuvra::testing::FakeOAuthServer nls_;
  // Tests may replace this between calls; run() reads it afresh each time.
  bj::value config_;
};

TEST_F(AlibabaSpeechTest, SynthesisDefaultsAndRequest) {
  EXPECT_TRUE(alibaba_speech_adapter().is_configured(config_));
  nls_.route("/stream/v1/tts", {200, "audio/wav", kNlsWav});
  auto out = run("audio.synthesize", {{"text", "你好吗"}});
  ASSERT_TRUE(out) << out.error().text();
  const auto sent = nls_.requests_to("/stream/v1/tts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].target,
      "/stream/v1/tts?appkey=app-9&voice=xiaoyun&format=wav&sample_rate=24000&model=cosyvoice-v1");
  EXPECT_EQ(sent[0].header("x-nls-token"), "nls-1");
  // The text travels as raw bytes, not as JSON or a form, so no content type is expected.
  EXPECT_EQ(sent[0].header("content-type"), "");
  EXPECT_EQ(sent[0].body, "你好吗");
  EXPECT_EQ(out->at("format"), "wav");
  EXPECT_EQ(out->at("voiceId"), "xiaoyun");
  EXPECT_EQ(out->at("asset").at("mimeType"), "audio/wav");
  // The length is in UTF-8 bytes, not characters: three Chinese characters of three bytes each
  // give 9.
  EXPECT_EQ(out->at("asset").at("metadataJson").at("textLength"), 9);
  // The token must not leak into the result, wherever in the document it might appear.
  EXPECT_EQ(bj::serialize(*out).find("nls-1"), std::string::npos);

  nls_.route("/stream/v1/tts", {200, "audio/mpeg", kNlsMp3});
  // The padded upper-case format has to reach the gateway as mp3, and the asset's metadata has to
  // carry the same normalised form.
  auto mp3 = run("audio.synthesize", {{"text", "hi"}, {"format", " MP3 "}, {"voiceId", "aida"}});
  ASSERT_TRUE(mp3) << mp3.error().text();
  EXPECT_EQ(
      nls_.requests_to("/stream/v1/tts")[1].target,
      "/stream/v1/tts?appkey=app-9&voice=aida&format=mp3&sample_rate=24000&model=cosyvoice-v1");
  EXPECT_EQ(mp3->at("asset").at("mimeType"), "audio/mpeg");
  EXPECT_EQ(mp3->at("asset").at("metadataJson").at("format"), "mp3");
}

TEST_F(AlibabaSpeechTest, RefusalsAndGatewayErrors) {
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}, {"format", "ogg"}}).error().text(),
            "Alibaba Speech cannot produce ogg audio; choose one of: wav, mp3");
  // An unsupported format is refused before any network traffic, so this must be checked before
  // the scripted calls below.
  EXPECT_TRUE(nls_.requests().empty());
  // A JSON error document with a success status is not audio.
  nls_.script("/stream/v1/tts", {200, "application/json", R"({"status":40000001})"});
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}}).error().text(),
            "the provider returned data that is not a recognisable wav file; nothing was saved");
  nls_.script("/stream/v1/tts", {403, "application/json", "{}"});
  // Only the beginning is compared, because the text goes on with the URL of the fake server.
  EXPECT_TRUE(run("audio.synthesize", {{"text", "hi"}})
                  .error()
                  .text()
                  .starts_with("Alibaba Speech synthesize 返回错误: HTTP status 403 for url ("));
  // The complaint is about the app key, which shows that "token" was accepted as the API key;
  // without the app key the adapter still counts as unconfigured.
  config_ = *json::parse(R"({"appConnections":{"alibaba_speech":{"token":"t"}}})");
  EXPECT_FALSE(alibaba_speech_adapter().is_configured(config_));
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}}).error().text(),
            "Alibaba Speech appKey 未配置 (appConnections.alibaba_speech.appKey)");
  // A blank key counts as missing, and with both values absent the API key is the one reported.
  config_ = *json::parse(R"({"appConnections":{"alibaba_speech":{"apiKey":" "}}})");
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}}).error().text(),
            "Alibaba Speech API key 未配置 (appConnections.alibaba_speech.apiKey)");
}

TEST_F(AlibabaSpeechTest, BuiltinVoices) {
  auto first = run("audio.list_voices", {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->at("voiceCount"), 4);
  EXPECT_EQ(first->at("voices").at(3).at("language"), "en-US");
  EXPECT_EQ(first->at("voices").at(0).at("metadataJson").at("provider"), "alibaba_speech");
  // Listing again must give the same four voices in the same order, not a list that grew.
  auto second = run("audio.list_voices", {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("voiceCount"), 4);
  EXPECT_EQ(second->at("voices").at(2).at("id"), first->at("voices").at(2).at("id"));
  // Voice ids are matched with their case: Aida is refused although aida was accepted for
  // synthesis above.
  EXPECT_EQ(run("audio.get_voice", {{"voiceId", "Aida"}}).error().text(),
            "Alibaba Speech 未找到 voice: Aida");
  auto siyue = run("audio.get_voice", {{"providerVoiceId", "siyue"}});
  ASSERT_TRUE(siyue);
  EXPECT_EQ(siyue->at("displayName"), "Siyue");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
