// Model discovery, channel settings and the cloud account commands as the interface calls them
// on the outside test channel of head-less nuvra_desktop.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/cloud_account/cloud_account.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/fake_model_server.h"
#include "testing/json_keys.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ca = commands::cloud_account;

class CloudAndSettingsChannelTest : public testing::DesktopChannelTest {
 protected:
  CloudAndSettingsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // A signed-in account, stored before the program starts (the same data directory and
  // credential store as the child's).
  void sign_in(const std::string& cloud_origin) {
    ca::CloudAccountSettings s;
    s.verified = true;
    s.api_key = std::string(ca::cloud_api_key_prefix()) + "-account";
    s.cloud_base_url = cloud_origin;
    s.account_id = "acct_1";
    s.workspace_id = "ws_1";
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  }
  testing::FakeModelServer server_;
};

TEST_F(CloudAndSettingsChannelTest, ModelDiscoveryAndChannelSettings) {
  testing::FakeModelReply tags;
  tags.content_type = "application/json";
  tags.pieces = {R"({"models":[{"name":"qwen3"},{"name":" llama3 "},{"name":"qwen3"}]})"};
  server_.push(tags);
  start_desktop();
  EXPECT_EQ(ok("fetch_provider_models", bj::object{{"providerName", "ollama"},
                                                   {"baseUrl", server_.base_url()},
                                                   {"apiType", "openai-completions"}}),
            (bj::array{"llama3", "qwen3"}));
  EXPECT_EQ(server_.requests().at(0).target, "/api/tags");
  // An address is judged by the path the URL standard writes: "/api/.." is the root.
  server_.push(tags);
  EXPECT_EQ(ok("fetch_provider_models", bj::object{{"providerName", "ollama"},
                                                   {"baseUrl", server_.base_url() + "/api/.."},
                                                   {"apiType", "openai-completions"}}),
            (bj::array{"llama3", "qwen3"}));
  EXPECT_EQ(refused("fetch_provider_models", bj::object{{"providerName", "ollama"},
                                                        {"baseUrl", server_.base_url()},
                                                        {"apiType", "OLLAMA"}}),
            "Model discovery requires an OpenAI-compatible service");
  // An official provider at an address the configuration does not name is the policy's to
  // refuse, before anything is asked of that address.
  EXPECT_TRUE(refused("fetch_provider_models", bj::object{{"providerName", "openai"},
                                                          {"baseUrl", server_.base_url()},
                                                          {"apiType", "openai-completions"}})
                  .starts_with("provider_endpoint_not_supported: Choose an official service"));
  EXPECT_EQ(server_.requests().size(), 2u);

  EXPECT_EQ(
      ok("save_channel_config",
         bj::object{{"channel", bj::object{{"id", "slack"},
                                           {"channel_type", "slack"},
                                           {"enabled", true},
                                           {"config", bj::object{{"botToken", "xoxb-1"},
                                                                 {"testChannelId", "C9"}}}}}}),
      "slack 配置已保存");
  const bj::value channels = ok("get_channels_config", bj::object{});
  ASSERT_EQ(channels.as_array().size(), 10u);
  EXPECT_EQ(channels.as_array()[2].at("config"),
            (bj::object{{"botToken", "xoxb-1"}, {"enabled", true}, {"testChannelId", "C9"}}));
  EXPECT_EQ(ok("clear_channel_config", bj::object{{"channelId", "slack"}}), "slack 配置已清空");
  EXPECT_EQ(ok("get_channels_config", bj::object{}).as_array()[2].at("config"), bj::object{});

  // A save stores "enabled" true unless its config says otherwise (the listing's flag of the
  // argument is not stored), and replaces the stored channel as a whole.
  struct Save {
    bool enabled;
    bj::object config;
    bj::object listed;
  } saves[] = {
      {false, bj::object{{"appId", "a"}}, bj::object{{"appId", "a"}, {"enabled", true}}},
      {true, bj::object{{"enabled", false}, {"secret", "s"}},
       bj::object{{"enabled", false}, {"secret", "s"}}},
      {true, bj::object{}, bj::object{{"enabled", true}}},
  };
  for (const Save& save : saves) {
    EXPECT_EQ(ok("save_channel_config",
                 bj::object{{"channel", bj::object{{"id", "discord"},
                                                   {"channel_type", "Discord"},
                                                   {"enabled", save.enabled},
                                                   {"config", save.config}}}}),
              "Discord 配置已保存");
    const bj::value listed = ok("get_channels_config", bj::object{});
    EXPECT_EQ(listed.as_array()[1].at("id"), bj::value("discord"));
    EXPECT_EQ(listed.as_array()[1].at("config"), save.listed) << listed.as_array()[1];
  }
  // Settings that are no object are refused by the reader, and the stored channel stays.
  const struct {
    const char* config;
    const char* refusal;
  } unreadable[] = {{R"("x")", R"(invalid type: string "x", expected a map)"},
                    {"null", "invalid type: null, expected a map"},
                    {"[]", "invalid type: sequence, expected a map"}};
  for (const auto& u : unreadable) {
    EXPECT_EQ(
        refused("save_channel_config",
                bj::object{{"channel", bj::object{{"id", "discord"},
                                                  {"channel_type", "discord"},
                                                  {"enabled", false},
                                                  {"config", bj::parse(u.config)}}}}),
        std::string("invalid args `channel` for command `save_channel_config`: ") + u.refusal);
    EXPECT_EQ(ok("get_channels_config", bj::object{}).as_array()[1].at("config"),
              (bj::object{{"enabled", true}}));
  }
  EXPECT_EQ(ok("clear_channel_config", bj::object{{"channelId", "discord"}}), "discord 配置已清空");

  // A task with no channel delivery has no budget to show.
  const bj::value task =
      ok("scheduled_task_create", bj::object{{"input", bj::object{{"title", "Daily"},
                                                                  {"prompt", "Report"},
                                                                  {"scheduleType", "interval"},
                                                                  {"scheduleValue", "10"}}}});
  EXPECT_EQ(
      refused("scheduled_task_channel_delivery_budget", bj::object{{"taskId", task.at("id")}}),
      "scheduled_loop_channel_delivery_required");
}

TEST_F(CloudAndSettingsChannelTest, CloudCommandsAnswerWithTheirTexts) {
  start_desktop();
  for (const char* command :
       {"get_cloud_quota", "get_cloud_credit_activity", "get_cloud_invite_link",
        "sync_cloud_device_state", "get_cloud_usage_report"}) {
    EXPECT_EQ(refused(command, bj::object{}), "Cloud account is not connected") << command;
  }
  EXPECT_EQ(ok("cloud_companies_list", bj::object{}), bj::array{});
  // The storage status answers its keys in the record's order, locked or not.
  for (const char* command :
       {"get_cloud_credential_storage_status", "lock_cloud_credential_storage"}) {
    EXPECT_EQ(testing::keys_of(ok(command, bj::object{})),
              (std::vector<std::string>{"mode", "state", "hasCredentials"}))
        << command;
  }
  EXPECT_EQ(ok("clear_cloud_account", bj::object{}), "Cloud account cleared");
  EXPECT_EQ(refused("save_cloud_account_settings",
                    bj::object{{"settings", bj::object{{"cloudBaseUrl", "http://c.example"},
                                                       {"portalBaseUrl", "https://p.example"}}}}),
            "cloud_origin_invalid");
  EXPECT_EQ(ok("save_cloud_account_settings",
               bj::object{{"settings", bj::object{{"cloudBaseUrl", "https://c.example/"},
                                                  {"portalBaseUrl", "https://p.example"}}}}),
            "Cloud account settings saved");
  // A member beside the three is refused by name before anything is saved, also one that only
  // differs from a known key by letter case (met before the missing key is looked for).
  const struct {
    const char* settings;
    const char* named;
  } extras[] = {
      {R"({"cloudBaseUrl":"https://d.example","portalBaseUrl":"https://q.example","region":"eu"})",
       "region"},
      {R"({"cloudBaseUrl":"https://d.example","portalBaseURL":"https://q.example"})",
       "portalBaseURL"},
  };
  for (const auto& e : extras) {
    EXPECT_EQ(
        refused("save_cloud_account_settings", bj::object{{"settings", bj::parse(e.settings)}}),
        std::string("invalid args `settings` for command `save_cloud_account_settings`: "
                    "unknown field `") +
            e.named + "`, expected one of `apiKey`, `cloudBaseUrl`, `portalBaseUrl`")
        << e.named;
    EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("cloudBaseUrl"),
              "https://c.example");
  }
  EXPECT_EQ(ok("cancel_device_auth", bj::object{{"state", "abc"}}), nullptr);
  EXPECT_EQ(refused("cancel_device_auth", bj::object{{"state", ""}}),
            "cloud_device_auth_invalid_state");
  EXPECT_EQ(ok("cloud_organization_link_remove", bj::object{}), nullptr);
  EXPECT_EQ(ok("auto_pair_device", bj::object{}), "设备配对成功");
  EXPECT_EQ(ok("auto_pair_device", bj::object{}), "设备已配对");
  EXPECT_EQ(refused("create_connect_frame", bj::object{{"nonce", "n"},
                                                       {"gatewayToken", "t"},
                                                       {"challengeTs", 9007199254740992ULL}}),
            "Invalid Gateway challenge timestamp");
  EXPECT_EQ(ok("create_connect_frame",
               bj::object{{"nonce", "n"}, {"gatewayToken", "t"}, {"challengeTs", 5}})
                .at_pointer("/params/device/signedAt"),
            5);
  EXPECT_EQ(refused("cloud_share_request",
                    bj::object{{"request", bj::object{{"operation", "handoff"},
                                                      {"body", bj::object{{"nextUrl", "/"}}}}}}),
            "cloud_account_not_connected");
}

// A document that cannot be put in place (a folder holds its name) fails the save with the
// store's own text and leaves no temporary file behind; a stored portal address is shown as
// stored, the cloud address resolved from it.
TEST_F(CloudAndSettingsChannelTest, TheAccountDocumentsSaveAndReadKeepTheirOwnRules) {
  const fs::path document = storage_plane::state_dir() / "cloud-account.json";
  fs::create_directories(document / "held");
  start_desktop();
  const std::string refusal =
      refused("save_cloud_account_settings",
              bj::object{{"settings", bj::object{{"cloudBaseUrl", "https://c.example"},
                                                 {"portalBaseUrl", "https://p.example"}}}});
  EXPECT_TRUE(refusal.starts_with("Failed to finalize cloud account settings: ")) << refusal;
  for (const auto& entry : fs::directory_iterator(document.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("cloud-account.json.tmp-"))
        << entry.path();
  }
  EXPECT_TRUE(fs::is_directory(document / "held"));

  fs::remove_all(document);
  testing::write_file(document, R"({"cloudBaseUrl":" ","portalBaseUrl":"https://p.example//"})");
  const bj::value view = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(view.at("cloudBaseUrl"), "https://p.example") << bj::serialize(view);
  EXPECT_EQ(view.at("portalBaseUrl"), "https://p.example//") << bj::serialize(view);

  // The document may also be the list of the record's values in key order, trailing ones left
  // off taking their defaults; a wrong value at its place, or one value too many, is no record.
  testing::write_file(document, "{}");
  const bj::object defaults = ok("get_cloud_account_settings", bj::object{}).as_object();
  const std::string all =
      R"([7,"gen-1","","https://c.example","https://p.example",true,"acc","usr","Ada",)"
      R"("a@example.test","av","org","ws","WS","owner","rev","src","2026-01-01T00:00:00+00:00",)"
      R"("synced",true,"https://gw.example","","2027-01-01T00:00:00+00:00",null,1,"ready",-5,9,)"
      R"("pro","active","2027-02-02T00:00:00+00:00",3,"stable","dev_1","1.2.3","release","linux",)"
      R"("x64","2026-05-05T00:00:00+00:00"])";
  const bj::object nine{{"cloudBaseUrl", "https://c.example"},
                        {"portalBaseUrl", "https://p.example"},
                        {"verified", true},
                        {"accountId", "acc"},
                        {"userId", "usr"},
                        {"userName", "Ada"}};
  bj::object every = nine;
  for (const auto& [key, value] : bj::object{{"userEmail", "a@example.test"},
                                             {"userAvatar", "av"},
                                             {"organizationId", "org"},
                                             {"workspaceId", "ws"},
                                             {"workspaceName", "WS"},
                                             {"memberRole", "owner"},
                                             {"membershipRevision", "rev"},
                                             {"membershipSource", "src"},
                                             {"membershipUpdatedAt", "2026-01-01T00:00:00+00:00"},
                                             {"workspaceSyncStatus", "synced"},
                                             {"hasGateway", true},
                                             {"gatewayBaseUrl", "https://gw.example"},
                                             {"credentialStorageVersion", 1},
                                             {"velkoraUserId", -5},
                                             {"gatewayTokenId", 9},
                                             {"planCode", "pro"},
                                             {"accessStatus", "active"},
                                             {"expiresAt", "2027-02-02T00:00:00+00:00"},
                                             {"deviceLimit", 3},
                                             {"updateChannel", "stable"},
                                             {"deviceId", "dev_1"},
                                             {"appVersion", "1.2.3"},
                                             {"buildFlavor", "release"},
                                             {"osPlatform", "linux"},
                                             {"osArch", "x64"},
                                             {"lastSeenAt", "2026-05-05T00:00:00+00:00"}}) {
    every[key] = value;
  }
  const struct {
    std::string text;
    bj::object changed;
  } lists[] = {
      {R"([7,"gen-1","","https://c.example","https://p.example",true,"acc","usr","Ada"])", nine},
      {all, every},
      {R"([7,"gen-1","","https://c.example","https://p.example","yes","acc"])", {}},
      {all.substr(0, all.size() - 1) + R"(,"extra"])", {}},
  };
  for (const auto& c : lists) {
    testing::write_file(document, c.text);
    bj::object want = defaults;
    for (const auto& [key, value] : c.changed) want[key] = value;
    bj::object got = ok("get_cloud_account_settings", bj::object{}).as_object();
    // The state of the credential store is the store's, whatever the document says.
    want.erase("credentialState");
    got.erase("credentialState");
    EXPECT_EQ(got, want) << c.text;
  }
}

TEST_F(CloudAndSettingsChannelTest, QuotaOfASignedInAccount) {
  sign_in(server_.base_url().substr(0, server_.base_url().size() - 3));
  testing::FakeModelReply quota;
  quota.content_type = "application/json";
  quota.pieces = {R"({"code":0,"data":{"remainQuota":12.5,"usedQuota":1,"expiredAt":7}})"};
  server_.push(quota);
  start_desktop();
  const bj::value answer = ok("get_cloud_quota", bj::object{});
  EXPECT_EQ(answer.at("remainQuota"), 12.5);
  EXPECT_EQ(answer.at("expiredAt"), 7);
  EXPECT_EQ(answer.at("billing"), nullptr);
  EXPECT_EQ(server_.requests().at(0).header("authorization"),
            "Bearer " + std::string(ca::cloud_api_key_prefix()) + "-account");
}

// A credit source in its array form may leave off only its models: an array that stops
// after the scope fails where its first amount is missing.
TEST_F(CloudAndSettingsChannelTest, ShortCreditSourceArrayFailsAtItsFirstMissingAmount) {
  sign_in(server_.base_url().substr(0, server_.base_url().size() - 3));
  testing::FakeModelReply quota;
  quota.content_type = "application/json";
  quota.pieces = {R"({"code":0,"data":{"remainQuota":2,"usedQuota":1,"credits":{"state":"ok",)"
                  R"("unit":"credit","sources":[["grant",null]]}}})"};
  server_.push(quota);
  start_desktop();
  const std::string text = refused("get_cloud_quota", bj::object{});
  EXPECT_TRUE(
      text.starts_with("Failed to parse quota data: invalid length 2, expected struct "
                       "CloudCreditSource with 8 elements"))
      << text;
}

// The quota's billing and credit records as the interface gets them: every key in order, an
// absent optional as null, the allocations and a source's scope and models only when given.
TEST_F(CloudAndSettingsChannelTest, QuotaBillingAndCreditsInTheirWrittenShape) {
  sign_in(server_.base_url().substr(0, server_.base_url().size() - 3));
  testing::FakeModelReply quota;
  quota.content_type = "application/json";
  quota.pieces = {
      R"({"code":0,"data":{"remainQuota":2,"usedQuota":1,"billing":{"available":false,)"
      R"("allowance":{"quota":10,"usedQuota":4,"remainingQuota":6,"usableQuota":6,)"
      R"("startTime":1,"endTime":2,"status":"active"}},"credits":{"state":"ok","unit":"credit",)"
      R"("wallet":"1.5","sources":[{"kind":"grant","expiryState":"none","scope":null}]}}})"};
  server_.push(quota);
  start_desktop();
  // Keys in the order the program wrote them (the parsed answer keeps it).
  EXPECT_EQ(bj::serialize(ok("get_cloud_quota", bj::object{})),
            R"({"remainQuota":2E0,"usedQuota":1E0,"expiredAt":null,)"
            R"("billing":{"available":false,"subscription":null,"creditPurchaseAvailable":null,)"
            R"("allowanceState":null,"allowance":{"quota":10,"usedQuota":4,"remainingQuota":6,)"
            R"("usableQuota":6,"startTime":1,"endTime":2,"status":"active"}},)"
            R"("credits":{"state":"ok","unit":"credit","version":null,"wallet":"1.5",)"
            R"("accountUsage":null,"sources":[{"kind":"grant","available":null,"granted":null,)"
            R"("used":null,"expiresAt":null,"expiryState":"none"}]}})");
}

TEST_F(CloudAndSettingsChannelTest, UsageReportOfASignedInAccount) {
  const std::string origin = server_.base_url().substr(0, server_.base_url().size() - 3);
  env_.set("NUVRA_CLOUD_ORIGIN", origin);  // plain http passes for this loopback origin only
  sign_in(origin);
  testing::FakeModelReply usage;
  usage.content_type = "application/json";
  usage.pieces = {
      R"({"code":0,"data":{"windowDays":90,"recordsLimited":false,"schemaVersion":1,)"
      R"("source":"ledger","provider":"velkora-account","generatedAt":"2026-01-01T00:00:00+00:00",)"
      R"("quota":null,"summary":{"requestCount":0,"totalTokens":0,"promptTokens":0,)"
      R"("completionTokens":0,"usedQuota":0.0,"usedCost":null,"currency":null,)"
      R"("costSource":"velkora_quota"},"records":[]}})"};
  server_.push(usage);
  testing::FakeModelReply older = usage;
  older.pieces = {R"({"code":0,"data":{"provider":"velkora","schemaVersion":1}})"};
  server_.push(older);
  start_desktop();
  const bj::value report = ok("get_cloud_usage_report", bj::object{});
  EXPECT_EQ(report.at("source"), "ledger");
  EXPECT_EQ(report.at("windowDays"), 90);
  EXPECT_EQ(server_.requests().at(0).target, "/api/cloud/usage?format=desktop&days=90");
  EXPECT_EQ(refused("get_cloud_usage_report", bj::object{}), "cloud_account_usage_invalid");
}

// With a verified account the connections' authorisations are the account's own: an API-key
// connect lands in the account's registry file, not in the machine's.
TEST_F(CloudAndSettingsChannelTest, ConnectionsOfASignedInAccountAreKeptInItsOwnRegistry) {
  sign_in(server_.base_url().substr(0, server_.base_url().size() - 3));
  start_desktop();
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:brave"}, {"apiKey", "brave-key-1"}}}});
  const fs::path auth = data_dir() / "state" / "connection-auth";
  const fs::path account = auth / "accounts" / (sha256_hex_of_bytes("acct_1") + ".json");
  ASSERT_TRUE(fs::exists(account));
  EXPECT_NE(testing::read_file(account).find("app:brave"), std::string::npos);
  EXPECT_FALSE(fs::exists(auth / "registry.json"));
  const bj::value overview = ok("connection_auth_overview", bj::object{});
  EXPECT_NE(bj::serialize(overview).find("app:brave"), std::string::npos);
}

// Identity settings saved in object and in positional form; elements left out from the end
// take their defaults, and a bad element is refused with the codec's text.
TEST_F(CloudAndSettingsChannelTest, IdentitySettingsInBothForms) {
  start_desktop();
  const bj::object defaults{
      {"botName", "Nuvra"}, {"userName", "master"},       {"timezone", "America/New_York"},
      {"city", "New York"}, {"country", "United States"}, {"avatarDataUrl", nullptr}};
  auto with = [&](bj::object changes) {
    bj::object out = defaults;
    for (auto& kv : changes) out[kv.key()] = kv.value();
    return bj::value(out);
  };
  struct Case {
    bj::value settings;
    bj::value stored;
  };
  const std::vector<Case> cases = {
      {bj::array{"Bot"}, with({{"botName", "Bot"}})},
      {bj::array{}, bj::value(defaults)},
      {bj::array{"Bot", "Ada", "Europe/Rome", "Rome", "Italy"}, with({{"botName", "Bot"},
                                                                      {"userName", "Ada"},
                                                                      {"timezone", "Europe/Rome"},
                                                                      {"city", "Rome"},
                                                                      {"country", "Italy"}})},
      {bj::array{"Bot", "Ada", "UTC", "Oslo", "Norway", "data:image/png;base64,AA=="},
       with({{"botName", "Bot"},
             {"userName", "Ada"},
             {"timezone", "UTC"},
             {"city", "Oslo"},
             {"country", "Norway"},
             {"avatarDataUrl", "data:image/png;base64,AA=="}})},
      {bj::object{{"city", "Paris"}}, with({{"city", "Paris"}})},
  };
  for (const Case& c : cases) {
    ok("save_identity_settings", bj::object{{"settings", c.settings}});
    EXPECT_EQ(ok("get_identity_settings", bj::object{}), c.stored) << bj::serialize(c.settings);
  }
  EXPECT_EQ(refused("save_identity_settings", bj::object{{"settings", bj::array{"Bot", 5}}}),
            "invalid args `settings` for command `save_identity_settings`: invalid type: "
            "integer `5`, expected a string");
  EXPECT_EQ(ok("get_identity_settings", bj::object{}), with({{"city", "Paris"}}));
}

// Payer choices made one after another while the program is killed: the file is always one
// whole record, the one before or the one being written.
TEST_F(CloudAndSettingsChannelTest, AKillDuringPayerChoicesLeavesAWholeFile) {
  sign_in("https://c.example");
  const fs::path payer = storage_plane::state_dir() / "cloud" / "payer.json";
  for (int round = 0; round < 3; ++round) {
    start_desktop(2);
    std::atomic<bool> stop{false};
    // Two channels choosing at once: one file, never a mix of both.
    std::thread other([&] {
      for (int i = 0; !stop && i < 200; ++i) {
        (void)call(1, "cloud_payer_set", bj::object{{"organizationId", "org_bbbbbbbb"}});
      }
    });
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(ok("cloud_payer_set", bj::object{{"organizationId", "org_aaaaaaaa"}}),
                (bj::object{{"organizationId", "org_aaaaaaaa"}}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = 0;
    stop = true;
    other.join();
    const std::string text = testing::read_file(payer);
    Result<bj::value> record = json::parse(text);
    ASSERT_TRUE(record) << text;
    const bj::value org = record->at("organizationId");
    EXPECT_TRUE(org == "org_aaaaaaaa" || org == "org_bbbbbbbb") << text;
    EXPECT_EQ(record->at("accountId"), "acct_1");
    // A write killed half-way may leave its own temporary file beside, never a second record.
    for (const auto& entry : fs::directory_iterator(payer.parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "payer.json" || name.find(".tmp") != std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace nuvra
