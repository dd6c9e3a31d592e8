/*
 * Checks the preview records through their JSON text, in both directions. Input records go through
 * tables that pair a JSON text with the error expected from reading it, where an empty error means
 * the text must be accepted. Answer records are built in code and compared with their complete
 * written text, which fixes key names, key order and the writing of null. The error texts are
 * matched literally, so rewording the reader's messages or changing a record's field count breaks
 * these cases.
 */
#include "domain/video_records/preview_records.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::domain::video_records {
namespace {

using testing::expect_record_cases;

TEST(PreviewRecords, KeyframesAndTransitionsReadByTheSharedRules) {
  // The accepted rows cover an unknown key, a whole number for a fractional field and the full
  // 13-element array. In the row with only opacity, clipId is reported because it is the first
  // required field missing.
  expect_record_cases<VideoEditorCompositionKeyframe>({
      {R"({"clipId":"c","frame":12})", ""},
      {R"({"clipId":"c","frame":12,"opacity":1,"cropLeft":0.5,"unknown":[1,2]})", ""},
      {R"(["c",12,null,null,null,null,null,null,null,null,null,null,null])", ""},
      {R"({"clipId":"c"})", "missing field `frame`"},
      {R"({"opacity":1})", "missing field `clipId`"},
      {R"({"clipId":"c","frame":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"clipId":"c","frame":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["c",12])",
       "invalid length 2, expected struct VideoEditorCompositionKeyframe with 13 elements"},
  });
  auto only = from_json_text<VideoEditorCompositionKeyframe>(R"({"clipId":"c","frame":3})");
  ASSERT_TRUE(only);
  // Whole-struct equality also proves that each optional field stayed unset, which an accepted row
  // alone does not show.
  EXPECT_EQ(*only, (VideoEditorCompositionKeyframe{.clip_id = "c", .frame = 3}));

  // An unfinished object that the rows complete. Each row must supply the remaining keys and the
  // closing brace.
  const std::string head = R"({"id":"t","kind":"fade","trackId":"v1","fromClipId":"a",)";
  expect_record_cases<VideoEditorCompositionTransition>({
      {head + R"("toClipId":"b","cutFrame":10,"durationFrames":4})", ""},
      {head + R"("toClipId":"b","cutFrame":10,"durationFrames":4,"params":{"z":1,"a":[2]}})", ""},
      {head + R"("toClipId":"b","cutFrame":10,"durationFrames":4,"params":"soft"})", ""},
      {head + R"("toClipId":"b","cutFrame":10,"durationFrames":4,"params":null})", ""},
      {head + R"("cutFrame":10,"durationFrames":4})", "missing field `toClipId`"},
      {head + R"("toClipId":"b"})", "missing field `cutFrame`"},
      {head + R"("toClipId":"b","cutFrame":10,"durationFrames":4,)"
              R"("supportedByCompositionSpec":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"(["t","fade","v1","a","b",10,4])",
       "invalid length 7, expected struct VideoEditorCompositionTransition with 9 elements"},
  });
  // The table only shows that a null params is accepted. This second read shows that it becomes an
  // empty optional and not a held JSON null.
  auto nulled = from_json_text<VideoEditorCompositionTransition>(
      head + R"("toClipId":"b","cutFrame":10,"durationFrames":4,"params":null})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->params);
}

TEST(PreviewRecords, NestedFrameRecordsAndSeekInput) {
  // Covers the one record here with an optional tail: the empty array passes, while one element
  // too many fails.
  expect_record_cases<VideoEditorPreviewFrameOutput>({
      {"{}", ""},
      {"[]", ""},
      {R"(["png",true])", ""},
      {R"({"format":"png","inline":false})", ""},
      {R"(["png",true,1])", "invalid length 3, expected fewer elements in array",
       "trailing characters"},
  });
  expect_record_cases<VideoEditorPreviewLayerTransition>({
      {R"({"id":"t","kind":"fade","role":"from","frame":2,"frames":8})", ""},
      {R"({"id":"t","kind":"fade","frame":2,"frames":8})", "missing field `role`"},
      {R"({"id":"t","kind":"fade","role":"from","frame":2,"frames":12.5})",
       "invalid type: floating point `12.5`, expected u64"},
      {R"(["t","fade","from",2])",
       "invalid length 4, expected struct VideoEditorPreviewLayerTransition with 5 elements"},
  });
  // Negative times pass because the fields are signed. The refused integer is 2 to the power 63,
  // the first value past the signed 64-bit range.
  expect_record_cases<KaraokeWord>({
      {R"({"text":"hi","from":-40,"to":12})", ""},
      {R"({"text":"hi","from":9223372036854775808,"to":12})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"text":"hi","from":1})", "missing field `to`"},
      {R"({"text":"hi","from":1.5,"to":12})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(["hi",-3,4])", ""},
      {R"(["hi",-3])", "invalid length 2, expected struct KaraokeWord with 3 elements"},
  });
  expect_record_cases<VideoEditorPreviewSessionSeekInput>({
      {R"({"sessionId":"s","playheadFrame":7})", ""},
      {R"({"sessionId":"s"})", "missing field `playheadFrame`"},
  });
}

TEST(PreviewRecords, AnswersWriteEveryKeyInOrder) {
  // Positional initialization follows the member order of the struct, so reordering members there
  // breaks or silently shifts these values.
  VideoEditorPreviewFrameResult frame{"/f.png", std::nullopt, 12, true, 3, {}};
  EXPECT_EQ(to_json_text(frame),
            R"({"framePath":"/f.png","frameDataUrl":null,"frameMs":12,"cacheHit":true,)"
            R"("layerCount":3,"diagnostics":[]})");
  VideoEditorPreviewSessionCreateResult session;
  session.session_id = "s";
  // One flag is set among eight, so a key bound to the wrong member would show up in the expected
  // text.
  session.capabilities.crop = true;
  session.diagnostics.push_back({"warn", "no_gpu", "CPU only"});
  EXPECT_EQ(to_json_text(session),
            R"({"sessionId":"s","capabilities":{"overlay":false,"drawtext":false,"rotate":false,)"
            R"("scale":false,"crop":true,"format":false,"volume":false,"amix":false},)"
            R"("diagnostics":[{"level":"warn","code":"no_gpu","message":"CPU only"}]})");
}

}  // namespace
}  // namespace nuvra::domain::video_records
