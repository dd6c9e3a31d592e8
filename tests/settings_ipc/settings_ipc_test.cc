// The settings commands of head-less nuvra_desktop driven through its outside test channel:
// what they answer and store, refusals in read-only mode, what survives a restart, first
// gateway-token calls on eight connections at once, saves cut by SIGKILL, and the start-up
// upgrade steps on prepared data folders.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/time_scale.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for the tests that talk to a running desktop. The constructor and SetUp only prepare the
// environment. A test calls start_desktop() itself, so it can first change env_ or place files
// that the start-up should find. Here bj:: is Boost.JSON, while json:: is the program's own reader
// and writer.
class SettingsIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  SettingsIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // HOME and the gateway state folder point into the test's own folders, so files left in a
    // developer's real home do not take part in the results.
    env_.set("HOME", (temp_path() / "home").string());
    env_.set("OPENCLAW_STATE_DIR", (data_dir() / "openclaw-state").string());
    // These may be set in the shell that runs the tests and would leak into the desktop. A test
    // that needs one sets it again before start_desktop().
    env_.unset("OPENCLAW_CONFIG_DIR");
    env_.unset("OPENCLAW_GATEWAY_PORT");
    env_.unset("NUVRA_ENABLE_DEV_MOCK_PROVIDERS");
    env_.unset("NUVRA_ENABLE_MOCK_PROVIDERS");
  }
  // Ends the program with SIGKILL, which it cannot catch, so no exit handler can write anything
  // late. What a test finds after the next start must have been on disk already. Waiting reaps the
  // child, and the -1 makes a second call do nothing.
  void stop_desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)nuvra::testing::wait_exit_code(pid_);
      pid_ = -1;
    }
  }
  fs::path state() const { return data_dir() / "state"; }
  fs::path document() const { return state() / "runtime" / "nuvra-runtime-config.json"; }
  // Unreadable text becomes a JSON null instead of an error. A later at("...") on that null
  // throws, so a broken document still fails the test that looks into it.
  static bj::value parse(std::string_view text) {
    auto v = json::parse(text);
    return v ? *v : bj::value();
  }
};

// Answers are compared as whole strings with their keys in alphabetical order, so a new, missing
// or renamed field in an answer has to be reflected here too.
TEST_F(SettingsIpcTest, IdentityAndPreferencesAreNormalisedStoredAndKeptAcrossARestart) {
  start_desktop();
  // Nothing has been saved yet, so this answer consists of the defaults that the cases below fall
  // back to.
  EXPECT_EQ(
      json::write(ok("get_identity_settings", bj::object{})),
      R"({"avatarDataUrl":null,"botName":"Nuvra","city":"New York","country":"United States","timezone":"America/New_York","userName":"master"})");
  struct Case {
    const char* settings;
    const char* stored;
  };
  // In the first case "  OpenClaw  " becomes "Nuvra" and the city is trimmed, but userName keeps
  // its spaces. "OpenClaw Studio" is replaced as well, while "OpenClawX" stays, so the match is
  // not on a mere prefix. The avatar is trimmed and kept as a data:image URL, whereas "avatar.png"
  // becomes null.
  const std::vector<Case> cases = {
      {R"({"botName":"  OpenClaw  ","userName":"  Alice ","city":"  Paris "})",
       R"({"avatarDataUrl":null,"botName":"Nuvra","city":"Paris","country":"United States","timezone":"America/New_York","userName":"  Alice "})"},
      {R"({"botName":"OpenClaw Studio","avatarDataUrl":" data:image/png;base64,AAAA "})",
       R"({"avatarDataUrl":"data:image/png;base64,AAAA","botName":"Nuvra","city":"New York","country":"United States","timezone":"America/New_York","userName":"master"})"},
      {R"({"botName":"OpenClawX","avatarDataUrl":"avatar.png","timezone":"Europe/Oslo"})",
       R"({"avatarDataUrl":null,"botName":"OpenClawX","city":"New York","country":"United States","timezone":"Europe/Oslo","userName":"master"})"},
  };
  // The cases run in order on one desktop, and a save replaces the whole record. After the first
  // case stores Paris, the second leaves the city out and gets New York back, not Paris. The last
  // case is what the disk checks and the restart below rely on.
  for (const Case& c : cases) {
    EXPECT_EQ(ok("save_identity_settings", bj::object{{"settings", parse(c.settings)}}),
              bj::value("身份配置已保存"));
    EXPECT_EQ(json::write(ok("get_identity_settings", bj::object{})), c.stored);
  }
  // Unknown values are replaced without failing the save: "Focused" with a capital and "team" both
  // become "full", and the intent "unknown" becomes null. The valid false for onboardingCompleted
  // is kept.
  EXPECT_EQ(ok("save_workspace_preferences",
               bj::object{{"preferences", parse(R"({"workspaceProfile":"Focused",
                   "onboardingCompleted":false,"lastIntent":"unknown","lastRecommendedProfile":"team"})")}}),
            bj::value("工作台偏好已保存"));
  const std::string prefs =
      R"({"lastIntent":null,"lastRecommendedProfile":"full","onboardingCompleted":false,"workspaceProfile":"full"})";
  EXPECT_EQ(json::write(ok("get_workspace_preferences", bj::object{})), prefs);

  // The envelope on disk, schema_version first.
  EXPECT_TRUE(
      testing::read_file(state() / "identity.json")
          .starts_with(
              "{\n  \"schema_version\": 1,\n  \"payload\": {\n    \"botName\": \"OpenClawX\""));
  // The same save also renders the name into the Markdown file, so the two files must agree on it.
  EXPECT_NE(
      testing::read_file(state() / "identity" / "IDENTITY.md").find("- **Name:** OpenClawX\n"),
      std::string::npos);

  // The answers after this come from a new process, which can know the saved values only from the
  // files.
  stop_desktop();
  start_desktop();
  EXPECT_EQ(json::write(ok("get_identity_settings", bj::object{})), cases.back().stored);
  EXPECT_EQ(json::write(ok("get_workspace_preferences", bj::object{})), prefs);

  // Legacy and foreign versions, read without rewriting.
  testing::write_file(state() / "workspace-preferences.json", R"({"workspaceProfile":"focused"})");
  // A file without schema_version is read as the payload itself, so the lower-case "focused" is
  // found at the top level and accepted.
  EXPECT_EQ(ok("get_workspace_preferences", bj::object{}).at("workspaceProfile"), "focused");
  // With version 2 the payload is not used, although its shape is familiar: the answer is the
  // default "full", not the "focused" written here.
  testing::write_file(state() / "workspace-preferences.json",
                      R"({"schema_version":2,"payload":{"workspaceProfile":"focused"}})");
  EXPECT_EQ(ok("get_workspace_preferences", bj::object{}).at("workspaceProfile"), "full");
  EXPECT_EQ(testing::read_file(state() / "workspace-preferences.json"),
            R"({"schema_version":2,"payload":{"workspaceProfile":"focused"}})");
  // Read after both requests, because the two notices are logged while the files are being read.
  const std::string log = testing::read_file(log_);
  EXPECT_NE(log.find("[兼容] workspace preferences schema_version=2 不受支持，预期 1"),
            std::string::npos);
  EXPECT_NE(log.find("[兼容] workspace preferences 读取到未版本化旧格式，将在下次写入时升级"),
            std::string::npos);
}

// The mode file is in place before the start. The refusal must win over any complaint about the
// arguments: backup "x" does not exist, yet the answer is the read-only message and not that the
// backup is missing.
TEST_F(SettingsIpcTest, ReadOnlyModeRefusesEverySaveWithItsOperation) {
  testing::write_file(state() / "operations" / "system-mode.json", R"({"readOnly":true})");
  start_desktop();
  // Each entry holds the command, its arguments and the operation named in the refusal. The
  // operation is not the command name: save_env_value reports config.env.save.
  const std::vector<std::tuple<std::string, std::string, std::string>> calls = {
      {"save_identity_settings", R"({"settings":{}})", "config.identity.save"},
      {"save_workspace_preferences", R"({"preferences":{}})", "config.workspace_preferences.save"},
      {"save_backup_preferences", R"({"preferences":{}})", "config.backup_preferences.save"},
      {"create_config_backup", R"({"note":"n"})", "config.backup.create"},
      {"restore_config_backup", R"({"backupId":"x"})", "config.backup.restore"},
      {"delete_config_backup", R"({"backupId":"x"})", "config.backup.delete"},
      {"save_config", R"({"config":{}})", "config.save"},
      {"save_env_value", R"({"key":"K","value":"v"})", "config.env.save"},
  };
  for (const auto& [command, args, operation] : calls) {
    EXPECT_EQ(refused(command, parse(args)), "当前处于只读模式，已阻止写操作: " + operation);
  }
  // A refused save must not leave even an empty file or folder behind. The paths differ in their
  // roots: backup preferences lie directly in the data folder, and the backups lie under the work
  // root.
  EXPECT_FALSE(fs::exists(state() / "identity.json"));
  EXPECT_FALSE(fs::exists(state() / "workspace-preferences.json"));
  EXPECT_FALSE(fs::exists(data_dir() / "backup-preferences.json"));
  EXPECT_FALSE(fs::exists(work_root() / "Backups"));
  EXPECT_FALSE(fs::exists(data_dir() / "openclaw-state" / "env"));
  // Readers and the locale (not guarded) still work.
  EXPECT_EQ(ok("get_backup_preferences", bj::object{}).at("strategy"), "safe_full");
}

// Follows one small file through snapshot, change, restore and delete. The order matters, since
// the list checked in the middle depends on the backups made before it.
TEST_F(SettingsIpcTest, BackupsAreMadeListedRestoredAndDeleted) {
  start_desktop();
  const fs::path sidecar = state() / "runtime" / "app-connections.json";
  testing::write_file(sidecar, R"({"a":1})");
  const bj::value first = ok("create_config_backup", bj::object{{"note", "before change"}});
  EXPECT_TRUE(std::regex_match(std::string(first.at("id").as_string()), std::regex("[0-9]{17}")));
  EXPECT_EQ(first.at("note"), "before change");
  // The text {"a":1} is seven bytes long, so the size counts the content of the one sidecar file
  // and nothing added for the backup itself.
  EXPECT_EQ(first.at("sizeBytes"), bj::value(7));
  const fs::path snapshots = work_root() / "Backups" / "config";
  testing::write_file(snapshots / "legacy-one" / "openclaw" / "x", "abc");

  // The live file now differs from the snapshot, so reading 1 again after the restore proves that
  // the content was really put back.
  testing::write_file(sidecar, R"({"a":2})");
  const std::string id(first.at("id").as_string());
  // A restore first takes a snapshot of the present state and names it in the answer. That
  // snapshot is the extra entry in the list below.
  const std::string answer(ok("restore_config_backup", bj::object{{"backupId", id}}).as_string());
  EXPECT_TRUE(answer.starts_with("配置已恢复（备份: " + id + "），恢复前快照: ")) << answer;
  EXPECT_EQ(testing::read_file(sidecar), R"({"a":1})");

  const bj::value list = ok("list_config_backups", bj::object{});
  // The three are the hand-made folder, the snapshot taken by the restore and the first backup.
  // They come in descending order of name, which for the digit names puts the newer one first.
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(list.at(0).at("note"), "legacy-backup");  // its name sorts after the digits
  EXPECT_TRUE(std::string(list.at(1).at("note").as_string()).starts_with("auto-before-restore-"));
  EXPECT_EQ(list.at(2).at("id"), first.at("id"));

  // The ID names a folder under Backups/config, so blank text, "..", both kinds of slash and a
  // colon are refused before any lookup. The message differs from the one for a well-formed ID
  // that does not exist.
  for (const char* bad : {"", " ", "..", "a/b", "a\\b", "c:d"}) {
    EXPECT_EQ(refused("restore_config_backup", bj::object{{"backupId", bad}}), "备份 ID 无效");
    EXPECT_EQ(refused("delete_config_backup", bj::object{{"backupId", bad}}), "备份 ID 无效");
  }
  EXPECT_EQ(ok("delete_config_backup", bj::object{{"backupId", id}}), bj::value("备份已删除"));
  EXPECT_FALSE(fs::exists(snapshots / id));
  // Deleting the same backup again gives the same success answer, so a repeated request does no
  // harm. Restoring it is refused, because there is nothing left to restore from.
  EXPECT_EQ(ok("delete_config_backup", bj::object{{"backupId", id}}), bj::value("备份已删除"));
  EXPECT_EQ(refused("restore_config_backup", bj::object{{"backupId", id}}), "备份不存在");
}

TEST_F(SettingsIpcTest, LocaleEnvValuesTokenDashboardAndTheMockProvider) {
  // SetUp clears both variables, so they are set again here, before the program starts and takes
  // over its environment. The port reappears in the dashboard URL below.
  env_.set("OPENCLAW_GATEWAY_PORT", "28555");
  env_.set("NUVRA_ENABLE_DEV_MOCK_PROVIDERS", "1");
  // Opens eight connections, numbered 0 to 7, so that each thread further down has one to itself.
  start_desktop(8);
  // Locale.
  EXPECT_EQ(ok("app_locale_set", bj::object{{"locale", " zh-CN "}}), bj::value(nullptr));
  // " zh-CN " is stored trimmed, and the file is exactly this one compact line without a newline
  // at its end.
  EXPECT_EQ(testing::read_file(state() / "app-locale.json"),
            R"({"nuvra_runtime_locale_v1":"zh-CN"})");
  // Refused are an empty text, an inner space, seventeen letters and a dot. The read after the
  // loop shows that none of them replaced the stored locale.
  for (const char* bad : {"", "zh CN", "abcdefghijklmnopq", "zh.CN"}) {
    EXPECT_EQ(refused("app_locale_set", bj::object{{"locale", bad}}), "app_locale_invalid");
  }
  EXPECT_EQ(testing::read_file(state() / "app-locale.json"),
            R"({"nuvra_runtime_locale_v1":"zh-CN"})");

  // Environment values.
  EXPECT_EQ(ok("get_env_value", bj::object{{"key", "OPENAI_API_KEY"}}), bj::value(nullptr));
  EXPECT_EQ(ok("save_env_value", bj::object{{"key", "OPENAI_API_KEY"}, {"value", "sk-secret-1"}}),
            bj::value("环境变量已保存"));
  EXPECT_EQ(ok("get_env_value", bj::object{{"key", "OPENAI_API_KEY"}}), bj::value("sk-secret-1"));
  // The value is written as a shell export line in quotes, with no newline after the last entry.
  EXPECT_EQ(testing::read_file(data_dir() / "openclaw-state" / "env"),
            "export OPENAI_API_KEY=\"sk-secret-1\"");

  // Eight first token calls at once, one on each connection.
  std::vector<std::string> tokens(8);
  // Each thread writes only its own slot of tokens, which needs no lock, and the slots are read
  // after the joins. A failed call leaves its slot empty, which cannot equal the 64-character
  // token checked below.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto answer = channel(i).call(1000 + i, "main", "get_or_create_gateway_token", bj::object{});
      if (answer && answer->as_object().at("ok").as_bool()) {
        tokens[static_cast<std::size_t>(i)] = std::string(answer->at("value").as_string());
      }
    });
  }
  for (auto& t : threads) t.join();
  const bj::value doc = parse(testing::read_file(document()));
  const std::string stored(doc.at("gateway").at("auth").at("token").as_string());
  EXPECT_EQ(stored.size(), 64u);
  // If two calls had each made a token, the document could keep only one of them and some caller
  // would hold a different one. Equality with the stored token therefore shows that all eight
  // callers share it.
  for (const std::string& t : tokens) EXPECT_EQ(t, stored);
  EXPECT_EQ(ok("get_dashboard_url", bj::object{}),
            bj::value("http://127.0.0.1:28555/?token=" + stored));

  // The mock provider, twice.
  for (int i = 0; i < 2; ++i) {
    // The second round finds the provider already installed and must give the same answer. The
    // single model entry checked below shows that repeating it adds no duplicate.
    EXPECT_EQ(ok("install_mock_seedance_provider", bj::object{}),
              bj::value("Mock Seedance provider 已安装，可在 Video Studio 选择 seedance-fake-2.0 "
                        "验收异步链路"));
  }
  const bj::value after = parse(testing::read_file(document()));
  EXPECT_EQ(after.at("models").at("providers").at("mock-seedance").at("baseUrl"),
            "mock://seedance");
  EXPECT_EQ(json::write(after.at("agents").at("defaults").at("models")),
            R"({"mock-seedance/seedance-fake-2.0":{}})");

  // Nothing secret reached the log.
  const std::string log = testing::read_file(log_);
  // The key and the token both passed through commands on this desktop, so each had its chance to
  // be logged.
  EXPECT_EQ(log.find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(log.find(stored), std::string::npos);
}

// Every file the settings commands write that carries a key or a token is the user's alone,
// in the gateway's default state folder under temp/ as under state/, also where an earlier
// version left the file open to others.
TEST_F(SettingsIpcTest, FilesHoldingKeysOrTokensAreTheUsersAlone) {
  // Without this variable the gateway files go to the default folder under the data folder, which
  // is the location this test is about.
  env_.unset("OPENCLAW_STATE_DIR");
  const fs::path gateway = data_dir() / "temp" / "openclaw-adapter" / "default";
  fs::create_directories(gateway);
  testing::write_file(gateway / "openclaw.json", R"({"gateway":{"auth":{"token":"t-old"}}})");
  // The file starts as 0644, readable by group and others. The save must narrow it and not merely
  // carry the old mode over to the new content.
  fs::permissions(gateway / "openclaw.json", fs::perms(0644));
  start_desktop();
  struct Case {
    const char* command;
    bj::object args;
    fs::path file;
  };
  // The order counts: the second env save adds to the file of the first, and the text compared
  // after the loop contains both lines.
  const Case cases[] = {
      {"save_env_value", bj::object{{"key", "OPENAI_API_KEY"}, {"value", "sk-secret-1"}},
       gateway / "env"},
      {"save_env_value", bj::object{{"key", "ANTHROPIC_API_KEY"}, {"value", "sk-secret-2"}},
       gateway / "env"},
      {"add_gateway_origin", bj::object{{"origin", "http://localhost:5173"}},
       gateway / "openclaw.json"},
      {"get_or_create_gateway_token", bj::object{}, document()},
      {"mcp_generate_runtime_registry", bj::object{}, gateway / "mcp" / "registry.json"},
  };
  for (const Case& c : cases) {
    ok(c.command, c.args);
    std::error_code ec;
    const fs::perms mode = fs::status(c.file, ec).permissions();
    ASSERT_FALSE(ec) << c.command << " " << c.file;
    // The mask keeps the nine permission bits and drops special ones such as the sticky bit. What
    // remains must be exactly 0600; a file left at 0644 would fail.
    EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << c.command << " " << c.file;
  }
  EXPECT_EQ(testing::read_file(gateway / "env"),
            "export OPENAI_API_KEY=\"sk-secret-1\"\nexport ANTHROPIC_API_KEY=\"sk-secret-2\"");
  // Adding an origin rewrites openclaw.json, and the token that was already in it must come
  // through.
  EXPECT_NE(testing::read_file(gateway / "openclaw.json").find("t-old"), std::string::npos);
}

// Each round kills the program while three clients keep saving; every file left behind must
// read as one of the values written, never torn.
TEST_F(SettingsIpcTest, SavesCutBySigkillLeaveWholeFiles) {
  // The fixed seed repeats the same row of delays in each run: 20 to 169 ms before scaling. Where
  // a kill falls within a save still depends on the machine.
  std::mt19937 random(12345);
  const std::set<std::string> names = {"Alpha", "Bravo"};
  // The rounds share one data folder, so a file may still hold a value from an earlier round. The
  // checks therefore accept either of the written values and do not ask for the latest.
  for (int round = 0; round < 30; ++round) {
    start_desktop(3);
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    // Each client has its own connection and alternates two values, so consecutive saves really
    // change the file. Request ids end in 1, 2 or 3 by client. Answers are dropped, because calls
    // fail once the program is killed.
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        (void)channel(0).call(
            10 * i + 1, "main", "save_identity_settings",
            bj::object{{"settings", bj::object{{"botName", i % 2 ? "Alpha" : "Bravo"}}}});
      }
    });
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        (void)channel(1).call(
            10 * i + 2, "main", "save_workspace_preferences",
            bj::object{
                {"preferences", bj::object{{"workspaceProfile", i % 2 ? "full" : "focused"}}}});
      }
    });
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        (void)channel(2).call(10 * i + 3, "main", "app_locale_set",
                              bj::object{{"locale", i % 2 ? "en" : "zh-CN"}});
      }
    });
    // By the build's time scale, so a sanitized desktop still lands saves before some kills.
    std::this_thread::sleep_for(testing::scaled(std::chrono::milliseconds(20 + random() % 150)));
    ::kill(pid_, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid_);
    pid_ = -1;
    // Set only after the kill. Stopping the clients first would let the saves drain, and the kill
    // would then find no write under way.
    stop = true;
    for (auto& c : clients) c.join();

    // The file may be missing when the kills so far came before the first finished save, so
    // absence is accepted here, but a file that exists must parse.
    if (auto text = testing::read_file_if_present(state() / "identity.json")) {
      auto v = json::parse(*text);
      ASSERT_TRUE(v) << "round " << round << ": " << *text;
      EXPECT_TRUE(names.count(std::string(v->at("payload").at("botName").as_string())));
    }
    if (auto text = testing::read_file_if_present(state() / "identity" / "IDENTITY.md")) {
      // The start-up step writes it for the default name before any save.
      EXPECT_TRUE(text->find("- **Name:** Alpha\n") != std::string::npos ||
                  text->find("- **Name:** Bravo\n") != std::string::npos ||
                  text->find("- **Name:** Nuvra\n") != std::string::npos)
          << "round " << round << ": " << *text;
      // The name check alone would pass on a file cut off after that line. The closing sentence
      // shows that the text was written through to its end.
      EXPECT_TRUE(text->ends_with("保持表达清楚直接。\n")) << *text;
    }
    if (auto text = testing::read_file_if_present(state() / "workspace-preferences.json")) {
      auto v = json::parse(*text);
      ASSERT_TRUE(v) << "round " << round << ": " << *text;
      const std::string profile(v->at("payload").at("workspaceProfile").as_string());
      EXPECT_TRUE(profile == "full" || profile == "focused");
    }
    if (auto text = testing::read_file_if_present(state() / "app-locale.json")) {
      EXPECT_TRUE(*text == R"({"nuvra_runtime_locale_v1":"en"})" ||
                  *text == R"({"nuvra_runtime_locale_v1":"zh-CN"})")
          << "round " << round << ": " << *text;
    }
  }
  // The checks in the loop skip missing files, so without this one the test would pass even if no
  // identity save had ever succeeded.
  EXPECT_TRUE(fs::exists(state() / "identity.json")) << "no save ever landed";
}

// Fixture for the steps that run at program start. No channel is opened: a test prepares a data
// folder, runs the program once to its end and then judges the files and the log.
class UpgradeStepsTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("HOME", (temp_path() / "home").string());
    env_.unset("OPENCLAW_CONFIG_DIR");
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("NUVRA_LOG_STYLE", "never");
  }
  // Runs the program up to a one-shot head-less mode, which comes after the upgrade steps.
  std::string start() {
    const std::string log = (temp_path() / "start.log").string();
    // A test may call start() several times. Removing the old log first makes the returned text
    // belong to this run alone.
    fs::remove(log);
    const pid_t pid = nuvra::testing::spawn_program_logged(
        NUVRA_DESKTOP_PROGRAM, {"--nuvra-scheduled-tasks-run-once"}, log);
    // Only the launch is checked. The exit code is ignored, but the wait is needed so that the
    // files and the log are complete when the test reads them.
    EXPECT_GT(pid, 0);
    (void)nuvra::testing::wait_exit_code(pid);
    return testing::read_file(log);
  }
  // ours() is the copy inside the program's data folder, and theirs() is the user's own folder
  // under the HOME set above. The clean-up compares the two.
  fs::path ours() const { return data_dir() / "openclaw-config"; }
  fs::path theirs() const { return temp_path() / "home" / ".openclaw"; }
};

TEST_F(UpgradeStepsTest, ChannelCopiesAreCleanedOnlyWhileEqualToTheUsersFile) {
  const std::string personal =
      R"({"channels":{"telegram":{"botToken":"x"},"matrix":{}},"plugins":{"allow":["telegram"]}})";
  testing::write_file(ours() / "openclaw.json", personal);
  // substr(1) drops the opening brace of the shared text so that a gateway entry can be put in
  // front. The user's file is thus larger than the copy, and the clean-up must still see the
  // channel parts as equal.
  testing::write_file(theirs() / "openclaw.json", R"({"gateway":{"port":9},)" + personal.substr(1));
  testing::write_file(ours() / "env", "export OPENCLAW_TELEGRAM_USERID=\"42\"");
  start();
  // Telegram goes from the channels and from the plugin allow list, while the empty matrix entry
  // stays. The env line with the Telegram user id goes as well.
  EXPECT_EQ(testing::read_file(ours() / "openclaw.json"),
            json::write(*json::parse(R"({"channels":{"matrix":{}},"plugins":{"allow":[]}})"),
                        json::Style::kPretty));
  EXPECT_EQ(testing::read_file(ours() / "env"), "");
  EXPECT_EQ(testing::read_file(ours() / ".channels-privacy-sanitized-v1"), "sanitized");

  // A copy that differs from the user's file stays as it is, and no marker is written.
  fs::remove_all(data_dir());
  // Wiping the data folder above also removed the marker of the first part. The same copy is now
  // set against a user's file without channels.
  testing::write_file(ours() / "openclaw.json", personal);
  testing::write_file(theirs() / "openclaw.json", R"({"channels":{}})");
  start();
  // Compared with the compact original text, so even a rewrite with the same content in pretty
  // layout would fail.
  EXPECT_EQ(testing::read_file(ours() / "openclaw.json"), personal);
  EXPECT_FALSE(fs::exists(ours() / ".channels-privacy-sanitized-v1"));

  // A broken copy is logged and start-up goes on to the next steps.
  testing::write_file(theirs() / "openclaw.json", "{");
  // The previous start left the copy untouched and wrote no marker, so this start tries the
  // clean-up again and meets the broken file.
  const std::string log = start();
  EXPECT_NE(log.find("[Upgrade] Legacy 渠道隐私信息清理失败: 解析 legacy 渠道配置失败("),
            std::string::npos)
      << log;
  // This file comes from a later start-up step, so its presence shows that the failure did not end
  // the start-up.
  EXPECT_TRUE(fs::exists(data_dir() / "state" / "identity" / "IDENTITY.md"));
}

TEST_F(UpgradeStepsTest, TheIdentityMovesOutOfTheDocumentAfterTheGatewayRepair) {
  const fs::path doc = data_dir() / "state" / "runtime" / "nuvra-runtime-config.json";
  testing::write_file(doc, R"({"manager":{"identity":{"botName":"Kai","city":" Lima "}},
      "gateway":{"port":18789,"mode":"local"}})");
  start();
  const fs::path identity = data_dir() / "state" / "identity.json";
  // The identity is moved without being normalised or put in an envelope: " Lima " keeps its
  // spaces. Trimming belongs to reading and saving, not to this step.
  EXPECT_EQ(
      testing::read_file(identity),
      json::write(*json::parse(R"({"botName":"Kai","city":" Lima "})"), json::Style::kPretty));
  auto stored = json::parse(testing::read_file(doc));
  ASSERT_TRUE(stored);
  // The identity was the only member of "manager", and the emptied object is removed with it
  // instead of staying behind as {}.
  EXPECT_FALSE(stored->as_object().contains("manager"));
  // The gateway repair ran before the move: the managed port and mode are gone.
  EXPECT_EQ(stored->as_object().if_contains("gateway"), nullptr);
  EXPECT_NE(testing::read_file(data_dir() / "state" / "identity" / "IDENTITY.md")
                .find("- **Name:** Kai\n"),
            std::string::npos);
  // A second start changes nothing.
  const std::string before = testing::read_file(doc);
  start();
  EXPECT_EQ(testing::read_file(doc), before);
  EXPECT_EQ(
      testing::read_file(identity),
      json::write(*json::parse(R"({"botName":"Kai","city":" Lima "})"), json::Style::kPretty));
}

// The identity kept in the document is a record: one naming a key twice is not the identity
// its last values make. It moves out as it was written and reads as no identity at all, whether
// or not the document needs a repair (a repaired document is not written again from its parsed
// value, which kept only the last value).
TEST_F(UpgradeStepsTest, AnIdentityNamingAKeyTwiceIsNotTaken) {
  const fs::path doc = data_dir() / "state" / "runtime" / "nuvra-runtime-config.json";
  // Kept as raw text, because a parsed object cannot hold the same key twice and the duplicate
  // would be lost before the program saw it.
  const std::string member = R"({"botName":"Kai","botName":"Ren"})";
  // Written through the JSON writer so that the path is quoted and escaped correctly when it is
  // joined into the document text.
  const std::string workspace = json::write(bj::value((data_dir() / "workspace").string()));
  const std::string agents = R"("agents":{"defaults":{"workspace":)" + workspace + "}}";
  const struct {
    const char* what;
    std::string extra;
  } rows[] = {
      {"needs no repair", ""},
      {"the gateway repair", R"(,"gateway":{"port":18789,"mode":"local"})"},
  };
  // Each row starts from an empty data folder. Otherwise the identity.json of the first row would
  // still be there and could satisfy the checks of the second.
  for (const auto& row : rows) {
    fs::remove_all(data_dir());
    testing::write_file(doc,
                        "{" + agents + row.extra + R"(,"manager":{"identity":)" + member + "}}");
    start();
    // Both rows must end as the agents part alone, with the manager and any gateway entry gone.
    // Parsed values are compared, so layout does not matter, and an unreadable document counts as
    // null and fails the comparison.
    EXPECT_EQ(json::parse(testing::read_file(doc)).value_or(nullptr),
              json::parse("{" + agents + "}").value())
        << row.what;
    const std::string markdown =
        testing::read_file(data_dir() / "state" / "identity" / "IDENTITY.md");
    // Ren would mean that the last value won, and Kai that the first did. Neither name may reach
    // the rendered file.
    EXPECT_EQ(markdown.find("- **Name:** Ren\n"), std::string::npos) << row.what << markdown;
    EXPECT_EQ(markdown.find("- **Name:** Kai\n"), std::string::npos) << row.what << markdown;
    // The moved text must match byte for byte with both botName entries. Writing it from a parsed
    // value would leave just {"botName":"Ren"}.
    EXPECT_EQ(testing::read_file(data_dir() / "state" / "identity.json"), member) << row.what;
  }
}

}  // namespace
}  // namespace nuvra
