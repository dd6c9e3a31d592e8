// The bridge's vocabulary and order of checks, in process.
#include "aux_bins/tavrel/command_bridge.h"

#include <set>

#include <gtest/gtest.h>

#include "aux_bins/tavrel/bridge_table.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::tavrel {
namespace {

std::vector<std::string_view> all_names() {
  std::vector<std::string_view> names(bridge_run_commands().begin(), bridge_run_commands().end());
  for (const BridgeFamily& family : bridge_refused_families()) {
    names.insert(names.end(), family.commands.begin(), family.commands.end());
  }
  names.insert(names.end(), bridge_no_arm_commands().begin(), bridge_no_arm_commands().end());
  return names;
}

TEST(CommandBridgeTest, VocabularyShape) {
  EXPECT_EQ(bridge_run_commands().size(), 162u);
  EXPECT_EQ(bridge_no_arm_commands().size(), 6u);
  std::vector<std::size_t> sizes;
  for (const BridgeFamily& family : bridge_refused_families())
    sizes.push_back(family.commands.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{23, 7, 13, 8, 2}));
  std::vector<std::string_view> names = all_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 221u);
}

TEST(CommandBridgeTest, EveryListedNamePassesAndNearMissesDoNot) {
  for (std::string_view name : all_names()) {
    EXPECT_TRUE(check_browser_read_allowlist(name)) << name;
    std::string upper(name);
    upper[0] = static_cast<char>(upper[0] - 32);
    Status refused = check_browser_read_allowlist(upper);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().text(),
        "tavrel/browser mode is read-only; command is not in the read-only allowlist: " + upper);
    EXPECT_FALSE(check_browser_read_allowlist(std::string(name) + " "));
  }
  EXPECT_FALSE(check_browser_read_allowlist("quick_entry_ask"));
  EXPECT_FALSE(check_browser_read_allowlist("operations_list_audit_events"));
  EXPECT_FALSE(check_browser_read_allowlist(""));
}

TEST(CommandBridgeTest, RefusedFamiliesAnswerBeforeArguments) {
  for (const BridgeFamily& family : bridge_refused_families()) {
    for (std::string_view name : family.commands) {
      auto result = dispatch_api_command_wait(std::string(name), boost::json::value(3));
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().text(), family.refusal) << name;
    }
  }
}

TEST(CommandBridgeTest, CommandsWithoutAnArmAreUnsupported) {
  for (std::string_view name : bridge_no_arm_commands()) {
    auto result = dispatch_api_command_wait(std::string(name), boost::json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unsupported tavrel command: " + std::string(name));
  }
}

TEST(CommandBridgeTest, ArgumentReaders) {
  boost::json::value args = boost::json::object{{"t", "x"}, {"n", nullptr}, {"i", 4294967296}};
  EXPECT_EQ(read_required_argument<std::string>(args, "t").value(), "x");
  EXPECT_EQ(read_required_argument<std::string>(args, "gone").error().text(),
            "missing argument: gone");
  EXPECT_EQ(read_required_argument<std::string>(boost::json::value(5), "t").error().text(),
            "missing argument: t");
  EXPECT_TRUE(read_required_argument<std::string>(args, "n").error().text().starts_with(
      "invalid argument n: "));
  EXPECT_EQ(read_optional_argument<std::uint32_t>(args, "n").value(), std::nullopt);
  EXPECT_EQ(read_optional_argument<std::uint32_t>(args, "gone").value(), std::nullopt);
  EXPECT_TRUE(read_optional_argument<std::uint32_t>(args, "i").error().text().starts_with(
      "invalid argument i: "));
  boost::json::value max = boost::json::object{{"i", 4294967295u}};
  EXPECT_EQ(read_optional_argument<std::uint32_t>(max, "i").value(), 4294967295u);
}

class BridgeLedgerTest : public testing::TestEnvironment {};

TEST_F(BridgeLedgerTest, RunGetReadsFromAFreshDataDirectory) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto result = dispatch_api_command_wait("durable_execution_ledger_run_get",
                                          boost::json::object{{"runId", "missing"}});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->is_null());
}

}  // namespace
}  // namespace nuvra::tavrel
