/*
 * Checks how the audio command records are read from JSON and how a mix result is written back.
 * The reading cases pair a JSON text with the error message expected for it, and cover both the
 * object form and the positional array form. They pin the exact wording of the messages, so a
 * change in the shared record codec shows up here as well as a change to a record's fields. The
 * writing test compares whole texts, which also fixes the key order.
 */
#include "domain/video_records/audio_edit_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::domain::video_records {
namespace {

using testing::expect_record_cases;

// A complete clip with null in its optional fields. The adjacent literals join into one JSON
// object, which is placed inside a request's clips array below.
constexpr const char* kClip =
    R"({"clipId":"c1","assetId":null,"path":"/a.wav","timelineStartSeconds":0,)"
    R"("sourceStartSeconds":1.5,"durationSeconds":2,"volume":null,"muted":false,)"
    R"("fadeInSeconds":null,"fadeOutSeconds":null,"audioRole":"music"})";

TEST(AudioEditRecords, ReadByTheSharedArgumentRules) {
  // An unknown key is skipped even when its value is nested. The array form follows the order in
  // which the record lists its fields, so reordering them would change what a positional input
  // means. A null list is not taken as an empty one.
  expect_record_cases<AddSfxInput>({
      {R"({"nuvraProjectId":"p","videoProjectId":"v","expectedRevisionId":"r",)"
       R"("expectedContentHash":"h","sounds":[],"extra":{"any":[1]}})",
       ""},
      {R"(["p","v","r","h",["whoosh"]])", ""},
      {R"({"nuvraProjectId":"p","videoProjectId":"v","expectedRevisionId":"r","sounds":[]})",
       "missing field `expectedContentHash`"},
      {R"({"nuvraProjectId":"p","expectedRevisionId":"r","expectedContentHash":"h"})",
       "missing field `videoProjectId`"},
      {R"({"nuvraProjectId":"p","videoProjectId":"v","expectedRevisionId":"r",)"
       R"("expectedContentHash":"h","sounds":null})",
       "invalid type: null, expected a sequence"},
      {R"({"nuvraProjectId":"p","videoProjectId":"v","expectedRevisionId":"r",)"
       R"("expectedContentHash":"h","sounds":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"(["p","v","r","h"])", "invalid length 4, expected struct AddSfxInput with 5 elements"},
  });
  // The optional bpm may be left out of an object, but an array must hold its place with null: six
  // elements are refused where seven are expected. Whole numbers are accepted for floating-point
  // fields, while a number inside a string is not.
  expect_record_cases<PickMusicInput>({
      {R"({"nuvraProjectId":"p","videoProjectId":"v","expectedRevisionId":"r",)"
       R"("expectedContentHash":"h","mood":"calm","durationSeconds":30})",
       ""},
      {R"(["p","v","r","h","calm",30,null])", ""},
      {R"(["p","v","r","h","calm",30,120])", ""},
      {R"({"nuvraProjectId":"p","videoProjectId":"v","expectedRevisionId":"r",)"
       R"("expectedContentHash":"h","mood":"calm","durationSeconds":30,"bpm":"120"})",
       "invalid type: string \"120\", expected f64"},
      {R"(["p","v","r","h","calm",30])",
       "invalid length 6, expected struct PickMusicInput with 7 elements"},
  });
  expect_record_cases<FitSpeechInput>({
      {R"({"nuvraProjectId":"p","videoProjectId":"v","sourcePath":"/s.wav","speed":1.25})", ""},
      // A longer array is refused as the codec refuses every over-long array form.
      {R"(["p","v","/s.wav",1,2])", "invalid length 5, expected fewer elements in array",
       "trailing characters"},
  });
  // Left open after a comma so that each case can append its remaining keys and the closing brace.
  const std::string head = R"({"projectId":"p","durationSeconds":30,)";
  // The range cases sit one past the largest value: 4294967296 for 32 bits and 65536 for 16 bits.
  // A rate of 48000.0 is refused although it is whole, because it is written as a floating-point
  // number. The incomplete clip reports path and not the nullable assetId, which is absent too.
  expect_record_cases<VideoEditorAudioMixRequest>({
      {head + R"("clips":[)" + kClip + "]}", ""},
      {head + R"("sampleRate":48000,"channels":2,"clips":[]})", ""},
      {R"(["p",null,null,30,48000,2,[]])", ""},
      {head + R"("sampleRate":-1,"clips":[]})", "invalid value: integer `-1`, expected u32"},
      {head + R"("sampleRate":4294967296,"clips":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"("sampleRate":48000.0,"clips":[]})",
       "invalid type: floating point `48000.0`, expected u32"},
      {head + R"("channels":65536,"clips":[]})", "invalid value: integer `65536`, expected u16"},
      {R"({"projectId":"p","durationSeconds":30})", "missing field `clips`"},
      {head + R"("clips":[{"clipId":"c1"}]})", "missing field `path`"},
      {R"(["p",null,null,30,48000,2])",
       "invalid length 6, expected struct VideoEditorAudioMixRequest with 7 elements"},
  });
}

// JSON has no notation for infinity, so null takes its place and the key stays. An empty
// diagnostics list is also written out, and a whole double keeps its decimal part, 30.0, unlike
// the integer clipCount.
TEST(AudioEditRecords, AMixResultWritesEveryKeyWithANonFiniteDurationAsNull) {
  VideoEditorAudioMixResult r{"/out.wav", std::numeric_limits<double>::infinity(), 3, {}};
  EXPECT_EQ(to_json_text(r),
            R"({"path":"/out.wav","durationSeconds":null,"clipCount":3,"diagnostics":[]})");
  r.duration_seconds = 30;
  r.diagnostics = {"ducked"};
  EXPECT_EQ(to_json_text(r),
            R"({"path":"/out.wav","durationSeconds":30.0,"clipCount":3,"diagnostics":["ducked"]})");
}

}  // namespace
}  // namespace nuvra::domain::video_records
