// The media generation request as the interface sends it: nothing defaults beyond none,
// unknown keys are skipped while the strict nested references refuse theirs, integers are
// exact and the array form holds every field.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config/media_records.h"
#include "utils/json_reader.h"

namespace nuvra::commands::config {
namespace {

// Builds request texts from a small valid head and checks that each one reads, or fails as a whole
// with an exact message. The head has no closing brace, so a case adds its members as a tail and
// the helper below closes the object. The case table is read by two routes, through a parsed value
// and straight from text, and both must agree on whether the text reads. The later tests look at
// single members, to tell absent from empty and to check the written palette.
constexpr std::string_view kHead = R"({"capabilityId":"image.generate","prompt":"p")";

// The tail must be empty or start with a comma, and must close whatever it opens. An empty tail
// gives {"capabilityId":"image.generate","prompt":"p"}.
std::string with(std::string_view tail) { return std::string(kHead) + std::string(tail) + "}"; }

// Each null brings its own leading comma, so the result follows directly after the last element of
// an open array: nulls(2) is ",null,null".
std::string nulls(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += ",null";
  return out;
}

struct Case {
  std::string text;
  std::string error;  // empty: read
};

TEST(GenerateMediaArtifactInputRecord, ReadsExactlyAndRefusesAsAWhole) {
  // Both references are left without their closing brace, so a row can either close them or first
  // add a key they must refuse.
  const std::string board_ref =
      R"({"schemaVersion":1,"boardId":"b","generationNodeId":"g","submissionId":"s","sha256":"h")";
  const std::string previs_ref = R"({"boardId":"b","boardRevision":2,"generationNodeId":"g")";
  // The array form needs exactly 32 elements: three leading ones plus nulls(29). The two members
  // marked skip are not counted, and 28 or 30 nulls give the refused lengths 31 and 33. The seed
  // 18446744073709551615 is the largest 64-bit unsigned value. In the palette array "#fff" is
  // taken as the id, so it is "#000" that fails as the list of colours.
  const std::vector<Case> cases = {
      {with(""), ""},
      {R"({"capabilityId":"c","prompt":""})", ""},
      {with(R"(,"durationSeconds":8,"seed":18446744073709551615,"generateAudio":null)"), ""},
      {with(R"(,"referenceImagePaths":[])"), ""},
      {with(R"(,"negative_prompt":"x")"), ""},
      {with(R"(,"boardContextRef":)" + board_ref + "}"), ""},
      {with(R"(,"previsSourceRef":)" + previs_ref + "}"), ""},
      {with(R"(,"materialSelection":{"setId":"s","revision":1,"referenceIds":[],"x":1})"), ""},
      {with(R"(,"mediaAssets":[["image","reference",null,null,null,null,null,null,null]])"), ""},
      {R"([null,"image.generate","p")" + nulls(29) + "]", ""},
      {with(R"(,"brandPalette":{"colors":["#fff"],"id":"b","note":1})"), ""},
      {with(R"(,"brandPalette":["b",[]])"), ""},
      {with(R"(,"brandPalette":null)"), ""},
      {with(R"(,"brandPalette":{"id":"b"})"), "missing field `colors`"},
      {with(R"(,"brandPalette":{"id":"b","colors":null})"),
       "invalid type: null, expected a sequence"},
      {with(R"(,"brandPalette":{"id":"b","colors":["#fff",3]})"),
       "invalid type: integer `3`, expected a string"},
      {with(R"(,"brandPalette":["#fff","#000"])"), "invalid type: string \"#000\", expected a sequence"},
      {R"({})", "missing field `capabilityId`"},
      {R"({"capabilityId":"c"})", "missing field `prompt`"},
      {R"({"capabilityId":"c","prompt":null})", "invalid type: null, expected a string"},
      {with(R"(,"durationSeconds":8.0)"), "invalid type: floating point `8.0`, expected u32"},
      {with(R"(,"durationSeconds":-8)"), "invalid value: integer `-8`, expected u32"},
      {with(R"(,"seed":-1)"), "invalid value: integer `-1`, expected u64"},
      {with(R"(,"generateAudio":"true")"), "invalid type: string \"true\", expected a boolean"},
      {with(R"(,"generateAudio":1)"), "invalid type: integer `1`, expected a boolean"},
      {with(R"(,"referenceImagePaths":["a.png",null])"), "invalid type: null, expected a string"},
      {with(R"(,"boardContextRef":)" + board_ref + R"(,"projectId":"p"})"),
       "unknown field `projectId`, expected one of `schemaVersion`, `boardId`, "
       "`generationNodeId`, `submissionId`, `sha256`"},
      {with(R"(,"previsSourceRef":)" + previs_ref + R"(,"x":1})"),
       "unknown field `x`, expected one of `boardId`, `boardRevision`, `generationNodeId`"},
      {R"([null,"image.generate","p")" + nulls(28) + "]",
       "invalid length 31, expected struct GenerateMediaArtifactInput with 32 elements"},
      {R"([null,"image.generate","p")" + nulls(30) + "]",
       "invalid length 33, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text must be valid JSON even in the failing rows, so a refusal comes from reading the
    // record and not from syntax.
    auto value = json::parse(c.text);
    ASSERT_TRUE(value);
    auto from_value = from_json_value<GenerateMediaArtifactInput>(*value);
    auto from_text = from_json_text<GenerateMediaArtifactInput>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(from_value) << from_value.error().text();
      ASSERT_TRUE(from_text) << from_text.error().text();
    } else {
      // This has to stop the case, since the next line asks for an error that exists only after a
      // failed read.
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error().text(), c.error);
      // Only the refusal is checked on the text route, because its wording can differ from the
      // value route, as it does for arrays that are too long.
      EXPECT_FALSE(from_text);
    }
  }
}

TEST(GenerateMediaArtifactInputRecord, AbsentSwitchesAreNoneAndAnEmptyListIsNotNone) {
  auto bare = from_json_text<GenerateMediaArtifactInput>(with(R"(,"negative_prompt":"x")"));
  ASSERT_TRUE(bare) << bare.error().text();
  // These tests ask whether a value is present, not whether it is true, so a switch read as false
  // would fail here.
  EXPECT_FALSE(bare->generate_audio || bare->watermark || bare->return_last_frame);
  // The snake-case key in the input is unknown to the record and must not fill negativePrompt.
  EXPECT_FALSE(bare->negative_prompt);
  EXPECT_FALSE(bare->reference_image_paths);
  EXPECT_FALSE(bare->board_context_ref || bare->previs_source_ref || bare->seed);
  auto listed = from_json_text<GenerateMediaArtifactInput>(
      with(R"(,"referenceImagePaths":[],"seed":7,"previsSourceRef":)"
           R"(["b",3,"g"])"));
  ASSERT_TRUE(listed) << listed.error().text();
  // Presence is asserted before the list is opened: an empty list in the request stays a list and
  // does not turn into none.
  ASSERT_TRUE(listed->reference_image_paths);
  EXPECT_TRUE(listed->reference_image_paths->empty());
  EXPECT_EQ(listed->seed, 7u);
  EXPECT_EQ(listed->previs_source_ref, (domain::design_boards::MediaPrevisSourceRef{"b", 3, "g"}));
}

TEST(GenerateMediaArtifactInputRecord, BrandPaletteIsOneTypedRecordWrittenIdThenColors) {
  // The input puts the colours before the id and adds an unknown key. The order is lost and the
  // extra key dropped, so the written palette has just id and colors.
  auto read = from_json_text<GenerateMediaArtifactInput>(
      with(R"(,"brandPalette":{"colors":["#fff","#000"],"extra":true,"id":"brand"})"));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->brand_palette);
  EXPECT_EQ(*read->brand_palette,
            (domain::workflow::MediaBrandPalette{"brand", {"#fff", "#000"}}));
  EXPECT_EQ(to_json_text(*read->brand_palette), R"({"id":"brand","colors":["#fff","#000"]})");
  const std::string written = to_json_text(*read);
  EXPECT_NE(written.find(R"("brandPalette":{"id":"brand","colors":["#fff","#000"]})"),
            std::string::npos)
      << written;
  // A missing palette is still written, as null, because the field has no omission rule.
  auto bare = from_json_text<GenerateMediaArtifactInput>(with(""));
  ASSERT_TRUE(bare);
  EXPECT_NE(to_json_text(*bare).find(R"("brandPalette":null)"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::commands::config
