// Closing a project terminal by its key: the trimmed key, the id that tells an earlier terminal
// of the key from the live one, and keys no terminal has.
#include "domain/shared_helpers/project_terminals.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

TEST(ProjectTerminalsTest, CloseByKeyChecksTheTerminalId) {
  std::vector<std::string> killed;
  const auto kill_as = [&](std::string name) {
    return [&killed, name](std::string_view reason) {
      killed.push_back(name + ":" + std::string(reason));
    };
  };
  const std::string first = register_project_terminal("k1", kill_as("first"));
  EXPECT_TRUE(close_project_terminal_by_key("  k1 ", std::nullopt, "user_closed"));
  EXPECT_EQ(killed, (std::vector<std::string>{"first:user_closed"}));

  const std::string second = register_project_terminal("k1", kill_as("second"));
  EXPECT_NE(first, second);
  EXPECT_EQ(second.size(), 36u);
  EXPECT_FALSE(close_project_terminal_by_key("k1", first, "stale"));
  EXPECT_EQ(killed.size(), 1u);
  EXPECT_FALSE(close_project_terminal_by_key("nobody", std::nullopt, "x"));
  EXPECT_TRUE(close_project_terminal_by_key("k1", second, "session_closed"));
  EXPECT_EQ(killed.back(), "second:session_closed");
  EXPECT_FALSE(close_project_terminal_by_key("k1", std::nullopt, "again"));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
