// The host process list sees this test program with its arguments, memory and start time, and
// agrees with the single-process refresh.
#include "platform/host_processes.h"

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"

namespace nuvra::platform {
namespace {

TEST(HostProcesses, ListsThisProcessAsTheRefreshDoes) {
  const std::uint32_t self = current_process_id();
  const auto list = list_host_processes();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == self; });
  ASSERT_NE(it, list.end());
  ASSERT_TRUE(it->executable);
  EXPECT_EQ(*it->executable, std::filesystem::read_symlink("/proc/self/exe"));
  ASSERT_FALSE(it->args.empty());
  EXPECT_GT(it->resident_bytes, 0u);
  EXPECT_GT(it->start_time_seconds, 1700000000u);
  const auto one = read_host_process(self);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->start_time_seconds, it->start_time_seconds);
  EXPECT_EQ(one->args, it->args);
  const auto info = query_process_info(self);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->started_at_seconds, one->start_time_seconds);
  EXPECT_FALSE(read_host_process(0x7ffffff0u));
  const std::string name = it->executable->filename().string();
  const auto named = list_host_processes_named({name});
  EXPECT_TRUE(
      std::any_of(named.begin(), named.end(), [&](const auto& p) { return p.pid == self; }));
  for (const auto& p : named) EXPECT_EQ(p.executable->filename().string(), name);
  EXPECT_TRUE(host_os_version().has_value());
}

// Processes of the listed name keep starting and ending while the list is taken: each one
// listed carries the executable it was matched by, even when it ended between the reads.
TEST(HostProcesses, ANamedListingNeverHoldsAProcessWithoutItsExecutable) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("host-processes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path child = dir / "nuvra-brief-child";
  std::filesystem::copy_file("/bin/true", child,
                             std::filesystem::copy_options::overwrite_existing);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(child.c_str(), child.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  });
  bool whole = true;
  for (int i = 0; i < 400 && whole; ++i) {
    for (const auto& p : list_host_processes_named({child.filename().string()})) {
      whole = whole && p.executable && p.executable->filename() == child.filename();
      EXPECT_TRUE(whole) << "pid " << p.pid << " listed without its executable";
    }
  }
  stop = true;
  churn.join();
  std::filesystem::remove_all(dir);
}

// What the user is told is this machine, never the Windows target of the stand-ins.
TEST(HostOs, NamesTheRunningKernelAndItsRelease) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(host_os_name(), "linux");
  const auto description = host_os_description();
  ASSERT_TRUE(description);
  EXPECT_TRUE(description->ends_with(std::string("kernel ") + u.release)) << *description;
  EXPECT_EQ(description->find("indows"), std::string::npos) << *description;
}

}  // namespace
}  // namespace nuvra::platform
