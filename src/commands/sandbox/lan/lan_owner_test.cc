// The owner check against the cloud account file, its busy lock, the lease's last second and
// the held project folder.
#include "commands/sandbox/lan/lan_owner.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/sandbox/lan/lan_test_node.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::kOwner;


// Gives one string for success and failure, so a table row can name either.
std::string text(const Status& s) { return s ? "ok" : s.error().text(); }

class LanOwnerTest : public nuvra::testing::TestEnvironment {
 protected:
  // Writes the same file that verify_lan_owner_held reads, replacing what an earlier case left
  // there.
  void account(const std::string& json) {
    fs::create_directories(storage_plane::state_dir());
    nuvra::testing::write_file(storage_plane::state_dir() / "cloud-account.json", json);
  }
};

TEST_F(LanOwnerTest, TheFileDecides) {
  EXPECT_EQ(text(verify_lan_owner(kOwner)), "lan_account_changed");  // no file at all

  // The matching fields without their braces, so that a case can add an access status, extra
  // fields or a repeated key after them.
  const std::string match =
      R"("verified":true,"ownerLoginGeneration":"gen-3","accountId":"acct-1","deviceId":"dev-9")";
  struct Case {
    std::string file;
    LanOwner owner;
    std::string expected;
  };
  // A record that does not parse into the expected fields is a retryable answer: a missing, null
  // or wrongly typed field, a repeated key, or text after the object. A record that parses but
  // names someone else is final. Unknown fields are ignored, and an array with the five values in
  // order is read like an object. "Device_Revoked" passes because the status is compared exactly,
  // letter case included.
  const Case cases[] = {
      {"{" + match + R"(,"accessStatus":"active","other":1})", kOwner, "ok"},
      {"{" + match + "}", kOwner, "lan_owner_verification_unavailable"},
      {"{" + match + R"(,"accessStatus":7})", kOwner, "lan_owner_verification_unavailable"},
      {"not json", kOwner, "lan_owner_verification_unavailable"},
      {"[1]", kOwner, "lan_owner_verification_unavailable"},
      {R"([true,"gen-3","acct-1","dev-9","active"])", kOwner, "ok"},
      {R"([true,"gen-3","acct-1","dev-9"])", kOwner, "lan_owner_verification_unavailable"},
      {"{" + match + R"(,"accessStatus":"active","verified":true})", kOwner,
       "lan_owner_verification_unavailable"},
      {R"({"verified":"true","ownerLoginGeneration":"gen-3","accountId":"acct-1",)"
       R"("deviceId":"dev-9","accessStatus":"active"})",
       kOwner, "lan_owner_verification_unavailable"},
      {R"({"verified":true,"accountId":"acct-1","deviceId":"dev-9","accessStatus":"active"})",
       kOwner, "lan_owner_verification_unavailable"},
      {"{" + match + R"(,"accessStatus":null})", kOwner, "lan_owner_verification_unavailable"},
      {"{" + match + R"(,"accessStatus":"Device_Revoked","apiKey":{"a":[1,{}]}})", kOwner, "ok"},
      {"{" + match + R"(,"accessStatus":"active"} {})", kOwner,
       "lan_owner_verification_unavailable"},
      {"{" + match + R"(,"accessStatus":"device_revoked"})", kOwner, "lan_account_changed"},
      {R"({"verified":false,"ownerLoginGeneration":"gen-3","accountId":"acct-1",)"
       R"("deviceId":"dev-9","accessStatus":"active"})",
       kOwner, "lan_account_changed"},
      {"{" + match + R"(,"accessStatus":"active"})", LanOwner{"gen-4", "acct-1", "dev-9"},
       "lan_account_changed"},
      {"{" + match + R"(,"accessStatus":"active"})", LanOwner{"gen-3", "acct-2", "dev-9"},
       "lan_account_changed"},
      // An empty device id never matches, even an empty one.
      {R"({"verified":true,"ownerLoginGeneration":"gen-3","accountId":"acct-1","deviceId":"",)"
       R"("accessStatus":"active"})",
       LanOwner{"gen-3", "acct-1", ""}, "lan_account_changed"},
  };
  for (const auto& c : cases) {
    account(c.file);
    EXPECT_EQ(text(verify_lan_owner(c.owner)), c.expected) << c.file;
  }
}

TEST_F(LanOwnerTest, ABusyLockIsRetriedUntilTheLimit) {
  account(R"({"verified":true,"ownerLoginGeneration":"gen-3","accountId":"acct-1",)"
          R"("deviceId":"dev-9","accessStatus":"active"})");
  // The two flags order the threads: the test goes on once the lock is really taken, and the
  // holder keeps it in scope until told to let go.
  std::atomic<bool> held = false, release = false;
  std::thread holder([&] {
    auto lock = storage::try_acquire_cloud_auth_owner_lock();
    ASSERT_TRUE(lock);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(text(verify_lan_owner(kOwner)), "lan_owner_verification_unavailable");
  // With a pause of 60 ms the tries fall at about 0, 60, 120 and 180 ms. The one at 120 ms is
  // still before the 150 ms deadline, so the one after it returns the busy answer.
  EXPECT_EQ(text(wait_for_lan_owner(std::chrono::milliseconds(150), std::nullopt, kOwner)),
            "lan_owner_verification_unavailable");
  // A step of the family does not run without the check.
  bool ran = false;
  // The lock is still held by the other thread, so the call returns before it reaches the step and
  // the flag stays false.
  auto stepped = with_verified_lan_owner(kOwner, [&]() -> Status {
    ran = true;
    return ok();
  });
  EXPECT_EQ(text(stepped), "lan_owner_verification_unavailable");
  EXPECT_FALSE(ran);

  // Frees the lock about 200 ms into the wait below, which has to notice it at a later try, well
  // inside its eight seconds.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  EXPECT_EQ(text(wait_for_lan_owner(std::chrono::seconds(8), std::nullopt, kOwner)), "ok");
  // Both threads are joined before they go out of scope; destroying a joinable std::thread ends
  // the program.
  releaser.join();
  holder.join();

  // The step's own error comes back; the login code of a step is the owner's.
  EXPECT_EQ(text(with_verified_lan_owner(kOwner, [] { return Status(fail("disk_full")); })),
            "disk_full");
  EXPECT_EQ(text(with_verified_lan_owner(
                kOwner, [] { return Status(fail("cloud_login_verification_unavailable")); })),
            "lan_owner_verification_unavailable");
  // An expired lease stops the wait before the owner is asked.
  EXPECT_EQ(text(wait_for_lan_owner(std::chrono::seconds(8), 1, kOwner)), "lan_lease_expired");
}

TEST_F(LanOwnerTest, TheLeaseEndsAtItsSecond) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The second named by the lease already counts as expired. Should the clock move on between the
  // two reads, this result and the next stay the same, and the five seconds in the last line leave
  // room for it too.
  EXPECT_EQ(text(check_lan_lease_expiry(now)), "lan_lease_expired");
  EXPECT_EQ(text(check_lan_lease_expiry(now - 1)), "lan_lease_expired");
  EXPECT_EQ(text(check_lan_lease_expiry(now + 5)), "ok");
}

TEST_F(LanOwnerTest, AReplacedFolderIsAnotherProject) {
  const fs::path root = temp_path() / "proj";
  fs::create_directories(root);
  auto held = platform::FileHandle::open_directory(root);
  ASSERT_TRUE(held);
  EXPECT_TRUE(same_project_directory(root, *held));
  // The held handle follows the folder to its new name, so the old path now leads nowhere and
  // cannot be opened.
  fs::rename(root, temp_path() / "proj-old");
  EXPECT_FALSE(same_project_directory(root, *held));  // missing
  // The old folder still exists under its other name, so the new one cannot share its identity.
  fs::create_directories(root);
  EXPECT_FALSE(same_project_directory(root, *held));  // same name, other folder
}

}  // namespace
}  // namespace nuvra::commands::sandbox
