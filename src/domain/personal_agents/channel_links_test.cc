// Channel pairing: supported channels, the code's digest, one pending pairing per channel, the
// active list and revocation.
#include "domain/personal_agents/channel_links.h"

#include "domain/personal_agents/personal_agent_test_fixture.h"

namespace nuvra::domain::personal_agents {
namespace {

TEST(PairingCodeTest, SixDigitsAlways) {
  EXPECT_EQ(pairing_code_of(7), "000007");
  EXPECT_EQ(pairing_code_of(1'000'000), "000000");
  EXPECT_EQ(pairing_code_of(4'294'967'295u), "967295");
  EXPECT_EQ(pairing_code_digest("telegram", "123456").rfind("sha256:", 0), 0u);
  EXPECT_NE(pairing_code_digest("telegram", "123456"), pairing_code_digest("wechat", "123456"));
}

using ChannelLinkTest = PersonalAgentTest;

TEST_F(ChannelLinkTest, PairingRevokesTheOlderCodeAndStoresOnlyItsDigest) {
  auto first = start_personal_agent_channel_pairing(" telegram ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->channel, "telegram");
  EXPECT_EQ(first->code.size(), 6u);
  EXPECT_EQ(first->code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(first->link_id.rfind("personal-link-", 0), 0u);
  EXPECT_EQ(scalar("SELECT pairing_code_digest FROM personal_agent_channel_links WHERE id = '" +
                   first->link_id + "'"),
            pairing_code_digest("telegram", first->code));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_channel_links WHERE pairing_code_digest "
                   "= '" +
                   first->code + "'"),
            "0");
  auto second = start_personal_agent_channel_pairing("telegram");
  ASSERT_TRUE(second);
  EXPECT_EQ(scalar("SELECT status || ':' || IFNULL(pairing_code_digest, '-') FROM "
                   "personal_agent_channel_links WHERE id = '" +
                   first->link_id + "'"),
            "revoked:-");
  auto other = start_personal_agent_channel_pairing("wechat");
  ASSERT_TRUE(other);
  EXPECT_EQ(scalar("SELECT status FROM personal_agent_channel_links WHERE id = '" +
                   second->link_id + "'"),
            "pending");
  EXPECT_EQ(start_personal_agent_channel_pairing("Telegram").error().text(),
            "personal_agent_channel_unsupported");
}

TEST_F(ChannelLinkTest, OnlyActiveLinksAreListedAndRevokedOnce) {
  auto pending = start_personal_agent_channel_pairing("imessage");
  ASSERT_TRUE(pending);
  exec(
      "INSERT INTO personal_agent_channel_links (id, channel, actor_id, status, created_at, "
      "updated_at, paired_at) VALUES ('old', 'telegram', 'a1', 'active', 'x', 'x', "
      "'2025-01-01T00:00:00.000Z'), ('new', 'wechat', 'a2', 'active', 'x', 'x', "
      "'2025-02-01T00:00:00.000Z'), ('gone', 'wechat', 'a3', 'revoked', 'x', 'x', 'x')");
  auto links = personal_agent_channel_links();
  ASSERT_TRUE(links) << links.error().text();
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].id, "new");
  EXPECT_EQ((*links)[1].id, "old");
  EXPECT_EQ(*revoke_personal_agent_channel_link("old"), true);
  EXPECT_EQ(*revoke_personal_agent_channel_link("old"), false);
  EXPECT_EQ(*revoke_personal_agent_channel_link(" new"), false);
  EXPECT_EQ(personal_agent_channel_links()->size(), 1u);
  set_read_only(true);
  EXPECT_NE(revoke_personal_agent_channel_link("new").error().text().find(
                "personal_agent.channel_revoke"),
            std::string::npos);
  EXPECT_TRUE(personal_agent_channel_links());
  set_read_only(false);
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
