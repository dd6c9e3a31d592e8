// The gateway patches: the edits each file gets, the counts of a run over a "dist" folder, and
// the inserted JavaScript run under Node against a small stand-in of the gateway bundle.
#include "tool_launch/gateway_runtime_patches.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::tool_launch {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(NUVRA_GATEWAY_BUNDLE_FIXTURE);

std::string fixture(const char* name) { return testing::read_file(kFixtures / name); }

bool has(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(GatewayBundlePatch, EachFileGetsItsEditsOnce) {
  const std::string cli =
      *patch_gateway_bundle_text("gateway-cli-abc.js", fixture("gateway-cli-abc.js"));
  EXPECT_EQ(count(cli, "NUVRA_CHAT_EXEC_PATCH_V1"), 1u);
  EXPECT_TRUE(has(cli,
                  "\t\tagentRunSeq.set(evt.runId, evt.seq);\n"
                  "\t\tif (sessionKey) nuvraExecEmitEvents(evt, sessionKey, clientRunId);\n"));
  EXPECT_EQ(*patch_gateway_bundle_text("gateway-cli-abc.js", cli), cli);

  // Without the dash after "cli" the name is not the gateway command bundle.
  const std::string plain = fixture("gateway-cli-abc.js");
  EXPECT_EQ(*patch_gateway_bundle_text("gateway-cliabc.js", plain), plain);

  const std::string config = *patch_gateway_bundle_text("config-abc.js", fixture("config-abc.js"));
  EXPECT_TRUE(has(config, "NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V2"));
  EXPECT_TRUE(has(config,
                  "return nuvraApplyDefaultModelSidecar(applyConfigOverrides("
                  "cfgWithOwnerDisplaySecret), deps.env);"));
  EXPECT_LT(config.find("function nuvraApplyChatRuntimeProviderGuard(cfg)"),
            config.find("function parseConfigJson5("));
  EXPECT_EQ(*patch_gateway_bundle_text("config-abc.js", config), config);

  const std::string old = fixture("config-old.js");
  const std::string upgraded = *patch_gateway_bundle_text("config-old.js", old);
  EXPECT_FALSE(has(upgraded, "NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V1"));
  EXPECT_TRUE(has(upgraded, "NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V2"));
  EXPECT_TRUE(has(upgraded,
                  "\t\tvoid marker;\n\t\tcfg = nuvraApplyChatRuntimeProviderGuard(cfg);\n"
                  "\t\tif (!cfg"));
  EXPECT_EQ(count(upgraded, "function nuvraApplyChatRuntimeProviderGuard(cfg)"), 1u);
  EXPECT_EQ(*patch_gateway_bundle_text("config-old.js", upgraded), upgraded);

  // A V1 file that already has the guard function only gets the marker and the call.
  const std::string with_guard =
      "function nuvraApplyChatRuntimeProviderGuard(cfg) { return cfg; }\n" + old;
  const std::string partial = *patch_gateway_bundle_text("config-old.js", with_guard);
  EXPECT_EQ(count(partial, "function nuvraApplyChatRuntimeProviderGuard(cfg)"), 1u);
  EXPECT_TRUE(has(partial, "cfg = nuvraApplyChatRuntimeProviderGuard(cfg);"));

  struct Refusal {
    std::string name;
    std::string text;
    std::string label;
  };
  const Refusal refusals[] = {
      {"gateway-cli-x.js", "// no handler here\n", "createAgentEventHandler helper block"},
      {"gateway-cli-x.js",
       "function createAgentEventHandler({ broadcast, broadcastToConnIds, nodeSendToSession, "
       "agentRunSeq, chatRunState, resolveSessionKeyForRun, clearAgentRunContext, "
       "toolEventRecipients }) {\n",
       "createAgentEventHandler chat.exec emission"},
      {"config.js", "\t\t\treturn applyConfigOverrides(cfgWithOwnerDisplaySecret);\n",
       "Nuvra default model sidecar helper"},
      {"config.js", "\"NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V1\"\n",
       "Nuvra chat runtime provider guard helper"},
      {"config.js",
       "nuvraApplyChatRuntimeProviderGuard\n\"NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V1\"\n",
       "Nuvra chat runtime provider guard call"},
  };
  for (const Refusal& r : refusals) {
    auto got = patch_gateway_bundle_text(r.name, r.text);
    ASSERT_FALSE(got) << r.label;
    EXPECT_EQ(got.error().text(), "Gateway runtime patch failed: missing " + r.label);
  }
}

class GatewayPatchRunTest : public testing::TestEnvironment {
 protected:
  fs::path package() const { return temp_path() / "openclaw"; }
  fs::path dist() const { return package() / "dist"; }
  fs::path entry() const { return package() / "openclaw.mjs"; }
  void place_bundle() {
    testing::write_file(entry(), "// entry\n");
    for (const char* name : {"gateway-cli-abc.js", "config-abc.js", "config-old.js"}) {
      testing::write_file(dist() / name, fixture(name));
    }
  }
};

TEST_F(GatewayPatchRunTest, CountsAndASecondRunWritesNothing) {
  auto none = apply_gateway_runtime_patches(entry());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scanned, 0u);
  place_bundle();
  testing::write_file(dist() / "plain.js", "console.log(1);\n");
  testing::write_file(dist() / "upper.JS", "x");
  testing::write_file(dist() / "module.mjs", "x");
  auto first = apply_gateway_runtime_patches(entry());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->scanned, 4u);
  EXPECT_EQ(first->patched, 3u);
  EXPECT_EQ(first->already_patched, 1u);
  const std::string cli = testing::read_file(dist() / "gateway-cli-abc.js");
  auto second = apply_gateway_runtime_patches(entry());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->patched, 0u);
  EXPECT_EQ(second->already_patched, 4u);
  EXPECT_EQ(testing::read_file(dist() / "gateway-cli-abc.js"), cli);
}

TEST_F(GatewayPatchRunTest, AFileThatDoesNotMatchIsLeftAsItWas) {
  testing::write_file(entry(), "// entry\n");
  testing::write_file(dist() / "gateway-cli-new.js", "function other() {}\n");
  auto run = apply_gateway_runtime_patches(entry());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(),
            "Gateway runtime patch failed: missing createAgentEventHandler helper block");
  EXPECT_EQ(testing::read_file(dist() / "gateway-cli-new.js"), "function other() {}\n");
  for (const auto& e : fs::directory_iterator(dist())) {
    EXPECT_EQ(e.path().filename(), "gateway-cli-new.js") << "no temporary file is left";
  }
}

// The inserted code under Node: the events a run sends, the providers the guard drops and the
// managed gateway the merge adds.
TEST_F(GatewayPatchRunTest, PatchedBundleRunsUnderNode) {
  place_bundle();
  ASSERT_TRUE(apply_gateway_runtime_patches(entry()));
  const fs::path state = temp_path() / "state";
  testing::write_file(state / "nuvra-cloud-gateway.json",
                      R"({"projection":"nuvra-sidecar","gatewayBaseUrl":" https://gw.example/v1// ",
                          "gatewayToken":" tok ","models":[{"id":" m1 ","ctx":8},{"id":""},
                          {"id":"m2","name":"Model Two"}]})");
  const bj::array events = {
      bj::object{{"stream", "lifecycle"}, {"data", {{"phase", "start"}}}},
      bj::object{{"stream", "thinking"}, {"data", {{"text", " pondering "}}}},
      bj::object{{"stream", "tool"}, {"data", {{"phase", "start"}, {"toolName", "web_search"}}}},
      bj::object{{"stream", "tool"}, {"data", {{"phase", "progress"}, {"toolName", "web_search"}}}},
      bj::object{{"stream", "tool"}, {"data", {{"phase", "failed"}, {"toolName", "web_search"}}}},
      bj::object{{"stream", "assistant"}, {"data", {{"text", "Hi"}, {"delta", "Hi"}}}},
      bj::object{{"stream", "lifecycle"}, {"data", {{"phase", "end"}, {"error", "boom"}}}},
  };
  const std::string config =
      R"({"models":{"providers":{"openai":{"apiKey":" "},"keyed":{"apiKey":"k"},)"
      R"("authed":{},"local":{"baseUrl":"http://127.0.0.1:11434"},"ollama":{},)"
      R"("video":{"apiKey":"k","api":"seedance"},"used":{}}},)"
      R"("agents":{"defaults":{"model":{"fallbacks":["used/x"]}}},)"
      R"("auth":{"profiles":{"p":{"provider":" authed "}}}})";
  platform::SpawnRequest request;
  request.program = "node";
  request.args = {(kFixtures / "run.js").string(), dist().string(), bj::serialize(events), config,
                  state.string()};
  request.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  auto run = platform::run_captured(request, std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  const bj::value out = bj::parse(run->out);

  std::vector<std::string> seen;
  for (const bj::value& s : out.at("sent").as_array()) {
    if (s.at("to") != "broadcast") continue;
    EXPECT_EQ(s.at("name"), "chat.exec");
    EXPECT_EQ(s.at("options"), (bj::object{{"dropIfSlow", true}}));
    const bj::object& e = s.at("payload").at("event").as_object();
    EXPECT_EQ(e.at("ts"), s.at("payload").at("ts"));
    std::string line(e.at("type").as_string());
    for (const char* key : {"status", "label", "agent", "title", "ok", "scope", "delta"}) {
      if (const bj::value* v = e.if_contains(key)) line += " " + bj::serialize(*v);
    }
    seen.push_back(line);
  }
  const std::vector<std::string> want = {
      R"(status.update "analyzing" "Analyzing task")",
      R"(agent.switch "planner")",
      R"(step.start "Analyze task")",
      R"(source.note "Gateway" "gateway")",
      R"(reasoning.delta "pondering")",
      R"(status.update "searching" "web_search")",
      R"(agent.switch "researcher")",
      R"(step.end "Analyze task" true)",
      R"(step.start "web_search")",
      R"(source.note "Remote" "remote")",
      R"(tool.start "web_search" "remote")",
      R"(tool.end "web_search" false "remote")",
      R"(step.end "web_search" false)",
      R"(status.update "error" "web_search failed")",
      R"(status.update "finalizing" "Preparing response")",
      R"(agent.switch "reviewer")",
      R"(step.start "Prepare response")",
      R"(text.delta "Hi")",
      R"(step.end "Prepare response" false)",
      R"(status.update "error" "boom")",
  };
  EXPECT_EQ(seen, want);

  const bj::object& providers = out.at("cfg").at("models").at("providers").as_object();
  std::vector<std::string> kept;
  for (const auto& kv : providers) kept.emplace_back(kv.key());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept,
            (std::vector<std::string>{"authed", "keyed", "local", "ollama", "used", "velkora"}));
  const bj::value& velkora = providers.at("velkora");
  EXPECT_EQ(velkora.at("baseUrl"), "https://gw.example/v1");
  EXPECT_EQ(velkora.at("apiKey"), "tok");
  EXPECT_EQ(velkora.at("managedBy"), "nuvra-sidecar");
  EXPECT_EQ(bj::serialize(velkora.at("models")),
            R"([{"id":"m1","ctx":8,"name":"m1"},{"id":"m2","name":"Model Two"}])");
  const bj::value& defaults = out.at("cfg").at("agents").at("defaults");
  EXPECT_EQ(defaults.at("model").at("primary"), "velkora/m1");
  EXPECT_EQ(defaults.at("model").at("fallbacks"), (bj::array{"used/x"}));
  EXPECT_EQ(defaults.at("models").at("velkora/m2"), (bj::object{{"managedBy", "nuvra-sidecar"}}));

  // The upgraded earlier merge runs the guard too.
  const bj::object& old = out.at("upgraded").at("models").at("providers").as_object();
  EXPECT_FALSE(old.contains("openai"));
  EXPECT_FALSE(old.contains("video"));
  EXPECT_TRUE(old.contains("keyed"));
}

}  // namespace
}  // namespace nuvra::tool_launch
