// Approval records: creation, decisions (an expired approval stays unapproved), reads of
// missing records, and the JSON form with the business fields of its payload.
#include "domain/company/approval_records.h"

#include <regex>

#include <gtest/gtest.h>

#include "utils/json_reader.h"

#include <boost/json.hpp>

#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

// Gives the tests a tenant with a company "c1" and a ready-made pending request that each test
// adjusts before storing it.
class ApprovalRecordsTest : public CompanyStoreTest {
 protected:
  // The company the requests belong to.
  void SetUp() override {
    // The base set-up comes first because the company is added to the store and tenant that it
    // prepares.
    CompanyStoreTest::SetUp();
    add_company("c1");
  }
  // The payload names its kind and title as strings but its urgency as the number 3, which does
  // not count as named, so the urgency has to be inferred. Without an argument the request never
  // expires.
  NewApprovalRecord pending(std::optional<std::string> expires_at = std::nullopt) const {
    NewApprovalRecord r;
    r.tenant_id = tenant_.tenant_id;
    r.company_id = "c1";
    r.scope_kind = "company";
    r.scope_id = "c1";
    r.trigger_kind = "manual_review";
    r.status = "pending";
    r.requested_by = tenant_.owner_user_id;
    r.payload = boost::json::object{
        {"businessKind", "publish"}, {"businessTitle", "Send"}, {"businessUrgency", 3}};
    r.requested_at = "2025-03-07T09:00:00+00:00";
    r.expires_at = std::move(expires_at);
    return r;
  }
};

// Follows four records through one database: one approved, one expired, one approved before its
// expiry and one cancelled. The lists at the end count on exactly these four, so a record added in
// between changes the expected sizes.
TEST_F(ApprovalRecordsTest, DecisionsAndExpiry) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto created = create_approval_record(*db, pending());
  ASSERT_TRUE(created) << created.error().text();
  // A plain version 4 UUID, lower-case and hyphenated.
  EXPECT_TRUE(std::regex_match(created->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                       "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << created->id;
  auto approved = decide_approval_record(*db, created->id, "approved", "u1", std::string("ok"),
                                         "2025-03-07T10:00:00+00:00");
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->approved_by, std::optional<std::string>("u1"));
  EXPECT_EQ(approved->decision_comment, std::optional<std::string>("ok"));

  // The clock stands at 09:00: an expiry of 08:30 has passed whatever decision time is given.
  auto late = create_approval_record(*db, pending("2025-03-07T08:30:00+00:00"));
  ASSERT_TRUE(late);
  // The decision time of 08:00 lies before the expiry, yet the result is "expired", because only
  // the clock is compared with it. The approver is dropped while the comment is kept.
  auto expired = decide_approval_record(*db, late->id, "approved", "u1", std::string("late"),
                                        "2025-03-07T08:00:00+00:00");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_FALSE(expired->approved_by);
  EXPECT_EQ(expired->decision_comment, std::optional<std::string>("late"));
  // An expired decision takes both times from the same bound value, so they have to be equal; the
  // given 08:00 is not stored.
  EXPECT_EQ(expired->decided_at, std::optional<std::string>(expired->updated_at));
  EXPECT_EQ(expired->updated_at, now_rfc3339());
  // The reverse case: the decision time of 10:00 lies after the expiry of 09:30, but the clock at
  // 09:00 does not, so the approval stands and keeps its given time. The later requested_at also
  // puts this record first in the list below.
  NewApprovalRecord asked_later = pending("2025-03-07T09:30:00+00:00");
  asked_later.requested_at = "2025-03-07T09:05:00+00:00";
  auto in_time = create_approval_record(*db, asked_later);
  ASSERT_TRUE(in_time);
  auto approved_in_time = decide_approval_record(*db, in_time->id, "approved", "u1",
                                                 std::nullopt, "2025-03-07T10:00:00+00:00");
  ASSERT_TRUE(approved_in_time);
  EXPECT_EQ(approved_in_time->status, "approved");
  EXPECT_EQ(approved_in_time->decided_at, std::optional<std::string>("2025-03-07T10:00:00+00:00"));
  // A decided approval is not decided again.
  auto again = decide_approval_record(*db, late->id, "rejected", "u1", std::nullopt,
                                      "2025-03-07T10:00:00+00:00");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "expired");
  // An approved record accepts only "cancelled". This rejection changes nothing and still returns
  // success, with the first approver in place.
  auto rejected = decide_approval_record(*db, created->id, "rejected", "u2", std::nullopt,
                                         "2025-03-07T11:00:00+00:00");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, "approved");
  EXPECT_EQ(rejected->approved_by, std::optional<std::string>("u1"));
  auto cancel_me = create_approval_record(*db, pending());
  ASSERT_TRUE(cancel_me);
  ASSERT_TRUE(decide_approval_record(*db, cancel_me->id, "approved", "u1", std::string("ok"),
                                     "2025-03-07T10:00:00+00:00"));
  // Cancelling an approved record is the one allowed second decision. It replaces approver and
  // decision time, while the absent comment leaves the earlier "ok" standing.
  auto cancelled = decide_approval_record(*db, cancel_me->id, "cancelled", "u2", std::nullopt,
                                          "2025-03-07T11:00:00+00:00");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->approved_by, std::optional<std::string>("u2"));
  EXPECT_EQ(cancelled->decision_comment, std::optional<std::string>("ok"));
  EXPECT_EQ(cancelled->decided_at, std::optional<std::string>("2025-03-07T11:00:00+00:00"));

  EXPECT_EQ(get_approval_record(*db, "approval-none").error().text(),
            "Failed to read approval record: Query returned no rows");
  // The update matches no row and reports no error itself; the failure comes from the read that
  // follows, hence the read's message.
  EXPECT_EQ(decide_approval_record(*db, "approval-none", "approved", "u1", std::nullopt, "t")
                .error()
                .text(),
            "Failed to read approval record: Query returned no rows");

  const boost::json::object json = approval_record_json(*approved);
  EXPECT_EQ(json.at("businessTitle"), boost::json::value("Send"));
  // A number is no urgency: an approved publish is "normal".
  EXPECT_EQ(json.at("businessUrgency"), boost::json::value("normal"));
  EXPECT_EQ(json.at("businessKind"), boost::json::value("publish"));
  EXPECT_EQ(json.at("payloadJson").at("businessKind"), boost::json::value("publish"));
  EXPECT_EQ(json.size(), 20u);
  // Two of the four records are still approved. The one asked at 09:05 comes before the one asked
  // at 09:00, although it was created later.
  ApprovalRecordFilter filter;
  filter.status = "approved";
  auto listed = list_approval_records(*db, tenant_.tenant_id, filter);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).id, in_time->id);
  EXPECT_EQ(listed->at(1).id, created->id);
  // Blank filters are no filters.
  ApprovalRecordFilter blanks;
  blanks.company_id = "  ";
  blanks.scope_kind = "";
  blanks.status = " ";
  auto all = list_approval_records(*db, tenant_.tenant_id, blanks);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 4u);
}

// Without a limit the newest 50 requests, with 0 one.
TEST_F(ApprovalRecordsTest, ListsAreBoundedNewestRequestFirst) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // The requests run from 09:00 to 09:51 and are stored oldest first, so a list in insertion order
  // would fail the check on the first row.
  for (int i = 0; i < 52; ++i) {
    NewApprovalRecord r = pending();
    r.requested_at = fmt::format("2025-03-07T09:{:02}:00+00:00", i);
    ASSERT_TRUE(create_approval_record(*db, r));
  }
  // The limits cover the default of 50, the raise from 0 to 1, a value just below the 52 stored
  // rows, and one above them that returns them all.
  const struct {
    std::optional<std::size_t> limit;
    std::size_t rows;
  } cases[] = {{std::nullopt, 50}, {0, 1}, {51, 51}, {500, 52}};
  for (const auto& c : cases) {
    auto listed = list_approval_records(*db, tenant_.tenant_id, {.limit = c.limit});
    ASSERT_TRUE(listed) << listed.error().text();
    // The 999 only marks the case without a limit in a failure message.
    ASSERT_EQ(listed->size(), c.rows) << c.limit.value_or(999);
    EXPECT_EQ(listed->front().requested_at, "2025-03-07T09:51:00+00:00");
  }
}

TEST(ApprovalBusiness, NamedKindsWinAndTheRestIsInferredInRuleOrder) {
  struct Case {
    const char* payload;
    const char* scope;
    const char* trigger;
    const char* status;
    const char* kind;
    std::optional<std::string> title;
    const char* urgency;
  };
  // Several rows hold two competing signals to pin down which one wins. "Deploy " in the context
  // is trimmed and lower-cased and beats the summary; the unknown "marketing" gives "general"
  // although "Hire" would have meant "hiring"; the number 7 is ignored, so "publish it" decides.
  // The blank context title falls through to " T ", which is trimmed to "T".
  const Case cases[] = {
      {R"({"businessContext":{"kind":"Deploy "},"summary":"budget talk"})", "manual", "manual",
       "approved", "deploy", "budget talk", "normal"},
      {R"({"businessKind":"marketing","summary":"Hire a designer"})", "manual", "manual",
       "pending", "general", "Hire a designer", "normal"},
      {R"({})", "manual", "budget_exceeded", "pending", "budget", std::nullopt, "high"},
      {R"({})", "manual", "budget_exceeded", "approved", "budget", std::nullopt, "normal"},
      {R"({"summary":"Rotate API token"})", "manual", "manual", "pending", "secret_access",
       "Rotate API token", "high"},
      {R"({"title":"Post the launch note"})", "manual", "manual", "pending", "publish",
       std::nullopt, "high"},
      {R"({"summary":"Hire a designer"})", "manual", "manual", "pending", "hiring",
       "Hire a designer", "normal"},
      {R"({"summary":"Release notes"})", "manual", "manual", "approved", "deploy", "Release notes",
       "normal"},
      {R"({"summary":"Token for the deploy"})", "manual", "manual", "approved", "secret_access",
       "Token for the deploy", "normal"},
      {R"({"summary":"neutral"})", "goal", "manual", "approved", "strategy", "neutral", "normal"},
      {R"({})", "manual", "workflow_node", "approved", "review", std::nullopt, "normal"},
      {R"({"ruleKey":"run_completed_review"})", "manual", "manual", "approved", "review",
       std::nullopt, "normal"},
      {R"({"businessUrgency":"URGENT"})", "manual", "manual", "pending", "general", std::nullopt,
       "normal"},
      {R"({"businessContext":{"urgency":"Critical","title":"  "},"businessTitle":" T ",)"
       R"("summary":"S"})",
       "manual", "manual", "pending", "general", "T", "critical"},
      {R"({"businessContext":{"title":" "},"summary":" S "})", "manual", "manual", "pending",
       "general", "S", "normal"},
      {R"({"businessKind":7,"summary":"publish it"})", "manual", "manual", "approved", "publish",
       "publish it", "normal"},
      {R"("not an object")", "budget_policy", "manual", "pending", "budget", std::nullopt, "high"},
  };
  for (const Case& c : cases) {
    // The parsed value is a temporary that lasts until the call ends, which is enough because the
    // returned fields own their strings. A payload added to the table has to be valid JSON, since
    // the parse result is dereferenced unchecked.
    const ApprovalBusinessFields f =
        classify_approval_business(*json::parse(c.payload), c.scope, c.trigger, c.status);
    EXPECT_EQ(f.kind, c.kind) << c.payload;
    EXPECT_EQ(f.title, c.title) << c.payload;
    EXPECT_EQ(f.urgency, c.urgency) << c.payload;
  }
  // An empty text counts as given and yields "general", while an absent one yields nothing; the
  // classifier relies on that difference to know when to look further.
  EXPECT_EQ(normalize_business_kind(std::string(" Secret-Access ")), "secret_access");
  EXPECT_EQ(normalize_business_kind(std::string("")), "general");
  EXPECT_FALSE(normalize_business_kind(std::nullopt));
  EXPECT_EQ(normalize_business_urgency(std::string(" LOW")), "low");
}

}  // namespace
}  // namespace nuvra::domain::company
