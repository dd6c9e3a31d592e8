// A connection's API key put into the action configuration: vault failures as their codes, the
// cases that leave the configuration alone, and the entry written.
#include "domain/connectors/service/action_configuration.h"

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/service/runner_test_support.h"
#include "domain/connectors/service/service_test_support.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

ConnectionAuthLoader refusing(std::string text) {
  return [text](std::string_view) -> Result<std::optional<auth::LoadedConnectionAuth>> {
    return fail(text);
  };
}

TEST(ActionConfigurationKey, VaultFailuresAreTheirCodes) {
  const bj::value config = bj::object();
  EXPECT_EQ(apply_connection_api_key(config, "app:brave", "brave",
                                     refusing("  connection_secret_vault_locked  "))
                .error()
                .text(),
            "connection_secret_vault_locked: brave credentials could not be read");
  EXPECT_EQ(apply_connection_api_key(config, "app:brave", "brave", refusing("disk is on fire"))
                .error()
                .text(),
            "connection_secret_unavailable: brave credentials could not be read");
}

class ActionConfigurationStore : public LedgerTest {};

TEST_F(ActionConfigurationStore, TheKeyAndBaseUrlOfTheServingConnection) {
  auth::ConnectionAuthSnapshot snapshot;
  snapshot.base_url = "https://api.brave.test";
  auth::ConnectionSecretValue secret;
  secret.credential_values = {{"apiKey", "bk-1"}};
  test_support::store_connected("app:brave", "brave", "api-key", snapshot, secret);
  // Not an object: it becomes one holding only the entry.
  auto from_array = apply_connection_api_key(bj::array{1}, "app:brave", "brave");
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(json::write(*from_array),
            R"({"appConnections":{"brave":{"apiKey":"bk-1","baseUrl":"https://api.brave.test",)"
            R"("enabled":true}}})");
  // Other entries stay; a non-object entry is replaced.
  const bj::value config =
      *json::parse(R"({"appConnections":{"brave":"x","other":{"apiKey":"o"}},"keep":1})");
  auto merged = apply_connection_api_key(config, "app:brave", "brave");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->at("keep"), 1);
  EXPECT_EQ(merged->at_pointer("/appConnections/other/apiKey"), "o");
  EXPECT_EQ(merged->at_pointer("/appConnections/brave/apiKey"), "bk-1");

  // Another connector's entry, an unknown instance or a blank key leave it alone.
  auto unchanged = [&](const char* instance, const char* connector) {
    auto same = apply_connection_api_key(config, instance, connector);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, config) << instance << " " << connector;
  };
  unchanged("app:brave", "tavily");
  unchanged("app:none", "brave");
  // Storing this one replaces the registry that held the first.
  auth::ConnectionSecretValue blank;
  blank.credential_values = {{"apiKey", "   "}};
  test_support::store_connected("app:tavily", "tavily", "api-key", {}, blank);
  unchanged("app:tavily", "tavily");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
