// The audio capability guard: a table of refusals and adjustments per check, the pass-through
// of unknown models, the duration correction and the capability summary.
#include "domain/connectors/adapters/audio/audio_capability_guard.h"

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Runs the guards and capability helpers against an in-memory provider and compares whole
// outcomes: error text, resulting input and diagnostics. The provider keeps its two capability
// records as public members and hands out copies on request, so a test can change a limit and the
// next guard call sees it. Table cases with an empty error text must pass with their input
// unchanged. JSON is compared as parsed values, which makes member order irrelevant, and the
// parsing helper dereferences its result directly, so its argument has to be valid JSON.
bj::value guard_json(std::string_view text) { return *json::parse(text); }

// One synthesis model "tts" and one transcription model "stt"; "ghost" has no record.
class FakeProvider : public AudioProvider {
 public:
  // A "model" string at the top level picks the model, which is how a case reaches the unknown
  // "ghost"; otherwise the synthesis model is used.
  std::optional<std::string> synthesize_model_for(const bj::value& input) const override {
    const bj::value* m = input.is_object() ? input.as_object().if_contains("model") : nullptr;
    return m && m->is_string() ? std::optional<std::string>(std::string(m->as_string())) : "tts";
  }
  std::optional<std::string> transcribe_model_for(const bj::value& input) const override {
    const bj::value* m = input.is_object() ? input.as_object().if_contains("model") : nullptr;
    return m && m->is_string() ? std::optional<std::string>(std::string(m->as_string())) : "stt";
  }
  std::optional<AudioModelCapabilities> model_capabilities(std::string_view id) const override {
    if (id == "tts") return tts;
    if (id == "stt") return stt;
    return std::nullopt;
  }
  std::vector<std::string> available_synthesize_model_ids() const override { return {"tts"}; }
  std::vector<std::string> available_transcribe_model_ids() const override { return {"stt"}; }
  // Public so that tests can tighten or clear single limits. The bounds 0.5 and 2 are exact as
  // floats, so widening them to double leaves the printed message short.
  AudioModelCapabilities tts{SynthesizeCapabilities{.output_formats = {"mp3", "wav"},
                                                    .speed = SpeedRange{0.5f, 2.0f},
                                                    .max_text_chars = 5000},
                             std::nullopt};
  // The limit is 25 times 1048576 bytes, a whole number of MB for the size message. The language
  // hint flag is left at its default, and the hint check in the transcription test depends on that
  // being off.
  AudioModelCapabilities stt{std::nullopt,
                             TranscribeCapabilities{.timestamps = TranscribeTimestampLevel::kSegment,
                                                    .subtitle_formats = {"vtt"},
                                                    .max_input_bytes = 26214400}};
};

// The table covers the values on and just beyond the limits; the steps after it change the
// provider's record, so their order matters.
TEST(AudioCapabilityGuard, SynthesisChecks) {
  FakeProvider provider;
  // Exactly the configured limit of 5000 characters, which must still pass.
  const std::string text5000(5000, 'x');
  struct Case {
    std::string input;
    std::string error;  // empty: passes
    std::string adjusted;
  };
  // The blank format is refused with an empty name, hence the double space in its message. The
  // null speed passes because it hides the nested 9, which would be out of range. The ghost case
  // breaks the format and speed limits yet passes, as there is no record to check against.
  std::vector<Case> cases = {
      {R"({"format":" MP3 "})", "", ""},
      {R"({"format":"  "})", "tts cannot produce  audio; choose one of: mp3, wav", ""},
      {R"({"format":"ogg"})", "tts cannot produce ogg audio; choose one of: mp3, wav", ""},
      {R"({"speed":2})", "", ""},
      {R"({"speed":0.5})", "", ""},
      {R"({"speed":2.5})", "tts speaks at 0.5\u20132\u00d7 speed, not 2.5\u00d7", ""},
      {R"({"speed":null,"options":{"speed":9}})", "", ""},
      {R"({"text":")" + text5000 + R"("})", "", ""},
      {R"({"model":"ghost","format":"nothing","speed":99})", "", ""},
  };
  for (const Case& c : cases) {
    auto outcome = guard_synthesis_request(provider, guard_json(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      // Equality with the original input shows that normalising " MP3 " for the check did not
      // rewrite the option.
      EXPECT_EQ(outcome->input, guard_json(c.input));
      EXPECT_TRUE(outcome->diagnostics.empty());
    } else {
      ASSERT_FALSE(outcome) << c.input;
      EXPECT_EQ(outcome.error().text(), c.error);
    }
  }
  // One below the length of the text, so the same 5000 characters are now refused.
  provider.tts.synthesize->max_text_chars = 4999;
  EXPECT_EQ(guard_synthesis_request(provider, guard_json(R"({"text":")" + text5000 + R"("})"))
                .error()
                .text(),
            "tts reads at most 4999 characters at a time and this text has 5000; split it into "
            "shorter parts");
  // Two characters in six bytes: this passes only if characters are counted, and only the "input"
  // alias carries the text. The limit of 2 stays in force for the calls below, which send no text.
  provider.tts.synthesize->max_text_chars = 2;
  EXPECT_TRUE(guard_synthesis_request(provider, guard_json(R"({"input":"中文"})")));
  // Without a speed setting: 1.0 is dropped from both levels with a diagnostic, 1.5 refused.
  provider.tts.synthesize->speed.reset();
  // The string at the top level is what gets parsed, but the nested number has to go too, or the
  // provider could still pick it up.
  auto dropped =
      guard_synthesis_request(provider, guard_json(R"({"speed":"1.0","options":{"speed":1}})"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->input, guard_json(R"({"options":{}})"));
  ASSERT_EQ(dropped->diagnostics.size(), 1u);
  EXPECT_EQ(bj::value(dropped->diagnostics[0]),
            guard_json(R"({"kind":"speedUnused","modelId":"tts"})"));
  EXPECT_EQ(guard_synthesis_request(provider, guard_json(R"({"speed":1.5})")).error().text(),
            "tts has no speed setting; remove the speed or choose another voice model");
  // Text that is no number is not judged by the guard, even for a model without a speed setting.
  EXPECT_TRUE(guard_synthesis_request(provider, guard_json(R"({"speed":"fast"})")));
}

// The size check needs a real file, so this test runs on the fixture that supplies a temporary
// directory.
class AudioCapabilityGuardFiles : public nuvra::testing::TestEnvironment {};

TEST_F(AudioCapabilityGuardFiles, TranscriptionChecks) {
  FakeProvider provider;
  const auto big = temp_path() / "big.wav";
  std::filesystem::create_directories(temp_path());
  // One byte over the limit. The stream is a temporary that closes at the end of the statement, so
  // the full size is on disk before the guard measures it.
  std::ofstream(big, std::ios::binary) << std::string(26214401, 'a');
  struct Case {
    std::string input;
    std::string error;
  };
  // The first case shows that TXT is skipped and the padded " srt " is trimmed before being
  // refused. "Word" passes because timestamp levels are compared with their case, and the missing
  // file passes because its size cannot be read.
  const Case cases[] = {
      {R"({"outputFormats":["TXT"," srt "]})",
       "stt gives no timestamps, so it cannot write srt subtitles; choose a model with timestamps"},
      {R"({"output_formats":["json"]})", ""},
      {R"({"outputFormats":["vtt"]})", ""},
      {R"({"timestamps":"word"})", "stt does not give word timestamps; choose a model that does"},
      {R"({"timestamps":"segment"})", ""},
      {R"({"timestamps":"Word"})", ""},
      {R"({"inputPath":")" + big.string() + R"("})",
       "stt accepts files up to 25 MB and this one is 26 MB"},
      {R"({"path":"/no/such/file"})", ""},
      {R"({"language":"auto"})", ""},
  };
  for (const Case& c : cases) {
    auto outcome = guard_transcription_request(provider, guard_json(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(outcome->input, guard_json(c.input));
    } else {
      ASSERT_FALSE(outcome) << c.input;
      EXPECT_EQ(outcome.error().text(), c.error);
    }
  }
  // Three spellings over two levels must all disappear, including options.languageCode with its
  // different value "x". The diagnostic carries the trimmed hint from the top level, the first one
  // found.
  auto hinted = guard_transcription_request(
      provider,
      guard_json(R"({"language":" zh ","options":{"language_code":"zh","languageCode":"x"}})"));
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->input, guard_json(R"({"options":{}})"));
  EXPECT_EQ(bj::value(hinted->diagnostics.at(0)),
            guard_json(R"({"kind":"languageHintUnused","language":"zh","modelId":"stt"})"));
  // The segment request that passed in the table is refused once the model gives no timestamps at
  // all.
  provider.stt.transcribe->timestamps = TranscribeTimestampLevel::kNone;
  EXPECT_FALSE(guard_transcription_request(provider, guard_json(R"({"timestamps":"segment"})")));
}

TEST(AudioCapabilityGuard, DurationsFormatsAndSummaries) {
  // A drift of 50/1050, about 4.8%, is within the tolerance of 5%, while 60/1060 in the next call,
  // about 5.7%, is over it.
  EXPECT_EQ(correct_reported_duration(1000, 1050).first, 1000u);
  auto corrected = correct_reported_duration(1000, 1060);
  EXPECT_EQ(corrected.first, 1060u);
  EXPECT_EQ(bj::value(*corrected.second),
            guard_json(R"({"kind":"durationCorrected","measuredMs":1060,"reportedMs":1000})"));
  // A measured length of zero must neither divide nor correct.
  EXPECT_FALSE(correct_reported_duration(1000, 0).second);
  FakeProvider provider;
  EXPECT_EQ(output_formats_or_defaults(provider.tts, {"ogg"}),
            (std::vector<std::string>{"mp3", "wav"}));
  EXPECT_EQ(output_formats_or_defaults(std::nullopt, {"ogg"}), std::vector<std::string>{"ogg"});
  // The provider names no default models, so the two entries come from its available lists.
  auto map = provider_model_capability_map(provider);
  ASSERT_EQ(map.size(), 2u);
  auto summary = summarize_model_capabilities(map);
  ASSERT_TRUE(summary);
  // The record lists mp3 before wav, but the summary has its own order, with json between the
  // audio and the subtitle formats.
  EXPECT_EQ(summary->output_formats, (std::vector<std::string>{"wav", "mp3", "json", "vtt"}));
  EXPECT_TRUE(summary->supports_subtitle_export);
  // A transcription model with default capabilities still contributes json, but no subtitles or
  // timestamp support.
  std::map<std::string, AudioModelCapabilities> plain = {
      {"only", AudioModelCapabilities{std::nullopt, TranscribeCapabilities{}}}};
  summary = summarize_model_capabilities(plain);
  EXPECT_EQ(summary->output_formats, std::vector<std::string>{"json"});
  EXPECT_FALSE(summary->supports_segment_timestamps);
  EXPECT_FALSE(summarize_model_capabilities({}));
}

TEST(AudioCapabilityGuard, FormatLookupIsExactAcrossBothCapabilities) {
  FakeProvider provider;
  // The "none" entry has neither capability and sorts first in the map, so a lookup has to step
  // over it to reach the others.
  std::map<std::string, AudioModelCapabilities> models = {
      {"stt", provider.stt}, {"none", AudioModelCapabilities{}}, {"tts", provider.tts}};
  struct Case {
    std::string_view format;
    bool offered;
  };
  // Upper case, a mere prefix and the empty string must all miss, which rules out case folding and
  // partial matches.
  for (const Case& c : {Case{"mp3", true}, Case{"vtt", true}, Case{"MP3", false},
                        Case{"srt", false}, Case{"mp", false}, Case{"", false}}) {
    EXPECT_EQ(audio_format_offered(models, c.format), c.offered) << c.format;
  }
  // A subtitle format counts although no model synthesises it.
  EXPECT_TRUE(audio_format_offered({{"stt", provider.stt}}, "vtt"));
  EXPECT_FALSE(audio_format_offered({{"none", AudioModelCapabilities{}}}, "mp3"));
  EXPECT_FALSE(audio_format_offered({}, "wav"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
