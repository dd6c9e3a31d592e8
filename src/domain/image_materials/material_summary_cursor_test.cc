// The image material summaries cursor: its strict text, the page size, the position rule and
// the next cursor of a page.
#include "domain/image_materials/material_summary_cursor.h"

#include <gtest/gtest.h>

namespace nuvra::domain::image_materials {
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

}  // namespace
}  // namespace nuvra::domain::image_materials
