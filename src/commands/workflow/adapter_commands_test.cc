// The managed media catalogue command answers the envelope in its key order, or null.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/managed_catalog_cache.h"
#include "platform/override.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::workflow {
namespace {

// Stands in for the gateway: credentials are present, and each fetch parses `body` anew, so a test
// can change the answer between calls.
class EnvelopeSource : public config::ManagedCatalogSource {
 public:
  std::optional<Credentials> credentials() const override { return Credentials{"https://gw", "t"}; }
  Result<config::CatalogOutcome> fetch() const override {
    return config::CatalogOutcome(json::parse(body).value());
  }
  std::string body;
};

class ManagedCatalogCommandTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The cache outlives a single test, so it is emptied on both sides.
    config::reset_managed_catalog_cache_for_testing();
  }
  void TearDown() override {
    config::reset_managed_catalog_cache_for_testing();
    CommandTest::TearDown();
  }
  EnvelopeSource source_;
  // Declared after source_, so it is destroyed first and the override ends while the source still
  // exists.
  platform::ScopedOverride<const config::ManagedCatalogSource> use_{source_};
};

TEST_F(ManagedCatalogCommandTest, AnswersTheEnvelopeInItsKeyOrder) {
  // The keys come in another order, with an unknown `extra` and without modelDefaults and
  // gatewayProviderId, which the answer fills with {} and null.
  source_.body =
      R"({"updatedAt":"u","capabilities":[],"sourceId":"gw","mediaSourceKind":"nuvra_managed_gateway","extra":1})";
  auto answer = call("get_managed_media_capability_catalog");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json,
            R"({"modelDefaults":{},"mediaSourceKind":"nuvra_managed_gateway","sourceId":"gw","gatewayProviderId":null,"updatedAt":"u","capabilities":[]})");
  // Otherwise the second call could be answered from the cached first envelope.
  config::reset_managed_catalog_cache_for_testing();
  source_.body = R"({"sourceId":"gw"})";
  EXPECT_EQ(call("get_managed_media_capability_catalog").error(), "missing field `mediaSourceKind`");
}

}  // namespace
}  // namespace nuvra::commands::workflow
