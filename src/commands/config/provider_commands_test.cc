// save_provider and delete_provider through the dispatcher, with an in-memory provider auth
// registry and vault that can be told to fail, for the official DeepSeek key's path.
#include "commands/config/provider_commands.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "commands/config/config_sidecars.h"
#include "commands/config/provider_auth.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "storage/migrations.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class FakeProviderAuth : public ProviderAuthBackend {
 public:
  Result<ProviderAuthState> read_state(std::string_view) const override {
    std::lock_guard lock(mutex_);
    const int read = reads_++;
    if (fail_reads_after >= 0 && read >= fail_reads_after) return fail("registry read broke");
    if (read == bump_generation_on_read) state_.generation += 1;
    return state_;
  }
  Result<bool> update_state(std::string_view, std::uint64_t expected,
                            const ProviderAuthState& next) const override {
    std::lock_guard lock(mutex_);
    if (fail_updates) return fail("registry write broke");
    if (state_.generation != expected) return false;
    state_ = next;
    return true;
  }
  Result<ProviderSecretRef> write_secret(std::string_view provider, std::uint64_t generation,
                                         std::string_view secret) const override {
    std::lock_guard lock(mutex_);
    if (fail_vault_writes) return fail("写入 Connection Secret Vault 失败: disk full");
    ProviderSecretRef ref{
        std::string(provider) + "-" + std::to_string(generation) + "-" + std::to_string(++serial_),
        "2025-01-01T00:00:00+00:00"};
    vault_[ref.id] = std::string(secret);
    return ref;
  }
  Status delete_secret(const ProviderSecretRef& ref) const override {
    std::lock_guard lock(mutex_);
    if (fail_vault_deletes) return fail("locked");
    vault_.erase(ref.id);
    return ok();
  }
  Status remove_providers_and_secrets(std::string_view) const override {
    std::lock_guard lock(mutex_);
    if (state_.secret) vault_.erase(state_.secret->id);
    state_ = ProviderAuthState{state_.generation + 1};
    return ok();
  }

  std::map<std::string, std::string> vault() const {
    std::lock_guard lock(mutex_);
    return vault_;
  }
  ProviderAuthState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  bool fail_vault_writes = false;
  bool fail_vault_deletes = false;
  bool fail_updates = false;
  int bump_generation_on_read = -1;
  int fail_reads_after = -1;

 private:
  mutable std::mutex mutex_;
  mutable ProviderAuthState state_;
  mutable std::map<std::string, std::string> vault_;
  mutable int serial_ = 0;
  mutable int reads_ = 0;
};

class ProviderCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    storage::reset_app_migrations_for_testing();
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  std::string save_deepseek(std::string_view name, std::string_view key, bool clear = false,
                            std::string_view model = "deepseek-chat",
                            std::string_view model_api = "") {
    std::string api = model_api.empty() ? "" : ",\"api\":" + json::string_text(model_api);
    return fmt::format(R"({{"providerName":"{}","baseUrl":"https://api.deepseek.com/","apiKey":{},)"
                       R"("apiType":"openai-completions","models":[{{"id":"{}","name":"DS"{}}}],)"
                       R"("clearApiKey":{}}})",
                       name, key.empty() ? "null" : json::string_text(key), model, api,
                       clear ? "true" : "false");
  }
  bj::value stored() {
    auto text = storage::read_file_if_exists(nuvra_runtime_config_file());
    EXPECT_TRUE(text && *text);
    return *json::parse(**text);
  }
  std::string stored_bytes() {
    return storage::read_file_if_exists(nuvra_runtime_config_file())->value_or("");
  }

  FakeProviderAuth auth_;
  platform::ScopedOverride<const ProviderAuthBackend> override_{auth_};
};

TEST_F(ProviderCommandsTest, OfficialDeepSeekKeyGoesToTheVaultAndNeverToTheDocument) {
  testing::CommandOutcome a = call("save_provider", save_deepseek("DeepSeek", "  sk-one  "));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, json::string_text("Provider deepseek-official 已保存"));
  const bj::value doc = stored();
  const bj::value& entry = doc.at("models").at("providers").at("deepseek-official");
  EXPECT_FALSE(entry.as_object().contains("apiKey"));
  EXPECT_EQ(json::write(entry.at("models")),
            R"([{"api":"openai-completions","cost":{"cacheRead":0,"cacheWrite":0,"input":0,)"
            R"("output":0},"id":"deepseek-chat","input":["text"],"name":"DS"}])");
  EXPECT_TRUE(doc.at("agents")
                  .at("defaults")
                  .at("models")
                  .as_object()
                  .contains("deepseek-official/deepseek-chat"));
  EXPECT_EQ(auth_.state().generation, 1u);
  EXPECT_EQ(auth_.state().base_url, "https://api.deepseek.com");
  // A new key replaces the old secret: the vault keeps only the current one.
  ASSERT_TRUE(call("save_provider", save_deepseek("deepseek-official", "sk-two")).ok);
  auto vault = auth_.vault();
  ASSERT_EQ(vault.size(), 1u);
  EXPECT_EQ(vault.begin()->second, "sk-two");
  EXPECT_EQ(auth_.state().generation, 2u);
  // Clearing disconnects after the save.
  ASSERT_TRUE(call("save_provider", save_deepseek("deepseek-official", "", true)).ok);
  EXPECT_TRUE(auth_.vault().empty());
  EXPECT_FALSE(auth_.state().connected);
}

// The document holds the providers' keys and the sidecars what the gateway must not see: a save
// leaves them and their folders the user's alone, also over files an older version left open.
TEST_F(ProviderCommandsTest, SavesLeaveTheDocumentAndSidecarsUserOnly) {
  const fs::path runtime = runtime_state_dir();
  testing::write_file(nuvra_runtime_config_file(),
                      R"({"appConnections":{"google":{"enabled":true}},"models":{"providers":)"
                      R"({"img":{"baseUrl":"https://img.example","media":{"image":{}},)"
                      R"("models":[{"id":"gen"}]}}}})");
  for (const fs::path& folder : {data_dir(), data_dir() / "state", runtime}) {
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  }
  fs::permissions(nuvra_runtime_config_file(), fs::perms(0644), fs::perm_options::replace);
  testing::CommandOutcome saved =
      call("save_provider",
           R"({"providerName":"b","baseUrl":"https://b.example","apiKey":"sk-b-secret",)"
           R"("apiType":"openai-completions","models":[{"id":"m","name":"M"}],)"
           R"("clearApiKey":false})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_NE(stored_bytes().find("sk-b-secret"), std::string::npos);
  for (const fs::path& file : {nuvra_runtime_config_file(), app_connections_sidecar_path(),
                               provider_runtime_metadata_path()}) {
    EXPECT_EQ(nuvra::testing::permissions_of(file), "0600") << file;
  }
  for (const fs::path& folder : {data_dir(), data_dir() / "state", runtime}) {
    EXPECT_EQ(nuvra::testing::permissions_of(folder), "0700") << folder;
  }
}

TEST_F(ProviderCommandsTest, DeepSeekWithoutItsModelsIsAnOrdinaryProvider) {
  ASSERT_TRUE(call("save_provider", save_deepseek("DeepSeek", "sk", false, "other")).ok);
  EXPECT_EQ(stored().at("models").at("providers").at("DeepSeek").at("apiKey"), "sk");
  EXPECT_TRUE(auth_.vault().empty());
  // A blank key keeps the stored one; clearing removes it.
  ASSERT_TRUE(call("save_provider", save_deepseek("DeepSeek", "   ", false, "other")).ok);
  EXPECT_EQ(stored().at("models").at("providers").at("DeepSeek").at("apiKey"), "sk");
  ASSERT_TRUE(call("save_provider", save_deepseek("DeepSeek", "", true, "other")).ok);
  EXPECT_FALSE(stored().at("models").at("providers").at("DeepSeek").as_object().contains("apiKey"));
}

TEST_F(ProviderCommandsTest, KeyLimitsAndVaultFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string key;
    std::function<void(FakeProviderAuth&)> arrange;
    std::string error;
  };
  const std::string max_key(kMaxApiKeyBytes, 'k');
  for (const Case& c : std::vector<Case>{
           {"too long", " " + max_key + "k ", [](auto&) {}, "API key 超过允许长度"},
           {"NUL", std::string("a\0b", 3), [](auto&) {}, "API key 包含非法字符"},
           {"vault write", "sk", [](auto& f) { f.fail_vault_writes = true; },
            "写入 Connection Secret Vault 失败: disk full"},
           {"registry write", "sk", [](auto& f) { f.fail_updates = true; }, "registry write broke"},
           {"registry write and cleanup", "sk",
            [](auto& f) {
              f.fail_updates = true;
              f.fail_vault_deletes = true;
            },
            "registry write broke; 新 provider secret 清理失败: 删除 Connection Secret Vault "
            "凭证失败: locked"},
       }) {
    SCOPED_TRACE(c.name);
    FakeProviderAuth fresh;
    c.arrange(fresh);
    platform::ScopedOverride<const ProviderAuthBackend> scoped(fresh);
    const std::string before = stored_bytes();
    testing::CommandOutcome a = call("save_provider", save_deepseek("deepseek", c.key));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json::string_text(c.error));
    EXPECT_EQ(stored_bytes(), before);
    if (!fresh.fail_vault_deletes) {
      EXPECT_TRUE(fresh.vault().empty());
    }
  }
  // Exactly the limit is accepted.
  ASSERT_TRUE(call("save_provider", save_deepseek("deepseek", max_key)).ok);
}

TEST_F(ProviderCommandsTest, FailedSaveAfterConnectRollsBackAtTheReturnedGeneration) {
  // A folder where the metadata sidecar goes makes the save fail after the connect; a model
  // with a media api type makes the save write that sidecar.
  fs::create_directories(provider_runtime_metadata_path() / "blocked");
  struct Case {
    const char* name;
    std::function<void(FakeProviderAuth&)> arrange;
    std::string suffix;
    std::uint64_t generation;
  };
  for (const Case& c : std::vector<Case>{
           {"reset", [](auto&) {}, "", 2},
           // The save reads the generation, the connect reads it again, the rollback third.
           {"generation moved", [](auto& f) { f.bump_generation_on_read = 2; },
            "; provider auth rollback skipped because generation changed", 0},
           {"disconnect failed", [](auto& f) { f.fail_reads_after = 2; },
            "; provider auth rollback failed: registry read broke", 1},
       }) {
    SCOPED_TRACE(c.name);
    FakeProviderAuth fresh;
    c.arrange(fresh);
    platform::ScopedOverride<const ProviderAuthBackend> scoped(fresh);
    testing::CommandOutcome a =
        call("save_provider",
             save_deepseek("deepseek", "sk", false, "deepseek-chat", "openai-image-generations"));
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.json.starts_with("\"写入 provider runtime metadata 失败: ")) << a.json;
    EXPECT_TRUE(a.json.ends_with(c.suffix + "\"")) << a.json;
    if (std::string(c.name) == "reset") {
      EXPECT_EQ(fresh.state().generation, 2u);
      EXPECT_FALSE(fresh.state().connected);
      EXPECT_TRUE(fresh.vault().empty());
    }
  }
}

TEST_F(ProviderCommandsTest, PolicyAndExtraFieldChecksRefuseBeforeAnyWrite) {
  struct Case {
    std::string payload, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"providerName":"velkora","baseUrl":"https://api.velkora.ai/v1","apiType":"x",
               "models":[],"clearApiKey":false})",
            "provider_managed_connection: Use the Nuvra account or official sign-in entry."},
           {R"({"providerName":"openai","baseUrl":"https://proxy.example/v1","apiType":"x",
               "models":[],"clearApiKey":false})",
            "provider_endpoint_not_supported: Choose an official service, OpenRouter, or "
            "Ollama/ComfyUI on this computer or a private network. Existing legacy connections "
            "must keep their original endpoint."},
           {R"({"providerName":"speech","baseUrl":"https://s.example","apiType":"x","models":[],
               "clearApiKey":false,"extraConfig":{"voice":"a"}})",
            "provider_extra_not_supported: Only speech region and appKey may be supplied as extra "
            "fields."},
           {R"({"providerName":"speech","baseUrl":"https://s.example","apiType":"x","models":[],
               "clearApiKey":false,"extraConfig":{"region":"East US"}})",
            "provider_region_invalid: Use the official speech resource region."},
       }) {
    testing::CommandOutcome a = call("save_provider", c.payload);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json::string_text(c.error)) << c.payload;
  }
  EXPECT_FALSE(fs::exists(nuvra_runtime_config_file()));
}

TEST_F(ProviderCommandsTest, ExtraFieldsAndChangedEndpointsOfCustomProviders) {
  ASSERT_TRUE(call("save_provider", R"({"providerName":"speech","baseUrl":"https://s.example",
      "apiType":"x","models":[{"id":"a","name":"A"},{"id":"b","name":"B"}],"clearApiKey":false,
      "extraConfig":{"region":"eastus","appKey":"k1"}})")
                  .ok);
  ASSERT_TRUE(call("save_provider", R"({"providerName":"speech","baseUrl":"https://s.example",
      "apiType":"x","models":[{"id":"a","name":"A"}],"clearApiKey":false,
      "extraConfig":{"region":"westus","appKey":null}})")
                  .ok);
  const bj::value doc = stored();
  const bj::object& entry = doc.at("models").at("providers").at("speech").as_object();
  EXPECT_EQ(entry.at("region"), "westus");
  EXPECT_FALSE(entry.contains("appKey"));
  testing::CommandOutcome moved = call("save_provider", R"({"providerName":"speech",
      "baseUrl":"https://other.example","apiType":"x","models":[],"clearApiKey":false})");
  EXPECT_EQ(moved.json,
            json::string_text("provider_endpoint_not_supported: Create a separate custom "
                              "provider for a different endpoint."));
}

TEST_F(ProviderCommandsTest, DeleteRemovesTheProviderItsModelsAndAPrimaryOnIt) {
  for (std::string_view name : {"a", "ab"}) {
    ASSERT_TRUE(call("save_provider", fmt::format(R"({{"providerName":"{}",
        "baseUrl":"https://{}.example","apiType":"x","models":[{{"id":"m","name":"M"}}],
        "clearApiKey":false}})",
                                                  name, name))
                    .ok);
  }
  ASSERT_TRUE(call("save_model_routing", R"({"primaryModel":"a/m","fallbackModels":["ab/m"]})").ok);
  testing::CommandOutcome a = call("delete_provider", R"({"providerName":"a"})");
  EXPECT_EQ(a.json, json::string_text("Provider a 已删除"));
  const bj::value doc = stored();
  EXPECT_FALSE(doc.at("models").at("providers").as_object().contains("a"));
  EXPECT_EQ(json::write(doc.at("agents").at("defaults").at("models")), R"({"ab/m":{}})");
  EXPECT_EQ(json::write(doc.at("agents").at("defaults").at("model")), R"({"fallbacks":["ab/m"]})");
  // A name that is not configured still succeeds.
  EXPECT_EQ(call("delete_provider", R"({"providerName":"none"})").json,
            json::string_text("Provider none 已删除"));
}

TEST_F(ProviderCommandsTest, AnUnreadableProviderAuthRegistryRefusesTheOfficialKey) {
  FakeProviderAuth broken;
  broken.fail_reads_after = 0;
  platform::ScopedOverride<const ProviderAuthBackend> scoped(broken);
  testing::CommandOutcome a = call("save_provider", save_deepseek("deepseek", "sk"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, json::string_text("registry read broke"));
  EXPECT_FALSE(fs::exists(nuvra_runtime_config_file()));
  EXPECT_TRUE(broken.vault().empty());
}

TEST_F(ProviderCommandsTest, ConcurrentProviderSavesNeverShowReadersATornDocument) {
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        SaveProviderInput input;
        input.provider_name = "p" + std::to_string(i);
        input.base_url = "https://p" + std::to_string(i) + ".example";
        input.api_type = "openai-completions";
        for (int m = 0; m < 40; ++m) input.models.push_back({.id = "m" + std::to_string(m)});
        if (!save_provider(input)) ++failures;
      }
    });
    readers.emplace_back([&] {
      while (!stop) {
        if (!load_app_config(true)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Without a lock the last writer wins: some providers may be lost, none is half there.
  const bj::value doc = stored();
  const bj::object& providers = doc.at("models").at("providers").as_object();
  EXPECT_GE(providers.size(), 1u);
  for (const auto& [name, entry] : providers) {
    EXPECT_EQ(entry.at("models").as_array().size(), 40u) << std::string_view(name);
  }
}

}  // namespace
}  // namespace nuvra::commands::config

namespace nuvra::commands::config {
namespace {

TEST_F(ProviderCommandsTest, SaveProviderArgumentsFollowTheirOwnRules) {
  const std::string head =
      R"({"providerName":"p","baseUrl":"https://p.example","apiType":"openai-completions",)";
  // The first save stores a key; a later save without apiKey and clearApiKey keeps it.
  ASSERT_TRUE(call("save_provider", head + R"("apiKey":"sk-p1","models":[]})").ok);
  testing::CommandOutcome kept =
      call("save_provider", head + R"("apiKey":null,"models":[{"id":"m","name":"M",
           "cost":{"input":1.5}}]})");
  ASSERT_TRUE(kept.ok) << kept.json;
  const bj::value doc = stored();
  EXPECT_EQ(doc.at("models").at("providers").at("p").at("apiKey"), "sk-p1");
  EXPECT_TRUE(doc.at("models").at("providers").at("p").at("models").at(0).at("input").is_array());

  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {head + R"("apiKey":null})", "command save_provider missing required key models"},
      {head + R"("models":[{"id":"m","name":"M","contextWindow":4294967296}]})",
       "invalid args `models` for command `save_provider`: "},
  };
  for (const Case& c : cases) {
    testing::CommandOutcome out = call("save_provider", c.args);
    ASSERT_FALSE(out.ok) << c.args;
    EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
  }
}

}  // namespace
}  // namespace nuvra::commands::config

namespace nuvra::commands::config {
namespace {

// An "openclaw" on PATH that prints what the case asks and exits with its code.
class AiConnectionCheckTest : public ProviderCommandsTest {
 protected:
  void fake_openclaw(std::string_view output, int code = 0) {
    const fs::path bin = temp_path() / "bin";
    fs::create_directories(bin);
    nuvra::testing::write_file(bin / "openclaw",
                               fmt::format("#!/bin/sh\nprintf '%s' '{}'\nexit {}\n", output, code));
    fs::permissions(bin / "openclaw", fs::perms(0755), fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
};

TEST_F(AiConnectionCheckTest, TheAgentTurnsOutputDecidesTheReport) {
  struct Case {
    std::string output;
    int code;
    bool success;
    std::string text;  // the response, or the error
  } cases[] = {
      {"\x1b[32mOK\x1b[0m", 0, true, "OK"},
      {"(node) ExperimentalWarning: x\nOK", 0, true, "OK"},
      {"(node) ExperimentalWarning: x\n(node) ExperimentalWarning: y", 0, true, ""},
      {"Error: provider said no", 0, false, "Error: provider said no"},
      {"status 4031 from upstream", 0, false, "status 4031 from upstream"},
      {"HTTP 401 from provider", 1, false, "HTTP 401 from provider"},
      // A run that ended badly is a failure even when its words sound fine.
      {"all good", 1, false, "all good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    fake_openclaw(c.output, c.code);
    testing::CommandOutcome out = call("test_ai_connection");
    ASSERT_TRUE(out.ok) << out.json;
    const bj::value report = *json::parse(out.json);
    EXPECT_EQ(report.at("success"), c.success);
    EXPECT_EQ(report.at("provider"), "agent-runtime");
    EXPECT_EQ(report.at("model"), "agent");
    EXPECT_TRUE(report.at("latency_ms").is_number());
    if (c.success) {
      EXPECT_EQ(report.at("response"), bj::value(c.text));
      EXPECT_TRUE(report.at("error").is_null());
    } else {
      EXPECT_TRUE(report.at("response").is_null());
      EXPECT_EQ(report.at("error"), bj::value(c.text));
    }
  }
}

TEST_F(AiConnectionCheckTest, ThePrimaryModelIsNamedInTheReport) {
  fake_openclaw("OK");
  ASSERT_TRUE(
      call("save_provider",
           R"({"providerName":"p","baseUrl":"https://p.example","apiType":"openai-completions",
                       "apiKey":"sk","models":[{"id":"org/m","name":"M"}]})")
          .ok);
  auto document = load_app_config(false);
  ASSERT_TRUE(document);
  document->as_object()["agents"] =
      bj::object{{"defaults", bj::object{{"model", bj::object{{"primary", "p/org/m"}}}}}};
  ASSERT_TRUE(save_app_config(*document));
  const bj::value report = *json::parse(call("test_ai_connection").json);
  EXPECT_EQ(report.at("provider"), "p");
  EXPECT_EQ(report.at("model"), "org/m");
}

}  // namespace
}  // namespace nuvra::commands::config
