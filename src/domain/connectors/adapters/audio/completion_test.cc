// Completion evidence: confirmed only when row, size, hash and text agree.
#include "domain/connectors/adapters/audio/completion.h"

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Stores transcripts through write_transcript_asset, turns each into its JSON reference and hands
// that to audio_completion_evidence, watching the status change as one fact at a time is spoiled.
// The fixture registers the migrations after the base SetUp, because storing an asset needs its
// tables. The checks share one file on disk, so those that expect "confirmed" for it must run
// before the step that overwrites it.
class AudioEvidenceTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(AudioEvidenceTest, ConfirmedOnlyWhenEverythingAgrees) {
  auto transcript = write_transcript_asset("hello", "p", "m", std::nullopt);
  ASSERT_TRUE(transcript) << transcript.error().text();
  const bj::value ref = audio_assets::audio_asset_to_json(*transcript);
  const auto status = [](const bj::object& e) { return std::string(e.at("status").as_string()); };
  bj::object ok = audio_completion_evidence(bj::object{{"text", "hello"}, {"transcriptAsset", ref}},
                                            "audio.transcribe");
  EXPECT_EQ(status(ok), "confirmed");
  EXPECT_EQ(ok.at("evidenceRefs"), (bj::array{bj::value("audio_asset:" + transcript->id)}));
  // "hellO" is as long as the stored text and differs only in the case of one letter, so a size
  // check or a caseless comparison would let it through.
  EXPECT_EQ(status(audio_completion_evidence(
                bj::object{{"text", "hellO"}, {"transcriptAsset", ref}}, "audio.transcribe")),
            "unverifiable");
  // An edited transcript without its review text spoils the whole evidence.
  bj::object edited = audio_completion_evidence(
      bj::object{{"text", "hello"}, {"transcriptAsset", ref}, {"editedTranscriptAsset", ref}},
      "audio.transcribe");
  EXPECT_EQ(status(edited), "unverifiable");
  EXPECT_TRUE(edited.at("evidenceRefs").as_array().empty());
  bj::value moved = ref;
  // Only a trailing slash is added and the rest of the reference is untouched, so this case fails
  // on the path alone.
  moved.as_object()["storagePath"] = std::string(ref.at("storagePath").as_string()) + "/";
  EXPECT_EQ(status(audio_completion_evidence(bj::object{{"asset", moved}}, "audio.synthesize")),
            "unverifiable");
  EXPECT_EQ(status(audio_completion_evidence(bj::object{{"asset", ref}}, "audio.synthesize")),
            "confirmed");
  // Truncated afterwards.
  std::ofstream(std::string(ref.at("storagePath").as_string()), std::ios::trunc) << "hell";
  // The file now holds four bytes where five were recorded, so the reference confirmed just above
  // no longer passes.
  EXPECT_EQ(status(audio_completion_evidence(bj::object{{"asset", ref}}, "audio.synthesize")),
            "unverifiable");
  EXPECT_EQ(status(audio_completion_evidence(bj::array(), "audio.synthesize")), "unverifiable");
  // An empty transcript is a legitimate empty file, for a transcription only.
  auto empty = write_transcript_asset("", "p", "m", std::nullopt);
  ASSERT_TRUE(empty);
  const bj::value empty_ref = audio_assets::audio_asset_to_json(*empty);
  EXPECT_EQ(status(audio_completion_evidence(
                bj::object{{"text", ""}, {"transcriptAsset", empty_ref}}, "audio.transcribe")),
            "confirmed");
  // The same empty reference that was confirmed as a transcript is refused here, so the capability
  // id decides whether zero bytes are acceptable.
  EXPECT_EQ(status(audio_completion_evidence(bj::object{{"asset", empty_ref}}, "audio.synthesize")),
            "unverifiable");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
