// Provider secrets in the connection secret vault: references that name their provider and
// generation, the binding of what they open, legacy files moved in, and the secrets the first
// vault build wrote still readable.
#include "runtime/nuvra_runtime/provider_auth_vault.h"

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/ids.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace fs = std::filesystem;
namespace sv = domain::connectors::secret_vault;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Fixture for the tests that store secrets, with helpers to search the files on disk for clear
// text, to locate a stored envelope and to build a value. The reference parser's test above all
// needs none of this and runs as a plain TEST.
class ProviderSecretTest : public testing::TestEnvironment {
 protected:
  // Joins the contents of the regular files at any depth under `root`, so one search covers them
  // together. A root that does not exist gives an empty string, since the iterator would throw on
  // it.
  static std::string every_file(const fs::path& root) {
    std::string out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out += read_file(e.path());
    }
    return out;
  }
  // An envelope is stored as "<id>.json", so a test can copy one under another id or check its
  // mode without going through the vault.
  static fs::path vault_file(std::string_view id) {
    return storage_plane::connection_auth_secrets_dir() / (std::string(id) + ".json");
  }
  // Leaves the other three fields unset, which keeps an absent token distinct from an empty one.
  static ProviderSecretValue api_key(std::string key) {
    ProviderSecretValue value;
    value.api_key = std::move(key);
    return value;
  }
};

// A provider id may itself contain "-", so splitting from the front would be ambiguous. From the
// end, "deepseek-official-3-<uuid>" gives up the UUID, then 3, and what remains is
// "deepseek-official".
TEST(ProviderSecretRefTest, IdsTakeApartFromTheirEnd) {
  const std::string uuid = new_uuid_v4();
  auto parts = parse_provider_secret_ref_id("openai-12-" + uuid);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->provider_id, "openai");
  EXPECT_EQ(parts->generation, 12u);
  parts = parse_provider_secret_ref_id("deepseek-official-3-" + uuid);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->provider_id, "deepseek-official");
  std::string upper = uuid;
  // The cast matters because std::toupper is undefined for a negative char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In order: a signed generation, a leading zero, an upper-case UUID, an empty provider id,
  // upper-case letters in the provider id, no generation, a generation of 2^64 (one more than
  // uint64_t holds), and text too short to contain a UUID. Accepting "01" or "+1" would let two
  // different ids name the same generation.
  for (const std::string& id : {"openai-+1-" + uuid, "openai-01-" + uuid, "openai-1-" + upper,
                                "-1-" + uuid, "OpenAI-1-" + uuid, "openai-" + uuid,
                                "openai-18446744073709551616-" + uuid, std::string("x")}) {
    auto refused = parse_provider_secret_ref_id(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "provider secret ref 格式无效");
  }
}

TEST_F(ProviderSecretTest, SecretsAreBoundToTheirProviderAndGenerationAndNeverInTheClear) {
  auto ref = write_connection_secret("deepseek-official", 3, api_key("sk-very-secret-key-123"));
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_TRUE(ref->id.starts_with("deepseek-official-3-"));
  // Reads the envelope without opening the secret: the instance id and generation it is bound to
  // can be checked on their own.
  auto envelope = sv::read_secret_envelope(sv::open_connection_secret_vault(), ref->id);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->aad.instance_id, "ai-provider-deepseek-official");
  EXPECT_EQ(envelope->aad.generation, 3u);
  auto read = resolve_provider_secret(*ref);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
  EXPECT_EQ((*read)->api_key, "sk-very-secret-key-123");
  // Searched after both the write and the read, so clear text left behind by either step would be
  // found.
  EXPECT_EQ(every_file(data_dir()).find("sk-very-secret-key-123"), std::string::npos);
  EXPECT_EQ(every_file(standin_root()).find("sk-very-secret-key-123"), std::string::npos);

  // Copied under another provider's id or generation, it no longer opens.
  const std::string other = "deepseek-official-4-" + new_uuid_v4();
  // The copied bytes still carry generation 3 while the file name and the reference say 4. The
  // failure must be an integrity error, not an empty result, so a swapped file is never mistaken
  // for a missing secret.
  write_file(vault_file(other), read_file(vault_file(ref->id)));
  auto moved = resolve_provider_secret({other, ref->created_at});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "读取 Connection Secret Vault 凭证失败: connection_secret_vault_integrity_failed");
  // An id that is no canonical reference is refused by its form, so "../" cannot lead out of the
  // secrets folder.
  auto outside = resolve_provider_secret({"../registry", "t"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "provider secret ref 格式无效");

  ASSERT_TRUE(sv::delete_connection_secret(sv::open_connection_secret_vault(), ref->id));
  // With the envelope deleted and no legacy file, the call itself succeeds and holds an empty
  // optional. Callers must therefore test both the Result and the optional inside it.
  read = resolve_provider_secret(*ref);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(ProviderSecretTest, LegacyFilesMoveIntoTheVaultOnce) {
  const std::string id = "openai-2-" + new_uuid_v4();
  const fs::path legacy = storage_plane::provider_auth_secrets_dir() / (id + ".json");
  // The names are the JSON keys of the record, not the C++ members; the absent "apiKey" is allowed
  // because that field is defaulted.
  write_file(legacy, R"({"accessToken":"at","refreshToken":"rt","idToken":"it"})");
  auto read = resolve_provider_secret({id, "t"});
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
  EXPECT_EQ((*read)->access_token, "at");
  EXPECT_EQ((*read)->id_token, "it");
  EXPECT_FALSE(fs::exists(legacy));
  auto envelope = sv::read_secret_envelope(sv::open_connection_secret_vault(), id);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->aad.instance_id, "ai-provider-openai");
  // The legacy file is gone by now, so this second resolve can be answered by the vault alone and
  // must give the same value.
  EXPECT_EQ(*resolve_provider_secret({id, "t"}), *read);

  // A legacy file left beside a vault secret must agree with it.
  write_file(legacy, R"({"accessToken":"other"})");
  // With two differing values there is no telling which is current, so neither is used.
  auto mismatch = resolve_provider_secret({id, "t"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "provider secret 迁移状态不一致，已阻止使用凭证");
  write_file(legacy, R"({"accessToken":"at","refreshToken":"rt","idToken":"it"})");
  // Vault and file agree again, so the secret resolves and the leftover file is removed, as after
  // a first move.
  ASSERT_TRUE(resolve_provider_secret({id, "t"}));
  EXPECT_FALSE(fs::exists(legacy));

  // A new id, so the vault holds nothing under it and the result depends on the legacy file. Its
  // size is 17000 + 13 = 17013 bytes, over the limit of 16384.
  const std::string big = "openai-3-" + new_uuid_v4();
  write_file(storage_plane::provider_auth_secrets_dir() / (big + ".json"),
             R"({"apiKey":")" + std::string(17000, 'k') + R"("})");
  EXPECT_EQ(resolve_provider_secret({big, "t"}).error().text(),
            "provider secret 不是受支持的常规文件");
}

// The legacy reader: at most 16 KiB of a regular file in a real folder, nothing when either is
// missing, and a link, a directory or a bigger file refused before a byte is read.
TEST_F(ProviderSecretTest, LegacySecretFilesAreReadOnlyWhenPlainAndSmall) {
  const fs::path folder = storage_plane::provider_auth_secrets_dir();
  const std::string id = "openai-7-" + new_uuid_v4();
  // The folder does not exist yet: nothing, even for an id that could not name a file.
  fs::remove_all(folder);
  // The missing folder is noticed before the id is looked at; the same id is an error below, once
  // the folder exists.
  auto none = read_legacy_provider_secret_file(folder, "../escape");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::create_directories(folder);
  EXPECT_EQ(read_legacy_provider_secret_file(folder, "../escape").error().text(),
            "provider secret ref 格式无效");
  none = read_legacy_provider_secret_file(folder, id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Builds valid JSON of exactly `bytes` bytes: 11 for the head, 2 for the tail, the rest key.
  // `bytes` must be at least 13, or the unsigned subtraction wraps around.
  auto sized = [](std::size_t bytes) {
    const std::string head = R"({"apiKey":")", tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'k') + tail;
  };
  const fs::path file = folder / (id + ".json");
  // `error` is compared as a prefix, because the parse failure goes on with details after its
  // fixed text.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // empty: read
  } cases[] = {
      {"16384 bytes", [&] { write_file(file, sized(16384)); }, ""},
      {"16385 bytes", [&] { write_file(file, sized(16385)); },
       "provider secret 不是受支持的常规文件"},
      {"a directory", [&] { fs::create_directory(file); }, "provider secret 不是受支持的常规文件"},
      {"a link",
       [&] {
         // The target is a small, valid secret file, so the link itself is the one reason left to
         // refuse it.
         write_file(folder / "elsewhere.json", sized(64));
         fs::create_symlink(folder / "elsewhere.json", file);
       },
       "provider secret 不是受支持的常规文件"},
      {"not JSON", [&] { write_file(file, "{"); }, "解析 provider secret 失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a file, a directory or a link here. remove_all clears any of
    // them, and for a link it removes the link and not its target.
    fs::remove_all(file);
    c.make();
    auto read = read_legacy_provider_secret_file(folder, id);
    if (c.error.empty()) {
      ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
      // The largest accepted file, 16384 bytes, less the 13 bytes around the key: 16371 characters
      // must arrive uncut.
      EXPECT_EQ((*read)->api_key->size(), 16384u - 13u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
    }
  }
  fs::remove_all(file);
  // Deleting a file that is already gone succeeds; a folder that is a link is refused.
  EXPECT_TRUE(delete_provider_secret_file(folder, id));
  // The link points at the real folder that was accepted above, so the refusal comes from the link
  // and not from what lies behind it.
  const fs::path linked = folder.parent_path() / "linked-provider-auth";
  fs::create_directory_symlink(folder, linked);
  EXPECT_EQ(read_legacy_provider_secret_file(linked, id).error().text(),
            "provider secret 目录不是常规目录");
  EXPECT_EQ(delete_provider_secret_file(linked, id).error().text(),
            "provider secret 目录不是常规目录");
}

// The registry has openai at generation 3. The generation 2 secret is dropped as older; the
// unnamed generation 3 secret stays while a refresh is running. The provider "gone" has no
// registry entry to compare with, so its secret stays as well.
TEST_F(ProviderSecretTest, OnlyOrphansOfOlderGenerationsAreDropped) {
  auto referenced = write_connection_secret("openai", 3, api_key("live"));
  auto orphan = write_connection_secret("openai", 2, api_key("left behind"));
  auto in_flight = write_connection_secret("openai", 3, api_key("committing"));
  auto unknown_provider = write_connection_secret("gone", 1, api_key("k"));
  ASSERT_TRUE(referenced && orphan && in_flight && unknown_provider);
  // The same id form under a connection's own owner is not a provider secret.
  const std::string foreign = "openai-1-" + new_uuid_v4();
  sv::ConnectionSecretValue value;
  value.access_token = "conn";
  // By its id this would be openai at generation 1, older than 3 and unreferenced, so its owner
  // "connection-x" is all that keeps it from being dropped.
  ASSERT_TRUE(sv::insert_connection_secret(sv::open_connection_secret_vault(), "connection-x", 1,
                                           foreign, value));
  ProviderAuthRegistry registry;
  // A reference into the registry, so the later change of lifecycle state is seen by the second
  // call.
  ProviderCapabilityState& openai = registry.providers["openai"];
  openai.provider_id = "openai";
  openai.generation = 3;
  openai.auth = ProviderAuthSnapshot{};
  openai.auth->secret_ref = *referenced;
  openai.lifecycle_state = ProviderLifecycleState::kRefreshing;
  auto dropped = drop_orphaned_provider_secrets(registry);
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(*dropped, 1u);
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  EXPECT_FALSE(*sv::connection_secret_exists(vault, orphan->id));
  for (const std::string& kept : {referenced->id, in_flight->id, unknown_provider->id, foreign}) {
    EXPECT_TRUE(*sv::connection_secret_exists(vault, kept)) << kept;
  }
  // Once no refresh is under way, a current secret nobody names is left over too.
  openai.lifecycle_state = ProviderLifecycleState::kTokenExpired;
  // Generation 3 still equals the provider's, but with nothing in progress the unnamed secret
  // goes. The referenced one has the same generation and survives because the registry names it.
  EXPECT_EQ(*drop_orphaned_provider_secrets(registry), 1u);
  EXPECT_FALSE(*sv::connection_secret_exists(vault, in_flight->id));
  EXPECT_TRUE(*sv::connection_secret_exists(vault, referenced->id));
}

TEST_F(ProviderSecretTest, SecretsOfTheFirstVaultBuildStayReadable) {
  // As the first build wrote them: id "provider-<owner>-<uuid>", owner "provider-auth:<owner>",
  // the key under "apiKey".
  const std::string id = "provider-deepseek-official-" + new_uuid_v4();
  sv::ConnectionSecretValue value;
  // This build kept the key in the credential map, and resolving must bring it back as `api_key`.
  value.credential_values["apiKey"] = "sk-earlier";
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  ASSERT_TRUE(sv::insert_connection_secret(vault, "provider-auth:deepseek-official", 1, id, value));
  // The owner is what stands between "provider-" and the UUID. The current id form, with its
  // generation, must not be taken for the earlier one.
  EXPECT_EQ(earlier_provider_secret_owner(id), "deepseek-official");
  EXPECT_FALSE(earlier_provider_secret_owner("deepseek-official-1-" + new_uuid_v4()));
  auto read = resolve_provider_secret({id, "t"});
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
  EXPECT_EQ((*read)->api_key, "sk-earlier");
  // Another owner's envelope under such a name does not pass.
  const std::string foreign = "provider-openai-" + new_uuid_v4();
  // The id names openai but the envelope is sealed for deepseek-official, so resolving must fail
  // outright; an empty optional would count as success here and fail the test.
  ASSERT_TRUE(
      sv::insert_connection_secret(vault, "provider-auth:deepseek-official", 1, foreign, value));
  EXPECT_FALSE(resolve_provider_secret({foreign, "t"}));
}

// Vault envelopes, the credential store's entries and the provider registry are the user's
// alone after use, also when an older version left them open to others. (A store key open to
// others is refused outright, so it is not widened here.)
TEST_F(ProviderSecretTest, VaultFilesAndTheirFoldersEndUserOnly) {
  auto first = write_connection_secret("p", 1, api_key("sk-first"));
  ASSERT_TRUE(first) << first.error().text();
  // Saved once up front so that the registry file exists and can be opened to others below.
  ASSERT_TRUE(save_provider_auth_registry(provider_auth_registry_path(), ProviderAuthRegistry{}));
  const fs::path vault = storage_plane::connection_auth_secrets_dir();
  const fs::path store = standin_root() / "credential-store";
  const std::vector<fs::path> folders = {
      data_dir(), vault.parent_path(), vault,
      store,      store / "entries",   provider_auth_registry_path().parent_path()};
  // Imitates what an older version left behind. The first write has to come before this, as it
  // creates the folders and files being widened.
  for (const fs::path& folder : folders) {
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  }
  std::vector<fs::path> files;
  for (const fs::path& folder : {vault, store / "entries"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const fs::path extension = entry.path().extension();
      // Picks out envelopes and store entries by extension, which leaves a store key file at its
      // own mode.
      if (extension == ".json" || extension == ".cred") files.push_back(entry.path());
    }
  }
  files.push_back(provider_auth_registry_path());
  for (const fs::path& file : files) {
    fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  }

  // Writing a second secret and saving the registry again must narrow the existing folders, not
  // just the files they create.
  auto second = write_connection_secret("p", 2, api_key("sk-second"));
  ASSERT_TRUE(second) << second.error().text();
  auto current = read_provider_auth_registry(provider_auth_registry_path());
  ASSERT_TRUE(current) << current.error().text();
  ASSERT_TRUE(save_provider_auth_registry(provider_auth_registry_path(), *current));
  // A secret that is only read again is narrowed when it is read.
  auto read = resolve_provider_secret(*first);
  ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().text());
  // Added late because this envelope did not exist when the list was gathered; it checks that a
  // new file starts out at 0600.
  files.push_back(vault_file(second->id));
  for (const fs::path& file : files) {
    EXPECT_EQ(nuvra::testing::permissions_of(file), "0600") << file;
  }
  for (const fs::path& folder : folders) {
    EXPECT_EQ(nuvra::testing::permissions_of(folder), "0700") << folder;
  }
}

TEST_F(ProviderSecretTest, ADisabledKeychainStoresNothingUsable) {
  // Has to be set before the write, which is expected to fail with the vault's own code after the
  // fixed prefix.
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", "1");
  auto ref = write_connection_secret("p", 1, api_key("sk-1"));
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().text(),
            "写入 Connection Secret Vault 失败: connection_secret_vault_locked");
  // The failed write must not fall back to leaving the key in a file as clear text.
  EXPECT_EQ(every_file(data_dir()).find("sk-1"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
