// The failed live web search check as a connection test result.
#include "commands/connectors/live_search_result.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::commands::connectors {
namespace {

// Covers a failure text with a code in front and one without, using the same instance for both.
TEST(LiveSearchResult, TheFailureCodeAndTheMessage) {
  domain::connectors::records::ConnectionInstance instance;
  instance.id = "app:brave";
  instance.connector_id = "brave";
  instance.display_name = "Brave Search";
  auto empty = live_web_search_failure_result(instance, "brave", "2026-01-01T00:00:00.000+00:00",
                                              kLiveSearchEmptyResponse);
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.checked_at, "2026-01-01T00:00:00.000+00:00");
  // The message keeps the full failure text, code included, after the display name.
  EXPECT_EQ(empty.message,
            "Brave Search 未通过实际 web.search 检查：connection_provider_empty_response: "
            "web.search returned no results");
  // Compares the written JSON as a whole, so an added, renamed or reordered key breaks this
  // expectation. The error code ends before the colon that the message still shows.
  EXPECT_EQ(json::write(empty.detail_json),
            R"({"adapterId":"web_search","capabilities":["web.search"],"connectorId":"brave",)"
            R"("errorCode":"connection_provider_empty_response","instanceId":"app:brave",)"
            R"("mode":"live","providerId":"brave","testKind":"live_web_search"})");
  // With no colon in the text there is nothing to cut, so all of it serves as the code.
  auto whole = live_web_search_failure_result(instance, "brave", "t", "timed out");
  EXPECT_EQ(whole.detail_json.at("errorCode"), "timed out");
}

}  // namespace
}  // namespace nuvra::commands::connectors
