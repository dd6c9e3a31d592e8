// team_template_install as the team gallery calls it on head-less nuvra_desktop: refusals that
// write nothing, an undo that archives what a failed install created, a full install with its
// ledger, lanes and goal, and teams made of an existing resident and from the array form.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// The tests look only at command answers, never at the database. To show that a refusal wrote
// nothing, they compare the set from `agents` before and after it. The static helpers build
// request parts that a test can alter before sending.
class TeamTemplateChannelTest : public testing::DesktopChannelTest {
 protected:
  TeamTemplateChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The key is local to the request: `hostKey` and a lane's `toKey` refer to members by it, while
  // the answer gives each member a real role id. Without a `roleId` added by the caller, the
  // member is created as a new resident.
  static bj::object member(std::string key, std::string name) {
    return bj::object{{"key", std::move(key)}, {"name", std::move(name)}, {"mission", "watch"}};
  }
  static bj::object install(bj::array members, std::string host) {
    return bj::object{{"templateId", "sales-desk_v1"},
                      {"name", "Sales desk"},
                      {"members", std::move(members)},
                      {"hostKey", std::move(host)}};
  }
  // The order of the stages matters, since a lane may only lead forward through it: lead, talk,
  // won.
  static bj::value ledger() {
    return bj::parse(
        R"({"stages":[{"key":"lead","label":"Lead"},{"key":"talk","label":"Talk"},)"
        R"({"key":"won","label":"Won"}],"fields":[{"key":"company","label":"Company"}]})");
  }
  // Role ids of the active personal agents.
  std::set<std::string> agents() {
    // Teams appear in this list beside residents, so a team left behind by a failed install would
    // be noticed too. A set makes the comparison independent of the listing order.
    std::set<std::string> ids;
    const bj::value listed = ok("resident_role_list", bj::object{});
    if (!listed.is_array()) return ids;
    for (const bj::value& item : listed.as_array()) {
      ids.insert(std::string(item.at("roleId").as_string()));
    }
    return ids;
  }
};

TEST_F(TeamTemplateChannelTest, RefusalsWriteNothingAndAFailedInstallIsUndone) {
  start_desktop();
  const std::set<std::string> before = agents();
  const std::string prefix = "invalid args `input` for command `team_template_install`: ";
  // Takes the input by value, so the shared `two` stays as it is for the next case. Calls can be
  // nested, and a key that already exists is replaced.
  auto with = [](bj::object input, std::string_view key, bj::value value) {
    input[key] = std::move(value);
    return input;
  };
  const bj::object two = install({member("a", "Ann"), member("b", "Bo")}, "a");
  struct Case {
    bj::object input;
    std::string error;
  };
  // The first rows break one rule each: a single member, a repeated key, a host who is not a
  // member, a space in the template id, a blank name, a name of 41 characters, two names differing
  // only in case, an unknown cadence. Lanes need a ledger, and a ledger needs a name. A lane
  // handed to the unknown key "zed" has its own error. The last three fail while the input is
  // read: an unknown field, a null where leaving the field out is allowed, and a missing list.
  const Case cases[] = {
      {install({member("a", "Ann")}, "a"), "team_template_invalid"},
      {install({member("a", "Ann"), member("a", "Bo")}, "a"), "team_template_invalid"},
      {install({member("a", "Ann"), member("b", "Bo")}, "c"), "team_template_invalid"},
      {with(two, "templateId", "sales desk"), "team_template_invalid"},
      {with(two, "name", "  "), "team_template_invalid"},
      {install({member("a", "Ann"), member("b", std::string(41, 'n'))}, "a"),
       "team_template_invalid"},
      {install({member("a", "Ann"), member("b", "ANN")}, "a"), "team_template_invalid"},
      {install({with(member("a", "Ann"), "cadence", "weekly"), member("b", "Bo")}, "a"),
       "team_template_invalid"},
      {with(two, "lanes", bj::array{bj::object{{"stage", "talk"}, {"toKey", "b"}}}),
       "team_template_invalid"},
      {with(with(two, "ledger", ledger()), "ledgerName", ""), "team_template_invalid"},
      {with(with(with(two, "ledger", ledger()), "ledgerName", "Deals"), "lanes",
            bj::array{bj::object{{"stage", "talk"}, {"toKey", "zed"}}}),
       "team_lane_receiver_not_member"},
      {with(two, "colour", "teal"),
       prefix + "unknown field `colour`, expected one of `templateId`, `name`, `members`, "
                "`hostKey`, `ledgerName`, `ledger`, `lanes`, `goal`, `timezone`"},
      {with(two, "ledgerName", nullptr), prefix + "invalid type: null, expected a string"},
      {bj::object{{"templateId", "t"}, {"name", "n"}, {"hostKey", "a"}},
       prefix + "missing field `members`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("team_template_install", bj::object{{"input", c.input}}), c.error)
        << bj::serialize(c.input);
  }
  // Checked once after all cases: had any of them created a resident or a team, its id would make
  // the sets differ.
  EXPECT_EQ(agents(), before);

  // Lanes the ledger does not allow leave the team installed, without lanes, and answer the
  // lane save's refusal.
  const std::pair<bj::object, std::string> lane_refusals[] = {
      {bj::object{{"stage", "nope"}, {"toKey", "b"}}, "team_lane_unknown_stage:nope"},
      {bj::object{{"stage", "talk"}, {"fromStage", "won"}, {"toKey", "b"}},
       "team_lane_not_forward"},
  };
  std::size_t installed = 0;
  // The second lane runs from "won" to "talk", which is backward in the ledger's order of lead,
  // talk, won. Unlike the unknown receiver above, which refused the install, these lanes are
  // turned down only once the team exists, so the command succeeds and reports the reason in
  // `lanesError`.
  for (const auto& [lane, error] : lane_refusals) {
    bj::object input =
        with(with(with(two, "ledger", ledger()), "ledgerName", "Deals"), "lanes", bj::array{lane});
    input["name"] = "Desk " + std::to_string(++installed);
    const bj::value team = ok("team_template_install", bj::object{{"input", input}});
    ASSERT_TRUE(team.is_object()) << bj::serialize(lane);
    EXPECT_EQ(team.at("lanesError"), bj::value(error));
    EXPECT_TRUE(team.at("group").at("lanes").as_array().empty());
    EXPECT_TRUE(agents().contains(std::string(team.at("roleId").as_string())));
  }
  // A new baseline, because the two installs above really did add teams and members.
  const std::set<std::string> after_lanes = agents();

  // The first member is created, the second names no resident: the new one is archived again.
  bj::object unknown_member = member("b", "Bo");
  // The order of members matters: Ann comes first and has no role id, so she has been created by
  // the time this one fails. With the bad member first there might be nothing to undo.
  unknown_member["roleId"] = "role-that-does-not-exist";
  EXPECT_EQ(refused("team_template_install",
                    bj::object{{"input", install({member("a", "Ann"), unknown_member}, "a")}}),
            "team_template_member_unavailable");
  EXPECT_EQ(agents(), after_lanes);
}

TEST_F(TeamTemplateChannelTest, InstallsTheTeamWithItsLedgerLanesAndGoal) {
  start_desktop();
  // The host is the second member, so the later checks show that the host is found by key and not
  // taken from the first place.
  bj::object input = install({member("scout", "Scout"), member("closer", "Closer")}, "closer");
  input["ledgerName"] = "Deals";
  input["ledger"] = ledger();
  input["lanes"] = bj::array{bj::object{{"stage", "talk"}, {"toKey", "closer"}}};
  // The goal comes back without its outer spaces, and both `summary` and `missionMd` are filled
  // from it.
  input["goal"] = "  Close ten deals a month  ";
  const bj::value team = ok("team_template_install", bj::object{{"input", input}});
  ASSERT_TRUE(team.is_object()) << bj::serialize(team);
  EXPECT_EQ(team.at("kind"), "group");
  EXPECT_EQ(team.at("lanesError"), nullptr);
  EXPECT_EQ(team.at("summary"), "Close ten deals a month");
  EXPECT_EQ(team.at("missionMd"), "Close ten deals a month");
  const bj::array& members = team.at("members").as_array();
  // The size is asserted before the members are indexed. Their order must be that of the request,
  // and the group's `memberRoleIds` must follow the same order.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].at("key"), "scout");
  EXPECT_EQ(members[1].at("key"), "closer");
  const bj::value closer = members[1].at("roleId");
  const bj::value& group = team.at("group");
  EXPECT_EQ(group.at("hostRoleId"), closer);
  EXPECT_EQ(group.at("memberRoleIds"), (bj::array{members[0].at("roleId"), closer}));
  const bj::array& lanes = group.at("lanes").as_array();
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(lanes[0].at("stage"), "talk");
  EXPECT_EQ(lanes[0].at("toRoleId"), closer);

  const std::string team_id(team.at("roleId").as_string());
  const bj::value snapshot = ok("team_ledger_get", bj::object{{"teamRoleId", team_id}});
  EXPECT_EQ(snapshot.at("ledger").at("name"), "Deals");
  // The stored definition must equal the one sent as a whole, so an added, dropped or altered
  // stage or field would fail here.
  EXPECT_EQ(snapshot.at("ledger").at("definition"), ledger());
  // The lane hands a record that enters "talk" to the closer.
  const bj::value moved =
      ok("team_ledger_upsert",
         bj::object{{"input", bj::object{{"teamRoleId", team_id},
                                         {"stage", "talk"},
                                         {"fields", bj::object{{"company", "Acme"}}}}}});
  // The request named no owner; the owner comes from the lane on "talk". A new record placed
  // straight into that stage counts as entering it.
  EXPECT_EQ(moved.at("record").at("ownerRoleId"), closer) << bj::serialize(moved);
  const std::set<std::string> listed = agents();
  EXPECT_TRUE(listed.contains(team_id));
  EXPECT_TRUE(listed.contains(std::string(closer.as_string())));
}

TEST_F(TeamTemplateChannelTest, AnExistingResidentJoinsAndLanesMayNameTheirFromStage) {
  start_desktop();
  const bj::value existing =
      ok("resident_role_create",
         bj::object{{"input", bj::object{{"name", "Old hand"}, {"mission", "help"}}}});
  const std::string existing_id(existing.at("roleId").as_string());
  bj::object reused = member("old", "ignored");
  // The spaces around the id must be trimmed for the resident to be found. The resident then joins
  // under its own id, and the host key "old" resolves to that id as well.
  reused["roleId"] = "  " + existing_id + "  ";
  const bj::value team =
      ok("team_template_install",
         bj::object{{"input", install({reused, member("new", "Newcomer")}, "old")}});
  ASSERT_TRUE(team.is_object()) << bj::serialize(team);
  EXPECT_EQ(team.at("members").at(0).at("roleId"), existing_id.c_str());
  EXPECT_EQ(team.at("group").at("hostRoleId"), existing_id.c_str());
  EXPECT_EQ(team.at("lanesError"), nullptr);
  // A team installed without a ledger is still a valid target for this command, which answers with
  // a null ledger and no error.
  EXPECT_EQ(ok("team_ledger_get", bj::object{{"teamRoleId", team.at("roleId")}}).at("ledger"),
            nullptr);

  // A team is no resident: it cannot be a member of another template's team.
  bj::object nested = member("t", "ignored");
  // The team's id is a real, listed role, so this is a different case from an unknown id. Xena
  // comes before it in the list, and the unchanged set shows that she does not stay behind.
  nested["roleId"] = team.at("roleId");
  const std::set<std::string> before = agents();
  EXPECT_EQ(refused("team_template_install",
                    bj::object{{"input", install({member("x", "Xena"), nested}, "x")}}),
            "team_template_member_unavailable");
  EXPECT_EQ(agents(), before);

  // The array form may stop before `ledgerName`; a lane with its from-stage.
  bj::array positional{
      "second",
      "Pipeline team",
      bj::array{member("a", "Ann"), member("b", "Bo")},
      "a",
      "Pipeline",
      ledger(),
      bj::array{bj::object{{"stage", "won"}, {"fromStage", "lead"}, {"toKey", "b"}}}};
  // The elements follow the field order of the object form, and the goal and time zone are simply
  // left off the end. The lane from "lead" to "won" passes over "talk": forward does not have to
  // mean the next stage.
  const bj::value other = ok("team_template_install", bj::object{{"input", positional}});
  ASSERT_TRUE(other.is_object()) << bj::serialize(other);
  EXPECT_EQ(other.at("lanesError"), nullptr);
  EXPECT_EQ(other.at("group").at("lanes").at(0).at("fromStage"), "lead");
  // Four elements, ending with the host key, are enough. The lanes then come back as an empty
  // array and not as null.
  bj::array short_form{"third", "Short", bj::array{member("c", "Cy"), member("d", "Di")}, "d"};
  const bj::value third = ok("team_template_install", bj::object{{"input", short_form}});
  ASSERT_TRUE(third.is_object()) << bj::serialize(third);
  EXPECT_EQ(third.at("group").at("lanes"), bj::array{});
}

}  // namespace
}  // namespace nuvra
