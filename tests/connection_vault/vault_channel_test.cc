// The vault commands of head-less nuvra_desktop through its outside test channel, as the page
// calls them: status, the migration of both legacy forms, the envelopes it writes checked
// field by field, a rotation, one stopped by a tampered envelope and resumed with its journal's
// key; and a portable vault unlocked by pass phrase across restarts and changed to a new one.
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;
using namespace std::chrono_literals;

// Drives the vault commands of a running program and checks their effect on disk. The legacy files
// are seeded while the program runs, then migrated and rotated by command, and the resulting
// envelopes are read both as raw JSON and through the vault code linked into the test. The
// registry, the legacy files and owners() describe the same three connections and must be changed
// together.
class VaultChannelTest : public testing::DesktopChannelTest {
 protected:
  VaultChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The tests also use the storage and vault code inside the test process. What that code has
  // cached is dropped after each test, so the next one does not start with this one's folders or
  // session.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }

  // Legacy secrets and envelopes share this folder and the same name, the secret reference plus
  // ".json", so migration replaces a file in place. The rotation journal lies here too.
  fs::path vault_dir() const { return data_dir() / "secrets" / "connection-auth"; }
  // Waits for the exit, so that the next start_desktop() does not overlap with a program still
  // using the same data folder. Call it only while the program runs.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }
  // Connections in the registry whose secrets are legacy plaintext files of both forms.
  void seed_legacy_connections() {
    // Each connection gets its own generation (3, 4 and 1), so an envelope bound to the wrong
    // connection shows up in the field checks.
    bj::object connections;
    auto add = [&](std::string id, std::uint64_t generation, std::string secret) {
      connections[id] = bj::object{
          {"instanceId", id},
          {"connectorId", "c"},
          {"authKind", "api-key"},
          {"lifecycleState", "connected"},
          {"generation", generation},
          {"auth", bj::object{{"secretRef", bj::object{{"id", secret}, {"createdAt", "t"}}}}},
          {"updatedAt", "t"}};
    };
    add("app:mail", 3, "mail-secret");
    add("app:db", 4, "db-secret");
    add("app:c0", 1, "c0-secret");
    testing::write_file(data_dir() / "state" / "connection-auth" / "registry.json",
                        bj::serialize(bj::object{{"version", 1}, {"connections", connections}}));
    // This form holds the bare tokens and does not say whose they are. The instance id and
    // generation expected in its envelope, app:mail and 3, can only come from the registry.
    testing::write_file(vault_dir() / "mail-secret.json",
                        R"({"accessToken":"at-mail-123","refreshToken":"rt-mail-456"})");
    // This form wraps the secret and names its owner itself; the values agree with the registry
    // entry above.
    testing::write_file(vault_dir() / "db-secret.json",
                        R"({"version":1,"kind":"local-api-credential","instanceId":"app:db",)"
                        R"("generation":4,"secretRefId":"db-secret",)"
                        R"("secret":{"credentialValues":{"password":"pw-db-789"}}})");
    testing::write_file(vault_dir() / "c0-secret.json", R"({"credentialValues":{"k":"v-c0-000"}})");
  }
  // Secret reference to instance id and generation, as seed_legacy_connections() writes them.
  static std::map<std::string, std::pair<std::string, std::uint64_t>> owners() {
    return {{"mail-secret", {"app:mail", 3}},
            {"db-secret", {"app:db", 4}},
            {"c0-secret", {"app:c0", 1}}};
  }
  // Joins the contents of all regular files below root, so one search covers them. File names are
  // not part of the text. The iterator throws when root does not exist, so callers check first
  // where it may be absent.
  std::string every_file(const fs::path& root) const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out += testing::read_file(e.path());
    }
    return out;
  }
  // Call it only after the migration, since the seeded legacy files hold these very values. The
  // log is searched for the bare word "phrase", which is stricter than the two values: even a
  // message that mentions a passphrase fails.
  void expect_nothing_in_the_clear() {
    for (std::string_view secret :
         {"at-mail-123", "rt-mail-456", "pw-db-789", "v-c0-000", "first phrase", "second phrase"}) {
      EXPECT_EQ(every_file(data_dir()).find(secret), std::string::npos) << secret;
      if (fs::exists(standin_root())) {
        EXPECT_EQ(every_file(standin_root()).find(secret), std::string::npos) << secret;
      }
    }
    EXPECT_EQ(testing::read_file(log_).find("phrase"), std::string::npos);
  }
};

// The connection registry keeps token answers and their parse texts: it is written for the
// user alone, also over a file and folder an older version left readable by others.
TEST_F(VaultChannelTest, TheConnectionRegistryIsTheUsersAlone) {
  const fs::path folder = data_dir() / "state" / "connection-auth";
  const fs::path file = folder / "registry.json";
  testing::write_file(file, R"({"version":1,"connections":{}})");
  // Sets the file to 0644 and, below, the folder to 0755. Explicit permissions make the starting
  // point independent of the umask the test runs under.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  start_desktop();
  // Connecting makes the program write the registry; the modes are checked after that write.
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                     {"apiKey", "sk-live-0600"},
                                     {"baseUrl", "https://127.0.0.1:9"}}}});
  // If stat fails, the zeroed struct gives mode 0, which would satisfy the last check below; the
  // expectation inside the lambda is what reports that case.
  const auto mode = [](const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 0777;
  };
  // Shows that the program really rewrote the file, so the modes below belong to its write and not
  // to the seeded one.
  ASSERT_NE(testing::read_file(file).find("app:custom-api:1"), std::string::npos);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(folder), 0700u);
  // For the parent folder only the group and other bits must be clear; the owner's bits are left
  // open.
  EXPECT_EQ(mode(data_dir() / "state") & 0077, 0u);
}

TEST_F(VaultChannelTest, AnInstalledVaultMigratesRotatesAndResumesAStoppedRotation) {
  start_desktop();
  bj::value status = ok("connection_secret_vault_get_status", bj::object{});
  // Comparing the serialized text also fixes the order of the fields and that unknown values are
  // written as null, not left out.
  EXPECT_EQ(bj::serialize(status),
            R"({"mode":"installed","currentKeyId":null,"rotationInProgress":false,)"
            R"("encryptedSecretCount":0,"legacySecretCount":0,"portableUnlocked":null})");
  // Seeded after the program has started: the count of 3 below shows that the status looks at the
  // folder anew, without a restart.
  seed_legacy_connections();
  EXPECT_EQ(ok("connection_secret_vault_get_status", bj::object{}).at("legacySecretCount"), 3);
  EXPECT_EQ(refused("connection_secret_vault_rotate", bj::object{}),
            "connection_secret_vault_legacy_migration_required");
  EXPECT_EQ(ok("connection_secret_vault_migrate_legacy", bj::object{}), 3);
  status = ok("connection_secret_vault_get_status", bj::object{});
  EXPECT_EQ(status.at("encryptedSecretCount"), 3);
  EXPECT_EQ(status.at("legacySecretCount"), 0);
  const std::string first_key(status.at("currentKeyId").as_string());
  EXPECT_TRUE(first_key.starts_with("platform-"));

  // Each envelope, field by field.
  for (const auto& [id, owner] : owners()) {
    const std::string text = testing::read_file(vault_dir() / (id + ".json"));
    EXPECT_FALSE(text.ends_with("\n"));
    bj::object e = bj::parse(text).as_object();
    // The five are version, keyId, nonce, ciphertext and aad.
    EXPECT_EQ(e.size(), 5u) << text;  // no kdfSalt in an installed envelope
    EXPECT_EQ(e.at("version"), 1);
    EXPECT_EQ(e.at("keyId"), first_key.c_str());
    auto nonce = base64_decode(std::string_view(e.at("nonce").as_string()));
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 12u);
    ASSERT_TRUE(base64_decode(std::string_view(e.at("ciphertext").as_string())));
    const bj::object& aad = e.at("aad").as_object();
    // Ten fields: envelopeVersion, keyId, the five kdf fields, instanceId, generation and
    // secretRefId. An installed vault keeps the kdf fields as explicit nulls, and at() throws if
    // one is missing.
    EXPECT_EQ(aad.size(), 10u);
    EXPECT_EQ(aad.at("envelopeVersion"), 1);
    EXPECT_EQ(aad.at("keyId"), first_key.c_str());
    for (std::string_view kdf :
         {"kdfSalt", "kdfAlgorithm", "kdfMemoryKib", "kdfIterations", "kdfParallelism"}) {
      EXPECT_TRUE(aad.at(kdf).is_null()) << kdf;
    }
    EXPECT_EQ(aad.at("instanceId"), owner.first.c_str());
    EXPECT_EQ(aad.at("generation"), owner.second);
    EXPECT_EQ(aad.at("secretRefId"), id.c_str());
  }
  // And what they hold, opened here with the same key store.
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  // The result has two layers: the outer one holds an error, the inner one is empty when there is
  // no such secret. Both are tested before use. The binding must name the instance and generation
  // the envelope was written for.
  auto db = sv::read_connection_secret(vault, "db-secret", sv::SecretBinding{"app:db", 4});
  ASSERT_TRUE(db && *db) << (db ? "none" : db.error().text());
  EXPECT_EQ((*db)->credential_values.at("password"), "pw-db-789");
  auto mail = sv::read_connection_secret(vault, "mail-secret", sv::SecretBinding{"app:mail", 3});
  ASSERT_TRUE(mail && *mail);
  EXPECT_EQ((*mail)->refresh_token, "rt-mail-456");

  bj::value rotated = ok("connection_secret_vault_rotate", bj::object{});
  const std::string second_key(rotated.at("keyId").as_string());
  EXPECT_TRUE(second_key.starts_with("vault-"));
  EXPECT_EQ(rotated.at("rotated"), 3);
  EXPECT_EQ(rotated.at("remaining"), 0);
  // Expected to be true although no rotation was interrupted before, just as after the real stop
  // below. In an installed vault this field does not tell the two apart.
  EXPECT_EQ(rotated.at("resumed"), true);
  EXPECT_EQ(ok("connection_secret_vault_get_status", bj::object{}).at("currentKeyId"),
            second_key.c_str());
  // The vault opened before the rotation still reaches the same key store, and the old key must be
  // gone from it once no envelope needs it.
  EXPECT_EQ(vault.key_store->read_vault_key(first_key).kind, sv::VaultKeyRead::Kind::kMissing);

  // A tampered authenticated value stops the next rotation at that envelope; the journal stays.
  const fs::path db_file = vault_dir() / "db-secret.json";
  const std::string kept = testing::read_file(db_file);
  bj::value tampered = bj::parse(kept);
  // Only the bound generation changes, from 4 to 5; key id, nonce and ciphertext stay as written.
  // The refusal therefore comes from the authenticated data alone.
  tampered.as_object().at("aad").as_object()["generation"] = 5;
  testing::write_file(db_file, bj::serialize(tampered));
  EXPECT_EQ(refused("connection_secret_vault_rotate", bj::object{}),
            "connection_secret_vault_integrity_failed");
  status = ok("connection_secret_vault_get_status", bj::object{});
  EXPECT_EQ(status.at("rotationInProgress"), true);
  // The old key stays current while the rotation is unfinished, even though one envelope has
  // already moved to the next key.
  EXPECT_EQ(status.at("currentKeyId"), second_key.c_str());
  bj::object journal =
      bj::parse(testing::read_file(vault_dir() / "vault-rotation.json")).as_object();
  const std::string journal_key(journal.at("nextKeyId").as_string());
  EXPECT_EQ(journal.at("previousKeyId"), second_key.c_str());
  EXPECT_EQ(journal.at("nextIndex"), 1);  // c0-secret moved, db-secret stopped it

  // Puts back the exact envelope, still under second_key, so the resumed rotation has to read it
  // with the previous key.
  testing::write_file(db_file, kept);
  bj::value resumed = ok("connection_secret_vault_rotate", bj::object{});
  EXPECT_EQ(resumed.at("keyId"), journal_key.c_str());
  // Of the three envelopes c0-secret, at index 0, was done before the stop. Resuming at index 1
  // leaves db-secret and mail-secret, so 2, and the key id must be the one from the journal, not a
  // new one.
  EXPECT_EQ(resumed.at("rotated"), 2);
  EXPECT_EQ(resumed.at("resumed"), true);
  status = ok("connection_secret_vault_get_status", bj::object{});
  EXPECT_EQ(status.at("rotationInProgress"), false);
  EXPECT_EQ(status.at("currentKeyId"), journal_key.c_str());
  expect_nothing_in_the_clear();
}

// The process ids of `parent`'s children.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ppid ...", and the name may itself hold blanks and
    // parentheses, so the last ")" marks its end. From "12 (a) b) S 7" the text two characters
    // further on is "S 7", which gives parent 7. A process that has gone meanwhile yields empty
    // text and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST_F(VaultChannelTest, APortableVaultUnlocksAcrossRestartsAndChangesItsPassPhrase) {
  fs::create_directories(temp_path() / "portable");
  env_.set("NUVRA_PORTABLE_ROOT", (temp_path() / "portable").string());
  env_.set("NUVRA_CONNECTION_VAULT_PASSPHRASE", "first phrase");
  start_desktop();
  bj::value status = ok("connection_secret_vault_get_status", bj::object{});
  EXPECT_EQ(status.at("mode"), "portable");
  EXPECT_EQ(status.at("portableUnlocked"), true);
  // The worker the program keeps warm never sees the pass phrase.
  std::vector<pid_t> children;
  // Waits up to 300 times 100 ms, about 30 s, for the first child. Without the assertion after it,
  // an empty list would let the environment check pass on nothing.
  for (int i = 0; i < 300 && children.empty(); ++i) {
    children = children_of(pid_);
    if (children.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(children.empty());
  // A child caught between fork and exec still holds a copy of the program's own
  // environment; what counts is the environment it runs with, so wait for its exec.
  const auto exe_of = [](pid_t pid) {
    // With an error code instead of an exception, a child that has ended gives an empty path. That
    // differs from own_exe, so the wait below stops at once.
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  };
  const fs::path own_exe = exe_of(pid_);
  for (pid_t child : children) {
    for (int i = 0; i < 100 && exe_of(child) == own_exe; ++i) std::this_thread::sleep_for(30ms);
  }
  for (pid_t child : children) {
    // A child that ends while its environment is read has none left to hold the pass phrase.
    std::string environ;
    try {
      environ = testing::read_file(fs::path("/proc") / std::to_string(child) / "environ");
    } catch (const std::ios_base::failure&) {
      continue;
    }
    EXPECT_EQ(environ.find("NUVRA_CONNECTION_VAULT_PASSPHRASE"), std::string::npos) << child;
  }
  seed_legacy_connections();
  EXPECT_EQ(ok("connection_secret_vault_migrate_legacy", bj::object{}), 3);
  for (const auto& [id, owner] : owners()) {
    bj::object e = bj::parse(testing::read_file(vault_dir() / (id + ".json"))).as_object();
    EXPECT_EQ(e.at("keyId"), "portable-v1");
    // 24 base64 characters are what a 16-byte salt takes, padding included.
    EXPECT_EQ(e.at("kdfSalt").as_string().size(), 24u);
    // The salt stands both beside the ciphertext and in the authenticated data, and the two copies
    // must agree.
    EXPECT_EQ(e.at("aad").at("kdfSalt"), e.at("kdfSalt"));
    EXPECT_EQ(e.at("aad").at("kdfAlgorithm"), "argon2id");
    EXPECT_EQ(e.at("aad").at("kdfMemoryKib"), 65536);
  }
  // A portable vault derives its key from the pass phrase and must leave nothing in the platform's
  // credential store.
  EXPECT_FALSE(fs::exists(standin_root() / "credential-store"));

  // Started again without the variable: locked until the right pass phrase comes.
  stop();
  env_.unset("NUVRA_CONNECTION_VAULT_PASSPHRASE");
  start_desktop();
  EXPECT_EQ(ok("connection_secret_vault_get_status", bj::object{}).at("portableUnlocked"), false);
  // A wrong phrase gives the same code as a tampered envelope. The status after it shows that the
  // failed try left the vault locked.
  EXPECT_EQ(refused("connection_secret_vault_unlock",
                    bj::object{{"input", bj::object{{"passphrase", "wrong phrase"}}}}),
            "connection_secret_vault_integrity_failed");
  EXPECT_EQ(ok("connection_secret_vault_get_status", bj::object{}).at("portableUnlocked"), false);
  // The command asks for a phrase before the vault sees a blank one (which it takes as locked).
  EXPECT_EQ(refused("connection_secret_vault_unlock",
                    bj::object{{"input", bj::object{{"passphrase", "   "}}}}),
            "connection_secret_vault_portable_passphrase_required");
  EXPECT_EQ(refused("connection_secret_vault_rotate", bj::object{}),
            "connection_secret_vault_portable_passphrase_required");
  status = ok("connection_secret_vault_unlock",
              bj::object{{"input", bj::object{{"passphrase", "first phrase"}}}});
  EXPECT_EQ(status.at("portableUnlocked"), true);
  bj::value rotated = ok("connection_secret_vault_rotate",
                         bj::object{{"input", bj::object{{"newPassphrase", "second phrase"}}}});
  EXPECT_TRUE(std::string_view(rotated.at("keyId").as_string()).starts_with("portable-"));
  EXPECT_EQ(rotated.at("rotated"), 3);
  EXPECT_EQ(rotated.at("resumed"), false);

  stop();
  start_desktop();
  EXPECT_EQ(refused("connection_secret_vault_unlock",
                    bj::object{{"input", bj::object{{"passphrase", "first phrase"}}}}),
            "connection_secret_vault_integrity_failed");
  // The key id outlives the restart, so it is read back from what the rotation stored.
  EXPECT_EQ(ok("connection_secret_vault_unlock",
               bj::object{{"input", bj::object{{"passphrase", "second phrase"}}}})
                .at("currentKeyId"),
            rotated.at("keyId"));
  // Every envelope opens under the new pass phrase, bound to its connection.
  const sv::SecretVault vault = sv::open_secret_vault_with(
      vault_dir(), nullptr, true, std::make_shared<sv::PortableVaultSession>("second phrase"));
  // This vault is opened in the test process from the folder and the new phrase alone, without a
  // key store, so the files must carry everything else needed to read them.
  for (const auto& [id, owner] : owners()) {
    auto read = sv::read_connection_secret(vault, id, sv::SecretBinding{owner.first, owner.second});
    EXPECT_TRUE(read && *read) << id << ": " << (read ? "none" : read.error().text());
  }
  expect_nothing_in_the_clear();
}

}  // namespace
}  // namespace nuvra
