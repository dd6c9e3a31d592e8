// The voice store: filters and limits, refusals, one row per connection and provider voice id
// with its id and preview kept, derived ids, and concurrent saves of one new voice.
#include "domain/audio_assets/audio_voice_store.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::audio_assets {
namespace {

namespace bj = boost::json;

class AudioVoiceStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(AudioVoiceStoreTest, UpsertsKeepTheRowTheIdAndThePreview) {
  AudioVoiceUpsert v = ready_voice_upsert("elevenlabs", "c1", "en/US voice.1:a", "Bella", "cloud");
  auto first = upsert_audio_voice(v);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "voice_elevenlabs_en_US_voice_1_a");
  EXPECT_EQ(first->metadata, bj::object());
  ASSERT_TRUE(set_audio_voice_preview(first->id, "asset:1"));
  v.id = "other-id";
  v.display_name = "Bella 2";
  auto second = upsert_audio_voice(v);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->display_name, "Bella 2");
  EXPECT_EQ(second->preview_asset_ref, "asset:1");
  v.preview_asset_ref = "asset:2";
  EXPECT_EQ(upsert_audio_voice(v)->preview_asset_ref, "asset:2");
  EXPECT_EQ(set_audio_voice_preview("missing", "a").error().text(), "未找到 audio voice: missing");
  EXPECT_EQ(set_audio_voice_preview(first->id, " ").error().text(),
            "audio voice preview asset_ref 不能为空");
  EXPECT_FALSE(*get_audio_voice("missing"));
  struct Refusal {
    std::string status, kind, connection, voice, error;
  };
  const Refusal refusals[] = {
      {"Ready", "cloud", "c", "v", "不支持的 audio voice status: Ready"},
      {"ready", "local_runtime", "c", "v", "不支持的 audio provider_kind: local_runtime"},
      {"ready", "cloud", " ", "v", "audio voice 必须提供 connection_id"},
      {"ready", "cloud", "c", "", "audio voice 必须提供 provider_voice_id"},
  };
  for (const Refusal& r : refusals) {
    AudioVoiceUpsert bad = ready_voice_upsert("x", r.connection, r.voice, "n", r.kind);
    bad.status = r.status;
    EXPECT_EQ(upsert_audio_voice(bad).error().text(), r.error);
  }
}

// Two accounts of one provider both offer "alloy": each connection keeps a row of its own.
TEST_F(AudioVoiceStoreTest, OneVoiceOfTwoConnectionsOfOneProvider) {
  auto first =
      upsert_audio_voice(ready_voice_upsert("openai_audio", "app:a", "alloy", "A", "cloud"));
  ASSERT_TRUE(first) << first.error().text();
  auto second =
      upsert_audio_voice(ready_voice_upsert("openai_audio", "app:b", "alloy", "B", "cloud"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->id, "voice_openai_audio_alloy");
  EXPECT_EQ(second->id, "voice_openai_audio_app_b_alloy");
  EXPECT_EQ(second->connection_id, "app:b");
  // Saved again, each keeps its row.
  EXPECT_EQ(
      upsert_audio_voice(ready_voice_upsert("openai_audio", "app:b", "alloy", "B2", "cloud"))->id,
      second->id);
  EXPECT_EQ((*get_audio_voice(first->id))->display_name, "A");
  EXPECT_EQ(list_audio_voices({})->size(), 2u);
}

TEST_F(AudioVoiceStoreTest, ListsFilterOrderAndLimit) {
  for (int i = 0; i < 1005; ++i) {
    AudioVoiceUpsert v = ready_voice_upsert("local", "c2", "v" + std::to_string(i),
                                            "Voice " + std::to_string(1000 + i), "local-runtime");
    if (i % 2) v.language = "zh";
    ASSERT_TRUE(upsert_audio_voice(v));
  }
  EXPECT_EQ(list_audio_voices({})->size(), 200u);
  EXPECT_EQ(list_audio_voices({.limit = 0})->size(), 1u);
  EXPECT_EQ(list_audio_voices({.limit = 5000})->size(), 1000u);
  auto zh = list_audio_voices({.language = "zh", .limit = 3});
  ASSERT_EQ(zh->size(), 3u);
  EXPECT_EQ((*zh)[0].display_name, "Voice 1001");
  EXPECT_EQ(list_audio_voices({.language = "  ", .limit = 1000})->size(), 1000u);
  EXPECT_TRUE(list_audio_voices({.connection_id = " c2 "})->empty());
  EXPECT_TRUE(list_audio_voices({.supports_clone_source = true})->empty());
}

TEST_F(AudioVoiceStoreTest, ConcurrentSavesOfOneNewVoiceAgree) {
  constexpr int kSavers = 8;
  std::vector<std::thread> savers;
  std::vector<Result<AudioVoiceRecord>> saved(kSavers, fail("not run"));
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      AudioVoiceUpsert v = ready_voice_upsert("cloud", "c3", "shared", "Shared", "cloud");
      v.id = "given-" + std::to_string(i);
      saved[i] = upsert_audio_voice(v);
    });
  }
  for (std::thread& t : savers) t.join();
  auto rows = list_audio_voices({.connection_id = "c3"});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  for (int i = 0; i < kSavers; ++i) {
    ASSERT_TRUE(saved[i]) << "save " << i << ": " << saved[i].error().text();
    EXPECT_EQ(saved[i]->id, rows->front().id) << "save " << i;
  }
}

}  // namespace
}  // namespace nuvra::domain::audio_assets
