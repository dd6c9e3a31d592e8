// Azure Speech against a loopback stand-in of the text-to-speech endpoint: SSML, output
// formats, the stored file, voices, locales and the refusals before any request.
#include "domain/connectors/adapters/audio/azure_speech.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the adapter's operations through one helper that picks the method from the capability name,
// using a config that the fixture fills and a test may replace midway. The fixture points the
// endpoint variable at its own fake server, so the host built from a region is checked in a plain
// test that clears the variable. The synthesis test is one long sequence whose steps depend on
// their order: a routed reply, a scripted 302, a changed config, and a closing count that shows
// which calls reached the server.
const std::string kAzureMp3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(64, '\x33');

class AzureSpeechTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Names a file that is not created here, so the outcome does not hang on a probe installed on
    // the machine.
    env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-ffprobe").string());
    env_.set("NUVRA_ENDPOINT_AZURE_TTS", azure_.origin());
    // A location instead of a region: the operations find it, the configured check does not.
    config_ = *json::parse(
        R"({"appConnections":{"azure_speech":{"apiKey":" az-1 ","location":"eastus"}}})");
  }
  // Any capability other than the three named ones goes to get_voice. The scope fields are left
  // empty, and the input must be valid JSON because the parse result is dereferenced unchecked.
  Result<bj::value> run(std::string capability, const std::string& input) {
    const AudioActionRequest action{std::move(capability), "azure_speech", "app:azure_speech", "",
                                    ""};
    const bj::value in = *json::parse(input);
    const AudioProviderAdapter& a = azure_speech_adapter();
    if (action.capability_id == "audio.synthesize") return a.synthesize(config_, action, in);
    if (action.capability_id == "audio.transcribe") return a.transcribe(config_, action, in);
    if (action.capability_id == "audio.list_voices") return a.list_voices(config_, action, in);
    return a.get_voice(config_, action, in);
  }
  nuvra::testing::FakeOAuthServer azure_;
  bj::value config_;
};

// Three names fall back for different reasons: "d-DE-X" has a one-letter language, "de-DE" lacks a
// second dash, and "de-D_E-X" has an underscore. "zh-Hans-CN-XiaochenNeural" keeps just its first
// two pieces.
TEST(AzureSpeechText, LocalesFormatsAndEscaping) {
  struct Case {
    const char* voice;
    const char* locale;
  } cases[] = {{"de-DE-KatjaNeural", "de-DE"},
               {"Xiaoxiao", "en-US"},
               {"zh-Hans-CN-XiaochenNeural", "zh-Hans"},
               {"deu-DE-X", "deu-DE"},
               {"d-DE-X", "en-US"},
               {"de-DE", "en-US"},
               {"de-D_E-X", "en-US"}};
  for (const Case& c : cases) EXPECT_EQ(azure_voice_locale(c.voice), c.locale) << c.voice;
  // The upper-case names here and below check that both lookups ignore case.
  EXPECT_EQ(azure_output_format("MP3"), "audio-16khz-128kbitrate-mono-mp3");
  EXPECT_EQ(azure_output_format("ogg"), "ogg-16khz-16bit-mono-opus");
  EXPECT_EQ(azure_output_format("wav"), "riff-24khz-16bit-mono-pcm");
  EXPECT_EQ(azure_output_extension("OGG"), "ogg");
  EXPECT_EQ(escape_ssml_text(R"(a<b & "c" 'd'>)"), R"(a&lt;b &amp; "c" 'd'&gt;)");
}

TEST(AzureSpeechText, ARegionIsOnlyAHostLabel) {
  nuvra::testing::ScopedEnv env;
  // With the variable set, azure_tts_url returns before it looks at the region, and neither
  // expectation below would hold.
  env.unset("NUVRA_ENDPOINT_AZURE_TTS");
  EXPECT_EQ(*azure_tts_url("eastus"),
            "https://eastus.tts.speech.microsoft.com/cognitiveservices/v1");
  // The dot is the first character refused, and the message repeats the whole region.
  EXPECT_EQ(azure_tts_url("evil.example/x?").error().text(),
            "Azure Speech region 无效: evil.example/x?");
}

TEST_F(AzureSpeechTest, SynthesisSendsSsmlAndStoresTheFile) {
  EXPECT_FALSE(azure_speech_adapter().is_configured(config_));
  // The body is 74 bytes: 10 taken with an explicit length, because the literal contains NULs that
  // would otherwise end it, and 64 of filler.
  azure_.route("/cognitiveservices/v1", {200, "audio/mpeg", kAzureMp3});
  // The backslashes belong to the JSON, so the text is 1 < 2 & "ok". The expected body shows the
  // first two signs escaped and the quotes kept.
  auto out = run("audio.synthesize",
                 R"({"text":"1 < 2 & \"ok\"","voiceId":"en-US-GuyNeural","format":"MP3"})");
  ASSERT_TRUE(out) << out.error().text();
  const auto sent = azure_.requests_to("/cognitiveservices/v1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"(<speak version="1.0" xml:lang="en-US"><voice name="en-US-GuyNeural">1 &lt; 2 &amp; "ok"</voice></speak>)");
  // The config holds the key with blanks around it, so this also checks the trimming.
  EXPECT_EQ(sent[0].header("ocp-apim-subscription-key"), "az-1");
  EXPECT_EQ(sent[0].header("x-microsoft-outputformat"), "audio-16khz-128kbitrate-mono-mp3");
  EXPECT_EQ(sent[0].header("content-type"), "application/ssml+xml");
  EXPECT_EQ(sent[0].header("user-agent"), "nuvra-audio-runtime");
  EXPECT_EQ(out->at("asset").at("mimeType"), "audio/mpeg");
  // The input names no model, so the voice takes its place.
  EXPECT_EQ(out->at("modelId"), "en-US-GuyNeural");
  EXPECT_EQ(out->at("format"), "mp3");
  EXPECT_EQ(fs::path(std::string(out->at("outputPath").as_string())).extension(), ".mp3");
  // Format negotiation comes before the request, so this call adds nothing to the count at the
  // end.
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi","format":"flac"})").error().text(),
            "Azure Speech cannot produce flac audio; choose one of: wav, mp3, ogg");
  azure_.script("/cognitiveservices/v1", {302, "text/plain", ""});
  // A redirect is reported as an error. Only the start of the message is compared, which leaves
  // out whatever depends on the fake server's origin.
  EXPECT_TRUE(run("audio.synthesize", R"({"text":"hi","format":"mp3"})")
                  .error()
                  .text()
                  .starts_with("Azure Speech synthesize 返回错误: HTTP status 302"));
  // The adapter does not override transcribe, so this is the base class's refusal.
  EXPECT_EQ(run("audio.transcribe", R"({"path":"/x.wav"})").error().text(),
            "Azure Speech 暂未实现 audio.transcribe capability");
  // Keeps a key but drops the location, so the call gets past the key check and stops at the
  // region.
  config_ = *json::parse(R"({"appConnections":{"azure_speech":{"apiKey":"k"}}})");
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi"})").error().text(),
            "Azure Speech region 未配置 (appConnections.azure_speech.region)");
  // The two are the first synthesis and the one answered with 302. The flac, transcribe and
  // missing-region calls sent nothing.
  EXPECT_EQ(azure_.requests_to("/cognitiveservices/v1").size(), 2u);
}

TEST_F(AzureSpeechTest, VoicesWithTheirOwnLanguages) {
  auto listed = run("audio.list_voices", "{}");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->at("voiceCount"), 4);
  // Positions 0 and 3 are the first and last rows of the voice table, so the listing keeps the
  // table's order.
  EXPECT_EQ(listed->at("voices").at(0).at("language"), "zh-CN");
  EXPECT_EQ(listed->at("voices").at(3).at("language"), "ja-JP");
  auto guy = run("audio.get_voice", R"({"voiceId":"en-US-GuyNeural"})");
  ASSERT_TRUE(guy);
  EXPECT_EQ(guy->at("language"), "en-US");
  // Voice ids are matched with case, unlike format names.
  EXPECT_EQ(run("audio.get_voice", R"({"voiceId":"en-us-guyneural"})").error().text(),
            "Azure Speech 未找到 voice: en-us-guyneural");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
