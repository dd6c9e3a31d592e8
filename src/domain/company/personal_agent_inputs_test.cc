// The personal agent inputs as their readers take them: object and array forms, unknown keys
// refused with the key list, the one field each array may leave off, nulls, nested
// connections; and the delegation written without an absent locale.
#include "domain/company/personal_agent_inputs.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Gives the error text of a read, or "<read>" when it succeeds, so a case that should be refused
// but is accepted shows up as a plain mismatch. The flag picks the path: straight from text, or
// through a parsed value.
template <class T>
std::string read_error(std::string_view text, bool from_text) {
  if (from_text) {
    auto r = from_json_text<T>(text);
    return r ? "<read>" : r.error().text();
  }
  // The case text itself must be valid JSON here, since only the conversion into T is being
  // tested.
  auto r = from_json_value<T>(json::parse(text).value());
  return r ? "<read>" : r.error().text();
}

// Leaves out color, the group's only optional field. The delegation below leaves out locale in the
// same way.
constexpr const char* kGroup =
    R"({"name":"Team","projectId":"p1","memberRoleIds":["r1","r2"],"hostRoleId":"r1"})";
constexpr const char* kDelegation =
    R"({"projectId":"p","roleId":"r","accountEmail":"a@b.c","threadIds":[],"dailyTime":"08:00",)"
    R"("timezone":"UTC","preference":"concise","gmail":{"instanceId":"i","resourceId":"s",)"
    R"("grantId":"g"},"model":{"instanceId":"i2","resourceId":"s2","grantId":"g2"}})";

TEST(PersonalAgentInputsTest, GroupsAndResidentsReadByTheirRules) {
  auto group = from_json_text<AssistantGroupCreateInput>(kGroup);
  ASSERT_TRUE(group) << group.error().text();
  EXPECT_EQ(group->member_role_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(group->color);
  // An explicit null must read the same as a missing key, so the whole record is compared with the
  // one read without color.
  bj::object with_null = json::parse(kGroup).value().as_object();
  with_null["color"] = nullptr;
  EXPECT_EQ(from_json_value<AssistantGroupCreateInput>(with_null).value(), *group);

  // Array values are taken by position: name, mission, color, a null cadence and timezone. The
  // sixth, sites, is absent and reads as none.
  auto resident = from_json_text<ResidentRoleCreateInput>(R"(["Ada","Watch","teal",null,"UTC"])");
  ASSERT_TRUE(resident) << resident.error().text();
  EXPECT_EQ(resident->color, "teal");
  EXPECT_FALSE(resident->sites);
  auto nulls =
      from_json_text<ResidentRoleCreateInput>(R"({"name":" Ada ","mission":"m","sites":null})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(nulls->name, " Ada ");  // taken as it is
  EXPECT_FALSE(nulls->sites);

  // Color may be missing from an object but not from an array, so four values are too few and six
  // are too many. Only the case read from text reports a position: column 50 is the 1 inside
  // memberRoleIds, counting from 1.
  const struct {
    std::string text;
    bool from_text;
    const char* error;
  } group_cases[] = {
      {R"({"name":"Team","projectId":"p1","memberRoleIds":["r1"],"hostRoleId":"r1",)"
       R"("description":"x"})",
       false,
       "unknown field `description`, expected one of `name`, `projectId`, `memberRoleIds`, "
       "`hostRoleId`, `color`"},
      {R"(["Team","p1",["r1","r2"],"r1"])", false,
       "invalid length 4, expected struct AssistantGroupCreateInput with 5 elements"},
      {R"(["Team","p1",["r1","r2"],"r1",null,null])", false,
       "invalid length 6, expected fewer elements in array"},
      {R"({"name":"Team","projectId":"p1","memberRoleIds":null,"hostRoleId":"r1"})", false,
       "invalid type: null, expected a sequence"},
      {R"({"name":"Team","projectId":"p1","memberRoleIds":[1],"hostRoleId":"r1"})", true,
       "invalid type: integer `1`, expected a string at line 1 column 50"},
      {R"("Team")", false,
       "invalid type: string \"Team\", expected struct AssistantGroupCreateInput"},
  };
  for (const auto& c : group_cases) {
    EXPECT_EQ(read_error<AssistantGroupCreateInput>(c.text, c.from_text), c.error) << c.text;
  }
  // These go through a parsed value, so their errors carry no position. The length message speaks
  // of 6 elements although five are enough, as the array read above shows; four are refused
  // because timezone is missing as well.
  const struct {
    std::string text;
    const char* error;
  } resident_cases[] = {
      {R"({"name":"Ada"})", "missing field `mission`"},
      {R"(["Ada","Watch","teal",null])",
       "invalid length 4, expected struct ResidentRoleCreateInput with 6 elements"},
      {R"({"name":"Ada","mission":"m","colour":"teal"})",
       "unknown field `colour`, expected one of `name`, `mission`, `color`, `cadence`, "
       "`timezone`, `sites`"},
      {R"({"name":"Ada","mission":3})", "invalid type: integer `3`, expected a string"},
      {R"({"name":"Ada","mission":"m","sites":"a.com"})",
       "invalid type: string \"a.com\", expected a sequence"},
  };
  for (const auto& c : resident_cases) {
    EXPECT_EQ(read_error<ResidentRoleCreateInput>(c.text, false), c.error) << c.text;
  }
}

TEST(PersonalAgentInputsTest, DelegationsReadTheirConnectionsAndLeaveOffAnAbsentLocale) {
  auto delegation = from_json_text<PersonalDelegationInput>(kDelegation);
  ASSERT_TRUE(delegation) << delegation.error().text();
  EXPECT_TRUE(delegation->thread_ids.empty());
  EXPECT_EQ(delegation->model.grant_id, "g2");
  // The key itself must be missing, not written as null, and the shorter text must still read back
  // to an equal record.
  const std::string written = to_json_text(*delegation);
  EXPECT_EQ(written.find("locale"), std::string::npos) << written;
  EXPECT_EQ(from_json_text<PersonalDelegationInput>(written).value(), *delegation);
  // Into a free value the keys come sorted.
  EXPECT_EQ(json::write(to_json_value(*delegation)).substr(0, 32),
            R"({"accountEmail":"a@b.c","dailyTi)");
  delegation->locale = "en";
  EXPECT_NE(to_json_text(*delegation).find(R"("locale":"en")"), std::string::npos);

  // Each case below changes one thing in a fresh copy of this valid object, so no change carries
  // over into the next case and the error can only come from that change.
  bj::object base = json::parse(kDelegation).value().as_object();
  auto error_with = [&](auto change) {
    bj::object o = base;
    change(o);
    auto r = from_json_value<PersonalDelegationInput>(o);
    return r ? std::string("<read>") : r.error().text();
  };
  EXPECT_EQ(error_with([](bj::object& o) { o.erase("threadIds"); }), "missing field `threadIds`");
  EXPECT_EQ(error_with([](bj::object& o) { o["threadIds"] = nullptr; }),
            "invalid type: null, expected a sequence");
  // A connection is required, so null is refused here, while a null locale further down reads as
  // none.
  EXPECT_EQ(error_with([](bj::object& o) { o["gmail"] = nullptr; }),
            "invalid type: null, expected struct PersonalDelegationConnection");
  // as_object returns a reference, so the key is removed from the connection inside the copy
  // itself.
  EXPECT_EQ(error_with([](bj::object& o) { o["gmail"].as_object().erase("grantId"); }),
            "missing field `grantId`");
  // The nested connection refuses unknown keys by its own rule, and the error lists its three
  // keys, not those of the delegation.
  EXPECT_EQ(error_with([](bj::object& o) { o["model"].as_object()["scope"] = "x"; }),
            "unknown field `scope`, expected one of `instanceId`, `resourceId`, `grantId`");
  EXPECT_EQ(error_with([](bj::object& o) { o["locale"] = nullptr; }), "<read>");

  // Nine of the ten values are given and only locale is left off. The two connections are in array
  // form as well, each with its three values in order.
  auto nine = from_json_text<PersonalDelegationInput>(
      R"(["p","r","a@b.c",["ab"],"08:00","UTC","standard",["i","s","g"],["i","s","g"]])");
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_FALSE(nine->locale);
  // Six values end at timezone, so preference and both connections are missing, and none of these
  // may be left off.
  EXPECT_EQ(read_error<PersonalDelegationInput>(R"(["p","r","a@b.c",["ab"],"08:00","UTC"])", false),
            "invalid length 6, expected struct PersonalDelegationInput with 10 elements");
}

}  // namespace
}  // namespace nuvra::domain::company
