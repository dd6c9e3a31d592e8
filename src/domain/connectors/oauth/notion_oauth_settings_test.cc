// Where the Notion connection finds its own OAuth client: the configuration's first place
// that exists, ids and secrets as text or as a reference to the environment, and the variables.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/oauth/notion_oauth.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;

constexpr std::string_view kNoCredentials = "Notion OAuth app credentials are missing.";
constexpr std::string_view kNoSecret =
    "Notion OAuth clientSecret is missing. Notion uses server-side OAuth and requires a client "
    "secret before Nuvra can open the authorization flow.";

class NotionOAuthSettingsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name : {"NUVRA_NOTION_CLIENT_ID", "NUVRA_NOTION_CLIENT_SECRET", "MY_SECRET"}) {
      env_.unset(name);
    }
  }
  // "account|id|secret", or the error's text.
  std::string direct(std::string_view config) {
    auto settings = read_notion_oauth_settings(bj::parse(config), "http://127.0.0.1:1/cb", false);
    if (!settings) return settings.error().text();
    const auto& d = std::get<NotionDirectSettings>(settings->mode);
    return d.connection_name + "|" + d.client_id + "|" + d.client_secret;
  }
};

TEST_F(NotionOAuthSettingsTest, TheDirectClientFromConfigurationThenEnvironment) {
  struct Case {
    std::string_view config;
    std::string_view expected;  // a prefix for errors
  };
  const Case cases[] = {
      {R"({"appConnections":{"notion":{"clientId":" cid ","clientSecret":"cs"}}})",
       "default|cid|cs"},
      {R"({"connectors":{"notion":{"accountId":"ops","oauthClientId":"c2",)"
       R"("oauthClientSecret":"s2"}}})",
       "ops|c2|s2"},
      // Blank values fall through to the second key, then to the variables.
      {R"({"notion":{"defaultAccount":"  ","accountId":"a","clientId":"  ","oauthClientId":"c3",)"
       R"("clientSecret":"s3"}})",
       "a|c3|s3"},
      // Without a secret the flow is never opened.
      {R"({"appConnections":{"notion":{"clientId":"cid"}}})", kNoSecret},
      {R"({"appConnections":{"notion":{"clientId":"cid","clientSecret":"   "}}})", kNoSecret},
      {R"({"appConnections":{"notion":{"clientSecret":"cs"}}})", kNoCredentials},
      // The first place that exists decides, even when it holds nothing meaningful.
      {R"({"appConnections":{"notion":{}},"connectors":{"notion":{"clientId":"c",)"
       R"("clientSecret":"s"}}})",
       kNoCredentials},
      {R"({"appConnections":{"notion":{"enabled":false,"clientId":""}},)"
       R"("connectors":{"notion":{"clientId":"c","clientSecret":"s"}}})",
       kNoCredentials},
      {R"({"appConnections":{"notion":"x"},"connectors":{"notion":{"clientId":"c",)"
       R"("clientSecret":"s"}}})",
       kNoCredentials},
      {R"({"appConnections":{"notion":{"enabled":true,"clientId":"c","clientSecret":"s"}}})",
       "default|c|s"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(direct(c.config).starts_with(c.expected)) << c.config << "\n" << direct(c.config);
  }
  env_.set("NUVRA_NOTION_CLIENT_ID", " env-id ");
  env_.set("NUVRA_NOTION_CLIENT_SECRET", "env-secret");
  EXPECT_EQ(direct(R"({"appConnections":{"notion":{}},"connectors":{"notion":{"clientId":"c"}}})"),
            "default|env-id|env-secret");
  EXPECT_EQ(direct(R"({"notion":{"clientId":"own"}})"), "default|own|env-secret");
}

TEST_F(NotionOAuthSettingsTest, SecretsMayNameAnEnvironmentVariable) {
  struct Case {
    std::string_view holder;
    std::optional<std::string> value;
  };
  env_.set("MY_SECRET", "  kept as it is ");
  env_.set("BLANK_SECRET", "   ");
  const Case cases[] = {
      {R"({"k":{"source":" ENV ","id":" MY_SECRET "}})", "  kept as it is "},
      {R"({"k":{"source":"env","id":"BLANK_SECRET"}})", std::nullopt},
      {R"({"k":{"source":"env","id":"UNSET_SECRET_NAME"}})", std::nullopt},
      {R"({"k":{"source":"env","id":"  "}})", std::nullopt},
      {R"({"k":{"source":"file","id":"MY_SECRET"}})", std::nullopt},
      {R"({"k":{"id":"MY_SECRET"}})", std::nullopt},
      {R"({"k":42})", std::nullopt},
      {R"({"k":"  text  "})", "text"},
      {R"({"other":"x"})", std::nullopt},
      {R"("not an object")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_config_secret_field(bj::parse(c.holder), "k"), c.value) << c.holder;
  }
  // A reference that gives nothing falls through to the second key.
  EXPECT_EQ(direct(R"({"appConnections":{"notion":{"clientId":"c","clientSecret":)"
                   R"({"source":"env","id":"UNSET_SECRET_NAME"},"oauthClientSecret":)"
                   R"({"source":"Env","id":"MY_SECRET"}}}})"),
            "default|c|  kept as it is ");
}

TEST_F(NotionOAuthSettingsTest, ASwitchedOffBrokerSaysHowToConnectInstead) {
  env_.set("NUVRA_NOTION_OAUTH_BROKER_URL", "https://broker.example/api/oauth/notion");
  for (std::string_view config :
       {R"({"appConnections":{"notion":{"oauthBroker":{"enabled":false}}}})",
        R"({"appConnections":{"notion":{"broker":"https://b","oauthBrokerEnabled":false}}})"}) {
    auto settings = read_notion_oauth_settings(bj::parse(config), "x", true);
    ASSERT_FALSE(settings) << config;
    EXPECT_EQ(settings.error().text(),
              "Notion OAuth broker is disabled; configure local Notion OAuth client credentials "
              "or enable the broker.");
  }
  auto on = read_notion_oauth_settings(
      bj::parse(
          R"({"appConnections":{"notion":{"oauthBroker":{"baseUrl":"https://b.example//"}}}})"),
      "x", true);
  ASSERT_TRUE(on) << on.error().text();
  const auto& broker = std::get<NotionBrokerSettings>(on->mode);
  EXPECT_EQ(broker.base_url, "https://b.example");
  EXPECT_EQ(broker.start_url, "https://b.example/start");
  EXPECT_EQ(broker.exchange_url, "https://b.example/exchange");
}

}  // namespace
}  // namespace nuvra::domain::connectors::oauth
