// The node queries on the small boards where their answers differ.
#include "domain/design_boards/board_node_queries.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// The rows separate the queries: a reference without a kind is an image source yet no image node,
// and an image result without a preview is an image node yet no source.
TEST(BoardNodeQueries, MediaSourceClassification) {
  const struct {
    const char* node;
    bool image_source, video_source, audio_source, image;
  } cases[] = {
      {R"({"type":"reference"})", true, false, false, false},
      {R"({"type":"reference","data":{"kind":"image"}})", true, false, false, true},
      {R"({"type":"reference","data":{"kind":"video"}})", false, true, false, false},
      {R"({"type":"reference","data":{"kind":"audio"}})", false, false, true, false},
      {R"({"type":"result","data":{"mediaKind":"video"}})", false, false, false, false},
      {R"({"type":"result","data":{"mediaKind":"video","previewPath":"a.mp4"}})", false, true,
       false, false},
      {R"({"type":"result","data":{"mediaKind":"image"}})", false, false, false, true},
      {R"({"type":"result","data":{"mediaKind":"image","previewPath":"a.png"}})", true, false,
       false, true},
  };
  for (const auto& c : cases) {
    const bj::value node = bj::parse(c.node);
    const std::string type(node.at("type").as_string());
    EXPECT_EQ(is_image_source_node(node, type), c.image_source) << c.node;
    EXPECT_EQ(is_video_source_node(node, type), c.video_source) << c.node;
    EXPECT_EQ(is_audio_source_node(node, type), c.audio_source) << c.node;
    EXPECT_EQ(is_image_node(node, type), c.image) << c.node;
  }
  // Two blanks are a string but hold no text, so the transcript does not count.
  EXPECT_FALSE(
      has_text_transcript(bj::parse(R"({"data":{"mediaKind":"text","transcript":"  "}})")));
  EXPECT_TRUE(has_text_transcript(bj::parse(R"({"data":{"mediaKind":"text","transcript":"hi"}})")));
  EXPECT_TRUE(is_motion_reference_request(
      bj::parse(R"({"data":{"request":{"mode":"motion-reference"}}})")));
}

TEST(BoardNodeQueries, CyclesAndInputLimits) {
  using Graph = std::map<std::string, std::vector<std::string>>;
  // The shortest cycle: one node feeding itself.
  EXPECT_TRUE(input_graph_has_cycle({"a"}, Graph{{"a", {"a"}}}));
  // A diamond: d is reached through b and again through c, which must not be taken for a cycle.
  EXPECT_FALSE(input_graph_has_cycle({"a", "b", "c", "d"},
                                     Graph{{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}}));
  // Only d is a starting id; the cycle of a, b and c lies outside ids and is reached through the
  // edge from d to a.
  EXPECT_TRUE(
      input_graph_has_cycle({"d"}, Graph{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}}));

  // Each counter goes one over its limit in turn, and the second row holds all three exactly at
  // theirs.
  const struct {
    GenerationInputCounters counters;
    bool over;
  } cases[] = {{{2, 0, 0}, true}, {{1, 4, 4}, false}, {{0, 5, 0}, true}, {{0, 0, 5}, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(generation_inputs_exceed_limits({{"g", c.counters}}), c.over);
  }
}

TEST(BoardNodeQueries, LookupsAndPreviewCandidates) {
  // r3 has no mediaKind, and b1 and w follow the results, so the scan for a result must pass over
  // other types. Only w has a workOrigin, under a type other than "work".
  const bj::array nodes = bj::parse(R"([
    {"id":"r1","type":"result","data":{"mediaKind":"image","previewPath":"1.png","deliveryState":"primary"}},
    {"id":"r2","type":"result","data":{"mediaKind":"image","previewPath":"2.png","deliveryState":"primary"}},
    {"id":"r3","type":"result","data":{"previewPath":"3.png","deliveryState":"primary"}},
    {"id":"b1","type":"brand_kit","data":{}},
    {"id":"w","type":"brief","data":{"workOrigin":{}}}
  ])")
                              .as_array();
  const auto* image = newest_primary_result(nodes, "image");
  ASSERT_NE(image, nullptr);
  // r3 beats r2 because it stands later and its missing mediaKind counts as image. The same gap
  // does not make it a video below.
  EXPECT_EQ(image->at("id"), "r3");
  EXPECT_EQ(newest_primary_result(nodes, "video"), nullptr);
  ASSERT_NE(find_node_by_id(nodes, "r2"), nullptr);
  EXPECT_EQ(find_node_by_id(nodes, "zz"), nullptr);
  EXPECT_TRUE(has_work_nodes(nodes));
  // The number is dropped and the second "a" merges with the first, leaving "a" and "b".
  EXPECT_EQ(string_set_of_array(bj::array{"a", 1, "a", "b"}).size(), 2u);
  // The resolver hands back the id, which shows which node was chosen.
  auto preview = newest_brand_or_product_node(
      nodes, [](const bj::value& node) -> std::optional<bj::value> { return node.at("id"); });
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, "b1");
  // No node is a character_asset, so the resolver is not called and the result is empty although
  // it would accept these nodes.
  EXPECT_FALSE(newest_character_node(
      nodes, [](const bj::value& node) -> std::optional<bj::value> { return node.at("id"); }));
  const bj::array actors = bj::parse(R"([{"id":"hero"}])").as_array();
  EXPECT_TRUE(actors_include_id(&actors, "hero"));
  EXPECT_FALSE(actors_include_id(nullptr, "hero"));
}

}  // namespace
}  // namespace nuvra::domain::design_boards
