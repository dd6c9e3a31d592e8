// The audio provider table: registry order, the local runtime's two model spellings, and
// limits that are absent rather than zero.
#include "domain/connectors/adapters/audio/provider_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra::domain::connectors::adapters::audio {
namespace {

// Pins the table through its two public functions. The full id list is compared in sequence, so
// adding, removing or moving a provider fails here, and chosen entries are then looked up by id to
// check their models and limits.
TEST(AudioProviderEntries, OrderAndConstants) {
  std::vector<std::string> ids;
  for (const AudioProviderEntry& e : audio_provider_entries()) ids.emplace_back(e.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"local_audio_runtime", "velkora_audio", "openai_audio",
                                      "elevenlabs", "deepgram", "azure_speech", "alibaba_speech"}));
  const AudioProviderEntry* azure = find_audio_provider_entry("azure_speech");
  ASSERT_NE(azure, nullptr);
  // An empty optional converts to false, whereas a stored zero would count as present and fail
  // these checks.
  EXPECT_FALSE(azure->default_transcription_model);
  EXPECT_EQ(azure->default_speech_model, "zh-CN-XiaoxiaoNeural");
  EXPECT_FALSE(azure->duration_limit);
  EXPECT_FALSE(azure->upload_limit_bytes);
  const AudioProviderEntry* local = find_audio_provider_entry("local_audio_runtime");
  EXPECT_EQ(local->default_transcription_model, "sensevoice-small");
  EXPECT_EQ(local->runtime_transcription_model, "sensevoice_small");
  // 100 × 1024 × 1024 bytes.
  EXPECT_EQ(local->upload_limit_bytes, 104857600u);
  EXPECT_EQ(find_audio_provider_entry("velkora_audio")->access_kind, "managed-cloud");
  EXPECT_EQ(find_audio_provider_entry("openai_audio")->upload_limit_bytes, 26214400u);
  // "velkora" is a prefix of a real id, so null here proves that partial ids do not match.
  EXPECT_EQ(find_audio_provider_entry("velkora"), nullptr);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
