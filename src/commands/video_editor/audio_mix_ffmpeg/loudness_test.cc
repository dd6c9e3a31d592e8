// Loudness calibration: the measurement block read from ffmpeg's output, the gain steps of the
// calibration against a scripted ffmpeg, and a real ffmpeg run over made tones.
#include "commands/video_editor/audio_mix_ffmpeg/loudness.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor::audio_mix_ffmpeg {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Checks the calibration at three depths: the parser on literal text, the gain loop against a bash
// script posing as ffmpeg, and the whole path with a real ffmpeg. The script answers each
// measurement from a prepared list and saves its arguments, so a case can fix both the readings
// and the exact graphs they should lead to. Its counter file ties the two together: run 1 is the
// plain mix, run 2 the first gain. The real runs generate short audio files and need an ffmpeg
// that can be found by name.
TEST(LoudnessMeasurementTest, ReadsTheLastBlockOfTheOutput) {
  const std::string block =
      "[Parsed_loudnorm_1 @ 0x1] {\n\t\"input_i\" : \"-20.31\",\n\t\"input_tp\" : \"-3.50\",\n"
      "\t\"input_lra\" : \"2.10\"\n}\n";
  // The text before the block holds two more brace pairs, one of them a valid object with its own
  // input_i, so a search from the front would read the wrong value.
  auto read = parse_loudness_measurement("frame {noise} here {\"input_i\": \"-1\"}\n" + block);
  ASSERT_TRUE(read && *read);
  EXPECT_DOUBLE_EQ((*read)->integrated, -20.31);
  EXPECT_DOUBLE_EQ((*read)->true_peak, -3.5);

  // Success with an empty value, which is different from the refusals below.
  auto silent = parse_loudness_measurement("{\"input_i\": \"-inf\", \"input_tp\": \"-inf\"}");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->has_value());

  // In order: no brace, no closing brace, broken JSON, a number where a string is due, an infinite
  // peak, a value beyond 1000, text after the number, and a missing peak.
  const struct {
    std::string text;
    std::string code;
  } refusals[] = {
      {"no block at all", "video_audio_loudness_measurement_missing"},
      {"{\"input_i\": \"-20\", \"input_tp\": \"-1\"", "video_audio_loudness_measurement_invalid"},
      {"{ not json }", "video_audio_loudness_measurement_invalid"},
      {"{\"input_i\": -20, \"input_tp\": \"-1\"}", "video_audio_loudness_measurement_invalid"},
      {"{\"input_i\": \"-20\", \"input_tp\": \"inf\"}", "video_audio_loudness_measurement_invalid"},
      {"{\"input_i\": \"-1000.5\", \"input_tp\": \"-1\"}",
       "video_audio_loudness_measurement_invalid"},
      {"{\"input_i\": \"-20 LUFS\", \"input_tp\": \"-1\"}",
       "video_audio_loudness_measurement_invalid"},
      {"{\"input_i\": \"-20\"}", "video_audio_loudness_measurement_invalid"},
  };
  for (const auto& r : refusals) {
    auto refused = parse_loudness_measurement(r.text);
    ASSERT_FALSE(refused) << r.text;
    EXPECT_EQ(refused.error().text(), r.code) << r.text;
  }
}

// An ffmpeg that lists the four filters, logs each run's arguments and answers each
// measurement with the next line of its "responses" file: "I TP", "-inf", or "fail <text>".
class ScriptedLoudnessTest : public nuvra::testing::TestEnvironment {
 protected:
  // Writes the fake tool into a fresh folder and makes it executable. A filter listing exits
  // before the counter is touched, so only measurements are numbered. Each normal answer prints
  // "{y}" ahead of the report to make the parser choose the last block, and a "fail" line is
  // padded with spaces to show that the error text is trimmed.
  void SetUp() override {
    TestEnvironment::SetUp();
    dir_ = temp_path() / "tool";
    fs::create_directories(dir_);
    ffmpeg_ = dir_ / "ffmpeg";
    write_file(ffmpeg_, R"SH(#!/bin/bash
dir="$(dirname "$0")"
if [ "$2" = "-filters" ]; then
  printf ' ... anull A->A p\n ... aresample A->A r\n ... loudnorm A->A l\n T.C alimiter A->A m\n'
  exit 0
fi
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
printf '%s\n' "$@" > "$dir/args-$n"
line=$(sed -n "${n}p" "$dir/responses")
case "$line" in
  fail*) echo "  ${line#fail } " >&2; exit 1 ;;
  -inf) printf '{\n "input_i" : "-inf",\n "input_tp" : "-inf"\n}\n' >&2 ;;
  *) set -- $line; printf '[x] {y}\n{\n "input_i" : "%s",\n "input_tp" : "%s"\n}\n' "$1" "$2" >&2 ;;
esac
)SH");
    fs::permissions(ffmpeg_, fs::perms::owner_all);
  }
  // Line n answers run n, so the first entry is always the reading of the plain mix.
  void respond(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(dir_ / "responses", text);
  }
  // The script stores one argument per line, so this reads back correctly only while no argument
  // contains a line break.
  std::vector<std::string> args_of(int run) const {
    std::vector<std::string> args;
    std::string text = read_file(dir_ / ("args-" + std::to_string(run)));
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      args.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }
  // Stops one short of the end because the value is the argument after the flag. An empty string
  // means the flag was absent, which no expected graph equals.
  std::string graph_of(int run) const {
    const auto args = args_of(run);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-filter_complex") return args[i + 1];
    }
    return "";
  }
  // Zero when the counter file does not exist, that is, when no measurement was started.
  int runs() const {
    auto count = nuvra::testing::read_file_if_present(dir_ / "count");
    return count ? std::stoi(*count) : 0;
  }
  // The two input names are never opened; the script only records them.
  Result<AudioMixLoudnessPlan> calibrate() {
    return calibrate_timeline_loudness(ffmpeg_.string(), {"a.wav", "b.wav"}, kMix);
  }

  static constexpr const char* kMix = "[0:a][1:a]amix=inputs=2[aout]";
  fs::path dir_;
  fs::path ffmpeg_;
};

// Spelled out by hand instead of calling the production helper, so a change to the limiter
// settings or the rounding of the ceiling to 0.70795 shows up as a failure.
std::string calibration_graph(const std::string& gain) {
  return std::string("[0:a][1:a]amix=inputs=2[aout];[aout]volume=") + gain +
         "dB,aresample=192000,alimiter=limit=0.70795:level=false:latency=true:attack=5:"
         "release=50,aresample=48000";
}

TEST_F(ScriptedLoudnessTest, StepsTheGainByTheMeasuredSlope) {
  const struct {
    std::vector<std::string> responses;  // the mix first, then each pass
    std::vector<std::string> gains;      // the gain of each pass as the graph writes it
    std::string outcome;                 // the note, or the error
  } cases[] = {
      {{"-20.00 -9", "-14.10 -3.2"},
       {"6.000"},
       "loudness: input -20.00 LUFS; gain 6.00 dB with a -3 dBFS limiter; 1 probes, -14.10 LUFS / "
       "-3.20 dBTP before encoding"},
      // Slope 1 after the first pass; then 3 LU per dB, held to 1.5.
      {{"-20 -9", "-15 -4", "-12 -3", "-14.2 -3.1"},
       {"6.000", "7.000", "5.667"},
       "loudness: input -20.00 LUFS; gain 5.67 dB with a -3 dBFS limiter; 3 probes, -14.20 LUFS / "
       "-3.10 dBTP before encoding"},
      // A falling loudness for a rising gain: the slope is held to 0.1.
      {{"-20 -9", "-15 -4", "-15.5 -4", "-14 -3"},
       {"6.000", "7.000", "22.000"},
       "loudness: input -20.00 LUFS; gain 22.00 dB with a -3 dBFS limiter; 3 probes, -14.00 LUFS "
       "/ -3.00 dBTP before encoding"},
      // Five passes half a unit off: accepted after the last.
      {{"-20 -9", "-14.5 -3", "-14.5 -3", "-14.5 -3", "-14.5 -3", "-14.5 -3"},
       {"6.000", "6.500", "11.500", "16.500", "21.500"},
       "loudness: input -20.00 LUFS; gain 21.50 dB with a -3 dBFS limiter; 5 probes, -14.50 LUFS "
       "/ -3.00 dBTP before encoding"},
      {{"-20 -9", "-14.8 -3", "-14.8 -3", "-14.8 -3", "-14.8 -3", "-14.8 -3"},
       {"6.000", "6.800", "14.800", "22.800", "30.800"},
       "video_audio_loudness_calibration_out_of_range: -14.80 LUFS"},
      // The next gain stays within 60 dB.
      {{"-90 -70", "-80 -60", "-14 -3"}, {"76.000", "60.000"}, ""},
      {{"-20 -9", "-inf"}, {"6.000"}, "video_audio_loudness_measurement_invalid"},
      {{"-20 -9", "fail broken pipe"}, {"6.000"}, "video_audio_loudness_analysis_failed: broken pipe"},
  };
  for (const auto& c : cases) {
    // Restarts the numbering at 1 for this row; otherwise the script would read past the end of
    // the new responses.
    fs::remove(dir_ / "count");
    respond(c.responses);
    auto plan = calibrate();
    // Uses the second response, so every row needs at least two.
    const std::string label = c.responses[1] + " .. " + c.outcome;
    // One run for the plain mix and one for each gain. This catches a loop that stops early or
    // probes once too often, and it comes first because the graph checks read the files of those
    // runs.
    ASSERT_EQ(runs(), static_cast<int>(c.gains.size()) + 1) << label;
    EXPECT_EQ(graph_of(1),
              std::string(kMix) + ";[aout]anull,loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json"
                                  "[measured]")
        << label;
    // Gain k belongs to run k + 2, since runs count from 1 and the first one measured the plain
    // mix.
    for (std::size_t k = 0; k < c.gains.size(); ++k) {
      EXPECT_EQ(graph_of(static_cast<int>(k) + 2),
                calibration_graph(c.gains[k]) +
                    ",loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json[measured]")
          << label;
    }
    // An empty outcome marks a row that must succeed but whose note is not compared.
    if (c.outcome.starts_with("loudness:") || c.outcome.empty()) {
      ASSERT_TRUE(plan) << label << ": " << plan.error().text();
      EXPECT_EQ(plan->label, "[normalized]");
      // The graph handed back has to carry the gain of the last probe, not a further step computed
      // from it.
      EXPECT_EQ(plan->filter, calibration_graph(c.gains.back()) + "[normalized]") << label;
      if (!c.outcome.empty()) {
        EXPECT_EQ(plan->note, c.outcome);
      }
    } else {
      ASSERT_FALSE(plan) << label;
      EXPECT_EQ(plan.error().text(), c.outcome);
    }
  }
}

TEST_F(ScriptedLoudnessTest, MeasuresWithTheInputsInOrderAndLeavesSilenceAlone) {
  // One response is enough: silence must end the calibration before any gain is tried.
  respond({"-inf"});
  auto plan = calibrate();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->filter, kMix);
  EXPECT_EQ(plan->label, "[aout]");
  EXPECT_EQ(plan->note,
            "integrated loudness is unmeasurable (silence or very short audio); signal preserved");
  EXPECT_EQ(runs(), 1);
  // The full argument list, because the order matters to ffmpeg: the inputs come before the graph
  // that refers to them, and the map and null output come last.
  const std::vector<std::string> expected = {
      "-nostdin", "-hide_banner", "-loglevel", "info", "-i", "a.wav", "-i", "b.wav",
      "-filter_complex",
      std::string(kMix) + ";[aout]anull,loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json[measured]",
      "-map", "[measured]", "-vn", "-f", "null", "-"};
  EXPECT_EQ(args_of(1), expected);
}

TEST_F(ScriptedLoudnessTest, RefusesAnFfmpegWithoutTheFilters) {
  // Prints two of the four filters whatever its arguments are, and never a loudness report. The
  // expected error therefore shows that the filter check stopped the calibration before a
  // measurement.
  write_file(ffmpeg_, "#!/bin/bash\nprintf ' ... anull A->A p\\n ... aresample A->A r\\n'\n");
  fs::permissions(ffmpeg_, fs::perms::owner_all);
  const fs::path other = dir_ / "ffmpeg-lean";
  fs::rename(ffmpeg_, other);
  auto plan = calibrate_timeline_loudness(other.string(), {"a.wav"}, kMix);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(),
            "timeline audio loudness unsupported: missing ffmpeg filters loudnorm, alimiter");
}

class RealLoudnessTest : public nuvra::testing::TestEnvironment {
 protected:
  // Renders three seconds of a lavfi source to a file. EXPECT is used because gtest's ASSERT
  // macros need a function returning void; after a failed render the path is still returned.
  fs::path make_audio(const std::string& name, const std::string& source) {
    const fs::path out = temp_path() / name;
    platform::SpawnRequest request;
    request.program = "ffmpeg";
    request.args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    source, "-t", "3", out.string()};
    auto run = platform::run_captured(request, std::nullopt);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
    return out;
  }
};

TEST_F(RealLoudnessTest, BringsAQuietToneToTheTargetAndKeepsSilence) {
  const fs::path tone = make_audio("tone.wav", "sine=frequency=440:sample_rate=48000,volume=0.05");
  auto plan = calibrate_timeline_loudness("ffmpeg", {tone.string()}, "[0:a]anull[aout]");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->label, "[normalized]");
  // The original mix must lead the graph unchanged, with the gain chain attached to its [aout].
  EXPECT_TRUE(plan->filter.starts_with("[0:a]anull[aout];[aout]volume=")) << plan->filter;
  EXPECT_TRUE(plan->note.starts_with("loudness: input -")) << plan->note;

  // The graph it hands back measures at the target when run again.
  auto again = measure_timeline_loudness("ffmpeg", {tone.string()},
                                         plan->filter.substr(0, plan->filter.size() - 12),
                                         "calibrate-timeline-loudness");
  // The 12 characters cut from the filter are "[normalized]". Without that label the graph ends in
  // an open chain again, which measure_timeline_loudness needs in order to append loudnorm.
  ASSERT_TRUE(again && *again) << (again ? "unmeasurable" : again.error().text());
  // The same tolerance that the calibration applies to its last pass.
  EXPECT_NEAR((*again)->integrated, -14.0, 0.75);
  // One dB above the limiter's -3 dBFS ceiling, which leaves room for the resampling that follows
  // the limiter.
  EXPECT_LT((*again)->true_peak, -2.0);

  // Digital silence from a real ffmpeg, to confirm that its report leads to the same unchanged mix
  // as the scripted "-inf".
  const fs::path silence = make_audio("silence.wav", "anullsrc=r=48000:cl=stereo");
  auto kept = calibrate_timeline_loudness("ffmpeg", {silence.string()}, "[0:a]anull[aout]");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->filter, "[0:a]anull[aout]");
  EXPECT_EQ(kept->label, "[aout]");
}

}  // namespace
}  // namespace nuvra::commands::video_editor::audio_mix_ffmpeg
