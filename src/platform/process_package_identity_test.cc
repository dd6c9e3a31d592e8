// Tests for the process opening stand-in: which processes open, their package family names
// with the size protocol, and handles that release what they hold.
#include "platform/process_package_identity.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/override.h"
#include "platform/package_identity.h"

namespace nuvra::platform {
namespace {

constexpr char16_t kFamily[] = u"Nuvra.Desktop_0123456789abc";
constexpr char16_t kOther[] = u"Other.App_0123456789abc";

uint32_t self_pid() { return static_cast<uint32_t>(::getpid()); }

// The family name through the size protocol, or the code that ended it.
struct FamilyReply {
  int32_t code;
  std::u16string family;
};

FamilyReply ask_family(const ProcessHandle& process) {
  uint32_t length = 0;
  int32_t code = process.get_package_family_name(&length, nullptr);
  if (code != kErrorInsufficientBuffer) return {code, u""};
  std::u16string buffer(length, u'\0');
  uint32_t short_length = length - 1;
  EXPECT_EQ(process.get_package_family_name(&short_length, buffer.data()),
            kErrorInsufficientBuffer);
  code = process.get_package_family_name(&length, buffer.data());
  EXPECT_EQ(buffer.back(), u'\0');
  buffer.pop_back();
  return {code, buffer};
}

// A pid that no process has: a child that has ended and been reaped.
uint32_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

struct FamilyCase {
  const char* name;
  std::optional<std::u16string> current;   // this process's package, if packaged
  std::optional<std::u16string> injected;  // a family set for this pid
  FamilyReply expected;
};

class ProcessFamilyTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ProcessFamilyTest, AnswersForThisProcess) {
  const FamilyCase& c = GetParam();
  StandinPackageIdentity identity =
      c.current ? StandinPackageIdentity::packaged(*c.current) : StandinPackageIdentity();
  ScopedOverride<PackageIdentity> identity_override(identity);
  StandinProcessPackageIdentity processes;
  if (c.injected) processes.set_package_family(self_pid(), *c.injected);
  auto process = processes.open_process(kProcessQueryLimitedInformation, self_pid());
  ASSERT_NE(process, nullptr);
  const FamilyReply reply = ask_family(*process);
  EXPECT_EQ(reply.code, c.expected.code);
  EXPECT_EQ(reply.family, c.expected.family);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessFamilyTest,
    ::testing::Values(
        FamilyCase{"unpackaged", std::nullopt, std::nullopt, {kAppModelErrorNoPackage, u""}},
        FamilyCase{"packaged_as_itself", kFamily, std::nullopt, {kErrorSuccess, kFamily}},
        FamilyCase{"injected_family_wins", kFamily, kOther, {kErrorSuccess, kOther}},
        FamilyCase{"injected_into_unpackaged", std::nullopt, kOther, {kErrorSuccess, kOther}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessOpenTest, OtherProcessesAreUnpackagedUnlessGivenAFamily) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const uint32_t pid = static_cast<uint32_t>(child);
  StandinPackageIdentity identity = StandinPackageIdentity::packaged(kFamily);
  ScopedOverride<PackageIdentity> identity_override(identity);

  StandinProcessPackageIdentity plain;
  auto process = plain.open_process(kProcessQueryLimitedInformation, pid);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(ask_family(*process).code, kAppModelErrorNoPackage);

  StandinProcessPackageIdentity injected;
  injected.set_package_family(pid, kOther);
  auto other = injected.open_process(kProcessQueryLimitedInformation, pid);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ask_family(*other).family, kOther);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessOpenTest, MissingProcessesDoNotOpen) {
  StandinProcessPackageIdentity processes;
  EXPECT_EQ(processes.open_process(kProcessQueryLimitedInformation, 0), nullptr);
  EXPECT_EQ(processes.open_process(kProcessQueryLimitedInformation, ended_pid()), nullptr);
  EXPECT_EQ(processes.open_process(kProcessQueryLimitedInformation, 0xFFFFFFFFu), nullptr);
}

size_t open_descriptor_count() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

TEST(ProcessOpenTest, ClosingAHandleReleasesIt) {
  StandinProcessPackageIdentity processes;
  const size_t before = open_descriptor_count();
  for (int i = 0; i < 50; ++i) {
    auto process = processes.open_process(kProcessQueryLimitedInformation, self_pid());
    ASSERT_NE(process, nullptr);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(ProcessOpenTest, TheSharedFacilityIsTheStandinUnlessReplaced) {
  auto process =
      process_package_identity().open_process(kProcessQueryLimitedInformation, self_pid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(ask_family(*process).code, kAppModelErrorNoPackage);

  StandinProcessPackageIdentity replacement;
  replacement.set_package_family(self_pid(), kOther);
  ScopedOverride<ProcessPackageIdentity> installed(replacement);
  auto replaced =
      process_package_identity().open_process(kProcessQueryLimitedInformation, self_pid());
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(ask_family(*replaced).family, kOther);
}

}  // namespace
}  // namespace nuvra::platform
