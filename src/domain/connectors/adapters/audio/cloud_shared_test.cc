// The cloud speech request utilities, the duration probe against Debian's ffprobe.
#include "domain/connectors/adapters/audio/cloud_shared.h"

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Checks the request utilities on fixed inputs, and the duration probe first against a shell
// script with a chosen output, then against the real ffprobe. The program is swapped through
// NUVRA_VIDEO_FFPROBE, which is unset before the last check, so that check needs ffprobe on the
// PATH.
TEST(CloudSpeechUtilities, FormatsProjectsAndSentenceEnds) {
  EXPECT_EQ(*negotiate_output_format("OpenAI", " MP3 ", {"mp3", "wav"}), "mp3");
  EXPECT_EQ(negotiate_output_format("OpenAI", "ogg", {"mp3", "wav"}).error().text(),
            "OpenAI cannot produce ogg audio; choose one of: mp3, wav");
  struct Case {
    std::string input, kind, id;
    std::optional<std::string> project;
  };
  // In the second and third cases the blank projectId hides "p1", so the scope decides: "PROJECT"
  // matches in any case and gives "p2", while "workspace" gives nothing.
  const Case cases[] = {
      {R"({"project_id":"p1"})", "", "", "p1"},
      {R"({"projectId":"  ","project_id":"p1"})", "PROJECT", "p2", "p2"},
      {R"({"projectId":"  ","project_id":"p1"})", "workspace", "p2", std::nullopt},
      {R"({"projectId":" p3 "})", "project", "p2", "p3"},
      {"[]", "project", " ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_audio_project_id(*json::parse(c.input), c.kind, c.id), c.project) << c.input;
  }
  const std::vector<std::string_view> ends = {".", "!", "?", "。", "！", "？"};
  const std::string hello = "Hello。";
  // The size is 8 bytes, with the final mark taking three of them, so this covers the step back to
  // a lead byte.
  EXPECT_TRUE(ends_with_any_char(hello, hello.size(), ends));
  EXPECT_FALSE(ends_with_any_char("Hello,", 6, ends));
  EXPECT_FALSE(ends_with_any_char("", 0, ends));
}

class DurationProbeTest : public nuvra::testing::TestEnvironment {};

TEST_F(DurationProbeTest, ProbeAnswersOrZero) {
  const auto file = temp_path() / "x.wav";
  // The content is irrelevant to the script, but the file must exist or the probe is never
  // started.
  std::ofstream(file) << "x";
  struct Case {
    std::string printed;
    std::uint64_t ms;
  };
  // 12.3456 s is 12345.6 ms and rounds to 12346. The other outputs are not a positive number and
  // count as unmeasured.
  for (const Case& c : {Case{"12.3456", 12346}, Case{"N/A", 0}, Case{"0", 0}, Case{"-1", 0}}) {
    const auto script = temp_path() / "probe.sh";
    std::ofstream(script) << "#!/bin/sh\necho '" << c.printed << "'\n";
    // Without the execute permission the script could not be started, and even the first case
    // would give 0.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    env_.set("NUVRA_VIDEO_FFPROBE", script.string());
    EXPECT_EQ(*probe_audio_duration_ms(file), c.ms) << c.printed;
  }
  EXPECT_TRUE(probe_audio_duration_ms(temp_path() / "missing.wav")
                  .error()
                  .text()
                  .starts_with("读取音频时长元数据失败: "));
  // The real ffprobe on a real WAVE file: one second of silence at 8 kHz, 8 bits.
  env_.unset("NUVRA_VIDEO_FFPROBE");
  std::string wav = "RIFF";
  // WAVE stores its numbers with the lowest byte first, whatever the host's order.
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // 36 is the header after the size field: 4 for "WAVE", 24 for the fmt chunk and 8 for the data
  // chunk's head. The explicit length 4 keeps the zero bytes in the literals, and 0x80 is silence
  // in unsigned 8-bit samples.
  wav += le32(36 + 8000) + "WAVEfmt " + le32(16) + std::string("\x01\0\x01\0", 4) + le32(8000) +
         le32(8000) + std::string("\x01\0\x08\0", 4) + "data" + le32(8000) +
         std::string(8000, '\x80');
  const auto real = temp_path() / "second.wav";
  std::ofstream(real, std::ios::binary) << wav;
  EXPECT_EQ(*probe_audio_duration_ms(real), 1000u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
