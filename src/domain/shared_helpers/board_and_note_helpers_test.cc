// The scene source guard over board documents.
#include "domain/shared_helpers/board_and_note_helpers.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// The stored board has one scene node, which the guard protects, and one text node, which it
// ignores even though it has a selection too.
TEST(SceneSourceIdentity, OnlyAChangedSelectionOfAKeptSceneNodeFails) {
  const bj::value stored = bj::parse(
      R"({"nodes":[{"id":"s1","type":"scene_asset","data":{"selection":{"scene":1},"x":0}},)"
      R"({"id":"t1","type":"text","data":{"selection":2}}]})");
  struct Case {
    const char* name;
    const char* replacement;
    bool ok;
  };
  // Moving, removing or retyping the scene node passes, since the guard needs the same id and type
  // with another selection. The last three cases fail: a new value, 1 turned into 1.0, which
  // differs in number kind, and a missing selection, which reads as null.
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
    // Every case runs against the same stored document, so the cases do not depend on their order.
    auto got = check_scene_source_identity(stored, bj::parse(c.replacement));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().text(), "Scene source identity is immutable; create a new fixed node");
    }
  }
  // A stored document without nodes passes before the replacement is looked at, so its odd node 1
  // does not matter.
  EXPECT_TRUE(check_scene_source_identity(bj::parse("{}"), bj::parse(R"({"nodes":[1]})")));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
