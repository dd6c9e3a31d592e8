// A team's outbox on head-less nuvra_desktop against a real SMTP server on loopback
// (aiosmtpd): a member's draft waits, the user's release sends it through the team's mailbox,
// the daily limit holds the next one back, a body changed behind its approval is refused, a
// send cut off by a kill is never repeated, and two releases of one item send it once.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/service/branches/mail_test_servers.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using domain::connectors::service::branches::testing::MailTestServers;

class TeamOutboxChannelTest : public testing::DesktopChannelTest {
 protected:
  TeamOutboxChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void make_team() {
    auto resident = [&](std::string name) {
      return ok("resident_role_create",
                bj::object{{"input", bj::object{{"name", std::move(name)}, {"mission", "help"}}}});
    };
    const bj::value scout = resident("Scout");
    const bj::value pacer = resident("Pacer");
    scout_ = std::string(scout.at("roleId").as_string());
    const std::string pacer_id(pacer.at("roleId").as_string());
    team_ = std::string(
        ok("assistant_group_create",
           bj::object{{"input",
                       bj::object{{"name", "Desk"},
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

  bj::value release(bj::array ids, int channel_index = 0) {
    return ok(channel_index, "team_outbox_release",
              bj::object{{"input", bj::object{{"teamRoleId", team_}, {"itemIds", std::move(ids)}}}});
  }

  std::string status_of(const bj::value& view, const std::string& id) {
    for (const bj::value& item : view.at("items").as_array()) {
      if (item.at("id").as_string() == id) {
        return std::string(item.at("status").as_string()) + ":" +
               (item.at("error").is_string() ? std::string(item.at("error").as_string()) : "");
      }
    }
    return "<missing>";
  }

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
  env_.set("SSL_CERT_FILE", servers.cert());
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
  ASSERT_EQ(servers.received().size(), 1u);
  EXPECT_NE(servers.received()[0].find("Subject: Our first note"), std::string::npos);
  EXPECT_EQ(after_first.at("sentToday"), 1);

  // The daily limit of one holds the second back, released.
  const std::string second = draft("carol@example.com", "Second note");
  EXPECT_EQ(status_of(release({bj::value(second)}), second), "released:");
  EXPECT_EQ(servers.received().size(), 1u);

  // Its body changes behind the approval: with room again it is refused, not sent.
  sql("UPDATE team_outbox_items SET body = 'Pay now' WHERE id = '" + second + "'");
  ok("team_outbox_settings_save",
     bj::object{{"input", bj::object{{"teamRoleId", team_}, {"dailyEmailLimit", 10}}}});
  EXPECT_EQ(status_of(release(bj::array{}), second), "failed:approval_mismatch");
  EXPECT_EQ(servers.received().size(), 1u);

  // A send cut off by a kill is failed as interrupted after 600 s and never sent again.
  const std::string third = draft("dan@example.com", "Third note");
  sql("UPDATE team_outbox_items SET status = 'sending', updated_at = "
      "'2020-01-01T00:00:00+00:00' WHERE id = '" + third + "'");
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  start_desktop(2);
  EXPECT_EQ(status_of(release(bj::array{}), third), "failed:interrupted");
  EXPECT_EQ(servers.received().size(), 1u);

  // Two releases of one item at once: one send.
  const std::string fourth = draft("erin@example.com", "Fourth note");
  bj::object args{{"input", bj::object{{"teamRoleId", team_}, {"itemIds", bj::array{bj::value(fourth)}}}}};
  ASSERT_TRUE(channel(0).send(bj::object{{"id", 801}, {"window", "main"},
                                         {"command", "team_outbox_release"}, {"args", args}}));
  ASSERT_TRUE(channel(1).send(bj::object{{"id", 802}, {"window", "main"},
                                         {"command", "team_outbox_release"}, {"args", args}}));
  auto answer = [](int want) {
    return [want](const bj::object& o) {
      const bj::value* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() == want;
    };
  };
  auto a = channel(0).next(answer(801));
  auto b = channel(1).next(answer(802));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->at("ok").as_bool() && b->at("ok").as_bool());
  const bj::value view = ok("team_outbox_list", bj::object{{"teamRoleId", team_}});
  EXPECT_EQ(status_of(view, fourth), "sent:");
  ASSERT_EQ(servers.received().size(), 2u);
  EXPECT_NE(servers.received()[1].find("Subject: Fourth note"), std::string::npos);
}

}  // namespace
}  // namespace nuvra
