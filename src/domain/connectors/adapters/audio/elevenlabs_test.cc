// ElevenLabs against a loopback stand-in of its API: speech and dialogue requests, raw PCM
// wrapped as WAV, voices remote and built in, speech-to-text words grouped into segments, and
// sound effects and music with their bounds.
#include "domain/connectors/adapters/audio/elevenlabs.h"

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

// The explicit length of 10 keeps the NUL bytes of the ID3 tag header; built from the bare
// literal, the string would stop after \x03. With the 40 filler bytes it gives a 50-byte body that
// is accepted wherever mp3 is expected.
const std::string kElevenMp3 = std::string("ID3\x03\0\0\0\0\0\0", 10) + std::string(40, '\x33');

// Finds a multipart field by its quoted name followed directly by the blank line, so a part with
// anything after the name, such as a filename, does not match and gives nullopt. The value ends at
// the next CRLF, so it suits single-line values. A missing field (nullopt) stays distinct from an
// empty one.
std::optional<std::string> eleven_form_field(const std::string& body, std::string_view name) {
  const std::string marker = "name=\"" + std::string(name) + "\"\r\n\r\n";
  const std::size_t at = body.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + marker.size();
  return body.substr(start, body.find("\r\n", start) - start);
}

// Walks from the highest byte down, so each shift makes room for the next lower one: C0 5D 00 00
// becomes 0x5DC0, which is 24000. The unsigned cast stops bytes above 0x7F from being
// sign-extended into the result. The caller must make sure that four bytes exist at the offset, as
// nothing is checked here.
std::uint32_t wav_le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Points the adapter at a loopback server through config_ and sends each action through run(). The
// tests queue answers on api_, call run(), then look at both the result and the requests api_
// recorded. config_ is read on each call, so a test can swap it midway to drop the key.
class ElevenLabsTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base SetUp goes first because temp_path() and env_ are used right after it. The padded
  // token and the two slashes ending the base URL are deliberate: later tests expect the header to
  // be exactly "xi-1" and paths to start with a single "/v1/".
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Names a file that is not created in the temp directory, so results do not depend on an
    // ffprobe installed on the machine.
    env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-ffprobe").string());
    // Under the model providers, with a blank key before the token.
    config_ = *json::parse(fmt::format(
        R"({{"appConnections":{{"elevenlabs":"off"}},"models":{{"providers":{{"elevenlabs":
            {{"apiKey":"  ","token":" xi-1 ","baseUrl":"{}/v1//"}}}}}}}})",
        api_.origin()));
  }
  // The capability is moved into the action, so the branches must compare action.capability_id and
  // not the emptied parameter. A capability that matches none of the four names goes to
  // run_generation, which is how the unsupported "audio.dubbing" gets there.
  Result<bj::value> run(std::string capability, bj::object input) {
    const AudioActionRequest action{std::move(capability), "elevenlabs", "app:elevenlabs", "", ""};
    const bj::value in(std::move(input));
    const AudioProviderAdapter& a = elevenlabs_adapter();
    if (action.capability_id == "audio.synthesize") return a.synthesize(config_, action, in);
    if (action.capability_id == "audio.transcribe") return a.transcribe(config_, action, in);
    if (action.capability_id == "audio.list_voices") return a.list_voices(config_, action, in);
    if (action.capability_id == "audio.get_voice") return a.get_voice(config_, action, in);
    return a.run_generation(config_, action, in);
  }
  std::string input_file(std::string name, const std::string& bytes) {
    const fs::path p = temp_path() / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is returned. Binary mode keeps them unchanged on platforms that translate
    // line ends.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  nuvra::testing::FakeOAuthServer api_;
  bj::value config_;
};

TEST(ElevenLabsTextTest, ErrorExcerptsAndWavHeader) {
  EXPECT_EQ(elevenlabs_error_excerpt("  \n"), "<empty body>");
  EXPECT_EQ(elevenlabs_error_excerpt(" bad "), "bad");
  // "é" takes two bytes in UTF-8, so this is 600 characters in 1200 bytes. A limit counted in
  // bytes would stop after 250 of them; the expected cut keeps 500 whole characters.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "é";
  EXPECT_EQ(elevenlabs_error_excerpt(wide), cut + "...");
  // Exactly 500 characters is still within the limit and gets no dots.
  EXPECT_EQ(elevenlabs_error_excerpt(cut), cut);

  // Ten PCM bytes after the 44-byte header make 54. The RIFF size at offset 4 leaves out the first
  // 8 bytes, giving 46, while the data size at offset 40 is the bare 10. The byte rate at offset
  // 28 is 24000 samples of 2 bytes, 48000.
  const std::string wav = *wrap_pcm_as_wav(std::string(10, '\x01'));
  ASSERT_EQ(wav.size(), 54u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav_le32(wav, 4), 46u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav_le32(wav, 24), 24000u);
  EXPECT_EQ(wav_le32(wav, 28), 48000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(wav_le32(wav, 40), 10u);
}

TEST(ElevenLabsTextTest, WordsIntoSegments) {
  struct Case {
    std::string words;
    std::string segments;  // the expected segment list
  };
  // Times turn from seconds into milliseconds, and texts are joined as they come, so "b" and "c"
  // give "bc" with no space added. In the speaker case the pause is zero, so the speaker change
  // alone splits. With no real word, the untrimmed response text becomes one segment lasting the
  // full duration. In the last case "。" joins the text, but the segment still ends with the word
  // at 500, not 600.
  const Case cases[] = {
      {R"([{"text":"Hello","start":0.0,"end":0.4},{"text":" ","type":"spacing"},
           {"text":"world.","start":0.5,"end":0.9}])",
       R"([{"id":0,"startMs":0,"endMs":900,"text":"Hello world."}])"},
      // A gap of 801 ms splits; 800 ms does not.
      {R"([{"text":"a","start":0,"end":1},{"text":"b","start":1.801,"end":2},
           {"text":"c","start":2.8,"end":3}])",
       R"([{"id":0,"startMs":0,"endMs":1000,"text":"a"},
           {"id":1,"startMs":1801,"endMs":3000,"text":"bc"}])"},
      {R"([{"text":"hi","start":0,"end":1,"speaker_id":"s1"},
           {"text":"yo","start":1,"end":2,"speaker_id":"s2"}])",
       R"([{"id":0,"startMs":0,"endMs":1000,"text":"hi","speakerId":"s1"},
           {"id":1,"startMs":1000,"endMs":2000,"text":"yo","speakerId":"s2"}])"},
      // A comma after a closed sentence joins that sentence.
      {R"([{"text":"Done.","start":0,"end":1},{"text":",","type":"punctuation"}])",
       R"([{"id":0,"startMs":0,"endMs":1000,"text":"Done.,"}])"},
      {R"([{"text":" ","type":"spacing"}])",
       R"([{"id":0,"startMs":0,"endMs":4200,"text":" whole "}])"},
      // Letters of any script count as a word.
      {R"([{"text":"你好","start":0,"end":0.5},{"text":"。","start":0.5,"end":0.6}])",
       R"([{"id":0,"startMs":0,"endMs":500,"text":"你好。"}])"},
  };
  for (const Case& c : cases) {
    // The top-level text is set for each case but shows up in the expected output just where the
    // word list holds nothing but spacing.
    const bj::value response = bj::object{{"text", " whole "}, {"words", *json::parse(c.words)}};
    EXPECT_EQ(bj::value(elevenlabs_segments(response, 4200).segments), *json::parse(c.segments))
        << c.words;
  }
  const bj::value two = bj::object{{"words", *json::parse(cases[0].words)}};
  // The first case has three entries; the spacing one adds to the segment text but is not returned
  // as a word.
  EXPECT_EQ(elevenlabs_segments(two, 0).words.size(), 2u);
}

TEST_F(ElevenLabsTest, SpeechAndDialogue) {
  EXPECT_TRUE(elevenlabs_adapter().is_configured(config_));
  // The request below names no voice, so this path also pins the default voice id.
  api_.route("/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb", {200, "audio/mpeg", kElevenMp3});
  auto out = run("audio.synthesize", {{"text", " Hi there "}, {"model", "eleven_flash_v2_5"}});
  ASSERT_TRUE(out) << out.error().text();
  auto sent = api_.requests_to("/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=mp3_44100_128");
  EXPECT_EQ(sent[0].header("xi-api-key"), "xi-1");
  EXPECT_EQ(*json::parse(sent[0].body),
            *json::parse(R"({"text":"Hi there","model_id":"eleven_flash_v2_5"})"));
  EXPECT_EQ(out->at("format"), "mp3");
  EXPECT_EQ(out->at("asset").at("mimeType"), "audio/mpeg");
  // Counted after trimming: " Hi there " is 10 characters long, "Hi there" is 8.
  EXPECT_EQ(out->at("asset").at("metadataJson").at("textLength"), 8);
  // The result goes back to the caller, so the key must not appear anywhere in it.
  EXPECT_EQ(bj::serialize(*out).find("xi-1"), std::string::npos);

  const std::string pcm(480, '\x02');
  api_.route("/v1/text-to-dialogue", {200, "application/octet-stream", pcm});
  // This model goes to the dialogue endpoint, where the voice id moves from the path into the
  // inputs list. The format is trimmed and lowercased before it is matched, and wav is requested
  // as raw pcm_24000, since the header is added locally.
  auto wav =
      run("audio.synthesize",
          {{"text", "Hello"}, {"model", "eleven_v4"}, {"format", " WAV "}, {"voiceId", "v7"}});
  ASSERT_TRUE(wav) << wav.error().text();
  sent = api_.requests_to("/v1/text-to-dialogue");
  EXPECT_EQ(sent[0].target, "/v1/text-to-dialogue?output_format=pcm_24000");
  EXPECT_EQ(
      *json::parse(sent[0].body),
      *json::parse(R"({"model_id":"eleven_v4","inputs":[{"text":"Hello","voice_id":"v7"}]})"));
  // Reads the stored file itself, to show that the header was written with it: 480 PCM bytes give
  // 524 on disk, a RIFF size of 516 and a data size of 480.
  std::ifstream stored(std::string(wav->at("outputPath").as_string()), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(stored), {}};
  ASSERT_EQ(bytes.size(), 44u + pcm.size());
  EXPECT_EQ(wav_le32(bytes, 4), pcm.size() + 36);
  EXPECT_EQ(wav_le32(bytes, 40), pcm.size());
  EXPECT_EQ(wav->at("asset").at("mimeType"), "audio/wav");
}

TEST_F(ElevenLabsTest, SpeechRefusalsAndErrors) {
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}, {"format", "ogg"}}).error().text(),
            "ElevenLabs cannot produce ogg audio; choose one of: mp3, wav");
  // The format is refused before anything is sent, so an impossible request costs the user no API
  // call.
  EXPECT_TRUE(api_.requests().empty());
  api_.script("/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb", {401, "application/json", ""});
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}}).error().text(),
            "ElevenLabs synthesize 返回错误: HTTP 401 Unauthorized: <empty body>");
  // A wav answer where mp3 was asked is not stored.
  api_.script("/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb",
              {200, "audio/mpeg", std::string("RIFF\0\0\0\0WAVE", 12)});
  // The answer is labelled audio/mpeg, yet its bytes start as RIFF/WAVE. The refusal therefore
  // rests on the content and not on the declared type.
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}}).error().text(),
            "the provider returned wav audio, not the requested mp3; nothing was saved");
  config_ = bj::object();
  EXPECT_FALSE(elevenlabs_adapter().is_configured(config_));
  EXPECT_EQ(run("audio.synthesize", {{"text", "hi"}}).error().text(),
            "ElevenLabs API key 未配置 (appConnections.elevenlabs.apiKey)");
  // A blank baseUrl counts as absent. The expected default holds as long as
  // NUVRA_ENDPOINT_ELEVENLABS is not set in the test's environment.
  EXPECT_EQ(elevenlabs_base_url(*json::parse(R"({"elevenlabs":{"baseUrl":"  "}})")),
            "https://api.elevenlabs.io/v1");
}

TEST_F(ElevenLabsTest, RemoteVoicesStoredOnce) {
  api_.route(
      "/v1/voices",
      {200, "application/json",
       R"({"voices":[{"voice_id":"r1","name":"Rae","labels":{"language":"de","gender":"female"},
                   "preview_url":"https://cdn.example.test/a/../p.mp3"},
                 {"voice_id":"r2","preview_url":"http://cdn.example.test/p.mp3"},
                 {"voice_id":"r3","preview_url":"https://u:p@cdn.example.test/p.mp3"},
                 {"voice_id":""},"odd"]})"});
  auto listed = run("audio.list_voices", {});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(api_.requests_to("/v1/voices")[0].header("xi-api-key"), "xi-1");
  // Five entries come in and three are kept: the one with an empty voice_id and the bare string
  // are skipped without failing the list.
  ASSERT_EQ(listed->at("voiceCount"), 3);
  const bj::value& rae = listed->at("voices").at(0);
  EXPECT_EQ(rae.at("language"), "de");
  EXPECT_EQ(rae.at("genderHint"), "female");
  // The preview URL is normalised, so "/a/../p.mp3" becomes "/p.mp3". The next two voices lose
  // theirs, one for plain http and one for carrying user and password, but the voices themselves
  // stay.
  EXPECT_EQ(rae.at("metadataJson").at("previewUrl"), "https://cdn.example.test/p.mp3");
  EXPECT_EQ(rae.at("metadataJson").at("remote"), true);
  EXPECT_TRUE(listed->at("voices").at(1).at("metadataJson").at("previewUrl").is_null());
  EXPECT_TRUE(listed->at("voices").at(2).at("metadataJson").at("previewUrl").is_null());
  // A voice without a name is shown under its voice_id.
  EXPECT_EQ(listed->at("voices").at(1).at("displayName"), "r2");
  auto again = run("audio.list_voices", {});
  ASSERT_TRUE(again);
  // The second listing must find the stored record again; a new id would mean a duplicate for each
  // refresh.
  EXPECT_EQ(again->at("voices").at(0).at("id"), rae.at("id"));

  // A successful answer without a "voices" list means no voices. It must not trigger the built-in
  // fallback, which is kept for a failed call.
  api_.route("/v1/voices", {200, "application/json", R"({"items":[]})"});
  auto none = run("audio.list_voices", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("voiceCount"), 0);
  // No key (or a failing API): the four built-in voices.
  api_.route("/v1/voices", {500, "application/json", "{}"});
  auto builtin = run("audio.list_voices", {});
  ASSERT_TRUE(builtin);
  ASSERT_EQ(builtin->at("voiceCount"), 4);
  EXPECT_EQ(builtin->at("voices").at(0).at("metadataJson").at("remote"), false);
}

TEST_F(ElevenLabsTest, BuiltinVoiceLookup) {
  auto sarah = run("audio.get_voice", {{"voiceId", "EXAVITQu4vr4xnSDxMaL"}});
  ASSERT_TRUE(sarah) << sarah.error().text();
  EXPECT_EQ(sarah->at("displayName"), "Sarah");
  EXPECT_EQ(sarah->at("metadataJson").at("kind"), "builtin");
  // Lookup goes by voice id, so the display name of a built-in voice does not find it.
  EXPECT_EQ(run("audio.get_voice", {{"voiceId", "Sarah"}}).error().text(),
            "ElevenLabs 未找到 voice: Sarah");
}

TEST_F(ElevenLabsTest, SpeechToText) {
  api_.route("/v1/speech-to-text",
             {200, "application/json",
              R"({"text":"Hello world.","language_code":"en","audio_duration_secs":1.2345,
                  "words":[{"text":"Hello","start":0.0,"end":0.4},{"text":" ","type":"spacing"},
                           {"text":"world.","start":0.5,"end":0.9}]})"});
  const std::string input = input_file("talk.mp3", kElevenMp3);
  // Both values are near misses on purpose. "AUTO" is not the lowercase "auto", so it is sent on
  // as a language code, and the string "true" is not a boolean, so diarize goes out as false. The
  // second request below uses the exact forms.
  auto out = run("audio.transcribe", {{"path", input}, {"language", "AUTO"}, {"diarize", "true"}});
  ASSERT_TRUE(out) << out.error().text();
  auto sent = api_.requests_to("/v1/speech-to-text");
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  EXPECT_EQ(eleven_form_field(body, "model_id"), "scribe_v2");
  EXPECT_EQ(eleven_form_field(body, "timestamps_granularity"), "word");
  EXPECT_EQ(eleven_form_field(body, "tag_audio_events"), "false");
  EXPECT_EQ(eleven_form_field(body, "diarize"), "false");
  EXPECT_EQ(eleven_form_field(body, "language_code"), "AUTO");
  // The parts in their order: model, granularity, events, diarize, file, language.
  EXPECT_LT(body.find("name=\"diarize\""), body.find("name=\"file\""));
  EXPECT_LT(body.find("name=\"file\""), body.find("name=\"language_code\""));
  EXPECT_NE(body.find("filename=\"talk.mp3\""), std::string::npos);
  // 1.2345 s is 1234.5 ms, rounded up to 1235 and not truncated.
  EXPECT_EQ(out->at("durationMs"), 1235);
  EXPECT_EQ(out->at("language"), "en");
  EXPECT_EQ(out->at("words").as_array().size(), 2u);
  ASSERT_EQ(out->at("subtitleAssets").as_array().size(), 2u);
  std::ifstream srt(std::string(out->at("subtitleAssets").at(0).at("storagePath").as_string()));
  const std::string srt_text{std::istreambuf_iterator<char>(srt), {}};
  // The cue ends with the last word at 900 ms, not at the 1235 ms length of the audio.
  EXPECT_EQ(srt_text, "1\n00:00:00,000 --> 00:00:00,900\nHello world.\n\n");

  ASSERT_TRUE(run("audio.transcribe", {{"path", input}, {"language", "auto"}, {"diarize", true}}));
  // The server keeps earlier requests, so the second call is at index 1. With "auto" the language
  // part is left out altogether, not sent empty, which is why nullopt is expected.
  sent = api_.requests_to("/v1/speech-to-text");
  EXPECT_EQ(eleven_form_field(sent[1].body, "language_code"), std::nullopt);
  EXPECT_EQ(eleven_form_field(sent[1].body, "diarize"), "true");
}

TEST_F(ElevenLabsTest, SpeechToTextRefusals) {
  const std::string input = input_file("a.mp3", kElevenMp3);
  EXPECT_EQ(run("audio.transcribe", {}).error().text(), "audio.transcribe 需要 inputPath");
  EXPECT_EQ(run("audio.transcribe", {{"path", input}, {"model", "scribe_v3"}}).error().text(),
            "所选 ElevenLabs 转写模型不可用");
  EXPECT_EQ(run("audio.transcribe", {{"path", input_file("e.mp3", "")}}).error().text(),
            "输入音频为空");
  // The missing path, the unknown model and the empty file are all refused locally, before any
  // upload.
  EXPECT_TRUE(api_.requests().empty());
  api_.script("/v1/speech-to-text", {422, "application/json", R"({"detail":"bad"})"});
  EXPECT_EQ(
      run("audio.transcribe", {{"path", input}}).error().text(),
      R"(ElevenLabs speech-to-text 返回错误: HTTP 422 Unprocessable Entity: {"detail":"bad"})");
  api_.script("/v1/speech-to-text", {200, "application/json", "not json"});
  // Status 200 does not make an answer usable. Only the prefix is compared, because the rest is
  // the parser's own wording.
  EXPECT_TRUE(run("audio.transcribe", {{"path", input}})
                  .error()
                  .text()
                  .starts_with("解析 ElevenLabs speech-to-text 响应失败: "));
  config_ = bj::object();
  EXPECT_EQ(run("audio.transcribe", {{"path", input}}).error().text(), "ElevenLabs API key 未配置");
}

TEST_F(ElevenLabsTest, SoundEffectsAndMusic) {
  api_.route("/v1/sound-generation", {200, "audio/mpeg", kElevenMp3});
  api_.route("/v1/music", {200, "audio/mpeg", kElevenMp3});
  struct Case {
    std::string capability;
    bj::object input;
    std::string text;  // empty: sent
  };
  // The first dubbing case shows that the prompt is checked before the capability. Both ends of
  // the sound-effect range, 0.5 and 30, are allowed, and just outside them is refused. For music,
  // the duration "6" is a string and counts as not given, and "yes" is not a boolean, so
  // instrumental ends up false.
  const Case cases[] = {
      {"audio.dubbing", {}, "请输入声音描述"},
      {"audio.dubbing", {{"prompt", "x"}}, "ElevenLabs 不支持 audio.dubbing"},
      {"audio.sound_effects", {{"prompt", "rain"}}, ""},
      {"audio.sound_effects", {{"prompt", "rain"}, {"durationSeconds", 0.5}}, ""},
      {"audio.sound_effects", {{"prompt", "rain"}, {"durationSeconds", 30}}, ""},
      {"audio.sound_effects",
       {{"prompt", "rain"}, {"durationSeconds", 0.49}},
       "音效时长需在 0.5 到 30 秒之间"},
      {"audio.sound_effects",
       {{"prompt", "rain"}, {"durationSeconds", 30.01}},
       "音效时长需在 0.5 到 30 秒之间"},
      {"audio.sound_effects", {{"prompt", "rain"}, {"model", "eleven_text_to_sound_v3"}}, ""},
      {"audio.music",
       {{"prompt", "jazz"}, {"model", "eleven_text_to_sound_v3"}},
       "所选 ElevenLabs 音乐模型不可用"},
      {"audio.music", {{"prompt", "jazz"}, {"durationSeconds", "6"}}, "请指定生成时长"},
      {"audio.music",
       {{"prompt", "jazz"}, {"durationSeconds", 5.9}},
       "音乐时长需在 6 到 600 秒之间"},
      {"audio.music",
       {{"prompt", "jazz"}, {"durationSeconds", 600.5}},
       "音乐时长需在 6 到 600 秒之间"},
      {"audio.music", {{"prompt", "jazz"}, {"durationSeconds", 6}, {"instrumental", "yes"}}, ""},
  };
  for (const Case& c : cases) {
    auto out = run(c.capability, c.input);
    if (c.text.empty()) {
      ASSERT_TRUE(out) << out.error().text() << " " << bj::serialize(c.input);
      // Generated sound has no speaker, but the metadata still carries voiceId as an empty string,
      // so readers find the key in each asset.
      EXPECT_EQ(out->at("asset").at("metadataJson").at("voiceId"), "");
      EXPECT_EQ(out->at("asset").at("mimeType"), "audio/mpeg");
    } else {
      ASSERT_FALSE(out) << bj::serialize(c.input);
      EXPECT_EQ(out.error().text(), c.text);
    }
  }
  const auto effects = api_.requests_to("/v1/sound-generation");
  // Of the six sound-effect cases, the two outside the range never reach the server. Requests
  // arrive in case order, so index 0 is the one without a duration and index 1 the one with 0.5.
  ASSERT_EQ(effects.size(), 4u);
  EXPECT_EQ(effects[0].target, "/v1/sound-generation?output_format=mp3_44100_128");
  // With no duration given, the body has no duration_seconds at all.
  EXPECT_EQ(*json::parse(effects[0].body),
            *json::parse(R"({"text":"rain","model_id":"eleven_text_to_sound_v2","loop":false})"));
  EXPECT_EQ(json::parse(effects[1].body)->at("duration_seconds"), 0.5);
  const auto music = api_.requests_to("/v1/music");
  ASSERT_EQ(music.size(), 1u);
  // Music length is sent in milliseconds, so 6 seconds becomes 6000, whereas sound effects send
  // seconds.
  EXPECT_EQ(*json::parse(music[0].body),
            *json::parse(R"({"prompt":"jazz","music_length_ms":6000,"model_id":"music_v1",
                             "force_instrumental":false})"));
  // An empty body with status 200 is an error, so no zero-byte asset is reported as a success.
  api_.script("/v1/music", {200, "audio/mpeg", ""});
  EXPECT_EQ(run("audio.music", {{"prompt", "jazz"}, {"durationSeconds", 6}}).error().text(),
            "ElevenLabs 音频结果大小无效");
  api_.script("/v1/music", {503, "text/plain", "busy"});
  EXPECT_EQ(run("audio.music", {{"prompt", "jazz"}, {"durationSeconds", 6}}).error().text(),
            "ElevenLabs music 返回错误: HTTP 503 Service Unavailable: busy");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
