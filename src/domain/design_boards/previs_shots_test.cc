// The previs shot listing over the boards of a project: which nodes qualify, board order, the
// limit across boards, and boards that cannot be read.
#include "domain/design_boards/previs_shots.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// Builds one board node whose scene sits at data.request.shotPrevis. The id is a JSON value, not a
// string, so a test can pass 7 as well as "f". The flags put one member or none into each list;
// both false gives a scene with nothing in it.
bj::value shot_node(bj::value id, int version = 3, bool actor = true, bool prop = false) {
  bj::object shot{{"version", version},
                  {"actors", actor ? bj::array{bj::object{{"id", "a"}}} : bj::array()},
                  {"props", prop ? bj::array{bj::object{{"id", "p"}}} : bj::array()}};
  return bj::object{{"id", std::move(id)},
                    {"type", "generation"},
                    {"data", bj::object{{"label", "Shot"},
                                        {"request", bj::object{{"capabilityId", "video.generate"},
                                                               {"shotPrevis", shot}}}}}};
}

class PrevisShotsTest : public BoardProjectTest {
 protected:
  // Writes the row straight into the table, so the document can be any text, even broken JSON. An
  // ASSERT failure here leaves this helper alone, and the test body runs on.
  void board(std::string_view id, std::string_view updated_at, const std::string& document,
             bool archived = false) {
    auto s = db_.prepare(
        "INSERT INTO design_boards (id,project_id,schema_version,revision,document_json,"
        "document_sha256,created_at,updated_at,title,archived_at) VALUES "
        "(?1,?2,4,0,?3,'x',?4,?4,'T',?5)");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_text(2, project_));
    ASSERT_TRUE(s->bind_text(3, document));
    ASSERT_TRUE(s->bind_text(4, updated_at));
    ASSERT_TRUE(archived ? s->bind_text(5, "x") : s->bind_null(5));
    ASSERT_TRUE(s->run());
  }
  static std::string nodes(bj::array list) {
    return bj::serialize(bj::object{{"nodes", std::move(list)}});
  }
};

TEST_F(PrevisShotsTest, OnlyVersionThreeScenesWithSomethingInThem) {
  auto empty = list_design_board_previs_shots(project_);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // Boost.JSON keeps 3.0 as a double through serialize and parse, so this node checks that the
  // version has to be stored as an integer.
  bj::value fraction = shot_node("f");
  fraction.at("data").at("request").at("shotPrevis").as_object()["version"] = 3.0;
  bj::value unlabeled = shot_node("u");
  unlabeled.at("data").as_object().erase("label");
  // Two of the six nodes qualify: "prop", with no actors but one prop, and the unlabeled one.
  // Version 2, version 3.0, the empty scene and the numeric id 7 drop out.
  board("b1", "2026-01-01T00:00:00+00:00",
        nodes({shot_node("v2", 2), fraction, shot_node("prop", 3, false, true),
               shot_node("nothing", 3, false, false), shot_node(7), unlabeled}));
  // Dated after b1, so if archived boards were listed this node would come first and the size
  // would be 3.
  board("gone", "2026-03-01T00:00:00+00:00", nodes({shot_node("archived")}), true);
  auto got = list_design_board_previs_shots(project_);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].node_id, "prop");
  // A missing label does not disqualify a node; it comes back as an empty string.
  EXPECT_EQ((*got)[1].label, "");
  // rfind with position 0 matches at the start alone, so this pins the first two keys and their
  // order and leaves the rest free.
  EXPECT_EQ(
      bj::serialize(to_json_value((*got)[0])).rfind(R"({"boardId":"b1","boardTitle":"T",)", 0), 0u);

  auto bad = list_design_board_previs_shots(" ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid Design Board project");
}

TEST_F(PrevisShotsTest, NewestBoardsFirstAndTwoHundredAtMost) {
  bj::array many;
  for (int i = 0; i < 150; ++i) many.push_back(shot_node(bj::value("n" + std::to_string(i))));
  bj::array hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(shot_node(bj::value("o" + std::to_string(i))));
  board("newer", "2026-02-01T00:00:00+00:00", nodes(many));
  // Its date falls between the two filled boards, so the listing has to pass over it to reach
  // "older", without failing and without using up a place.
  board("broken", "2026-01-15T00:00:00+00:00", "{not json");
  board("older", "2026-01-01T00:00:00+00:00", nodes(hundred));
  // Would show up only if the limit were counted per board; the 200 places are used up before it.
  board("oldest", "2025-01-01T00:00:00+00:00", nodes({shot_node("never")}));
  auto got = list_design_board_previs_shots(project_);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front().board_id, "newer");
  // The first board fills indexes 0 to 149, so index 150 is the first node of "older". The
  // remaining 50 places end at o49.
  EXPECT_EQ((*got)[150].node_id, "o0");
  EXPECT_EQ(got->back().node_id, "o49");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
