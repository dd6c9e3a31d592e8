// The previs answers as the interface receives them: keys in declared order, every key written,
// empty lists as arrays, free values copied in place.
#include <gtest/gtest.h>

#include <limits>

#include "domain/design_boards/previs_asset_import.h"
#include "domain/design_boards/previs_asset_listing.h"
#include "domain/design_boards/previs_poses.h"
#include "domain/design_boards/previs_presets.h"
#include "domain/design_boards/previs_shots.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// Pins the exact JSON text of the previs records, so a renamed, reordered or dropped key fails a
// comparison instead of reaching the interface. Each test builds records by hand, writes them with
// to_json_text and compares whole strings, apart from one check on a text's ending. The presets
// are also read back, since their stored form and their answer form differ.
TEST(PrevisAnswerRecords, ListingAndShotsWriteInDeclaredOrder) {
  struct Case {
    PrevisProjectAssetEntry entry;
    std::string text;
  };
  // Both cases share this reference, so their texts differ only in the fields under test.
  const PrevisAssetRef model{"d1", "Design/Previs/Assets/d1.glb", "model"};
  // The second case holds the empty values: an unset time must come out as null and an empty name
  // list as [], with neither key left out.
  const std::vector<Case> cases = {
      {{model, 5, "2026-01-02T03:04:05Z", {"Ana", "Ben"}, 3},
       R"({"reference":{"digest":"d1","relativePath":"Design/Previs/Assets/d1.glb",)"
       R"("kind":"model"},"bytes":5,"modifiedAt":"2026-01-02T03:04:05Z","names":["Ana","Ben"],)"
       R"("uses":3})"},
      {{model, 0, std::nullopt, {}, 0},
       R"({"reference":{"digest":"d1","relativePath":"Design/Previs/Assets/d1.glb",)"
       R"("kind":"model"},"bytes":0,"modifiedAt":null,"names":[],"uses":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_text(c.entry), c.text);
  EXPECT_EQ(to_json_text(std::vector<PrevisProjectAssetEntry>{}), "[]");

  // The scene is a free JSON value, so a null one is written as null under its key.
  DesignBoardPrevisShot shot{"b", "Board", "2026-01-01", "n1", "Wide", bj::value(nullptr)};
  EXPECT_EQ(to_json_text(std::vector<DesignBoardPrevisShot>{shot}),
            R"([{"boardId":"b","boardTitle":"Board","boardUpdatedAt":"2026-01-01",)"
            R"("nodeId":"n1","label":"Wide","scene":null}])");
}

TEST(PrevisAnswerRecords, PosesPresetsAndImportsWriteEveryKey) {
  PrevisSavedPose pose{1, "p", "Crouch", "2026-01-01", bj::value(nullptr)};
  EXPECT_EQ(to_json_text(std::vector<PrevisSavedPose>{pose}),
            R"([{"schemaVersion":1,"id":"p","name":"Crouch","createdAt":"2026-01-01",)"
            R"("pose":null}])");

  // schemaVersion, revision and archived are not set here, so the expected text also pins their
  // defaults of 1, 1 and false.
  PrevisPreset bare;
  bare.id = "x";
  bare.name = "Wide";
  bare.created_at = bare.updated_at = "t";
  bare.scene = bj::object{{"revision", 1}};
  const std::string head =
      R"({"schemaVersion":1,"id":"x","name":"Wide","revision":1,"createdAt":"t",)"
      R"("updatedAt":"t","archived":false,"scene":{"revision":1},)";
  // The stored form leaves an empty list of dependencies out; the answer writes all nine keys.
  const std::string stored_text = head.substr(0, head.size() - 1) + "}";
  // head ends in a comma: the stored text cuts it off before closing the object, while this one
  // carries on with the last key.
  const std::string bare_text = head + R"("dependencies":[]})";
  EXPECT_EQ(to_json_text(bare), stored_text);
  EXPECT_EQ(to_json_text(previs_preset_answer(bare)), bare_text);
  // A missing key and an empty array must both read back as no dependencies.
  for (const std::string& text : {stored_text, bare_text}) {
    auto read = from_json_text<PrevisPreset>(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(read->dependencies.empty());
  }

  PrevisPreset with = bare;
  with.dependencies = {PrevisAssetRef{"d", "Design/Previs/Assets/d.png", "background"}};
  const std::string with_text =
      head + R"("dependencies":[{"digest":"d","relativePath":"Design/Previs/Assets/d.png",)"
             R"("kind":"background"}]})";
  // With one dependency present, the stored form and the answer form are the same text.
  EXPECT_EQ(to_json_text(with), with_text);
  EXPECT_EQ(to_json_text(previs_preset_answer(with)), with_text);
  // The list must use the answer form for its members too, so bare appears here with its empty
  // dependencies array.
  PrevisPresetList list{{bare, with}, 0};
  EXPECT_EQ(to_json_text(previs_preset_list_answer(list)),
            R"({"presets":[)" + bare_text + "," + with_text + R"(],"unreadableCount":0})");
  EXPECT_EQ(to_json_text(previs_preset_list_answer(PrevisPresetList{{}, 2})),
            R"({"presets":[],"unreadableCount":2})");

  // Only four members are given; rigStatus and the zero limits come from the defaults.
  PrevisAssetImportResult imported{"d", "Design/Previs/Assets/d.glb", "model", "a1"};
  EXPECT_EQ(to_json_text(imported),
            R"({"digest":"d","relativePath":"Design/Previs/Assets/d.glb","kind":"model",)"
            R"("assetId":"a1","rigStatus":"display_only","limits":{"bytes":0,"triangles":0,)"
            R"("joints":0,"decodedBytes":0}})");
  // The largest 64-bit unsigned value must keep all its digits, which a signed or floating-point
  // conversion would lose.
  imported.limits = {18446744073709551615u, 12, 3, 4096};
  EXPECT_TRUE(to_json_text(imported).ends_with(
      R"("limits":{"bytes":18446744073709551615,"triangles":12,"joints":3,"decodedBytes":4096}})"));
  EXPECT_EQ(to_json_text(PrevisAssetPayload{"AAE=", "model/gltf-binary"}),
            R"({"base64":"AAE=","mime":"model/gltf-binary"})");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
