// The team outbox: content checks, the content hash, the store's limits and guarded moves,
// drafting with its risk rules, the settings with their consent records, and the claim and
// finish of the delivery pass.
#include "domain/teams/outbox_store.h"

#include <cstdlib>
#include <thread>

#include "domain/teams/ledger_commands.h"
#include "domain/teams/outbox_commands.h"
#include "domain/teams/outbox_delivery.h"
#include "domain/teams/team_test_fixture.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::teams {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Walks a table that sits on both sides of each length limit, then checks what cleaning does to
// accepted input.
TEST(OutboxContentTest, Checks) {
  struct Case {
    std::string kind;
    std::optional<std::string> to;
    std::optional<std::string> subject;
    std::string body;
    std::string error;  // empty: accepted
  };
  // The accepted maxima are 4000 characters for a post, 20000 for an e-mail body and 200 for a
  // subject. For the address, 242 letters plus the 12 of "@example.com" make 254, which passes,
  // and one more fails. The first row also lacks a recipient, so it pins that the body is checked
  // before the address. Kinds are matched with their case.
  const Case cases[] = {
      {"email", std::nullopt, std::nullopt, "  ", "team_outbox_body_empty"},
      {"post", std::nullopt, std::nullopt, std::string(4000, 'p'), ""},
      {"post", std::nullopt, std::nullopt, std::string(4001, 'p'), "team_outbox_too_long"},
      {"email", "ann@example.com", std::string(200, 's'), "b", ""},
      {"email", "ann@example.com", std::string(201, 's'), "b", "team_outbox_too_long"},
      {"email", "ann@example.com", "s", std::string(20000, 'b'), ""},
      {"email", "ann@example.com", "s", std::string(20001, 'b'), "team_outbox_too_long"},
      {"email", "ann@example.com", " \n ", "b", "team_outbox_subject_empty"},
      {"email", "@example.com", "s", "b", "team_outbox_recipient_invalid"},
      {"email", "ann@example", "s", "b", "team_outbox_recipient_invalid"},
      {"email", "ann@.example.com", "s", "b", "team_outbox_recipient_invalid"},
      {"email", "ann@example.com.", "s", "b", "team_outbox_recipient_invalid"},
      {"email", "a nn@example.com", "s", "b", "team_outbox_recipient_invalid"},
      {"email", "ann@ex@ample.com", "s", "b", "team_outbox_recipient_invalid"},
      {"email", "\"ann\"@example.com", "s", "b", "team_outbox_recipient_invalid"},
      {"email", std::string(243, 'a') + "@example.com", "s", "b", "team_outbox_recipient_invalid"},
      {"email", std::string(242, 'a') + "@example.com", "s", "b", ""},
      {"email", std::nullopt, "s", "b", "team_outbox_recipient_invalid"},
      {"Email", "ann@example.com", "s", "b", "team_outbox_kind_unknown"},
      {"mail", "ann@example.com", "s", "b", "team_outbox_kind_unknown"},
  };
  for (const Case& c : cases) {
    // Success is mapped to an empty string, so accepted and refused rows share one comparison.
    auto out = validate_outbox_content(c.kind, c.to, c.subject, c.body);
    EXPECT_EQ(out ? std::string() : out.error().text(), c.error)
        << c.kind << " " << c.to.value_or("-") << " " << c.subject.value_or("-").size();
  }
  // The line break and the two blanks after it shrink to a single space, so a subject stays on one
  // line.
  auto folded = validate_outbox_content("email", " ann@example.com ", "  Hello\n  world ", " x ");
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded->recipient, "ann@example.com");
  EXPECT_EQ(*folded->subject, "Hello world");
  EXPECT_EQ(folded->body, "x");
  // A post is not refused for having a recipient and subject; they are dropped.
  auto post = validate_outbox_content("post", "ann@example.com", "s", "hi");
  ASSERT_TRUE(post);
  EXPECT_FALSE(post->recipient || post->subject);
}

// Rebuilds the hashed bytes by hand. A change to the framing would break approvals that are
// already stored, since they pin the old hash.
TEST(OutboxHashTest, FramesEachValueByItsLength) {
  TeamOutboxItem post;
  post.kind = "post";
  post.body = "hi";
  // The explicit size of 12 is eight length bytes, lowest byte first, plus the four letters of
  // "post". Without it the string would end at the first zero byte.
  std::string framed("\x04\0\0\0\0\0\0\0post", 12);
  // Three absent values between kind and body, each framed as an eight-byte length of zero.
  framed += std::string(24, '\0');
  framed += std::string("\x02\0\0\0\0\0\0\0hi", 10);
  EXPECT_EQ(outbox_content_sha256(post), sha256_hex_of_bytes(framed));
  // Differs in id, team and status only, and must hash the same.
  TeamOutboxItem other = post;
  other.id = "out-x";
  other.team_role_id = "t2";
  other.status = "sent";
  EXPECT_EQ(outbox_content_sha256(other), outbox_content_sha256(post));
  // The framing keeps "ab" + "" apart from "a" + "b".
  TeamOutboxItem a = post, b = post;
  // Joined without lengths, both items would give "ab" and so the same hash.
  a.subject = "ab";
  b.subject = "a";
  b.recipient = "b";
  EXPECT_NE(outbox_content_sha256(a), outbox_content_sha256(b));
}

// Letter case is ignored and words match as a whole: "prices" counts but "priceless" does not. A
// currency sign is enough on its own, and Chinese terms are found without blanks around them.
TEST(OutboxMoneyTermsTest, Pattern) {
  const std::pair<std::string, bool> cases[] = {
      {"Your INVOICE", true}, {"costs €5", true},     {"new prices", true},
      {"priceless art", false}, {"请看报价", true},   {"共 30 元", true},
      {"hello there", false},  {"$", true},          {"moq 500", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(matches_money_terms(text), want) << text;
}

// Gives each test one team ledger holding one record. The helpers that insert rows rely on there
// being a single ledger.
class OutboxTest : public TeamTest {
 protected:
  void SetUp() override {
    // The base fixture has to come first, because the ledger is created for its team.
    TeamTest::SetUp();
    auto ledger = create_team_ledger(
        {"team", "Leads",
         definition_of(R"({"stages":[{"key":"new","label":"New"},{"key":"done","label":"Done"}],)"
                       R"("fields":[{"key":"name","label":"Name"},{"key":"email","label":"Email"}]})")});
    ASSERT_TRUE(ledger) << ledger.error().text();
    auto rec = upsert_team_ledger_record(
        {.team_role_id = "team", .fields = bj::object{{"name", "Acme"}, {"email", "Bob@Acme.com"}}});
    ASSERT_TRUE(rec) << rec.error().text();
    record_ = std::string(rec->at("record").at("id").as_string());
  }

  // On failure the test is marked failed and an empty object comes back, so a later `at` on it
  // throws instead of reading a stale value.
  bj::object draft(TeamOutboxDraftInput input) {
    auto out = run_team_outbox_draft(input);
    EXPECT_TRUE(out) << out.error().text();
    return out ? out->as_object() : bj::object{};
  }
  // The risk level is padded with blanks, which drafting must accept as "low". Without a record
  // the draft picks up "address_not_on_record".
  TeamOutboxDraftInput email(std::string to, std::string subject = "Hello",
                             std::optional<std::string> record = std::nullopt) {
    return {"team", "res-a", record, "email", std::nullopt, to, subject, "Nice to meet you",
            " low ", std::nullopt};
  }
  // Joins status and error, so an item without an error ends in a bare colon, as in "released:".
  std::string item_status(const std::string& id) {
    return scalar("SELECT status || ':' || ifnull(error, '') FROM team_outbox_items WHERE id = '" +
                  id + "'");
  }
  // Marks `n` e-mails to other addresses as sent at `at`.
  void sent_emails(int n, const std::string& at) {
    for (int i = 0; i < n; ++i) {
      // The SELECT supplies the ledger id and inserts one row per ledger, which is one row here.
      exec("INSERT INTO team_outbox_items (id, ledger_id, team_role_id, kind, recipient, subject, "
           "body, drafted_by, status, created_at, updated_at, sent_at) SELECT 'sent-" +
           std::to_string(i) + "-" + at + "', id, 'team', 'email', 'x" + std::to_string(i) +
           "@ex.com', 's', 'b', 'res-a', 'sent', '" + at + "', '" + at + "', '" + at +
           "' FROM team_ledgers");
    }
  }
  void full_access() {
    // Writes the mode straight into the team's config, with no command in between.
    exec("UPDATE company_roles SET config_json = json_set(config_json, "
         "'$.personalAgent.approvalMode', 'full_access') WHERE id = 'team'");
  }
  // Id of the one record, passed to drafts that should be checked against its address.
  std::string record_;
};

// Checks which rules hold a draft back. The rule lists are compared as whole JSON text, so their
// order matters as well as their content.
TEST_F(OutboxTest, DraftRulesAndModelJudgement) {
  // A blank actor is refused as a non-member before anything is drafted.
  EXPECT_EQ(run_team_outbox_draft({"team", " ", std::nullopt, "email", std::nullopt,
                                   "a@b.co", "s", "b", std::nullopt, std::nullopt})
                .error()
                .text(),
            "team_ledger_actor_not_member");
  // The recipient equals the record's address apart from case, so only the missing earlier contact
  // is flagged.
  const bj::object first = draft(email("bob@acme.com", "Hello", record_));
  EXPECT_EQ(first.at("status"), "waiting");
  EXPECT_EQ(bj::serialize(first.at("rules")), R"(["first_contact"])");
  const std::string id(first.at("itemId").as_string());
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id[16], '4');
  // The word "price" in the subject is enough for the money rule, and with no record named the
  // address cannot be matched either.
  const bj::object money = draft(email("carl@else.org", "Our price list"));
  EXPECT_EQ(bj::serialize(money.at("rules")),
            R"(["first_contact","money_terms","address_not_on_record"])");
  // A post with e-mail fields, a padded platform and an overlong reason: it gets the single rule
  // "post", and none of the address rules although a recipient is given.
  TeamOutboxDraftInput post{"team", "res-b", std::nullopt, "post", " linkedin ", "a@b.co", "s",
                            "We launched", "low", std::string(300, 'r') + "\n"};
  const bj::object posted = draft(post);
  EXPECT_EQ(bj::serialize(posted.at("rules")), R"(["post"])");
  auto c = storage::open_app_database();
  // Reads the row back, because the reply of the draft does not prove what was stored.
  auto stored = get_outbox_item(*c, std::string(posted.at("itemId").as_string()), "team");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->platform, "linkedin");
  EXPECT_FALSE((*stored)->recipient || (*stored)->subject);
  // The reason of 300 letters and a line break is cut to 200.
  EXPECT_EQ((*stored)->risk.at("reason").as_string().size(), 200u);
  // Three drafts exist by now but only the first names the record, so the other two must not add
  // to its activity.
  EXPECT_EQ(scalar("SELECT json_array_length(activity_json) FROM team_ledger_records"), "2");

  // Near the daily limit: 24 of 30 sent today is 80 %, 23 is not.
  sent_emails(23, "2025-03-07T08:00:00+00:00");
  // An earlier sent e-mail to this address removes "first_contact". Drafts do not use up the
  // limit: 23 sent plus the two waiting e-mails would already be 25.
  EXPECT_EQ(bj::serialize(draft(email("x0@ex.com")).at("rules")), R"(["address_not_on_record"])");
  sent_emails(1, "2025-03-07T08:30:00+00:00");
  EXPECT_EQ(bj::serialize(draft(email("x0@ex.com")).at("rules")),
            R"(["address_not_on_record","near_daily_limit"])");
}

// Works on the store directly, with rows put into exactly the state each check needs.
TEST_F(OutboxTest, StoreLimitsEditsAndTheLocalDay) {
  auto c = storage::open_app_database();
  const std::string ledger = scalar("SELECT id FROM team_ledgers");
  // Makes 300 rows, 100 each of pending, released and failed, which shows that all three states
  // count as open.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO team_outbox_items (id, ledger_id, team_role_id, kind, body, drafted_by, status, "
       "created_at, updated_at) SELECT 'fill-' || i, '" + ledger +
       "', 'team', 'post', 'b', 'res-a', CASE i % 3 WHEN 0 THEN 'pending' WHEN 1 THEN 'released' "
       "ELSE 'failed' END, 't', 't' FROM n");
  NewTeamOutboxItem item{bj::object{}, ledger, "team", "post", "hello", "res-a"};
  EXPECT_EQ(insert_outbox_item(*c, item).error().text(), "team_outbox_full");
  // Row 1 was released, since 1 % 3 is 1. Moving it to "sending" leaves 299 open items, so the
  // next insert fits.
  exec("UPDATE team_outbox_items SET status = 'sending' WHERE id = 'fill-1'");
  auto stored = insert_outbox_item(*c, item);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->platform, "other");

  // Releasing twice moves once; an edit of a released item forgets its approval.
  ASSERT_TRUE(*mark_outbox_item_released(*c, stored->id, "ap-1", true));
  EXPECT_FALSE(*mark_outbox_item_released(*c, stored->id, "ap-2", false));
  // Only the body is given; the absent recipient and subject mean "keep the stored value".
  auto edited = edit_outbox_item(*c, stored->id, "team", std::nullopt, std::nullopt, "changed");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, "pending");
  // Approval, release time and direct flag must go together, or the changed text would still look
  // released.
  EXPECT_FALSE(edited->approval_id || edited->released_at || edited->direct);
  // From "sending" on the text may already be on its way, and a removed item must not come back
  // through an edit.
  for (const char* closed : {"sending", "sent", "removed"}) {
    exec("UPDATE team_outbox_items SET status = '" + std::string(closed) + "' WHERE id = '" +
         stored->id + "'");
    EXPECT_EQ(edit_outbox_item(*c, stored->id, "team", {}, {}, "x").error().text(),
              "team_outbox_item_closed")
        << closed;
  }
  // An unknown id has its own code, so a caller can tell it from an item that is closed.
  EXPECT_EQ(edit_outbox_item(*c, "out-none", "team", {}, {}, "x").error().text(),
            "team_outbox_item_missing");

  // East of UTC, an e-mail sent before local midnight is yesterday's after it.
  const char* old = std::getenv("TZ");
  // Copied before the zone is changed, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // Clears the earlier rows so that the two e-mails below are the only ones left to count.
  exec("DELETE FROM team_outbox_items");
  sent_emails(1, "2025-03-07T14:50:00+00:00");  // 23:50 in Tokyo
  sent_emails(1, "2025-03-07T15:10:00+00:00");  // 00:10 the next day
  // This is 15:30 UTC on 7 March and 00:30 on 8 March in Tokyo, where the day began at 15:00 UTC.
  // Only the e-mail of 15:10 falls into it; counting by the UTC date would give 2.
  const Timestamp after_midnight =
      Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7)) + 15h + 30min;
  EXPECT_EQ(*count_emails_sent_today(*c, "team", after_midnight), 1);
  // An unset zone is not the same as an empty one, so the variable is removed if it was not there
  // before.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Takes five released e-mails through claiming and finishing, with a changed body, a nearly used
// daily limit and stale sends in the way.
TEST_F(OutboxTest, ClaimHonoursTheLimitApprovalsAndInterruptedSends) {
  const std::string id_text = [&] {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      // Moves the clock for each draft, so the items have distinct times and "oldest" is well
      // defined.
      advance(1ms);
      ids.emplace_back(draft(email("p" + std::to_string(i) + "@ex.com")).at("itemId").as_string());
    }
    // One call releases all five, yet each item gets its own approval, as the count of five below
    // shows.
    auto release = run_team_outbox_release({"team", ids});
    EXPECT_TRUE(release) << release.error().text();
    return ids[0];
  }();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_outbox_items WHERE status = 'released'"), "5");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM approval_records WHERE trigger_kind = "
                   "'team_outbox_send' AND status = 'approved'"),
            "5");
  // The oldest release's body changed behind its approval: it fails, the rest wait their turn.
  exec("UPDATE team_outbox_items SET body = 'swapped' WHERE id = '" + id_text + "'");
  // 28 of 30 leaves two places for today.
  sent_emails(28, "2025-03-07T08:00:00+00:00");
  auto batch = claim_team_outbox_emails("team");
  ASSERT_TRUE(batch) << batch.error().text();
  // The changed item fails its hash check without using a place. Of the four others two are
  // claimed and two stay released for a later pass.
  ASSERT_EQ(batch->items.size(), 2u);
  EXPECT_EQ(item_status(id_text), "failed:approval_mismatch");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_outbox_items WHERE status = 'released'"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_outbox_items WHERE status = 'sending'"), "2");

  // Sending for 601 s fails as interrupted at the next claim; 599 s stays.
  const std::string a = batch->items[0].id;
  const std::string b = batch->items[1].id;
  // Both times are measured against 09:00:00, so 08:49:59 is 601 s old and 08:50:01 is 599 s old.
  exec("UPDATE team_outbox_items SET updated_at = '2025-03-07T08:49:59+00:00' WHERE id = '" + a +
       "'");
  exec("UPDATE team_outbox_items SET updated_at = '2025-03-07T08:50:01+00:00' WHERE id = '" + b +
       "'");
  ASSERT_TRUE(claim_team_outbox_emails("team"));
  EXPECT_EQ(item_status(a), "failed:interrupted");
  // Still "sending" and without an error, so a send that may be running is left alone.
  EXPECT_EQ(item_status(b), "sending:");

  // Without a mailbox the route fails and the item records why.
  ASSERT_TRUE(finish_team_outbox_item("team", batch->items[1], "gmail_not_connected"));
  EXPECT_EQ(item_status(b), "failed:gmail_not_connected");
  // Three items have failed by now, but only the one closed by the finish call has this audit
  // event.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events WHERE event_type = 'team.outbox.failed'"),
            "1");
}

// Steps a manual clock across nine o'clock and into the next day, and reads the digest's traces
// from the team's config.
TEST_F(OutboxTest, DailyDigestFromNineOnceADayAndTheTeamsWithEmailsInFlight) {
  // The local day is the UTC one here; the process's zone comes back when the test ends.
  struct Rezone {
    // Declared before `tz`, so it is destroyed after it: the variable is restored first and tzset
    // then reads the restored value.
    ~Rezone() { tzset(); }
  } rezone;
  nuvra::testing::ScopedEnv tz;
  tz.set("TZ", "UTC");
  tzset();
  // Inserts rows directly to get states and teams without going through drafting and release.
  auto item = [&](std::string id, std::string team, std::string kind, std::string status) {
    exec("INSERT INTO team_outbox_items (id, ledger_id, team_role_id, kind, recipient, subject, "
         "body, drafted_by, status, created_at, updated_at) SELECT '" + id + "', id, '" + team +
         "', '" + kind + "', 'a@ex.com', 's', 'b', 'res-a', '" + status +
         "', '2026-03-05T00:00:00Z', '2026-03-05T00:00:00Z' FROM team_ledgers");
  };
  item("p1", "team", "email", "pending");
  item("p2", "team", "post", "pending");
  item("f1", "team", "email", "failed");
  item("r1", "team", "email", "released");
  item("r2", "res-b", "post", "released");
  auto day = [&] {
    // A dash stands for a missing value, so "no digest yet" can be compared as text.
    return scalar("SELECT ifnull(json_extract(config_json, "
                  "'$.personalAgent.group.outbox.lastDigestDay'), '-') FROM company_roles WHERE "
                  "id = 'team'");
  };
  auto headline = [&] {
    return scalar("SELECT ifnull(json_extract(config_json, '$.personalAgent.lastOutcome.headline'), "
                  "'-') FROM company_roles WHERE id = 'team'");
  };
  // One second before nine: teams with e-mails in flight are already returned, but no digest is
  // written.
  ManualClock clock(parse_rfc3339("2026-03-05T08:59:59Z").value());
  ScopedClockForTesting installed(clock);
  auto teams = prepare_background_outbox_pass();
  ASSERT_TRUE(teams) << teams.error().text();
  EXPECT_EQ(*teams, std::vector<std::string>{"team"});  // released posts are not sent here
  EXPECT_EQ(day(), "-");
  EXPECT_EQ(headline(), "-");

  clock.set(parse_rfc3339("2026-03-05T09:00:00Z").value());
  ASSERT_TRUE(prepare_background_outbox_pass());
  EXPECT_EQ(day(), "2026-03-05");
  // The three are the pending e-mail, the pending post and the failed e-mail. The released e-mail
  // is not waiting for the user, and the released post belongs to another team.
  EXPECT_EQ(headline(), "3 outward message(s) are waiting for you in the team's outbox.");
  EXPECT_EQ(scalar("SELECT json_extract(config_json, '$.personalAgent.lastOutcome.outcome') FROM "
                   "company_roles WHERE id = 'team'"),
            "needs_you");
  // The same day again posts nothing: a changed count would show in the headline.
  item("p3", "team", "email", "pending");
  ASSERT_TRUE(prepare_background_outbox_pass());
  EXPECT_EQ(headline(), "3 outward message(s) are waiting for you in the team's outbox.");
  // A paused team gets none the next day, and keeps its day.
  exec("UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.paused', "
       "json('{\"at\":\"2026-03-05T10:00:00+00:00\"}')) WHERE id = 'team'");
  // The date is new and nine has passed, so only the pause can hold the digest back.
  clock.set(parse_rfc3339("2026-03-06T10:00:00Z").value());
  ASSERT_TRUE(prepare_background_outbox_pass());
  EXPECT_EQ(day(), "2026-03-05");
}

// Follows a direct send from consent to failure, and checks that the failure reaches the user's
// inbox and leaves it again.
TEST_F(OutboxTest, DeliveryCountsSendsAndRaisesFailedDirectSends) {
  // Needed before the save below, which refuses direct sending without full access.
  full_access();
  auto on = run_team_outbox_settings_save({"team", std::nullopt, true, std::nullopt});
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->at("directSend"), true);
  // A first contact never goes out directly; a known address with a low risk does.
  sent_emails(1, "2025-03-07T08:00:00+00:00");
  const bj::object waiting = draft(email("nobody@ex.com"));
  EXPECT_EQ(waiting.at("status"), "waiting");
  const bj::object direct = draft(email("x0@ex.com", "Hello", record_));
  EXPECT_EQ(direct.at("status"), "waiting");  // not on the record
  exec("UPDATE team_ledger_records SET fields_json = json_set(fields_json, '$.email', 'x0@ex.com')");
  // Known address, matching record and low risk: no rule is left, so the item is released without
  // the user.
  const bj::object direct2 = draft(email("x0@ex.com", "Hello", record_));
  ASSERT_EQ(direct2.at("status"), "direct") << bj::serialize(direct2);
  const std::string id(direct2.at("itemId").as_string());
  EXPECT_EQ(item_status(id), "released:");

  struct Case {
    Result<OutboxSendResult> result;
    std::string status;
  };
  int calls = 0;
  // Counts its calls, so the test can tell a send refused by the server from one that was never
  // tried.
  OutboxSender refuse = [&](const OutboxSendRequest& request) -> Result<OutboxSendResult> {
    ++calls;
    EXPECT_EQ(request.request_key.rfind("team-outbox:" + id + ":", 0), 0u);
    EXPECT_EQ(request.input.at("to"), "x0@ex.com");
    return fail("[smtp_rejected] The mail server refused (SMTP 550).");
  };
  // No mailbox is connected: the route fails before any send.
  auto sent = deliver_team_outbox("team", refuse);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(item_status(id), "failed:gmail_not_connected");
  // The user never saw this item waiting, so its failure has to open a task.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'team:outbox-failed' "
                   "AND status = 'open'"),
            "1");
  // Removing every waiting item settles both reminders.
  std::vector<std::string> all;
  auto c = storage::open_app_database();
  // The list also holds the sent e-mail from the start of the test, and removing the whole set
  // must still succeed.
  auto listed = list_outbox_items(*c, "team", 30);
  ASSERT_TRUE(listed);
  for (const auto& item : *listed) all.push_back(item.id);
  ASSERT_TRUE(run_team_outbox_remove({"team", all}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'team:outbox-failed' "
                   "AND status = 'open'"),
            "0");
}

// Whole numbers are brought into 1 to 200, while negative, fractional, quoted and null values give
// the default of 30. The largest unsigned 64-bit number must end at 200, which it would miss if it
// wrapped to a negative value first.
TEST(OutboxSettingsTest, StoredValuesAsRead) {
  const std::pair<std::string, std::int64_t> limits[] = {
      {"0", 1}, {"1", 1}, {"45", 45}, {"500", 200}, {"18446744073709551615", 200},
      {"-3", 30}, {"\"7\"", 30}, {"2.5", 30}, {"null", 30},
  };
  for (const auto& [stored, want] : limits) {
    // The blank mailbox id and the numeric approval id must both read as absent.
    auto config = json::parse(R"({"personalAgent":{"group":{"outbox":{"dailyEmailLimit":)" +
                              stored + R"(,"mailboxInstanceId":"  ","directSendApprovalId":4}}}})");
    ASSERT_TRUE(config) << stored;
    const TeamOutboxSettings s = read_outbox_settings(*config);
    EXPECT_EQ(s.daily_email_limit, want) << stored;
    EXPECT_FALSE(s.mailbox_instance_id || s.direct_send_approval_id);
  }
}

// Matching ignores case, as "REVOKED" shows. An empty text gives the general code "send_failed",
// and the known code "mailbox_unavailable" comes back unchanged.
TEST(OutboxClassifyTest, SendErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"[connection_action_outcome_unknown] lost", "outcome_unknown"},
      {"HTTP 401 Unauthorized", "reconnect"},
      {"token REVOKED", "reconnect"},
      {"mailbox reauth_required", "gmail_not_connected"},
      {"message rejected by server", "rejected"},
      {"", "send_failed"},
      {"mailbox_unavailable", "mailbox_unavailable"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(classify_outbox_send_error(text), code) << text;
}

// Checks that the settings and the consent records stay in step: at most one consent is approved
// at a time.
TEST_F(OutboxTest, SettingsSaveLimitsAndConsentRecords) {
  // Saves only the limit and returns the one reported back; -1 marks a failed save.
  auto limit_of = [&](std::optional<std::uint64_t> limit) {
    auto v = run_team_outbox_settings_save({"team", limit, std::nullopt, std::nullopt});
    EXPECT_TRUE(v) << v.error().text();
    return v ? v->at("dailyEmailLimit").as_int64() : -1;
  };
  EXPECT_EQ(limit_of(std::nullopt), 30);
  EXPECT_EQ(limit_of(0), 1);
  EXPECT_EQ(limit_of(500), 200);
  // The team does not have full access yet, so the consent is refused.
  EXPECT_EQ(run_team_outbox_settings_save({"team", std::nullopt, true, std::nullopt}).error().text(),
            "team_outbox_direct_needs_full_access");
  EXPECT_EQ(run_team_outbox_settings_save({"team", std::nullopt, std::nullopt, "app:smtp:9"})
                .error()
                .text(),
            "team_outbox_mailbox_unavailable");
  full_access();
  auto consents = [&](std::string_view status) {
    // Counts consent records by status across the whole database, which is enough because only
    // this team saves one.
    return scalar("SELECT COUNT(*) FROM approval_records WHERE trigger_kind = 'team_direct_send' "
                  "AND status = '" + std::string(status) + "'");
  };
  ASSERT_TRUE(run_team_outbox_settings_save({"team", std::nullopt, true, std::nullopt}));
  // A repeated save keeps the valid consent instead of adding a second.
  ASSERT_TRUE(run_team_outbox_settings_save({"team", std::nullopt, true, std::nullopt}));
  EXPECT_EQ(consents("approved"), "1");
  // A consent that no longer passes the rule is replaced and cancelled, never left approved.
  exec("UPDATE approval_records SET payload_json = json_set(payload_json, "
       "'$.teamDirectSendV1.teamRoleId', 'other') WHERE trigger_kind = 'team_direct_send'");
  auto replaced = run_team_outbox_settings_save({"team", std::nullopt, true, std::nullopt});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->at("directSend"), true);
  // The unusable record was cancelled as the new one was approved, so the count is one and not
  // two.
  EXPECT_EQ(consents("approved"), "1");
  EXPECT_EQ(scalar("SELECT decision_comment FROM approval_records WHERE status = 'cancelled'"),
            "Replaced by a new confirmation");
  // Switching off must also withdraw the consent, not just drop its id from the settings.
  auto off = run_team_outbox_settings_save({"team", std::nullopt, false, std::nullopt});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->at("directSend"), false);
  EXPECT_EQ(consents("approved"), "0");

  // Two saves at once leave one approved consent, and it is the one the settings name.
  std::thread one([] { (void)run_team_outbox_settings_save({"team", {}, true, {}}); });
  std::thread two([] { (void)run_team_outbox_settings_save({"team", {}, true, {}}); });
  one.join();
  two.join();
  EXPECT_EQ(consents("approved"), "1");
  // Comparing the ids catches a settings entry that names the consent of the save that lost.
  EXPECT_EQ(scalar("SELECT id FROM approval_records WHERE trigger_kind = 'team_direct_send' AND "
                   "status = 'approved'"),
            scalar("SELECT json_extract(config_json, "
                   "'$.personalAgent.group.outbox.directSendApprovalId') FROM company_roles WHERE "
                   "id = 'team'"));
}

}  // namespace
}  // namespace nuvra::domain::teams
