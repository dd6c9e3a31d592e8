// A board's work nodes: only nodes typed exactly "work" that carry a data kind, in document
// order, with their trimmed label and position.
#include "domain/design_boards/board_work_nodes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::design_boards {
namespace {

TEST(BoardWorkNodesTest, WorkNodesInDocumentOrder) {
  const boost::json::array nodes = boost::json::parse(R"([
    {"id":"a","type":"work","data":{"kind":"image","label":"  Hero  "},"position":{"x":3,"y":4.5}},
    {"id":"b","type":"note","data":{"kind":"text"}},
    {"id":"c","type":"work","data":{"label":"no kind"}},
    {"id":"d","type":"Work","data":{"kind":"image"}},
    {"id":"e","type":"work","data":{"kind":7}},
    "not a node",
    {"id":"f","type":"work","data":{"kind":"video"},"position":{"x":"1"}}
  ])").as_array();
  const auto views = collect_board_work_nodes(nodes);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].kind, "image");
  EXPECT_EQ(views[0].label, "Hero");
  EXPECT_EQ(views[0].x, 3.0);
  EXPECT_EQ(views[0].y, 4.5);
  EXPECT_EQ(views[0].node, &nodes[0]);
  EXPECT_EQ(views[1].kind, "video");
  EXPECT_EQ(views[1].label, "");
  EXPECT_EQ(views[1].x, 0.0) << "a position that is not a number reads as 0";
  EXPECT_EQ(views[1].node, &nodes[6]);
}

}  // namespace
}  // namespace nuvra::domain::design_boards
