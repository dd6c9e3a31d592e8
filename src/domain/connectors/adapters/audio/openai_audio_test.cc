// OpenAI Audio against a loopback stand-in of its speech and transcription endpoints: request
// shapes, formats, stored files and assets, subtitles, durations, voices and error texts.
#include "domain/connectors/adapters/audio/openai_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/audio_dispatcher.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Exercises the OpenAI adapter end to end: a fake server plays the provider, the fixture's
// configuration points the adapter at it, and each test compares the requests the server recorded
// with the results the adapter returned. Most tests call the adapter through run(), which picks
// the operation from a capability id; the last goes through the dispatcher instead. Replies are
// set before the call they answer, and the recorded requests add up within a test, so counts and
// indexes into them depend on the order of the calls.
const std::string kOpenAiWav =
    std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(20, '\0') + "speech";
// The explicit lengths 16 and 10 keep the zero bytes inside the literals; built from a plain C
// string, the header would end at its first zero. The leading marks let the checks tell wav from
// mp3.
const std::string kOpenAiMp3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(64, '\x11');

// Gives each test its own fake server and a configuration that names it. Tests may replace
// config_, since run() reads it afresh at each call.
class OpenAiAudioTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base setup runs first, and the migrations must succeed before a test stores assets or
  // voices. The key is padded with spaces and the base URL ends in two slashes, so a request that
  // arrives at /v1/audio/speech with "Bearer sk-1" proves that both were trimmed.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The key only under "credentials": the operations find it, the configured check does not.
    config_ = *json::parse(
        fmt::format(R"({{"appConnections":{{"openai_audio":{{"credentials":{{"apiKey":" sk-1 "}},)"
                    R"("baseUrl":"{}/v1//"}}}}}})",
                    openai_.origin()));
  }
  // Any capability id not matched above the last line ends in get_voice, so a mistyped id shows up
  // as a voice error. The input is dereferenced unchecked and must be valid JSON.
  Result<bj::value> run(std::string capability, const char* input) {
    const AudioActionRequest action{std::move(capability), "openai_audio", "app:openai_audio", "",
                                    ""};
    const bj::value in = *json::parse(input);
    const AudioProviderAdapter& a = openai_audio_adapter();
    if (action.capability_id == "audio.synthesize") return a.synthesize(config_, action, in);
    if (action.capability_id == "audio.transcribe") return a.transcribe(config_, action, in);
    if (action.capability_id == "audio.list_voices") return a.list_voices(config_, action, in);
    return a.get_voice(config_, action, in);
  }
  // Writes in binary mode so that the bytes in the upload can be compared with kOpenAiWav exactly.
  std::string input_file() {
    const fs::path p = temp_path() / "meeting.wav";
    std::ofstream(p, std::ios::binary) << kOpenAiWav;
    return p.string();
  }
  nuvra::testing::FakeOAuthServer openai_;
  bj::value config_;
};

TEST_F(OpenAiAudioTest, SynthesisStoresTheCheckedFileAsAnAsset) {
  EXPECT_FALSE(openai_audio_adapter().is_configured(config_));
  openai_.route("/v1/audio/speech", {200, "audio/wav", kOpenAiWav});
  // A "text" of three spaces counts as missing, so "input" is used, trimmed to "Hello there". No
  // model, voice or format is given, which makes the request body below the proof of the defaults.
  auto out = run("audio.synthesize", R"({"text":"   ","input":" Hello there "})");
  ASSERT_TRUE(out) << out.error().text();
  const auto sent = openai_.requests_to("/v1/audio/speech");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(*json::parse(sent[0].body),
            *json::parse(R"({"model":"gpt-4o-mini-tts","voice":"alloy","input":"Hello there",)"
                         R"("response_format":"wav"})"));
  const bj::value& asset = out->at("asset");
  EXPECT_EQ(asset.at("kind"), "audio");
  EXPECT_EQ(asset.at("mimeType"), "audio/wav");
  EXPECT_EQ(out->at("voiceId"), "alloy");
  EXPECT_EQ(out->at("provider"), "openai_audio");
  const fs::path stored(std::string(out->at("outputPath").as_string()));
  EXPECT_EQ(stored.extension(), ".wav");
  // One folder lies between "Audio" and the file, hence the two parent steps.
  EXPECT_EQ(stored.parent_path().parent_path().filename(), "Audio");
  // The same speech again: the same file and the same row.
  auto again = run("audio.synthesize", R"({"text":"Hello there"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("asset").at("id"), asset.at("id"));
}

// Walks the failures from those found before sending to those that need a reply. The configuration
// is emptied last because every earlier case needs the key.
TEST_F(OpenAiAudioTest, SynthesisRefusals) {
  auto pcm = run("audio.synthesize", R"({"text":"hi","format":"pcm"})");
  EXPECT_EQ(pcm.error().text(),
            "OpenAI cannot produce pcm audio; choose one of: mp3, opus, aac, flac, wav");
  EXPECT_EQ(run("audio.synthesize", R"({"voiceId":"alloy"})").error().text(),
            "audio.synthesize 需要 text（或 input）字段");
  // Must stay ahead of the scripted replies below: it shows that the bad format and the missing
  // text were refused without a request.
  EXPECT_TRUE(openai_.requests_to("/v1/audio/speech").empty());
  // An answer of the wrong kind is not stored.
  openai_.script("/v1/audio/speech", {200, "audio/mpeg", kOpenAiMp3});
  // The status is 200, yet the call fails: wav is the default format and the reply is mp3.
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi"})").error().text(),
            "the provider returned mp3 audio, not the requested wav; nothing was saved");
  openai_.script("/v1/audio/speech", {401, "application/json", R"({"error":"bad key"})"});
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi"})").error().text(),
            "OpenAI synthesize 返回错误: HTTP status 401 for url (" + openai_.origin() +
                "/v1/audio/speech)");
  config_ = bj::object();
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi"})").error().text(),
            "OpenAI Audio API key 未配置 (appConnections.openai_audio.apiKey)");
}

// A speech call is the shared runtime's work: the program's stop ends one under way (a provider
// may take minutes) and nothing is stored from it; once the stop has begun nothing is sent.
TEST_F(OpenAiAudioTest, TheRuntimesStopEndsACallUnderWay) {
  runtime::Runtime::shared().start();
  nuvra::testing::OAuthScriptedReply slow{200, "audio/wav", kOpenAiWav};
  // Five seconds is long enough for the stop to arrive while the reply is still pending.
  slow.delay = std::chrono::seconds(5);
  openai_.script("/v1/audio/speech", slow);
  std::optional<Result<bj::value>> out;
  std::thread caller([&] { out = run("audio.synthesize", R"({"text":"hi"})"); });
  // Waits up to 2000 × 10 ms = 20 s for the server to record the request. Stopping earlier could
  // cancel the call before it was sent, which is the other case tested below.
  for (int i = 0; i < 2000 && openai_.requests_to("/v1/audio/speech").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runtime::Runtime::shared().stop();
  // Joining before any assertion matters twice: `out` is written by the other thread, and an
  // ASSERT that returned with the thread still joinable would terminate the program.
  caller.join();
  auto refused = run("audio.synthesize", R"({"text":"hi"})");
  // The shared runtime is restarted before the assertions, so that a failing one cannot leave it
  // stopped for later tests.
  runtime::Runtime::shared().start();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out) << "the call waited out its provider";
  EXPECT_EQ(out->error().text(), "OpenAI synthesize 请求失败: request cancelled");
  EXPECT_FALSE(refused);
  // Still one request: the second call, made while the runtime was stopped, never reached the
  // server.
  EXPECT_EQ(openai_.requests_to("/v1/audio/speech").size(), 1u);
}

TEST_F(OpenAiAudioTest, FlacUpperCaseIsSentLowerCase) {
  openai_.route("/v1/audio/speech", {200, "audio/flac", "fLaC" + std::string(40, '\0')});
  auto out = run("audio.synthesize", R"({"text":"hi","format":"FLAC","voiceId":"coral"})");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(json::parse(openai_.requests_to("/v1/audio/speech")[0].body)->at("response_format"),
            "flac");
  EXPECT_EQ(out->at("asset").at("mimeType"), "audio/flac");
}

TEST_F(OpenAiAudioTest, TranscriptionFormatsSubtitlesAndDurations) {
  const std::string path = input_file();
  openai_.route("/v1/audio/transcriptions",
                {200, "application/json",
                 R"({"text":"one two","language":"en","duration":12.3456,
                     "segments":[{"start":0,"end":1.5,"text":"one"},
                                 {"start":1.5,"end":3,"text":"two"}]})"});
  // The path is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  auto whisper =
      run("audio.transcribe", (R"({"inputPath":")" + path + R"(","model":"whisper-1"})").c_str());
  ASSERT_TRUE(whisper) << whisper.error().text();
  auto sent = openai_.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  const std::size_t model = body.find("name=\"model\"");
  const std::size_t format = body.find("name=\"response_format\"\r\n\r\nverbose_json");
  const std::size_t file = body.find("name=\"file\"; filename=\"meeting.wav\"");
  ASSERT_NE(model, std::string::npos);
  ASSERT_NE(format, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  // The form fields must come in the order model, format, file.
  EXPECT_LT(model, format);
  EXPECT_LT(format, file);
  EXPECT_NE(body.find(kOpenAiWav), std::string::npos);
  // 12.3456 s is 12345.6 ms, rounded to 12346; cutting off the fraction would give 12345.
  EXPECT_EQ(whisper->at("durationMs"), 12346);
  EXPECT_EQ(whisper->at("segments").as_array().size(), 2u);
  // Timed segments yield two subtitle files, SRT first and WebVTT second.
  ASSERT_EQ(whisper->at("subtitleAssets").as_array().size(), 2u);
  EXPECT_EQ(whisper->at("subtitleAssets").at(0).at("mimeType"), "application/x-subrip");
  EXPECT_EQ(whisper->at("subtitleAssets").at(1).at("mimeType"), "text/vtt");
  EXPECT_EQ(whisper->at("transcriptAsset").at("kind"), "transcript");
  EXPECT_EQ(whisper->at("language"), "en");

  openai_.route("/v1/audio/transcriptions",
                {200, "application/json", R"({"text":"x","duration_ms":500,"duration":9})"});
  // With no model named, plain json is requested rather than verbose_json. The closing line break
  // in the search text rules out a longer value that merely starts with "json".
  auto gpt = run("audio.transcribe", (R"({"path":")" + path + R"("})").c_str());
  ASSERT_TRUE(gpt) << gpt.error().text();
  EXPECT_NE(openai_.requests_to("/v1/audio/transcriptions")[1].body.find(
                "name=\"response_format\"\r\n\r\njson\r\n"),
            std::string::npos);
  // "duration_ms" wins over "duration", which would have given 9000.
  EXPECT_EQ(gpt->at("durationMs"), 500);
  // Without segments in a plain json answer none are made up, and so no subtitles are written.
  EXPECT_TRUE(gpt->at("segments").as_array().empty());
  EXPECT_TRUE(gpt->at("subtitleAssets").as_array().empty());

  // A model in no table asks for verbose answers; without segments one spans the whole text.
  openai_.route("/v1/audio/transcriptions",
                {200, "application/json", R"({"text":"all of it","duration":2})"});
  auto other =
      run("audio.transcribe", (R"({"inputPath":")" + path + R"(","modelId":"whisper-2"})").c_str());
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_EQ(other->at("segments").as_array().size(), 1u);
  EXPECT_EQ(other->at("segments").at(0).at("text"), "all of it");
  EXPECT_EQ(run("audio.transcribe", "{}").error().text(),
            "audio.transcribe 需要 inputPath / input_path / path / assetPath");
  openai_.script("/v1/audio/transcriptions", {200, "application/json", "not json"});
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(run("audio.transcribe", (R"({"path":")" + path + R"("})").c_str())
                  .error()
                  .text()
                  .starts_with("解析 OpenAI transcribe 响应失败: "));
}

TEST_F(OpenAiAudioTest, BuiltInVoicesAreStoredOnce) {
  // The second round would leave twelve rows if listing inserted the voices anew; the count of six
  // after the loop shows that it does not.
  for (int round = 0; round < 2; ++round) {
    auto listed = run("audio.list_voices", "{}");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->at("voiceCount"), 6);
    EXPECT_EQ(listed->at("voices").at(3).at("displayName"), "Coral");
    EXPECT_EQ(listed->at("voices").at(3).at("language"), "multilingual");
  }
  EXPECT_EQ(audio_assets::list_audio_voices({})->size(), 6u);
  auto coral = run("audio.get_voice", R"({"voiceId":"coral"})");
  ASSERT_TRUE(coral);
  EXPECT_EQ(coral->at("providerVoiceId"), "coral");
  // Lookup goes by the provider's id and is case-sensitive, so the display name "Coral" finds
  // nothing.
  EXPECT_EQ(run("audio.get_voice", R"({"voiceId":"Coral"})").error().text(),
            "OpenAI Audio 未找到 voice: Coral");
}

// Through the dispatcher: the invocation id reaches the provider's input, the guard refuses a
// text longer than the model takes before anything is sent, and the completion signal of a
// stored synthesis.
TEST_F(OpenAiAudioTest, ThroughTheDispatcher) {
  openai_.route("/v1/audio/speech", {200, "audio/wav", kOpenAiWav});
  const AudioActionRequest action{"audio.synthesize", "openai_audio", "app:openai_audio", "", ""};
  auto long_text = dispatch_audio_capability(
      action, config_, bj::object{{"text", std::string(5000, 'a')}}, std::nullopt);
  ASSERT_FALSE(long_text);
  // No request was recorded although a good reply was ready, so the 5000-character text was
  // stopped before the network.
  EXPECT_TRUE(openai_.requests_to("/v1/audio/speech").empty());
  auto out = dispatch_audio_capability(action, config_, bj::object{{"text", "hi"}}, "inv-7");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->summary, "audio.synthesize completed via openai_audio");
  EXPECT_FALSE(out->metadata.at("nuvraCompletionSignal").is_null());
  EXPECT_EQ(out->metadata.at("adapterId"), "audio");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
