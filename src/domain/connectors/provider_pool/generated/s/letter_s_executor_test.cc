// Letter s through the pool's executor: a runnable row reaches the loopback provider, a
// catalog-only action and a row that needs the connection's base URL are refused unsent.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/generated/s/letter_s.h"
#include "domain/connectors/provider_pool/provider_pool_test_support.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using test_support::ProviderPoolTest;
using test_support::StoredConnection;

// Runs letter-s actions through the pool's executor and checks both what comes back and what was
// sent. SetUp prepares the base fixture before installing the letter-s rows, and run passes an
// empty JSON input, so each outcome depends on the row and the stored connection alone.
class LetterSExecutorTest : public ProviderPoolTest {
 protected:
  void SetUp() override {
    ProviderPoolTest::SetUp();
    install_provider_pool_letter_s();
  }
  Result<ProviderPoolActionResult> run(const std::string& provider, const std::string& action) {
    return run_provider_pool_action(request(provider, action), boost::json::object());
  }
};

TEST_F(LetterSExecutorTest, StripeCustomersReachTheConnectionsBaseUrl) {
  connect_api_key("stripe");
  // The second row has no email, yet both must survive the mapping into items.
  provider_.script(
      "/v1/customers",
      {200, "application/json", R"({"data":[{"name":"Ann","email":"ann@x.test"},{"name":"Bo"}]})"});
  auto result = run("stripe", "customer.list");
  ASSERT_TRUE(result) << result.error().text();
  // Asserted rather than expected, because the next checks index element 0.
  ASSERT_EQ(provider_.requests().size(), 1u);
  // The caller gave no input, so limit=20 comes from the pool's side.
  EXPECT_EQ(provider_.requests()[0].target, "/v1/customers?limit=20");
  EXPECT_EQ(provider_.requests()[0].header("authorization"), "Bearer key-123");
  EXPECT_EQ(result->output.at("items").as_array().size(), 2u);
}

TEST_F(LetterSExecutorTest, RefusedBeforeAnyRequest) {
  // With a key connected, the refusal can't be put down to a missing connection.
  connect_api_key("sendbird");
  EXPECT_EQ(run("sendbird", "account.read").error().text(),
            "Provider capability sendbird/account.read is not action-ready.");
  // Built by hand with a token but no base URL.
  StoredConnection snowflake;
  snowflake.instance_id = "app:snowflake";
  snowflake.connector_id = "snowflake";
  snowflake.secret.access_token = "key-123";
  store(snowflake);
  const std::string missing = run("snowflake", "table.search").error().text();
  EXPECT_NE(missing.find("provider_base_url_missing"), std::string::npos) << missing;
  // Checked once at the end, so it covers both refusals.
  EXPECT_TRUE(provider_.requests().empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
