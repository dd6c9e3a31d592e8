// The frozen scene records read and written: slot tags, and the untagged choice between the
// legacy and the spatial form.
#include "domain/design_boards/frozen_scene_slots.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// Reads and writes scene slots and asset bindings both as JSON text and as parsed values, since
// the two readers must agree on what they accept. Binding texts are joined from kSelection,
// kResource and a slot, so each case differs only in which pieces it holds. The first test settles
// the slot's tag, on which the binding texts of the second depend.
const std::string kSelection =
    R"({"schemaVersion":2,"projectId":"p","assetId":"a","revision":1,"representationId":"r",)"
    R"("manifestSha256":")" +
    std::string(64, 'a') + R"("})";
const std::string kResource =
    R"({"digest":")" + std::string(64, 'b') +
    R"(","relativePath":"Design/Previs/Assets/x.png","kind":"background"})";

TEST(FrozenSceneSlots, SlotsReadAndWriteByTheirTag) {
  // A slot without members writes only its tag; the prop's own member follows the tag in the same
  // object, with no nesting.
  EXPECT_EQ(to_json_text(Slot(BackgroundSlot{})), R"({"kind":"background"})");
  EXPECT_EQ(to_json_text(Slot(PropSlot{"lamp"})), R"({"kind":"prop","propId":"lamp"})");
  EXPECT_EQ(to_json_text(Slot(EnvironmentSlot{})), R"({"kind":"environment"})");
  EXPECT_EQ(bj::serialize(nuvra::to_json_value(Slot(PropSlot{"lamp"}))),
            R"({"kind":"prop","propId":"lamp"})");
  // The tag need not come first. A background slot also lets the stray propId pass and drops it,
  // unlike the records that refuse undeclared keys.
  auto bg = from_json_text<Slot>(R"({"propId":"x","kind":"background"})");
  ASSERT_TRUE(bg) << bg.error().text();
  EXPECT_EQ(*bg, Slot(BackgroundSlot{}));
  auto prop = from_json_value<Slot>(bj::parse(R"({"propId":"lamp","kind":"prop"})"));
  ASSERT_TRUE(prop) << prop.error().text();
  EXPECT_EQ(*prop, Slot(PropSlot{"lamp"}));
  // In turn: a prop without its id, an unknown tag, no tag at all, and a value that is not an
  // object.
  for (const char* bad : {R"({"kind":"prop"})", R"({"kind":"sky"})", R"({"propId":"x"})", "3"}) {
    EXPECT_FALSE(from_json_text<Slot>(bad)) << bad;
    EXPECT_FALSE(from_json_value<Slot>(bj::parse(bad))) << bad;
  }
  auto missing = from_json_text<Slot>(R"({"kind":"prop"})");
  // rfind with start 0 is a prefix test, so anything after the message is left open.
  EXPECT_EQ(missing.error().text().rfind("missing field `propId`", 0), 0u)
      << missing.error().text();
}

TEST(FrozenSceneSlots, ResourceDecidesTheForm) {
  const std::string slot = R"("slot":{"kind":"prop","propId":"lamp"})";
  // Without resource the legacy form lacks a required key, so reading falls through to the spatial
  // form.
  auto spatial =
      from_json_text<FrozenSceneAssetBinding>("{\"selection\":" + kSelection + "," + slot + "}");
  ASSERT_TRUE(spatial) << spatial.error().text();
  ASSERT_TRUE(std::holds_alternative<FrozenSpatialSceneAsset>(*spatial));
  EXPECT_EQ(std::get<FrozenSpatialSceneAsset>(*spatial).selection.asset_id, "a");

  // The pieces stand in declared field order, so writing the value back must reproduce this text
  // exactly, with no key naming the chosen form.
  const std::string legacy_text =
      "{\"selection\":" + kSelection + ",\"resource\":" + kResource + "," + slot + "}";
  auto legacy = from_json_text<FrozenSceneAssetBinding>(legacy_text);
  ASSERT_TRUE(legacy) << legacy.error().text();
  ASSERT_TRUE(std::holds_alternative<FrozenLegacySceneAsset>(*legacy));
  EXPECT_EQ(to_json_text(*legacy), legacy_text);

  const std::string untagged = "data did not match any variant of untagged enum FrozenSceneAsset";
  // Each text fails both forms. With resource 5, for instance, legacy fails on the type and
  // spatial on the undeclared key; the last text lacks the selection that both need.
  const std::string refused[] = {
      "{\"selection\":" + kSelection + ",\"resource\":5," + slot + "}",
      "{\"selection\":" + kSelection + "," + slot + ",\"note\":1}",
      "{\"selection\":" + kSelection + ",\"resource\":" + kResource + "," + slot + ",\"x\":0}",
      "{\"resource\":" + kResource + "," + slot + "}",
  };
  for (const auto& text : refused) {
    auto r = from_json_text<FrozenSceneAssetBinding>(text);
    ASSERT_FALSE(r) << text;
    // The text reader adds a position to the message and the value reader has none to add. Neither
    // says which member was at fault.
    EXPECT_EQ(r.error().text().rfind(untagged + " at line ", 0), 0u) << r.error().text();
    auto v = from_json_value<FrozenSceneAssetBinding>(bj::parse(text));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), untagged);
  }
}

}  // namespace
}  // namespace nuvra::domain::design_boards
