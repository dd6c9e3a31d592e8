// A synthesis made as a voice's preview, through the dispatcher with OpenAI Audio against a
// loopback speech endpoint: the preview row replaces the audio row and the voice points at it.
#include "domain/connectors/adapters/audio/voice_preview.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/audio_assets/audio_voice_store.h"
#include "domain/connectors/adapters/audio/audio_dispatcher.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Runs preview syntheses against a fake speech endpoint and checks both the returned JSON and the
// stored rows. The fixture registers the migrations, configures one connection and routes speech
// requests to this audio; tests then go through the dispatcher, or call the attach step directly
// for malformed outputs. Listing voices first matters, because a preview can only attach to a
// voice already stored. The explicit length 16 keeps the NUL bytes of the literal, which would
// otherwise end the string after 5 bytes; the whole is 16 + 20 + 7 = 43 bytes.
const std::string kPreviewWav =
    std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(20, '\0') + "preview";

class VoicePreviewTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Doubled braces are fmt's escape for literal ones; only the single pair in baseUrl is filled,
    // with the fake server's origin. Its "/v1" suffix has to agree with the route registered
    // below.
    config_ = *json::parse(fmt::format(
        R"({{"appConnections":{{"openai_audio":{{"apiKey":"sk","baseUrl":"{}/v1"}}}}}})",
        openai_.origin()));
    openai_.route("/v1/audio/speech", {200, "audio/wav", kPreviewWav});
  }
  // The default connection matches the "openai_audio" entry in the configuration; passing another
  // id stores or looks up voices under that connection instead.
  Result<AudioDispatchResult> run(std::string capability, const std::string& input,
                                  std::string connection = "app:openai_audio") {
    return dispatch_audio_capability(
        {std::move(capability), "openai_audio", std::move(connection), "", ""}, config_,
        *json::parse(input), std::nullopt);
  }
  // Counts across all connections and projects, so the expected numbers rely on no other rows of
  // that kind being present.
  std::int64_t rows_of_kind(std::string_view kind) {
    auto db = storage::open_app_database();
    auto st = db->prepare("SELECT COUNT(*) FROM audio_assets WHERE kind = ?1");
    EXPECT_TRUE(st->bind_text(1, kind));
    EXPECT_TRUE(st->step());
    return st->column_int64(0);
  }
  nuvra::testing::FakeOAuthServer openai_;
  bj::value config_;
};

TEST_F(VoicePreviewTest, APreviewSynthesisBecomesTheVoicesPreview) {
  // Stores the connection's voices, so that "coral" can be resolved below; without this the
  // synthesis ends in the not-found error checked in the next test.
  ASSERT_TRUE(run("audio.list_voices", "{}"));
  auto out =
      run("audio.synthesize", R"({"text":"hello","voiceId":"coral","purpose":"voice-preview"})");
  ASSERT_TRUE(out) << out.error().text();
  const bj::value& asset = out->output.at("asset");
  EXPECT_EQ(asset.at("kind"), "voice-preview");
  EXPECT_EQ(asset.at("metadataJson").at("purpose"), "voice-preview");
  // The request gives no sampleVersion, so the default is recorded.
  EXPECT_EQ(asset.at("metadataJson").at("sampleVersion"), "nuvra-voice-preview-v1");
  EXPECT_EQ(asset.at("metadataJson").at("modelId"), "gpt-4o-mini-tts");
  EXPECT_EQ(out->output.at("previewAssetRef"), asset.at("id"));
  EXPECT_EQ(out->output.at("providerVoiceId"), "coral");
  // voiceRef carries the stored voice's id, while providerVoiceId keeps "coral", so the voice can
  // be read back directly.
  auto voice = audio_assets::get_audio_voice(std::string(out->output.at("voiceRef").as_string()));
  ASSERT_TRUE(voice && *voice);
  EXPECT_EQ((*voice)->preview_asset_ref, std::string(asset.at("id").as_string()));
  // Counted before the plain synthesis below, which leaves an audio row of its own.
  EXPECT_EQ(rows_of_kind("audio"), 0);
  EXPECT_EQ(rows_of_kind("voice-preview"), 1);
  // A plain synthesis is left as it is.
  auto plain = run("audio.synthesize", R"({"text":"hello","voiceId":"coral"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->output.at("asset").at("kind"), "audio");
}

TEST_F(VoicePreviewTest, RefusalsNameTheVoiceAndTheConnection) {
  // No voices have been listed yet, so neither the id lookup nor the scan of the connection finds
  // "coral".
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi","voiceId":"coral","purpose":"voice-preview"})")
                .error()
                .text(),
            "voice preview 未找到声音: coral");
  // Fills the store with voices of a second connection only; the run below uses the default one.
  ASSERT_TRUE(run("audio.list_voices", "{}", "app:other"));
  // Found by its stored id, but of another connection: the dispatcher refuses before sending.
  auto other = audio_assets::list_audio_voices({});
  ASSERT_TRUE(other && !other->empty());
  EXPECT_TRUE(run("audio.synthesize", R"({"text":"hi","voiceRef":")" + (*other)[0].id +
                                          R"(","purpose":"voice-preview"})")
                  .error()
                  .text()
                  .starts_with("[audio_voice_not_dispatched]"));
  // The missing asset is reported before the voice is looked up, so "x" need not exist.
  EXPECT_EQ(attach_voice_preview_asset(bj::object{{"voiceId", "x"}},
                                       bj::object{{"purpose", "voice-preview"}}, "app:x")
                .error()
                .text(),
            "voice preview synthesize 未返回 asset");
  // A handed-over asset that lost a column is refused with the reader's words behind ours.
  EXPECT_EQ(attach_voice_preview_asset(
                bj::object{{"asset", bj::object{{"schemaVersion", 1}, {"id", "a"}}}},
                bj::object{{"purpose", "voice-preview"}}, "app:x")
                .error()
                .text(),
            "解析 voice preview asset 失败: missing field `projectId`");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
