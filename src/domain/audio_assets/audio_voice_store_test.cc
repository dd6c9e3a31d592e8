// The voice store: filters and limits, refusals, one row per connection and provider voice id
// with its id and preview kept, derived ids, and concurrent saves of one new voice.
#include "domain/audio_assets/audio_voice_store.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fmt/format.h>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::audio_assets {
namespace {

namespace bj = boost::json;

// Runs the voice store against an app database whose migrations the fixture registers before each
// test, checking typed results and exact error texts. Most cases fill an AudioVoiceUpsert through
// ready_voice_upsert, change a field or two, save it and read it back from the returned record,
// get_audio_voice or list_audio_voices. Within a test, rows left by one step are the input of the
// next, so the order of statements matters. Two cases leave this path: one inserts rows with raw
// SQL to control the stored column values, and the last compares the built SQL and parameters
// without fixture or database.
class AudioVoiceStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no case goes on without the
    // registered migrations.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(AudioVoiceStoreTest, UpsertsKeepTheRowTheIdAndThePreview) {
  // This provider id holds one of each replaced character: "en/US voice.1:a" becomes
  // "en_US_voice_1_a" behind "voice_elevenlabs_".
  AudioVoiceUpsert v = ready_voice_upsert("elevenlabs", "c1", "en/US voice.1:a", "Bella", "cloud");
  auto first = upsert_audio_voice(v);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "voice_elevenlabs_en_US_voice_1_a");
  EXPECT_EQ(first->metadata, bj::object());
  ASSERT_TRUE(set_audio_voice_preview(first->id, "asset:1"));
  // The preview went in through its own call, so v still carries none. Saving with another id and
  // no preview must find the row by connection and provider voice id and keep both stored values.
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
  // A missing row is a success holding an empty optional, so the single dereference leaves the
  // inner optional to be tested.
  EXPECT_FALSE(*get_audio_voice("missing"));
  struct Refusal {
    std::string status, kind, connection, voice, error;
  };
  // The first four rows have one fault each. The last two also carry a bad status and kind, which
  // fixes the order: connection and voice id are checked before status and kind.
  const Refusal refusals[] = {
      {"Ready", "cloud", "c", "v", "不支持的 audio voice status: Ready"},
      {"ready", "local_runtime", "c", "v", "不支持的 audio provider_kind: local_runtime"},
      {"ready", "cloud", " ", "v", "audio voice 必须提供 connection_id"},
      {"ready", "cloud", "c", "", "audio voice 必须提供 provider_voice_id"},
      {"Ready", "local_runtime", "", "v", "audio voice 必须提供 connection_id"},
      {"Ready", "cloud", "c", " ", "audio voice 必须提供 provider_voice_id"},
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
  // The short derived id already belongs to the first connection's row, so the second gets its
  // connection id in between, with "app:b" written as "app_b".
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
  // 1005 rows are five more than the largest listing, so the cap of 1000 shows. Adding 1000 to i
  // keeps every number at four digits, which makes text order equal to numeric order.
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
  // A blank language counts as no filter: only the 502 odd rows are "zh", so 1000 results need the
  // others too. A filter with text in it is not trimmed, hence " c2 " finds nothing.
  EXPECT_EQ(list_audio_voices({.language = "  ", .limit = 1000})->size(), 1000u);
  EXPECT_TRUE(list_audio_voices({.connection_id = " c2 "})->empty());
  EXPECT_TRUE(list_audio_voices({.supports_clone_source = true})->empty());
}

TEST_F(AudioVoiceStoreTest, ConcurrentSavesOfOneNewVoiceAgree) {
  constexpr int kSavers = 8;
  std::vector<std::thread> savers;
  // Each slot starts as a failure, so a save that stored no result shows up below. Each thread
  // writes only its own slot, and the slots are read after the joins, so no lock is needed.
  std::vector<Result<AudioVoiceRecord>> saved(kSavers, fail("not run"));
  for (int i = 0; i < kSavers; ++i) {
    // The index is captured by value because the loop changes i while earlier threads may still be
    // running.
    savers.emplace_back([&, i] {
      AudioVoiceUpsert v = ready_voice_upsert("cloud", "c3", "shared", "Shared", "cloud");
      // Every saver asks for a different id. One insert wins, and the other seven must answer with
      // the winner's id, not their own.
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

TEST_F(AudioVoiceStoreTest, TheStoredRecordAnswersItsSeventeenKeysInOrder) {
  AudioVoiceUpsert v = ready_voice_upsert("azure_speech", "c9", "zh-CN-Xiaoxiao", "晓晓", "cloud");
  v.language = "zh-CN";
  v.metadata = bj::object{{"kind", "builtin"}};
  auto saved = upsert_audio_voice(v);
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string expected =
      R"({"schemaVersion":1,"id":"voice_azure_speech_zh-CN-Xiaoxiao","connectorId":"azure_speech",)"
      R"("connectionId":"c9","providerVoiceId":"zh-CN-Xiaoxiao","displayName":"晓晓",)"
      R"("status":"ready","language":"zh-CN","genderHint":null,"providerKind":"cloud",)"
      R"("supportsSynthesis":true,"supportsCloneSource":false,"supportsEmotionStyle":false,)"
      R"("previewAssetRef":null,"metadataJson":{"kind":"builtin"},"createdAt":")" +
      saved->created_at + R"(","updatedAt":")" + saved->updated_at + R"("})";
  // Comparing serialized text also checks the key order, which comparing two JSON objects would
  // not.
  EXPECT_EQ(bj::serialize(audio_voice_to_json(*saved)), expected);
}

TEST_F(AudioVoiceStoreTest, RowsWithUnreadableMetadataOrAWrongTypedFlag) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  struct Case {
    const char* metadata;
    const char* synthesis;
    std::string expected;
  };
  // Both strings are SQL literals with their own quotes, pasted into the INSERT. The array '[1]'
  // parses and so is kept as it is, and index 10 counts from zero: supports_synthesis is the
  // eleventh column.
  const Case cases[] = {
      {"'not json'", "1", "metadata:{}"},
      {"'[1]'", "0", "metadata:[1]"},
      {"'{}'", "'yes'",
       "读取 audio voice 失败: Invalid column type at index: 10, name: supports_synthesis"},
  };
  for (const Case& c : cases) {
    // Each case inserts the same id "v1", so the previous row has to go first.
    ASSERT_TRUE(db->exec("DELETE FROM audio_voices"));
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO audio_voices (id, connector_id, connection_id, provider_voice_id, "
        "display_name, status, provider_kind, supports_synthesis, metadata_json, created_at, "
        "updated_at) VALUES ('v1', 'x', 'c', 'p', 'n', 'ready', 'cloud', {}, {}, 't', 't')",
        c.synthesis, c.metadata)));
    auto got = get_audio_voice("v1");
    const std::string text =
        !got ? got.error().text()
             : (*got ? "metadata:" + bj::serialize((*got)->metadata) : std::string("none"));
    EXPECT_EQ(text, c.expected) << c.metadata << " " << c.synthesis;
  }
}

TEST(AudioVoiceListStatement, FiltersInTheirOrderThenTheLimit) {
  using Parameter = std::variant<std::string, std::int64_t>;
  const std::string select =
      "SELECT id, schema_version, connector_id, connection_id, provider_voice_id, display_name, "
      "status, language, gender_hint, provider_kind, supports_synthesis, supports_clone_source, "
      "supports_emotion_style, preview_asset_ref, metadata_json, created_at, updated_at FROM "
      "audio_voices WHERE 1=1";
  struct Case {
    AudioVoiceListQuery query;
    std::string tail;
    std::vector<Parameter> parameters;
  };
  // A false flag is still a filter and binds 0. In the last case the blank connection id adds
  // neither SQL nor a parameter, and limit 0 binds as 1.
  const Case cases[] = {
      {{}, "", {std::int64_t{200}}},
      {{.connector_id = "openai_audio",
        .connection_id = "app:a",
        .language = "en",
        .provider_kind = "cloud",
        .limit = 7,
        .supports_synthesis = true,
        .supports_clone_source = false},
       " AND connector_id = ? AND connection_id = ? AND language = ? AND provider_kind = ? AND "
       "supports_synthesis = ? AND supports_clone_source = ?",
       {std::string("openai_audio"), std::string("app:a"), std::string("en"), std::string("cloud"),
        std::int64_t{1}, std::int64_t{0}, std::int64_t{7}}},
      {{.connection_id = " ", .provider_kind = "local-runtime", .limit = 0},
       " AND provider_kind = ?",
       {std::string("local-runtime"), std::int64_t{1}}},
  };
  for (const Case& c : cases) {
    const AudioVoiceListStatement st = audio_voice_list_statement(c.query);
    EXPECT_EQ(st.sql, select + c.tail + " ORDER BY display_name ASC LIMIT ?");
    EXPECT_EQ(st.parameters, c.parameters) << c.tail;
  }
}

}  // namespace
}  // namespace nuvra::domain::audio_assets
