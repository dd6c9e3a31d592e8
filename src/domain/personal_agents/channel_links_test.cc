// Channel pairing: supported channels, the code's digest, one pending pairing per channel, the
// active list and revocation.
#include "domain/personal_agents/channel_links.h"

#include <thread>

#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "storage/app_database.h"

namespace nuvra::domain::personal_agents {
namespace {

// Covers pairing from the two pure code helpers up to two senders racing for one code. Pairing,
// listing and revoking go through the commands, which open their own connection, while redemptions
// and cursors use the store functions on a connection opened here. Tests look at the rows with
// plain SQL where the returned records do not show enough, and move the fixture's clock to let a
// code expire.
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
  // Looks for the plain code in the digest column, where it must not appear.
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
  // Pairing on another channel must leave telegram's pending row alone, which the status below
  // shows.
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
  // The older link is inserted first, so a list in insertion order would fail; only sorting by
  // paired_at puts "new" ahead. The pending and the revoked row must both be left out.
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
  // The blank is part of the id, so no row matches; that is false, not an error, and the link
  // "new" stays active.
  EXPECT_EQ(*revoke_personal_agent_channel_link(" new"), false);
  EXPECT_EQ(personal_agent_channel_links()->size(), 1u);
  set_read_only(true);
  EXPECT_NE(revoke_personal_agent_channel_link("new").error().text().find(
                "personal_agent.channel_revoke"),
            std::string::npos);
  EXPECT_TRUE(personal_agent_channel_links());
  set_read_only(false);
}

class ChannelRedeemTest : public PersonalAgentTest {
 protected:
  // Opens a connection for each call, which lets two threads redeem at the same time without
  // sharing one.
  Result<std::optional<PersonalAgentChannelLink>> redeem(std::string_view code,
                                                         std::string_view actor) {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    return redeem_personal_agent_pairing_code(*c, "telegram", code, actor);
  }
  // Differs from the drawn code in every case, even when the draw itself is "000000".
  std::string wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
};

TEST_F(ChannelRedeemTest, FourWrongCodesThenTheRightOnePair) {
  auto pairing = start_personal_agent_channel_pairing("telegram");
  ASSERT_TRUE(pairing);
  // The code is right but the sender has no name. If this call and the next one counted as
  // failures, the four wrong codes below would make six and end the pairing.
  auto nobody = redeem(pairing->code, "tg:unknown");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  EXPECT_FALSE(*redeem(pairing->code, "tg:42:unknown"));
  // Leaves the count at 4, one below the limit, so the right code still works.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(*redeem(wrong(pairing->code), "tg:42"));
  // Blanks around both the code and the sender are dropped; the stored actor is "tg:42".
  auto linked = redeem(" " + pairing->code + " ", " tg:42 ");
  ASSERT_TRUE(linked && *linked) << (linked ? "none" : linked.error().text());
  EXPECT_EQ((*linked)->status, "active");
  EXPECT_EQ((*linked)->actor_id, "tg:42");
  EXPECT_FALSE((*linked)->pairing_expires_at);
  auto c = storage::open_app_database();
  EXPECT_TRUE(*channel_has_active_link(*c, "telegram"));
  EXPECT_FALSE(*channel_has_active_link(*c, "wechat"));
  EXPECT_EQ((*find_active_personal_agent_link(*c, "telegram", "tg:42 "))->id, pairing->link_id);

  // Linked already: a new code leaves the old link and its pending row disappears.
  auto next = start_personal_agent_channel_pairing("telegram");
  auto again = redeem(next->code, "tg:42");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, pairing->link_id);
  // The row is gone altogether, where a replaced pairing would remain as revoked.
  EXPECT_FALSE(*get_personal_agent_channel_link(*c, next->link_id));
}

TEST_F(ChannelRedeemTest, FiveWrongCodesOrExpiryEndThePairing) {
  auto pairing = start_personal_agent_channel_pairing("telegram");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*redeem(wrong(pairing->code), "tg:7"));
  // The right code comes too late: the fifth failure has revoked the row and cleared its digest.
  EXPECT_FALSE(*redeem(pairing->code, "tg:7"));
  // Needs no condition, as the table holds a single row at this point.
  EXPECT_EQ(scalar("SELECT status FROM personal_agent_channel_links"), "revoked");
  auto late = start_personal_agent_channel_pairing("telegram");
  // One second past the 600 a code lives.
  advance(std::chrono::seconds(601));
  EXPECT_FALSE(*redeem(late->code, "tg:7"));
  // An expired code counts as a failed attempt. With 1 of 5 the row keeps the status pending, yet
  // below the channel no longer counts as linked.
  EXPECT_EQ(scalar("SELECT pairing_failed_attempts FROM personal_agent_channel_links WHERE id = '" +
                   late->link_id + "'"),
            "1");
  auto c = storage::open_app_database();
  EXPECT_FALSE(*channel_has_active_link(*c, "telegram"));
}

TEST_F(ChannelRedeemTest, TwoRedemptionsOfOneCodeMakeOneLink) {
  auto pairing = start_personal_agent_channel_pairing("telegram");
  std::optional<PersonalAgentChannelLink> results[2];
  // An error is turned into "none" as well, so the losing thread may be refused or fail in the
  // database. Each thread writes its own element, and both are joined before the results are read.
  std::thread a([&] { results[0] = redeem(pairing->code, "tg:1").value_or(std::nullopt); });
  std::thread b([&] { results[1] = redeem(pairing->code, "tg:2").value_or(std::nullopt); });
  a.join();
  b.join();
  // Exactly one of the two has a link; both or neither would fail.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_channel_links WHERE status = 'active'"),
            "1");
}

TEST_F(ChannelRedeemTest, CursorsPerChannel) {
  auto c = storage::open_app_database();
  EXPECT_FALSE(*get_personal_agent_channel_cursor(*c, "telegram"));
  ASSERT_TRUE(upsert_personal_agent_channel_cursor(*c, "telegram", "41"));
  // The second write for the channel replaces the first instead of failing on the primary key.
  ASSERT_TRUE(upsert_personal_agent_channel_cursor(*c, "telegram", "42"));
  EXPECT_EQ(*get_personal_agent_channel_cursor(*c, "telegram"), "42");
  EXPECT_FALSE(*get_personal_agent_channel_cursor(*c, "wechat"));
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
