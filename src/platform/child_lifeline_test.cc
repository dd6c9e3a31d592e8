// Tests of the lifeline: a group whose leader was reaped while members remained is held while
// they run and let go as soon as they are gone, so a later group of its number is never ended.
#include "platform/child_lifeline.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/polling.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;

// Ended, a zombie not yet reaped too.
bool gone(pid_t pid) {
  // Through the stream: the read fails once the process is reaped, which the buffer's own
  // iterator would throw.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat, '\0');
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
}

// The number a script wrote to `file` (written whole, then moved in place).
pid_t read_pid(const fs::path& file) {
  if (!nuvra::testing::eventually([&] { return fs::exists(file); })) return 0;
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// A child leading a group of its own, tied to this process. Nothing of this process stays open
// in it (a death test's output pipe would wait for it).
pid_t start_tied_group(const std::string& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string text = script;
  char* argv[] = {shell, dash_c, text.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, shell, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  tie_child_group(pid);
  return pid;
}

// A group whose leader wrote its member's number to `member_file` and ended; the leader is
// reaped and the group released, as the spawner does. Answers the group's number.
pid_t start_leaderless_group(const std::string& script, const fs::path& member_file) {
  const pid_t leader = start_tied_group(script + "; exit 0");
  if (leader <= 0) return -1;
  int status = 0;
  while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
  if (!fs::exists(member_file)) return -1;
  release_child_group(leader);
  return leader;
}

std::string written_to(const fs::path& file) {
  return "echo $! > '" + file.string() + ".tmp'; mv '" + file.string() + ".tmp' '" + file.string() +
         "'";
}

TEST(ChildLifelineTest, AGroupIsHeldWhileItsMembersRunAndLetGoOnceTheyAreGone) {
  nuvra::testing::TempDir temp;
  const fs::path member = temp.path() / "member";
  const fs::path successor = temp.path() / "successor";
  const fs::path go = temp.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string script;
    bool starts_successor;
  } rows[] = {
      {"a member that ends", "sleep 300 & " + written_to(member), false},
      // The member starts another in the group and ends: the group still runs.
      {"a member that starts another and ends",
       "( read x < '" + go.string() + "'; sleep 300 & " + written_to(successor) + " ) & " +
           written_to(member),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(member);
    fs::remove(successor);
    const pid_t group = start_leaderless_group(row.script, member);
    ASSERT_GT(group, 0);
    const pid_t first = read_pid(member);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(child_group_tied(group)) << "let go while its member runs";
    pid_t last = first;
    if (row.starts_successor) {
      std::ofstream(go) << "go\n";
      last = read_pid(successor);
      ASSERT_GT(last, 0);
      ASSERT_TRUE(nuvra::testing::eventually([&] { return gone(first); }));
      // Another group's member ended after the first member: once that group is let go, the
      // lifeline has seen the first member's end too.
      const fs::path other = temp.path() / "other";
      fs::remove(other);
      const pid_t barrier = start_leaderless_group("sleep 300 & " + written_to(other), other);
      ASSERT_GT(barrier, 0);
      ::kill(read_pid(other), SIGKILL);
      ASSERT_TRUE(nuvra::testing::eventually([&] { return !child_group_tied(barrier); }));
      EXPECT_TRUE(child_group_tied(group)) << "let go while the member it started runs";
    } else {
      EXPECT_TRUE(child_group_tied(group));
    }
    ::kill(last, SIGKILL);
    EXPECT_TRUE(nuvra::testing::eventually([&] { return !child_group_tied(group); }))
        << "an emptied group is still held by its number";
  }
}

// The lifeline reads the state of each process through /proc, so it meets processes reaped
// between the open of their state and its read: here the members of groups killed at once by
// several processes (each forked with a lifeline of its own), reaped while the lifelines look
// at what is left of their groups. Those are skipped, on whichever thread looked, and each group
// is let go as ever. A forked process answers 0 when all its groups were held and let go.
TEST(ChildLifelineTest, GroupsKilledAtOnceAreLetGoWhileTheirMembersAreReaped) {
  nuvra::testing::TempDir temp;
  std::string members;
  for (int i = 0; i < 32; ++i) members += "sleep 300 & ";
  // An exception ends the forked process (no test runner of its own carries on in it).
  auto rounds = [&](int process) noexcept {
    for (int round = 0; round < 30; ++round) {
      const fs::path last = temp.path() / (std::to_string(process) + "-" + std::to_string(round));
      const pid_t group = start_leaderless_group(members + written_to(last), last);
      if (group <= 0) return 2;
      if (!child_group_tied(group)) return 3;
      ::kill(-group, SIGKILL);
      if (!nuvra::testing::eventually([&] { return !child_group_tied(group); })) return 4;
    }
    return 0;
  };
  std::vector<pid_t> processes;
  for (int process = 0; process < 8; ++process) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(rounds(process));
    ASSERT_GT(pid, 0);
    processes.push_back(pid);
  }
  for (std::size_t i = 0; i < processes.size(); ++i) {
    int status = 0;
    while (::waitpid(processes[i], &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status)) << "process " << i << " ended by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << i;
    }
  }
}

}  // namespace
}  // namespace nuvra::platform
