// The read-back of delivered files: existence, containers against extensions, and subtitles.
#include "commands/delivery_media_readback/delivery_media_readback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/test_environment.h"

namespace nuvra::commands::delivery_media_readback {
namespace {

namespace fs = std::filesystem;

// These tests take the read-back of a delivered file from its smallest part upwards: one
// timestamp, then a whole subtitle text, then files on disk, and last the JSON record of the
// result. Only the disk tests need this fixture. Its helper writes given bytes under the test's
// temporary directory and returns the path, which goes straight into the read-back call, so name
// and contents can disagree on purpose.
class DeliveryMediaReadbackTest : public testing::TestEnvironment {
 protected:
  // The stream is a temporary that is flushed and closed at the end of its statement, so the
  // returned path names a complete file. Binary mode keeps line feeds as given, which the byte
  // count assertions rely on.
  fs::path file(std::string name, std::string bytes) {
    const fs::path p = temp_path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// Two or three colon-separated parts are accepted; one or four are not. The fraction counts as
// thousandths filled from the right: "01:02.5" is 62 seconds plus 500, so 62500, and ".25" gives
// 250. A fourth digit is dropped, so ".1234" gives 123.
TEST(SubtitleTimestamps, Forms) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"00:00:01,500", 1500},
      {" 00:00:03.000 ", 3000},
      {"01:02.5", 62500},
      {"00:00:01.25", 1250},
      {"00:00:01.1234", 1123},
      {"00:00:02", 2000},
      {"1:00:00:01.000", std::nullopt},
      {"00:01", 1000},
      {"00:0x:01", std::nullopt},
      {"00:00:01.a00", std::nullopt},
      {"00:00:01.+5", 1050},
      {"10", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_subtitle_timestamp_ms(c.text), c.ms) << c.text;
}

TEST(SubtitleCues, FirstProblemOnlyAndTheWholeWalk) {
  // The second cue starts at 3000, exactly where the first ends, and that is no overlap. Text
  // after the end time, such as align:start, does not spoil the cue.
  DeliveryMediaSubtitleReadback ok = read_back_subtitle_text(
      "1\n00:00:01,500 --> 00:00:03,000\nhi\n\n2\n00:00:03,000 --> 00:00:04,000 align:start\n");
  EXPECT_EQ(ok.cues, 2u);
  EXPECT_EQ(ok.end_ms, 4000u);
  EXPECT_EQ(ok.problem, std::nullopt);
  // Cue 2 starts at 2000 while cue 1 runs to 5000, and cue 3 runs backwards. Only the first
  // problem is kept, but the walk goes on: three cues are counted and the end comes from the last
  // one.
  DeliveryMediaSubtitleReadback overlap = read_back_subtitle_text(
      "00:00:01.000 --> 00:00:05.000\n00:00:02.000 --> 00:00:03.000\n"
      "00:00:09.000 --> 00:00:08.000\n");
  EXPECT_EQ(overlap.cues, 3u);
  EXPECT_EQ(overlap.end_ms, 8000u);
  EXPECT_EQ(overlap.problem, "cue 2 starts before the previous one ends");
  DeliveryMediaSubtitleReadback backwards =
      read_back_subtitle_text("00:00:09.000 --> 00:00:08.000\n");
  EXPECT_EQ(backwards.problem, "cue 1 ends before it starts");
  // A cue with an unreadable time still takes its number in the message but is left out of the
  // count, so one cue remains from two.
  DeliveryMediaSubtitleReadback unreadable =
      read_back_subtitle_text("1:00:00:01.000 --> 00:00:02.000\n00:00:03.000 --> 00:00:04.000\n");
  EXPECT_EQ(unreadable.cues, 1u);
  EXPECT_EQ(unreadable.problem, "cue 1 has a time that cannot be read");
  DeliveryMediaSubtitleReadback none = read_back_subtitle_text("just text\nno cues\n");
  EXPECT_EQ(none.cues, 0u);
  EXPECT_EQ(none.end_ms, 0u);
  EXPECT_EQ(none.problem, "the subtitle file has no cues");
}

TEST_F(DeliveryMediaReadbackTest, FilesAndTheirContainers) {
  EXPECT_FALSE(read_back_delivery_media("relative.wav").exists);
  EXPECT_FALSE(read_back_delivery_media(temp_path()).exists);
  const DeliveryMediaReadbackResult missing = read_back_delivery_media(temp_path() / "none.wav");
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.bytes, 0u);
  EXPECT_EQ(missing.container, std::nullopt);

  // The bytes decide the container and the name only says what was requested. The explicit length
  // of 4 keeps the trailing zero byte, which gives 8 bytes with the four that follow.
  const DeliveryMediaReadbackResult mp3_named_wav =
      read_back_delivery_media(file("a.wav", std::string("\xFF\xFB\x90\x00", 4) + "xxxx"));
  EXPECT_TRUE(mp3_named_wav.exists);
  EXPECT_EQ(mp3_named_wav.bytes, 8u);
  EXPECT_EQ(mp3_named_wav.container, "mp3");
  EXPECT_EQ(mp3_named_wav.container_problem, "the file holds mp3 audio, not the requested wav");
  EXPECT_EQ(mp3_named_wav.subtitles, std::nullopt);

  // The data starts with a zero byte, so without the explicit length the string would be empty.
  // The detected name is m4a, yet a .mp4 file with it is no mismatch.
  const DeliveryMediaReadbackResult mp4 = read_back_delivery_media(
      file("clip.mp4", std::string("\x00\x00\x00\x18", 4) + "ftypisom" + std::string(8, '\0')));
  EXPECT_EQ(mp4.container, "m4a");
  EXPECT_EQ(mp4.container_problem, std::nullopt);
  const DeliveryMediaReadbackResult webm =
      read_back_delivery_media(file("clip.webm", "\x1A\x45\xDF\xA3 webm"));
  EXPECT_EQ(webm.container_problem, std::nullopt);
  const DeliveryMediaReadbackResult noise = read_back_delivery_media(file("n.flac", "nothing"));
  EXPECT_EQ(noise.container_problem, "the file holds data that is not a recognisable flac file");
  // The bytes are the same as in the flac case, so it is the extension that brings this different
  // refusal.
  const DeliveryMediaReadbackResult raw = read_back_delivery_media(file("n.pcm", "nothing"));
  EXPECT_EQ(raw.container_problem,
            "refusing to save raw PCM as a .pcm file; request wav so the audio has a header");
  EXPECT_EQ(raw.duration_ms, std::nullopt);

  // The upper-case extension still selects the subtitle reading. The last cue's end stays in the
  // subtitle record and does not become the file's duration.
  const DeliveryMediaReadbackResult srt =
      read_back_delivery_media(file("a.SRT", "1\n00:00:01,500 --> 00:00:03,000\nhi\n"));
  ASSERT_TRUE(srt.subtitles);
  EXPECT_EQ(srt.subtitles->cues, 1u);
  EXPECT_EQ(srt.subtitles->end_ms, 3000u);
  EXPECT_EQ(srt.container, std::nullopt);
  EXPECT_EQ(srt.duration_ms, std::nullopt);
}

TEST(DeliveryMediaReadbackRecord, NothingFoundIsWrittenAsNulls) {
  // Fields without a value are written as null, so a reader finds the same six keys for a missing
  // file.
  EXPECT_EQ(to_json_text(DeliveryMediaReadbackResult{false, 0}),
            R"({"exists":false,"bytes":0,"container":null,"containerProblem":null,)"
            R"("durationMs":null,"subtitles":null})");
  DeliveryMediaReadbackResult found{
      true, 10, "mp4", std::nullopt, 1200, DeliveryMediaSubtitleReadback{3, 900, std::nullopt}};
  EXPECT_EQ(to_json_text(found),
            R"({"exists":true,"bytes":10,"container":"mp4","containerProblem":null,)"
            R"("durationMs":1200,"subtitles":{"cues":3,"endMs":900,"problem":null}})");
}

}  // namespace
}  // namespace nuvra::commands::delivery_media_readback
