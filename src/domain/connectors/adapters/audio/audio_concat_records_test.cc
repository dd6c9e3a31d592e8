// The join request and answer at the invoke boundary: a parts list that must be there, strict
// integers, and an answer that keeps every key, the unmeasured duration as null.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/audio_concat.h"
#include "testing/record_cases.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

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
  out.asset = bj::object{{"schemaVersion", 1}, {"id", "a1"}, {"kind", "audio"}};
  out.output_path = "/o.wav";
  EXPECT_EQ(to_json_text(out),
            R"({"asset":{"schemaVersion":1,"id":"a1","kind":"audio"},"outputPath":"/o.wav",)"
            R"("durationMs":null,"partsMs":[]})");
  out.duration_ms = 1500;
  out.parts_ms = {700, 650};
  EXPECT_EQ(to_json_text(out),
            R"({"asset":{"schemaVersion":1,"id":"a1","kind":"audio"},"outputPath":"/o.wav",)"
            R"("durationMs":1500,"partsMs":[700,650]})");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
