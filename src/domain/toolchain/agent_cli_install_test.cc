// The agent package table: ids matched trimmed and lower-cased, the main package first.
#include "domain/toolchain/agent_cli_install.h"

#include <gtest/gtest.h>

namespace nuvra::domain::toolchain {
namespace {

using Packages = std::optional<std::vector<std::string>>;

TEST(AgentPackages, TheTable) {
  const Packages codex =
      std::vector<std::string>{"@openai/codex", "@agentclientprotocol/codex-acp@1.10.0"};
  const struct {
    std::string_view id;
    Packages packages;
  } cases[] = {
      {"pi", std::vector<std::string>{"@earendil-works/pi-coding-agent"}},
      {"pi-coding-agent", std::vector<std::string>{"@earendil-works/pi-coding-agent"}},
      {"codex", codex},
      {" CODEX_local ", codex},
      {"  Claude ", std::vector<std::string>{"@anthropic-ai/claude-code"}},
      {"claude-code", std::vector<std::string>{"@anthropic-ai/claude-code"}},
      {"gemini_local", std::vector<std::string>{"@google/gemini-cli"}},
      {"gemini-cli", std::nullopt},
      {"openclaw", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_npm_packages(c.id), c.packages) << c.id;
}

}  // namespace
}  // namespace nuvra::domain::toolchain
