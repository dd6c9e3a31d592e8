// The company autonomy mode change on a real app.db: which policies are rewritten, what the
// summary counts, the audit event, and a refused runtime that leaves every policy unchanged.
#include "domain/company/company_autonomy.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Runs the mode change on a real database holding one company with two roles. Each test plants
// policies through policy(), calls change_company_autonomy_mode and compares the returned update,
// the stored profiles and the audit rows. The change opens its own connection while the checks
// read through others, so they see only what was committed. The expected order of ids rests on
// policy() moving the clock before each insert.
class CompanyAutonomyTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    db_ = std::move(storage::open_app_database().value());
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    // The order matters: policy() picks a role by its index, 0 for the writer and 1 for the
    // editor.
    for (const char* slug : {"writer", "editor"}) {
      auto made = create_company_role(db_, NewCompanyRole{.tenant_id = tenant_.tenant_id,
                                                          .company_id = company_,
                                                          .slug = slug,
                                                          .title = slug,
                                                          .headcount_mode = "single",
                                                          .status = "active",
                                                          .created_by = tenant_.owner_user_id,
                                                          .updated_by = tenant_.owner_user_id});
      ASSERT_TRUE(made) << made.error().text();
      roles_.push_back(made->id);
    }
  }
  // Stores a policy for the role at that index and returns its id. A failure is reported with
  // EXPECT and an empty id, since gtest's ASSERT macros work only in functions returning void.
  std::string policy(int role, std::string status, bj::value profile) {
    // Policies a second apart have a definite age, which newest first depends on.
    advance(std::chrono::seconds(1));
    auto made = create_execution_policy(
        db_, CreateExecutionPolicyInput{.tenant_id = tenant_.tenant_id,
                                        .company_id = company_,
                                        .company_role_id = roles_[role],
                                        .policy_name = "p" + std::to_string(++n_),
                                        .status = std::move(status),
                                        .created_by = tenant_.owner_user_id,
                                        .updated_by = tenant_.owner_user_id,
                                        .tool_policy = bj::object{{"allow", bj::array{"web"}}},
                                        .execution_profile = std::move(profile)});
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
  // Reads the profile back from the database, so a test does not rely on what the update itself
  // reports.
  bj::value profile_of(const std::string& id) {
    return get_execution_policy(db_, id).value().execution_profile_json;
  }

  storage::Connection db_;
  std::string company_;
  std::vector<std::string> roles_;
  int n_ = 0;
};

TEST_F(CompanyAutonomyTest, PoliciesOfAnotherModeAreRewrittenAndOnlyActiveOnesCounted) {
  // The four policies cover a profile that is no object, an unknown mode beside another key, a
  // known mode with spaces around it, and one already in the target mode.
  const std::string null_profile = policy(0, "active", nullptr);
  const std::string odd = policy(0, "paused", bj::object{{"autonomyMode", "bold"}, {"k", 1}});
  const std::string manual = policy(1, "active", bj::object{{"autonomyMode", " manual "}});
  const std::string full = policy(1, "draft", bj::object{{"autonomyMode", "full_auto"}});

  // The spaces around the mode are dropped before it is compared or stored.
  auto got = change_company_autonomy_mode(company_, std::string("  full_auto "));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->mode, "full_auto");
  // Newest first; the draft already had the mode.
  EXPECT_EQ(got->updated_policy_ids, (std::vector<std::string>{manual, odd, null_profile}));
  EXPECT_EQ(got->updated_policy_count, 3u);
  // manual belongs to the editor, and the other two rewritten policies share the writer.
  EXPECT_EQ(got->updated_role_count, 2u);
  // The null profile has become an object with a null runtime, while the odd one keeps its "k" and
  // gains no runtime.
  EXPECT_EQ(profile_of(null_profile),
            (bj::object{{"runtime", nullptr}, {"autonomyMode", "full_auto"}}));
  EXPECT_EQ(profile_of(odd), (bj::object{{"autonomyMode", "full_auto"}, {"k", 1}}));
  EXPECT_EQ(got->summary.operating_mode, "full_auto");
  // All four policies are now in full_auto, but the paused one and the draft are left out of the
  // summary.
  EXPECT_EQ(got->summary.active_policy_count, 2u);
  EXPECT_EQ(got->summary.full_auto_count, 2u);
  // The details are parsed before comparing, because Boost.JSON objects are equal whatever the
  // order of their keys.
  EXPECT_EQ(bj::parse(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                             "'company.autonomy_mode_updated'")),
            bj::value(bj::object{{"companyId", company_},
                                 {"mode", "full_auto"},
                                 {"updatedPolicyCount", 3},
                                 {"updatedRoleCount", 2},
                                 {"updatedPolicyIds",
                                  bj::array{manual.c_str(), odd.c_str(), null_profile.c_str()}}}));

  // Nothing left to change still records the change.
  auto again = change_company_autonomy_mode(company_, std::string("full_auto"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->updated_policy_count, 0u);
  EXPECT_TRUE(again->updated_policies.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events WHERE event_type = "
                   "'company.autonomy_mode_updated'"),
            "2");

  // Blank means supervised; an unknown mode reads as supervised and is left alone by it.
  auto blank = change_company_autonomy_mode(company_, std::string("  "));
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_EQ(blank->mode, "supervised");
  // The first call left all four in full_auto, so each of them differs from supervised.
  EXPECT_EQ(blank->updated_policy_count, 4u);
}

TEST_F(CompanyAutonomyTest, RefusalsChangeNothing) {
  // The change goes from the newest policy to the oldest: last is rewritten, bound is refused and
  // first is not reached. That last ends without a mode shows the rollback and not merely an early
  // stop.
  const std::string first = policy(0, "active", bj::object{{"runtime", "openclaw"}});
  const std::string bound = policy(0, "active", bj::object{{"runtime", "codex"}});
  // It names no runtime and still passes, because no assignment is bound to it.
  const std::string last = policy(1, "active", bj::object());
  // The middle policy's runtime does not match its runtime-adapter assignment.
  auto assignment =
      create_agent_assignment(db_, CreateAgentAssignmentInput{.tenant_id = tenant_.tenant_id,
                                                              .company_id = company_,
                                                              .company_role_id = roles_[0],
                                                              .assignment_kind = "runtime_adapter",
                                                              .target_ref = "runtime/openclaw",
                                                              .target_name = "OpenClaw",
                                                              .status = "active",
                                                              .created_by = tenant_.owner_user_id,
                                                              .updated_by = tenant_.owner_user_id,
                                                              .policy_id = bound});
  ASSERT_TRUE(assignment) << assignment.error().text();

  struct Case {
    std::string company;
    std::optional<std::string> mode;
    std::string error;
  };
  // The cases fail at successive stages: the mode, where case matters, then the company, then the
  // rewriting of the policies. Only the third opens the transaction.
  const Case cases[] = {
      {company_, "FULL_AUTO", "autonomyMode 必须是 manual / supervised / semi_auto / full_auto"},
      {"missing", "manual", "Failed to read company: "},
      {company_, "manual",
       "execution policy.runtime 必须与已绑定的 runtime_adapter assignment 保持一致"},
  };
  for (const Case& c : cases) {
    auto got = change_company_autonomy_mode(c.company, c.mode);
    ASSERT_FALSE(got) << c.error;
    // Only the start is compared, since the read error goes on after its prefix.
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
  }
  for (const std::string& id : {first, bound, last}) {
    EXPECT_FALSE(profile_of(id).as_object().contains("autonomyMode")) << id;
  }
  // The count takes in every event type, so none of the three refusals left a trace.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "0");

  // Once the runtime matches, the same change goes through.
  ASSERT_TRUE(update_execution_policy_content(
      db_, {.id = bound,
            .policy_name = "p2",
            .updated_by = tenant_.owner_user_id,
            .execution_profile = bj::object{{"runtime", "openclaw"}}}));
  auto got = change_company_autonomy_mode(company_, std::string("manual"));
  ASSERT_TRUE(got) << got.error().text();
  // The refused calls changed nothing, so all three policies still lack the mode and are rewritten
  // now.
  EXPECT_EQ(got->updated_policy_count, 3u);
}

}  // namespace
}  // namespace nuvra::domain::company
