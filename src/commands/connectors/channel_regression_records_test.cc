// The channel test report as it is stored: keys in their order, every key written, an item
// without steps written with an empty list, and the stored text read back to the same bytes.
#include <string>

#include <gtest/gtest.h>

#include "commands/connectors/channel_regression_checklist.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {
namespace {

TEST(ChannelRegressionRecords, ItemKeysInOrderAndEmptyStepsWritten) {
  const ChannelRegressionResult item{"telegram", "telegram", true, false, "", {}};
  EXPECT_EQ(to_json_text(item),
            R"({"channelId":"telegram","channelType":"telegram","corePassed":true,)"
            R"("testPassed":false,"testMessage":"","steps":[]})");
}

TEST(ChannelRegressionRecords, PrettyReportReadsBackToTheSameBytes) {
  ChannelRegressionReport report;
  report.generated_at = "2026-12-29T20:00:00Z";
  report.overall_passed = false;
  report.report_path = "/data/reports/channels.json";
  report.items.push_back(
      {"feishu", "feishu", true, true, "发送成功", {{"save", true, ""}, {"clear", false, "残留"}}});
  report.items.push_back({"slack", "slack", false, false, "no \"token\"", {}});
  const std::string text = to_json_text(report, json::Style::kPretty);
  EXPECT_TRUE(text.starts_with("{\n  \"generatedAt\": \"2026-12-29T20:00:00Z\",\n")) << text;
  EXPECT_NE(text.find("\n      \"steps\": []"), std::string::npos) << text;
  auto back = from_json_text<ChannelRegressionReport>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(to_json_text(*back, json::Style::kPretty), text);
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[0].steps[1].message, "残留");
  EXPECT_EQ(back->items[1].test_message, "no \"token\"");
}

TEST(ChannelRegressionRecords, MissingOrMistypedKeysAreRefused) {
  for (
      const char* text :
      {R"({"channelId":"a","channelType":"a","corePassed":true,"testPassed":true,"testMessage":""})",
       R"({"channelId":"a","channelType":"a","corePassed":"yes","testPassed":true,"testMessage":"","steps":[]})",
       R"({"channelId":"a","channelType":"a","corePassed":true,"testPassed":true,"testMessage":"","steps":[{"name":"x","passed":true}]})"}) {
    EXPECT_FALSE(from_json_text<ChannelRegressionResult>(text)) << text;
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
