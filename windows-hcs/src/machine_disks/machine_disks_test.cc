// The persistent machine as the service opens it: the lock, the record and disk checks, disks
// made from the initial images, the in-use marker, and the disk grants of a run, also when a
// process is killed half-way.
#include "machine_disks/machine_disks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/host_compute.h"
#include "sandbox_fixture.h"
#include "testing/processes.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The profile of the persistent machine of `store` made for the image `digest`.
bj::object machine_profile(const fs::path& store, const std::string& digest) {
  // The image path lies three levels below the store, so machine_volume_dir climbs from it back to
  // `store` and both members lead to the same machine folder.
  return bj::object{{"store", store.string()},
                    {"identity", digest},
                    {"volumeImage", (store / "images" / "x86_64" / digest).string()}};
}

// Gives each test its own sandbox environment with a desktop store. The machine itself is not
// added here, because some tests need none.
class MachineRecordTest : public ::testing::Test {
 protected:
  bj::object profile_of(const std::string& digest) {
    return machine_profile(env.desktop_store(), digest);
  }
  testing::SandboxEnvironment env;
};

// Walks through the refusals in the order in which open_persistent_machine meets them: the lock, a
// staging name, the image identity and the schema version. Each step undoes or replaces the cause
// before it, so that a single reason is left to refuse.
TEST_F(MachineRecordTest, PersistentMachineIsLockedAndChecked) {
  const std::string digest = testing::write_signed_image(env.desktop_store(), true);
  env.add_persistent_machine(digest);
  const bj::object profile = profile_of(digest);
  auto machine = open_persistent_machine(profile);
  ASSERT_TRUE(machine.has_value()) << machine.error().display();
  // flock belongs to the open file description, not to the process, so a second open within this
  // same process meets the lock just as another process would.
  EXPECT_EQ(open_persistent_machine(profile).error().display(), "sandbox_machine_running");
  // Destroying the machine releases the lock. Without this the next opens would stop at
  // "sandbox_machine_running" and not reach the checks meant here.
  machine->reset();
  const fs::path folder = env.desktop_store() / "machines" / "my-computer";
  std::ofstream(folder / ".deleting");
  EXPECT_EQ(open_persistent_machine(profile).error().display(), kMachineDiskInvalid);
  fs::remove(folder / ".deleting");
  bj::object other = profile_of(digest);
  other["identity"] = std::string(64, '0');
  EXPECT_EQ(open_persistent_machine(other).error().display(), kMachineDiskInvalid);
  // The digest is the right one, so what is left to refuse is the version 1.0, which is a double
  // and not an integer.
  std::ofstream(folder / "machine.json")
      << R"({"schemaVersion":1.0,"imageIdentity":")" << digest << "\"}";
  EXPECT_EQ(open_persistent_machine(profile).error().display(), kMachineDiskInvalid);
}

// The image record is asked for once a journal folder is found. With a run folder that does not
// exist there is nothing to take back, and even an empty object is accepted.
TEST_F(MachineRecordTest, MachineDiskEntriesNeedTheImageRecord) {
  fs::create_directories(env.root() / "run" / "system.vhdx");
  EXPECT_EQ(
      recover_machine_disk_grants(env.root() / "run", bj::object{{"sid", "x"}}).error().display(),
      kMachineDiskInvalid);
  EXPECT_TRUE(recover_machine_disk_grants(env.root() / "none", bj::object{}).has_value());
}

// A file that cannot be opened reads as an empty string, so comparing it with expected bytes fails
// the test without a separate check for its existence.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks what VirtualDisk::open reads from real VHDX files, then the two conditions of
// verify_machine_vhdx one at a time, and last how much header damage a file can take before it no
// longer counts as a virtual disk.
TEST_F(MachineRecordTest, VhdxHeadersAreReadAsTheFormatLaysThemOut) {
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
  // The right kind with the wrong size: 64 GiB against 128 GiB. The line after it turns this
  // round, a fixed disk whose 4 MiB are exactly the size asked for, so each call fails for one
  // reason.
  EXPECT_EQ(verify_machine_vhdx(dynamic, kHomeDiskSize).error().display(), kMachineDiskInvalid);
  EXPECT_EQ(verify_machine_vhdx(fixed, 4u << 20).error().display(), kMachineDiskInvalid);

  // Both headers damaged, or not a VHDX at all: not a virtual disk.
  const fs::path damaged = env.root() / "damaged.vhdx";
  fs::copy_file(dynamic, damaged);
  {
    std::fstream io(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // The header copies start at 64 KiB and 128 KiB, so the offsets 65,636 and 131,172 fall 100
    // bytes into each. A changed byte there breaks the checksum of that header.
    for (const std::streamoff at : {64 * 1024 + 100, 128 * 1024 + 100}) {
      io.seekp(at);
      io.put('\x5a');
    }
  }
  const fs::path plain = env.root() / "plain.vhdx";
  // 300 KiB reach past both header places, so the file is refused for what it contains and not for
  // being too short.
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

// Adds a complete machine and an install folder whose initial images are copies of that machine's
// disks. A disk made from them is therefore a real VHDX of the size the service expects. The tests
// then change one file at a time and open the machine again.
class MachineDisksTest : public MachineRecordTest {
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
  // Leaves the state in which an open makes the system disk: no disk, no record of an earlier one,
  // and an empty request file. An open machine should be released first, as its lock would refuse
  // the next open.
  void request_system_disk() {
    fs::remove(folder / "system.vhdx");
    fs::remove(folder / ".initial-system.vhdx");
    std::ofstream(folder / ".prepare-system.vhdx");
  }
  // Names the install folder explicitly, so the tests do not depend on where service_install_dir
  // points. A result that is not kept is destroyed at the end of the statement, and its lock with
  // it.
  IoResult<std::unique_ptr<PersistentMachine>> open() {
    return open_persistent_machine(profile_of(digest), install);
  }
  std::string digest;
  fs::path folder, install;
};

TEST_F(MachineDisksTest, ARequestedDiskIsMadeFromTheInitialImage) {
  request_system_disk();
  {
    // The block ends the machine's life before the files are looked at and opened again; its lock
    // would otherwise refuse the later opens.
    auto machine = open();
    ASSERT_TRUE(machine.has_value()) << machine.error().display();
    EXPECT_TRUE((*machine)->system_initial);
    EXPECT_FALSE((*machine)->home_initial);  // the fixture's home disk has no initial record
    EXPECT_TRUE((*machine)->machine_boot().new_scratch);
  }
  EXPECT_FALSE(fs::exists(folder / ".prepare-system.vhdx"));
  EXPECT_FALSE(fs::exists(folder / ".creating-system.vhdx"));
  EXPECT_EQ(file_bytes(folder / "system.vhdx"), file_bytes(install / "system.vhdx"));
  // "windows:" has 8 characters, then come 16 digits, a colon and 32 digits, which makes 57.
  EXPECT_EQ(file_bytes(folder / ".initial-system.vhdx").size(), 57u);
  // Unchanged: initial again.
  EXPECT_TRUE((*open())->system_initial);
  // Written to: no longer initial, and the record goes.
  std::ofstream(folder / "system.vhdx", std::ios::app | std::ios::binary) << 'x';
  // The appended byte makes the disk one byte longer than its image, so the size check alone finds
  // it stale. The file still opens as a VHDX, and the machine is accepted with the flag off.
  EXPECT_FALSE((*open())->system_initial);
  EXPECT_FALSE(fs::exists(folder / ".initial-system.vhdx"));
}

// Equal bytes are not enough for a disk to count as initial: the record names one particular file
// by its identity.
TEST_F(MachineDisksTest, ACopyOfTheDiskIsNotTheCreatedFile) {
  request_system_disk();
  ASSERT_TRUE(open().has_value());
  // The copy is a new file with its own identity, and the rename puts it under the disk's name.
  // Size and content still match the image, so the identity comparison is what turns the flag off.
  fs::copy_file(folder / "system.vhdx", folder / "copy");
  fs::rename(folder / "copy", folder / "system.vhdx");
  auto machine = open();
  ASSERT_TRUE(machine.has_value());
  EXPECT_FALSE((*machine)->system_initial);
  EXPECT_FALSE(fs::exists(folder / ".initial-system.vhdx"));
}

// Each case spoils one thing in a sound machine and names the message and kind expected. At the
// end a record of exactly the permitted length shows that the limit itself is accepted.
TEST_F(MachineDisksTest, RefusedMachines) {
  const auto record = [&](const std::string& text) {
    std::ofstream(folder / "machine.json", std::ios::trunc) << text;
  };
  const std::string good = R"({"schemaVersion":1,"imageIdentity":")" + digest + "\"}";
  const std::string invalid(kMachineDiskInvalid);
  const std::string not_found = "The system cannot find the file specified. (os error 2)";
  const auto image_of = [&](const std::string& disk, std::size_t size) {
    std::ofstream(install / disk, std::ios::trunc | std::ios::binary) << std::string(size, 'i');
  };
  // Refusals with the service's own codes have the kind kOther, hence the default; system and
  // parse errors name theirs. The columns count characters: in `{"schemaVersion":1} x` the object
  // ends at 19, the space is 20 and the stray "x" is 21. The overlong record is cut at 65,537
  // bytes, inside its "pad" text, so it is reported as ending there.
  const struct {
    const char* name;
    std::function<void()> edit;
    std::string message;
    IoErrorKind kind = IoErrorKind::kOther;
  } cases[] = {
      {"schema 1.0", [&] { record(R"({"schemaVersion":1.0,"imageIdentity":")" + digest + "\"}"); },
       invalid},
      {"schema -1", [&] { record(R"({"schemaVersion":-1,"imageIdentity":")" + digest + "\"}"); },
       invalid},
      {"no schema", [&] { record(R"({"imageIdentity":")" + digest + "\"}"); }, invalid},
      {"record not an object", [&] { record("[1]"); }, invalid},
      {"identity as a number", [&] { record(R"({"schemaVersion":1,"imageIdentity":7})"); },
       invalid},
      {"record not JSON", [&] { record("{\"schemaVersion\":1} x"); },
       "trailing characters at line 1 column 21", IoErrorKind::kInvalidData},
      {"record cut short", [&] { record("{\"schemaVersion\":"); },
       "EOF while parsing a value at line 1 column 17", IoErrorKind::kUnexpectedEof},
      {"record over the limit and cut short",
       [&] { record(R"({"schemaVersion":1,"pad":")" + std::string(70'000, 'p') + "\"}"); },
       "EOF while parsing a string at line 1 column 65537", IoErrorKind::kUnexpectedEof},
      {"no record", [&] { fs::remove(folder / "machine.json"); }, not_found,
       IoErrorKind::kNotFound},
      {"no lock file", [&] { fs::remove(folder / "lock"); }, not_found, IoErrorKind::kNotFound},
      {"deleting", [&] { std::ofstream(folder / ".deleting"); }, invalid},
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
         // A proper dynamic VHDX, but with the size of the system disk. The system disk comes
         // first in the loop and passes, so the refusal is about home.
         fs::remove(folder / "home.vhdx");
         testing::make_vhdx(folder / "home.vhdx", "64G");
       },
       std::string(kMachineDiskInvalid)},
      {"disk with a second link",
       [&] { fs::create_hard_link(folder / "home.vhdx", folder / "h2"); }, "permission denied",
       IoErrorKind::kPermissionDenied},
      {"disk not requested", [&] { fs::remove(folder / "system.vhdx"); }, not_found,
       IoErrorKind::kNotFound},
      {"request not empty",
       [&] {
         fs::remove(folder / "system.vhdx");
         // A single byte is enough, since a request must be an empty file.
         std::ofstream(folder / ".prepare-system.vhdx") << "x";
       },
       std::string(kMachineDiskInvalid)},
      {"system disk fixed",
       [&] {
         fs::remove(folder / "system.vhdx");
         // The virtual size is right, so the subtype is the one thing wrong.
         testing::make_vhdx(folder / "system.vhdx", "64G", "fixed");
       },
       invalid},
      {"system disk not a virtual disk",
       [&] { std::ofstream(folder / "system.vhdx", std::ios::trunc) << std::string(4096, 'v'); },
       IoError::os(platform::kErrorNotVirtualDisk).display(), IoErrorKind::kUncategorized},
      {"request is a folder",
       [&] {
         fs::remove(folder / "system.vhdx");
         // A folder is refused as a request before its size is looked at.
         fs::create_directory(folder / ".prepare-system.vhdx");
       },
       invalid},
      {"initial image empty",
       [&] {
         fs::remove(folder / "home.vhdx");
         std::ofstream(folder / ".prepare-home.vhdx");
         // Zero bytes lie below the lower bound of one. The request itself is in order, so the
         // open gets as far as the image.
         image_of("home.vhdx", 0);
       },
       invalid},
      {"initial image over 16 MiB",
       [&] {
         fs::remove(folder / "home.vhdx");
         std::ofstream(folder / ".prepare-home.vhdx");
         // 16,777,217 bytes, one more than the largest image accepted.
         image_of("home.vhdx", kMaxInitialImage + 1);
       },
       invalid},
      {"initial record not UTF-8",
       [&] { std::ofstream(folder / ".initial-home.vhdx") << "windows:\xff"; },
       "stream did not contain valid UTF-8", IoErrorKind::kInvalidData},
      {"initial image missing",
       [&] {
         fs::remove(folder / "home.vhdx");
         std::ofstream(folder / ".prepare-home.vhdx");
         // The request is valid and the image is gone, so the not-found error comes from opening
         // the image and not from the lookup of the request.
         fs::remove(install / "home.vhdx");
       },
       not_found, IoErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    // A fresh machine and install folder for each case.
    fs::remove_all(folder);
    env.add_persistent_machine(digest);
    // Some cases empty, enlarge or delete the installed home image, so it is put back each time.
    // The installed system image is not touched by the cases and needs no renewal.
    fs::copy_file(folder / "home.vhdx", install / "home.vhdx",
                  fs::copy_options::overwrite_existing);
    c.edit();
    auto machine = open();
    ASSERT_FALSE(machine.has_value()) << c.name;
    EXPECT_EQ(machine.error().display(), c.message) << c.name;
    EXPECT_EQ(machine.error().kind(), c.kind) << c.name;
    // A refused open keeps no lock: another holder can take it at once.
    if (fs::exists(folder / "lock")) {
      const int fd = ::open((folder / "lock").c_str(), O_RDWR | O_CLOEXEC);
      // The descriptor has its own open file description, so this lock would fail if the refused
      // open had left a handle behind.
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << c.name;
      ::close(fd);
    }
  }
  fs::remove_all(folder);
  env.add_persistent_machine(digest);
  fs::copy_file(folder / "home.vhdx", install / "home.vhdx", fs::copy_options::overwrite_existing);
  // Spaces after the object are valid JSON, so the padding brings the record to exactly 65,536
  // bytes without changing its meaning. One more space is the refused case in the table above.
  record(good + std::string(65'536 - good.size(), ' '));
  EXPECT_TRUE(open().has_value());
}

// The first round replaces a granted disk and expects the cleanup to refuse; the second leaves the
// disks alone and expects both grants and both journal folders to go. The swapped round clears up
// by hand, because the second uses the same machine and VM id.
TEST_F(MachineDisksTest, DiskGrantsAreTakenBackOnlyForTheMachinesOwnFiles) {
  const Uuid vm = Uuid::random_v4();
  const bj::object record{
      {"desktopImage", bj::object{{"store", env.desktop_store().string()},
                                  {"volumeImage", profile_of(digest).at("volumeImage")}}}};
  for (const bool swapped : {true, false}) {
    const fs::path run = env.root() / (swapped ? "run-swapped" : "run");
    fs::create_directories(run);
    {
      // The machine is closed again before the cleanup, as after a session that has ended. The
      // grants outlast it, which the check after the block relies on.
      auto machine = open();
      ASSERT_TRUE(machine.has_value()) << machine.error().display();
      ASSERT_TRUE(grant_machine_disk_access(**machine, run, vm).has_value());
    }
    EXPECT_TRUE(platform::hcs::vm_access_granted(vm.text(), folder / "system.vhdx"));
    if (swapped) {
      fs::copy_file(folder / "system.vhdx", folder / "copy");
      // The path now leads to a file with the same bytes and another identity. As the store's
      // folder and the volume path both reach this new file, their comparison passes, and it is
      // the journal's own record of the file that no longer fits.
      fs::rename(folder / "copy", folder / "system.vhdx");
      // The journal no longer names the file; the grant is kept for a later cleanup.
      EXPECT_FALSE(recover_machine_disk_grants(run, record).has_value());
      EXPECT_TRUE(fs::exists(run / "system.vhdx" / "scratch-grant.active"));
      // A record whose image path leads to another store's disk is refused outright.
      const fs::path elsewhere = env.root() / "elsewhere" / "runtime" / "sandbox-vm";
      fs::create_directories(elsewhere / "machines");
      // The copied machine has the same names and contents at another place. "store" still names
      // the first store while "volumeImage" leads here, so the two disks have different identities
      // and the cleanup stops before it takes any grant back.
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

// Runs `body` in a forked child that writes to `done` how long the body took, once it has.
pid_t start_child(const std::function<bool()>& body, int started, int done) {
  const pid_t child = ::fork();
  // The parent returns here, also with -1 when the fork failed, so callers have to deal with both.
  // Everything below runs in the child.
  if (child != 0) return child;
  const char mark = 's';
  // A negative `started` means that nobody waits for the mark. The clock starts after the mark is
  // written, so the time reported covers the body alone.
  if (started >= 0) (void)!::write(started, &mark, 1);
  const auto begun = std::chrono::steady_clock::now();
  // The result becomes the exit code through _exit, which runs no destructors or exit handlers.
  // The child therefore does not tear down the test environment it shares with its parent.
  const bool ok = body();
  const std::int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - begun)
                                .count();
  (void)!::write(done, &took, sizeof took);
  ::_exit(ok ? 0 : 1);
}

// The body's own time a child reported, if it finished.
std::optional<std::chrono::microseconds> reported_time(int done) {
  // A child killed before it reported leaves an empty pipe, and the read then ends with 0 bytes.
  // That needs the parent's own writing end closed beforehand, or the read would wait for ever.
  std::int64_t took = 0;
  if (::read(done, &took, sizeof took) != sizeof took) return std::nullopt;
  return std::chrono::microseconds(took);
}

// Runs `body` in a child and kills it after a pause drawn from `random` over [0, span], counted
// from the moment the child begins the body: a sanitizer's fork and exit can take longer than
// the work itself, and a pause counted from the fork would mostly land after it. True when the
// kill came before the child had finished. A child that finished first leaves its own time in
// `span`, so the pauses follow how long the work takes on the machine as it is loaded now.
bool kill_child_during(const std::function<bool()>& body, std::chrono::microseconds& span,
                       std::mt19937& random) {
  // `started` carries the mark that the body begins, `done` the time it took. The parent closes
  // its writing ends after the fork, so that the death of the child ends both reads.
  int started[2];
  int done[2];
  if (::pipe(started) != 0) return false;
  if (::pipe(done) != 0) {
    ::close(started[0]);
    ::close(started[1]);
    return false;
  }
  const pid_t child = start_child(body, started[1], done[1]);
  ::close(started[1]);
  ::close(done[1]);
  char mark = 0;
  // The child's end closes with it, so a child that dies early ends this read too.
  const bool begun = child > 0 && ::read(started[0], &mark, 1) == 1;
  std::uniform_int_distribution<long> pause(0, span.count());
  // No pause if the child gave no sign of having begun; it is then killed at once and still has to
  // be waited for.
  if (begun) std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
  if (child > 0) ::kill(child, SIGKILL);
  // A death by SIGKILL is expected as 128 + 9 = 137. Waiting for the child also means that its
  // report, if there is one, is complete before the next line reads it.
  const bool killed = child > 0 && nuvra::testing::wait_exit_code(child) == 128 + SIGKILL;
  const std::optional<std::chrono::microseconds> took = reported_time(done[0]);
  ::close(started[0]);
  ::close(done[0]);
  // A fifth is added: work of 1,000 microseconds gives a span of 1,200, so pauses reach the last
  // steps too. A kill that came after the report is not counted as an interruption.
  if (took) span = *took + *took / 5;
  return killed && !took;
}

// How long `body` takes in a child left alone, so that kills spread over all of its steps.
std::chrono::microseconds duration_in_child(const std::function<bool()>& body) {
  int done[2];
  if (::pipe(done) != 0) return std::chrono::microseconds(0);
  const pid_t child = start_child(body, -1, done[1]);
  ::close(done[1]);
  // The body has to succeed here. One that fails early would report a short time, and the kills
  // would then cluster at the first steps.
  EXPECT_EQ(nuvra::testing::wait_exit_code(child), 0);
  const std::chrono::microseconds took =
      reported_time(done[0]).value_or(std::chrono::microseconds(0));
  ::close(done[0]);
  return took + took / 5;
}

// Killed at any point of a disk's creation, the next open finishes it: each disk exists only
// whole, and at the end both check as VHDX disks and are reported initial.
TEST_F(MachineDisksTest, CreationSurvivesAKillAtAnyPoint) {
  // A fixed seed repeats the same sequence of draws, though the moments of the kills still move
  // with the measured span.
  std::mt19937 random(20261230);
  // A ".creating-" file left by a killed round is not removed here, so the next creation also has
  // to cope with a half copy from before.
  const auto request_both = [&] {
    for (const char* disk : {"system.vhdx", "home.vhdx"}) {
      fs::remove(folder / disk);
      fs::remove(folder / (std::string(".initial-") + disk));
      std::ofstream(folder / (std::string(".prepare-") + disk));
    }
  };
  const auto body = [&] { return open().has_value(); };
  // Both disks are requested before the measuring, so the time covers their creation and not just
  // an open of existing disks.
  request_both();
  auto span = duration_in_child(body);
  int interrupted = 0;
  for (int round = 0; round < 24; ++round) {
    request_both();
    // A kill that hit adds 1, a child that finished first adds 0.
    interrupted += kill_child_during(body, span, random);
    for (const char* disk : {"system.vhdx", "home.vhdx"}) {
      // The disk name appears only once the copy is whole and flushed.
      if (fs::exists(folder / disk)) {
        EXPECT_EQ(file_bytes(folder / disk), file_bytes(install / disk)) << round << disk;
      }
    }
    // Odd rounds leave the state as the kill made it, so the request of the next round starts on
    // top of unfinished work.
    if (round % 2 == 1) continue;
    // Every other round, the next open finishes what the kill left.
    auto machine = open();
    ASSERT_TRUE(machine.has_value()) << round << ": " << machine.error().display();
    // This holds wherever the kill fell. A disk not yet renamed is made again, and one already in
    // place still matches its record and its image.
    EXPECT_TRUE((*machine)->system_initial) << round;
    EXPECT_TRUE((*machine)->home_initial) << round;
    for (const char* disk : {"system.vhdx", "home.vhdx"}) {
      EXPECT_EQ(file_bytes(folder / disk), file_bytes(install / disk)) << round << disk;
      EXPECT_FALSE(fs::exists(folder / (std::string(".prepare-") + disk))) << round << disk;
      EXPECT_FALSE(fs::exists(folder / (std::string(".creating-") + disk))) << round << disk;
      // The record has to name the file that now bears the disk's name, not one from an abandoned
      // attempt.
      EXPECT_EQ(file_bytes(folder / (std::string(".initial-") + disk)),
                confined_identity(*lookup_confined_child((*machine)->node, disk).value()))
          << round << disk;
    }
  }
  // Guards against a run in which every child finished before its kill and nothing was really put
  // to the test.
  EXPECT_GT(interrupted, 0);
}

// A session killed anywhere between the open and the end of its own cleanup: the next cleanup
// takes every grant back exactly once, never meets a grant without its journal, and the
// machine opens again.
TEST_F(MachineDisksTest, DiskGrantsSurviveAKillAtAnyPoint) {
  std::mt19937 random(4053);
  const bj::object record{
      {"desktopImage", bj::object{{"store", env.desktop_store().string()},
                                  {"volumeImage", profile_of(digest).at("volumeImage")}}}};
  // Builds the body of one whole session: open, mark, grant, take back, unmark. The chain stops at
  // the first step that fails. `run` and `vm` are copied into the returned lambda, because they
  // may be temporaries that are gone when it runs.
  const auto session = [&](const fs::path& run, const Uuid& vm) {
    return [&, run, vm] {
      auto machine = open();
      if (!machine) return false;
      auto marker = create_machine_use_marker(**machine, vm, install);
      return marker && grant_machine_disk_access(**machine, run, vm) &&
             recover_machine_disk_grants(run, record) &&
             remove_machine_path((*machine)->node, *marker);
    };
  };
  auto span = [&] {
    // Measured in a run folder and with a VM id of its own, so that no round finds journal folders
    // from it.
    fs::create_directories(env.root() / "runs" / "measure");
    return duration_in_child(session(env.root() / "runs" / "measure", Uuid::random_v4()));
  }();
  int interrupted = 0;
  for (int round = 0; round < 24; ++round) {
    const fs::path run = env.root() / "runs" / std::to_string(round);
    // Each round needs a fresh run folder, since grant_machine_disk_access refuses a journal
    // folder that already exists.
    fs::create_directories(run);
    const Uuid vm = Uuid::random_v4();
    interrupted += kill_child_during(session(run, vm), span, random);
    for (const char* disk : {"system.vhdx", "home.vhdx"}) {
      // Looked at before any cleanup: wherever the kill fell, a grant in force has an active
      // journal, without which the recovery could not find it.
      if (platform::hcs::vm_access_granted(vm.text(), folder / disk)) {
        EXPECT_TRUE(fs::exists(run / disk / "scratch-grant.active")) << round << disk;
      }
    }
    // The cleanup after the session, then once more with nothing left to do.
    for (int pass = 0; pass < 2; ++pass) {
      // The second pass finds no journal folders and must succeed as well, so a cleanup may be
      // repeated without harm.
      auto recovered = recover_machine_disk_grants(run, record);
      ASSERT_TRUE(recovered.has_value()) << round << ": " << recovered.error().display();
      for (const char* disk : {"system.vhdx", "home.vhdx"}) {
        EXPECT_FALSE(fs::exists(run / disk)) << round << disk;
        EXPECT_FALSE(platform::hcs::vm_access_granted(vm.text(), folder / disk)) << round << disk;
      }
    }
    auto machine = open();
    ASSERT_TRUE(machine.has_value()) << round << ": " << machine.error().display();
    // The name the child got back died with it, so it is put together again from the VM id and the
    // install folder. If the kill came before the marker was made, or after it was removed, the
    // removal still succeeds.
    const std::string marker = ".hcs-" + vm.text() + "." + install.filename().string();
    ASSERT_TRUE(remove_machine_path((*machine)->node, marker).has_value());
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".hcs-")) << round;
    }
  }
  EXPECT_GT(interrupted, 0);
}

// The profile is wrong while the machine itself is sound. The final open shows that none of the
// refusals changed the machine or kept its lock.
TEST_F(MachineDisksTest, ProfilesThatDoNotLeadToTheMachine) {
  // A copy of the machine elsewhere: the volume path then names other files than the folder.
  const fs::path elsewhere = env.root() / "elsewhere" / "runtime" / "sandbox-vm";
  fs::create_directories(elsewhere / "machines");
  fs::copy(folder, elsewhere / "machines" / "my-computer", fs::copy_options::recursive);
  const struct {
    const char* name;
    std::function<void(bj::object&)> edit;
    std::string message;
  } cases[] = {
      {"no store", [](bj::object& p) { p.erase("store"); }, "missing store"},
      {"store not text", [](bj::object& p) { p["store"] = 1; }, "missing store"},
      {"no volume image", [](bj::object& p) { p.erase("volumeImage"); }, "missing volumeImage"},
      {"volume image too short", [](bj::object& p) { p["volumeImage"] = "/x86_64/d"; },
       std::string(kMachineDiskInvalid)},
      {"volume image of another store",
       [&](bj::object& p) {
         // "store" and "identity" stay right, so the lock and the record pass. The disks at this
         // path are copies with other identities, and the open is refused when the first of them
         // is pinned.
         p["volumeImage"] = (elsewhere / "images" / "x86_64" / digest).string();
       },
       std::string(kMachineDiskInvalid)},
      {"no image identity", [](bj::object& p) { p.erase("identity"); },
       std::string(kMachineDiskInvalid)},
  };
  for (const auto& c : cases) {
    bj::object profile = profile_of(digest);
    c.edit(profile);
    auto machine = open_persistent_machine(profile, install);
    ASSERT_FALSE(machine.has_value()) << c.name;
    EXPECT_EQ(machine.error().display(), c.message) << c.name;
  }
  EXPECT_TRUE(open().has_value());
}

// Covers both sides of the rename with states set up by hand, where the kill test depends on
// chance to meet them.
TEST_F(MachineDisksTest, ACreationInterruptedAfterTheRenameIsFinished) {
  request_system_disk();
  ASSERT_TRUE(open().has_value());
  const std::string record = file_bytes(folder / ".initial-system.vhdx");
  // The state a kill between the rename and the request's removal leaves.
  std::ofstream(folder / ".prepare-system.vhdx");
  // The disk exists, so this open takes it as it is, drops the leftover request and compares disk
  // and record. Nothing is copied again, which the unchanged record confirms.
  auto machine = open();
  ASSERT_TRUE(machine.has_value()) << machine.error().display();
  EXPECT_TRUE((*machine)->system_initial);
  EXPECT_FALSE(fs::exists(folder / ".prepare-system.vhdx"));
  EXPECT_EQ(file_bytes(folder / ".initial-system.vhdx"), record);
  // The record names the disk by its identity, as the folder's own file.
  EXPECT_EQ(record,
            confined_identity(*lookup_confined_child((*machine)->node, "system.vhdx").value()));
  // The lock has to be free before the machine is opened again below.
  machine->reset();
  // Interrupted before the rename: the half copy and its record are made again.
  fs::remove(folder / "system.vhdx");
  std::ofstream(folder / ".prepare-system.vhdx");
  std::ofstream(folder / ".creating-system.vhdx") << "half";
  // Neither this text nor the half copy may survive: both are removed and written anew from the
  // installed image.
  std::ofstream(folder / ".initial-system.vhdx") << "windows:stale";
  machine = open();
  ASSERT_TRUE(machine.has_value()) << machine.error().display();
  EXPECT_TRUE((*machine)->system_initial);
  EXPECT_FALSE(fs::exists(folder / ".creating-system.vhdx"));
  EXPECT_EQ(file_bytes(folder / "system.vhdx"), file_bytes(install / "system.vhdx"));
  EXPECT_EQ(file_bytes(folder / ".initial-system.vhdx"),
            confined_identity(*lookup_confined_child((*machine)->node, "system.vhdx").value()));
}

TEST_F(MachineDisksTest, UseMarkersAndRemovals) {
  auto machine = open();
  ASSERT_TRUE(machine.has_value()) << machine.error().display();
  // A fixed id lets the expected marker name be written out in full below.
  const Uuid vm = Uuid::parse("0123abcd-4567-489a-bcde-f0123456789a").value();
  // The lengths 100 and 101 lie on either side of the limit, which counts bytes. The dot and the
  // accented letter stand for characters outside the permitted set.
  const struct {
    std::string folder_name;
    bool accepted;
  } names[] = {
      {"Nuvra Sandbox VM", true},
      {"a_b-9", true},
      {std::string(100, 'n'), true},
      {std::string(101, 'n'), false},
      {"with.dot", false},
      {"caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& n : names) {
    // A folder cannot be created with an empty name, but the last component of "/" is empty, and
    // that reaches the same check.
    const fs::path install_dir = n.folder_name.empty() ? fs::path("/") : env.root() / n.folder_name;
    auto marker = create_machine_use_marker(**machine, vm, install_dir);
    if (!n.accepted) {
      ASSERT_FALSE(marker.has_value()) << n.folder_name;
      EXPECT_EQ(marker.error().display(), kMachineDiskInvalid) << n.folder_name;
      continue;
    }
    ASSERT_TRUE(marker.has_value()) << n.folder_name << ": " << marker.error().display();
    EXPECT_EQ(*marker, ".hcs-0123abcd-4567-489a-bcde-f0123456789a." + n.folder_name);
    EXPECT_TRUE(fs::is_regular_file(folder / *marker));
    EXPECT_EQ(fs::file_size(folder / *marker), 0u);
    // One marker per VM: a second is refused, the first stays.
    EXPECT_EQ(create_machine_use_marker(**machine, vm, install_dir).error().kind(),
              IoErrorKind::kAlreadyExists);
    ASSERT_TRUE(remove_machine_path((*machine)->node, *marker).has_value());
    EXPECT_FALSE(fs::exists(folder / *marker));
    // Already gone counts as removed.
    EXPECT_TRUE(remove_machine_path((*machine)->node, *marker).has_value());
  }
  // Removal is meant for files: even an empty folder is refused and stays where it is.
  fs::create_directory(folder / ".hcs-folder");
  EXPECT_FALSE(remove_machine_path((*machine)->node, ".hcs-folder").has_value());
  EXPECT_TRUE(fs::is_directory(folder / ".hcs-folder"));
}

// With a journal folder present the image record is needed, and each incomplete one is refused
// with its own message.
TEST_F(MachineDisksTest, ImageRecordsOfTheCleanup) {
  const fs::path run = env.root() / "run";
  // The system disk has no entry, so the recovery passes over it and the messages come from the
  // home disk.
  fs::create_directories(run / "home.vhdx");
  const bj::value volume = profile_of(digest).at("volumeImage");
  const struct {
    const char* name;
    bj::object argument;
    std::string message;
  } cases[] = {
      {"no image record", bj::object{{"other", 1}}, std::string(kMachineDiskInvalid)},
      {"record not an object", bj::object{{"desktopImage", "x"}}, "missing store"},
      {"no store", bj::object{{"desktopImage", bj::object{{"volumeImage", volume}}}},
       "missing store"},
      {"no volume image",
       bj::object{{"desktopImage", bj::object{{"store", env.desktop_store().string()}}}},
       "missing volumeImage"},
  };
  for (const auto& c : cases) {
    auto r = recover_machine_disk_grants(run, c.argument);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
    // The entry is still there after a refusal, so a later cleanup with a proper record can finish
    // the work, as the last call does.
    EXPECT_TRUE(fs::is_directory(run / "home.vhdx")) << c.name;
  }
  // Only the home disk was granted: its empty state folder goes, the system disk is skipped.
  ASSERT_TRUE(
      recover_machine_disk_grants(
          run, bj::object{{"desktopImage", bj::object{{"store", env.desktop_store().string()},
                                                      {"volumeImage", volume}}}})
          .has_value());
  EXPECT_FALSE(fs::exists(run / "home.vhdx"));
}

// Used for the number of children started and for the number of notes the winner waits for; the
// two have to agree or the winner would wait in vain.
constexpr int kContenders = 4;
// What a contender of the test below opens, and where each notes that it has tried.
constexpr const char* kRaceStore = "NUVRA_TEST_MACHINE_RACE_STORE";
constexpr const char* kRaceDigest = "NUVRA_TEST_MACHINE_RACE_DIGEST";
constexpr const char* kRaceInstall = "NUVRA_TEST_MACHINE_RACE_INSTALL";
constexpr const char* kRaceTried = "NUVRA_TEST_MACHINE_RACE_TRIED";

// One contender of the test below: this program again, on that test's machine.
TEST(MachineDisksRaceChild, Open) {
  // In an ordinary run of all tests this one is skipped. The variables read below are set by the
  // parent test, and a path cannot be made from a missing one.
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as a child of a test";
  const fs::path store = std::getenv(kRaceStore);
  const std::string digest = std::getenv(kRaceDigest);
  const fs::path install = std::getenv(kRaceInstall);
  const fs::path tried = std::getenv(kRaceTried);
  nuvra::testing::answer_race([&]() -> std::string {
    auto machine = open_persistent_machine(machine_profile(store, digest), install);
    // The note is written after the attempt, whether it succeeded or not, and carries the process
    // id so that each contender adds one file.
    std::ofstream(tried / std::to_string(::getpid()));
    if (!machine) return machine.error().display();
    // The winner holds the machine until every other contender has tried.
    for (int i = 0; i < 20'000; ++i) {
      std::error_code ec;
      const auto n = std::distance(fs::directory_iterator(tried, ec), fs::directory_iterator());
      // Until then `machine` keeps the lock, so no contender can open it after the winner has let
      // go and be a second winner. The loop ends after 20,000 pauses of a millisecond, at least 20
      // seconds, if one does not turn up.
      if (n >= kContenders) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "opened";
  });
}

// The lock keeps a second process out for as long as the first holds the machine, whoever the
// first is: the service in another process or the desktop program holding "lock" itself.
TEST_F(MachineDisksTest, TheLockIsHeldAcrossProcesses) {
  const fs::path tried = env.root() / "tried";
  fs::create_directories(tried);
  const std::string log = (env.root() / "race.log").string();
  const auto answers = nuvra::testing::race_in_children(
      kContenders, "MachineDisksRaceChild.Open", log,
      {{kRaceStore, env.desktop_store().string()},
       {kRaceDigest, digest},
       {kRaceInstall, install.string()},
       {kRaceTried, tried.string()}});
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kContenders));
  // Exactly one contender wins, and the next line accounts for the other three, so none failed for
  // a different reason.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "opened"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "sandbox_machine_running"), kContenders - 1);
  // Every contender is gone, and its lock with it.
  ASSERT_TRUE(open().has_value());

  // `holding` tells the parent how the child's attempt at the lock went, `release` tells the child
  // when to let go.
  int holding[2], release[2];
  ASSERT_EQ(::pipe(holding), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t desktop = ::fork();
  ASSERT_GE(desktop, 0);
  if (desktop == 0) {
    const int fd = ::open((folder / "lock").c_str(), O_RDWR | O_CLOEXEC);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    char ignored;
    // The read keeps the child alive, and its lock held, until the parent has made its own
    // attempt. Leaving the process then closes the descriptor and frees the lock.
    if (::write(holding[1], &ok, 1) != 1 || ::read(release[0], &ignored, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  char held = 0;
  // Waits until the child has answered; an earlier open could take the lock before the child does.
  ASSERT_EQ(::read(holding[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  EXPECT_EQ(open().error().display(), "sandbox_machine_running");
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  EXPECT_EQ(nuvra::testing::wait_exit_code(desktop), 0);
  for (int fd : {holding[0], holding[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(open().has_value());
}

}  // namespace
}  // namespace nuvra::sandbox_vm
