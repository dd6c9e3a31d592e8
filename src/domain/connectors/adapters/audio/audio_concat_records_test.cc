// The join request and answer at the invoke boundary: a parts list that must be there, strict
// integers, and an answer that keeps every key, the unmeasured duration as null.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/audio_concat.h"
#include "testing/record_cases.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Only partAssetIds is required, and an unknown key such as "width" is passed over. The array form
// goes by position and needs all four elements, even the optional ones. An empty parts list is
// accepted here, because the minimum of two is checked in concat_audio_assets.
TEST(AudioConcatRecords, InputReadsStrictlyAndSkipsStrangers) {
  testing::expect_record_cases<AudioConcatInput>({
      {R"({"partAssetIds":["a","b"]})", ""},
      {R"({"partAssetIds":[],"gapMs":250,"text":"t","projectId":null,"width":3})", ""},
      {R"([null,["a"],null,0])", ""},
      {R"({"projectId":"p"})", "missing field `partAssetIds`"},
      {R"({"partAssetIds":null})", "invalid type: null, expected a sequence"},
      {R"({"partAssetIds":["a",null]})", "invalid type: null, expected a string"},
      {R"({"partAssetIds":["a"],"gapMs":250.5})",
       "invalid type: floating point `250.5`, expected u32"},
      {R"({"partAssetIds":["a"],"gapMs":-250})", "invalid value: integer `-250`, expected u32"},
      {R"([null,["a"],null])",
       "invalid length 3, expected struct AudioConcatInput with 4 elements"},
  });
}

TEST(AudioConcatRecords, AnswerKeepsTheAssetOrderAndAnUnmeasuredDuration) {
  AudioConcatResult out;
  out.asset.id = "a1";
  out.asset.project_id = "p";
  out.asset.kind = "audio";
  out.asset.mime_type = "audio/wav";
  out.asset.bytes = 44;
  out.asset.sha256 = "ab";
  out.asset.storage_path = "/o.wav";
  // The keys are added with joinedFrom first, yet the expected text has format first: the metadata
  // keys come out sorted.
  out.asset.metadata = bj::object{{"joinedFrom", bj::array{"x", "y"}}, {"format", "wav"}};
  out.asset.created_at = "2026-01-01T00:00:00Z";
  out.output_path = "/o.wav";
  // schemaVersion and storageKind are not set above; the record supplies them. An exact text
  // comparison also pins the order of the keys.
  const std::string asset =
      R"({"schemaVersion":1,"id":"a1","projectId":"p","kind":"audio","mimeType":"audio/wav",)"
      R"("bytes":44,"durationMs":null,"sha256":"ab","storageKind":"managed-file",)"
      R"("storagePath":"/o.wav","metadataJson":{"format":"wav","joinedFrom":["x","y"]},)"
      R"("createdAt":"2026-01-01T00:00:00Z"})";
  EXPECT_EQ(to_json_text(out),
            R"({"asset":)" + asset + R"(,"outputPath":"/o.wav","durationMs":null,"partsMs":[]})");
  // The numbers fit one join with the default gap: 700 + 650 + 150 = 1500. Only the two changed
  // fields may differ from the first answer.
  out.duration_ms = 1500;
  out.parts_ms = {700, 650};
  EXPECT_EQ(
      to_json_text(out),
      R"({"asset":)" + asset + R"(,"outputPath":"/o.wav","durationMs":1500,"partsMs":[700,650]})");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
