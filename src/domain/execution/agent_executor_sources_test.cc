// Executor sources: the registry's lookups, each source's launch spec with fake programs on
// PATH (and npx hidden), the gateway environment, detection records and descriptors with the
// outcome of the last local run.
#include "domain/execution/agent_executor_sources.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "platform/override.h"
#include "platform/process.h"
#include "storage/component_store.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "tool_launch/extended_path.h"
#include "utils/json_writer.h"

namespace nuvra::domain::execution {
namespace {

namespace fs = std::filesystem;

// Finds nothing for the hidden names, as `where` would on a machine without them.
class HidingLocator : public platform::CommandLocator {
 public:
  explicit HidingLocator(std::vector<std::string> hidden) : hidden_(std::move(hidden)) {}
  std::vector<fs::path> matches(std::string_view name, std::string_view path_value,
                                std::size_t limit) override {
    if (std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end()) return {};
    return platform::where_matches(name, path_value, limit);
  }

 private:
  std::vector<std::string> hidden_;
};

class ExecutorSourcesTest : public chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    adapter_detect::reset_adapter_detect_cache_for_testing();
    home_ = temp_path() / "home";
    bin_ = temp_path() / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    env_.set("HOME", home_.string());
    env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "pf").string());
    for (const char* name :
         {"OPENCLAW_CONFIG_PATH", "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_DIR", "CLAWDBOT_STATE_DIR",
          "OPENCLAW_GATEWAY_URL", "OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_GATEWAY_PASSWORD"}) {
      env_.unset(name);
    }
    env_.set("PATH", bin_.string() + ":" + std::string(std::getenv("PATH")));
    for (const char* name : {"codex", "claude", "opencode", "hermes"}) fake(name);
  }
  void TearDown() override { adapter_detect::reset_adapter_detect_cache_for_testing(); }

  void fake(const std::string& name) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\necho '" << name << " 1.0'\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  static ExecutorSourceLaunchSpec spec(std::string_view id) {
    return resolve_executor_source_launch(id, false);
  }

  std::map<std::string, std::string> npx_env(std::map<std::string, std::string> env = {}) const {
    env["PATH"] = tool_launch::get_shell_extended_path();
    env["npm_config_cache"] = (storage_plane::cache_dir() / "acp-npm").string();
    return env;
  }

  fs::path home_;
  fs::path bin_;
};


// The registry members by their own rules: the keys they hold required, the others skipped.
TEST(ExecutorSourceRegistryRecords, DetectAndLaunchMembers) {
  auto detect = from_json_text<ExecutorSourceRegistryCommand>(
      R"({"command":"codex","args":["--version"]})");
  ASSERT_TRUE(detect);
  EXPECT_EQ(detect->command, "codex");
  auto launch = from_json_text<ExecutorSourceRegistryLaunch>(
      R"({"type":"bridge","command":"npx","args":["-y","a@1"],"status":"verified",)"
      R"("env":{"A":"1","B":"2","A":"3"},"evidence":{"checkedAt":"t","scenarios":[]},)"
      R"("approvalModes":["x"]})");
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->args, (std::vector<std::string>{"-y", "a@1"}));
  ASSERT_EQ(launch->env.size(), 2u);
  EXPECT_EQ(*launch->env.find("A"), "3");
  const std::pair<const char*, const char*> refused[] = {
      {R"({"args":["--version"]})", "missing field `command`"},
      {R"({"command":"a","command":"b"})", "duplicate field `command`"},
  };
  for (const auto& [text, error] : refused) {
    auto read = from_json_text<ExecutorSourceRegistryCommand>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().text().starts_with(error)) << read.error().text();
  }
  const std::pair<const char*, const char*> launches[] = {
      {R"({"type":"bridge","command":"npx","args":[],"status":"verified"})",
       "missing field `env`"},
      {R"({"command":"npx","args":[],"status":"verified","env":{}})", "missing field `type`"},
      {R"({"type":"bridge","command":"npx","args":[],"env":{}})", "missing field `status`"},
      {R"({"type":"bridge","command":"npx","args":[1],"status":"s","env":{}})", "invalid type"},
      {R"({"type":"bridge","command":"npx","args":[],"status":"s","env":{"A":1}})",
       "invalid type"},
  };
  for (const auto& [text, error] : launches) {
    auto read = from_json_text<ExecutorSourceRegistryLaunch>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().text().starts_with(error)) << read.error().text();
  }
  auto empty_env = from_json_text<ExecutorSourceRegistryLaunch>(
      R"({"type":"native-acp","command":"codex","args":[],"status":"unverified","env":{}})");
  ASSERT_TRUE(empty_env);
  EXPECT_TRUE(empty_env->env.empty());
}

TEST_F(ExecutorSourcesTest, LookupsAreByteExactAndFirstPartyAndPlaceholdersKeepNoLaunch) {
  const auto entries = executor_source_entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front().source_id, "nuvra_runtime");
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.source_id);
  EXPECT_THAT(ids, ::testing::ElementsAre("nuvra_runtime", "codex_local", "claude_local",
                                          "gemini_local", "opencode_local", "pi_local",
                                          "hermes_local", "openclaw_gateway"));
  for (const char* id : {"nuvra_runtime", "opencode_local", "openclaw_gateway"}) {
    ASSERT_NE(find_executor_source(id), nullptr) << id;
    EXPECT_FALSE(find_executor_source(id)->launch) << id;
  }
  EXPECT_EQ(find_executor_source("codex"), nullptr);
  EXPECT_EQ(find_executor_source("Codex_local"), nullptr);
  EXPECT_EQ(find_executor_source(" codex_local"), nullptr);
  const ExecutorSourceEntry* codex = find_executor_source("codex_local");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(find_executor_source_by_connector("agent.codex"), codex);
  EXPECT_EQ(codex->detect_command, "codex");
  EXPECT_EQ(codex->launch->args,
            (std::vector<std::string>{"-y", "@agentclientprotocol/codex-acp@1.10.0"}));
  EXPECT_TRUE(codex->launch->env.empty());
  EXPECT_EQ(codex->legacy_local->adapter_type, "codex_local");
  EXPECT_THAT(find_executor_source("claude_local")->legacy_aliases,
              ::testing::ElementsAre("claude_local", "claude", "claude-code"));
  EXPECT_EQ(find_executor_source("hermes_local")->launch->command, "hermes");

  // Concurrent first callers all see the one list.
  std::vector<const ExecutorSourceEntry*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = executor_source_entries().data(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, entries.data());
}

TEST_F(ExecutorSourcesTest, EverySourceResolvesWithTheFakesOnPath) {
  const std::string codex_path = (bin_ / "codex").string();
  struct Case {
    std::string id;
    ExecutorSourceLaunchSpec expected;
  } cases[] = {
      {"nuvra_runtime", {true, "first_party", std::nullopt, {}, {}, "ready", std::nullopt}},
      {"codex_local",
       {true,
        "detected+npx",
        "npx",
        {"-y", "@agentclientprotocol/codex-acp@1.10.0"},
        npx_env({{"CODEX_PATH", codex_path}}),
        "launchable",
        std::nullopt}},
      {"claude_local",
       {true,
        "detected+npx",
        "npx",
        {"-y", "@agentclientprotocol/claude-agent-acp@0.29.2"},
        npx_env(),
        "launchable",
        std::nullopt}},
      {"gemini_local",
       {false,
        "missing",
        std::nullopt,
        {},
        {},
        "unavailable",
        "gemini_local: 未检测到本机 gemini CLI；请在 Agents 设置中安装后重新检测。"}},
      {"opencode_local",
       {false,
        "detected",
        std::nullopt,
        {},
        {},
        "detected",
        "opencode 已检测到，但 Nuvra 还没有 opencode_local 的 ACP launch contract。"}},
      {"pi_local",
       {false,
        "missing",
        std::nullopt,
        {},
        {},
        "unavailable",
        "pi_local: 未检测到本机 pi CLI；请在 Agents 设置中安装后重新检测。"}},
      {"hermes_local",
       {true,
        "system",
        "hermes",
        {"acp"},
        {{"PATH", tool_launch::get_shell_extended_path()}},
        "launchable",
        std::nullopt}},
      {"openclaw_gateway",
       {false,
        "missing",
        std::nullopt,
        {},
        {},
        "unavailable",
        "未检测到可用的 OpenClaw ACP 执行器。"}},
      {"codex",
       {false, "unknown", std::nullopt, {}, {}, "unavailable", "codex: 未知 ACP source: codex"}},
  };
  for (const Case& c : cases) EXPECT_EQ(spec(c.id), c.expected) << c.id;
}

TEST_F(ExecutorSourcesTest, MissingProgramsAndAMissingNpxSayWhatIsMissing) {
  fs::remove(bin_ / "codex");
  fs::remove(bin_ / "opencode");
  fs::remove(bin_ / "hermes");
  EXPECT_EQ(spec("codex_local").message,
            "codex_local: 未检测到本机 Codex CLI；可在 Agents 设置中安装备用 Harness。");
  EXPECT_EQ(spec("codex_local").source, "missing");
  const auto opencode = spec("opencode_local");
  EXPECT_EQ(opencode.source, "missing");
  EXPECT_EQ(opencode.status, "unavailable");
  EXPECT_EQ(opencode.message,
            "未找到 opencode，且 Nuvra 还没有 opencode_local 的 ACP launch contract。");
  EXPECT_EQ(spec("hermes_local").message, "hermes_local: 未找到 hermes，无法启动 hermes_local。");

  fake("codex");
  HidingLocator locator({"npx"});
  platform::ScopedOverride<platform::CommandLocator> hidden(locator);
  const auto claude = spec("claude_local");
  EXPECT_EQ(claude,
            (ExecutorSourceLaunchSpec{
                false,
                "detected",
                std::nullopt,
                {},
                {},
                "detected",
                "claude_local 需要 npx bridge 才能以 ACP 方式启动，但当前系统未找到 npx。"}));
  EXPECT_EQ(
      spec("codex_local"),
      unavailable_launch_spec("codex_local", "detected",
                              "已检测到 Codex CLI，但 Nuvra Runtime 的 npx ACP bridge 不可用。"));
}

TEST_F(ExecutorSourcesTest, TheManagedCodexHarnessNeedsTheRuntimeNode) {
  const fs::path root = data_dir() / "components";
  ASSERT_TRUE(storage::activate_component_version(
      root, "runtime-payload", storage::new_component_activation("1", "windows-x64")));
  const fs::path payload = root / "runtime-payload" / "1" / "windows-x64";
  const fs::path harness =
      payload / "runtime" / "node_modules" / "@agentclientprotocol" / "codex-acp" / "dist";
  fs::create_directories(harness);
  std::ofstream(harness / "index.js") << "";
  EXPECT_EQ(spec("codex_local"),
            unavailable_launch_spec("codex_local", "managed_harness",
                                    "Codex Harness 已安装，但 Nuvra Runtime Node 不可用。"));
  fs::create_directories(payload / "node-runtime");
  std::ofstream(payload / "node-runtime" / "node.exe") << "";
  const auto managed = spec("codex_local");
  EXPECT_EQ(managed.source, "managed_harness");
  EXPECT_EQ(managed.command, (payload / "node-runtime" / "node.exe").string());
  EXPECT_EQ(managed.args, std::vector<std::string>{(harness / "index.js").string()});
  EXPECT_EQ(managed.env.at("CODEX_PATH"), (bin_ / "codex").string());
  EXPECT_EQ(managed.env.at("PATH"), tool_launch::get_shell_extended_path());
  EXPECT_FALSE(managed.env.contains("npm_config_cache"));
}

TEST_F(ExecutorSourcesTest, GatewayEnvironmentFromTheConfigurationFile) {
  const fs::path state = temp_path() / "openclaw-state";
  fs::create_directories(state);
  env_.set("OPENCLAW_STATE_DIR", state.string());
  struct Case {
    std::string config;
    std::string url;
  } cases[] = {
      {R"({"gateway":{"port":0}})", "ws://127.0.0.1:18889"},
      {R"({"gateway":{"port":65536}})", "ws://127.0.0.1:18889"},
      {R"({"gateway":{"port":"9000"}})", "ws://127.0.0.1:18889"},
      {R"({"gateway":{"port":9000,"tls":{"enabled":true}}})", "wss://127.0.0.1:9000"},
      {"not json", "ws://127.0.0.1:18889"},
  };
  for (const Case& c : cases) {
    std::ofstream(state / "openclaw.json") << c.config;
    const auto env = gateway_environment(false);
    EXPECT_EQ(env.at("OPENCLAW_GATEWAY_URL"), c.url) << c.config;
    EXPECT_EQ(env.at("OPENCLAW_CONFIG_PATH"), (state / "openclaw.json").string());
    EXPECT_EQ(env.at("OPENCLAW_STATE_DIR"), state.string());
    EXPECT_EQ(env.at("CLAWDBOT_STATE_DIR"), state.string());
    EXPECT_EQ(env.at("NUVRA_DATA_DIR"), storage_plane::data_dir().string());
    EXPECT_EQ(env.at("TESSAROLY_MANAGER_DIR"), storage_plane::data_dir().string());
    EXPECT_FALSE(env.contains("OPENCLAW_NO_RESPAWN"));
    EXPECT_THAT(env.at("NODE_OPTIONS"),
                ::testing::StartsWith("--import=data:text/javascript;base64,"));
  }
  std::ofstream(state / "openclaw.json")
      << R"({"gateway":{"mode":"remote","remote":{"url":"wss://gw.example","token":"t1",)"
         R"("password":" "},"auth":{"token":"local"}}})";
  auto remote = gateway_environment(true);
  EXPECT_EQ(remote.at("OPENCLAW_GATEWAY_URL"), "wss://gw.example");
  EXPECT_EQ(remote.at("OPENCLAW_GATEWAY_TOKEN"), "t1");
  EXPECT_FALSE(remote.contains("OPENCLAW_GATEWAY_PASSWORD"));
  EXPECT_EQ(remote.at("OPENCLAW_NO_RESPAWN"), "1");
  EXPECT_EQ(remote.at("NUVRA_EMBEDDED_GATEWAY"), "1");

  // A URL of the process suppresses the derived URL and the file's credentials.
  env_.set("OPENCLAW_GATEWAY_URL", "ws://elsewhere:1");
  auto given = gateway_environment(false);
  EXPECT_EQ(given.at("OPENCLAW_GATEWAY_URL"), "ws://elsewhere:1");
  EXPECT_FALSE(given.contains("OPENCLAW_GATEWAY_TOKEN"));

  // The env file comes first and NODE_OPTIONS keeps what it had.
  std::ofstream(state / "env") << "export NODE_OPTIONS=--max-old-space-size=512\nEXTRA=1\n";
  auto with_file = gateway_environment(false);
  EXPECT_EQ(with_file.at("EXTRA"), "1");
  EXPECT_THAT(with_file.at("NODE_OPTIONS"),
              ::testing::StartsWith("--max-old-space-size=512 --import=data:text/javascript"));
}

// A listing reads the PATH once for all its sources; what it says of each source is what
// describing that source alone says, npx found or hidden.
TEST_F(ExecutorSourcesTest, AListingDescribesEachSourceAsAloneItWould) {
  fs::remove(bin_ / "hermes");
  std::vector<const ExecutorSourceEntry*> entries;
  for (const ExecutorSourceEntry& e : executor_source_entries()) entries.push_back(&e);
  auto compare = [&] {
    const auto listed = describe_executor_sources(entries, false, {}, std::nullopt);
    ASSERT_EQ(listed.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(listed[i], describe_executor_source(*entries[i], false)) << entries[i]->source_id;
      EXPECT_EQ(resolve_executor_source_launch(entries[i]->source_id, false),
                spec(entries[i]->source_id))
          << entries[i]->source_id;
    }
    CommandLookups lookups;
    for (const ExecutorSourceEntry* e : entries) {
      EXPECT_EQ(resolve_executor_source_launch(e->source_id, false, lookups), spec(e->source_id))
          << e->source_id;
    }
  };
  compare();
  HidingLocator locator({"npx"});
  platform::ScopedOverride<platform::CommandLocator> hidden(locator);
  compare();
}

// A listing searches only the PATH folders that exist, each once; children still get the
// whole extended PATH, and every command is found where the whole PATH finds it.
TEST_F(ExecutorSourcesTest, ListingLookupsSkipMissingAndRepeatedFoldersOnly) {
  const fs::path second = temp_path() / "second";
  const fs::path missing = temp_path() / "missing";
  const fs::path file = temp_path() / "plain-file";
  fs::create_directories(second);
  std::ofstream(file) << "";
  std::ofstream(second / "claude") << "#!/bin/sh\n";
  fs::permissions(second / "claude", fs::perms::owner_all);
  std::ofstream(second / "late") << "#!/bin/sh\n";
  fs::permissions(second / "late", fs::perms::owner_all);
  env_.set("PATH", missing.string() + ":" + bin_.string() + ":" + file.string() + ":" +
                       bin_.string() + ":" + second.string() + ":" + std::getenv("PATH"));
  CommandLookups lookups;
  EXPECT_EQ(lookups.extended_path(), tool_launch::get_shell_extended_path());
  std::vector<std::string> searched;
  for (std::string_view dir : platform::split_path_list(lookups.search_path())) {
    searched.emplace_back(dir);
  }
  EXPECT_EQ(std::count(searched.begin(), searched.end(), bin_.string()), 1);
  EXPECT_EQ(std::count(searched.begin(), searched.end(), second.string()), 1);
  EXPECT_EQ(std::count(searched.begin(), searched.end(), missing.string()), 0);
  EXPECT_EQ(std::count(searched.begin(), searched.end(), file.string()), 0);
  for (const std::string& dir : searched) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // bin_ comes before second, so its claude is the first match either way.
  for (const char* name : {"claude", "codex", "late", "sh", "no-such-command-here"}) {
    EXPECT_EQ(tool_launch::find_command_on_path(name, lookups.search_path()),
              tool_launch::find_command_on_path(name, lookups.extended_path()))
        << name;
    EXPECT_EQ(lookups.on_path(name),
              tool_launch::find_command_on_path(name, lookups.extended_path()).has_value())
        << name;
  }
  EXPECT_EQ(tool_launch::find_command_on_path("claude", lookups.search_path()), bin_ / "claude");
}

// A listing looks at each known install folder once, and finds every command where a lookup
// of its own finds it: in each known folder, in a known folder that is a plain file, on PATH
// only, or nowhere.
TEST_F(ExecutorSourcesTest, ListingLookupsFindCommandsInTheKnownFoldersToo) {
  const auto place = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "@echo off\n";
  };
  place(home_ / "AppData" / "Roaming" / "npm" / "gemini.cmd");
  place(home_ / ".cargo" / "bin" / "pi.exe");
  place(temp_path() / "pf" / "nodejs" / "opencode.cmd");
  fs::create_directories(home_ / "AppData" / "Roaming" / "npm" / "folder.cmd");
  CommandLookups lookups;
  for (const char* name : {"gemini", "pi", "opencode", "claude", "folder", "no-such-command"}) {
    EXPECT_EQ(lookups.cli_command_path(name), adapter_detect::resolve_cli_command_path(name))
        << name;
  }
  EXPECT_EQ(lookups.cli_command_path("gemini"),
            (home_ / "AppData" / "Roaming" / "npm" / "gemini.cmd").string());
  EXPECT_EQ(lookups.cli_command_path("claude"), (bin_ / "claude").string());
  EXPECT_EQ(lookups.cli_command_path("no-such-command"), std::nullopt);
  // No known folder at all: the search path alone answers.
  fs::remove_all(home_ / "AppData");
  fs::remove_all(home_ / ".cargo");
  fs::remove_all(temp_path() / "pf");
  CommandLookups bare;
  for (const char* name : {"gemini", "pi", "claude"}) {
    EXPECT_EQ(bare.cli_command_path(name), adapter_detect::resolve_cli_command_path(name)) << name;
  }
}

TEST_F(ExecutorSourcesTest, DescriptorsUseTheDetectionCacheAndTheLastLocalRun) {
  // The cache is not ready: every detection is "unknown".
  for (const auto& d : describe_executor_sources(false)) {
    EXPECT_EQ(d.detection.status, "unknown") << d.source_id;
    EXPECT_EQ(d.detection.last_detected_at, std::nullopt);
    EXPECT_EQ(d.detection.cli_command, d.runtime_backend);
  }
  const auto opencode = describe_executor_source(*find_executor_source("opencode_local"), false);
  EXPECT_EQ(opencode.availability, "detected_only");
  EXPECT_EQ(opencode.readiness, "detected");
  EXPECT_THAT(opencode.messages, ::testing::ElementsAre("opencode 已检测到，但 Nuvra 还没有 "
                                                        "opencode_local 的 ACP launch contract。"));

  // The newest finished chat run of a source raises a launchable source to ready.
  thread("t1");
  auto run = [&](std::string id, std::string source, std::string state) {
    chat_store::StartChatRunInput in;
    in.run_id = id;
    in.thread_id = "t1";
    in.source = source;
    in.runtime_family = "acp";
    in.runtime_backend = source;
    in.state = "in_progress";
    ASSERT_TRUE(chat_store::insert_chat_run_transaction(c_, in));
    ASSERT_TRUE(finish(id, state));
  };
  run("r1", "claude_local", "error");
  run("r2", "claude_local", "complete");
  run("r3", "hermes_local", "complete");
  run("r4", "hermes_local", "error");
  const auto claude = describe_executor_source(*find_executor_source("claude_local"), false);
  EXPECT_EQ(claude.readiness, "ready");
  EXPECT_EQ(claude.availability, "available");
  EXPECT_THAT(claude.messages, ::testing::ElementsAre(kLastRunSucceeded));
  EXPECT_EQ(describe_executor_source(*find_executor_source("hermes_local"), false).readiness,
            "launchable");

  adapter_detect::CliAdapterInfo record{.adapter_type = "claude_local",
                                        .runtime_backend = "other",
                                        .installed = true,
                                        .version = "2.0",
                                        .path = "/x/claude",
                                        .cli_command = "claude",
                                        .launch_args = {"--acp"}};
  adapter_detect::store_adapter_detect_cache({record});
  const auto detected = describe_executor_source(*find_executor_source("claude_local"), false);
  EXPECT_EQ(detected.detection.status, "installed");
  EXPECT_EQ(detected.detection.version, "2.0");
  EXPECT_EQ(detected.detection.launch_args, std::vector<std::string>{"--acp"});
  EXPECT_TRUE(detected.detection.last_detected_at.has_value());
  // Keys in their declared order.
  EXPECT_THAT(
      to_json_text(detected.detection),
      ::testing::StartsWith(R"({"schemaVersion":1,"status":"installed","installed":true,)"));
  EXPECT_EQ(describe_executor_source(*find_executor_source("gemini_local"), false).detection.status,
            "unknown");
}

// The record from its parts alone: availability, readiness and messages.
TEST(AgentExecutorSourceRecordTest, TheNpmCacheIsOursAloneWhateverTheInheritedCase) {
  std::map<std::string, std::string> env{{"NPM_CONFIG_CACHE", "/home/u/.npm"},
                                         {"Npm_Config_Cache", "/tmp/other"},
                                         {"npm_config_cache_extra", "kept"},
                                         {"PATH", "/bin"}};
  set_npm_cache_env(env, "/data/cache");
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"PATH", "/bin"},
                                                     {"npm_config_cache", "/data/cache/acp-npm"},
                                                     {"npm_config_cache_extra", "kept"}}));
}

TEST(AgentExecutorSourceRecordTest, AvailabilityReadinessAndMessages) {
  ExecutorSourceEntry detected_only{.source_id = "s",
                                    .connector_id = "c",
                                    .runtime_backend = "b",
                                    .display_name = "S",
                                    .support_level = "detected-only"};
  ExecutorSourceEntry supported = detected_only;
  supported.support_level = "supported";
  struct Case {
    const ExecutorSourceEntry* entry;
    bool available;
    const char* status;
    std::optional<std::string> message;
    std::optional<std::string> last_run;
    const char* availability;
    const char* readiness;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {&supported, true, "detected", std::nullopt, std::nullopt, "available", "detected", {}},
      {&detected_only,
       false,
       "detected",
       "probe",
       std::nullopt,
       "detected_only",
       "detected",
       {"probe"}},
      {&detected_only,
       false,
       "launchable",
       std::nullopt,
       std::nullopt,
       "unavailable",
       "launchable",
       {}},
      {&supported,
       true,
       "launchable",
       "probe",
       "complete",
       "available",
       "ready",
       {"probe", std::string(kLastRunSucceeded)}},
      {&supported, true, "launchable", std::nullopt, "failed", "available", "launchable", {}},
  };
  for (const Case& c : cases) {
    const ExecutorSourceDescriptor d = build_agent_executor_source(
        *c.entry, ExecutorSourceDetection{.status = "unknown"},
        {c.available, "src", std::nullopt, {}, c.status, c.message}, c.last_run);
    EXPECT_EQ(d.availability, c.availability) << c.status;
    EXPECT_EQ(d.readiness, c.readiness) << c.status;
    EXPECT_EQ(d.messages, c.messages) << c.status;
    EXPECT_EQ(d.capability_id, "agent.chat.turn");
    EXPECT_EQ(d.launch_spec_summary.source, "src");
  }
  EXPECT_FALSE(executor_source_readiness("launchable", std::nullopt));
  EXPECT_FALSE(executor_source_readiness("Launchable", std::string("complete")));
}

}  // namespace
}  // namespace nuvra::domain::execution
