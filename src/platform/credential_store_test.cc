// The credential store stand-in: entries round-trip as UTF-16 text sealed under the store key,
// nothing is kept in the clear, wider modes are tightened or refused, and the hooks inject the
// failures the Credential Manager can give.
#include "platform/credential_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/private_files.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;

class CredentialStoreTest : public testing::TestEnvironment {
 protected:
  void TearDown() override { set_credential_store_faults_for_testing(std::nullopt); }
  fs::path store() const { return standin_root() / "credential-store"; }
  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 0777;
  }
  static std::string every_file(const fs::path& root) {
    std::string out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out += nuvra::testing::read_file(e.path());
    }
    return out;
  }
};

TEST_F(CredentialStoreTest, EntriesRoundTripSealedInPrivateFiles) {
  auto entry = CredentialEntry::open("com.example.service", "platform-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->target_name(), "platform-1.com.example.service");
  EXPECT_EQ(entry->user_name(), "platform-1");
  // Not there yet: reading creates nothing.
  ASSERT_FALSE(entry->get_secret_text());
  EXPECT_EQ(entry->get_secret_text().error(), CredentialStoreError::kNoEntry);
  EXPECT_FALSE(fs::exists(store()));

  const std::string secret = "c2VjcmV0LWtleS1ieXRlcy0xMjM0NTY3ODkwYWJjZGVm=ü😀";
  ASSERT_TRUE(entry->set_secret_text(secret));
  auto read = entry->get_secret_text();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, secret);
  EXPECT_EQ(every_file(standin_root()).find("c2VjcmV0"), std::string::npos);
  // Not even the UTF-16 form lies in the clear.
  EXPECT_EQ(every_file(standin_root()).find(std::string("c\0002\000V\000j", 8)), std::string::npos);

  const fs::path file = store() / "entries" / (sha256_hex_of_bytes(entry->target_name()) + ".cred");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(store()), 0700u);
  EXPECT_EQ(mode_of(store() / "entries"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(store() / "store.key"), 0600u);
  EXPECT_EQ(fs::file_size(store() / "store.key"), 32u);

  // Replacing keeps one entry; deleting twice gives no entry the second time.
  ASSERT_TRUE(entry->set_secret_text("second"));
  EXPECT_EQ(*entry->get_secret_text(), "second");
  EXPECT_EQ(nuvra::testing::names_in(store() / "entries").size(), 1u);
  ASSERT_TRUE(entry->delete_credential());
  ASSERT_FALSE(entry->delete_credential());
  EXPECT_EQ(entry->delete_credential().error(), CredentialStoreError::kNoEntry);
}

TEST_F(CredentialStoreTest, WiderModesAreTightenedOrRefused) {
  auto entry = CredentialEntry::open("svc", "acct");
  ASSERT_TRUE(entry && entry->set_secret_text("x"));
  const fs::path file = store() / "entries" / (sha256_hex_of_bytes("acct.svc") + ".cred");
  fs::permissions(store(), fs::perms::all);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(entry->get_secret_text());
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(entry->set_secret_text("y"));
  EXPECT_EQ(mode_of(store()), 0700u);
  // A store key others may read is not trusted with anything.
  fs::permissions(store() / "store.key", fs::perms::group_read, fs::perm_options::add);
  ASSERT_FALSE(entry->get_secret_text());
  EXPECT_EQ(entry->get_secret_text().error(), CredentialStoreError::kNoStorageAccess);
}

TEST_F(CredentialStoreTest, BadAttributesAndBlobsAreTheirKinds) {
  EXPECT_EQ(CredentialEntry::open("svc", "").error(), CredentialStoreError::kInvalidAttribute);
  EXPECT_EQ(CredentialEntry::open("svc", std::string(600, 'a')).error(),
            CredentialStoreError::kInvalidAttribute);
  auto entry = CredentialEntry::open("svc", "acct");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->set_secret_text(std::string(1300, 'k')).error(),
            CredentialStoreError::kInvalidAttribute);
  // An odd byte count and an unpaired surrogate are not UTF-16.
  for (std::string blob : {std::string("abc", 3), std::string("\x00\xD8", 2)}) {
    ASSERT_TRUE(write_raw_credential_blob_for_testing("svc", "acct", blob));
    ASSERT_FALSE(entry->get_secret_text());
    EXPECT_EQ(entry->get_secret_text().error(), CredentialStoreError::kBadEncoding);
  }
  // A store key that no longer opens the entry is a platform failure, not garbage text.
  ASSERT_TRUE(entry->set_secret_text("z"));
  nuvra::testing::write_file(store() / "store.key", std::string(32, 'x'));
  fs::permissions(store() / "store.key", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  EXPECT_EQ(entry->get_secret_text().error(), CredentialStoreError::kPlatformFailure);
}

TEST_F(CredentialStoreTest, FirstStandInEntriesMoveIntoTheSealedForm) {
  // What the first stand-in wrote: the blob as base64 of UTF-16LE, in the clear.
  const std::string target = "platform-old.com.nuvra.connection-secret-vault";
  nuvra::testing::write_file(store() / (sha256_hex_of_bytes(target) + ".json"),
                             R"({"type":1,"targetName":")" + target +
                                 R"(","userName":"platform-old","blob":")" +
                                 base64_encode(std::string("k\0e\0y\0", 6)) + R"("})");
  auto entry = CredentialEntry::open("com.nuvra.connection-secret-vault", "platform-old");
  ASSERT_TRUE(entry);
  auto read = entry->get_secret_text();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "key");
  EXPECT_FALSE(fs::exists(store() / (sha256_hex_of_bytes(target) + ".json")));
  EXPECT_EQ(*entry->get_secret_text(), "key");
}

TEST_F(CredentialStoreTest, HooksInjectFailuresAndDelays) {
  auto entry = CredentialEntry::open("svc", "acct");
  ASSERT_TRUE(entry && entry->set_secret_text("v"));
  CredentialStoreFaults faults;
  faults.fail = [](CredentialOperation op, std::string_view target) {
    return op == CredentialOperation::kRead && target == "acct.svc"
               ? std::optional<CredentialStoreError>(CredentialStoreError::kAmbiguousEntry)
               : std::nullopt;
  };
  set_credential_store_faults_for_testing(faults);
  EXPECT_EQ(entry->get_secret_text().error(), CredentialStoreError::kAmbiguousEntry);
  EXPECT_TRUE(entry->set_secret_text("w"));
  set_credential_store_faults_for_testing(std::nullopt);
  EXPECT_EQ(*entry->get_secret_text(), "w");
}

}  // namespace
}  // namespace nuvra::platform
