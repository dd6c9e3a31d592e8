// The library's listings and removal against a real data directory: order and pages, the
// summaries from the index or rebuilt from a manifest, warnings, and a removed set.
#include "domain/image_materials/material_set_listings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "domain/company/company_service.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/material_test_fixture.h"
#include "storage/sqlite.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;

// Saves real sets through the store, so each test starts from the index rows and manifests that a
// normal save leaves behind, then alters them with SQL or on disk.
class MaterialListingsTest : public MaterialProjectTest {
 protected:
  void SetUp() override {
    MaterialProjectTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it must be tested
    // here before the project is used.
    if (HasFatalFailure()) return;
    png_ = picture_beside("listing", "listing.png");
  }
  // Saves a new one-picture set, which starts at revision 1. It returns a value, so it cannot use
  // the ASSERT macros; a failed save is recorded and an empty set comes back.
  ImageMaterialSet make(std::string title, std::string kind = "custom") {
    MaterialSetDraft d;
    d.kind = std::move(kind);
    d.title = std::move(title);
    d.images.push_back(
        {"k", png_.string(), "Front", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto saved = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->set : ImageMaterialSet{};
  }
  // Every set gets the same change time so the id decides the order.
  void same_time() {
    ASSERT_TRUE(db_.exec("UPDATE image_material_sets SET updated_at='2026-01-01T00:00:00+00:00'"));
    ASSERT_TRUE(
        db_.exec("UPDATE image_material_set_summaries SET updated_at='2026-01-01T00:00:00+00:00'"));
  }
  Result<MaterialSummaryList> page(std::optional<std::string> cursor,
                                   std::optional<std::uint32_t> limit) {
    return read_material_summary_page(db_, project_, project_dir_, cursor, limit);
  }

  fs::path png_;
};

TEST_F(MaterialListingsTest, PagesFollowTimeThenIdAndEndWithoutACursor) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(make("Set " + std::to_string(i)).id);
  same_time();
  // With equal times the query falls back to ascending id, so the sorted ids give the expected
  // order whatever order the sets were saved in.
  std::sort(ids.begin(), ids.end());

  // A limit of 0 still gives one item. A limit of 3 fills the page exactly, and as the query finds
  // no fourth row there is no cursor. An oversized limit and no limit both return all three sets.
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t items;
    bool more;
  } cases[] = {
      {0, 1, true}, {2, 2, true}, {3, 3, false}, {1000, 3, false}, {std::nullopt, 3, false}};
  for (const Case& c : cases) {
    auto first = page(std::nullopt, c.limit);
    ASSERT_TRUE(first) << first.error().text();
    // The 99 is only a label in the failure message for the case without a limit.
    EXPECT_EQ(first->items.size(), c.items) << c.limit.value_or(99);
    EXPECT_EQ(first->next_cursor.has_value(), c.more) << c.limit.value_or(99);
  }
  // A cursor of spaces counts as no cursor and gives the first page.
  auto first = page("  ", 2);
  ASSERT_TRUE(first && first->next_cursor);
  EXPECT_EQ(first->items[0].id, ids[0]);
  EXPECT_EQ(first->items[1].id, ids[1]);
  // The cursor holds the second set's time and id, so only the third set remains and the listing
  // ends.
  auto second = page(first->next_cursor, 2);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].id, ids[2]);
  EXPECT_FALSE(second->next_cursor);

  const ImageMaterialSetSummary& item = second->items[0];
  EXPECT_EQ(item.image_count, 1u);
  EXPECT_EQ(item.verification_state, "not_checked");
  ASSERT_TRUE(item.cover);
  // The index stores a bare file name, so finding the images directory of revision 1 as parent
  // shows that the path was made absolute.
  EXPECT_EQ(fs::path(item.cover->path).parent_path(),
            *project_materials_images_dir(project_dir_, item.id, 1));
  EXPECT_EQ(item.role_counts.at("reference"), 1u);
  EXPECT_EQ(item.source_counts.at("imported"), 1u);

  // Text that cannot be read as a cursor fails the call; it does not fall back to the first page.
  auto bad = page("not json", 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid material summary cursor");
}

TEST_F(MaterialListingsTest, SummariesComeFromTheIndexOrTheManifestAndBadRowsFailThePage) {
  // The two kinds take different routes once the anchor flag is NULL, because only a character
  // needs the flag to be known.
  const ImageMaterialSet character = make("Mira", "character");
  const ImageMaterialSet product = make("Shoe", "product");
  // Rows written before the anchor flag: a character is rebuilt from its manifest, a product
  // reads as not locked.
  ASSERT_TRUE(
      db_.exec("UPDATE image_material_set_summaries SET anchor_locked=NULL, "
               "title='From the index'"));
  auto listed = page(std::nullopt, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->items.size(), 2u);
  // The title written into the index marks where each summary came from: the product shows it,
  // while the character still shows "Mira" from its manifest. Both read as not locked, the product
  // because NULL counts as false.
  for (const auto& item : listed->items) {
    EXPECT_EQ(item.title, item.id == character.id ? "Mira" : "From the index") << item.kind;
    EXPECT_FALSE(item.anchor_locked);
  }
  // A missing index row is rebuilt; a changed manifest then lands in the warnings.
  ASSERT_TRUE(db_.exec("DELETE FROM image_material_set_summaries"));
  // One trailing space leaves the JSON just as readable, so the refusal must come from the
  // integrity check and not from parsing.
  std::ofstream(*project_materials_images_dir(project_dir_, product.id, 1) / "manifest.json",
                std::ios::app)
      << " ";
  auto rebuilt = page(std::nullopt, std::nullopt);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  // The character is rebuilt without its index row, and the product's failure costs only its own
  // entry, not the page.
  ASSERT_EQ(rebuilt->items.size(), 1u);
  EXPECT_EQ(rebuilt->items[0].id, character.id);
  ASSERT_EQ(rebuilt->warnings.size(), 1u);
  EXPECT_EQ(rebuilt->warnings[0].set_id, product.id);
  EXPECT_EQ(rebuilt->warnings[0].message, "Material manifest integrity check failed");
  // The full listing loads manifests and does not depend on summary rows, so it reports the same
  // one set and one warning.
  auto sets = list_project_material_sets(db_, project_, project_dir_);
  ASSERT_TRUE(sets) << sets.error().text();
  ASSERT_EQ(sets->sets.size(), 1u);
  ASSERT_EQ(sets->warnings.size(), 1u);
  EXPECT_EQ(sets->warnings[0].message, "Material manifest integrity check failed");

  // Index rows that cannot be right fail the whole page.
  const ImageMaterialSet other = make("Other");
  // Each case spoils one column. The reader stops at the first bad value, checking state, then
  // kind, then cover path, so two faults in one row would hide the later check.
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"UPDATE image_material_set_summaries SET verification_state='verified'",
       "Material summary has an invalid verification state"},
      {"UPDATE image_material_set_summaries SET kind='poster'",
       "Material summary has an invalid kind"},
      {"UPDATE image_material_set_summaries SET cover_json='{\"id\":\"r\",\"path\":\"../x.png\","
       "\"purpose\":\"\"}'",
       "Invalid material summary cover path"},
  };
  for (const Case& c : cases) {
    // Emptying the index first means the save below leaves the only summary row, so the UPDATE
    // without a WHERE touches just that set. The other sets have no rows and go through the
    // rebuild, which cannot fail the page.
    ASSERT_TRUE(db_.exec("DELETE FROM image_material_set_summaries"));
    auto fresh = save_image_material_revision(
        db_, project_, project_dir_,
        [&] {
          MaterialSetDraft d;
          d.id = other.id;
          // Every case saves one more revision of the same set, so the expected number is read
          // from the table: 1 for the first case, then 2, then 3. A fixed number would run into a
          // revision conflict.
          d.expected_revision = count(
              ("SELECT revision FROM image_material_sets WHERE id='" + other.id + "'").c_str());
          d.kind = "custom";
          d.title = "Other";
          d.images.push_back(
              {"k", png_.string(), "", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
          return d;
        }(),
        std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().text();
    ASSERT_TRUE(db_.exec(c.sql));
    // The error must come from the call itself; a warning inside a successful page would not
    // satisfy this.
    auto refused = page(std::nullopt, std::nullopt);
    ASSERT_FALSE(refused) << c.sql;
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

TEST_F(MaterialListingsTest, ARemovedSetLeavesTheListingsAndStillLoadsByNumber) {
  const ImageMaterialSet set = make("Gone");
  const ImageMaterialSet kept = make("Kept");
  // The set is at revision 1, so asking to remove revision 2 is a conflict and leaves it in place
  // for the steps below.
  auto stale = archive_image_material_set(db_, project_, set.id, 2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Material revision conflict; reload before deleting");
  // Empty and blank ids are refused as invalid, while a well-formed id with no set behind it is
  // reported as not found.
  for (const char* id : {"", "   ", "material-none"}) {
    auto refused = archive_image_material_set(db_, project_, id, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), std::string_view(id).starts_with("material")
                                          ? "Material set not found in this project"
                                          : "Material set id is invalid");
  }
  // The id exists, but under another project it gets the same answer as an unknown id.
  auto elsewhere = archive_image_material_set(db_, "project-x", set.id, 1);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "Material set not found in this project");

  auto removed = archive_image_material_set(db_, project_, set.id, 1);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->set_id, set.id);
  EXPECT_EQ(removed->revision, 1u);
  // Removal is not repeatable: the second call with the same id and revision no longer finds the
  // set.
  auto again = archive_image_material_set(db_, project_, set.id, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Material set not found in this project");

  // Both listings must drop the set, as each has its own query with its own archived test.
  auto listed = page(std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].id, kept.id);
  auto sets = list_project_material_sets(db_, project_, project_dir_);
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->sets.size(), 1u);
  EXPECT_EQ(sets->sets[0].id, kept.id);
  // Removal hides the set but keeps its revision, so loading by number still works while asking
  // for the latest does not.
  EXPECT_TRUE(load_image_material_revision(db_, project_, project_dir_, set.id, 1));
  auto latest = load_latest_image_material_revision(db_, project_, project_dir_, set.id);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().text(), "Material set not found in this project");
  MaterialSetDraft next;
  next.id = set.id;
  // This is the set's real last revision, so the refusal below is due to the removal and not to a
  // revision conflict.
  next.expected_revision = 1;
  next.kind = "custom";
  next.title = "Back";
  next.images.push_back(
      {"k", png_.string(), "", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto saved = save_image_material_revision(db_, project_, project_dir_, next, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Material set was removed from the library");
}

TEST(EarliestCaptureTime, TheEarliestParsableTimeWins) {
  // The label travels in the url field, which lets the cases name their winner by a short word.
  auto at = [](std::string id, std::string time) {
    ImageMaterialCaptureSource s;
    s.kind = "web";
    s.url = std::move(id);
    s.captured_at = std::move(time);
    return s;
  };
  // In UTC, "early" and "same" are both 10:00:00.5 on 1 March, "earlier" is a quarter of a second
  // before them, "late" is a day after, and "broken" has no readable time.
  const std::vector<ImageMaterialCaptureSource> items{
      at("late", "2026-03-02T10:00:00Z"), at("broken", "yesterday"),
      at("early", "2026-03-01T10:00:00.5+00:00"), at("same", "2026-03-01T11:00:00.5+01:00"),
      at("earlier", "2026-03-01T10:00:00.25Z")};
  struct Case {
    const char* name;
    std::vector<ImageMaterialCaptureSource> items;
    std::optional<ImageMaterialCaptureSource> start;
    std::optional<std::string> winner;
  };
  // Over the full list "late" is taken first, "early" replaces it, "same" ties and is passed over,
  // and "earlier" wins on the fraction. The other cases change the start or leave nothing to
  // parse. A start reading "never" has no time to compare, so the first parsable item displaces
  // it.
  const std::vector<Case> cases = {
      {"the fraction of a second decides", items, std::nullopt, "earlier"},
      {"equal times keep the one found first",
       {items[2], items[3]}, std::nullopt, "early"},
      {"nothing parses: the start", {items[1]}, at("start", "2027-01-01T00:00:00Z"), "start"},
      {"nothing parses and no start", {items[1]}, std::nullopt, std::nullopt},
      {"an earlier start stays", items, at("start", "2020-01-01T00:00:00Z"), "start"},
      {"a start without a time gives way", items, at("start", "never"), "earlier"},
  };
  for (const Case& c : cases) {
    auto best = earliest_capture_time(c.items, c.start);
    // The url is itself optional, so a result with no winner compares equal to an empty
    // expectation.
    EXPECT_EQ(best ? best->url : std::nullopt, c.winner) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::image_materials
