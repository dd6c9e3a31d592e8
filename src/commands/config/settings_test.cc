// The settings commands through the real command table: exact answers (settings.cases), the
// files they leave, refusals in read-only mode, the identity move, the gateway token under
// concurrent first calls, and the mock Seedance provider.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config/app_config.h"
#include "commands/config/config_document_commands.h"
#include "commands/config/config_paths.h"
#include "commands/config/mock_seedance.h"
#include "commands/config/settings_storage.h"
#include "commands/config/settings_values.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Drives the settings commands through the command table and checks their answers together with
// what they leave behind: stored files, audit lines, log records and provider change notices. The
// fixture keeps the configuration document under the test's data directory and clears host
// variables that would alter the port or enable mock providers. Tests seed the document either
// through the regular save or by writing the file directly, when they need content the save would
// refuse or could not parse. Record tests without a fixture check decoding alone, and a second
// fixture at the end covers gateway origins.
class SettingsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Places the configuration document inside the test's own directory, so a real one on the host
    // is neither read nor changed.
    env_.set("OPENCLAW_STATE_DIR", (data_dir() / "openclaw-state").string());
    env_.unset("OPENCLAW_GATEWAY_PORT");
    env_.unset("NUVRA_ENABLE_DEV_MOCK_PROVIDERS");
    env_.unset("NUVRA_ENABLE_MOCK_PROVIDERS");
  }
  // Goes through the regular save, so its policy applies. Content the policy refuses has to be
  // written straight to the file.
  void store(std::string_view text) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    ASSERT_TRUE(save_app_config(*value));
  }
  // A missing document reads as empty text, so before and after can be compared even when nothing
  // was stored.
  std::string document_bytes() {
    return storage::read_file_if_exists(nuvra_runtime_config_file())->value_or("");
  }
  // Writes the mode file that the read-only guard consults; later savers in the same test see the
  // change.
  void read_only(bool on) {
    testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                        on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }
  std::vector<std::string> audit() { return storage::read_recent_manager_audit_lines(100); }
  // Compares only line ends, so whatever precedes the operation name in an audit line is not
  // pinned down.
  static bool has_suffix(const std::vector<std::string>& lines, std::string_view suffix) {
    for (const std::string& l : lines) {
      if (l.ends_with(suffix)) return true;
    }
    return false;
  }
};

TEST_F(SettingsTest, Cases) { run_cases(NUVRA_SETTINGS_CASES); }

TEST(SettingsValues, RuntimeModelKeysAndProfiles) {
  // Keys are matched after trimming and without regard to case.
  EXPECT_TRUE(is_runtime_model_env_key(" openai_api_key "));
  EXPECT_TRUE(is_runtime_model_env_key("nuvra_runtime_text_model_context_window"));
  // The whole name has to match, so a longer key that merely begins with a known one does not
  // count.
  EXPECT_FALSE(is_runtime_model_env_key("OPENAI_API_KEY_2"));
  EXPECT_FALSE(is_runtime_model_env_key(""));
  // Profiles, unlike keys, are matched exactly: another case or a leading blank falls back to
  // "full".
  EXPECT_EQ(normalize_workspace_profile("Focused"), "full");
  EXPECT_EQ(normalize_workspace_profile(""), "full");
  EXPECT_EQ(normalize_workspace_profile(" focused"), "full");
  EXPECT_EQ(normalize_workspace_profile("focused"), "focused");
}

TEST(IdentitySettingsRecord, EveryElementMayBeLeftOutInBothForms) {
  const std::string defaults =
      R"({"botName":"Nuvra","userName":"master","timezone":"America/New_York",)"
      R"("city":"New York","country":"United States","avatarDataUrl":null})";
  struct Case {
    std::string_view in;
    std::string out;  // compact, every key written
  };
  // A record may come as an object or as a positional array. A short array fills members from the
  // front and leaves the rest at their defaults, so ["Bot"] sets the name alone.
  const Case cases[] = {
      {"{}", defaults},
      {"[]", defaults},
      {R"(["Bot"])", R"({"botName":"Bot","userName":"master","timezone":"America/New_York",)"
                     R"("city":"New York","country":"United States","avatarDataUrl":null})"},
      {R"(["Bot","u","UTC","Oslo","Norway"])",
       R"({"botName":"Bot","userName":"u","timezone":"UTC","city":"Oslo","country":"Norway",)"
       R"("avatarDataUrl":null})"},
      {R"(["Bot","u","UTC","Oslo","Norway","data:image/png;base64,AA=="])",
       R"({"botName":"Bot","userName":"u","timezone":"UTC","city":"Oslo","country":"Norway",)"
       R"("avatarDataUrl":"data:image/png;base64,AA=="})"},
      {R"({"avatarDataUrl":null,"city":"Rome"})",
       R"({"botName":"Nuvra","userName":"master","timezone":"America/New_York",)"
       R"("city":"Rome","country":"United States","avatarDataUrl":null})"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<IdentitySettings>(c.in);
    ASSERT_TRUE(read) << c.in << ": " << read.error().text();
    EXPECT_EQ(to_json_text(*read), c.out) << c.in;
    // The written form has to read back to itself, so storing a record again does not alter it.
    auto again = from_json_text<IdentitySettings>(c.out);
    ASSERT_TRUE(again);
    EXPECT_EQ(to_json_text(*again), c.out);
  }
  // Six members fill the array, and the seventh element is the surplus. Its opening quote is the
  // 27th character: the bracket, five quoted letters with their commas (20 characters), then null
  // and its comma (5) come to 26.
  EXPECT_EQ(from_json_text<IdentitySettings>(R"(["a","b","c","d","e",null,"g"])").error().text(),
            "trailing characters at line 1 column 27");
  // A number is not converted to a string; the read fails.
  EXPECT_FALSE(from_json_text<IdentitySettings>(R"([5])"));
}

TEST(WorkspacePreferencesRecord, EveryElementHasItsDefaultInBothForms) {
  struct Case {
    std::string_view in;
    std::string out;  // compact, or "!" and the start of the error
  };
  // Defaults stand in for absent members only: a null profile is an error, while a null intent is
  // a valid empty optional. An unknown key is skipped, and a repeated key is refused even when
  // both values agree. The empty profile stays empty because decoding does not normalise.
  const Case cases[] = {
      {"{}", R"({"workspaceProfile":"full","onboardingCompleted":true,"lastIntent":null,)"
             R"("lastRecommendedProfile":null})"},
      {"[]", R"({"workspaceProfile":"full","onboardingCompleted":true,"lastIntent":null,)"
             R"("lastRecommendedProfile":null})"},
      {R"(["focused",false])", R"({"workspaceProfile":"focused","onboardingCompleted":false,)"
                               R"("lastIntent":null,"lastRecommendedProfile":null})"},
      {R"(["","x","y"])", "!invalid type: string \"x\", expected a boolean"},
      {R"(["",true,"run_sample_flow"])",
       R"({"workspaceProfile":"","onboardingCompleted":true,"lastIntent":"run_sample_flow",)"
       R"("lastRecommendedProfile":null})"},
      {R"({"lastIntent":null,"botName":7})",
       R"({"workspaceProfile":"full","onboardingCompleted":true,"lastIntent":null,)"
       R"("lastRecommendedProfile":null})"},
      {R"({"workspaceProfile":null})", "!invalid type: null, expected a string"},
      {R"({"onboardingCompleted":false,"onboardingCompleted":false})",
       "!duplicate field `onboardingCompleted`"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<WorkspacePreferences>(c.in);
    const std::string got = read ? to_json_text(*read) : "!" + read.error().text();
    // Only as much as the expected text is compared, so an error case may leave out the position
    // that follows the message.
    EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.in;
  }
}

TEST_F(SettingsTest, IdentityFilesAreTheEnvelopeAndTheElevenLines) {
  // The blanks around the name must be gone in both files below, and the members left out must
  // appear with their defaults.
  ASSERT_TRUE(call("save_identity_settings", R"({"settings":{"botName":"  Ada "}})").ok);
  EXPECT_EQ(testing::read_file(data_dir() / "state" / "identity.json"),
            "{\n  \"schema_version\": 1,\n  \"payload\": {\n    \"botName\": \"Ada\",\n"
            "    \"userName\": \"master\",\n    \"timezone\": \"America/New_York\",\n"
            "    \"city\": \"New York\",\n    \"country\": \"United States\",\n"
            "    \"avatarDataUrl\": null\n  }\n}");
  const fs::path md = data_dir() / "state" / "identity" / "IDENTITY.md";
  EXPECT_EQ(testing::read_file(md),
            "# IDENTITY.md - Who Am I?\n\n- **Name:** Ada\n- **Creature:** AI助手\n"
            "- **Vibe:** 专业、直接、清楚\n- **Emoji:** \n- **Avatar:** \n\n---\n\n"
            "我是 Ada，负责帮助处理任务、回答问题，并保持表达清楚直接。\n");
  // The same name again leaves IDENTITY.md as it is.
  const auto written = fs::last_write_time(md);
  // Gives a rewrite a visibly later file time. Without the pause, one within the clock's
  // resolution could pass unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The city differs, so identity.json has new content while the name, the markdown's only input,
  // stays the same.
  ASSERT_TRUE(call("save_identity_settings", R"({"settings":{"botName":"Ada","city":"Rome"}})").ok);
  EXPECT_EQ(fs::last_write_time(md), written);
  // The city is not part of the audit line, so the line ends with the time zone.
  EXPECT_TRUE(has_suffix(audit(),
                         "[config.identity.save] bot=Ada, user=master, timezone=America/New_York"));
}

TEST_F(SettingsTest, WorkspaceAuditLineWritesOptionalsAsTheirDebugForm) {
  ASSERT_TRUE(
      call("save_workspace_preferences",
           R"({"preferences":{"workspaceProfile":"focused","lastIntent":"start_chat_now"}})")
          .ok);
  // The call left out onboardingCompleted, so the audited true is the record's default. The two
  // optionals show both forms, a quoted value and None.
  EXPECT_TRUE(has_suffix(audit(),
                         "[config.workspace_preferences.save] profile=focused, "
                         "onboarding_completed=true, last_intent=Some(\"start_chat_now\"), "
                         "last_recommended_profile=None"));
  EXPECT_EQ(
      testing::read_file(data_dir() / "state" / "workspace-preferences.json"),
      "{\n  \"schema_version\": 1,\n  \"payload\": {\n    \"workspaceProfile\": \"focused\",\n"
      "    \"onboardingCompleted\": true,\n    \"lastIntent\": \"start_chat_now\",\n"
      "    \"lastRecommendedProfile\": null\n  }\n}");
}

TEST_F(SettingsTest, CompatibilityWarningsNameTheFileAndVersion) {
  log::CaptureSink capture("info");
  // An envelope of another version is not an error for the caller: the command answers with the
  // defaults and leaves one warning.
  testing::write_file(data_dir() / "state" / "workspace-preferences.json",
                      R"({"schema_version":2,"payload":{}})");
  ASSERT_TRUE(call("get_workspace_preferences").ok);
  testing::write_file(data_dir() / "state" / "workspace-preferences.json",
                      R"({"workspaceProfile":"focused"})");
  ASSERT_TRUE(call("get_workspace_preferences").ok);
  std::vector<std::string> warnings;
  for (const log::Record& r : capture.records()) {
    // The sink also takes the information lines that the commands log, so these have to be
    // filtered out before the exact comparison.
    if (r.level == log::Level::kWarn) {
      EXPECT_EQ(r.target, "nuvra::commands::config");
      warnings.push_back(r.message);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "[兼容] workspace preferences schema_version=2 不受支持，预期 1",
                "[兼容] workspace preferences 读取到未版本化旧格式，将在下次写入时升级"}));
  // Reads never rewrite the file.
  EXPECT_EQ(testing::read_file(data_dir() / "state" / "workspace-preferences.json"),
            R"({"workspaceProfile":"focused"})");
}

TEST_F(SettingsTest, IdentityComesFromTheDocumentUntilItsOwnFileExists) {
  store(R"({"manager":{"identity":{"botName":" Kai ","userName":"boss"}}})");
  // The fallback record is normalised like a stored file, hence the name without its blanks.
  EXPECT_EQ(read_identity_settings().bot_name, "Kai");
  EXPECT_EQ(read_identity_settings().user_name, "boss");
  // One member of the wrong type makes the whole record unreadable; the result is the full
  // defaults, not a partly filled record.
  store(R"({"manager":{"identity":{"botName":7}}})");
  EXPECT_EQ(read_identity_settings(), default_identity_settings());
}

TEST_F(SettingsTest, IdentityMoveWritesTheFileOnceAndDropsTheManagerKey) {
  // The sibling "other" is there to show that "manager" is removed whole, and "gateway" gives the
  // document something else to hold.
  store(R"({"manager":{"identity":{"botName":"Kai"},"other":1},"gateway":{"port":1}})");
  migrate_identity_settings();
  const fs::path file = data_dir() / "state" / "identity.json";
  // The record moves as it stood, without an envelope and without filled-in defaults. The envelope
  // appears at the next save.
  EXPECT_EQ(testing::read_file(file), "{\n  \"botName\": \"Kai\"\n}");
  auto document = load_app_config(false);
  ASSERT_TRUE(document);
  EXPECT_FALSE(document->as_object().contains("manager"));
  EXPECT_NE(testing::read_file(data_dir() / "state" / "identity" / "IDENTITY.md").find("Kai"),
            std::string::npos);
  // The bare record must be readable from its new place, now that the document no longer has it.
  EXPECT_EQ(read_identity_settings().bot_name, "Kai");

  // With identity.json in place the file stays untouched and "manager" still goes.
  testing::write_file(file, "{\"botName\":\"Own\"}");
  store(R"({"manager":{"identity":{"botName":"Other"}}})");
  migrate_identity_settings();
  EXPECT_EQ(testing::read_file(file), "{\"botName\":\"Own\"}");
  EXPECT_FALSE(load_app_config(false)->as_object().contains("manager"));
  // The markdown follows identity.json, not the record that was just dropped from the document.
  EXPECT_NE(testing::read_file(data_dir() / "state" / "identity" / "IDENTITY.md").find("Own"),
            std::string::npos);
}

TEST_F(SettingsTest, IdentityMoveWithABrokenDocumentStillWritesIdentityMd) {
  // The text breaks off after the colon, so the document cannot be loaded and there is nothing to
  // move. The name then comes from the defaults.
  testing::write_file(nuvra_runtime_config_file(), "{\"manager\":");
  migrate_identity_settings();
  EXPECT_FALSE(fs::exists(data_dir() / "state" / "identity.json"));
  EXPECT_NE(testing::read_file(data_dir() / "state" / "identity" / "IDENTITY.md").find("Nuvra"),
            std::string::npos);
}

TEST_F(SettingsTest, ReadOnlyModeRefusesEverySaveAndTouchesNothing) {
  read_only(true);
  // The arguments decode without error, so each refusal comes from the guard and not from argument
  // checking. The backup id names no backup, which shows that the guard also precedes the lookup.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"save_identity_settings", R"({"settings":{}})"},
      {"save_workspace_preferences", R"({"preferences":{}})"},
      {"save_backup_preferences", R"({"preferences":{}})"},
      {"create_config_backup", "{}"},
      {"restore_config_backup", R"({"backupId":"20250102030405678"})"},
      {"delete_config_backup", R"({"backupId":"20250102030405678"})"},
      {"save_config", R"({"config":{}})"},
      {"save_env_value", R"({"key":"A","value":"b"})"},
  };
  // Matched to the calls by index, so both lists must keep the same order and length. The names
  // are those of the operations, not the commands: save_config is refused as config.save.
  const std::vector<std::string> operations = {"config.identity.save",
                                               "config.workspace_preferences.save",
                                               "config.backup_preferences.save",
                                               "config.backup.create",
                                               "config.backup.restore",
                                               "config.backup.delete",
                                               "config.save",
                                               "config.env.save"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(call(calls[i].first, calls[i].second).error(),
              "当前处于只读模式，已阻止写操作: " + operations[i]);
  }
  // Gathers regular files only; empty directories would pass. Just the mode file written by the
  // test may remain, so a refusal adds no audit file either.
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
    if (e.is_regular_file()) left.insert(fs::relative(e.path(), data_dir()).string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"state/operations/system-mode.json"}));
  EXPECT_FALSE(fs::exists(work_root()));
}

TEST_F(SettingsTest, GetConfigHidesTheManagedSecretsOnly) {
  store(R"({"models":{"providers":{"o":{"apiKey":"sk-o","baseUrl":"https://o"}}}})");
  // The managed entry is written around the save path, as the cloud account's projection would
  // never be stored; get_config must still hide its secrets.
  auto doc = json::parse(document_bytes());
  ASSERT_TRUE(doc);
  doc->as_object()["models"].as_object()["providers"].as_object()["velkora"] =
      bj::object{{"apiKey", "k"}, {"credentialRef", "r"}, {"baseUrl", "https://v"}};
  testing::write_file(nuvra_runtime_config_file(), json::write(*doc, json::Style::kPretty));
  auto answer = get_config();
  ASSERT_TRUE(answer) << answer.error().text();
  const bj::value& providers = answer->at("models").at("providers");
  const bj::value* v = providers.as_object().if_contains("velkora");
  ASSERT_NE(v, nullptr) << json::write(*answer);
  // Both secret members of the managed entry disappear and its address stays.
  EXPECT_EQ(json::write(*v), R"({"baseUrl":"https://v"})");
  // The key of a provider the user configured is returned in clear, since hiding it would make the
  // answer useless for saving back.
  EXPECT_EQ(providers.at("o").at("apiKey").as_string(), "sk-o");
}

TEST_F(SettingsTest, SaveConfigRefusedByThePolicyWritesNothing) {
  store(R"({"gateway":{"port":1}})");
  const std::string before = document_bytes();
  // The count is taken after the seeding, so only lines added by the refused call could change it.
  const auto audit_before = audit().size();
  // Same managed provider id as in the test above, this time arriving through save_config, where
  // the policy refuses it.
  auto refused = call("save_config",
                      R"({"config":{"models":{"providers":{"velkora":{"baseUrl":"https://x"}}}}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(document_bytes(), before);
  EXPECT_EQ(audit().size(), audit_before);

  auto saved = call(
      "save_config",
      R"({"config":{"models":{"providers":{"p":{"baseUrl":"https://p.example","apiKey":"sk-1"}}}}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "\"配置已保存\"");
  EXPECT_TRUE(has_suffix(audit(), "[config.save] save_config"));
  // An accepted save also tells the supervisor that providers may have changed, under this reason.
  EXPECT_EQ(runtime::supervisor::last_provider_change(),
            "config-save");
}

TEST(SettingsRedaction, SecretMembersAreHiddenInTheDebugDump) {
  auto doc = json::parse(R"({"models":{"providers":{"prov":{"apiKey":"sk-1","baseUrl":"u"}}},
      "gateway":{"auth":{"token":"t","mode":"token"}},"x":{"client_secret":"s","password":"pw1",
      "list":[{"accessToken":"a"}],"tokens":{"nested":"n"}}})");
  ASSERT_TRUE(doc);
  const std::string text = redacted_config_text(*doc);
  // The one-letter secrets are searched with their quotes, since a bare letter would also be found
  // inside member names.
  for (std::string_view secret : {"sk-1", "\"t\"", "\"s\"", "pw1", "\"a\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Hiding goes by member name, not by value: the mode keeps the value "token" although a member
  // called token is hidden.
  EXPECT_NE(text.find("\"mode\": \"token\""), std::string::npos);
  EXPECT_NE(text.find("[redacted-secret]"), std::string::npos);
  // The member "tokens" is not hidden as a whole; the dump goes on into it and shows the nested
  // value.
  EXPECT_NE(text.find("\"nested\": \"n\""), std::string::npos);
}

TEST_F(SettingsTest, RuntimeModelKeysRaiseTheEnvNotice) {
  // Must run before the model key is saved: the notice keeps the latest reason, so an earlier
  // "env-save" would hide a wrong one here.
  ASSERT_TRUE(call("save_env_value", R"({"key":"OTHER_KEY","value":"1"})").ok);
  EXPECT_NE(runtime::supervisor::last_provider_change(),
            "env-save");
  // The lower-case spelling counts as a runtime model key and therefore raises the notice.
  ASSERT_TRUE(call("save_env_value", R"({"key":"openai_api_key","value":"1"})").ok);
  EXPECT_EQ(runtime::supervisor::last_provider_change(),
            "env-save");
  // The line ends right after the key, so the saved value is not in it.
  EXPECT_TRUE(has_suffix(audit(), "[config.env.save] key=openai_api_key"));
  for (const std::string& line : audit()) EXPECT_EQ(line.find("=1\""), std::string::npos);
}

TEST_F(SettingsTest, GatewayTokenIsMadeOnceAndKeptAfterwards) {
  // A gateway member that is text cannot hold a token; it has to be replaced by an object.
  store(R"({"gateway":"text"})");
  auto first = call("get_or_create_gateway_token");
  ASSERT_TRUE(first.ok) << first.json;
  auto token = json::parse(first.json);
  ASSERT_TRUE(token && token->is_string());
  const std::string text(token->as_string());
  // The token is 64 lower-case hexadecimal digits, which is 32 bytes written out.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto doc = load_app_config(false);
  EXPECT_EQ(doc->at("gateway").at("auth").at("token").as_string(), text);
  EXPECT_EQ(doc->at("gateway").at("auth").at("mode").as_string(), "token");
  const std::string bytes = document_bytes();
  EXPECT_EQ(call("get_or_create_gateway_token").json, first.json);
  // Identical bytes show that the second call only read the document and did not save it again.
  EXPECT_EQ(document_bytes(), bytes);

  // An empty stored token counts as none, so a new one is generated.
  store(R"({"gateway":{"auth":{"token":""}}})");
  auto replaced = json::parse(call("get_or_create_gateway_token").json);
  EXPECT_NE(replaced->as_string(), text);
}

TEST_F(SettingsTest, OverlappingFirstTokenCallsAllGetTheStoredToken) {
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  // Holds the threads back until all eight have started, so that their first calls overlap. The 8
  // in the loop below must match the size of the token list; with fewer threads the wait would not
  // end.
  std::atomic<int> ready = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      auto t = get_or_create_gateway_token();
      // Each thread writes its own element of a vector that is not resized, so no lock is needed.
      // An error text lands in the slot as well and shows up in the comparison at the end.
      tokens[i] = t ? *t : t.error().text();
    });
  }
  for (auto& t : threads) t.join();
  auto doc = load_app_config(false);
  ASSERT_TRUE(doc);
  const std::string stored(doc->at("gateway").at("auth").at("token").as_string());
  // If two calls each generated a token, one of them would return a value that the document no
  // longer holds.
  for (const std::string& t : tokens) EXPECT_EQ(t, stored);
}

TEST_F(SettingsTest, DashboardUrlCarriesThePortAndTheToken) {
  // The leading plus is accepted when the port is parsed and does not appear in the address.
  env_.set("OPENCLAW_GATEWAY_PORT", "+28123");
  log::CaptureSink capture("info");
  auto url = get_dashboard_url();
  ASSERT_TRUE(url) << url.error().text();
  // Asking for the address already created the token, so this call returns the stored one.
  auto token = get_or_create_gateway_token();
  EXPECT_EQ(*url, "http://127.0.0.1:28123/?token=" + *token);
  // The address contains the token, so no captured log line may show it.
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find(*token), std::string::npos) << line;
  }
}

TEST_F(SettingsTest, MockSeedanceNeedsTheSwitchAndInstallsIdempotently) {
  store(R"({"gateway":{"port":1}})");
  const std::string before = document_bytes();
  EXPECT_EQ(call("install_mock_seedance_provider").error(),
            "mock Seedance provider 仅在开发模式或 NUVRA_ENABLE_DEV_MOCK_PROVIDERS=1 时可安装");
  // The refusal comes before any change to the document.
  EXPECT_EQ(document_bytes(), before);

  // The switch is read after trimming and without regard to case, so " On " enables it.
  env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", " On ");
  auto installed = call("install_mock_seedance_provider");
  ASSERT_TRUE(installed.ok) << installed.json;
  EXPECT_EQ(
      installed.json,
      "\"Mock Seedance provider 已安装，可在 Video Studio 选择 seedance-fake-2.0 验收异步链路\"");
  auto once = load_app_config(false);
  ASSERT_TRUE(call("install_mock_seedance_provider").ok);
  auto twice = load_app_config(false);
  // Leaves "meta" out of the comparison, so that a difference there between two saves does not
  // count as a second change.
  auto strip_meta = [](bj::value v) {
    v.as_object().erase("meta");
    return json::write(v);
  };
  EXPECT_EQ(strip_meta(*once), strip_meta(*twice));
  EXPECT_EQ(json::write(once->at("agents").at("defaults").at("models")),
            R"({"mock-seedance/seedance-fake-2.0":{}})");
  // Installing makes the model selectable but does not make it the primary one.
  EXPECT_FALSE(once->at("agents").at("defaults").at("model").as_object().contains("primary"));

  auto view = call("get_ai_config");
  ASSERT_TRUE(view.ok) << view.json;
  EXPECT_NE(view.json.find("\"full_id\":\"mock-seedance/seedance-fake-2.0\""), std::string::npos)
      << view.json;
}

TEST_F(SettingsTest, SaveProviderTakesComfyUiRecipesOutOfTheExtras) {
  const std::string id = "wan2.2-ti2v-5b:wan2.2_ti2v_5B_fp16.safetensors";
  const std::string recipe =
      R"({"kind":"wan22_ti2v_5b_v1","diffusionModel":"wan2.2_ti2v_5B_fp16.safetensors",)"
      R"("textEncoder":"umt5_xxl_fp16.safetensors","vae":"wan2.2_vae.safetensors"})";
  // The text deliberately lacks its closing brace, so each call below can either append an
  // extraConfig member or just close the object.
  const std::string base = R"({"providerName":"comfyui","baseUrl":"http://127.0.0.1:8188",)"
                           R"("apiType":"comfyui","clearApiKey":false,"models":[{"id":")" +
                           id + R"(","name":"Wan"},{"id":"sdxl","name":"SDXL"}])";
  auto saved = call("save_provider",
                    base + R"(,"extraConfig":{"comfyuiModels":{")" + id + R"(":)" + recipe + "}}}");
  ASSERT_TRUE(saved.ok) << saved.json;
  auto doc = load_app_config(false);
  const bj::value& entry = doc->at("models").at("providers").at("comfyui");
  // The recipe ends up under media.video.modelSpecs, keyed by the model id.
  EXPECT_EQ(json::write(entry.at("media").at("video").at("modelSpecs")),
            json::write(bj::object{{id, *json::parse(recipe)}}));
  // The extras member is only a way in; it must not remain in the stored provider entry.
  EXPECT_FALSE(entry.as_object().contains("comfyuiModels"));
  // Saved again without recipes, the stored recipe of the still-selected model stays.
  ASSERT_TRUE(call("save_provider", base + "}").ok);
  EXPECT_EQ(json::write(load_app_config(false)
                            ->at("models")
                            .at("providers")
                            .at("comfyui")
                            .at("media")
                            .at("video")
                            .at("modelSpecs")),
            json::write(bj::object{{id, *json::parse(recipe)}}));
  // The same recipe was accepted under the first id, so it is the pairing with "sdxl" that is
  // refused. The error asks for a new test of the service.
  EXPECT_EQ(
      call("save_provider", base + R"(,"extraConfig":{"comfyuiModels":{"sdxl":)" + recipe + "}}}")
          .error(),
      "comfyui_model_invalid: Re-test the ComfyUI service and save a complete supported model.");
}

}  // namespace
}  // namespace nuvra::commands::config

namespace nuvra::commands::config {
namespace {

// Fixture for the allowed origins of the gateway. It works on the document file directly, because
// some cases need content that is not valid JSON or has the wrong type at some level.
class GatewayOriginTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("OPENCLAW_STATE_DIR", (data_dir() / "openclaw-state").string());
  }
  std::filesystem::path document() { return data_dir() / "openclaw-state" / "openclaw.json"; }
};

TEST_F(GatewayOriginTest, AnOriginIsAddedOnceAndOtherKeysStay) {
  // The existing list holds a number, to show that entries of other types are kept and the new
  // origin goes after them.
  testing::write_file(document(),
                      R"({"gateway":{"port":18889,"controlUi":{"allowedOrigins":[1]}},"x":true})");
  auto added = add_gateway_origin("http://localhost:5173");
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(*added);
  const std::string after = testing::read_file(document());
  // Both sides are compared as parsed values, so spacing and member order do not matter.
  EXPECT_EQ(*json::parse(after),
            *json::parse(R"({"gateway":{"port":18889,"controlUi":{"allowedOrigins":[1,)"
                         R"("http://localhost:5173"]}},"x":true})"));
  // Already there: false, and the file is not written again.
  std::filesystem::last_write_time(document(), std::filesystem::file_time_type{});
  // The file time was just set to the clock's epoch, so any write would move it. This needs no
  // pause, unlike a comparison of two recent times.
  auto again = add_gateway_origin("http://localhost:5173");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(std::filesystem::last_write_time(document()), std::filesystem::file_time_type{});
  EXPECT_EQ(testing::read_file(document()), after);
}

TEST_F(GatewayOriginTest, MissingOrUnreadableDocumentsAndBadLevels) {
  auto created = add_gateway_origin("https://a.example");
  ASSERT_TRUE(created && *created);
  // With no document present, the file and both levels above the list are created.
  EXPECT_EQ(*json::parse(testing::read_file(document())),
            *json::parse(R"({"gateway":{"controlUi":{"allowedOrigins":["https://a.example"]}}})"));
  // Text that is not JSON does not stop the call, whereas valid JSON of the wrong shape, tried
  // below, is refused.
  testing::write_file(document(), "{not json");
  ASSERT_TRUE(add_gateway_origin("https://b.example"));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {{"[1]", "config 格式错误"},
               {R"({"gateway":3})", "gateway 格式错误"},
               {R"({"gateway":{"controlUi":"x"}})", "controlUi 格式错误"}};
  for (const Case& c : cases) {
    testing::write_file(document(), c.text);
    EXPECT_EQ(add_gateway_origin("https://c.example").error().text(), c.error) << c.text;
    // A refused document must keep its exact bytes, so the user's content is not overwritten.
    EXPECT_EQ(testing::read_file(document()), c.text);
  }
  EXPECT_EQ(add_gateway_origin("  ").error().text(), "origin 不能为空");
  // Comes last because every later save in the test would be refused.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_TRUE(add_gateway_origin("https://d.example")
                  .error()
                  .text()
                  .starts_with("当前处于只读模式，已阻止写操作: add_gateway_origin"));
}

}  // namespace
}  // namespace nuvra::commands::config
