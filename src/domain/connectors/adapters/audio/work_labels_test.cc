// Work labels on stored rows and result objects; the word alignment document and its asset,
// read back through the checked alignment read.
#include "domain/connectors/adapters/audio/work_labels.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "domain/connectors/adapters/audio/word_alignment.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

bj::value labels_json(std::string_view text) { return *json::parse(text); }

TEST(AudioWorkLabels, MergeRules) {
  bj::value target = labels_json(R"({"text":"  ","keep":"x","path":"old"})");
  EXPECT_TRUE(merge_work_labels(target, bj::object{{"text", "t"}, {"keep", "y"}},
                                bj::object{{"path", "new"}}));
  EXPECT_EQ(target, labels_json(R"({"text":"t","keep":"x","path":"new"})"));
  EXPECT_FALSE(
      merge_work_labels(target, bj::object{{"text", "other"}}, bj::object{{"path", "new"}}));
  bj::value text = "a string";
  EXPECT_TRUE(merge_work_labels(text, bj::object{{"text", "t"}}, {}));
  EXPECT_EQ(text, labels_json(R"({"text":"t"})"));
}

class AudioLabelsTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  bj::value stored_metadata(const std::string& id) {
    auto db = storage::open_app_database();
    return (*audio_assets::load_audio_asset(*db, id))->metadata;
  }
};

TEST_F(AudioLabelsTest, TranscriptionLabelsRowsAndResult) {
  auto transcript = write_transcript_asset("hello there", "deepgram", "nova", std::nullopt);
  ASSERT_TRUE(transcript) << transcript.error().text();
  bj::value result = bj::object{
      {"text", "  hello there  "},
      {"transcriptAsset", audio_assets::audio_asset_to_json(*transcript)},
      {"subtitleAssets", bj::array{bj::object{{"id", "missing-row"}, {"metadataJson", nullptr}}}}};
  apply_audio_work_labels("audio.transcribe",
                          labels_json(R"({"sourcePath":" /in/a.wav ","inputPath":"/x"})"), result);
  EXPECT_EQ(stored_metadata(transcript->id).at("sourceInputPath"), "/in/a.wav");
  EXPECT_EQ(stored_metadata(transcript->id).at("preview"), "hello there");
  EXPECT_EQ(result.at("transcriptAsset").at("metadataJson").at("preview"), "hello there");
  EXPECT_EQ(result.at("subtitleAssets").at(0).at("metadataJson"),
            labels_json(R"({"preview":"hello there","sourceInputPath":"/in/a.wav"})"));
  // Another capability leaves the result alone.
  const bj::value before = result;
  apply_audio_work_labels("audio.voices", bj::object(), result);
  EXPECT_EQ(result, before);
  // A synthesis labels the first 200 characters of its text, once.
  bj::value synth = bj::object{{"asset", audio_assets::audio_asset_to_json(*transcript)}};
  apply_audio_work_labels("audio.synthesize", bj::object{{"text", std::string(250, 'w')}}, synth);
  EXPECT_EQ(std::string(stored_metadata(transcript->id).at("text").as_string()).size(), 200u);
}

TEST_F(AudioLabelsTest, WordAlignmentDocumentsAndTheirAssets) {
  SidecarTranscribeResponse response;
  response.text = "a b c";
  response.model_id = "sensevoice-small";
  response.duration_ms = 1500;
  response.segments = labels_json(R"([{"text":"a b c"}])");
  auto none = write_word_alignment_asset(response, "/in/x.wav", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  response.segments =
      labels_json(R"([{"words":[{"w":"a"},{"w":"b"},{"w":"c"}]},{"words":{"w":"x"}},)"
                  R"({"words":[1,2,3,4]},7])");
  EXPECT_EQ(alignment_word_count(response.segments), 7u);
  const std::string doc = word_alignment_document(response, "/in/x.wav");
  EXPECT_TRUE(doc.starts_with(R"({"durationMs":1500,"inputPath":"/in/x.wav","language":null,)"
                              R"("modelId":"sensevoice-small","providerId":null,)"
                              R"("schemaVersion":"nuvra.audio.word-alignment.v1","segments":)"));
  EXPECT_TRUE(doc.ends_with(R"(,"text":"a b c","wordCount":7})"));
  auto written = write_word_alignment_asset(response, "/in/x.wav", std::nullopt);
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_TRUE(*written);
  const audio_assets::AudioAssetRecord& asset = **written;
  EXPECT_EQ(asset.kind, "transcript");
  EXPECT_EQ(asset.duration_ms, 1500u);
  EXPECT_EQ(asset.metadata.at("format"), "word_alignment_v1");
  auto project = company::resolve_project_workspace_root(std::nullopt);
  auto text = audio_assets::read_word_alignment_text(asset, project->project_id, asset.sha256,
                                                     project->workspace_root);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, doc);
  // The same answer again: the same file and row.
  auto again = write_word_alignment_asset(response, "/in/x.wav", std::nullopt);
  EXPECT_EQ((*again)->id, asset.id);
  EXPECT_EQ((*again)->storage_path, asset.storage_path);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
