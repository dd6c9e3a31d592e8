// Test support of the vault's tests: a fresh installed or portable vault in the test's data
// directory, file helpers and a key store that can be told to answer or hang.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/credential_store.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::secret_vault::test_support {

namespace fs = std::filesystem;

// Each test gets its own vault under the test's data directory. Secrets and keys can be reached
// both through the vault and directly, which lets a test damage a file or a key and then watch the
// vault's answer.
class VaultTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base is set up first because dir() is built on its data directory. The last two arguments
  // make an installed vault, which has no passphrase session.
  void SetUp() override {
    TestEnvironment::SetUp();
    store_ = std::make_shared<PlatformCredentialKeyStore>(std::string(kConnectionVaultService));
    vault_ = open_secret_vault_with(dir(), store_, false, nullptr);
  }
  // Clears any fault a test has set on the credential store, so it cannot reach the next test.
  void TearDown() override { platform::set_credential_store_faults_for_testing(std::nullopt); }

  fs::path dir() const { return data_dir() / "secrets" / "connection-auth"; }
  fs::path file(std::string_view id) const { return dir() / (std::string(id) + ".json"); }
  // Shares the folder and key store with `vault_`, so a test can look at the same files from an
  // installed and a portable vault.
  SecretVault portable(std::string passphrase) const {
    return open_secret_vault_with(dir(), store_, true,
                                  std::make_shared<PortableVaultSession>(std::move(passphrase)));
  }
  // Fills both the access token and the value map: "at-1" also gives the apiKey "k-at-1".
  static ConnectionSecretValue token(std::string access) {
    ConnectionSecretValue value;
    value.access_token = std::move(access);
    value.credential_values["apiKey"] = "k-" + *value.access_token;
    return value;
  }
  static std::string code(const Error& e) { return e.text(); }
  // Keeps only the permission bits, so the result compares directly with values such as 0600.
  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 0777;
  }
  // Joins the contents of all regular files so one search covers them. A missing root gives an
  // empty text, in which nothing is found.
  std::string every_file(const fs::path& root) const {
    std::string out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out += nuvra::testing::read_file(e.path());
    }
    return out;
  }
  // Gives an empty id when the key file does not parse, so a comparison fails without a crash.
  std::string current_key() const {
    auto config = from_json_text<VaultKeyConfig>(nuvra::testing::read_file(dir() / kVaultKeyFile));
    return config ? config->current_key_id : std::string();
  }

  // Shared with the vault, so a key written through this pointer is the one the vault reads next.
  std::shared_ptr<PlatformCredentialKeyStore> store_;
  SecretVault vault_;
};

// Compares the full text with the code; a mismatch prints the text received.
inline ::testing::AssertionResult has_code(const Error& error, SecretVaultError kind) {
  if (error.text() == secret_vault_error_code(kind)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error was " << error.text();
}

}  // namespace nuvra::domain::connectors::secret_vault::test_support
