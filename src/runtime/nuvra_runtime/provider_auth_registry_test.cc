// The provider auth registry file: defaults, the revision and generation checks, the document
// form, and the vault that keeps the secrets it refers to.
#include "runtime/nuvra_runtime/provider_auth_registry.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string all_files_under(const fs::path& root) {
  std::string out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out += slurp(e.path());
  }
  return out;
}

ProviderCapabilityState connected_state(std::string id, std::uint64_t generation) {
  ProviderCapabilityState s;
  s.provider_id = std::move(id);
  s.auth_mode = "api_key";
  s.lifecycle_state = "connected";
  s.generation = generation;
  s.updated_at = "2026-01-01T00:00:00+00:00";
  return s;
}

class ProviderAuthRegistryTest : public testing::TestEnvironment {
 protected:
  fs::path path() const { return provider_auth_registry_path(); }
};

TEST_F(ProviderAuthRegistryTest, NoFileReadsAsTheDefaultAndCreatesOnlyTheLockFile) {
  auto registry = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_EQ(registry->version, 1u);
  EXPECT_EQ(registry->revision, 0u);
  EXPECT_TRUE(registry->providers.empty());
  EXPECT_TRUE(registry->pending_sessions.empty());
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(fs::exists(path().string() + ".lock"));
  put(path(), "{}");
  registry = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->version, 1u);
  EXPECT_TRUE(registry->providers.empty());
}

TEST_F(ProviderAuthRegistryTest, BrokenDocumentsFailEveryRead) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  for (const Case& c : {
           Case{"{", "解析 provider auth registry 失败: "},
           // A state without its required update time.
           Case{R"({"providers":{"p":{"providerId":"p","authMode":"api_key",
                "lifecycleState":"connected","generation":1}}})",
                "解析 provider auth registry 失败: "},
       }) {
    put(path(), c.text);
    auto registry = read_provider_auth_registry_locked(path());
    ASSERT_FALSE(registry) << c.text;
    EXPECT_TRUE(registry.error().text().starts_with(c.error_start)) << registry.error().text();
  }
}

TEST_F(ProviderAuthRegistryTest, SavesAtTheSameRevisionLetOnlyTheFirstWrite) {
  auto first = read_provider_auth_registry_locked(path());
  auto second = first;
  ASSERT_TRUE(first);
  first->providers["a"] = connected_state("a", 1);
  second->providers["b"] = connected_state("b", 1);
  ASSERT_TRUE(save_provider_auth_registry(path(), *first));
  Status late = save_provider_auth_registry(path(), *second);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "provider auth registry revision 已变化，拒绝覆盖并发更新");
  auto stored = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1u);
  EXPECT_TRUE(stored->providers.contains("a"));
  EXPECT_FALSE(stored->providers.contains("b"));
}

TEST_F(ProviderAuthRegistryTest, RevisionOverflowWritesNothing) {
  ProviderAuthRegistry registry;
  registry.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(write_provider_auth_registry(path(), registry));
  const std::string before = slurp(path());
  registry.providers["a"] = connected_state("a", 1);
  Status saved = save_provider_auth_registry(path(), registry);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "provider auth registry revision 已溢出");
  EXPECT_EQ(slurp(path()), before);
}

TEST_F(ProviderAuthRegistryTest, UpdatesCommitOneProviderAtItsGeneration) {
  ProviderAuthRegistry disk;
  disk.providers["other"] = connected_state("other", 7);
  disk.pending_sessions.push_back({"s1", "p", "n1", std::nullopt, std::nullopt, 3, "t", "t"});
  disk.pending_sessions.push_back({"s2", "other", "n2", std::nullopt, std::nullopt, 7, "t", "t"});
  ASSERT_TRUE(write_provider_auth_registry(path(), disk));

  ProviderAuthRegistry working;
  working.providers["p"] = connected_state("p", 1);
  // "p" has no state on disk: only the expected generation 0 applies.
  auto applied = update_provider_auth_registry(path(), working, "p", 3);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  applied = update_provider_auth_registry(path(), working, "p", 0);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  auto stored = read_provider_auth_registry(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1u);
  EXPECT_EQ(stored->providers.at("p").generation, 1u);
  EXPECT_EQ(stored->providers.at("other").generation, 7u);
  // The working copy had no sessions of "p": the one on disk went, the other provider's stayed.
  ASSERT_EQ(stored->pending_sessions.size(), 1u);
  EXPECT_EQ(stored->pending_sessions[0].session_id, "s2");

  // A working copy without the provider removes its state.
  applied = update_provider_auth_registry(path(), ProviderAuthRegistry{}, "p", 1);
  ASSERT_TRUE(applied && *applied);
  stored = read_provider_auth_registry(path());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->providers.contains("p"));
  EXPECT_TRUE(stored->providers.contains("other"));
}

TEST_F(ProviderAuthRegistryTest, AbsentOptionalKeysAreWrittenBackAsNull) {
  put(path(), R"({"pendingSessions":[{"sessionId":"s","providerId":"openai","stateNonce":"n",
      "generation":2,"startedAt":"a","expiresAt":"b"}]})");
  auto registry = read_provider_auth_registry(path());
  ASSERT_TRUE(registry) << registry.error().text();
  ASSERT_TRUE(write_provider_auth_registry(path(), *registry));
  const std::string text = slurp(path());
  EXPECT_NE(text.find("\"pkceVerifier\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"context\": null"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"revision\": 0,")) << text;
}

TEST_F(ProviderAuthRegistryTest, ConcurrentSaversNeverLoseACommittedRevision) {
  ASSERT_TRUE(write_provider_auth_registry(path(), ProviderAuthRegistry{}));
  std::atomic<int> committed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 10; ++n) {
        auto copy = read_provider_auth_registry_locked(path());
        if (!copy) continue;
        copy->providers["p" + std::to_string(t)] = connected_state("p", n);
        if (save_provider_auth_registry(path(), *copy)) ++committed;
      }
    });
  }
  for (auto& th : threads) th.join();
  auto stored = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, static_cast<std::uint64_t>(committed.load()));
}

TEST_F(ProviderAuthRegistryTest, StaleSignInsExpireOnce) {
  ProviderAuthRegistry registry;
  ProviderCapabilityState openai = connected_state("openai", 4);
  openai.auth_mode = "oauth";
  openai.auth = ProviderAuthSnapshot{};
  openai.auth->expires_at = "2000-01-01T00:00:00+00:00";
  registry.providers["openai"] = openai;
  ProviderCapabilityState fresh = connected_state("fresh", 1);
  fresh.auth = ProviderAuthSnapshot{};
  fresh.auth->expires_at = "2200-01-01T00:00:00+00:00";
  registry.providers["fresh"] = fresh;
  ASSERT_TRUE(write_provider_auth_registry(path(), registry));
  auto changed = expire_stale_provider_auth_entries(path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1u);
  auto stored = read_provider_auth_registry(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->providers.at("openai").lifecycle_state, "token_expired");
  EXPECT_EQ(stored->providers.at("openai").auth->last_error, "provider access token expired");
  EXPECT_EQ(stored->providers.at("fresh").lifecycle_state, "connected");
  changed = expire_stale_provider_auth_entries(path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  EXPECT_EQ(read_provider_auth_registry(path())->revision, 1u);
}

class ConnectionSecretVaultTest : public testing::TestEnvironment {};

TEST_F(ConnectionSecretVaultTest, SecretsRoundTripSealedAndNeverInTheClearOnDisk) {
  ProviderSecretValue value;
  value.api_key = "sk-very-secret-key-123";
  auto ref = write_connection_secret("deepseek-official", 3, value);
  ASSERT_TRUE(ref) << ref.error().text();
  auto read = resolve_provider_secret(*ref);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->api_key, "sk-very-secret-key-123");
  EXPECT_EQ(all_files_under(data_dir()).find("sk-very-secret-key-123"), std::string::npos);
  EXPECT_EQ(all_files_under(standin_root()).find("sk-very-secret-key-123"), std::string::npos);
  // The key is not in the vault folder, only in the credential store.
  EXPECT_EQ(all_files_under(storage_plane::connection_auth_secrets_dir()).find("credential"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(standin_root() / "credential-store"));
  auto exists = connection_secret_exists(ref->id);
  ASSERT_TRUE(exists && *exists);
  ASSERT_TRUE(delete_connection_secret(ref->id));
  ASSERT_TRUE(delete_connection_secret(ref->id));
  read = resolve_provider_secret(*ref);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

// Every vault file, the credential stand-in's entries and the registry are the user's alone
// after a write, also when an older version left them open to others.
TEST_F(ConnectionSecretVaultTest, VaultFilesAndTheirFoldersEndUserOnly) {
  ProviderSecretValue value;
  value.api_key = "sk-first";
  auto first = write_connection_secret("p", 1, value);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(save_provider_auth_registry(provider_auth_registry_path(), ProviderAuthRegistry{}));
  const fs::path vault = storage_plane::connection_auth_secrets_dir();
  const fs::path store = standin_root() / "credential-store";
  std::vector<fs::path> opened = {data_dir(), vault.parent_path(), vault, store,
                                  provider_auth_registry_path().parent_path()};
  for (const fs::path& folder : opened) {
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  }
  std::vector<fs::path> files;
  for (const fs::path& folder : {vault, store}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  files.push_back(provider_auth_registry_path());
  for (const fs::path& file : files) {
    fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  }

  value.api_key = "sk-second";
  auto second = write_connection_secret("p", 2, value);
  ASSERT_TRUE(second) << second.error().text();
  auto current = read_provider_auth_registry(provider_auth_registry_path());
  ASSERT_TRUE(current) << current.error().text();
  ASSERT_TRUE(save_provider_auth_registry(provider_auth_registry_path(), *current));
  // A secret that is only read again is narrowed when it is used.
  auto read = resolve_provider_secret(*first);
  ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().text());
  files.push_back(vault / (second->id + ".json"));
  for (const fs::path& file : files) {
    EXPECT_EQ(nuvra::testing::permissions_of(file), "0600") << file;
  }
  for (const fs::path& folder : opened) {
    EXPECT_EQ(nuvra::testing::permissions_of(folder), "0700") << folder;
  }
}

TEST_F(ConnectionSecretVaultTest, AlteredOrMisplacedEnvelopesAreRefused) {
  ProviderSecretValue value;
  value.api_key = "sk-1";
  auto ref = write_connection_secret("p", 1, value);
  ASSERT_TRUE(ref);
  const fs::path file = storage_plane::connection_auth_secrets_dir() / (ref->id + ".json");
  const std::string original = slurp(file);
  // Another file name than the one it was sealed for.
  ProviderSecretRef moved{"moved-secret", ref->created_at};
  put(storage_plane::connection_auth_secrets_dir() / "moved-secret.json", original);
  auto read = resolve_provider_secret(moved);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "connection_secret_vault_integrity_failed");
  // A changed owner generation in the authenticated data.
  std::string altered = original;
  const auto at = altered.find("\"generation\": 1");
  ASSERT_NE(at, std::string::npos);
  altered.replace(at, 15, "\"generation\": 2");
  put(file, altered);
  read = resolve_provider_secret(*ref);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "connection_secret_vault_integrity_failed");
  // Ids that could leave the folder are refused before any file is touched.
  read = resolve_provider_secret({"../registry", "t"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "connection_secret_vault_integrity_failed");
}

TEST_F(ConnectionSecretVaultTest, ADisabledKeychainStoresNothing) {
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", "1");
  ProviderSecretValue value;
  value.api_key = "sk-1";
  auto ref = write_connection_secret("p", 1, value);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().text(),
            "写入 Connection Secret Vault 失败: connection_secret_vault_locked");
  EXPECT_EQ(all_files_under(data_dir()).find("sk-1"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
