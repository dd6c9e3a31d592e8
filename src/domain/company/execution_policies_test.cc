// Execution policies and agent assignments on a real app.db: writes read back, lenient JSON
// columns, list filters and limits, status words that do not archive, detaching a policy,
// foreign keys and unknown ids; and the records' JSON forms.
#include "domain/company/execution_policies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"
#include "utils/json_writer.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Turns success and failure alike into text, so one table can hold calls with different result
// types and compare them all as strings.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "<ok>" : r.error().text();
}

// Gives each test a company with two roles, because policies and assignments refer to those rows
// by foreign key. The input builders fill in valid values, and a test changes only the part it is
// about.
class ExecutionPoliciesTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the lines below use the tenant_ it provides.
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    // The order matters to the tests: roles_[0] is the writer and roles_[1] the editor.
    for (const char* slug : {"writer", "editor"}) {
      NewCompanyRole role{.tenant_id = tenant_.tenant_id,
                          .company_id = company_,
                          .slug = slug,
                          .title = slug,
                          .headcount_mode = "single",
                          .status = "active",
                          .created_by = tenant_.owner_user_id,
                          .updated_by = tenant_.owner_user_id};
      auto made = create_company_role(*c, role);
      ASSERT_TRUE(made) << made.error().text();
      roles_.push_back(made->id);
    }
  }
  // value() throws when the database does not open, which ends the test at that point instead of
  // going on without a connection.
  storage::Connection db() { return std::move(storage::open_app_database().value()); }
  // Only the tool policy is set, so the other three JSON parts show what the input's defaults
  // store.
  CreateExecutionPolicyInput policy_input(std::string role, std::string name) {
    return {.tenant_id = tenant_.tenant_id,
            .company_id = company_,
            .company_role_id = std::move(role),
            .policy_name = std::move(name),
            .status = "active",
            .created_by = tenant_.owner_user_id,
            .updated_by = tenant_.owner_user_id,
            .tool_policy = bj::object{{"allow", bj::array{"web"}}}};
  }
  // The role is roles_[0] in every assignment made here, which lets a filter on roles_[1] stand
  // for a role without assignments.
  CreateAgentAssignmentInput assignment_input(std::optional<std::string> policy) {
    return {.tenant_id = tenant_.tenant_id,
            .company_id = company_,
            .company_role_id = roles_[0],
            .assignment_kind = "workflow",
            .target_ref = "wf-1",
            .target_name = "Weekly",
            .status = "active",
            .created_by = tenant_.owner_user_id,
            .updated_by = tenant_.owner_user_id,
            .policy_id = std::move(policy),
            .config = bj::object{{"cadence", "weekly"}}};
  }
  std::string company_;
  std::vector<std::string> roles_;
};

TEST_F(ExecutionPoliciesTest, PoliciesReadBackAndChangeContentButNotRoleOrStatus) {
  auto c = db();
  auto made = create_execution_policy(c, policy_input(roles_[0], "Default"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->tool_policy_json, (bj::object{{"allow", bj::array{"web"}}}));
  EXPECT_EQ(made->context_policy_json, bj::object());
  EXPECT_EQ(made->created_at, made->updated_at);
  // Moves the clock on, so that the update gets a time different from the one of the create.
  advance(std::chrono::seconds(2));
  // Context, tool and delegation policy are left out on purpose: the stored {"allow":["web"]} must
  // turn into {}, which shows that the update replaces and does not merge.
  auto changed =
      update_execution_policy_content(c, {.id = made->id,
                                          .policy_name = "Careful",
                                          .updated_by = tenant_.owner_user_id,
                                          .execution_profile = bj::object{{"model", "m"}}});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->policy_name, "Careful");
  EXPECT_EQ(changed->tool_policy_json, bj::object());
  EXPECT_EQ(changed->execution_profile_json, (bj::object{{"model", "m"}}));
  EXPECT_EQ(changed->company_role_id, roles_[0]);
  EXPECT_EQ(changed->status, "active");
  EXPECT_NE(changed->updated_at, made->updated_at);
  EXPECT_EQ(changed->created_at, made->created_at);

  // Unreadable JSON text reads as {}; the other columns stay as they are.
  exec(
      fmt::format("UPDATE execution_policies SET tool_policy_json = '{{\"allow\":' , "
                  "context_policy_json = '[1]' WHERE id = '{}'",
                  made->id));
  // The tool policy text was cut off after its colon and reads as {}. The context policy is valid
  // JSON of another kind and comes back as the array [1], so only text that fails to parse is
  // replaced.
  auto read = get_execution_policy(c, made->id);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->tool_policy_json, bj::object());
  EXPECT_EQ(read->context_policy_json, (bj::array{1}));
  EXPECT_EQ(read->execution_profile_json, (bj::object{{"model", "m"}}));
}

TEST_F(ExecutionPoliciesTest, UnknownIdsAndBrokenReferencesFailWithTheTableTexts) {
  auto c = db();
  // The calls run while this array is being built, in the order listed, and the loop below only
  // compares texts. The last two cases have valid inputs except for one unknown reference each.
  const struct {
    std::string got;
    const char* error;
  } cases[] = {
      {outcome(get_execution_policy(c, "nope")),
       "Failed to read execution policy: Query returned no rows"},
      {outcome(update_execution_policy_status(c, "nope", "paused", tenant_.owner_user_id)),
       "Failed to read execution policy: Query returned no rows"},
      {outcome(update_agent_assignment_status(c, "nope", "paused", tenant_.owner_user_id)),
       "Failed to read agent assignment: Query returned no rows"},
      {outcome(
           update_agent_assignment_content(c, {.id = "nope", .updated_by = tenant_.owner_user_id})),
       "Failed to read agent assignment: Query returned no rows"},
      {outcome(create_agent_assignment(c, assignment_input("no-such-policy"))),
       "Failed to create agent assignment: FOREIGN KEY constraint failed"},
      {outcome(create_execution_policy(c, policy_input("no-such-role", "x"))),
       "Failed to create execution policy: FOREIGN KEY constraint failed"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.got, k.error);
  }
  // The refused assignment must not have left a row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_assignments"), "0");
}

TEST_F(ExecutionPoliciesTest, AssignmentsListByFiltersAndKeepArchivedStatusInTheList) {
  auto c = db();
  auto policy = create_execution_policy(c, policy_input(roles_[0], "P"));
  ASSERT_TRUE(policy);
  // Filled in creation order, so newest first means ids[2], ids[1], ids[0].
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Gives the assignments different creation times; with equal ones the newest-first order would
    // not be settled by time.
    advance(std::chrono::seconds(1));
    // Only the first assignment gets the policy, so the policy filter must return ids[0] alone.
    auto a = create_agent_assignment(
        c, assignment_input(i == 0 ? std::optional(policy->id) : std::nullopt));
    ASSERT_TRUE(a) << a.error().text();
    ids.push_back(a->id);
  }
  // Returns just the ids in list order. A failed read is reported here and gives an empty vector.
  auto list = [&](AgentAssignmentListQuery q) {
    std::vector<std::string> out;
    auto listed = list_agent_assignments(c, tenant_.tenant_id, q);
    EXPECT_TRUE(listed) << listed.error().text();
    if (listed) {
      for (const auto& a : *listed) out.push_back(a.id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list({}), (V{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(list({.policy_id = policy->id}), (V{ids[0]}));
  // A filter of spaces counts as no filter, so all three rows come back rather than none.
  EXPECT_EQ(list({.policy_id = "  "}), (V{ids[2], ids[1], ids[0]}));
  // A limit of 0 is raised to 1 and yields only the newest row.
  EXPECT_EQ(list({.limit = 0}), (V{ids[2]}));
  EXPECT_EQ(list({.limit = 2}), (V{ids[2], ids[1]}));
  EXPECT_EQ(list({.company_role_id = roles_[1]}), V{});

  advance(std::chrono::seconds(1));
  auto archived = update_agent_assignment_status(c, ids[1], "archived", tenant_.owner_user_id);
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->status, "archived");
  // The status word alone changes. The missing archive time is what keeps the row in the list read
  // next.
  EXPECT_FALSE(archived->archived_at);
  EXPECT_EQ(list({.status = "archived"}), (V{ids[1]}));

  // A content change without a policy detaches it.
  auto detached = update_agent_assignment_content(c, {.id = ids[0],
                                                      .assignment_kind = "workflow",
                                                      .target_ref = "wf-2",
                                                      .target_name = "Daily",
                                                      .updated_by = tenant_.owner_user_id});
  ASSERT_TRUE(detached) << detached.error().text();
  EXPECT_FALSE(detached->policy_id);
  // The content input named no configuration either, so the stored cadence is replaced by {}.
  EXPECT_EQ(detached->config_json, bj::object());
  EXPECT_EQ(detached->status, "active");
  EXPECT_EQ(list({.policy_id = policy->id}), V{});
}

TEST_F(ExecutionPoliciesTest, PolicyListsDefaultToFiftyNewestFirst) {
  auto c = db();
  // Two rows more than the default limit of 50. Even numbers go to roles_[0] and odd ones to
  // roles_[1], which makes 26 policies for each.
  for (int i = 0; i < 52; ++i) {
    advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(create_execution_policy(c, policy_input(roles_[i % 2], fmt::format("p{}", i))));
  }
  auto listed = list_execution_policies(c, tenant_.tenant_id, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 50u);
  // The last one created is p51, so the two rows cut off by the limit are the oldest, p0 and p1.
  EXPECT_EQ(listed->front().policy_name, "p51");
  // The limit of 100 is above the default, so the 26 rows are decided by the role filter alone.
  auto of_role =
      list_execution_policies(c, tenant_.tenant_id, {.company_role_id = roles_[1], .limit = 100});
  ASSERT_TRUE(of_role);
  EXPECT_EQ(of_role->size(), 26u);
  // A tenant without rows gives an empty list and no error.
  auto none = list_execution_policies(c, "other-tenant", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The records' JSON forms: every key written, in declaration order, nulls for none; the
// reader's exact messages from a value and from text.
TEST(ExecutionPolicyRecordTest, ReadsAndWritesByTheRecordRules) {
  // The keys stand in the order of the record's field list, because the test compares the written
  // text with this one byte for byte. The JSON members hold an object, null, an array and a string
  // to show that each kind survives the round trip.
  const std::string policy_text =
      R"({"id":"p","tenantId":"t","companyId":"c","companyRoleId":"r","policyName":"n",)"
      R"("contextPolicyJson":{},"toolPolicyJson":null,"delegationPolicyJson":[1],)"
      R"("executionProfileJson":"x","status":"active","createdBy":"u","updatedBy":"u",)"
      R"("createdAt":"a","updatedAt":"b","archivedAt":null})";
  auto policy = from_json_text<ExecutionPolicy>(policy_text);
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_TRUE(policy->tool_policy_json.is_null());
  EXPECT_EQ(to_json_text(*policy), policy_text);

  // The columns count characters up to where the reader stopped. A missing field is noticed at the
  // closing brace, column 10 of {"id":"p"}, while a duplicate is noticed at the end of the second
  // key, column 14.
  const struct {
    std::string text;
    const char* error;
  } policy_cases[] = {
      {R"({"id":"p"})", "missing field `tenantId` at line 1 column 10"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"(["p","t","c","r","n",{},{},{}])",
       "invalid length 8, expected struct ExecutionPolicy with 15 elements at line 1 column 30"},
      {R"("p")", "invalid type: string \"p\", expected struct ExecutionPolicy at line 1 column 3"},
      {R"({"id":"p","id":"q"})", "duplicate field `id` at line 1 column 14"},
  };
  for (const auto& k : policy_cases) {
    auto read = from_json_text<ExecutionPolicy>(k.text);
    EXPECT_EQ(read ? "<read>" : read.error().text(), k.error) << k.text;
  }
  // Without archivedAt the key still reads (none); toolPolicyJson absent does not.
  bj::object value = bj::parse(policy_text).as_object();
  value.erase("archivedAt");
  EXPECT_TRUE(from_json_value<ExecutionPolicy>(value));
  // A required JSON member may be null but not absent, unlike the optional archivedAt erased
  // before it.
  value.erase("toolPolicyJson");
  auto missing = from_json_value<ExecutionPolicy>(value);
  // Reading from a parsed value gives the same message without a line and column, as there is no
  // text to point into.
  EXPECT_EQ(missing ? "<read>" : missing.error().text(), "missing field `toolPolicyJson`");

  // The value 1.0 must be written as 1.0 and not as 1, so that it is still a floating point number
  // when read again.
  AgentAssignment assignment{.id = "a", .config_json = bj::object{{"k", 1.0}}};
  EXPECT_EQ(to_json_text(assignment),
            R"({"id":"a","tenantId":"","companyId":"","projectId":null,"companyRoleId":"",)"
            R"("policyId":null,"assignmentKind":"","targetRef":"","targetName":"",)"
            R"("configJson":{"k":1.0},"status":"","createdBy":"","updatedBy":"","createdAt":"",)"
            R"("updatedAt":"","archivedAt":null})");
  auto limit = from_json_text<AgentAssignmentListQuery>(R"({"limit":1.5})");
  EXPECT_EQ(limit ? "<read>" : limit.error().text(),
            "invalid type: floating point `1.5`, expected u32 at line 1 column 12");
  // 4294967296 is one more than the largest 32-bit unsigned number, so it is refused as a value
  // out of range and not as a wrong type.
  auto big = from_json_text<AgentAssignmentListQuery>(R"({"limit":4294967296})");
  EXPECT_EQ(big ? "<read>" : big.error().text(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 19");
}

}  // namespace
}  // namespace nuvra::domain::company
