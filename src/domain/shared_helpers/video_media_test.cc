// Speech samples as the raw s16le PCM that ffmpeg reads.
#include "domain/shared_helpers/video_media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nuvra::domain::shared_helpers {
namespace {

std::vector<int> bytes_of(const std::string& s) {
  std::vector<int> out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

TEST(EncodePcm16le, ClampsScalesAndRoundsHalvesAwayFromZero) {
  struct Case {
    float sample;
    std::vector<int> bytes;
  };
  const Case cases[] = {
      {1.0f, {0xFF, 0x7F}},
      {7.5f, {0xFF, 0x7F}},
      {-1.0f, {0x01, 0x80}},  // -32767, never -32768
      {-std::numeric_limits<float>::infinity(), {0x01, 0x80}},
      {std::numeric_limits<float>::infinity(), {0xFF, 0x7F}},
      {0.5f, {0x00, 0x40}},   // 16383.5 -> 16384
      {-0.5f, {0x00, 0xC0}},  // -16384
      {0.0f, {0x00, 0x00}},
      {std::nanf(""), {0x00, 0x00}},
      {1.0f / 32767.0f, {0x01, 0x00}},
  };
  for (const Case& c : cases) {
    std::string out;
    const float one[] = {c.sample};
    encode_pcm16le(one, out);
    EXPECT_EQ(bytes_of(out), c.bytes) << c.sample;
  }
}

TEST(EncodePcm16le, AppendsTwoBytesPerSampleInOrder) {
  std::string out = "RIFF";
  encode_pcm16le({}, out);
  EXPECT_EQ(out, "RIFF");
  const std::vector<float> samples{0.5f, -1.0f, 1.0f};
  encode_pcm16le(samples, out);
  EXPECT_EQ(bytes_of(out.substr(4)), (std::vector<int>{0x00, 0x40, 0x01, 0x80, 0xFF, 0x7F}));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
