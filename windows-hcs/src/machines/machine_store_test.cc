// The machine side of a run: volume profiles, the workspace identity, the persistent machine,
// and the scratch grant journal through a grant, a recovery and a replay.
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

TEST_F(MachineStoreTest, WorkspaceIdentity) {
  auto root = open_workspace_root(env.workspace().string());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->identity, testing::workspace_identity_of(env.workspace()));
  EXPECT_TRUE((*root)->identity.starts_with("windows:"));
  EXPECT_EQ((*root)->identity.size(), 8u + 16 + 1 + 32);
}

TEST_F(MachineStoreTest, PersistentMachineIsLockedAndChecked) {
  const std::string digest = testing::write_signed_image(env.desktop_store(), true);
  env.add_persistent_machine(digest);
  const bj::object profile = profile_of(digest);
  auto machine = open_persistent_machine(profile);
  ASSERT_TRUE(machine.has_value()) << machine.error().display();
  EXPECT_EQ(open_persistent_machine(profile).error().display(), "sandbox_machine_running");
  machine->reset();
  const fs::path folder = env.desktop_store() / "machines" / "my-computer";
  std::ofstream(folder / ".deleting");
  EXPECT_EQ(open_persistent_machine(profile).error().display(), kMachineDiskInvalid);
  fs::remove(folder / ".deleting");
  bj::object other = profile_of(digest);
  other["identity"] = std::string(64, '0');
  EXPECT_EQ(open_persistent_machine(other).error().display(), kMachineDiskInvalid);
  std::ofstream(folder / "machine.json")
      << R"({"schemaVersion":1.0,"imageIdentity":")" << digest << "\"}";
  EXPECT_EQ(open_persistent_machine(profile).error().display(), kMachineDiskInvalid);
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

TEST_F(MachineStoreTest, MachineDiskEntriesNeedTheImageRecord) {
  fs::create_directories(env.root() / "run" / "system.vhdx");
  EXPECT_EQ(
      recover_machine_disk_grants(env.root() / "run", bj::object{{"sid", "x"}}).error().display(),
      kMachineDiskInvalid);
  EXPECT_TRUE(recover_machine_disk_grants(env.root() / "none", bj::object{}).has_value());
}

}  // namespace
}  // namespace nuvra::sandbox_vm

namespace nuvra::sandbox_vm {
namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MachineStoreTest, VhdxHeadersAreReadAsTheFormatLaysThemOut) {
  const fs::path dynamic = env.root() / "dynamic.vhdx";
  const fs::path fixed = env.root() / "fixed.vhdx";
  testing::make_vhdx(dynamic, "64G");
  testing::make_vhdx(fixed, "4M", "fixed");
  auto d = platform::VirtualDisk::open(dynamic);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->info().provider_subtype, platform::kVhdSubtypeDynamic);
  EXPECT_EQ(d->info().virtual_size, kSystemDiskSize);
  EXPECT_EQ(d->info().logical_sector_size, 512u);
  EXPECT_NE(d->info().disk_id, (std::array<std::uint8_t, 16>{}));
  auto f = platform::VirtualDisk::open(fixed);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->info().provider_subtype, platform::kVhdSubtypeFixed);
  EXPECT_EQ(f->info().virtual_size, 4u << 20);

  EXPECT_TRUE(verify_machine_vhdx(dynamic, kSystemDiskSize).has_value());
  EXPECT_EQ(verify_machine_vhdx(dynamic, kHomeDiskSize).error().display(), kMachineDiskInvalid);
  EXPECT_EQ(verify_machine_vhdx(fixed, 4u << 20).error().display(), kMachineDiskInvalid);

  // Both headers damaged, or not a VHDX at all: not a virtual disk.
  const fs::path damaged = env.root() / "damaged.vhdx";
  fs::copy_file(dynamic, damaged);
  {
    std::fstream io(damaged, std::ios::in | std::ios::out | std::ios::binary);
    for (const std::streamoff at : {64 * 1024 + 100, 128 * 1024 + 100}) {
      io.seekp(at);
      io.put('\x5a');
    }
  }
  const fs::path plain = env.root() / "plain.vhdx";
  std::ofstream(plain) << std::string(300 * 1024, 'y');
  for (const auto& bad : {damaged, plain}) {
    auto r = platform::VirtualDisk::open(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is_os(platform::kErrorNotVirtualDisk)) << bad;
  }
  // One damaged header: the other still serves.
  const fs::path one = env.root() / "one.vhdx";
  fs::copy_file(dynamic, one);
  {
    std::fstream io(one, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(64 * 1024 + 100);
    io.put('\x5a');
  }
  EXPECT_TRUE(platform::VirtualDisk::open(one).has_value());
}

class MachineDisksTest : public MachineStoreTest {
 protected:
  void SetUp() override {
    digest = testing::write_signed_image(env.desktop_store(), true);
    env.add_persistent_machine(digest);
    folder = env.desktop_store() / "machines" / "my-computer";
    install = env.root() / "install";
    fs::create_directories(install);
    fs::copy_file(folder / "system.vhdx", install / "system.vhdx");
    fs::copy_file(folder / "home.vhdx", install / "home.vhdx");
  }
  void request_system_disk() {
    fs::remove(folder / "system.vhdx");
    fs::remove(folder / ".initial-system.vhdx");
    std::ofstream(folder / ".prepare-system.vhdx");
  }
  IoResult<std::unique_ptr<PersistentMachineStore>> open() {
    return open_persistent_machine(profile_of(digest), install);
  }
  std::string digest;
  fs::path folder, install;
};

TEST_F(MachineDisksTest, ARequestedDiskIsMadeFromTheInitialImage) {
  request_system_disk();
  {
    auto machine = open();
    ASSERT_TRUE(machine.has_value()) << machine.error().display();
    EXPECT_TRUE((*machine)->system_initial);
    EXPECT_FALSE((*machine)->home_initial);  // the fixture's home disk has no initial record
    EXPECT_TRUE((*machine)->home_option().new_scratch);
  }
  EXPECT_FALSE(fs::exists(folder / ".prepare-system.vhdx"));
  EXPECT_FALSE(fs::exists(folder / ".creating-system.vhdx"));
  EXPECT_EQ(file_bytes(folder / "system.vhdx"), file_bytes(install / "system.vhdx"));
  EXPECT_EQ(file_bytes(folder / ".initial-system.vhdx").size(), 57u);
  // Unchanged: initial again.
  EXPECT_TRUE((*open())->system_initial);
  // Written to: no longer initial, and the record goes.
  std::ofstream(folder / "system.vhdx", std::ios::app | std::ios::binary) << 'x';
  EXPECT_FALSE((*open())->system_initial);
  EXPECT_FALSE(fs::exists(folder / ".initial-system.vhdx"));
}

TEST_F(MachineDisksTest, ACopyOfTheDiskIsNotTheCreatedFile) {
  request_system_disk();
  ASSERT_TRUE(open().has_value());
  fs::copy_file(folder / "system.vhdx", folder / "copy");
  fs::rename(folder / "copy", folder / "system.vhdx");
  auto machine = open();
  ASSERT_TRUE(machine.has_value());
  EXPECT_FALSE((*machine)->system_initial);
  EXPECT_FALSE(fs::exists(folder / ".initial-system.vhdx"));
}

TEST_F(MachineDisksTest, RefusedMachines) {
  const auto record = [&](const std::string& text) {
    std::ofstream(folder / "machine.json", std::ios::trunc) << text;
  };
  const std::string good = R"({"schemaVersion":1,"imageIdentity":")" + digest + "\"}";
  const struct {
    const char* name;
    std::function<void()> edit;
    std::string message;
  } cases[] = {
      {"schema as text",
       [&] { record(R"({"schemaVersion":"1","imageIdentity":")" + digest + "\"}"); },
       std::string(kMachineDiskInvalid)},
      {"record of 65,537 bytes", [&] { record(good + std::string(65'537 - good.size(), ' ')); },
       std::string(kMachineDiskInvalid)},
      {"stage update", [&] { std::ofstream(folder / ".stage-update"); },
       std::string(kMachineDiskInvalid)},
      {"pending update folder", [&] { fs::create_directory(folder / ".pending-update"); },
       std::string(kMachineDiskInvalid)},
      {"home disk of 64 GiB",
       [&] {
         fs::remove(folder / "home.vhdx");
         testing::make_vhdx(folder / "home.vhdx", "64G");
       },
       std::string(kMachineDiskInvalid)},
      {"disk with a second link",
       [&] { fs::create_hard_link(folder / "home.vhdx", folder / "h2"); }, "permission denied"},
      {"disk not requested", [&] { fs::remove(folder / "system.vhdx"); },
       "The system cannot find the file specified. (os error 2)"},
      {"request not empty",
       [&] {
         fs::remove(folder / "system.vhdx");
         std::ofstream(folder / ".prepare-system.vhdx") << "x";
       },
       std::string(kMachineDiskInvalid)},
  };
  for (const auto& c : cases) {
    // A fresh machine for each case.
    fs::remove_all(folder);
    env.add_persistent_machine(digest);
    c.edit();
    auto machine = open();
    ASSERT_FALSE(machine.has_value()) << c.name;
    EXPECT_EQ(machine.error().display(), c.message) << c.name;
  }
  fs::remove_all(folder);
  env.add_persistent_machine(digest);
  record(good + std::string(65'536 - good.size(), ' '));
  EXPECT_TRUE(open().has_value());
}

TEST_F(MachineDisksTest, DiskGrantsAreTakenBackOnlyForTheMachinesOwnFiles) {
  const Uuid vm = Uuid::random_v4();
  const bj::object record{
      {"desktopImage", bj::object{{"store", env.desktop_store().string()},
                                  {"volumeImage", profile_of(digest).at("volumeImage")}}}};
  for (const bool swapped : {true, false}) {
    const fs::path run = env.root() / (swapped ? "run-swapped" : "run");
    fs::create_directories(run);
    {
      auto machine = open();
      ASSERT_TRUE(machine.has_value()) << machine.error().display();
      ASSERT_TRUE(grant_machine_disk_access(**machine, run, vm).has_value());
    }
    EXPECT_TRUE(platform::hcs::vm_access_granted(vm.text(), folder / "system.vhdx"));
    if (swapped) {
      fs::copy_file(folder / "system.vhdx", folder / "copy");
      fs::rename(folder / "copy", folder / "system.vhdx");
      // The journal no longer names the file; the grant is kept for a later cleanup.
      EXPECT_FALSE(recover_machine_disk_grants(run, record).has_value());
      EXPECT_TRUE(fs::exists(run / "system.vhdx" / "scratch-grant.active"));
      // A record whose image path leads to another store's disk is refused outright.
      const fs::path elsewhere = env.root() / "elsewhere" / "runtime" / "sandbox-vm";
      fs::create_directories(elsewhere / "machines");
      fs::copy(folder, elsewhere / "machines" / "my-computer", fs::copy_options::recursive);
      const bj::object other{
          {"desktopImage",
           bj::object{{"store", env.desktop_store().string()},
                      {"volumeImage", (elsewhere / "images" / "x86_64" / digest).string()}}}};
      EXPECT_EQ(recover_machine_disk_grants(run, other).error().display(), kMachineDiskInvalid);
      fs::remove_all(run);
      (void)platform::hcs::revoke_vm_access(vm.text(), folder / "system.vhdx");
      (void)platform::hcs::revoke_vm_access(vm.text(), folder / "home.vhdx");
    } else {
      ASSERT_TRUE(recover_machine_disk_grants(run, record).has_value());
      EXPECT_FALSE(fs::exists(run / "system.vhdx"));
      EXPECT_FALSE(fs::exists(run / "home.vhdx"));
      EXPECT_FALSE(platform::hcs::vm_access_granted(vm.text(), folder / "system.vhdx"));
      EXPECT_FALSE(platform::hcs::vm_access_granted(vm.text(), folder / "home.vhdx"));
    }
  }
}

// Killed at any point of a disk's creation, the next open finishes it: the disk exists once,
// checks as a VHDX and is reported initial.
TEST_F(MachineDisksTest, CreationSurvivesAKillAtAnyPoint) {
  std::srand(static_cast<unsigned>(::getpid()));
  request_system_disk();
  int interrupted = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto machine = open();
      ::_exit(machine ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 4000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++interrupted;
    // The disk name exists only once the copy is whole.
    if (fs::exists(folder / "system.vhdx")) {
      EXPECT_EQ(fs::file_size(folder / "system.vhdx"), fs::file_size(install / "system.vhdx"));
    }
    if (!fs::exists(folder / ".prepare-system.vhdx") && round % 3 == 2) request_system_disk();
  }
  auto machine = open();
  ASSERT_TRUE(machine.has_value()) << machine.error().display();
  EXPECT_TRUE((*machine)->system_initial);
  EXPECT_EQ(file_bytes(folder / "system.vhdx"), file_bytes(install / "system.vhdx"));
  EXPECT_FALSE(fs::exists(folder / ".prepare-system.vhdx"));
  EXPECT_FALSE(fs::exists(folder / ".creating-system.vhdx"));
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace nuvra::sandbox_vm
