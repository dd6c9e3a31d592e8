// Fixed selections that keep their revision, and the scene library's pages with their cursor,
// warnings and availability.
#include "domain/design_boards/scene_selections.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/scene_asset_store.h"
#include "testing/record_cases.h"
#include "utils/hash.h"

namespace nuvra::domain::design_boards {
namespace {

namespace fs = std::filesystem;
using namespace design_boards::testing;

// Runs selections and library pages against revisions committed to a test database and files in a
// project folder. A picture is stored first, wrapped in a representation and then saved, since a
// revision refers to files by digest and path. One fixture test follows a single pinned selection
// through a later save, an archive, wrong fields and a deleted file. The other builds a library
// with damaged and archived entries and walks it by cursor. Damage is done only after the saves
// that need the files.
class SceneSelectionTest : public BoardProjectTest {
 protected:
  // The path is built from the digest of the bytes, so the widths 16 and 24 used below serve to
  // give two separate files, one of which can be removed without touching the other.
  PrevisAssetRef picture(std::uint32_t w) {
    const std::string png = png_of_size(w, 16);
    const std::string d = sha256_hex_of_bytes(png);
    PrevisAssetRef ref{d, "Design/Previs/Assets/" + d + ".png", "background"};
    EXPECT_TRUE(store_previs_asset_file(project_dir_, ref, png));
    return ref;
  }
  SceneRepresentationV1 rep(std::string id, const PrevisAssetRef& ref, std::uint32_t w) {
    SceneRepresentationV1 r;
    r.kind = "image";
    r.id = std::move(id);
    r.label = "View";
    r.resource = ref;
    r.width = w;
    r.height = 16;
    return r;
  }
  // The expected revision is the one the caller believes is current: 0 for a new asset, 1 for the
  // second save. A failed save records a test failure and returns an empty receipt, so the result
  // is not dereferenced.
  SceneAssetSaveReceipt save(std::string asset, std::string op, std::uint32_t expected,
                             std::vector<SceneRepresentationV1> reps) {
    SaveSceneAssetInput in{project_, std::move(asset), std::move(op), expected, "T",
                           "",       std::move(reps),  std::nullopt};
    auto r = commit_scene_asset_revision(db_, project_, project_dir_, in);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : SceneAssetSaveReceipt{};
  }
  // Overwrites the time set by the save, so a test can fix the library order. A failing ASSERT
  // leaves only this helper, not the test that called it.
  void touch(std::string_view asset, std::string_view at) {
    auto s = db_.prepare("UPDATE project_scene_assets SET updated_at=?1 WHERE asset_id=?2");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, at));
    ASSERT_TRUE(s->bind_text(2, asset));
    ASSERT_TRUE(s->run());
  }
};

// Both versions read by the same rules, each under its own name.
TEST(SceneSelectionRecords, ReadByTheSharedRules) {
  using nuvra::testing::expect_record_cases;
  // Key order matters here, because the text written back at the end is compared with this string
  // character by character.
  const std::string good = R"({"schemaVersion":2,"projectId":"p","assetId":"a","revision":1,)"
                           R"("representationId":"r","manifestSha256":"d"})";
  // The record also reads from an array, by position, and then needs all six members. The value
  // 300 is refused because an unsigned byte ends at 255.
  expect_record_cases<SceneAssetSelectionV2>({
      {good, ""},
      {R"([2,"p","a",1,"r","d"])", ""},
      {R"([2,"p","a",1,"r"])",
       "invalid length 5, expected struct SceneAssetSelectionV2 with 6 elements"},
      {R"({"schemaVersion":300})", "invalid value: integer `300`, expected u8"},
      {R"({"schemaVersion":2,"projectId":"p","assetId":"a","revision":1,"representationId":"r",)"
       R"("manifestSha256":"d","note":1})",
       "unknown field `note`, expected one of `schemaVersion`, `projectId`, `assetId`, "
       "`revision`, `representationId`, `manifestSha256`"},
  });
  // The message must carry the version 1 name, showing that the two related types do not share one
  // in their errors.
  expect_record_cases<SceneAssetSelectionV1>({
      {R"([1,"p","a",1,"r"])",
       "invalid length 5, expected struct SceneAssetSelectionV1 with 6 elements"},
  });
  auto v2 = from_json_text<SceneAssetSelectionV2>(good);
  ASSERT_TRUE(v2);
  EXPECT_EQ(to_json_text(*v2), good);
}

TEST_F(SceneSelectionTest, ASelectionKeepsItsRevision) {
  const auto a = picture(16);
  const auto b = picture(24);
  const auto first = save("harbour", "op-1", 0, {rep("front", a, 16), rep("side", b, 24)});
  // Revision 2 points "front" at the other picture and drops "side". Resolving "front" to the
  // first picture therefore proves that revision 1 was read and not the head.
  save("harbour", "op-2", 1, {rep("front", b, 24)});
  SceneAssetSelectionV1 sel{1, project_, "harbour", 1, "front", first.manifest_sha256};
  auto got = resolve_fixed_scene_selection(db_, project_, project_dir_, sel);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->representation.resource, a);
  // The number passed is the head after two saves. The older pinned revision must still resolve
  // once the asset is archived.
  ASSERT_TRUE(archive_scene_asset_revision(db_, project_, "harbour", 2));
  EXPECT_TRUE(resolve_fixed_scene_selection(db_, project_, project_dir_, sel));

  // Each case spoils one field of a working selection. Sixty-four capital letters fail the
  // lowercase hex check before any load, while sixty-four small ones pass it and fail only when
  // compared with the real digest.
  const struct {
    SceneAssetSelectionV1 sel;
    const char* error;
  } cases[] = {
      {{1, project_, "harbour", 1, "front", std::string(64, 'A')}, "Invalid fixed scene selection"},
      {{2, project_, "harbour", 1, "front", first.manifest_sha256},
       "Invalid fixed scene selection"},
      {{1, "other", "harbour", 1, "front", first.manifest_sha256},
       "Scene selection project mismatch"},
      {{1, project_, "harbour", 1, "front", std::string(64, 'a')},
       "Scene selection manifest digest mismatch"},
      {{1, project_, "harbour", 1, "back", first.manifest_sha256},
       "Scene representation unavailable in fixed revision"},
  };
  for (const auto& c : cases) {
    auto r = resolve_fixed_scene_selection(db_, project_, project_dir_, c.sel);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The other representation's file gone: the whole revision is unavailable.
  fs::remove(project_dir_ / b.relative_path);
  // The selected "front" still has its file; only the picture behind "side" is gone.
  EXPECT_FALSE(resolve_fixed_scene_selection(db_, project_, project_dir_, sel));
  EXPECT_FALSE(load_available_scene_revision(db_, project_, project_dir_, "harbour", 1));

  // The digest need not belong to any manifest, since this validation looks only at the form of
  // the fields.
  SceneAssetSelectionV2 spatial{2, project_, "harbour", 1, "front", std::string(64, 'b')};
  EXPECT_TRUE(validate_spatial_scene_selection(spatial));
  spatial.schema_version = 1;
  auto bad = validate_spatial_scene_selection(spatial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid spatial scene selection");
}

TEST_F(SceneSelectionTest, LibraryPagesWithTheirCursorWarningsAndAvailability) {
  const auto a = picture(16);
  const auto b = picture(24);
  for (const char* asset : {"a1", "a2", "a3"})
    save(asset, std::string("op-") + asset, 0, {rep("v", a, 16)});
  save("lost", "op-lost", 0, {rep("v", b, 24)});
  save("edited", "op-edited", 0, {rep("v", a, 16)});
  save("gone", "op-gone", 0, {rep("v", a, 16)});
  // Archived entries are filtered out by the query, so "gone" must appear in neither the items nor
  // the warnings.
  ASSERT_TRUE(archive_scene_asset_revision(db_, project_, "gone", 1));
  // With one shared time the order rests on the ids alone: a1, a2, a3, edited, lost.
  for (const char* asset : {"a1", "a2", "a3", "lost", "edited"}) {
    touch(asset, "2026-01-01T00:00:00+00:00");
  }
  // Only "lost" uses this picture, so its manifest still loads while its resource check fails.
  fs::remove(project_dir_ / b.relative_path);
  // One added space keeps the JSON readable but changes the bytes of the manifest, which has to
  // surface as a warning. The temporary stream closes at the end of the statement, so the change
  // is written before any listing.
  std::ofstream(
      project_dir_ / "Materials" / "Scenes" / "edited" / "revisions" / "1" / "manifest.json",
      std::ios::app)
      << " ";

  // These are the values just outside the accepted range of 1 to 24.
  for (std::uint32_t bad : {0u, 25u}) {
    auto r = list_scene_asset_page(db_, project_, project_dir_, std::nullopt, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Scene page limit must be 1..24");
  }
  // Equal times: ascending ids, so the cursor must carry the tie.
  auto first = list_scene_asset_page(db_, project_, project_dir_, std::nullopt, 3);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->has_more);
  ASSERT_EQ(first->items.size(), 3u);
  EXPECT_EQ(first->items[0].asset_id, "a1");
  EXPECT_EQ(first->items[2].asset_id, "a3");
  EXPECT_EQ(first->items[0].availability, "available");
  EXPECT_TRUE(first->warnings.empty());
  // Two rows remain for a limit of 3: "edited" becomes a warning and "lost" an item marked
  // unavailable.
  auto second = list_scene_asset_page(db_, project_, project_dir_, first->next_cursor, 3);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->has_more);
  EXPECT_FALSE(second->next_cursor);
  ASSERT_EQ(second->warnings.size(), 1u);
  EXPECT_EQ(second->warnings[0].asset_id, "edited");
  EXPECT_EQ(second->warnings[0].message, "Scene manifest unavailable or unsupported");
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].asset_id, "lost");
  EXPECT_EQ(second->items[0].availability, "unavailable");
  // Five live rows fill a limit of 5 exactly. The query asks for six and gets five, so a full page
  // alone must not announce another.
  auto exact = list_scene_asset_page(db_, project_, project_dir_, std::nullopt, 5);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->has_more);
  EXPECT_FALSE(exact->next_cursor);

  // The cases fail at successive checks: a foreign project, four elements instead of three, an
  // object instead of an array, and an asset id with a space under the right project.
  const struct {
    std::string cursor;
    const char* error;
  } cursors[] = {
      {R"(["other","2026","a1"])", "Scene cursor project mismatch"},
      {R"(["a","b","c","d"])", "Invalid scene cursor"},
      {R"({"a":1})", "Invalid scene cursor"},
      {"[\"" + project_ + "\",\"2026\",\"a b\"]", "Invalid scene asset id"},
  };
  for (const auto& c : cursors) {
    auto r = list_scene_asset_page(db_, project_, project_dir_, c.cursor, 3);
    ASSERT_FALSE(r) << c.cursor;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace nuvra::domain::design_boards
