// A team's outbox on head-less nuvra_desktop against a real SMTP server on loopback
// (aiosmtpd): a member's draft waits, the user's release sends it through the team's mailbox,
// the daily limit holds the next one back, a body changed behind its approval is refused, a
// send cut off by a kill is never repeated, and two releases of one item send it once. Draft
// edits keep what they leave out, drop the old approval, and never race a send into both.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/service/branches/mail_test_servers.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using domain::connectors::service::branches::testing::MailTestServers;

// The helpers drive the desktop process over its command channels, while `sql` and the tests'
// direct queries open the same app database from the test process, so a test can compare an answer
// with the stored row or alter a row unseen by the desktop. The calls have an order:
// `start_desktop` first, then `make_team`, which sets the ids the others send, then
// `connect_mailbox`, whose last step saves settings for that team.
class TeamOutboxChannelTest : public testing::DesktopChannelTest {
 protected:
  TeamOutboxChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Each call makes two new residents, a group hosted by the first and a ledger, then overwrites
  // `team_` and `scout_`. After two calls the other helpers therefore address the second team. A
  // caller that still needs the first must copy `team_` in between, and the suffix keeps the two
  // sets of names apart.
  void make_team(const std::string& suffix = "") {
    auto resident = [&](std::string name) {
      return ok("resident_role_create",
                bj::object{{"input", bj::object{{"name", std::move(name)}, {"mission", "help"}}}});
    };
    const bj::value scout = resident("Scout" + suffix);
    const bj::value pacer = resident("Pacer" + suffix);
    scout_ = std::string(scout.at("roleId").as_string());
    const std::string pacer_id(pacer.at("roleId").as_string());
    team_ = std::string(
        ok("assistant_group_create",
           bj::object{{"input",
                       bj::object{{"name", "Desk" + suffix},
                                  {"projectId", scout.at("projectId")},
                                  {"memberRoleIds", bj::array{bj::value(scout_), bj::value(pacer_id)}},
                                  {"hostRoleId", scout_}}}})
            .at("roleId")
            .as_string());
    ok("team_ledger_create",
       bj::object{{"input", bj::object{{"teamRoleId", team_},
                                       {"name", "Leads"},
                                       {"definition", bj::parse(R"({"stages":[{"key":"new",)"
                                                                R"("label":"New"},{"key":"won",)"
                                                                R"("label":"Won"}],"fields":[)"
                                                                R"({"key":"email","label":"Email"}]})")}}}});
  }

  // The command's answer says "waiting", while the row and the outbox view call the same state
  // "pending"; the two words are not interchangeable in checks. The body is fixed, and the edit
  // test compares the stored row with this exact text.
  std::string draft(std::string to, std::string subject) {
    const bj::value out =
        ok("team_outbox_draft",
           bj::object{{"input", bj::object{{"teamRoleId", team_},
                                           {"actorRoleId", scout_},
                                           {"kind", "email"},
                                           {"to", std::move(to)},
                                           {"subject", std::move(subject)},
                                           {"body", "Hello from the desk."},
                                           {"risk", "low"}}}});
    EXPECT_EQ(out.at("status"), "waiting") << bj::serialize(out);
    return std::string(out.at("itemId").as_string());
  }

  // The answer is the team's outbox view, which `status_of` reads. An empty id list approves
  // nothing new but still runs the send pass over items released earlier; the tests use that to
  // retry a held item.
  bj::value release(bj::array ids, int channel_index = 0) {
    return ok(channel_index, "team_outbox_release",
              bj::object{{"input", bj::object{{"teamRoleId", team_}, {"itemIds", std::move(ids)}}}});
  }

  // Joins status and error, so one comparison checks both: "sent:" means sent with no error,
  // "failed:interrupted" a failure with its reason. An id the view lacks gives "<missing>", which
  // fails the comparison with a readable value.
  std::string status_of(const bj::value& view, const std::string& id) {
    for (const bj::value& item : view.at("items").as_array()) {
      if (item.at("id").as_string() == id) {
        return std::string(item.at("status").as_string()) + ":" +
               (item.at("error").is_string() ? std::string(item.at("error").as_string()) : "");
      }
    }
    return "<missing>";
  }

  // The pointer leads into `view`, so the view must be a named value that outlives it, not a
  // temporary. It is null when the id is absent; assert on that before reading through it.
  const bj::object* item_of(const bj::value& view, const std::string& id) {
    for (const bj::value& item : view.at("items").as_array()) {
      if (item.at("id").as_string() == id) return &item.as_object();
    }
    return nullptr;
  }

  // Writes the current team into the fields, replacing one the caller gave. Fields the caller
  // leaves out are not sent at all, which is what lets the edit test tell "left out" from "set to
  // empty".
  bj::value edit(bj::object fields, int channel_index = 0) {
    fields["teamRoleId"] = team_;
    return ok(channel_index, "team_outbox_edit", bj::object{{"input", std::move(fields)}});
  }
  // Unlike `edit`, this keeps a `teamRoleId` the caller gave, so that a case can name a different
  // or unknown team. It returns the refusal's error text.
  std::string edit_refused(bj::object fields) {
    if (!fields.contains("teamRoleId")) fields["teamRoleId"] = team_;
    return refused("team_outbox_edit", bj::object{{"input", std::move(fields)}});
  }

  // Needs `make_team` before it, because the settings are saved for `team_`. The connection, the
  // grant and the mailbox setting must all name the same instance id, and the port is read from
  // the running servers since it is not a fixed number.
  void connect_mailbox(const MailTestServers& servers, int daily_limit) {
    ok("connection_connect_api_key",
       bj::object{
           {"input",
            bj::object{{"instanceId", "app:smtp:1"},
                       {"credentialValues", bj::object{{"password", MailTestServers::kSmtpPassword}}},
                       {"tokenType", "starttls"},
                       {"connectionConfigValues",
                        bj::object{{"fromAddress", MailTestServers::kUser},
                                   {"host", "127.0.0.1"},
                                   {"port", std::to_string(servers.smtp_starttls_port())}}}}}});
    ok("connection_upsert_grant",
       bj::object{{"input", bj::object{{"instanceId", "app:smtp:1"},
                                       {"capabilityId", "message.send"},
                                       {"scopeKind", "capability"},
                                       {"scopeId", "message.send"}}}});
    ok("team_outbox_settings_save",
       bj::object{{"input", bj::object{{"teamRoleId", team_},
                                       {"dailyEmailLimit", daily_limit},
                                       {"mailboxInstanceId", "app:smtp:1"}}}});
  }

  // Writes behind the desktop's back, to set up states no command would produce. It returns void
  // because the ASSERT macros need that; a failed one ends this helper, and the calling test goes
  // on to its next line.
  void sql(std::string_view statement) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(statement));
  }

  std::string team_, scout_;
};

TEST_F(TeamOutboxChannelTest, ReleasedEmailsGoOutOnceThroughTheTeamsMailbox) {
  MailTestServers servers;
  ASSERT_FALSE(servers.error()) << *servers.error();
  // Set before `start_desktop`, since a child process gets its environment at launch. The mailbox
  // connects with STARTTLS, and this variable points the client at the loopback server's own
  // certificate, which no public authority has signed.
  env_.set("SSL_CERT_FILE", servers.cert());
  // Two channels, because the last part of this test has two releases in flight at once. The rest
  // runs on the first.
  start_desktop(2);
  make_team();
  ok("connection_connect_api_key",
     bj::object{
         {"input",
          bj::object{{"instanceId", "app:smtp:1"},
                     {"credentialValues", bj::object{{"password", MailTestServers::kSmtpPassword}}},
                     {"tokenType", "starttls"},
                     {"connectionConfigValues",
                      bj::object{{"fromAddress", MailTestServers::kUser},
                                 {"host", "127.0.0.1"},
                                 {"port", std::to_string(servers.smtp_starttls_port())}}}}}});
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:smtp:1"},
                                     {"capabilityId", "message.send"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "message.send"}}}});
  EXPECT_EQ(refused("team_outbox_settings_save",
                    bj::object{{"input", bj::object{{"teamRoleId", team_},
                                                    {"mailboxInstanceId", "app:nope:1"}}}}),
            "team_outbox_mailbox_unavailable");
  // The spaces around the instance id are deliberate: the saved value must come back trimmed. The
  // refused save just before names an instance that was never connected.
  const bj::value settings = ok(
      "team_outbox_settings_save",
      bj::object{{"input", bj::object{{"teamRoleId", team_},
                                      {"dailyEmailLimit", 1},
                                      {"mailboxInstanceId", " app:smtp:1 "}}}});
  EXPECT_EQ(settings.at("mailboxInstanceId"), "app:smtp:1") << bj::serialize(settings);
  EXPECT_EQ(settings.at("dailyEmailLimit"), 1);

  // A draft waits for the user; the release sends it.
  const std::string first = draft("bob@example.com", "Our first note");
  EXPECT_TRUE(servers.received().empty());
  const bj::value after_first = release({bj::value(first)});
  EXPECT_EQ(status_of(after_first, first), "sent:") << bj::serialize(after_first);
  // The count is asserted before the mail is indexed, so a send that never arrived ends the test
  // here instead of reading past the end of the list.
  ASSERT_EQ(servers.received().size(), 1u);
  EXPECT_NE(servers.received()[0].find("Subject: Our first note"), std::string::npos);
  EXPECT_EQ(after_first.at("sentToday"), 1);

  // The daily limit of one holds the second back, released.
  const std::string second = draft("carol@example.com", "Second note");
  // One mail has gone out and the limit is one, so the item stays "released" with an empty error.
  // Being held back is not a failure: the approval stands and a later pass takes the item up
  // again.
  EXPECT_EQ(status_of(release({bj::value(second)}), second), "released:");
  EXPECT_EQ(servers.received().size(), 1u);

  // Its body changes behind the approval: with room again it is refused, not sent.
  sql("UPDATE team_outbox_items SET body = 'Pay now' WHERE id = '" + second + "'");
  // With one mail sent and a limit of ten, the limit can no longer explain why the item stays
  // unsent, so the next pass reaches the approval check. The mailbox is left out of this save and
  // remains set: the fourth note still goes out through it.
  ok("team_outbox_settings_save",
     bj::object{{"input", bj::object{{"teamRoleId", team_}, {"dailyEmailLimit", 10}}}});
  EXPECT_EQ(status_of(release(bj::array{}), second), "failed:approval_mismatch");
  EXPECT_EQ(servers.received().size(), 1u);

  // A send cut off by a kill is failed as interrupted after 600 s and never sent again.
  const std::string third = draft("dan@example.com", "Third note");
  // Puts the row in the state a send leaves when its process dies midway. The time stamp lies
  // years back, so the 600 second wait has already passed and the test need not sleep.
  sql("UPDATE team_outbox_items SET status = 'sending', updated_at = "
      "'2020-01-01T00:00:00+00:00' WHERE id = '" + third + "'");
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The killed process is waited for before the new one starts on the same data. `team_` and the
  // item ids stay valid because they are stored in the database, and two channels are asked for
  // again since the fresh process has none of the old connections.
  start_desktop(2);
  EXPECT_EQ(status_of(release(bj::array{}), third), "failed:interrupted");
  EXPECT_EQ(servers.received().size(), 1u);

  // Two releases of one item at once: one send.
  const std::string fourth = draft("erin@example.com", "Fourth note");
  bj::object args{{"input", bj::object{{"teamRoleId", team_}, {"itemIds", bj::array{bj::value(fourth)}}}}};
  // Uses `send` directly because `ok` returns only with the answer in hand; through it the second
  // release would start after the first had finished, and nothing would overlap.
  ASSERT_TRUE(channel(0).send(bj::object{{"id", 801}, {"window", "main"},
                                         {"command", "team_outbox_release"}, {"args", args}}));
  ASSERT_TRUE(channel(1).send(bj::object{{"id", 802}, {"window", "main"},
                                         {"command", "team_outbox_release"}, {"args", args}}));
  // Picks an answer by its request id. A message with no id, or with one that is not an integer,
  // does not match, so other traffic on the channel cannot be taken for the reply.
  auto answer = [](int want) {
    return [want](const bj::object& o) {
      const bj::value* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() == want;
    };
  };
  auto a = channel(0).next(answer(801));
  auto b = channel(1).next(answer(802));
  // Both must have arrived before they are read. Both must also report success: the release that
  // finds the item already taken by the other is not an error.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->at("ok").as_bool() && b->at("ok").as_bool());
  const bj::value view = ok("team_outbox_list", bj::object{{"teamRoleId", team_}});
  EXPECT_EQ(status_of(view, fourth), "sent:");
  // The view is a sorted map; each item in it keeps its record's key order.
  EXPECT_EQ(testing::keys_of(view),
            (std::vector<std::string>{"dailyEmailLimit", "directSend", "fullAccess", "items",
                                      "mailboxInstanceId", "mailboxes", "members", "paused",
                                      "pending", "recordTitles", "sentToday"}));
  // Only the first five keys are pinned, so fields added later in an item do not break the check.
  // The size assertion keeps `begin() + 5` within the list.
  const std::vector<std::string> item_keys = testing::keys_of(view.at("items").at(0));
  ASSERT_GE(item_keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(item_keys.begin(), item_keys.begin() + 5),
            (std::vector<std::string>{"id", "ledgerId", "teamRoleId", "recordId", "kind"}));
  // Two mails in the whole test: the first and the fourth. The second failed on its approval and
  // the third as interrupted, so a mail from either of them would show up here as a wrong count.
  ASSERT_EQ(servers.received().size(), 2u);
  EXPECT_NE(servers.received()[1].find("Subject: Fourth note"), std::string::npos);
}

TEST_F(TeamOutboxChannelTest, DraftEditsKeepWhatTheyLeaveOutAndDropTheOldApproval) {
  MailTestServers servers;
  ASSERT_FALSE(servers.error()) << *servers.error();
  env_.set("SSL_CERT_FILE", servers.cert());
  start_desktop();
  make_team("B");
  // The "B" team is made first and its id kept, because the next `make_team` replaces `team_`. It
  // owns no items and serves only to ask for another team's item in the refusal cases.
  const std::string other_team = team_;
  make_team();
  // A limit of one is used up by the first note. The second can then be released, and so gain an
  // approval, without being sent, which is the state the edit and the removal have to undo.
  connect_mailbox(servers, 1);
  const std::string first = draft("bob@example.com", "First note");
  EXPECT_EQ(status_of(release({bj::value(first)}), first), "sent:");
  // The daily limit holds the second back, released with its approval waiting.
  const std::string second = draft("carol@example.com", "Second note");
  EXPECT_EQ(status_of(release({bj::value(second)}), second), "released:");
  // `what` is any SQL expression over the item's row, so several columns can be joined with `||`
  // and compared as one string. It reads the table itself, not the view the desktop answers with.
  auto column = [&](std::string_view what, const std::string& id) {
    return storage::first_column_text("SELECT " + std::string(what) +
                                      " FROM team_outbox_items WHERE id = '" + id + "'");
  };
  // Read now because the edit clears this id from the item; afterwards nothing in the row leads
  // back to the approval record.
  const std::string approval = column("approval_id", second);
  ASSERT_FALSE(approval.empty());

  // Only the subject: recipient and body stay, the item waits again, the approval is cancelled.
  const bj::value view = edit({{"itemId", " " + second + " "}, {"subject", "Second, revised"}});
  // The edit was sent with spaces around the item id and must still find the item. This assertion
  // guards the two reads through the pointer that follow.
  ASSERT_NE(item_of(view, second), nullptr) << bj::serialize(view);
  EXPECT_EQ(item_of(view, second)->at("status"), "pending");
  EXPECT_EQ(item_of(view, second)->at("subject"), "Second, revised");
  EXPECT_EQ(column("recipient || '|' || body || '|' || direct", second),
            "carol@example.com|Hello from the desk.|0");
  // Both columns must be NULL, giving "-" and "-". Without COALESCE a single NULL would make the
  // whole joined value NULL, and a leftover in the other column would go unseen.
  EXPECT_EQ(column("COALESCE(approval_id, '-') || COALESCE(released_at, '-')", second), "--");
  // The approval is kept as a record with a new status and a comment, not deleted, so the history
  // of the withdrawn release stays readable.
  EXPECT_EQ(storage::first_column_text("SELECT status || '|' || decision_comment FROM "
                                       "approval_records WHERE id = '" + approval + "'"),
            "cancelled|Draft edited by the user");

  // The positional form; a left-out element keeps the stored value there too.
  ok("team_outbox_edit",
     bj::object{{"input", bj::array{bj::value(team_), bj::value(second), nullptr,
                                    bj::value("Positional"), nullptr}}});
  // Counting from zero, element 3 of the array is the subject. The nulls on either side of it
  // count as left out, so the recipient is still carol and is not blanked.
  EXPECT_EQ(column("subject || '|' || recipient", second), "Positional|carol@example.com");

  // Refusals change nothing.
  const std::string before = column("subject || body || status || updated_at", second);
  struct Case {
    bj::object fields;
    std::string error;
  };
  // A sent item is closed to edits. An item asked for under another team gets the same answer as
  // an unknown id, so the reply does not tell that it exists elsewhere. A body of blanks is
  // refused, though leaving the body out keeps the old one. The last case shows that the team is
  // checked even when no field would change.
  const std::vector<Case> cases = {
      {{{"itemId", first}, {"subject", "late"}}, "team_outbox_item_closed"},
      {{{"teamRoleId", other_team}, {"itemId", second}, {"subject", "x"}},
       "team_outbox_item_missing"},
      {{{"itemId", "out-none"}, {"subject", "x"}}, "team_outbox_item_missing"},
      {{{"itemId", second}, {"body", "   "}}, "team_outbox_body_empty"},
      {{{"teamRoleId", "role-none"}, {"itemId", second}}, "team_unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_refused(c.fields), c.error) << bj::serialize(c.fields);
  }
  // The two columns are joined with nothing between them: "First note" and "sent" give "First
  // notesent".
  EXPECT_EQ(column("subject || status", first), "First notesent");
  // A number where a string belongs is refused while the arguments are read. Only the start of the
  // message is compared, since more text may follow it.
  const std::string wrong = edit_refused({{"itemId", 5}});
  EXPECT_TRUE(wrong.starts_with("invalid args `input` for command `team_outbox_edit`: invalid "
                                "type: integer `5`, expected a string"))
      << wrong;
  EXPECT_EQ(column("subject || body || status || updated_at", second), before);

  // Removal: a released item's approval is cancelled; a sent item and unknown ids are passed
  // over; a key the record does not name is refused.
  EXPECT_EQ(status_of(release({bj::value(second)}), second), "released:");
  // The edit had cleared the approval, so this release made a new one. The limit is still used up,
  // which keeps the item "released" and its approval open for the removal to cancel.
  const std::string held = column("approval_id", second);
  ASSERT_FALSE(held.empty());
  const std::string extra =
      refused("team_outbox_remove",
              bj::object{{"input", bj::object{{"teamRoleId", team_},
                                              {"itemIds", bj::array{bj::value(second)}},
                                              {"reason", "x"}}}});
  EXPECT_NE(extra.find("unknown field `reason`"), std::string::npos) << extra;
  // The unknown key refuses the whole command, so the valid item id beside it was not acted on
  // either.
  EXPECT_EQ(column("status", second), "released");
  // One call mixes a padded id, a sent item and an unknown id. It still answers with success: ids
  // that cannot be removed are skipped and do not block the one that can.
  ok("team_outbox_remove",
     bj::object{{"input", bj::object{{"teamRoleId", team_},
                                     {"itemIds", bj::array{bj::value(" " + second + " "),
                                                           bj::value(first), "out-none"}}}}});
  // Removal is a status, not a deletion: the row can still be read afterwards, with its subject
  // and body.
  EXPECT_EQ(column("status", second), "removed");
  EXPECT_EQ(column("status", first), "sent");
  EXPECT_EQ(storage::first_column_text("SELECT status || '|' || decision_comment FROM "
                                       "approval_records WHERE id = '" + held + "'"),
            "cancelled|Draft removed by the user");
  const std::string after_removal = column("subject || body || status || updated_at", second);
  // One event in all: the call that was refused earlier left none, and the call with three ids
  // wrote a single one.
  EXPECT_EQ(storage::first_column_text(
                "SELECT count(*) FROM audit_events WHERE event_type = 'team.outbox.removed'"),
            "1");

  // Read-only: refused before the team is even looked up.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // The mode file is written while the desktop runs and takes effect without a restart. The
  // unknown team answered "team_unavailable" earlier; getting the read-only message for it now is
  // what shows which check comes first.
  for (const std::string& team : {team_, std::string("role-none")}) {
    EXPECT_EQ(edit_refused({{"teamRoleId", team}, {"itemId", second}, {"subject", "ro"}}),
              "当前处于只读模式，已阻止写操作: personal_agent.team_outbox");
    EXPECT_EQ(refused("team_outbox_remove",
                      bj::object{{"input", bj::object{{"teamRoleId", team},
                                                      {"itemIds", bj::array{bj::value(first)}}}}}),
              "当前处于只读模式，已阻止写操作: personal_agent.team_outbox");
  }
  EXPECT_EQ(column("subject || body || status || updated_at", second), after_removal);
}

TEST_F(TeamOutboxChannelTest, AnEditRacingTheSenderEitherWinsOrIsRefusedNeverBoth) {
  MailTestServers servers;
  ASSERT_FALSE(servers.error()) << *servers.error();
  env_.set("SSL_CERT_FILE", servers.cert());
  start_desktop(2);
  make_team();
  // The limit is far above the eight rounds, so an unsent mail here can only be the result of the
  // race and not of the daily limit.
  connect_mailbox(servers, 100);
  // Counts over everything received since the start. Each round has its own subjects, such as
  // "Race-3-old" and "Race-3-new", so mails from earlier rounds do not add to a later round's
  // count.
  auto mails_with = [&](const std::string& subject) {
    int n = 0;
    for (const std::string& mail : servers.received()) {
      if (mail.find("Subject: " + subject) != std::string::npos) ++n;
    }
    return n;
  };
  int edits_won = 0, sends_won = 0;
  for (int round = 0; round < 8; ++round) {
    const std::string old_subject = "Race-" + std::to_string(round) + "-old";
    const std::string new_subject = "Race-" + std::to_string(round) + "-new";
    const std::string item = draft("dave@example.com", old_subject);
    // Each round gets its own pair of ids, for example 1006 and 1007 in round 3, so an answer is
    // matched to its own request.
    const int release_id = 1000 + 2 * round, edit_id = release_id + 1;
    bj::object release_args{
        {"input", bj::object{{"teamRoleId", team_}, {"itemIds", bj::array{bj::value(item)}}}}};
    bj::object edit_args{{"input", bj::object{{"teamRoleId", team_},
                                              {"itemId", item},
                                              {"subject", new_subject}}}};
    // Alternate which request leaves first.
    const bool release_first = round % 2 == 0;
    // In round 0 the release goes first: k = 0 gives true == true. In round 1 `release_first` is
    // false, so k = 0 sends the edit and k = 1, false == false, the release. Neither answer is
    // awaited in between.
    for (int k = 0; k < 2; ++k) {
      const bool send_release = (k == 0) == release_first;
      if (send_release) {
        ASSERT_TRUE(channel(0).send(bj::object{{"id", release_id}, {"window", "main"},
                                               {"command", "team_outbox_release"},
                                               {"args", release_args}}));
      } else {
        ASSERT_TRUE(channel(1).send(bj::object{{"id", edit_id}, {"window", "main"},
                                               {"command", "team_outbox_edit"},
                                               {"args", edit_args}}));
      }
    }
    auto answer = [](int want) {
      return [want](const bj::object& o) {
        const bj::value* got = o.if_contains("id");
        return got && got->is_int64() && got->as_int64() == want;
      };
    };
    // Both answers are collected before the row is read, so the row shows the state after both
    // commands. The release must report success whichever side won; only the edit may be refused.
    auto released = channel(0).next(answer(release_id));
    auto edited = channel(1).next(answer(edit_id));
    ASSERT_TRUE(released && edited);
    EXPECT_TRUE(released->at("ok").as_bool()) << bj::serialize(*released);
    const std::string row = storage::first_column_text(
        "SELECT status || '|' || subject FROM team_outbox_items WHERE id = '" + item + "'");
    if (!edited->at("ok").as_bool()) {
      // The sender had it: sent once, as it was.
      EXPECT_EQ(edited->at("error"), "team_outbox_item_closed") << bj::serialize(*edited);
      EXPECT_EQ(row, "sent|" + old_subject);
      EXPECT_EQ(mails_with(old_subject), 1);
      ++sends_won;
    } else if (row.starts_with("sent|")) {
      // The edit came first and the release then sent the edited draft.
      EXPECT_EQ(row, "sent|" + new_subject);
      EXPECT_EQ(mails_with(new_subject), 1);
      EXPECT_EQ(mails_with(old_subject), 0);
      ++edits_won;
    } else {
      // The edit pulled it back before the send: nothing went out. When the edit landed
      // between the release's read and its write, the approval holds the old draft and the
      // send pass fails the item on that mismatch instead of sending.
      if (row.starts_with("failed|")) {
        EXPECT_EQ(storage::first_column_text("SELECT error FROM team_outbox_items WHERE id = '" +
                                             item + "'"),
                  "approval_mismatch");
        EXPECT_EQ(row, "failed|" + new_subject);
      } else {
        EXPECT_EQ(row, "pending|" + new_subject);
      }
      // The sum is checked, not just the old subject, since a mail with the new text would be just
      // as wrong for an item not marked as sent.
      EXPECT_EQ(mails_with(old_subject) + mails_with(new_subject), 0);
      ++edits_won;
    }
  }
  // Each round adds one to exactly one counter. How the eight split is left open, because timing
  // decides it.
  EXPECT_EQ(edits_won + sends_won, 8);
}

}  // namespace
}  // namespace nuvra
