// Audio output files: the container checks, content addressing, replacement of a damaged file,
// concurrent writers in two processes, a writer killed mid-write; transcript segments,
// timestamps, subtitle and transcript assets.
#include "domain/connectors/adapters/audio/audio_output.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Tests the container checks on hand-made byte strings, then the storing of files in a real
// project folder, and the subtitle and transcript assets built on top of it. Two tests start this
// same binary again as a second process, to write at the same time or to be killed while writing.
// The two disabled tests are the bodies of those processes and do nothing useful alone. They use
// no fixture, because they must work on the parent's data and not set up their own.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The length 16 is spelled out because the literal contains zero bytes, at which a plain
// conversion would stop. With the padding the value is 36 bytes long, enough for the container
// check but without any samples.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(20, '\0');

TEST(AudioContainers, ChecksOfEveryFormat) {
  struct Case {
    std::string bytes;
    std::string format;
    std::string error;  // empty: accepted
  };
  // The ftyp entries begin with zero bytes and so carry an explicit length. Their literals are
  // split after \x20 because the "f" of "ftyp" would otherwise be read as another hex digit.
  const Case cases[] = {
      {kWav, " .WAV", ""},
      {kWav, "wave", ""},
      {"", "wav",
       "the provider returned data that is not a recognisable wav file; nothing was saved"},
      {"", "srt", ""},
      {"anything", "txt", ""},
      {"ID3", "mp3", ""},
      {bytes_of({0xFF, 0xF3}), "mp3", ""},
      {bytes_of({0xFF, 0xF1}), "mp3",
       "the provider returned aac audio, not the requested mp3; nothing was saved"},
      {bytes_of({0xFF, 0xF1}), "aac", ""},
      {"ADIF....", "aac", ""},
      {"fLaC\0\0\0\0", "opus",
       "the provider returned flac audio, not the requested opus; nothing was saved"},
      {"fLaC\0\0\0\0", "flac", ""},
      {"OggS\0\0", "oga", ""},
      {std::string("\0\0\0\x20"
                   "ftypisom",
                   12),
       "mp4", ""},
      {std::string("\0\0\0\x20"
                   "ftypM4A ",
                   12),
       "m4a", ""},
      {kWav, " PCM",
       "refusing to save raw PCM as a . PCM file; request wav so the audio has a header"},
      {kWav, "raw",
       "refusing to save raw PCM as a .raw file; request wav so the audio has a header"},
      {"RIFF1234WAVX", "wav",
       "the provider returned data that is not a recognisable wav file; nothing was saved"},
  };
  for (const Case& c : cases) {
    Status checked = validate_audio_container(c.bytes, c.format);
    // An accepted case yields an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.format;
  }
  EXPECT_FALSE(sniff_audio_container("I"));
}

class AudioOutputTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Resolving with no id creates the default project up front, so the later calls without a
    // project id find it standing and all write below the same root.
    auto project = company::resolve_project_workspace_root(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
  }
  std::int64_t asset_rows() {
    auto db = storage::open_app_database();
    auto st = db->prepare("SELECT COUNT(*) FROM audio_assets");
    (void)st->step();
    return st->column_int64(0);
  }
  company::ProjectWorkspaceEntry project_;
};

TEST_F(AudioOutputTest, ContentIsStoredOnceUnderItsDigest) {
  auto first = persist_audio_output(kWav, std::nullopt, "wav");
  ASSERT_TRUE(first) << first.error().text();
  const std::string digest = sha256_hex_of_bytes(kWav);
  EXPECT_EQ(*first, project_.workspace_root / "Artifacts" / "Audio" / digest.substr(0, 2) /
                        (digest + ".wav"));
  // A rewrite would put a newly made file under the name, so an unchanged time shows that the
  // second call returned before writing.
  const auto written = fs::last_write_time(*first);
  auto again = persist_audio_output(kWav, std::nullopt, "wav");
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(*first), written);
  // A damaged file under the name is replaced by the right content.
  std::ofstream(*first, std::ios::binary | std::ios::trunc) << "damaged";
  ASSERT_TRUE(persist_audio_output(kWav, std::nullopt, "wav"));
  std::ifstream in(*first, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kWav);
  // A refusal writes nothing; an empty subtitle is stored under the empty digest.
  EXPECT_FALSE(persist_audio_output("", std::nullopt, "wav"));
  // The same empty bytes refused as wav are accepted here, because "srt" has no container to
  // check.
  auto empty = persist_audio_output("", std::nullopt, "srt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filename().string(), sha256_hex_of_bytes("") + ".srt");
  // A project that is named but unknown is an error; it does not fall back to the default one.
  EXPECT_FALSE(persist_audio_output(kWav, std::string("no-such-project"), "wav"));
}

TEST_F(AudioOutputTest, SegmentsTimestampsAndSubtitles) {
  // 3725004 ms is 3600000 + 120000 + 5000 + 4, so one hour, two minutes, five seconds and four
  // milliseconds. The two formats differ in the mark before the milliseconds.
  EXPECT_EQ(srt_timestamp(3725004), "01:02:05,004");
  EXPECT_EQ(vtt_timestamp(3725004), "01:02:05.004");
  // Hours are neither wrapped nor cut at two digits: 360000000 / 3600000 is 100.
  EXPECT_EQ(srt_timestamp(360000000), "100:00:00,000");
  // The first word gives its times in seconds. The second has both start_ms and start, a null
  // speakerId beside a speaker, and no end. The third is not an object at all.
  const bj::value words = *json::parse(
      R"([{"word":"hi","start":0.5,"end":1.25,"speaker":2},{"text":"x","start_ms":1200,"start":9.0,"speakerId":null,"speaker":2,"confidence":0.5},7])");
  auto segments = build_transcript_segments(&words, 4000, "whole");
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(
      bj::value(segments[0]),
      *json::parse(R"({"id":0,"text":"hi","startMs":500,"endMs":1250,"speakerId":"speaker-2"})"));
  // start_ms is taken as it is and wins over the 9.0 seconds in start. The missing end is filled
  // with the total duration, 4000.
  EXPECT_EQ(segments[1].at("startMs").to_number<int>(), 1200);
  EXPECT_EQ(segments[1].at("endMs").to_number<int>(), 4000);
  // A speakerId that is present but null wins over speaker 2, so the segment names no speaker.
  EXPECT_FALSE(segments[1].contains("speakerId"));
  EXPECT_EQ(segments[1].at("confidence").as_double(), 0.5);
  // The bare 7 still gives a segment, with the fallback text in place of its own.
  EXPECT_EQ(segments[2].at("text"), "whole");
  // Without a word list, the whole text becomes one segment from 0 to the full duration.
  auto single = build_transcript_segments(nullptr, 900, "all");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].at("endMs").to_number<int>(), 900);
  // Cue numbers start at 1, although segment ids start at 0.
  EXPECT_EQ(srt_text(single), "1\n00:00:00,000 --> 00:00:00,900\nall\n\n");
  EXPECT_EQ(vtt_text({}), "WEBVTT\n\n");

  auto assets = write_subtitle_assets("deepgram", single, "nova-3", project_.project_id);
  ASSERT_TRUE(assets) << assets.error().text();
  EXPECT_EQ(assets->first.mime_type, "application/x-subrip");
  EXPECT_EQ(assets->second.mime_type, "text/vtt");
  EXPECT_EQ(assets->second.kind, "subtitle");
  EXPECT_EQ(assets->second.storage_kind, "project-file");
  EXPECT_EQ(assets->first.metadata,
            *json::parse(R"({"format":"srt","modelId":"nova-3","provider":"deepgram"})"));
  EXPECT_EQ(assets->second.sha256, sha256_hex_of_bytes(vtt_text(single)));
  auto transcript = write_transcript_asset("all", "deepgram", "nova-3", std::nullopt);
  ASSERT_TRUE(transcript) << transcript.error().text();
  EXPECT_EQ(transcript->mime_type, "text/plain");
  // No project was named in the call, yet the record carries the id of the default one.
  EXPECT_EQ(transcript->project_id, project_.project_id);
  // Registering the same file again keeps one row.
  auto again = write_transcript_asset("all", "deepgram", "nova-3", project_.project_id);
  EXPECT_EQ(again->id, transcript->id);
  // The three rows are the srt, the vtt and the transcript; the repeated transcript added none.
  EXPECT_EQ(asset_rows(), 3);
}

// One writer's store and registration of the shared content.
Result<audio_assets::AudioAssetRecord> write_shared_take() {
  NUVRA_TRY_LET(fs::path stored, persist_audio_output(kWav, std::nullopt, "wav"));
  return register_project_audio_file(stored, "audio", std::nullopt, std::nullopt);
}

// Run only as the second writer process of the test below.
TEST(AudioOutputChild, DISABLED_WritesTheSharedContent) {
  // A fresh process has registered nothing yet, and there is no fixture to do it.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  for (int i = 0; i < 8; ++i) {
    auto stored = write_shared_take();
    ASSERT_TRUE(stored) << stored.error().text();
  }
}

TEST_F(AudioOutputTest, SixteenWritersInTwoProcessesGiveOneFileAndOneRow) {
  // The path leads to the running test binary itself. Disabled tests are skipped even when the
  // filter names them, so the first flag is needed as well.
  const pid_t child = nuvra::testing::spawn_program_logged(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests",
       "--gtest_filter=AudioOutputChild.DISABLED_WritesTheSharedContent"},
      (temp_path() / "child.log").string());
  ASSERT_GT(child, 0);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  std::mutex errors_lock;
  std::vector<std::string> errors;
  // Eight threads here and eight rounds in the child make the sixteen writes, all of the same
  // bytes.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      auto stored = write_shared_take();
      if (stored) return;
      ++failures;
      // The texts are gathered under a lock and reported by the main thread once all writers have
      // been joined.
      std::lock_guard hold(errors_lock);
      errors.push_back(stored.error().text());
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& e : errors) ADD_FAILURE() << e;
  const int child_exit = nuvra::testing::wait_exit_code(child);
  std::ifstream log(temp_path() / "child.log");
  EXPECT_EQ(child_exit, 0) << std::string((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(asset_rows(), 1);
  const std::string digest = sha256_hex_of_bytes(kWav);
  const fs::path shard = project_.workspace_root / "Artifacts" / "Audio" / digest.substr(0, 2);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shard)) names.push_back(entry.path().filename());
  // An exact list of names also proves that no staging file was left behind by a writer that came
  // second.
  EXPECT_EQ(names, std::vector<std::string>{digest + ".wav"});
}

// Run only as the writer the test below kills.
TEST(AudioOutputChild, DISABLED_WritesLargeContentForever) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // 32 MiB keeps the staging file on disk long enough for the parent to catch it.
  const std::string big = kWav + std::string(32 << 20, 'a');
  for (;;) {
    std::string bytes = big;
    // Offset 40 lies behind the 36 header bytes, so the content still passes as WAV while its
    // digest changes. An unchanged digest would make the call return without writing.
    bytes[40] = static_cast<char>(rand());
    (void)persist_audio_output(bytes, std::nullopt, "wav");
  }
}

TEST_F(AudioOutputTest, AWriterKilledMidWriteLeavesNoPartialFileUnderADigest) {
  const pid_t child = nuvra::testing::spawn_program_logged(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests",
       "--gtest_filter=AudioOutputChild.DISABLED_WritesLargeContentForever"},
      (temp_path() / "killed.log").string());
  ASSERT_GT(child, 0);
  const fs::path audio = project_.workspace_root / "Artifacts" / "Audio";
  // Wait until a staging file exists, then kill the writer with it open.
  bool staging_seen = false;
  // Up to 600 rounds with 50 ms of sleep give the child about 30 seconds to start and begin
  // writing.
  for (int i = 0; i < 600 && !staging_seen; ++i) {
    std::error_code ec;
    // The error code form is used because the folder may not exist yet and entries can vanish
    // while the child renames them. An error just ends this round.
    for (auto it = fs::recursive_directory_iterator(audio, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".")) staging_seen = true;
    }
    if (!staging_seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  // Waiting for the child's end makes sure that nothing changes in the folder during the checks
  // below.
  nuvra::testing::wait_exit_code(child);
  // This stands after the kill, so that a failure here does not leave the endless writer running.
  ASSERT_TRUE(staging_seen);
  // Every file under a digest name holds the content of its name.
  for (const auto& entry : fs::recursive_directory_iterator(audio)) {
    // SIGKILL gives the writer no chance to remove its staging file, so a hidden leftover is
    // expected and skipped.
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    // The stem is the file name without ".wav", which is the digest the content must have.
    EXPECT_EQ(entry.path().stem().string(), sha256_hex_of_bytes(content));
  }
  // The next write works.
  EXPECT_TRUE(persist_audio_output(kWav, std::nullopt, "wav"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
