// The neighbouring features' records: required members, optional delay, types and unknown
// members.
#include "domain/chat_store/neighbour_records.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::chat_store {
namespace {

TEST(NeighbourRecordsTest, RetryPolicies) {
  struct Case {
    const char* json;
    bool read;
    const char* named;  // what a refusal names: the missing member, or the wrong value's type
  } cases[] = {
      {R"({"retryable":true,"maxAttempts":3,"retryAfterMs":1500,"reason":"r","nextAction":"n",
           "extra":1})",
       true, ""},
      {R"({"retryable":false,"maxAttempts":0,"reason":"r","nextAction":"n"})", true, ""},
      {R"({"retryable":true,"maxAttempts":3,"reason":"r"})", false, "nextAction"},
      {R"({"retryable":"yes","maxAttempts":3,"reason":"r","nextAction":"n"})", false, "boolean"},
      {R"({"retryable":true,"maxAttempts":-1,"reason":"r","nextAction":"n"})", false, "u32"},
      {R"({"retryable":true,"maxAttempts":4294967296,"reason":"r","nextAction":"n"})", false,
       "u32"},
  };
  for (const Case& c : cases) {
    auto policy = read_plugin_action_retry_policy(boost::json::parse(c.json));
    ASSERT_EQ(policy.has_value(), c.read) << c.json;
    if (!c.read) {
      EXPECT_NE(policy.error().text().find(c.named), std::string::npos) << policy.error().text();
    }
  }
  auto without_delay = read_plugin_action_retry_policy(boost::json::parse(cases[1].json));
  ASSERT_TRUE(without_delay);
  EXPECT_EQ(without_delay->retry_after_ms, std::nullopt);
  auto with_delay = read_plugin_action_retry_policy(boost::json::parse(cases[0].json));
  ASSERT_TRUE(with_delay);
  EXPECT_EQ(with_delay->retry_after_ms, 1500u);
  EXPECT_EQ(with_delay->max_attempts, 3u);
}

TEST(NeighbourRecordsTest, ReadingGrounds) {
  auto ground = read_reading_ground(
      boost::json::parse(R"({"quote":"q","messageId":"m1","day":"2026-12-01"})"));
  ASSERT_TRUE(ground) << ground.error().text();
  EXPECT_EQ(ground->message_id, "m1");
  auto numeric_day =
      read_reading_ground(boost::json::parse(R"({"quote":"q","messageId":"m1","day":20261201})"));
  ASSERT_FALSE(numeric_day);
  EXPECT_NE(numeric_day.error().text().find("expected a string"), std::string::npos)
      << numeric_day.error().text();
}

}  // namespace
}  // namespace nuvra::domain::chat_store
