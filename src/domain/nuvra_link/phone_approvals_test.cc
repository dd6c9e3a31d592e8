// Session summaries read from the chat snapshot, their permission cards, the cards of stored
// approval records and the merged list the phone sees.
#include "domain/nuvra_link/phone_approvals.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;

// Feeds small hand-written JSON documents to the snapshot and approval readers and checks the
// defaults as closely as the values that are present. The first test covers session summaries, the
// next two cover cards from permission parts and from stored records, and the last merges both
// kinds. session_with supplies the sessions for the card tests, so those do not depend on snapshot
// reading.
TEST(PhoneSessions, ReadFromTheSnapshot) {
  bj::value snapshot = bj::parse(R"({"sessions":[
    {"session":{"id":"  "}},
    {"session":{"id":"s1","sourceId":" gateway ","title":"  Plan   the /home/u/trip.md ",
                "pinned":true},
     "messages":[{"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z"}],
     "activeTurn":{"id":"t1"},"activeRunReconnect":{"runId":"r1"}},
    {"session":{"id":"s2","sourceId":7,"updatedAt":"2026-03-01"},"activeTurn":{"id":"t"},
     "activeRunReconnect":{"runId":" "}},
    "junk"]})");
  auto sessions = snapshot_sessions(snapshot);
  // Four entries go in: the one with a blank id and the bare string are skipped.
  ASSERT_EQ(sessions.size(), 2u);
  const SessionSummary& s1 = sessions[0];
  // The source had spaces around it, so trimming and the mapping to the full id are both checked.
  EXPECT_EQ(s1.source_id, "openclaw_gateway");
  // Runs of spaces shrink to one, and the path /home/u/trip.md is cut to its last part.
  EXPECT_EQ(s1.title, "Plan the .../trip.md");
  // The session has no times of its own, so both come from its single message.
  EXPECT_EQ(s1.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(s1.updated_at, "2026-01-02T00:00:00Z");
  EXPECT_TRUE(s1.pinned);
  ASSERT_TRUE(s1.active_run);
  EXPECT_EQ(s1.active_run->run_id, "r1");
  const SessionSummary& s2 = sessions[1];
  // A sourceId that is a number is treated like a missing one.
  EXPECT_EQ(s2.source_id, "nuvra_runtime");
  EXPECT_EQ(s2.title, "Nuvra session");
  EXPECT_EQ(s2.created_at, "");
  EXPECT_EQ(s2.updated_at, "2026-03-01");
  // The turn id is fine, but the run id is blank, and one without the other gives no reference.
  EXPECT_FALSE(s2.active_run);
  // An object in place of the array gives an empty list, not an error.
  EXPECT_TRUE(snapshot_sessions(bj::parse(R"({"sessions":{}})")).empty());
}

// Wraps the parts in a single message with a fixed updatedAt, which becomes requested_at on each
// card made from it.
SessionSummary session_with(bj::array parts, std::string id = "s1") {
  SessionSummary s;
  s.session_id = std::move(id);
  s.messages.push_back(
      bj::object{{"updatedAt", "2026-05-01T00:00:00Z"}, {"parts", std::move(parts)}});
  return s;
}

TEST(PhoneApprovals, SessionPermissionCards) {
  auto cards = session_approval_cards(session_with(bj::parse(R"([
    {"type":"permission","status":"requested","permissionId":"p1","title":"Run  rm",
     "description":"Deletes /tmp/x/out.log"},
    {"type":"permission","status":"approved","permissionId":"p2"},
    {"type":"permission","status":"requested","title":7}])")
                                                       .as_array()));
  // The already approved part yields no card.
  ASSERT_EQ(cards.size(), 2u);
  // The comparison covers every field, including the unset expiry.
  EXPECT_EQ(cards[0], (MobileApprovalCard{"p1", "Run rm", "Deletes .../out.log", "medium",
                                          "2026-05-01T00:00:00Z", std::nullopt, "pending"}));
  // This part has no permissionId or description and a numeric title, so all three texts are
  // defaults.
  EXPECT_EQ(cards[1].id, "permission");
  EXPECT_EQ(cards[1].title, "Approval required");
  EXPECT_EQ(cards[1].subtitle, "Desktop needs confirmation");
}

TEST(PhoneApprovals, RecordCards) {
  struct Case {
    const char* record;
    const char* title;
    const char* subtitle;
    const char* risk;
    const char* status;
  };
  // The second row mixes two rules: "Urgent" with a capital is not matched and gives low, and
  // "rejected" turns into "denied". The third lacks both title sources and shows the fixed title.
  const Case cases[] = {
      {R"({"id":"a","businessTitle":"Pay","businessKind":"invoice","businessUrgency":"high",
          "status":"pending","requestedAt":"t"})",
       "Pay", "invoice", "high", "pending"},
      {R"({"id":"a","payloadJson":{"title":"From payload"},"triggerKind":"role",
          "businessUrgency":"Urgent","status":"rejected","requestedAt":"t"})",
       "From payload", "role", "low", "denied"},
      {R"({"id":"a","triggerKind":"goal","businessUrgency":"normal","status":"expired",
          "requestedAt":"t","expiresAt":"later"})",
       "Needs approval", "goal", "medium", "expired"},
  };
  for (const Case& c : cases) {
    auto card = approval_card_from_record(bj::parse(c.record).as_object());
    EXPECT_EQ(card.title, c.title) << c.record;
    EXPECT_EQ(card.subtitle, c.subtitle) << c.record;
    EXPECT_EQ(card.risk, c.risk) << c.record;
    EXPECT_EQ(card.status, c.status) << c.record;
  }
  // The expiry is copied as it stands, with no check that it is a time.
  EXPECT_EQ(approval_card_from_record(bj::parse(cases[2].record).as_object()).expires_at, "later");
}

TEST(PhoneApprovals, MergedByIdNewestFirst) {
  // "same" is the oldest record here, and "b" is listed before "a" with an equal time, so input
  // order alone cannot give the expected result.
  std::vector<MobileApprovalCard> records = {
      {"same", "Record", "", "low", "2026-01-01", std::nullopt, "pending"},
      {"b", "B", "", "low", "2026-02-01", std::nullopt, "pending"},
      {"a", "A", "", "low", "2026-02-01", std::nullopt, "pending"},
  };
  auto sessions = std::vector<SessionSummary>{session_with(
      bj::parse(
          R"([{"type":"permission","status":"requested","permissionId":"same","title":"Part"}])")
          .as_array())};
  auto merged = merge_mobile_approvals(records, sessions);
  // Four cards go in, but two share an id.
  ASSERT_EQ(merged.size(), 3u);
  // The session's card replaced the record together with its time, so "same" moves from 2026-01-01
  // to 2026-05-01 and leads the list.
  EXPECT_EQ(merged[0].id, "same");
  EXPECT_EQ(merged[0].title, "Part");
  // Both are from 2026-02-01, so the id decides.
  EXPECT_EQ(merged[1].id, "a");
  EXPECT_EQ(merged[2].id, "b");
  // Comparing addresses shows that the result points into the given vector and is not a copy.
  EXPECT_EQ(find_session_with_pending_approval(sessions, "same"), &sessions[0]);
  // "b" exists only as a stored record, and the search looks at session permissions alone.
  EXPECT_EQ(find_session_with_pending_approval(sessions, "b"), nullptr);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
