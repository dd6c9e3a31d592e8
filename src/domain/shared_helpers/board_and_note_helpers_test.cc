// The scene source guard over board documents and the note facet value lists.
#include "domain/shared_helpers/board_and_note_helpers.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

TEST(SceneSourceIdentity, OnlyAChangedSelectionOfAKeptSceneNodeFails) {
  const bj::value stored = bj::parse(
      R"({"nodes":[{"id":"s1","type":"scene_asset","data":{"selection":{"scene":1},"x":0}},)"
      R"({"id":"t1","type":"text","data":{"selection":2}}]})");
  struct Case {
    const char* name;
    const char* replacement;
    bool ok;
  };
  const Case cases[] = {
      {"moved",
       R"({"nodes":[{"id":"s1","type":"scene_asset","data":{"selection":{"scene":1},"x":9}}]})",
       true},
      {"removed", R"({"nodes":[]})", true},
      {"retyped", R"({"nodes":[{"id":"s1","type":"image","data":{"selection":5}}]})", true},
      {"other node changed", R"({"nodes":[{"id":"t1","type":"text","data":{"selection":3}}]})",
       true},
      {"new scene node", R"({"nodes":[{"id":"s2","type":"scene_asset","data":{"selection":7}}]})",
       true},
      {"no nodes list", R"({"nodes":5})", true},
      {"selection changed",
       R"({"nodes":[{"id":"s1","type":"scene_asset","data":{"selection":{"scene":2}}}]})", false},
      {"integer became float",
       R"({"nodes":[{"id":"s1","type":"scene_asset","data":{"selection":{"scene":1.0}}}]})", false},
      {"selection gone", R"({"nodes":[{"id":"s1","type":"scene_asset","data":{}}]})", false},
  };
  for (const Case& c : cases) {
    auto got = check_scene_source_identity(stored, bj::parse(c.replacement));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().text(), "Scene source identity is immutable; create a new fixed node");
    }
  }
  EXPECT_TRUE(check_scene_source_identity(bj::parse("{}"), bj::parse(R"({"nodes":[1]})")));
}

TEST(NoteFacetValues, DistinctTextsInQueryOrderAndOneMessageForEveryFailure) {
  nuvra::testing::TempDir dir;
  auto db = storage::Connection::open(dir.path() / "notes.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec(
      "CREATE TABLE nuvra_notes (project_id TEXT, source_kind TEXT NOT NULL);"
      "INSERT INTO nuvra_notes VALUES ('p2','web'),(NULL,'chat'),('p1','web'),('p2','file');"));
  EXPECT_EQ(*read_note_facet_values(
                *db,
                "SELECT DISTINCT project_id FROM nuvra_notes WHERE project_id IS NOT NULL "
                "ORDER BY 1"),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(*read_note_facet_values(*db, "SELECT DISTINCT source_kind FROM nuvra_notes ORDER BY 1"),
            (std::vector<std::string>{"chat", "file", "web"}));
  for (const char* bad : {"SELECT project_id FROM nuvra_notes WHERE project_id = ?",
                          "SELECT nothing FROM nowhere", "SELECT project_id FROM nuvra_notes"}) {
    auto got = read_note_facet_values(*db, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().text().starts_with("读取 Nuvra Note 分类失败: ")) << bad;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
