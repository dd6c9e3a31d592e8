// Joining library parts with the real ffmpeg and ffprobe over espeak-ng speech in wav, mp3 and
// m4a; the refusals, the ffmpeg failures and a join killed at any moment.
#include "domain/connectors/adapters/audio/audio_concat.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "testing/time_scale.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Returns what the command wrote to stdout, read until it closes the pipe. The exit status is
// dropped, so a command that fails or cannot start shows up only as missing output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Text fields keep ffprobe's own spelling and the duration is in seconds. A value that ffprobe did
// not report stays empty or 0, which then fails the comparisons in the tests.
struct Probe {
  std::string format;
  std::string codec;
  std::string rate;
  std::string channels;
  double duration = 0;
};

// With noprint_wrappers=1 the stream and format entries come as one flat list of key=value lines,
// such as "sample_rate=44100", so their order does not matter. A key that appears twice keeps its
// last value.
Probe ffprobe(const fs::path& file) {
  const std::string out =
      run("ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,"
          "sample_rate,channels -of default=noprint_wrappers=1 '" +
          file.string() + "'");
  Probe p;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "format_name") p.format = value;
    if (key == "codec_name") p.codec = value;
    if (key == "sample_rate") p.rate = value;
    if (key == "channels") p.channels = value;
    if (key == "duration") p.duration = std::atof(value.c_str());
  }
  return p;
}

class AudioConcatTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = company::resolve_project_workspace_root(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    // Overrides inherited from the shell would change which tools the join runs. Tests that need a
    // fake ffmpeg set the variable themselves after this.
    env_.unset("NUVRA_VIDEO_FFMPEG");
    env_.unset("NUVRA_VIDEO_FFPROBE");
    fs::create_directories(temp_path() / "speech");
  }

  // Speech of `words` in the given container, registered as an audio asset of the project.
  std::string part(const std::string& words, const std::string& ext, bj::object metadata = {},
                   bool with_duration = false, const std::string& kind = "audio") {
    // The counter moves twice per call, once for the raw speech and once for the finished part, so
    // the first part of a test is always "1.<ext>". Tests below open "1.wav" and "1.WAV" by that
    // name. `words` stands in single quotes in a shell command and must not contain one.
    const fs::path dir = temp_path() / "speech";
    const fs::path wav = dir / (std::to_string(counter_++) + ".wav");
    EXPECT_EQ(std::system(("espeak-ng -w '" + wav.string() + "' '" + words + "'").c_str()), 0);
    fs::path file = dir / (std::to_string(counter_++) + "." + ext);
    const std::string lower = ascii_lower(ext);
    // A wav part is only renamed, which keeps the asked letter case of the extension. Other kinds
    // are encoded from the wav by ffmpeg, which goes by the file's extension.
    if (lower == "wav") {
      fs::rename(wav, file);
    } else {
      EXPECT_EQ(std::system(("ffmpeg -v error -y -i '" + wav.string() + "' '" + file.string() +
                             (lower == "m4a" ? "' -c:a aac" : "'"))
                                .c_str()),
                0);
    }
    return register_file(file, metadata, with_duration, kind);
  }
  // The recorded length is a fixed 1234 ms whatever the file holds, so a test can tell a recorded
  // length from a probed one. A failed insert gives an empty id, because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  std::string register_file(const fs::path& file, bj::object metadata, bool with_duration,
                            const std::string& kind = "audio") {
    const std::string bytes = testing::read_file(file);
    std::optional<std::uint64_t> duration;
    if (with_duration) duration = 1234;
    auto asset =
        insert_project_file_asset(file, sha256_hex_of_bytes(bytes), bytes.size(), kind, "audio/x",
                                  duration, bj::value(std::move(metadata)), project_.project_id);
    EXPECT_TRUE(asset) << asset.error().text();
    return asset ? asset->id : std::string();
  }
  static std::string ascii_lower(std::string s) {
    // tolower is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // A join that succeeds gives "ok", so a refusal that fails to happen shows as an ordinary
  // mismatch.
  std::string error_of(const AudioConcatInput& input) {
    auto r = concat_audio_assets(input);
    return r ? std::string("ok") : r.error().text();
  }
  // Writes a shell script that takes the place of ffmpeg once NUVRA_VIDEO_FFMPEG names it. It
  // needs the execute permission to be started, and the shared counter gives each script its own
  // name.
  fs::path fake_ffmpeg(const std::string& body) {
    const fs::path script = temp_path() / ("fake-ffmpeg-" + std::to_string(counter_++));
    testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  company::ProjectWorkspaceEntry project_;
  int counter_ = 0;
};

// Two parts with the default gap need one silence and three segments. Three parts with an asked
// 5000 ms get two silences of 2.000 s and five segments.
TEST(AudioConcatGraph, OneSilenceSplitIntoTheGaps) {
  EXPECT_EQ(concat_filter_graph(2, concat_gap_ms(std::nullopt)),
            "anullsrc=r=44100:cl=mono,atrim=duration=0.150,asplit=1[g0];"
            "[0:a]aresample=44100,aformat=sample_rates=44100:channel_layouts=mono[p0];"
            "[1:a]aresample=44100,aformat=sample_rates=44100:channel_layouts=mono[p1];"
            "[p0][g0][p1]concat=n=3:v=0:a=1[out]");
  const std::string three = concat_filter_graph(3, concat_gap_ms(5000));
  EXPECT_TRUE(three.starts_with("anullsrc=r=44100:cl=mono,atrim=duration=2.000,asplit=2[g0][g1];"))
      << three;
  EXPECT_TRUE(three.ends_with("[p0][g0][p1][g1][p2]concat=n=5:v=0:a=1[out]")) << three;
  // No gap, no silence: a zero-length atrim would not end.
  EXPECT_EQ(concat_filter_graph(2, concat_gap_ms(0)),
            "[0:a]aresample=44100,aformat=sample_rates=44100:channel_layouts=mono[p0];"
            "[1:a]aresample=44100,aformat=sample_rates=44100:channel_layouts=mono[p1];"
            "[p0][p1]concat=n=2:v=0:a=1[out]");
  // The smallest gap must survive the formatting: with fewer than three decimals 1 ms would be
  // printed as zero, which atrim takes as no limit.
  EXPECT_NE(concat_filter_graph(2, concat_gap_ms(1)).find("atrim=duration=0.001,asplit=1[g0];"),
            std::string::npos);
}

// None of these ids exists, so getting the count message instead of "not in the library" shows
// that the count is checked first. 21 is one more than kMaxConcatParts.
TEST_F(AudioConcatTest, CountRefusalsComeBeforeAnyLookup) {
  EXPECT_EQ(error_of({.part_asset_ids = {"missing"}}), "audio_concat needs at least two parts");
  EXPECT_EQ(error_of({.part_asset_ids = std::vector<std::string>(21, "missing")}),
            "a reading is at most 20 parts; split the text into chapters");
}

TEST_F(AudioConcatTest, PartsMustBeAudioAssetsWithFiles) {
  const std::string good = part("one", "wav");
  // This is the file that part() has just made: number 0 was the raw speech and number 1 the
  // renamed part.
  const fs::path spoken = temp_path() / "speech" / "1.wav";
  // The file behind this row is there and playable, so only its kind can cause the refusal.
  const std::string subtitle = register_file(spoken, {}, false, "subtitle");
  const fs::path gone_file = temp_path() / "speech" / "gone.wav";
  fs::copy_file(spoken, gone_file);
  std::ofstream(gone_file, std::ios::app) << "x";  // other content, another row
  const std::string gone = register_file(gone_file, {}, false);
  // Removed only after it was registered, because register_file reads the content. The row stays
  // behind and points at nothing.
  fs::remove(gone_file);
  EXPECT_EQ(error_of({.part_asset_ids = {good, "zz"}}), "audio part zz is not in the library");
  EXPECT_EQ(error_of({.part_asset_ids = {good, subtitle}}),
            "audio part " + subtitle + " has no audio file");
  EXPECT_EQ(error_of({.part_asset_ids = {gone, good}}),
            "audio part " + gone + " has no audio file");
}

TEST_F(AudioConcatTest, JoinsWavMp3AndM4aInTheFirstPartsFormat) {
  // The capital extension checks that the format choice ignores case. Of the metadata only "voice"
  // should reach the result; requestId, idempotencyKey and outputPath must vanish and "text" must
  // be replaced.
  const std::string first = part("first part", "WAV",
                                 bj::object{{"voice", "v1"},
                                            {"requestId", "r"},
                                            {"idempotencyKey", "k"},
                                            {"text", "old"},
                                            {"outputPath", "/old"}},
                                 true);
  const std::string second = part("second part", "mp3");
  const std::string third = part("third part", "m4a");
  auto joined = concat_audio_assets(
      {.part_asset_ids = {first, second, third}, .text = "  the whole reading ", .gap_ms = 500});
  ASSERT_TRUE(joined) << joined.error().text();
  const fs::path out = joined->output_path;
  EXPECT_EQ(out.extension(), ".wav");
  EXPECT_TRUE(out.string().starts_with((project_.workspace_root / "Artifacts" / "Audio").string()));
  const Probe p = ffprobe(out);
  EXPECT_EQ(p.format, "wav");
  EXPECT_EQ(p.codec, "pcm_s16le");
  EXPECT_EQ(p.rate, "44100");
  EXPECT_EQ(p.channels, "1");
  double sum = 1.0;  // two gaps of 500 ms
  // The parts' lengths are measured from their files, since the first part's recorded 1234 ms is
  // not its real length.
  for (const std::string& id : {second, third}) {
    auto db = storage::open_app_database();
    auto asset = audio_assets::load_audio_asset(*db, id);
    sum += ffprobe((*asset)->storage_path).duration;
  }
  const double first_seconds = ffprobe(temp_path() / "speech" / "1.WAV").duration;
  sum += first_seconds;
  // The tolerance leaves room for the padding that mp3 and AAC encoders add around the speech.
  EXPECT_NEAR(p.duration, sum, 0.15);
  ASSERT_TRUE(joined->duration_ms);
  EXPECT_NEAR(static_cast<double>(*joined->duration_ms), p.duration * 1000, 2);
  ASSERT_EQ(joined->parts_ms.size(), 3u);
  EXPECT_EQ(joined->parts_ms[0], 1234u);  // recorded, not probed
  EXPECT_GT(joined->parts_ms[1], 300u);
  EXPECT_GT(joined->parts_ms[2], 300u);
  const bj::value asset_value = to_json_value(joined->asset);
  const bj::object& asset = asset_value.as_object();
  EXPECT_EQ(asset.at("kind"), "audio");
  EXPECT_EQ(asset.at("mimeType"), "audio/wav");
  // The stored hash must match the file as it lies in the managed folder, not just the working
  // copy.
  EXPECT_EQ(asset.at("sha256"), bj::value(sha256_hex_bytes(testing::read_file(out))));
  // The text has lost its outer spaces, the voice comes from the first part, and joinedFrom lists
  // the ids in the order of the join.
  EXPECT_EQ(bj::serialize(asset.at("metadataJson")),
            R"({"format":"wav","joinedFrom":[")" + first + R"(",")" + second + R"(",")" + third +
                R"("],"text":"the whole reading","voice":"v1"})");
}

// The gap of 0 sends the graph without silence through the real ffmpeg. If a zero-length atrim
// were in it, the join would run until its time limit.
TEST_F(AudioConcatTest, AnMp3FirstPartGivesAnM4aResultAndNothingIsLeftInTemp) {
  const std::string first = part("mp three", "mp3");
  const std::string second = part("wave", "wav");
  auto joined = concat_audio_assets({.part_asset_ids = {first, second}, .gap_ms = 0});
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(fs::path(joined->output_path).extension(), ".m4a");
  const Probe p = ffprobe(joined->output_path);
  // ffprobe names this container by a comma-separated list of related formats, so the test looks
  // for m4a inside it.
  EXPECT_NE(p.format.find("m4a"), std::string::npos) << p.format;
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(to_json_value(joined->asset).as_object().at("mimeType"), "audio/mp4");
  // Staging must take the working file away, because concat_audio_assets removes it itself only on
  // failure.
  EXPECT_TRUE(testing::names_in(data_dir() / "temp").empty());
}

// The first part decides the family; ffmpeg resamples for encoders that refuse 44.1 kHz (opus).
TEST_F(AudioConcatTest, FlacAndOpusFirstPartsKeepTheirFamily) {
  struct Case {
    std::string first_ext;
    std::string extension, format, codec, mime;
  };
  // An .opus part gives an .ogg file, and ffprobe reports the codec as opus although the encoder
  // is called libopus.
  const Case cases[] = {
      {"flac", ".flac", "flac", "flac", "audio/flac"},
      {"opus", ".ogg", "ogg", "opus", "audio/ogg"},
  };
  for (const Case& c : cases) {
    const std::string first = part("first " + c.first_ext, c.first_ext);
    const std::string second = part("second", "mp3");
    auto joined = concat_audio_assets({.part_asset_ids = {first, second}});
    ASSERT_TRUE(joined) << c.first_ext << ": " << joined.error().text();
    EXPECT_EQ(fs::path(joined->output_path).extension(), c.extension);
    const Probe p = ffprobe(joined->output_path);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.codec, c.codec);
    EXPECT_EQ(p.channels, "1");
    EXPECT_EQ(to_json_value(joined->asset).as_object().at("mimeType"), bj::value(c.mime));
    // The metadata holds the extension without its dot, so ".ogg" is compared as "ogg".
    EXPECT_EQ(to_json_value(joined->asset).as_object().at("metadataJson").at("format"),
              bj::value(c.extension.substr(1)));
    ASSERT_TRUE(joined->duration_ms) << c.first_ext;
    EXPECT_NEAR(static_cast<double>(*joined->duration_ms), p.duration * 1000, 2);
  }
}

TEST_F(AudioConcatTest, FfmpegFailuresNameTheirCause) {
  const std::string a = part("a", "wav");
  const std::string b = part("b", "wav");
  struct Case {
    std::string program;
    std::string error;
  };
  // A silent failure falls back to the generic text, and of several stderr lines the last one
  // counts. In the printf case the doubled backslashes leave \n for the shell's printf to turn
  // into line ends.
  const Case cases[] = {
      {fake_ffmpeg("exit 1").string(), "audio_concat failed: ffmpeg error"},
      {fake_ffmpeg("printf 'first\\nthe last line\\n' >&2; exit 1").string(),
       "audio_concat failed: the last line"},
      {(temp_path() / "no-such-ffmpeg").string(), "audio_concat could not start ffmpeg: "},
  };
  for (const Case& c : cases) {
    env_.set("NUVRA_VIDEO_FFMPEG", c.program);
    const std::string error = error_of({.part_asset_ids = {a, b}});
    // Only the start is compared, because the message for a program that cannot start goes on with
    // the platform's own text.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_TRUE(testing::names_in(data_dir() / "temp").empty()) << c.program;
  }
}

TEST_F(AudioConcatTest, AnUnreadablePartWithoutDurationCountsZero) {
  const std::string a = part("a", "wav");
  const fs::path junk = temp_path() / "speech" / "junk.ogg";
  // The name says ogg but the content is plain text, so no length can be read from it, and none is
  // recorded for it either.
  testing::write_file(junk, "not audio at all");
  const std::string b = register_file(junk, {}, false);
  // An ffmpeg that writes the first input as the result, so the join itself succeeds.
  env_.set("NUVRA_VIDEO_FFMPEG", fake_ffmpeg("for last; do :; done; cp \"$6\" \"$last\"").string());
  // The fake relies on the argument order in concat_audio_assets: four general options, then "-i"
  // as $5 and the first part as $6, with the output path last. A new option before the inputs
  // would make it copy the wrong thing. ffprobe stays the real one, so the first part still gets a
  // length.
  auto joined = concat_audio_assets({.part_asset_ids = {a, b}});
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_EQ(joined->parts_ms.size(), 2u);
  EXPECT_GT(joined->parts_ms[0], 0u);
  EXPECT_EQ(joined->parts_ms[1], 0u);
}

// The environment carries the parts and the round to the child process. The parent sets both names
// for each round, and the child reads them without a null check.
constexpr const char* kJoinedParts = "NUVRA_TEST_JOINED_PARTS";
constexpr const char* kJoinRound = "NUVRA_TEST_JOIN_ROUND";

// The join the test below kills: this program again, on that test's data folder, joining the
// parts it names (comma-separated asset ids).
TEST(AudioConcatChild, Join) {
  // An ordinary run of the test program reaches this test as well, and there it has no parts to
  // join.
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  ASSERT_TRUE(wiring::register_all_app_migrations());
  std::vector<std::string> ids;
  std::istringstream list(std::getenv(kJoinedParts));
  for (std::string id; std::getline(list, id, ',');) ids.push_back(id);
  const std::string round = std::getenv(kJoinRound);
  // Reported after the migrations, so the parent's delay starts right before the join and is not
  // used up by the start of the process.
  nuvra::testing::say_probe_ready();
  // The round goes only into the metadata. Every round joins the same parts with the same gap.
  auto joined = concat_audio_assets({.part_asset_ids = ids, .text = "round " + round});
  EXPECT_TRUE(joined) << joined.error().text();
}

// A join killed at any moment leaves no half file under a managed name and no row without its
// file.
TEST_F(AudioConcatTest, KilledJoinsLeaveNothingHalfDone) {
  std::string ids;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) ids += ',';
    ids += part("part number " + std::to_string(i), "wav");
  }
  const fs::path log = temp_path() / "join-child.log";
  // The fixed seed gives the same series of delays in each run, though where a kill lands still
  // depends on the machine.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const nuvra::testing::StartedProbe child = nuvra::testing::start_test_child(
        "AudioConcatChild.Join", log.string(),
        {{kJoinedParts, ids}, {kJoinRound, std::to_string(round)}});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ready) << nuvra::testing::read_file_if_present(log).value_or("");
    // Between 0 and 399 ms before scaling, so that kills can fall at different stages of the join.
    // SIGKILL cannot be caught, so none of the join's own clean-up gets to run.
    std::this_thread::sleep_for(
        nuvra::testing::scaled(std::chrono::milliseconds(random() % 400)));
    ::kill(child.pid, SIGKILL);
    // Waiting for the killed child keeps two rounds from overlapping and leaves no zombie; its
    // exit code is of no interest.
    nuvra::testing::wait_exit_code(child.pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let an orphaned ffmpeg finish
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto rows = audio_assets::list_audio_assets(*db, {.project_id = project_.project_id});
  ASSERT_TRUE(rows);
  // The three source parts belong to the same project and are checked here along with the results
  // of the joins.
  for (const auto& row : *rows) {
    ASSERT_TRUE(fs::is_regular_file(row.storage_path)) << row.id;
    EXPECT_EQ(sha256_hex_bytes(testing::read_file(row.storage_path)), row.sha256) << row.id;
  }
  // The other direction: a finished name begins with the hash of its content, so a half-written
  // file would not match. A whole file without a row passes, since a kill between staging and
  // recording can leave one.
  for (const auto& entry :
       fs::recursive_directory_iterator(project_.workspace_root / "Artifacts" / "Audio")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;  // a writer's temporary name
    const std::string digest = sha256_hex_bytes(testing::read_file(entry.path()));
    EXPECT_TRUE(name.starts_with(digest)) << entry.path();
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
