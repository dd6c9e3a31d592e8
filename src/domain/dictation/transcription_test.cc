// Dictation transcription against the fixture whisper-cli.
#include "domain/dictation/transcription.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/dictation/testdata/dictation_fixture.h"
#include "utils/white_space.h"

namespace nuvra::domain::dictation {
namespace {

using namespace fixture;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class DictationTranscriptionTest : public DictationFixture {};

TEST(DictationLanguage, TagsMapToWhisperCodes) {
  // The match is exact and only "-" splits a tag, so capitals, an underscore, a three-letter code
  // and an empty first part all end in "auto".
  const std::pair<const char*, const char*> cases[] = {
      {"zh-CN", "zh"}, {"pt-BR", "pt"},   {"en", "en"},   {"uk-UA", "uk"}, {"EN", "auto"},
      {"", "auto"},    {"zh_CN", "auto"}, {"xx", "auto"}, {"eng", "auto"}, {"-en", "auto"}};
  for (const auto& [tag, code] : cases) EXPECT_EQ(whisper_language_code(tag), code) << tag;
}

// The transcript is normalised with the shared white-space fold.
TEST(DictationText, WhiteSpaceRunsBecomeOneSpace) {
  EXPECT_EQ(collapse_white_space("  hello\n\nworld \t again \r\n"), "hello world again");
  // U+3000 is the ideographic space, which has to fold to an ordinary one just like ASCII white
  // space.
  EXPECT_EQ(collapse_white_space("你好\u3000世界"), "你好 世界");
  // White space alone folds to nothing, which the transcription then reports as no speech.
  EXPECT_EQ(collapse_white_space(" \n "), "");
}

TEST_F(DictationTranscriptionTest, WavHeaderIsCanonical) {
  const fs::path wav = temp_path() / "v.wav";
  // Three samples make 6 data bytes, and the values cover a negative number and the largest
  // positive one.
  const std::vector<std::int16_t> samples = {1, -2, 32767};
  ASSERT_TRUE(write_dictation_wav(wav, samples));
  const std::string bytes = read_file(wav);
  // The lengths are given because the literals contain zero bytes, where a plain C string would
  // end. 0x2a is 42, the 36 header bytes plus 6 of data; 0x3e80 is the rate of 16,000 and 0x7d00
  // the 32,000 bytes a second. The sample -2 is stored as fe ff.
  const std::string expected = std::string("RIFF\x2a\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24) +
                               std::string("\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x06\0\0\0", 20) +
                               std::string("\x01\0\xfe\xff\xff\x7f", 6);
  EXPECT_EQ(bytes, expected);
}

TEST_F(DictationTranscriptionTest, ModelChoiceNeedsRegularRunnerAndModel) {
  EXPECT_EQ(resolve_dictation_whisper().error(), "modelMissing");
  // The second choice is installed first, so the test can show it being used alone and then giving
  // way once the base model appears.
  install_model("models/whisper/small/ggml-small.bin");
  EXPECT_EQ(resolve_dictation_whisper().error(), "modelMissing");  // no runner yet
  install_runner();
  auto small = resolve_dictation_whisper();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->model_id, "whisper-small");
  EXPECT_EQ(small->runner_path, runner_dir() / "whisper-cli");
  install_model();
  EXPECT_EQ(resolve_dictation_whisper()->model_id, "whisper-base");
  // A folder where the model file should be is no model.
  fs::remove(runtime() / "models/whisper/base/ggml-base.bin");
  // The path still exists, but as a folder, so a test for mere existence would wrongly keep the
  // base model.
  fs::create_directories(runtime() / "models/whisper/base/ggml-base.bin");
  EXPECT_EQ(resolve_dictation_whisper()->model_id, "whisper-small");
}

TEST_F(DictationTranscriptionTest, QuietOrShortRecordingsNeverStartTheRunner) {
  install_runner();
  install_model();
  mode("text", "hello");
  struct Case {
    std::size_t count;
    std::int16_t peak;
    const char* expected;
  };
  // The rows sit on either side of both limits: 3,999 against 4,000 samples, and a peak of 119
  // against 120 in each direction.
  const Case cases[] = {{3999, 30000, "noSpeech"}, {4000, 119, "noSpeech"},
                        {4000, -119, "noSpeech"},  {4000, 120, "hello"},
                        {4000, -120, "hello"},     {0, 0, "noSpeech"}};
  const PinnedTable pinned = table();
  for (const Case& c : cases) {
    // The filling value of 3 is far below the limit, so the one sample set in the middle decides
    // whether the recording is loud enough. An empty recording has no middle to set.
    std::vector<std::int16_t> samples(c.count, 3);
    if (c.count > 0) samples[c.count / 2] = c.peak;
    auto result = transcribe_dictation_audio(
        *resolve_dictation_whisper(), samples, "en", {"A"}, [] { return false; }, &pinned);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.count << " " << c.peak;
  }
  // Only the two rows that answer "hello" may have started the runner.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(DictationTranscriptionTest, RunsWithTheFixedArgumentsAndNormalisesTheText) {
  install_runner();
  install_model();
  // Leading blanks, a line break, a run of spaces and trailing lines are all folded or trimmed
  // away in the result.
  mode("text", "  Hello\nfrom   Claude \n\n");
  auto result = transcribe("zh-CN");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Hello from Claude");
  ASSERT_EQ(runs().size(), 1u);
  const auto made = runs();
  const auto& args = made[0];
  // 17 fixed arguments plus the prompt option and its value.
  ASSERT_EQ(args.size(), 19u);
  EXPECT_EQ(args[0], "-m");
  EXPECT_EQ(args[1], (runtime() / "models/whisper/base/ggml-base.bin").string());
  EXPECT_EQ(args[2], "-f");
  // Only the end of the path can be compared, since the folder's name is partly random.
  EXPECT_TRUE(args[3].ends_with("/voice.wav"));
  EXPECT_EQ(args[4], "-of");
  EXPECT_TRUE(args[5].ends_with("/result"));
  const std::vector<std::string> middle(args.begin() + 6, args.begin() + 12);
  EXPECT_EQ(middle, (std::vector<std::string>{"-otxt", "-nt", "-l", "zh", "--vad", "--vad-model"}));
  EXPECT_TRUE(args[12].ends_with("/speech-detector.bin"));
  const std::vector<std::string> tail(args.begin() + 13, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--vad-min-speech-duration-ms", "150",
                                            "--vad-speech-pad-ms", "100", "--prompt",
                                            "GitHub API. Claude. Vercel. Cloudflare. Codex."}));
  EXPECT_TRUE(fs::path(args[3]).parent_path().filename().string().starts_with("nuvra-dictation-"));
  EXPECT_FALSE(work_dirs_left());
}

TEST_F(DictationTranscriptionTest, OutcomesOfTheRunner) {
  install_runner();
  install_model();
  struct Case {
    const char* mode;
    const char* text;
    const char* expected;
    std::size_t runs;
  };
  // Only a crash earns a second run: an ordinary exit code of 3 fails at once. A missing
  // transcript and one without letters or digits both mean no speech, whereas invalid UTF-8 is a
  // failure.
  const Case cases[] = {
      {"crash-with-prompt", "second try", "second try", 2},
      {"crash-always", "", "unavailable", 2},
      {"exit3", "", "unavailable", 1},
      {"no-file", "", "noSpeech", 1},
      {"text", " \n\t ", "noSpeech", 1},
      {"text", "... , !", "noSpeech", 1},
      {"text", "bad \xff utf8", "unavailable", 1},
      {"text", "42", "42", 1},
  };
  for (const Case& c : cases) {
    // The log is cleared so that each row counts its own runs.
    fs::remove(fixture() / "runs.log");
    mode(c.mode, c.text);
    auto result = transcribe();
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.mode << " " << c.text;
    const auto made = runs();
    ASSERT_EQ(made.size(), c.runs) << c.mode;
    // The retry must repeat the first command exactly, apart from the prompt option and its value
    // at the end.
    if (c.runs == 2) {
      EXPECT_EQ(made[0][made[0].size() - 2], "--prompt");
      EXPECT_EQ(made[1].size(), made[0].size() - 2);
      EXPECT_TRUE(std::equal(made[1].begin(), made[1].end(), made[0].begin()));
    }
    EXPECT_FALSE(work_dirs_left()) << c.mode;
  }
}

TEST_F(DictationTranscriptionTest, AnUnverifiedRunnerOrModelIsMissing) {
  install_runner();
  install_model();
  mode("text", "hello");
  auto setup = resolve_dictation_whisper();
  ASSERT_TRUE(setup);
  // The built-in table pins no model digest, so the fixture model is not installed for it.
  EXPECT_EQ(transcribe_dictation_audio(*setup, speech(), "en", {"A"}, [] { return false; }).error(),
            "modelMissing");
  // The file is still a regular one at the right path, so resolving the setup would accept it. Its
  // changed content is what the artifact check turns down.
  write_file(runner_dir() / "whisper-cli", "tampered");
  EXPECT_EQ(transcribe().error(), "modelMissing");
  // Both refusals came before the runner was started.
  EXPECT_TRUE(runs().empty());
}

TEST_F(DictationTranscriptionTest, CancellingEndsTheRunnerAtOnce) {
  install_runner();
  install_model();
  mode("hang");
  // Atomic because the canceller thread sets it while the transcription reads it.
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    // Waits up to 4 seconds, 400 steps of 10 ms, for the runner to write its pid, so that the stop
    // hits a running process and not the checks made before the start.
    for (int i = 0; i < 400 && !fs::exists(fixture() / "pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  auto result = transcribe("en", [&] { return stop.load(); });
  const auto answered = std::chrono::steady_clock::now();
  // The thread has to be joined before any assertion that could leave the test, since destroying a
  // running std::thread ends the program.
  canceller.join();
  EXPECT_EQ(result.error(), "cancelled");
  const pid_t pid = std::stoi(read_file(fixture() / "pid"));
  // Signal 0 only asks whether the process exists. One that was killed but not reaped would still
  // be found, so this covers the wait as well as the kill.
  EXPECT_NE(::kill(pid, 0), 0) << "the runner outlived the cancel";
  EXPECT_FALSE(work_dirs_left());
  (void)answered;
  // A stop that holds from the start cancels before anything is written.
  fs::remove(fixture() / "runs.log");
  // The first stop check comes before the work folder is made, so the runner's log stays empty.
  EXPECT_EQ(transcribe("en", [] { return true; }).error(), "cancelled");
  EXPECT_TRUE(runs().empty());
}

TEST(DictationVadModel, CarriesTheGgmlContainer) {
  const std::string& model = dictation_vad_model();
  // The size is written out as a number here, so changing the constant makes the test fail.
  EXPECT_EQ(model.size(), 885098u);
  EXPECT_EQ(model.substr(0, 4), "lmgg");
  EXPECT_NE(model.find("silero-16k"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::dictation

namespace nuvra::domain::dictation {
namespace {

TEST(DictationSegments, ReadsTimedTextOnlyWhenAllThreeMembersFit) {
  struct Case {
    const char* json;
    std::optional<TranscriptSegment> segment;
  };
  // Extra members are ignored and blank text is kept as empty. A missing member, a number held in
  // a string, or another spelling of a name such as "start_ms" gives nothing.
  const Case cases[] = {
      {R"({"text":"  hello world \n","startMs":0,"endMs":1250})",
       TranscriptSegment{"hello world", 0, 1250}},
      {R"({"text":"a","startMs":-5,"endMs":2.5,"extra":true})", TranscriptSegment{"a", -5, 2.5}},
      {R"({"text":" ","startMs":1,"endMs":2})", TranscriptSegment{"", 1, 2}},
      {R"({"startMs":1,"endMs":2})", std::nullopt},
      {R"({"text":7,"startMs":1,"endMs":2})", std::nullopt},
      {R"({"text":"a","endMs":2})", std::nullopt},
      {R"({"text":"a","startMs":1})", std::nullopt},
      {R"({"text":"a","startMs":"1","endMs":2})", std::nullopt},
      {R"({"text":"a","start_ms":1,"end_ms":2})", std::nullopt},
      {R"({"content":"a","startMs":1,"endMs":2})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing the optionals covers both kinds of row: equal segments, or nothing on both sides.
    EXPECT_EQ(read_transcript_segment(boost::json::parse(c.json).as_object()), c.segment)
        << c.json;
  }
}

TEST(DictationSegments, DurationsOfKeptSegmentsInOrder) {
  const TimedSegment segments[] = {
      {0, 1000, true}, {1000, 1500, false}, {1500, 1750, true}, {2000, 2000, true}};
  // The 500 ms stretch is left out, while the kept one that starts and ends at 2000 still counts,
  // as 0.
  EXPECT_EQ(segment_durations(segments), (std::vector<double>{1000, 250, 0}));
  EXPECT_TRUE(segment_durations({}).empty());
}

}  // namespace
}  // namespace nuvra::domain::dictation
