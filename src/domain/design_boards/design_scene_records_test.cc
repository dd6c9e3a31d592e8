// The shared scene records read strictly: unknown and repeated keys, integer widths, vectors of
// three and optional members that take null as none.
#include "domain/design_boards/design_scene_records.h"

#include <gtest/gtest.h>

#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/scene_selections.h"
#include "domain/workflow/neighbour_records.h"

namespace nuvra::domain::design_boards {
namespace scene_record_cases {
namespace {

// Feeds small JSON texts to from_json_text and judges the outcome as a string. read_error flattens
// a result to "ok" or the error text, and contains looks for one fragment of it, so wording around
// the fragment may change without breaking a test. The first test stays with Camera; the second
// moves through several records that share the same reading rules.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? "ok" : r.error().text();
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(DesignSceneRecords, CamerasReadWithOptionalRoll) {
  for (const char* text : {R"({"position":[0,1.6,5],"target":[0,1,0],"fov":50})",
                           R"({"position":[0,1.6,5],"target":[0,1,0],"fov":50,"roll":null})"}) {
    // One text leaves roll out and the other gives it as null; after reading, the two cannot be
    // told apart.
    auto camera = from_json_text<Camera>(text);
    ASSERT_TRUE(camera) << camera.error().text();
    EXPECT_EQ(camera->roll, std::nullopt);
    EXPECT_EQ(camera->fov, 50.0);
    EXPECT_EQ(camera->position, (std::array<double, 3>{0, 1.6, 5}));
  }
  // A number in quotes is not converted.
  EXPECT_TRUE(contains(read_error<Camera>(R"({"position":[0,1,5],"target":[0,1,0],"fov":"50"})"),
                       "invalid type"));
  // Two coordinates are refused, not filled up with the zero that the member starts with.
  EXPECT_TRUE(contains(read_error<Camera>(R"({"position":[0,1],"target":[0,1,0],"fov":50})"),
                       "invalid length 2, expected an array of length 3"));
  // The message lists the known keys in the order of the record's field declarations, so
  // reordering those changes the text expected here.
  const std::string unknown =
      read_error<Camera>(R"({"position":[0,1,5],"target":[0,1,0],"fov":50,"zoom":2})");
  EXPECT_TRUE(contains(unknown, "unknown field `zoom`")) << unknown;
  EXPECT_TRUE(contains(unknown, "`position`, `target`, `fov`, `roll`")) << unknown;
  EXPECT_TRUE(contains(read_error<Camera>(R"("camera")"), "struct Camera"));
}

TEST(DesignSceneRecords, IntegerWidthsAndMissingKeysInDeclaredOrder) {
  // The string members common to both selection versions, without braces: each case puts its
  // integers in front and closes the object.
  const std::string base =
      R"("projectId":"p","assetId":"a","representationId":"r","manifestSha256":"m")";
  // 256 is one more than an unsigned byte holds; it must be refused, not wrapped round to 0.
  EXPECT_TRUE(contains(
      read_error<SceneAssetSelectionV2>(R"({"schemaVersion":256,"revision":1,)" + base + "}"),
      "invalid value"));
  // A V2 record with version 7 still reads, so a caller has to compare the version itself.
  EXPECT_EQ(read_error<SceneAssetSelectionV2>(R"({"schemaVersion":7,"revision":0,)" + base + "}"),
            "ok");
  // A negative revision fails here, while boardRevision -3 passes below because that member is a
  // signed 64-bit integer.
  EXPECT_NE(read_error<SceneAssetSelectionV1>(R"({"schemaVersion":1,"revision":-1,)" + base + "}"),
            "ok");
  // A decimal point makes the number a non-integer, even when its value is whole.
  EXPECT_NE(read_error<SceneAssetSelectionV1>(R"({"schemaVersion":1,"revision":1.0,)" + base + "}"),
            "ok");
  EXPECT_EQ(read_error<MediaPrevisSourceRef>(
                R"({"boardId":"b","boardRevision":-3,"generationNodeId":"g"})"),
            "ok");
  EXPECT_TRUE(contains(read_error<MediaPrevisSourceRef>(R"({"boardId":"b","boardRevision":1})"),
                       "missing field `generationNodeId`"));
  // sha256 is absent as well, but the message has to name schemaVersion.
  EXPECT_TRUE(contains(read_error<BoardContextSnapshotRef>(
                           R"({"boardId":"b","generationNodeId":"g","submissionId":"s"})"),
                       "missing field `schemaVersion`"));
  EXPECT_TRUE(contains(read_error<BoardContextSnapshotRef>(
                           R"({"schemaVersion":1,"boardId":"b","generationNodeId":"g",
                               "submissionId":"s","sha256":"x","extra":1})"),
                       "unknown field `extra`"));
  // A repeated key is an error; neither the first nor the last value wins silently.
  EXPECT_TRUE(
      contains(read_error<MediaPrevisSourceRef>(
                   R"({"boardId":"b","boardId":"c","boardRevision":1,"generationNodeId":"g"})"),
               "duplicate field `boardId`"));
  EXPECT_EQ(read_error<workflow::PrevisAssetRef>(R"({"digest":"d","relativePath":"r","kind":""})"),
            "ok");
}

}  // namespace
}  // namespace scene_record_cases
}  // namespace nuvra::domain::design_boards
