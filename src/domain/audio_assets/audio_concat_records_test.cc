/*
 * Pins the JSON form of the audio concat records: the message given when an AudioConcatInput can't
 * be read from an object or a positional array, and the exact text an AudioConcatResult is written
 * as.
 */
#include <limits>

#include <gtest/gtest.h>

#include "domain/audio_assets/audio_asset_store.h"
#include "testing/record_cases.h"

namespace nuvra::domain::audio_assets {
namespace {

using ::nuvra::testing::expect_record_cases;

// The array form must hold all four positions, nulls included, so three elements fail on length. A
// whole number written as 200.0 is refused too, since gapMs takes only integers.
TEST(AudioConcatRecords, TheInputNeedsItsPartListAndEveryPosition) {
  expect_record_cases<AudioConcatInput>({
      {R"({"partAssetIds":["a","b"],"gapMs":200,"other":true})", ""},
      {R"({"partAssetIds":[]})", ""},
      {R"([null,["a"],null,null])", ""},
      {R"({"projectId":"p"})", "missing field `partAssetIds`"},
      {R"({"partAssetIds":null})", "invalid type: null, expected a sequence"},
      {R"({"partAssetIds":["a",null]})", "invalid type: null, expected a string"},
      {R"({"partAssetIds":[],"gapMs":200.0})",
       "invalid type: floating point `200.0`, expected u32"},
      {R"([null,["a"],null])",
       "invalid length 3, expected struct AudioConcatInput with 4 elements"},
  });
}

TEST(AudioConcatRecords, TheResultWritesTheAssetInPlaceAndANullDuration) {
  // Schema version, storage kind and duration aren't set here, yet the expected text has 1,
  // managed-file and null for them.
  AudioAssetRecord asset;
  asset.id = "aa-1";
  asset.project_id = "p";
  asset.kind = "audio";
  asset.mime_type = "audio/mpeg";
  asset.bytes = 9;
  asset.sha256 = "s";
  asset.storage_path = "/a.mp3";
  // Key z comes before a on purpose: the expected text keeps insertion order, so sorting the keys
  // would break it.
  asset.metadata = boost::json::object{{"z", 1}, {"a", 2}};
  asset.created_at = "t";
  AudioConcatResult result{OrderedJson(audio_asset_to_json(asset)), "/out.mp3", std::nullopt, {}};
  EXPECT_EQ(to_json_text(result),
            R"({"asset":{"schemaVersion":1,"id":"aa-1","projectId":"p","kind":"audio",)"
            R"("mimeType":"audio/mpeg","bytes":9,"durationMs":null,"sha256":"s",)"
            R"("storageKind":"managed-file","storagePath":"/a.mp3","metadataJson":{"z":1,"a":2},)"
            R"("createdAt":"t"},"outputPath":"/out.mp3","durationMs":null,"partsMs":[]})");
}

}  // namespace
}  // namespace nuvra::domain::audio_assets
