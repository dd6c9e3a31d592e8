// The machine side of a run: the workspace identity, and the scratch grant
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
#include "sandbox_fixture.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// GoogleTest constructs a new fixture object for each test, so env is set up again before a test
// body runs.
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

TEST_F(MachineStoreTest, WorkspaceIdentity) {
  auto root = open_workspace_root(env.workspace().string());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->identity, testing::workspace_identity_of(env.workspace()));
  EXPECT_TRUE((*root)->identity.starts_with("windows:"));
  // That is 57 characters: 8 for "windows:", then 16 and 32 with one character between them.
  EXPECT_EQ((*root)->identity.size(), 8u + 16 + 1 + 32);
}

TEST_F(MachineStoreTest, AGrantIsJournalledAndTakenBackOnceTheVmIsGone) {
  const fs::path disk = env.root() / "scratch.vhdx";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the grant looks at it.
  std::ofstream(disk) << "disk";
  const Uuid vm = Uuid::random_v4();
  auto grant = grant_scratch_disk_access(env.root(), vm, disk);
  ASSERT_TRUE(grant.has_value()) << grant.error().display();
  EXPECT_TRUE(platform::hcs::vm_access_granted(vm.text(), disk));
  std::ifstream journal(env.root() / "scratch-grant.active");
  std::string line;
  std::getline(journal, line);
  // getline drops the newline, so the 86 characters are the 36 of the VM id plus 50 more. The
  // journals built by hand further down fill that part with one space and the identity, which
  // leaves 49 for the identity.
  EXPECT_EQ(line.size(), 86u);
  EXPECT_EQ(line.substr(0, 36), vm.text());
  // Once the grant has returned, the record stands under the active name and no pending file is
  // left beside it.
  EXPECT_FALSE(fs::exists(env.root() / "scratch-grant.pending"));
  // This recovery starts from the grant object in hand; the replay below is given just the folder
  // and the disk path and has to read the journal.
  ASSERT_TRUE(recover_scratch_grant(*grant).has_value());
  EXPECT_FALSE(platform::hcs::vm_access_granted(vm.text(), disk));
  EXPECT_FALSE(fs::exists(env.root() / "scratch-grant.active"));
}

// The steps build on each other: no journal, a pending file alone, a complete journal, a malformed
// one, and last a journal whose disk was replaced.
TEST_F(MachineStoreTest, ReplayFinishesWhatAJournalRecords) {
  const fs::path disk = env.root() / "scratch.vhdx";
  std::ofstream(disk) << "disk";
  // With no journal there is nothing to take back, and that counts as success.
  EXPECT_TRUE(recover_run_scratch_grant(env.root(), disk).has_value());
  // A pending file alone is dropped without its content having to make sense: "half" is no valid
  // record, yet the replay succeeds.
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
  // Clears the malformed journal, so the next grant starts without one.
  fs::remove(env.root() / "scratch-grant.active");
  ASSERT_TRUE(grant_scratch_disk_access(env.root(), vm, disk).has_value());
  // Another file at the path (made while the first exists, so it cannot reuse its inode).
  std::ofstream(env.root() / "other.vhdx") << "another file";
  // The rename puts a different file at the same path, so the path still matches while the
  // identity recorded at the grant does not.
  fs::rename(env.root() / "other.vhdx", disk);
  EXPECT_EQ(recover_run_scratch_grant(env.root(), disk).error().display(),
            "scratch disk changed since grant");
  // The refused replay keeps the journal, so the record of the grant is not lost.
  EXPECT_TRUE(fs::exists(env.root() / "scratch-grant.active"));
}

TEST(UuidText, StandardForms) {
  const std::string canonical = "0123abcd-4567-89ef-0123-456789abcdef";
  // Letter case, braces around the hyphenated form, missing hyphens and the URN prefix are
  // accepted, and text() gives the same lower-case hyphenated form for all five.
  for (const std::string& text : {canonical, std::string("0123ABCD-4567-89EF-0123-456789ABCDEF"),
                                  std::string("{0123ABCD-4567-89EF-0123-456789ABCDEF}"),
                                  std::string("0123abcd456789ef0123456789abcdef"),
                                  std::string("URN:UUID:0123abcd-4567-89ef-0123-456789abcdef")}) {
    auto id = parse_uuid_text(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->text(), canonical);
  }
  // The forms do not combine: braces need the hyphenated form inside and do not follow the URN
  // prefix. An unclosed brace and a last digit "g" fail too.
  for (const std::string& text : {std::string(""), std::string("not-a-uuid"),
                                  std::string("{0123abcd-4567-89ef-0123-456789abcdef"),
                                  std::string("{0123abcd456789ef0123456789abcdef}"),
                                  std::string("urn:uuid:{0123abcd-4567-89ef-0123-456789abcdef}"),
                                  std::string("0123abcd-4567-89ef-0123-456789abcdeg")})
    EXPECT_FALSE(parse_uuid_text(text).has_value()) << text;
}

// A journal names its VM in whatever text form wrote it; the replay takes every standard one,
// revokes the grant of that VM and removes the journal.
TEST_F(MachineStoreTest, ReplayTakesTheVmIdInEveryStandardForm) {
  const fs::path disk = env.root() / "scratch.vhdx";
  std::ofstream(disk) << "disk";
  // A fixed id rather than a random one, because the table below spells this same VM in six ways.
  const Uuid vm = Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef").value();
  const struct {
    const char* name;
    std::string id;
  } cases[] = {
      {"hyphenated", "0123abcd-4567-89ef-0123-456789abcdef"},
      {"upper case", "0123ABCD-4567-89EF-0123-456789ABCDEF"},
      {"braced", "{0123abcd-4567-89ef-0123-456789abcdef}"},
      {"braced upper case", "{0123ABCD-4567-89EF-0123-456789ABCDEF}"},
      {"32 digits", "0123abcd456789ef0123456789abcdef"},
      {"urn", "urn:uuid:0123abcd-4567-89ef-0123-456789abcdef"},
  };
  for (const auto& c : cases) {
    // The replay of the previous round revoked the grant and removed the journal, so each round
    // needs a grant of its own.
    auto grant = grant_scratch_disk_access(env.root(), vm, disk);
    ASSERT_TRUE(grant.has_value()) << c.name << ": " << grant.error().display();
    // The identity comes from the real grant, so the spelling of the id is the one thing that
    // varies between rounds.
    std::string line = c.id + " " + grant->identity + "\n";
    std::ofstream(env.root() / "scratch-grant.active", std::ios::trunc) << line;
    auto replayed = recover_run_scratch_grant(env.root(), disk);
    ASSERT_TRUE(replayed.has_value()) << c.name << ": " << replayed.error().display();
    // The question is put with the canonical text, whichever spelling the journal had.
    EXPECT_FALSE(platform::hcs::vm_access_granted(vm.text(), disk)) << c.name;
    EXPECT_FALSE(fs::exists(env.root() / "scratch-grant.active")) << c.name;
  }
  // What is no UUID in any form keeps its journal for a later look.
  std::ofstream(env.root() / "scratch-grant.active") << "{0123abcd-4567 identity\n";
  // This line does contain a space, unlike the malformed journal in the test above, so here it is
  // the id that fails.
  EXPECT_EQ(recover_run_scratch_grant(env.root(), disk).error().display(),
            "invalid scratch grant journal");
  EXPECT_TRUE(fs::exists(env.root() / "scratch-grant.active"));
}

}  // namespace
}  // namespace nuvra::sandbox_vm
