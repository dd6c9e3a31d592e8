// Tests for the manager audit log: line form and location, rotation at the size threshold,
// swallowed failures, tail reads across chunk boundaries and whole lines from several processes.
#include "storage/manager_audit_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// Exercises the audit log through real files, in the data directory for the log itself and in a
// temporary folder for plain tail reads. The fixture sets the time zone to UTC for each test, so
// stamps can be compared as literal text. Most tests seed the current or rotated file directly,
// then append or read and compare the result. The last one forks writers and checks the file only
// after they have all exited.
class ManagerAuditLogTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // localtime_r is not required to read TZ again by itself, so tzset() has to follow each change
    // of the variable.
    env_.set("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    env_.unset("TZ");
    ::tzset();
  }
  fs::path log_path() const { return data_dir() / "observability" / "logs" / "manager-audit.log"; }
};

TEST_F(ManagerAuditLogTest, AppendsStampedLinesUnderTheObservabilityFolder) {
  EXPECT_EQ(manager_audit_log_path(), log_path());
  EXPECT_EQ(rotated_log_path(log_path()).filename(), "manager-audit.log.1");

  ManualClock clock(*parse_rfc3339("2025-03-07T09:41:05.987Z"));
  ScopedClockForTesting scoped(clock);
  append_manager_audit_line("config.save", "saved");
  // Fifteen hours after 09:41:05 is 00:41:05 on the next day, so the date must change too. The
  // .987 of the start time does not show in either stamp.
  clock.advance(std::chrono::hours(15));
  append_manager_audit_line("assistant.policy.save", R"({"a":1})");
  EXPECT_EQ(read_file(log_path()),
            "[2025-03-07 09:41:05] [config.save] saved\n"
            "[2025-03-08 00:41:05] [assistant.policy.save] {\"a\":1}\n");
}

TEST_F(ManagerAuditLogTest, RotatesAFileThatReachedTheThreshold) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  // One byte below the threshold, exactly on it, and beyond it: the middle case shows that
  // reaching the size is enough.
  for (const Case c :
       {Case{kManagerAuditRotateBytes - 1, false}, Case{kManagerAuditRotateBytes, true},
        Case{kManagerAuditRotateBytes + 5000, true}}) {
    // The seeded rotated file tells the outcomes apart: a rotation replaces it, and without one
    // its text must survive.
    write_file(rotated_log_path(log_path()), "older rotation\n");
    write_file(log_path(), "");
    // Growing the file this way fills it with zero bytes, which saves writing ten megabytes of
    // text for each case.
    fs::resize_file(log_path(), c.size);
    append_manager_audit_line("cat", "next");
    const std::string current = read_file(log_path());
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(rotated_log_path(log_path())), c.size);
      // The stamp in this sample only supplies its length, which is the same for the real one, so
      // the test need not know the current time.
      EXPECT_EQ(current.size(), std::string("[2025-01-01 00:00:00] [cat] next\n").size());
    } else {
      EXPECT_EQ(read_file(rotated_log_path(log_path())), "older rotation\n");
      EXPECT_EQ(current.size(), c.size + std::string("[2025-01-01 00:00:00] [cat] next\n").size());
    }
    // "[cat] next\n" is 11 characters long, so this compares the end of the file without its
    // stamp.
    EXPECT_EQ(current.substr(current.size() - 11), "[cat] next\n") << c.size;
  }
}

TEST_F(ManagerAuditLogTest, FailuresNeverReachTheCaller) {
  // A file where the folders should be: nothing can be created, and nothing is thrown.
  write_file(data_dir() / "observability", "not a folder");
  append_manager_audit_line("cat", "lost");
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "observability"));
  // Reading ignores the folder error as well, and both files then fail to open.
  EXPECT_TRUE(read_recent_manager_audit_lines(5).empty());
}

TEST_F(ManagerAuditLogTest, TailReturnsNewestNonBlankLines) {
  struct Case {
    std::string text;
    std::size_t count;
    std::vector<std::string> expected;
  };
  // Whitespace-only lines are skipped, but padding around text is kept. Just one carriage return
  // is removed, so "one\r\r\n" gives "one\r", and each of the two invalid bytes becomes its own
  // replacement character.
  const Case cases[] = {
      {"a\nb\nc\n", 2, {"c", "b"}},
      {"a\nb\nc", 5, {"c", "b", "a"}},
      {"a\r\nb\r\n\r\n  \t\r\n", 5, {"b", "a"}},
      {"  padded  \r\n", 1, {"  padded  "}},
      {"one\r\r\n", 1, {"one\r"}},
      {"ok\n\xff\xfe bad\n", 2, {"\xef\xbf\xbd\xef\xbf\xbd bad", "ok"}},
      {"a\nb\n", 0, {}},
      {"", 3, {}},
  };
  const fs::path path = temp_path() / "t.log";
  for (const Case& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(tail_text_file_lines(path, c.count), c.expected) << c.text;
  }
  EXPECT_TRUE(tail_text_file_lines(temp_path() / "missing.log", 3).empty());
  // A directory can be opened for reading, so this gets past the open that stops the missing file.
  EXPECT_TRUE(tail_text_file_lines(temp_path(), 3).empty());
}

TEST_F(ManagerAuditLogTest, TailReadsAcrossChunkBoundaries) {
  const fs::path path = temp_path() / "big.log";
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 12000; ++i) {
    // Lengths vary with i % 37, so chunk boundaries fall at different places within lines.
    lines.push_back(fmt::format("line {:05} {}", i, std::string(i % 37, 'x')));
    text += lines.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  // More than four chunks of text means that the largest counts need at least five reads.
  ASSERT_GT(text.size(), 4 * kTailChunkBytes);
  write_file(path, text);
  // The last count exceeds the 12000 lines, so the whole file is expected.
  for (std::size_t count : {1u, 2u, 100u, 2500u, 11999u, 12000u, 20000u}) {
    std::vector<std::string> expected(lines.rbegin(),
                                      lines.rbegin() + std::min<std::size_t>(count, lines.size()));
    EXPECT_EQ(tail_text_file_lines(path, count), expected) << count;
  }

  // A line longer than a chunk: cut by the first chunk, whole once the next one is read.
  const std::string long_line(kTailChunkBytes + 4000, 'y');
  write_file(path, "first\n" + long_line + "\nlast\n");
  // The last chunk holds two line breaks, which is enough for one line; the cut piece of the long
  // line is dropped.
  EXPECT_EQ(tail_text_file_lines(path, 1), std::vector<std::string>{"last"});
  // Two lines need a third break, so an earlier chunk is read and the long line comes back whole.
  EXPECT_EQ(tail_text_file_lines(path, 2), (std::vector<std::string>{"last", long_line}));
  EXPECT_EQ(tail_text_file_lines(path, 3), (std::vector<std::string>{"last", long_line, "first"}));

  // A two-byte character split by the chunk boundary stays whole.
  const std::string tail_part = "\n" + std::string(kTailChunkBytes - 3, 'z') + "\n";
  const std::string with_accent = "caf\xc3\xa9";
  write_file(path, "zero\n" + with_accent + tail_part);
  // The tail part has 65535 bytes, so the last chunk starts one byte earlier, on the second byte
  // of the accented letter: offset 9, which is 5 + 5 - 1.
  ASSERT_EQ(fs::file_size(path) - kTailChunkBytes, 5u + with_accent.size() - 1);
  EXPECT_EQ(tail_text_file_lines(path, 2)[1], with_accent);
}

TEST_F(ManagerAuditLogTest, RecentLinesTopUpFromTheRotatedFile) {
  write_file(rotated_log_path(log_path()), "o1\no2\no3\n");
  write_file(log_path(), "n1\nn2\n");
  EXPECT_EQ(read_recent_manager_audit_lines(4), (std::vector<std::string>{"n2", "n1", "o3", "o2"}));
  EXPECT_EQ(read_recent_manager_audit_lines(2), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(read_recent_manager_audit_lines(10),
            (std::vector<std::string>{"n2", "n1", "o3", "o2", "o1"}));
  EXPECT_TRUE(read_recent_manager_audit_lines(0).empty());
  // With no current file, the full count is taken from the rotated one.
  fs::remove(log_path());
  EXPECT_EQ(read_recent_manager_audit_lines(1), std::vector<std::string>{"o3"});
}

TEST_F(ManagerAuditLogTest, ConcurrentProcessesKeepEveryLineWhole) {
  constexpr int kProcesses = 4;
  constexpr int kLines = 400;
  // The 1600 lines come to a little over 5 MB, below the rotation threshold, so they all stay in
  // one file.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child has its own copy of the append mutex, so the mutex cannot order them; only the
    // appending writes keep lines whole.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Long lines make a torn write likely if a line took more than one write.
      for (int i = 0; i < kLines; ++i) {
        append_manager_audit_line(fmt::format("proc-{}", p),
                                  fmt::format("{}-{} {}", p, i, std::string(3000 + i, 'a' + p)));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::regex line_form(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[proc-(\d)\] (\d)-(\d+) ([a-d]+))");
  std::istringstream in(read_file(log_path()));
  std::map<std::pair<int, int>, int> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line.substr(0, 80);
    const int p = std::stoi(m[1]);
    const int i = std::stoi(m[3]);
    EXPECT_EQ(std::stoi(m[2]), p);
    // Length and letter both follow from the numbers in the line, so bytes lost or mixed in from
    // another process would show.
    EXPECT_EQ(m[4].str(), std::string(3000 + i, 'a' + p));
    ++seen[{p, i}];
  }
  // 1600 distinct pairs, each seen once below, mean that no line was lost or doubled.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLines));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << "-" << key.second;
}

}  // namespace
}  // namespace nuvra::storage
