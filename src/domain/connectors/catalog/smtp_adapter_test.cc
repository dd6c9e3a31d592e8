// The e-mail catalog: mailbox entries from the registry, the next number, the capability ids
// and the connect form's preselected security.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "domain/connectors/catalog/api_key_connection_fixture.h"
#include "domain/connectors/catalog/smtp_adapter.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// By default the entry belongs to "smtp" and has no token type, so a test spells out only what
// differs, such as "custom-api" for a foreign entry.
auth::ConnectionAuthState mailbox(std::string id, bool connected,
                                  std::map<std::string, std::string> config,
                                  std::optional<std::string> token_type = {},
                                  std::string connector = "smtp") {
  return testing::api_key_connection(std::move(id), connected, std::move(config),
                                     std::move(token_type), std::move(connector));
}

// The least configuration that counts as configured. It names no IMAP server, so a connected
// mailbox built from it can send but not search.
const std::map<std::string, std::string> kMailbox{{"host", "smtp.example.com"},
                                                  {"fromAddress", "ann@example.com"}};

// Holds everything the context is made from. The configuration and MCP values stay empty objects,
// which leaves the registry as the one input that the tests vary.
struct MailFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  // The entry is filed under its own id, and adding the same id again replaces it. std::move only
  // casts here, so instance_id is still intact when it is read as the key.
  void add(auth::ConnectionAuthState s) { registry.connections[s.instance_id] = std::move(s); }
  ConnectorCatalogContribution catalog() const {
    return build_smtp_catalog(ProjectionContext{config, mcp, registry});
  }
};

TEST(SmtpCatalog, NoMailboxOffersTheFirstConnection) {
  MailFixture f;
  auto c = f.catalog();
  ASSERT_EQ(c.definitions.size(), 1u);
  EXPECT_EQ(c.definitions[0].id, "smtp");
  EXPECT_EQ(c.definitions[0].display_name, "Email (IMAP/SMTP)");
  EXPECT_EQ(c.definitions[0].status, "available");
  EXPECT_TRUE(c.resources.empty());
  ASSERT_EQ(c.instances.size(), 1u);
  const ConnectionInstance& entry = c.instances[0];
  EXPECT_EQ(entry.id, "app:smtp:1");
  EXPECT_EQ(entry.status, "not-configured");
  EXPECT_EQ(entry.config_summary, "Not connected");
  EXPECT_EQ(entry.display_name, "Email (IMAP/SMTP)");
  // Both capabilities are expected although no IMAP server is known: the reduction applies to
  // configured mailboxes only.
  EXPECT_EQ(entry.capability_ids, (std::vector<std::string>{"message.send", "message.search"}));
  const bj::object& meta = entry.metadata_json.as_object();
  EXPECT_EQ(meta.at("configured"), false);
  EXPECT_TRUE(meta.at("smtpFrom").is_null());
  EXPECT_EQ(meta.at("apiKey").at("connected"), false);
  EXPECT_EQ(meta.at("i18n").at("configSummaryKey"), "appConnections.auth.secretMissing");
  EXPECT_EQ(meta.at("connectionConfig").as_array().size(), 6u);
  EXPECT_EQ(meta.at("credentialFields").at(0).at("key"), "password");
  EXPECT_EQ(meta.at("credentialFields").at(0).at("secret"), true);
  // A Boost.JSON object is walked in insertion order, so this checks the order in which the
  // adapter writes its keys.
  std::vector<std::string> keys;
  for (const auto& kv : meta) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << json::write(entry.metadata_json);
}

// Each entry stands for one case: a complete mailbox, a disconnected one, an id without a number
// and a foreign connector. Number 7 gets no row but is still taken, so the next is 8. Its row
// comes last, after the sorted configured ones.
TEST(SmtpCatalog, ConfiguredMailboxesThenTheNextNumber) {
  MailFixture f;
  f.add(mailbox("app:smtp:1", true, kMailbox, "starttls"));
  f.add(mailbox("app:smtp:7", false, kMailbox));
  f.add(mailbox("app:smtp:x9", true, kMailbox));
  f.add(mailbox("app:smtp:20", true, kMailbox, {}, "custom-api"));
  auto c = f.catalog();
  EXPECT_EQ(c.definitions[0].status, "configured");
  std::vector<std::string> ids;
  for (const auto& i : c.instances) ids.push_back(i.id);
  // x9 is configured but takes no part in the numbering; 20 belongs to another connector.
  EXPECT_EQ(ids, (std::vector<std::string>{"app:smtp:1", "app:smtp:x9", "app:smtp:8"}));
  const ConnectionInstance& first = c.instances[0];
  EXPECT_EQ(first.display_name, "Email \xC2\xB7 ann@example.com");
  EXPECT_EQ(first.config_summary, "Password saved in Nuvra");
  EXPECT_EQ(first.metadata_json.at("smtpFrom"), "ann@example.com");
  EXPECT_EQ(first.metadata_json.at("apiKeyTokenType").at("value"), "starttls");
  // The second row is x9, which was added without a token type and so falls back to "ssl".
  EXPECT_EQ(c.instances[1].metadata_json.at("apiKeyTokenType").at("value"), "ssl");
}

TEST(SmtpCatalog, SearchNeedsAnImapServer) {
  struct Case {
    std::optional<std::string> imap;
    bool connected;
    std::vector<std::string> want;
  };
  const std::vector<std::string> both{"message.send", "message.search"};
  // A missing and a blank server both cost a connected mailbox its search, while spaces around a
  // real name do no harm. In the last case the mailbox is not connected, so the row looked at is
  // the next free one, which keeps both capabilities.
  const Case cases[] = {{std::nullopt, true, {"message.send"}},
                        {"  ", true, {"message.send"}},
                        {"  imap.example.com ", true, both},
                        {std::nullopt, false, both}};
  for (const Case& c : cases) {
    MailFixture f;
    // A copy, so that a server set for one case does not leak into the next.
    auto config = kMailbox;
    if (c.imap) config["imapHost"] = *c.imap;
    f.add(mailbox("app:smtp:3", c.connected, config));
    auto catalog = f.catalog();
    const auto& entry = catalog.instances[0];
    // A disconnected mailbox 3 has no row of its own, but holds its number: the first row is then
    // 3 + 1 = 4.
    EXPECT_EQ(entry.id, c.connected ? "app:smtp:3" : "app:smtp:4");
    EXPECT_EQ(entry.capability_ids, c.want) << c.imap.value_or("(none)");
  }
}

// Entry 2 lacks "fromAddress", entry 3 is not connected and 9 is not in the registry at all; each
// of these alone is enough for false.
TEST(SmtpCatalog, TheConfiguredRule) {
  auth::ConnectionAuthRegistry registry;
  registry.connections["app:smtp:1"] = mailbox("app:smtp:1", true, kMailbox);
  registry.connections["app:smtp:2"] = mailbox("app:smtp:2", true, {{"host", "h"}});
  registry.connections["app:smtp:3"] = mailbox("app:smtp:3", false, kMailbox);
  EXPECT_TRUE(smtp_connection_configured(registry, "app:smtp:1"));
  EXPECT_FALSE(smtp_connection_configured(registry, "app:smtp:2"));
  EXPECT_FALSE(smtp_connection_configured(registry, "app:smtp:3"));
  EXPECT_FALSE(smtp_connection_configured(registry, "app:smtp:9"));
  EXPECT_TRUE(is_starttls_mode(" starttls "));
  EXPECT_FALSE(is_starttls_mode("STARTTLS"));
  EXPECT_FALSE(is_starttls_mode(std::nullopt));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
