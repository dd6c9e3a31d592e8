// The vault and the registry across processes: a driver killed at random points of a
// 40-envelope rotation and of envelope writes leaves no torn file, and a fresh process
// completes the work with every secret opening to what it was; a lock held by another program
// refuses at once; two programs writing one registry lose no update.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
namespace sv = domain::connectors::secret_vault;
namespace auth = domain::connectors::auth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEnvelopes = 40;

class VaultCrashTest : public testing::TestEnvironment {
 protected:
  fs::path dir() const { return storage_plane::connection_auth_secrets_dir(); }

  // Runs the driver to its end: its exit code and output.
  std::pair<int, std::string> run(const std::vector<std::string>& args) {
    const std::string log = (temp_path() / ("driver-" + std::to_string(++runs_) + ".log")).string();
    pid_t pid = testing::spawn_program_logged(NUVRA_VAULT_DRIVER, args, log);
    EXPECT_GT(pid, 0);
    const int code = testing::wait_exit_code(pid);
    return {code, testing::read_file(log)};
  }
  // Starts the driver and kills it after `delay`.
  void run_and_kill(const std::vector<std::string>& args, std::chrono::microseconds delay) {
    const std::string log = (temp_path() / ("killed-" + std::to_string(++runs_) + ".log")).string();
    pid_t pid = testing::spawn_program_logged(NUVRA_VAULT_DRIVER, args, log);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    (void)testing::wait_exit_code(pid);
  }
  // No file of the folder is torn: each secret file is a whole envelope or a whole legacy
  // value, and the vault's own files read as their records.
  void expect_no_torn_file() {
    for (const auto& e : fs::directory_iterator(dir())) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".json")) continue;
      const std::string text = testing::read_file(e.path());
      if (name == sv::kVaultKeyFile) {
        EXPECT_TRUE(from_json_text<sv::VaultKeyConfig>(text)) << name;
      } else if (name == sv::kRotationJournalFile) {
        EXPECT_TRUE(from_json_text<sv::RotationJournal>(text)) << name;
      } else {
        EXPECT_TRUE(from_json_text<sv::ConnectionSecretEnvelope>(text) ||
                    from_json_text<sv::ConnectionSecretValue>(text))
            << name << ": " << text;
      }
    }
  }
  static sv::ConnectionSecretValue value_of(int i) {
    sv::ConnectionSecretValue value;
    value.access_token = "access-" + std::to_string(i);
    value.credential_values["n"] = std::to_string(i);
    return value;
  }
  void expect_all_open(const std::vector<sv::LegacySecretBinding>& secrets) {
    const sv::SecretVault vault = sv::open_connection_secret_vault();
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      auto read = sv::read_connection_secret(
          vault, secrets[i].secret_id,
          sv::SecretBinding{secrets[i].instance_id, secrets[i].generation});
      ASSERT_TRUE(read && *read) << secrets[i].secret_id << ": "
                                 << (read ? "none" : read.error().text());
      EXPECT_EQ(**read, value_of(static_cast<int>(i))) << secrets[i].secret_id;
    }
  }

  std::mt19937 random_{20260301};
  int runs_ = 0;
};

TEST_F(VaultCrashTest, KilledRotationsResumeAndNoEnvelopeIsLost) {
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  std::vector<sv::LegacySecretBinding> secrets;
  for (int i = 0; i < kEnvelopes; ++i) {
    const std::string owner = "app:crash-" + std::to_string(i);
    auto ref =
        sv::create_connection_secret(vault, owner, static_cast<std::uint64_t>(i), value_of(i));
    ASSERT_TRUE(ref) << ref.error().text();
    secrets.push_back({owner, ref->id, static_cast<std::uint64_t>(i)});
  }
  const auto started = Clock::now();
  auto [code, out] = run({"rotate"});
  ASSERT_EQ(code, 0) << out;
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  std::uniform_int_distribution<std::int64_t> delay(0, full.count() * 6 / 5);
  int interrupted = 0;
  for (int round = 0; round < 50; ++round) {
    run_and_kill({"rotate"}, std::chrono::microseconds(delay(random_)));
    expect_no_torn_file();
    if (fs::exists(dir() / sv::kRotationJournalFile)) ++interrupted;
    auto [resumed, line] = run({"rotate"});
    ASSERT_EQ(resumed, 0) << "round " << round << ": " << line;
    auto result = from_json_text<sv::VaultRotationResult>(line);
    ASSERT_TRUE(result) << line;
    EXPECT_FALSE(fs::exists(dir() / sv::kRotationJournalFile));
    for (const auto& e : fs::directory_iterator(dir())) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".bak")) << e.path();
    }
    expect_all_open(secrets);
    // Outside a rotation every envelope carries the current key.
    for (const auto& s : secrets) {
      EXPECT_EQ(sv::read_secret_envelope(vault, s.secret_id)->key_id, result->key_id);
    }
    if (HasFatalFailure()) return;
  }
  // The random points must have fallen inside some rotations, not only before or after them.
  EXPECT_GT(interrupted, 0);
}

TEST_F(VaultCrashTest, KilledEnvelopeWritesLeaveWholeFilesAndAFreshRunFinishes) {
  std::vector<sv::LegacySecretBinding> secrets;
  for (int i = 0; i < kEnvelopes; ++i) {
    secrets.push_back({"app:legacy-" + std::to_string(i), "legacy-" + std::to_string(i),
                       static_cast<std::uint64_t>(i + 1)});
  }
  auto seed = [&] {
    for (int i = 0; i < kEnvelopes; ++i) {
      testing::write_file(dir() / ("legacy-" + std::to_string(i) + ".json"),
                          secret_value_bytes(value_of(i)));
    }
  };
  seed();
  const auto started = Clock::now();
  auto [code, out] = run({"migrate", std::to_string(kEnvelopes)});
  ASSERT_EQ(code, 0) << out;
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  std::uniform_int_distribution<std::int64_t> delay(0, full.count() * 6 / 5);
  for (int round = 0; round < 30; ++round) {
    seed();
    run_and_kill({"migrate", std::to_string(kEnvelopes)},
                 std::chrono::microseconds(delay(random_)));
    expect_no_torn_file();
    auto [finished, line] = run({"migrate", std::to_string(kEnvelopes)});
    ASSERT_EQ(finished, 0) << "round " << round << ": " << line;
    EXPECT_EQ(*sv::count_legacy_secret_files(sv::open_connection_secret_vault()), 0u);
    expect_all_open(secrets);
    if (HasFatalFailure()) return;
  }
}

TEST_F(VaultCrashTest, AVaultLockHeldByAnotherProgramRefusesAtOnce) {
  const std::string log = (temp_path() / "holder.log").string();
  pid_t holder = testing::spawn_program_logged(NUVRA_VAULT_DRIVER, {"hold-lock", "20000"}, log);
  ASSERT_GT(holder, 0);
  for (int i = 0; i < 3000 && testing::read_file(log).find("held") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(testing::read_file(log).find("held"), std::string::npos) << testing::read_file(log);
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  const auto started = Clock::now();
  auto refused = sv::create_connection_secret(vault, "app:x", 1, value_of(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connection_secret_vault_rotation_in_progress");
  // Refused without waiting for the holder, which keeps the lock for 20 s.
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(sv::read_connection_secret(vault, "x", std::nullopt).error().text(),
            "connection_secret_vault_rotation_in_progress");
  ::kill(holder, SIGKILL);
  (void)testing::wait_exit_code(holder);
  EXPECT_TRUE(sv::create_connection_secret(vault, "app:x", 1, value_of(1)));
}

TEST_F(VaultCrashTest, TwoProgramsBumpingOneRegistryEndAtTheExactSum) {
  std::vector<pid_t> writers;
  std::vector<std::string> logs;
  for (int i = 0; i < 2; ++i) {
    logs.push_back((temp_path() / ("bump-" + std::to_string(i) + ".log")).string());
    writers.push_back(
        testing::spawn_program_logged(NUVRA_VAULT_DRIVER, {"bump", "500"}, logs.back()));
    ASSERT_GT(writers.back(), 0);
  }
  for (std::size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(testing::wait_exit_code(writers[i]), 0) << testing::read_file(logs[i]);
  }
  auto registry = auth::load_current_connection_auth_registry();
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_EQ(registry->connections.at("app:bump").generation, 1000u);
}

}  // namespace
}  // namespace nuvra
