// The per-item helpers: word weights, CSV cells, knowledge references, role labels.
#include "domain/shared_helpers/row_text_helpers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/sqlite.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

TEST(RowTextHelpers, WordWeights) {
  // The nine UTF-8 bytes of the fourth word weigh 3 and "caf\xc3\xa9!" weighs 4, so weight counts
  // characters rather than bytes and skips punctuation. A word with nothing to count still weighs
  // 1.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"---", 1},
      {"", 1},
      {"ab12", 4},
      {"\xe4\xbd\xa0\xe5\xa5\xbd\xe5\x90\x97", 3},
      {"caf\xc3\xa9!", 4}};
  for (const auto& [word, weight] : cases) EXPECT_EQ(word_weight(word), weight) << word;
}

TEST(RowTextHelpers, CsvCells) {
  const bj::value row = bj::object{{"q", "say \"hi\", ok"},
                                   {"n", 1.5},
                                   {"z", nullptr},
                                   {"o", bj::object{{"a", 1}}},
                                   {"line", "a\nb"}};
  // Cells follow the requested column order. A missing key and a null both give an empty cell, and
  // a nested object is written as JSON, then quoted because it holds quotes itself.
  EXPECT_EQ(csv_row_cells(row, {"q", "n", "missing", "z", "o", "line"}),
            (std::vector<std::string>{"\"say \"\"hi\"\", ok\"", "1.5", "", "", "\"{\"\"a\"\":1}\"",
                                      "\"a\nb\""}));
  // A row that is not an object still fills its one requested column with an empty cell.
  EXPECT_EQ(csv_row_cells(bj::array{1}, {"a"}), std::vector<std::string>{""});
}

TEST(RowTextHelpers, FirstKnowledgeBaseRef) {
  // The blank entry and the bare prefix yield no id, so the search moves on to the third entry.
  EXPECT_EQ(first_knowledge_base_ref({"  ", "knowledge:", " nuvra:knowledge:kb-1 "}), "kb-1");
  // One prefix is removed, not a run of them.
  EXPECT_EQ(first_knowledge_base_ref({"knowledge:knowledge:kb"}), "knowledge:kb");
  EXPECT_EQ(first_knowledge_base_ref({"nuvra:knowledge: kb"}), " kb");
  // Trimming the whole entry leaves nothing after the prefix, whereas the inner space in " kb"
  // above survives.
  EXPECT_FALSE(first_knowledge_base_ref({"nuvra:knowledge: "}));
  EXPECT_FALSE(first_knowledge_base_ref({}));
}

TEST(RowTextHelpers, RoleLabelsFallBackToTheId) {
  auto db = storage::Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->exec("CREATE TABLE company_roles (id TEXT, title TEXT, config_json TEXT);"
               "INSERT INTO company_roles VALUES ('r1', 'Editor', '{}'), ('r2', NULL, '{}');"));
  // r2 has a NULL title and r3 has no row; both take their id as label.
  EXPECT_EQ(role_title_labels(*db, {"r1", "r2", "r3"}),
            (std::vector<std::pair<std::string, std::string>>{
                {"r1", "Editor"}, {"r2", "r2"}, {"r3", "r3"}}));
  EXPECT_EQ(require_code_component_format_match(false, 30.0).error().text(),
            "render-code-component-format-mismatch");
  EXPECT_EQ(*require_code_component_format_match(true, 29.97), 29.97);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
