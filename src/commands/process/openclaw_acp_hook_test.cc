// The ACP bridge patch run by Node 24 on stand-in gateway bridges: each reported stop reason and
// error cause, a bridge with a doubled search text failing to load, other modules untouched,
// and NODE_OPTIONS kept in front.
#include <fstream>

#include <gtest/gtest.h>

#include "commands/process/openclaw_acp_hook.h"
#include "platform/process.h"
#include "testing/test_environment.h"

namespace nuvra::commands::process {
namespace {

// A bridge holding every text the patch looks for once, in the shape the gateway ships.
constexpr std::string_view kBridge = R"JS(const ACP_AGENT_INFO = { name: "openclaw" };
var AcpGatewayAgent = class {
	constructor(promptStream, sessionState) { this.promptStream = promptStream; this.sessionState = sessionState; this.texts = []; }
	initialize() {
		return {
			agentInfo: ACP_AGENT_INFO,
		};
	}
	async sendAgentText(sessionId, kind, text) { this.texts.push(text); }
	async finishPrompt(sessionId, pending, stopReason, options = {}) {
		if (options.interruption) await this.sendAgentText(pending.sessionId, "agent_message_chunk", "[OpenClaw interruption] " + options.interruption);
		pending.resolve({ stopReason });
	}
	async onFinal(pending, payload) {
		const stopReason = payload.stopReason === "max_tokens" ? "max_tokens" : "end_turn";
			this.finishPrompt(pending.sessionId, pending, stopReason);
	}
	async onResult(pending, result) {
		const sessionSnapshot = await this.sessionState.getSnapshot(pending.sessionKey);
		const terminalReply = result.terminalReply;
		pending.resolve({ stopReason: terminalReply ? "end_turn" : "cancelled", snapshot: sessionSnapshot });
	}
	async prompt(params) {
		return await this.promptStream.prompt(params);
	}
};
export { AcpGatewayAgent };
)JS";

constexpr std::string_view kMain = R"JS(const [bridgeUrl] = process.argv.slice(2);
const out = {};
try {
  const { AcpGatewayAgent } = await import(bridgeUrl);
  const agent = new AcpGatewayAgent(
    { prompt: async () => { throw { code: -32000, message: 'login required' }; } },
    { getSnapshot: async () => { throw new Error('gone'); } });
  out.initialize = agent.initialize();
  const finish = async (payload) => {
    let resolved;
    await agent.onFinal({ sessionId: 's', resolve: (v) => { resolved = v; } }, payload);
    return resolved;
  };
  out.length = await finish({ stopReason: 'length' });
  out.stop = await finish({ stopReason: 'stop' });
  out.missing = await finish({});
  out.error = await finish({ stopReason: 'refusal', errorMessage: 'm'.repeat(5000), errorKind: 'k'.repeat(100) });
  let interrupted;
  await agent.finishPrompt('s', { sessionId: 's', resolve: (v) => { interrupted = v; } }, 'end_turn', { interruption: 'cut' });
  out.interrupted = interrupted;
  out.texts = agent.texts;
  let failed;
  await agent.onResult({ sessionId: 's', sessionKey: 'k', resolve: (v) => { failed = v; } }, { status: 'error', error: {} });
  out.resultError = failed;
  out.promptError = await agent.prompt({});
} catch (error) {
  out.loadError = String(error && error.message);
}
console.log(JSON.stringify(out));
)JS";

class OpenclawAcpHookTest : public nuvra::testing::TestEnvironment {
 protected:
  // Runs the main script on a bridge file at `relative` under the temp folder.
  std::string run_bridge(const std::string& relative, std::string_view bridge) {
    const auto file = temp_path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << bridge;
    const auto main = temp_path() / "main.mjs";
    std::ofstream(main) << kMain;
    std::map<std::string, std::string> env{{"NODE_OPTIONS", "--no-warnings"}};
    openclaw_acp_node_options(env);
    platform::SpawnRequest request;
    request.program = NUVRA_TOOLS_NODE;
    request.args = {main.string(), "file://" + file.string()};
    request.env["NODE_OPTIONS"] = env["NODE_OPTIONS"];
    auto run = platform::run_captured(request, std::chrono::seconds(60));
    if (!run) return "<node did not run: " + run.error().message + ">";
    return run->out + run->err;
  }
};

TEST(OpenclawAcpHookOptions, AppendsToNodeOptions) {
  std::map<std::string, std::string> env;
  openclaw_acp_node_options(env);
  ASSERT_TRUE(env["NODE_OPTIONS"].starts_with("--import=data:text/javascript;base64,"));
  const std::string option = env["NODE_OPTIONS"];
  std::map<std::string, std::string> empty{{"NODE_OPTIONS", ""}};
  openclaw_acp_node_options(empty);
  EXPECT_EQ(empty["NODE_OPTIONS"], option);
  std::map<std::string, std::string> kept{{"NODE_OPTIONS", "--max-old-space-size=512"}};
  openclaw_acp_node_options(kept);
  EXPECT_EQ(kept["NODE_OPTIONS"], "--max-old-space-size=512 " + option);
}

TEST_F(OpenclawAcpHookTest, ThePatchedBridgeReportsWhyTurnsEnded) {
  const std::string out = run_bridge("gw/openclaw/dist/server-Ab1.js", kBridge);
  const std::string kind80(80, 'k');
  const std::string message4096(4096, 'm');
  for (
      const std::string& piece :
      {std::string(
           R"("initialize":{"agentInfo":{"name":"openclaw"},"_meta":{"nuvraOpenclawTermination":1}})"),
       std::string(R"("length":{"stopReason":"max_tokens"})"),
       std::string(R"("stop":{"stopReason":"end_turn"})"),
       std::string(R"("missing":{"stopReason":"end_turn"})"),
       R"("error":{"stopReason":"refusal","_meta":{"nuvraOpenclawError":{"kind":")" + kind80 +
           R"(","message":")" + message4096 + R"("}}})",
       std::string(R"("interrupted":{"stopReason":"end_turn"},"texts":[])"),
       std::string(
           R"("resultError":{"stopReason":"end_turn","_meta":{"nuvraOpenclawError":{"kind":"unknown","message":"Gateway reported an error without a reason."}}})"),
       std::string(
           R"("promptError":{"stopReason":"end_turn","_meta":{"nuvraOpenclawError":{"kind":"auth","message":"login required"}}})")}) {
    EXPECT_NE(out.find(piece), std::string::npos) << piece.substr(0, 120) << "\n"
                                                  << out.substr(0, 2000);
  }
}

TEST_F(OpenclawAcpHookTest, ADoubledTextFailsToLoadAndOtherModulesPassThrough) {
  std::string doubled(kBridge);
  doubled += "const again = { agentInfo: ACP_AGENT_INFO, };\n";
  EXPECT_NE(
      run_bridge("gw/openclaw/dist/server-x.js", doubled)
          .find(
              R"("loadError":"OpenClaw ACP termination compatibility: unsupported upstream module.")"),
      std::string::npos);
  // Not the bridge's file name: loaded as it stands.
  const std::string untouched = run_bridge("gw/openclaw/dist/client-x.js", kBridge);
  EXPECT_NE(untouched.find(R"("initialize":{"agentInfo":{"name":"openclaw"}})"), std::string::npos)
      << untouched.substr(0, 500);
  EXPECT_NE(untouched.find(R"("length":{"stopReason":"end_turn"})"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::commands::process
