#include "domain/teams/team_template.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::teams {
namespace {

TEST(TemplateLanesTest, LanesResolveToTheFirstMemberOfTheirKey) {
  const std::vector<TeamTemplateLaneInput> lanes = {{"draft", std::nullopt, "writer"},
                                                    {"review", "draft", "editor"}};
  // Before any role exists only the shape counts: the key stands where the role id will.
  auto checked = check_template_lanes(lanes);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(*checked, (std::vector<TeamLaneInput>{{"draft", std::nullopt, "writer"},
                                                  {"review", "draft", "editor"}}));
  const std::vector<std::pair<std::string, std::string>> members = {
      {"writer", "role-w"}, {"editor", "role-e"}, {"writer", "role-later"}};
  auto resolved = resolve_template_lanes(lanes, members);
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(boost::json::value(*resolved),
            boost::json::parse(R"([{"stage":"draft","fromStage":null,"toRoleId":"role-w"},)"
                               R"({"stage":"review","fromStage":"draft","toRoleId":"role-e"}])"));
  auto save = build_team_lanes_save_input("team-1", *resolved);
  ASSERT_TRUE(save) << save.error().text();
  EXPECT_EQ(save->team_role_id, "team-1");
  EXPECT_EQ(save->lanes.size(), 2u);
  EXPECT_EQ(save->lanes[1].to_role_id, "role-e");

  const std::vector<TeamTemplateLaneInput> stray = {{"draft", std::nullopt, "writer"},
                                                    {"ship", std::nullopt, " editor"}};
  EXPECT_EQ(resolve_template_lanes(stray, members).error().text(), "team_template_invalid");
  EXPECT_EQ(build_team_lanes_save_input("team-1", boost::json::array{1}).error().text(),
            "team_template_invalid");
  EXPECT_EQ(boost::json::value(template_members_json(members)),
            boost::json::parse(R"([{"key":"writer","roleId":"role-w"},)"
                               R"({"key":"editor","roleId":"role-e"},)"
                               R"({"key":"writer","roleId":"role-later"}])"));
}

}  // namespace
}  // namespace nuvra::domain::teams
