// The mailbox of a team outbox entry: automatic choice over Gmail then SMTP instances whose
// send route resolves, and the checks of an explicitly named instance.
#include "domain/connectors/store/mailbox_resolution.h"

#include <gtest/gtest.h>

#include "domain/connectors/store/store_test_support.h"

namespace nuvra::domain::connectors::store {
namespace {

// Runs the mailbox choice against a test database holding one role and one project. Each test
// stores instances through mailbox(), with or without a send grant, then calls resolve(), which
// passes that same role and project. The grant is what makes a route resolve, so an ungranted
// mailbox is one that is listed but cannot be used.
constexpr std::string_view kSend = R"(["message.send"])";

class MailboxResolutionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    scope_tables();
    // The ids p1 and role1 must match those that resolve() passes, and both rows belong to c1.
    exec("INSERT INTO projects VALUES ('p1', 'c1', 'active', NULL)");
    exec("INSERT INTO company_roles VALUES ('role1', 'c1', 'active', NULL)");
  }
  void mailbox(std::string_view id, std::string_view connector, std::string_view display,
               bool granted) {
    instance(id, "configured", kSend, display, "{}", connector);
    if (granted) grant(fmt::format("g-{}", id), id, "project", "p1", "message.send");
  }
  Result<std::string> resolve(std::optional<std::string> id = std::nullopt) {
    return resolve_team_outbox_mailbox(db_, "role1", "p1", id);
  }
};

TEST_F(MailboxResolutionTest, NoMailConnectionAtAll) {
  // Granted on purpose: the connector rules it out here, not a missing route.
  mailbox("slack-1", "slack", "Slack", true);
  EXPECT_EQ(resolve().error().text(), "gmail_not_connected");
}

TEST_F(MailboxResolutionTest, AGmailWithoutARouteFallsBackToSmtp) {
  mailbox("gmail-1", "gmail", "Gmail", false);
  mailbox("smtp-1", "smtp", "SMTP", true);
  auto got = resolve();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "smtp-1");
}

TEST_F(MailboxResolutionTest, OnlyUnusableSmtpStillSaysGmailNotConnected) {
  mailbox("smtp-1", "smtp", "SMTP", false);
  EXPECT_EQ(resolve().error().text(), "gmail_not_connected");
}

TEST_F(MailboxResolutionTest, TheFirstUsableGmailInListingOrderWins) {
  // Stored B before A, so insertion order would give gmail-b; the display names put gmail-a first.
  // "0 SMTP" sorts ahead of both names and still loses, because Gmail is listed on its own before
  // SMTP.
  mailbox("gmail-b", "gmail", "B mailbox", true);
  mailbox("gmail-a", "gmail", "A mailbox", true);
  mailbox("smtp-1", "smtp", "0 SMTP", true);
  auto got = resolve();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "gmail-a");
}

TEST_F(MailboxResolutionTest, AnExplicitInstanceIsCheckedNotReplaced) {
  // Left without a grant, so naming it reaches the route step and fails there, although smtp-1
  // would be usable.
  mailbox("gmail-1", "gmail", "Gmail", false);
  mailbox("smtp-1", "smtp", "SMTP", true);
  mailbox("slack-1", "slack", "Slack", true);
  struct Case {
    std::string id;
    std::string want;  // an id, or the failure text
    bool ok;
  };
  const Case cases[] = {
      {"smtp-1", "smtp-1", true},
      {"slack-1", "mailbox_unavailable", false},
      {"missing", "mailbox_unavailable", false},
      {" smtp-1 ", "mailbox_unavailable", false},
      // Gmail's route does not resolve: the resolution's own text, not "mailbox_unavailable".
      {"gmail-1", "", false},
  };
  for (const Case& c : cases) {
    auto got = resolve(c.id);
    ASSERT_EQ(got.has_value(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(got.error().text(), c.want) << c.id;
    } else {
      // The route's wording belongs to the resolver, so only the two texts of this module are
      // ruled out.
      EXPECT_NE(got.error().text(), "mailbox_unavailable");
      EXPECT_NE(got.error().text(), "gmail_not_connected");
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::store
