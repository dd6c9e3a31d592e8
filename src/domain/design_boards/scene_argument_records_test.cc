// The scene asset commands' argument records: unknown keys refused, exact array lengths,
// strict integers, and the save input's cover that may be left out but not null.
#include <gtest/gtest.h>

#include "domain/design_boards/scene_asset_manifest.h"
#include "domain/design_boards/scene_asset_reads.h"
#include "domain/design_boards/scene_representation_import.h"
#include "domain/design_boards/scene_selections.h"
#include "domain/design_boards/spatial_scene_manifest.h"
#include "testing/record_cases.h"

namespace nuvra::domain::design_boards {
namespace {

using ::nuvra::testing::expect_record_cases;

// As long as a SHA-256 digest in hexadecimal, and used for the manifest digest, the resource
// digest and the file name built from it.
const std::string kSha(64, 'a');

TEST(SceneArgumentRecords, SelectionsRefuseUnknownKeysAndWrongLengths) {
  // The closing brace is the last character, so a row below can cut it off with substr and append
  // one more field to a record that is otherwise valid.
  const std::string good = R"({"schemaVersion":1,"projectId":"p","assetId":"a","revision":3,)"
                           R"("representationId":"r","manifestSha256":")" +
                           kSha + "\"}";
  // A record reads from an object or from an array in declared field order. The second row passes
  // with version 2 and digest "ABC", so reading checks types and shape, not what the values mean.
  // 256 is one past the largest u8, and neither 3.0 nor "3" is taken for an integer.
  expect_record_cases<SceneAssetSelectionV1>({
      {good, ""},
      {R"([2,"p","a",3,"r","ABC"])", ""},
      {good.substr(0, good.size() - 1) + R"(,"label":"x"})",
       "unknown field `label`, expected one of `schemaVersion`, `projectId`, `assetId`, "
       "`revision`, `representationId`, `manifestSha256`"},
      {R"([1,"p","a",3,"r"])",
       "invalid length 5, expected struct SceneAssetSelectionV1 with 6 elements"},
      {R"([1,"p","a",3,"r","x","y"])", "invalid length 7, expected fewer elements in array",
       "trailing characters"},
      {R"([256,"p","a",3,"r","x"])", "invalid value: integer `256`, expected u8"},
      {R"([-1,"p","a",3,"r","x"])", "invalid value: integer `-1`, expected u8"},
      {R"([1,"p","a",3.0,"r","x"])", "invalid type: floating point `3.0`, expected u32"},
      {R"([1,"p","a","3","r","x"])", "invalid type: string \"3\", expected u32"},
      {R"([1,null,"a",3,"r","x"])", "invalid type: null, expected a string"},
      {R"("selection")",
       "invalid type: string \"selection\", expected struct SceneAssetSelectionV1"},
  });
}

TEST(SceneArgumentRecords, EntriesAndResourcesHoldTheirShapes) {
  // The array form nests: a record of two vectors can be an array of two arrays. With two fields
  // the message for an unknown key joins them with "or"; from three fields on it reads "expected
  // one of", as in the cases further down.
  expect_record_cases<SceneSpatialEntryV2>({
      {R"({"position":[1,2,3],"target":[0.5,0,-1]})", ""},
      {R"([[1,2,3],[4,5,6]])", ""},
      {R"({"position":[1,2],"target":[0,0,0]})", "invalid length 2, expected an array of length 3"},
      {R"({"position":[1,2,3,4],"target":[0,0,0]})",
       "invalid length 4, expected fewer elements in array", "trailing characters"},
      {R"({"position":[1,2,3],"target":[0,0,0],"up":[0,1,0]})",
       "unknown field `up`, expected `position` or `target`"},
  });
  // The rows above check acceptance and messages; this reads the values back and shows that JSON
  // integers land in double elements.
  auto entry = from_json_text<SceneSpatialEntryV2>(R"({"position":[1,2,3],"target":[0,0,0]})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->position, (std::array<double, 3>{1.0, 2.0, 3.0}));
  // bytes is unsigned, so a negative number is refused while reading.
  expect_record_cases<SceneSpatialResourceV2>({
      {R"({"digest":"d","relativePath":"p","format":"glb","bytes":7})", ""},
      {R"({"digest":"d","relativePath":"p","format":"glb","bytes":-7})",
       "invalid value: integer `-7`, expected u64"},
      {R"({"digest":"d","relativePath":"p","format":"glb","bytes":7,"mime":"x"})",
       "unknown field `mime`, expected one of `digest`, `relativePath`, `format`, `bytes`"},
  });
  // Four numbers for the rotation and three for the others are accepted; nothing here looks at the
  // length of the rotation.
  expect_record_cases<SceneSpatialTransformV2>({
      {R"({"position":[0,0,0],"rotation":[1,0,0,0],"scale":[1,1,1]})", ""},
      {R"({"position":[0,0,0],"rotation":[1,0,0,0],"scale":[1,1,1],"skew":[0,0,0]})",
       "unknown field `skew`, expected one of `position`, `rotation`, `scale`"},
  });
}

TEST(SceneArgumentRecords, ImportAndSaveInputsReadTheirOptionalFields) {
  // Left without its closing brace so that each case can append optional fields and close the
  // object itself.
  const std::string import_head =
      R"({"projectId":"p","sourcePath":"/a.png","id":"i","label":"L","kind":"image")";
  // The two optional fields may be left out or null in the object form. The array form has no
  // names to tell what is missing, so it needs all seven elements, with null holding a place.
  // Unlike the selections, this record lets an unknown key such as "scale" pass.
  expect_record_cases<ImportSceneRepresentationInput>({
      {import_head + "}", ""},
      {import_head + R"(,"metersPerUnit":null,"coordinateFrame":null})", ""},
      {import_head + R"(,"metersPerUnit":1})", ""},
      {R"(["p","/a.png","i","L","image",null,null])", ""},
      {R"(["p","/a.png","i","L","image"])",
       "invalid length 5, expected struct ImportSceneRepresentationInput with 7 elements"},
      {import_head + R"(,"scale":2})", ""},
  });
  auto scaled =
      from_json_text<ImportSceneRepresentationInput>(import_head + R"(,"metersPerUnit":1})");
  ASSERT_TRUE(scaled);
  // The integer 1 in the text arrives as the double 1.0.
  EXPECT_EQ(scaled->meters_per_unit, 1.0);

  // One complete image representation, shared by the object and the array cases so that they
  // differ in the cover alone.
  const std::string rep = R"({"kind":"image","id":"r","label":"R","resource":{"digest":")" + kSha +
                          R"(","relativePath":"Design/Previs/Assets/)" + kSha +
                          R"(.png","kind":"background"},"width":4,"height":4})";
  // Ends after a comma: each case has to add "representations" and the closing brace.
  const std::string save_head = R"({"projectId":"p","assetId":"a","operationId":"o",)"
                                R"("expectedRevision":0,"title":"T","description":"",)";
  auto save =
      from_json_text<SaveSceneAssetInput>(save_head + R"("representations":[)" + rep + "]}");
  ASSERT_TRUE(save) << save.error().text();
  EXPECT_FALSE(save->cover_representation_id);
  // The cover is the last field, so the array form may stop after seven elements and means the
  // same as an object without it.
  auto seven = from_json_text<SaveSceneAssetInput>(R"(["p","a","o",0,"T","",[)" + rep + "]]");
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_FALSE(seven->cover_representation_id);
  auto eight =
      from_json_text<SaveSceneAssetInput>(R"(["p","a","o",0,"T","",[)" + rep + R"(],"r"])");
  ASSERT_TRUE(eight) << eight.error().text();
  EXPECT_EQ(eight->cover_representation_id, "r");
  // An explicit null is read as well, here and as the eighth array element below, and leaves the
  // cover unset.
  auto null_cover = from_json_text<SaveSceneAssetInput>(save_head + R"("representations":[)" + rep +
                                                        R"(],"coverRepresentationId":null})");
  ASSERT_TRUE(null_cover) << null_cover.error().text();
  auto null_eighth =
      from_json_text<SaveSceneAssetInput>(R"(["p","a","o",0,"T","",[)" + rep + "],null]");
  ASSERT_TRUE(null_eighth) << null_eighth.error().text();
  EXPECT_FALSE(null_eighth->cover_representation_id);
  // A null cover and one left out give the same request text, so the two spellings count as one
  // request.
  EXPECT_EQ(scene_request_text(*null_cover), scene_request_text(*save));
  // In turn: a null list, a representation with nothing but id and label, an array that stops
  // before the representations, and an unknown key.
  for (const std::string& refused : {save_head + R"("representations":null})",
                                     save_head + R"("representations":[{"id":"r","label":"R"}]})",
                                     std::string(R"(["p","a","o",0,"T",""])"),
                                     save_head + R"("representations":[],"note":"x"})"}) {
    EXPECT_FALSE(from_json_text<SaveSceneAssetInput>(refused)) << refused;
    // The same input also goes through the parsed value, because text and value have separate
    // entry points and both must refuse it. The ASSERT makes sure that the text is valid JSON, so
    // the refusal comes from the record.
    auto value = ::nuvra::json::parse(refused);
    ASSERT_TRUE(value);
    EXPECT_FALSE(from_json_value<SaveSceneAssetInput>(*value)) << refused;
  }
}

TEST(SceneArgumentRecords, AnswersAreWrittenInDeclaredOrder) {
  // RawJson goes out as it stands, as a nested object and not as a quoted string.
  SceneAssetRevision revision{RawJson{R"({"schemaVersion":2})"}, kSha};
  EXPECT_EQ(to_json_text(revision),
            R"({"manifest":{"schemaVersion":2},"manifestSha256":")" + kSha + "\"}");
  // With one field set, the rest shows the defaults: empty strings and lists are written out, and
  // a missing cursor appears as null instead of being dropped.
  SceneAssetListPage page;
  page.project_name = "Default Workspace";
  EXPECT_EQ(to_json_text(page),
            R"({"projectId":"","projectName":"Default Workspace","items":[],"warnings":[],)"
            R"("hasMore":false,"nextCursor":null})");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
