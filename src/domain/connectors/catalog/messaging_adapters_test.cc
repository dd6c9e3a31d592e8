// The Slack and Telegram catalog entries, their configuration checks and scope mappings, and
// the settings readers they stand on.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/catalog/messaging_adapters.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Feeds small JSON configurations to the settings readers, catalog projections, checks, scope
// mappings and Slack discovery, and compares the exact rows, messages and counts they give.
// ChannelFixture owns the configuration and the gateway's test channel and lends them to a
// ProjectionContext, so it must outlive each context it makes. Most behaviour is covered by tables
// whose rows differ in one or two settings. One test also changes a process environment variable
// and removes it again before it ends.
struct ChannelFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  // None stands for a gateway without a test channel. The lookup reads this field at each call, so
  // a later change is seen by a context made earlier.
  std::optional<std::string> env_channel;
  ProjectionContext context() const {
    ProjectionContext c{config, mcp, registry};
    // Captures the fixture's address, not its values, so the fixture must stay in place while the
    // context is used.
    c.gateway_env_value = [this](std::string_view key) -> std::optional<std::string> {
      // Answers for this single name and gives none for others, so the tests also pin the name the
      // code asks for.
      if (key == "OPENCLAW_SLACK_TESTCHANNELID") return env_channel;
      return std::nullopt;
    };
    return c;
  }
};

// Sets just the two fields that decide which adapter a connection belongs to; the others keep
// their defaults.
records::ConnectionInstance instance_named(std::string id, std::string connector) {
  records::ConnectionInstance i;
  i.id = std::move(id);
  i.connector_id = std::move(connector);
  return i;
}

// Joins id, label and source into one text per entry, so one comparison checks all three together
// with the order.
std::vector<std::string> slack_ids(const std::vector<SlackChannelEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id + "|" + e.label + "|" + e.source);
  return out;
}

// Covers which section wins when several hold settings, how a blank token is passed over and how
// the base address is tidied.
TEST(SlackSettings, LookupOrderAndTokenAndBaseUrl) {
  // The "channels" entry wins even when it is null, and then reads as empty settings.
  const bj::value null_channel =
      bj::parse(R"({"channels":{"slack":null},"appConnections":{"slack":{"botToken":"xoxb-1"}}})");
  // A pointer to a JSON null differs from a null pointer: the entry exists, so the search stops
  // there and the token under "appConnections" is not used.
  const bj::value* found = find_slack_config(null_channel);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->is_null());
  EXPECT_EQ(read_slack_bot_settings(found).error().text(), "Slack bot token is missing.");

  // The blank "botToken" gives way to "token", which is trimmed to "t". The base address loses its
  // outer spaces and both trailing slashes.
  const bj::value blank_bot = bj::parse(
      R"({"connectors":{"slack":{"botToken":"  ","token":" t ","baseUrl":" http://h/api// "}}})");
  auto settings = read_slack_bot_settings(find_slack_config(blank_bot));
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->token, "t");
  EXPECT_EQ(settings->base_url, "http://h/api");

  // Telegram looks at the app connection first, and keeps a trailing slash.
  const bj::value both = bj::parse(
      R"({"channels":{"telegram":{"botToken":"a"}},
          "appConnections":{"telegram":{"botToken":"b","baseUrl":"http://t/"}}})");
  auto telegram = read_telegram_bot_settings(find_telegram_config(both));
  ASSERT_TRUE(telegram);
  EXPECT_EQ(telegram->token, "b");
  EXPECT_EQ(telegram->base_url, "http://t/");
}

// Walks through each source of channels and checks their order, the clean-up of ids and the
// dropping of repeats. C1 is given twice and C2 turns up again as a map key, yet each is listed
// once, under its first source.
TEST(SlackSettings, ConfiguredChannelsInOrderEachOnce) {
  // In "allowFrom" the number, the id with a space and "<#C0>" are dropped, while "<C4>" is
  // unwrapped to C4. "groupAllowFrom" is a text rather than a list, and C9 does not appear.
  const bj::value settings = bj::parse(R"({
    "testChannelId":" C1 ", "channelId":"C1", "defaultChannelId":"C2",
    "allowFrom":["C3", 7, "bad id", "<#C0>", "<C4>"], "groupAllowFrom":"C9",
    "channels":{"zeta":{"name":" Ops "}, "C6":true, "alpha":"C7", "C2":{"title":""}}
  })");
  // The lookup answers any name with "C5?x", which is cut to C5. It ranks after the single-channel
  // settings and before "allowFrom".
  const auto channels =
      slack_configured_channels(&settings, [](std::string_view) { return std::string("C5?x"); });
  // Map entries follow the byte order of their keys, so capitals come first: C2 (already listed),
  // C6, alpha, zeta. A text value is the channel id with the key as label, and an object's "name"
  // is trimmed to make the label.
  EXPECT_EQ(slack_ids(channels), (std::vector<std::string>{
                                     "C1|Slack testChannelId|config.testChannelId",
                                     "C2|Slack defaultChannelId|config.defaultChannelId",
                                     "C5|Slack test channel|env.OPENCLAW_SLACK_TESTCHANNELID",
                                     "C3|Slack allowFrom|config.allowFrom",
                                     "C4|Slack allowFrom|config.allowFrom",
                                     "C6|Slack channel C6|config.channels",
                                     "C7|alpha|config.channels",
                                     "zeta|Ops|config.channels",
                                 }));
  // "channels" may also be a list of objects and texts. The number and the id "#x" are left out.
  const bj::value list = bj::parse(R"({"channels":[{"channel_id":"C8"}, "C9", 3, {"id":"#x"}]})");
  EXPECT_EQ(slack_ids(slack_configured_channels(&list, {})),
            (std::vector<std::string>{"C8|Slack channel C8|config.channels",
                                      "C9|Slack channel C9|config.channels"}));
  // Missing settings and an unset lookup together give no channels and must not fail.
  EXPECT_TRUE(slack_configured_channels(nullptr, {}).empty());
}

// Runs one configuration through the projection and then hands the resulting connection row to the
// check, so both are tested on the same input.
TEST(SlackCatalog, EntriesFollowTokenChannelsAndEnabled) {
  struct Case {
    const char* config;
    const char* status;
    const char* summary;
    // Channels found in the settings, as opposed to `resources` below, the rows really listed.
    // They part when the token is missing.
    std::uint32_t count;
    std::size_t resources;
    const char* resource_status;
    // Expected number of enabled resources: equal to `count` when the channel is enabled and 0
    // otherwise.
    std::uint32_t ready;
    const char* test_message;
    bool success;
  };
  // The third row shows that counts ignore the token: two channels without one give a count of 2
  // and 2 enabled, but no resource row. The last keeps its row with status "disabled" and 0
  // enabled. The second passes the check with no channel at all.
  const Case cases[] = {
      {R"({})", "not-configured", "Slack channel runtime is not configured", 0, 0, "", 0,
       "Slack bot token is missing.", false},
      {R"({"channels":{"slack":{"botToken":"x","enabled":true}}})", "configured",
       "0 channels, bot token present", 0, 0, "", 0,
       "Slack adapter configuration is ready for guarded message.send.", true},
      {R"({"channels":{"slack":{"testChannelId":"C1","channels":["C2"],"enabled":true}}})",
       "not-configured", "Slack channel runtime is not configured", 2, 0, "", 2,
       "Slack bot token is missing.", false},
      {R"({"channels":{"slack":{"token":"x","testChannelId":"C1","enabled":true}}})", "configured",
       "1 channel, bot token present", 1, 1, "configured", 1,
       "Slack adapter configuration is ready for guarded message.send.", true},
      {R"({"channels":{"slack":{"token":"x","testChannelId":"C1","enabled":false}}})", "configured",
       "1 channel, bot token present", 1, 1, "disabled", 0,
       "Slack bot token is configured but channel is disabled.", false},
  };
  for (const Case& c : cases) {
    ChannelFixture f;
    f.config = bj::parse(c.config);
    const auto out = slack_catalog_projection(f.context());
    // Stops the test on a wrong size, because the next line takes a reference to the first
    // element.
    ASSERT_EQ(out.definitions.size(), 1u);
    const ConnectorDefinition& d = out.definitions[0];
    EXPECT_EQ(d.status, c.status) << c.config;
    EXPECT_EQ(d.resources.at(0).count, c.count) << c.config;
    EXPECT_EQ(d.stats.enabled_resources, c.ready) << c.config;
    ASSERT_EQ(out.instances.size(), 1u);
    const ConnectionInstance& i = out.instances[0];
    EXPECT_EQ(i.id, "channel:slack");
    EXPECT_EQ(i.status, c.status);
    EXPECT_EQ(i.config_summary, c.summary) << c.config;
    EXPECT_EQ(i.resource_count, c.count) << c.config;
    // Same order as the actions in the definition.
    EXPECT_EQ(i.capability_ids, (std::vector<std::string>{"message.send", "message.receive"}));
    ASSERT_EQ(out.resources.size(), c.resources) << c.config;
    for (const auto& r : out.resources) EXPECT_EQ(r.status, c.resource_status);
    auto test = test_slack_connection(f.context(), i);
    ASSERT_TRUE(test);
    EXPECT_EQ(test->message, c.test_message) << c.config;
    EXPECT_EQ(test->success, c.success) << c.config;
    // The time changes from run to run, so only its UTC offset is checked.
    EXPECT_TRUE(test->checked_at.ends_with("+00:00")) << test->checked_at;
  }
}

// Writes every row as JSON, definitions first, then connections and resources, so two projections
// are equal only if content and order both match.
std::string rows_text(const SharedConnectionProjection& p) {
  std::string out;
  for (const auto* r : p.definitions) out += to_json_text(*r) + "\n";
  for (const auto* r : p.instances) out += to_json_text(*r) + "\n";
  for (const auto* r : p.resources) out += to_json_text(*r) + "\n";
  return out;
}

// Kept Slack rows follow what they read beside the configuration, the gateway's test channel
// and the API address of the environment: each listing shows what a fresh build gives.
TEST(SlackCatalog, KeptRowsFollowTheGatewayChannelAndTheEndpoint) {
  ChannelFixture f;
  f.config = *json::parse(R"({"channels":{"slack":{"token":"x","enabled":true}}})");
  std::vector<std::unique_ptr<ConnectorAdapter>> adapters;
  adapters.push_back(make_slack_adapter());
  // One context serves all the steps below. Its gateway lookup still sees later changes to
  // `f.env_channel`, so no new context is needed.
  const ProjectionContext context = f.context();
  // Compares the listing built through the adapters with a projection made directly at the same
  // moment. The resource count and the address are also checked against fixed values, so two
  // equally stale results would not pass.
  const auto expect_fresh = [&](std::size_t resources, std::string_view base_url) {
    const SharedConnectionProjection kept = build_shared_connection_projection(adapters, context);
    ConnectorCatalogContribution fresh = slack_catalog_projection(context);
    SharedConnectionProjection want;
    // The wanted projection holds pointers to the rows of `fresh`, so `fresh` must stay alive and
    // unchanged until the comparison is done.
    for (const auto& r : fresh.definitions) want.definitions.push_back(&r);
    for (const auto& r : fresh.instances) want.instances.push_back(&r);
    for (const auto& r : fresh.resources) want.resources.push_back(&r);
    EXPECT_EQ(rows_text(kept), rows_text(want));
    EXPECT_EQ(kept.resources.size(), resources);
    EXPECT_EQ(kept.instances.at(0)->metadata_json.at("baseUrl").as_string(), base_url);
  };
  expect_fresh(0, "https://slack.com/api");
  f.env_channel = "C9";
  // The configuration is unchanged and only the gateway has a channel now. Rows kept by
  // configuration alone would still show 0 resources.
  expect_fresh(1, "https://slack.com/api");
  ::setenv("NUVRA_ENDPOINT_SLACK_API", "http://127.0.0.1:9/", 1);
  // The environment variable changes the address but not the channel. Its trailing slash is gone
  // from the address shown.
  expect_fresh(1, "http://127.0.0.1:9");
  ::unsetenv("NUVRA_ENDPOINT_SLACK_API");
  f.env_channel.reset();
  // With both inputs taken back, the listing must return to its first state, which catches a key
  // that reacts only to added values.
  expect_fresh(0, "https://slack.com/api");
}

// The same channel comes from the gateway and from the map entry "Team Room". One row is left, and
// it carries the gateway's label because that source is read first.
TEST(SlackCatalog, ResourceNamesTheChannelAndNeverLeaksTheToken) {
  ChannelFixture f;
  f.config = bj::parse(R"({"appConnections":{"slack":{"botToken":"xoxb-secret","enabled":true,
                           "channels":{"Team Room":{"id":"C0AB"}}}}})");
  f.env_channel = "C0AB";
  const auto out = slack_catalog_projection(f.context());
  ASSERT_EQ(out.resources.size(), 1u);
  const ResourceHandle& r = out.resources[0];
  // The slug in the id is lower case, while the reference on the next line keeps the case Slack
  // uses.
  EXPECT_EQ(r.id, "channel:slack:conversation:c0ab");
  EXPECT_EQ(r.source_ref, "slack/channel/C0AB");
  EXPECT_EQ(r.display_name, "Slack test channel");
  EXPECT_EQ(r.metadata_json.at("source"), "env.OPENCLAW_SLACK_TESTCHANNELID");
  EXPECT_EQ(r.metadata_json.at("permissions").at("requiredOAuthScopes").at(0), "chat:write");
  EXPECT_EQ(out.instances[0].metadata_json.at("baseUrl"), "https://slack.com/api");
  // Gathers the connection metadata, the resource metadata and the check's detail, then searches
  // them all at once for the token.
  const std::string all =
      json::write(bj::value_from(out.instances[0].metadata_json)) + json::write(r.metadata_json) +
      json::write(test_slack_connection(f.context(), out.instances[0])->detail_json);
  EXPECT_EQ(all.find("xoxb-secret"), std::string::npos);
}

// Asks both mapping functions about each connection, so every row also shows that the other
// connector declines it.
TEST(MessagingScopes, FiltersPickTheSendMapping) {
  struct Case {
    const char* instance;
    const char* connector;
    std::optional<std::string> kind;
    std::optional<std::string> capability;
    int slack;  // -1 not handled, else the number of mappings
    int telegram;
  };
  // The first two rows match by id alone and by connector alone; the second also has a blank kind,
  // which is ignored, and a capability that needs trimming. An unsuitable filter gives 0 for the
  // connector's own connection, not -1. The Gmail row is declined by both.
  const Case cases[] = {
      {"channel:slack", "other", "channel", std::nullopt, 1, -1},
      {"x", "slack", " ", " message.send ", 1, -1},
      {"channel:slack", "slack", std::nullopt, "message.receive", 0, -1},
      {"channel:slack", "slack", "chat", std::nullopt, 0, -1},
      {"channel:telegram", "telegram", "chat", std::nullopt, -1, 1},
      {"channel:telegram", "telegram", "channel", std::nullopt, -1, 0},
      {"x", "telegram", "conversation", "message.send", -1, 1},
      {"app:gmail", "gmail", std::nullopt, std::nullopt, -1, -1},
  };
  for (const Case& c : cases) {
    const auto instance = instance_named(c.instance, c.connector);
    const PermissionScopeFilter filter{c.kind, c.capability};
    auto slack = slack_permission_scope_mappings(instance, filter);
    auto telegram = telegram_permission_scope_mappings(instance, filter);
    // The size is cast to a signed number so that it can share one column with -1.
    EXPECT_EQ(slack ? static_cast<int>(slack->size()) : -1, c.slack) << c.instance;
    EXPECT_EQ(telegram ? static_cast<int>(telegram->size()) : -1, c.telegram) << c.instance;
  }
  // An empty filter limits nothing, so the single mapping comes back and its scopes can be read.
  auto slack = slack_permission_scope_mappings(instance_named("channel:slack", "slack"), {});
  EXPECT_EQ(slack->at(0).provider_oauth_scopes, (std::vector<std::string>{"chat:write"}));
  auto telegram =
      telegram_permission_scope_mappings(instance_named("channel:telegram", "telegram"), {});
  EXPECT_TRUE(telegram->at(0).provider_oauth_scopes.empty());
  EXPECT_EQ(telegram->at(0).identity_required, "bot-token");
}

// "userId" is taken before "chatId", so the default chat is 9 and chat 1 is absent. The default
// also wins over the list entry with the same id, whose name "dup" is lost.
TEST(TelegramSettings, ChatsOrderedByIdDefaultWins) {
  // The blank text and the number 4 are skipped. So is the entry with the numeric "id": its
  // "chatId" 7 is not used instead. An entry with only a "chatId" is accepted.
  const bj::value settings = bj::parse(R"({"userId":" 9 ","chatId":"1",
    "chats":["3", " ", {"id":"9","name":"dup"}, {"id":5,"chatId":"7"}, {"chatId":"20","name":" "},
             {"id":"10","name":" Team "}, 4]})");
  std::vector<std::string> got;
  for (const auto& c : telegram_configured_chats(&settings)) {
    got.push_back(c.chat_id + "|" + c.label + "|" + c.source);
  }
  // Ids are ordered as text and not as numbers, which puts "10" and "20" before "3". A blank name
  // falls back to "Telegram chat", and a plain text entry is labelled by its id.
  EXPECT_EQ(got, (std::vector<std::string>{"10|Team|config.chats", "20|Telegram chat|config.chats",
                                           "3|Telegram 3|config.chats",
                                           "9|Telegram default chat|config"}));
  EXPECT_TRUE(telegram_configured_chats(nullptr).empty());
}

// Takes away one requirement at a time: first the token and the chat, then the chat, the token and
// the enabled flag, before the complete case.
TEST(TelegramCatalog, ConfiguredNeedsSettingsTokenAndAChat) {
  struct Case {
    const char* config;
    const char* status;
    std::uint32_t count;
    std::size_t resources;
    bool success;
  };
  // The third row has two chats and no token, so the count is 2 with no resource. The fourth is
  // configured and lists its chat, yet fails the check because the channel is disabled.
  const Case cases[] = {
      {R"({"channels":{"telegram":{"enabled":false}}})", "not-configured", 0, 0, false},
      {R"({"channels":{"telegram":{"botToken":"123:abc","enabled":true}}})", "not-configured", 0, 0,
       false},
      {R"({"channels":{"telegram":{"chats":["1","2"],"enabled":true}}})", "not-configured", 2, 0,
       false},
      {R"({"channels":{"telegram":{"botToken":"123:abc","chatId":"-100","enabled":false}}})",
       "configured", 1, 1, false},
      {R"({"channels":{"telegram":{"botToken":"123:abc","chatId":"-100","enabled":true}}})",
       "configured", 1, 1, true},
  };
  for (const Case& c : cases) {
    ChannelFixture f;
    f.config = bj::parse(c.config);
    const auto out = telegram_catalog_projection(f.context());
    EXPECT_EQ(out.definitions.at(0).status, c.status) << c.config;
    EXPECT_EQ(out.definitions.at(0).resources.at(0).count, c.count) << c.config;
    EXPECT_EQ(out.instances.at(0).resource_count, c.count) << c.config;
    ASSERT_EQ(out.resources.size(), c.resources) << c.config;
    auto test = test_telegram_connection(f.context(), out.instances.at(0));
    ASSERT_TRUE(test);
    EXPECT_EQ(test->success, c.success) << c.config;
    EXPECT_EQ(test->message,
              c.success ? "Telegram adapter configuration is ready for guarded message.send."
                        : "Telegram bot token or chat target is missing.");
    // Searches the check's detail and the connection metadata for the token in every row,
    // including those where the check fails.
    const std::string written =
        json::write(test->detail_json) + json::write(out.instances.at(0).metadata_json);
    EXPECT_EQ(written.find("123:abc"), std::string::npos);
  }
  ChannelFixture f;
  f.config = bj::parse(
      R"({"appConnections":{"telegram":{"botToken":"t","chatId":"-100","enabled":false}}})");
  const auto out = telegram_catalog_projection(f.context());
  const ResourceHandle& r = out.resources.at(0);
  // The minus sign of chat "-100" is lost in the slug but kept in the reference checked below.
  EXPECT_EQ(r.id, "channel:telegram:conversation:100");
  EXPECT_EQ(r.status, "disabled");
  EXPECT_EQ(r.source_ref, "telegram/chat/-100");
  EXPECT_EQ(r.display_name, "Telegram default chat");
  // The chat is listed but the channel is disabled, so it does not count as enabled.
  EXPECT_EQ(out.definitions.at(0).stats.enabled_resources, 0u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog

namespace nuvra::domain::connectors::catalog {
namespace {

// Turns the nested result into one text: a marker when the connection is declined, another for an
// error, otherwise the detail as JSON. This lets a test compare all outcomes in the same way.
std::string slack_outcome(const ChannelFixture& f, const ResourceDiscoveryRequest& request,
                          std::vector<std::string>* refs = nullptr) {
  auto out =
      discover_slack_resources(f.context(), instance_named("channel:slack", "slack"), request);
  if (!out) return "<not handled>";
  if (!*out) return "<error>";
  if (refs) {
    // Pairs each id with its reference, since ids alone may be equal. The reference is read
    // without a test, so every resource reaching this helper must have one.
    for (const auto& r : (*out)->resources) refs->push_back(r.id + "|" + *r.source_ref);
  }
  return json::write((*out)->detail_json);
}

// C1 is named by the setting, the gateway and the map but is loaded once. With C2 and c1 that
// makes the three channels of the message.
TEST(SlackDiscovery, ConfiguredChannelsOnly) {
  ChannelFixture f;
  f.config = bj::parse(R"({"channels":{"slack":{"enabled":true,"botToken":"xoxb-1",
    "testChannelId":"C1","channels":{"C1":true,"c1":{"name":"lower"},"C2":{"name":" ","title":"T"}}}}})");
  f.env_channel = "C1";
  // No domain list is given, so the details show null for it. The query is trimmed to "ops" and
  // reported, while all three channels still come back.
  ResourceDiscoveryRequest stored;
  stored.follow_pages = true;
  stored.query = "  ops ";
  std::vector<std::string> refs;
  EXPECT_EQ(
      slack_outcome(f, stored, &refs),
      R"({"details":{"adapterId":"slack","configDiscovery":true,)"
      R"("picker":{"domains":null,"persisted":true,"query":"ops"},"remoteDiscovery":"skipped"},)"
      R"("message":"Loaded 3 configured Slack channels.","status":"success"})");
  // Keys in byte order; ids differing in case share a slug but keep their own references.
  EXPECT_EQ(refs, (std::vector<std::string>{"channel:slack:conversation:c1|slack/channel/C1",
                                            "channel:slack:conversation:c2|slack/channel/C2",
                                            "channel:slack:conversation:c1|slack/channel/c1"}));

  ResourceDiscoveryRequest asked;
  // The spaces around the name must not keep it from matching. The single channel then checks the
  // singular form of the message.
  asked.domains = {" conversation "};
  asked.domains_present = true;
  f.config =
      bj::parse(R"({"channels":{"slack":{"enabled":true,"botToken":"x","channelId":"C9"}}})");
  f.env_channel.reset();
  EXPECT_NE(slack_outcome(f, asked).find("Loaded 1 configured Slack channel."), std::string::npos);
}

// Goes through the refusals in the order the discovery tests them, changing the settings step by
// step until only the channels are missing.
TEST(SlackDiscovery, RefusalsAndDeclinedInstances) {
  ChannelFixture f;
  // Neither name matches, "Slack" because of its capital. The configuration is empty too, so the
  // answer shows that domains are tested before the token.
  ResourceDiscoveryRequest other;
  other.domains = {"Slack", "page"};
  other.domains_present = true;
  EXPECT_EQ(slack_outcome(f, other),
            R"({"details":{"adapterId":"slack","remoteDiscovery":"skipped",)"
            R"("requestedDomains":["Slack","page"]},)"
            R"("message":"No Slack conversation domain was requested.","status":"empty"})");
  // The list is present but empty, which is refused like an unknown domain; the default request
  // used below has no list and gets past this test.
  ResourceDiscoveryRequest none;
  none.domains_present = true;
  EXPECT_NE(slack_outcome(f, none).find("No Slack conversation domain"), std::string::npos);
  EXPECT_NE(slack_outcome(f, {}).find("Slack bot token is missing."), std::string::npos);
  // A token is present now, so the next obstacle, the disabled channel, is reported.
  f.config = bj::parse(R"({"channels":{"slack":{"enabled":false,"botToken":"x"}}})");
  EXPECT_NE(slack_outcome(f, {}).find(R"("reason":"disabled")"), std::string::npos);
  // Enabled and with a token, but without channels: the result is "empty" and its message names
  // the settings to fill in.
  f.config = bj::parse(R"({"channels":{"slack":{"enabled":true,"botToken":"x"}}})");
  EXPECT_NE(slack_outcome(f, {}).find("No Slack channels are configured. Add "
                                      "channels.slack.testChannelId or channels.slack.channels."),
            std::string::npos);
  // A Telegram connection yields no value at all, while the next case is accepted by its connector
  // id although its own id is unknown.
  EXPECT_FALSE(
      discover_slack_resources(f.context(), instance_named("channel:telegram", "telegram"), {}));
  EXPECT_TRUE(discover_slack_resources(f.context(), instance_named("x", "slack"), {}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
