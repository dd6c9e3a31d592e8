// The machine side of a run: volume profiles, the workspace identity, and the scratch grant
// journal through a grant, a recovery and a replay.
#include "machines/machine_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/host_compute.h"
#include "platform/override.h"
#include "platform/volume_info.h"
#include "sandbox_fixture.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class MachineStoreTest : public ::testing::Test {
 protected:
  bj::object profile_of(const std::string& digest) {
    return bj::object{
        {"store", env.desktop_store().string()},
        {"identity", digest},
        {"volumeImage", (env.desktop_store() / "images" / "x86_64" / digest).string()}};
  }
  testing::SandboxEnvironment env;
};

TEST_F(MachineStoreTest, VolumeProfiles) {
  fs::create_directories(env.store());
  fs::create_directories(env.desktop_store());
  const std::string digest(64, 'e');
  auto profile = build_storage_profile(
      bj::object{{"sandbox_image_store_root", env.store().string()}, {"image_digest", digest}});
  ASSERT_TRUE(profile.has_value()) << profile.error().display();
  EXPECT_FALSE(profile->desktop_store);
  EXPECT_EQ(profile->profile.at("volumeImage").as_string(),
            (env.store() / "images" / "x86_64" / digest).string());
  auto desktop = build_storage_profile(bj::object{
      {"sandbox_image_store_root", env.desktop_store().string()}, {"image_digest", digest}});
  ASSERT_TRUE(desktop.has_value());
  EXPECT_TRUE(desktop->desktop_store);
  const std::string store = env.store().string();
  // The same store written with a trailing separator and "." segments: the same image path.
  auto spelt = build_storage_profile(
      bj::object{{"sandbox_image_store_root", store.substr(0, store.rfind('/')) + "/./sandbox-vm/"},
                 {"image_digest", digest}});
  ASSERT_TRUE(spelt.has_value()) << spelt.error().display();
  EXPECT_EQ(spelt->profile.at("volumeImage"), profile->profile.at("volumeImage"));
  EXPECT_EQ(spelt->profile.at("store").as_string(),
            store.substr(0, store.rfind('/')) + "/./sandbox-vm/");
  const struct {
    bj::object request;
    const char* message;
  } refusals[] = {
      {bj::object{{"sandbox_image_store_root", "C:\\x\\runtime\\sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", "E"}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", std::string(64, 'E')}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", std::string(65, 'e')}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store + "/../sandbox-vm"}, {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "relative/runtime/sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "/data/Runtime/Sandbox-VM"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "/data/a|b/runtime/sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "/data/dot./runtime/sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"image_digest", digest}}, "missing sandbox_image_store_root"},
      {bj::object{}, "missing sandbox_image_store_root"},
      {bj::object{{"sandbox_image_store_root", store}}, "missing image_digest"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", 1}},
       "missing image_digest"},
  };
  for (const auto& c : refusals) {
    auto refused = build_storage_profile(c.request);
    ASSERT_FALSE(refused.has_value()) << bj::value(c.request);
    EXPECT_EQ(refused.error().display(), c.message) << bj::value(c.request);
  }
}

// The drive of the store root: only removable and fixed drives formatted NTFS or ReFS.
class DriveAnswers : public platform::VolumeInfo {
 public:
  DriveAnswers(std::string name, std::uint32_t type) : name_(std::move(name)), type_(type) {}
  std::optional<platform::VolumeFacts> facts(const fs::path& folder) const override {
    asked.push_back(folder);
    if (type_ == 0) return std::nullopt;
    return platform::VolumeFacts{.file_system_name = name_, .local = true, .drive_type = type_};
  }
  mutable std::vector<fs::path> asked;

 private:
  std::string name_;
  std::uint32_t type_;
};

TEST_F(MachineStoreTest, TheStoreDriveMustBeALocalNtfsOrRefsDisk) {
  // The store need not exist yet: its drive is what is asked about.
  const std::string store = (env.root() / "not-yet" / "runtime" / "sandbox-vm").string();
  const bj::object request{{"sandbox_image_store_root", store},
                           {"image_digest", std::string(64, 'a')}};
  const struct {
    const char* file_system;
    std::uint32_t drive_type;
    bool accepted;
  } cases[] = {
      {"NTFS", platform::kDriveFixed, true},
      {"ntfs", platform::kDriveFixed, true},
      {"ReFS", platform::kDriveFixed, true},
      {"REFS", platform::kDriveRemovable, true},
      {"NTFS", platform::kDriveRemote, false},
      {"NTFS", platform::kDriveRamdisk, false},
      {"NTFS", platform::kDriveCdrom, false},
      {"NTFS", platform::kDriveNoRootDir, false},
      {"FAT32", platform::kDriveRemovable, false},
      {"exFAT", platform::kDriveFixed, false},
      {"NTFS ", platform::kDriveFixed, false},
      {"", 0, false},  // the query fails
  };
  for (const auto& c : cases) {
    DriveAnswers answers(c.file_system, c.drive_type);
    platform::ScopedOverride<const platform::VolumeInfo> use(answers);
    auto profile = build_storage_profile(request);
    const std::string name = std::string(c.file_system) + " " + std::to_string(c.drive_type);
    ASSERT_EQ(answers.asked.size(), 1u) << name;
    EXPECT_EQ(answers.asked[0], env.root()) << name;
    if (c.accepted) {
      ASSERT_TRUE(profile.has_value()) << name << ": " << profile.error().display();
      EXPECT_EQ(profile->profile.at("volumeImage").as_string(),
                store + "/images/x86_64/" + std::string(64, 'a'));
      continue;
    }
    ASSERT_FALSE(profile.has_value()) << name;
    EXPECT_EQ(profile.error().kind(), IoErrorKind::kInvalidInput) << name;
    EXPECT_EQ(profile.error().display(), "invalid sandbox image location") << name;
  }
  // The network form is refused before any drive is asked about.
  DriveAnswers answers("NTFS", platform::kDriveFixed);
  platform::ScopedOverride<const platform::VolumeInfo> use(answers);
  EXPECT_FALSE(build_storage_profile(bj::object{{"sandbox_image_store_root", "/" + store},
                                                {"image_digest", std::string(64, 'a')}}));
  EXPECT_TRUE(answers.asked.empty());
}

TEST_F(MachineStoreTest, WorkspaceIdentity) {
  auto root = open_workspace_root(env.workspace().string());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->identity, testing::workspace_identity_of(env.workspace()));
  EXPECT_TRUE((*root)->identity.starts_with("windows:"));
  EXPECT_EQ((*root)->identity.size(), 8u + 16 + 1 + 32);
}

TEST_F(MachineStoreTest, AGrantIsJournalledAndTakenBackOnceTheVmIsGone) {
  const fs::path disk = env.root() / "scratch.vhdx";
  std::ofstream(disk) << "disk";
  const Uuid vm = Uuid::random_v4();
  auto grant = grant_scratch_disk_access(env.root(), vm, disk);
  ASSERT_TRUE(grant.has_value()) << grant.error().display();
  EXPECT_TRUE(platform::hcs::vm_access_granted(vm.text(), disk));
  std::ifstream journal(env.root() / "scratch-grant.active");
  std::string line;
  std::getline(journal, line);
  EXPECT_EQ(line.size(), 86u);
  EXPECT_EQ(line.substr(0, 36), vm.text());
  EXPECT_FALSE(fs::exists(env.root() / "scratch-grant.pending"));
  ASSERT_TRUE(recover_scratch_grant(*grant).has_value());
  EXPECT_FALSE(platform::hcs::vm_access_granted(vm.text(), disk));
  EXPECT_FALSE(fs::exists(env.root() / "scratch-grant.active"));
}

TEST_F(MachineStoreTest, ReplayFinishesWhatAJournalRecords) {
  const fs::path disk = env.root() / "scratch.vhdx";
  std::ofstream(disk) << "disk";
  EXPECT_TRUE(recover_run_scratch_grant(env.root(), disk).has_value());
  std::ofstream(env.root() / "scratch-grant.pending") << "half";
  EXPECT_TRUE(recover_run_scratch_grant(env.root(), disk).has_value());
  EXPECT_FALSE(fs::exists(env.root() / "scratch-grant.pending"));
  const Uuid vm = Uuid::random_v4();
  ASSERT_TRUE(grant_scratch_disk_access(env.root(), vm, disk).has_value());
  ASSERT_TRUE(recover_run_scratch_grant(env.root(), disk).has_value());
  EXPECT_FALSE(platform::hcs::vm_access_granted(vm.text(), disk));
  std::ofstream(env.root() / "scratch-grant.active") << "no-space-here\n";
  EXPECT_EQ(recover_run_scratch_grant(env.root(), disk).error().display(),
            "invalid scratch grant journal");
  fs::remove(env.root() / "scratch-grant.active");
  ASSERT_TRUE(grant_scratch_disk_access(env.root(), vm, disk).has_value());
  // Another file at the path (made while the first exists, so it cannot reuse its inode).
  std::ofstream(env.root() / "other.vhdx") << "another file";
  fs::rename(env.root() / "other.vhdx", disk);
  EXPECT_EQ(recover_run_scratch_grant(env.root(), disk).error().display(),
            "scratch disk changed since grant");
  EXPECT_TRUE(fs::exists(env.root() / "scratch-grant.active"));
}

}  // namespace
}  // namespace nuvra::sandbox_vm
