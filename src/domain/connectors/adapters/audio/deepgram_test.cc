// Deepgram against a loopback stand-in of its speak and listen endpoints: the voice as the
// model, encodings, durations, word segments with speakers, subtitles, voices and texts.
#include "domain/connectors/adapters/audio/deepgram.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the adapter against a loopback server and checks both sides: the requests it sent and the
// answers it built. The fixture points the config's base URL at that server and disables the
// duration probe, and run picks the adapter method by capability id. Later checks index the list
// of recorded requests, so the order of calls within a test matters, and a call that must fail
// before sending shows up as an index that did not move.
const std::string kDeepgramWav =
    std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(20, '\0') + "aura";
// The explicit length 10 keeps the embedded zero bytes; built from the bare literal, the string
// would stop after the fourth byte.
const std::string kDeepgramMp3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(64, '\x22');

class DeepgramTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Pointing the probe at a program that does not exist makes durations come out as 0, whatever
    // is installed on the machine.
    env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-ffprobe").string());
    // The key only under "connections": the operations find it, the configured check does not.
    config_ = *json::parse(
        fmt::format(R"({{"connections":{{"deepgram":{{"token":" dg-1 ","baseUrl":"{}/v1/"}}}}}})",
                    deepgram_.origin()));
  }
  // A capability other than the three named ones falls through to get_voice. The empty scope
  // fields leave the project to be found from the input alone.
  Result<bj::value> run(std::string capability, const std::string& input) {
    const AudioActionRequest action{std::move(capability), "deepgram", "app:deepgram", "", ""};
    const bj::value in = *json::parse(input);
    const AudioProviderAdapter& a = deepgram_adapter();
    if (action.capability_id == "audio.synthesize") return a.synthesize(config_, action, in);
    if (action.capability_id == "audio.transcribe") return a.transcribe(config_, action, in);
    if (action.capability_id == "audio.list_voices") return a.list_voices(config_, action, in);
    return a.get_voice(config_, action, in);
  }
  // Writes the same WAV bytes under any name, so a test can show that the content type comes from
  // the extension and not from the data.
  std::string input_named(std::string name) {
    const fs::path p = temp_path() / name;
    std::ofstream(p, std::ios::binary) << kDeepgramWav;
    return p.string();
  }
  nuvra::testing::FakeOAuthServer deepgram_;
  bj::value config_;
};

TEST_F(DeepgramTest, SynthesisNamesTheVoiceAsTheModel) {
  EXPECT_FALSE(deepgram_adapter().is_configured(config_));
  deepgram_.route("/v1/speak", {200, "audio/mpeg", kDeepgramMp3});
  // Each field exercises one rule: the blank "text" is passed over for "input", which is trimmed
  // to "Hi"; "MP3" is accepted in capitals; the voice is not a built-in one; and "modelId" is
  // ignored.
  auto out =
      run("audio.synthesize",
          R"({"text":"  ","input":" Hi ","format":"MP3","voiceId":"aura-zeus-en","modelId":"x"})");
  ASSERT_TRUE(out) << out.error().text();
  const auto sent = deepgram_.requests_to("/v1/speak");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/speak?model=aura-zeus-en&encoding=mp3");
  EXPECT_EQ(sent[0].header("authorization"), "Token dg-1");
  EXPECT_EQ(*json::parse(sent[0].body), *json::parse(R"({"text":"Hi"})"));
  EXPECT_EQ(out->at("voiceId"), "aura-zeus-en");
  EXPECT_EQ(out->at("modelId"), "aura-zeus-en");
  EXPECT_EQ(out->at("durationMs"), 0);
  EXPECT_EQ(out->at("asset").at("mimeType"), "audio/mpeg");
  // Two bytes, counted after trimming; the untrimmed " Hi " would give 4.
  EXPECT_EQ(out->at("asset").at("metadataJson").at("textLength"), 2);
  EXPECT_EQ(fs::path(std::string(out->at("outputPath").as_string())).extension(), ".mp3");

  // The format is refused before a request is built, so this call leaves nothing in the server's
  // list.
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi","format":"ogg"})").error().text(),
            "Deepgram cannot produce ogg audio; choose one of: mp3, wav");
  deepgram_.script("/v1/speak", {429, "application/json", "{}"});
  EXPECT_TRUE(run("audio.synthesize", R"({"text":"hi"})")
                  .error()
                  .text()
                  .starts_with("Deepgram synthesize 返回错误: HTTP status 429 for url ("));
  // Index 1 is the request answered with 429. It also shows the defaults, since that input named
  // neither voice nor format.
  EXPECT_EQ(deepgram_.requests_to("/v1/speak")[1].target,
            "/v1/speak?model=aura-asteria-en&encoding=linear16&container=wav");
}

TEST_F(DeepgramTest, TranscriptionWordByWordWithSpeakers) {
  deepgram_.route(
      "/v1/listen",
      {200, "application/json",
       R"({"metadata":{"duration":2.0005},"results":{"channels":[{"detected_language":"en",
           "alternatives":[{"transcript":"hello world","words":[
             {"word":"hello","start":0.0,"end":0.5,"speaker":0,"confidence":0.9},
             {"word":"world","start":0.5,"end":1.0,"speaker":1,"confidence":0.8}]}]}]}})"});
  // The flag sits under "options" only, with nothing at the top level to override it.
  auto out = run("audio.transcribe",
                 R"({"path":")" + input_named("talk.ogg") + R"(","options":{"diarization":true}})");
  ASSERT_TRUE(out) << out.error().text();
  const auto sent = deepgram_.requests_to("/v1/listen");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/listen?model=nova-3&smart_format=true&diarize=true");
  EXPECT_EQ(sent[0].header("content-type"), "audio/ogg");
  EXPECT_EQ(sent[0].body, kDeepgramWav);
  // 2.0005 seconds is 2000.5 ms, which rounds up to 2001.
  EXPECT_EQ(out->at("durationMs"), 2001);
  // The second word starts exactly where the first ends, so it is the change of speaker that
  // splits them into two segments.
  ASSERT_EQ(out->at("segments").as_array().size(), 2u);
  EXPECT_EQ(out->at("segments").at(1).at("speakerId"), "speaker-1");
  EXPECT_EQ(out->at("segments").at(0).at("endMs"), 500);
  ASSERT_EQ(out->at("subtitleAssets").as_array().size(), 2u);
  EXPECT_EQ(out->at("language"), "en");

  // The top-level flag decides for its key; "diarize" is absent, so no diarization.
  deepgram_.route("/v1/listen", {200, "application/json", R"({"results":{}})"});
  // The capital extension falls through to audio/wav, because the type lookup is case-sensitive.
  auto plain =
      run("audio.transcribe", R"({"path":")" + input_named("talk.MP3") +
                                  R"(","diarization":false,"options":{"diarization":true}})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(deepgram_.requests_to("/v1/listen")[1].target,
            "/v1/listen?model=nova-3&smart_format=true");
  EXPECT_EQ(deepgram_.requests_to("/v1/listen")[1].header("content-type"), "audio/wav");
  EXPECT_EQ(plain->at("durationMs"), 0);
  // A reply with empty results still succeeds, with one segment from 0 to 0 in place of an empty
  // list.
  ASSERT_EQ(plain->at("segments").as_array().size(), 1u);
  EXPECT_EQ(plain->at("segments").at(0).at("endMs"), 0);
  EXPECT_TRUE(plain->at("language").is_null());
  deepgram_.script("/v1/listen", {500, "application/json", "{}"});
  EXPECT_TRUE(run("audio.transcribe", R"({"path":")" + input_named("a.wav") + R"("})")
                  .error()
                  .text()
                  .starts_with("Deepgram transcribe 返回错误: HTTP status 500"));
  // The file is read before the request is built, so a missing path gives the local read error and
  // not an HTTP one.
  EXPECT_TRUE(run("audio.transcribe", R"({"path":"/no/such.wav"})")
                  .error()
                  .text()
                  .starts_with("读取 Deepgram 输入音频失败: "));
}

TEST_F(DeepgramTest, AuraVoices) {
  auto listed = run("audio.list_voices", "{}");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->at("voiceCount"), 4);
  EXPECT_EQ(listed->at("voices").at(0).at("language"), "en-US");
  // Lookup is limited to the built-in voices, although the synthesis test above sends this same
  // name successfully.
  EXPECT_EQ(run("audio.get_voice", R"({"voiceId":"aura-zeus-en"})").error().text(),
            "Deepgram 未找到 voice: aura-zeus-en");
  auto luna = run("audio.get_voice", R"({"providerVoiceId":"aura-luna-en"})");
  ASSERT_TRUE(luna) << luna.error().text();
  EXPECT_EQ(luna->at("displayName"), "Aura Luna EN");
  // Emptied last, because it also drops the loopback address; the call must end at the missing
  // key, before any request is made.
  config_ = bj::object();
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi"})").error().text(),
            "Deepgram API key 未配置 (appConnections.deepgram.apiKey)");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
