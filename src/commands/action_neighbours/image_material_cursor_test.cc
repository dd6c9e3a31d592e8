// The image material summaries cursor: its strict text, the page size, the position rule and
// the next cursor of a page.
#include "commands/action_neighbours/image_material_cursor.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::action_neighbours {
namespace {

TEST(ImageMaterialCursor, StrictTextAndThePages) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> texts = {
      {std::nullopt, "first"},
      {"   ", "first"},
      {R"({"updatedAt":"t","id":"a"})", "t|a"},
      {R"(["t","a"])", "t|a"},
      {R"({"updatedAt":"t","id":"a","revision":2})", "Invalid material summary cursor"},
      {R"(["t"])", "Invalid material summary cursor"},
      {R"(["t","a","b"])", "Invalid material summary cursor"},
      {R"({"updatedAt":null,"id":"a"})", "Invalid material summary cursor"},
      {R"({"updatedAt":"t","id":"a"} x)", "Invalid material summary cursor"},
      {R"({"updatedAt":"t","updatedAt":"u","id":"a"})", "Invalid material summary cursor"},
  };
  for (const auto& [text, want] : texts) {
    auto got = read_material_summary_cursor(text);
    const std::string seen =
        !got ? got.error().text() : (*got ? (*got)->updated_at + "|" + (*got)->id : "first");
    EXPECT_EQ(seen, want) << text.value_or("(none)");
  }
  EXPECT_EQ(material_summary_page_size(std::nullopt), 24u);
  EXPECT_EQ(material_summary_page_size(0), 1u);
  EXPECT_EQ(material_summary_page_size(1000), 100u);

  // Two sets changed at the same time come by id; a cursor between them goes on with the second.
  const ImageMaterialSummaryCursor between{"2026-01-02", "b"};
  EXPECT_FALSE(after_material_cursor(between, "2026-01-02", "a"));
  EXPECT_FALSE(after_material_cursor(between, "2026-01-02", "b"));
  EXPECT_TRUE(after_material_cursor(between, "2026-01-02", "c"));
  EXPECT_TRUE(after_material_cursor(between, "2026-01-01", "a"));
  EXPECT_FALSE(after_material_cursor(between, "2026-01-03", "z"));

  const std::vector<ImageMaterialSummaryCursor> rows = {{"3", "a"}, {"2", "b"}, {"1", "c"}};
  auto exact = cut_material_summary_page({rows.begin(), rows.begin() + 2}, 2);
  EXPECT_EQ(exact.rows.size(), 2u);
  EXPECT_FALSE(exact.next_cursor);
  auto more = cut_material_summary_page(rows, 2);
  EXPECT_EQ(more.rows.size(), 2u);
  EXPECT_EQ(more.next_cursor, std::optional<std::string>(R"({"updatedAt":"2","id":"b"})"));
}

class MaterialSummaryListing : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  // A set of project "p" at revision 2 whose summary stands at that revision, and an older
  // summary row of revision 1 that must never be listed.
  void add_set(std::string_view id, std::string_view updated_at, std::string_view project = "p",
               bool archived = false) {
    const std::string sql = fmt::format(
        "INSERT INTO image_material_sets (id, project_id, revision, updated_at, archived_at) "
        "VALUES ('{0}', '{1}', 2, '{2}', {3});"
        "INSERT INTO image_material_set_summaries (set_id, project_id, revision, title, kind, "
        "image_count, updated_at) VALUES ('{0}', '{1}', 2, 'Set {0}', 'product', 3, '{2}');",
        id, project, updated_at, archived ? "'2026-02-01'" : "NULL");
    ASSERT_TRUE(db_.exec(sql)) << sql;
  }

  std::vector<std::string> page(std::optional<std::string>& cursor,
                                std::optional<std::uint32_t> limit) {
    auto listing = list_image_material_summaries(db_, "p", cursor, limit);
    EXPECT_TRUE(listing) << listing.error().text();
    std::vector<std::string> ids;
    if (!listing) return ids;
    for (const auto& row : listing->items) ids.push_back(row.set_id);
    cursor = listing->next_cursor;
    return ids;
  }

  storage::Connection db_;
};

TEST_F(MaterialSummaryListing, PagesGoNewestFirstThenById) {
  add_set("c", "2026-01-03");
  add_set("a", "2026-01-02");
  add_set("b", "2026-01-02");
  add_set("d", "2026-01-01");
  add_set("old", "2026-01-09", "p", true);
  add_set("other", "2026-01-09", "q");
  std::optional<std::string> cursor;
  EXPECT_EQ(page(cursor, 2), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(cursor, std::optional<std::string>(R"({"updatedAt":"2026-01-02","id":"a"})"));
  EXPECT_EQ(page(cursor, 2), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(cursor, std::nullopt);

  cursor.reset();
  EXPECT_EQ(page(cursor, 0), (std::vector<std::string>{"c"}));
  cursor.reset();
  EXPECT_EQ(page(cursor, 1000), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(cursor, std::nullopt);

  auto listing = list_image_material_summaries(db_, "p", std::nullopt, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().text();
  ASSERT_FALSE(listing->items.empty());
  EXPECT_EQ(listing->items[0].title, "Set c");
  EXPECT_EQ(listing->items[0].revision, 2);
  EXPECT_EQ(listing->items[0].image_count, 3);
  EXPECT_EQ(listing->items[0].verification_state, "not_checked");
}

TEST_F(MaterialSummaryListing, ASummaryOfAnotherRevisionIsNotListed) {
  add_set("a", "2026-01-02");
  ASSERT_TRUE(db_.exec("UPDATE image_material_sets SET revision = 3 WHERE id = 'a'"));
  std::optional<std::string> cursor;
  EXPECT_TRUE(page(cursor, std::nullopt).empty());
}

TEST_F(MaterialSummaryListing, ABadCursorIsRefusedUnlessThereIsNoSummaryTable) {
  add_set("a", "2026-01-02");
  const std::optional<std::string> bad = R"({"updatedAt":"t","id":"a","revision":2})";
  auto refused = list_image_material_summaries(db_, "p", bad, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid material summary cursor");

  auto bare = storage::Connection::open(":memory:");
  ASSERT_TRUE(bare);
  auto empty = list_image_material_summaries(*bare, "p", bad, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->next_cursor);
}

}  // namespace
}  // namespace nuvra::commands::action_neighbours
