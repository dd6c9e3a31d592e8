// The log tail over real files: order by modification time, the ring bound, blank lines,
// unreadable files, and the command's JSON and text.
#include "aux_bins/cli/logs_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace fs = std::filesystem;

// Checks the log tail against real files in a temporary environment, first through
// collect_recent_log_lines and then through run_logs_command with string streams as output. The
// write helper sets each file's modification time itself, because that time decides the reading
// order. The command tests place their files in the directories that log_source_files looks in, so
// they cover the choice of paths as well.
class LogTailTest : public testing::TestEnvironment {
 protected:
  fs::path write(const std::string& name, const std::string& text,
                 std::chrono::seconds age = std::chrono::seconds(0)) {
    const fs::path path = temp_path() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // Set after the temporary stream has closed, since a later write would replace the time. A
    // larger age means an older file, which is read earlier.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
};

TEST_F(LogTailTest, OlderFilesFirstThenTheLastLinesOfTheNewest) {
  // Mixes the line cases in one file: an empty line and a line of spaces are dropped, "n3" loses
  // its carriage return, and "n4" ends without a newline.
  const fs::path newer = write("b.log", "n1\nn2\n\n   \nn3\r\nn4");
  const fs::path older = write("a.log", "o1\no2\n", std::chrono::seconds(100));
  const fs::path missing = temp_path() / "missing.log";
  auto all = collect_recent_log_lines({newer, missing, older}, 10);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, (std::vector<std::string>{"o1", "o2", "n1", "n2", "n3", "n4"}));
  // Six lines pass through a ring of three, so o1, o2 and n1 are pushed out, although the newer
  // file is listed first.
  auto last = collect_recent_log_lines({newer, older}, 3);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::vector<std::string>{"n2", "n3", "n4"}));
  auto none = collect_recent_log_lines({newer, older}, 0);
  EXPECT_TRUE(none->empty());
}

TEST_F(LogTailTest, LinesLongerThanTheBufferStayWhole) {
  // The file has 20005 bytes, so with a buffer of 8192 the long line must be joined from at least
  // three reads.
  const std::string long_line(20000, 'x');
  const fs::path path = write("c.log", "a\n" + long_line + "\nb\n");
  auto lines = collect_recent_log_lines({path}, 5);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[1], long_line);
}

TEST_F(LogTailTest, ANonTextLineOrAnUnreadableFileFailsTheWholeTail) {
  const fs::path good = write("ok.log", "fine\n");
  // The bytes 0xff and 0xfe never occur in UTF-8. The valid lines of both files are lost with the
  // bad one, and the error names the bad file.
  const fs::path bad = write("bad.log", "ok\n\xff\xfe\n");
  auto r = collect_recent_log_lines({good, bad}, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("Cannot read log " + bad.string() + ": ", 0), 0u)
      << r.error().text();
  // A folder where a log would stand is skipped, not read.
  fs::create_directories(temp_path() / "dir.log");
  EXPECT_TRUE(collect_recent_log_lines({good, temp_path() / "dir.log"}, 10).has_value());
}

TEST_F(LogTailTest, CommandPrintsAtMostAThousandNumberedLines) {
  const fs::path logs = data_dir() / "logs";
  fs::create_directories(logs);
  {
    // The inner scope closes the stream, so all lines are on disk before the command reads them.
    std::ofstream out(logs / "stderr.log");
    for (int i = 1; i <= 1205; ++i) out << "line " << i << "\n";
  }
  std::ostringstream out, err;
  const OutputContext text{false, false, true, &out, &err};
  ASSERT_EQ(run_logs_command(LogsArgs{5000, false}, text), 0) << err.str();
  const std::string s = out.str();
  EXPECT_NE(s.find("== Logs (last 1000 lines)\n\n"), std::string::npos) << s.substr(0, 100);
  EXPECT_NE(s.find("     1 line 206\n"), std::string::npos);
  EXPECT_NE(s.find("  1000 line 1205\n"), std::string::npos);
  EXPECT_EQ(s.find("line 205\n"), std::string::npos);

  std::ostringstream jout;
  const OutputContext json{true, false, true, &jout, &err};
  ASSERT_EQ(run_logs_command(LogsArgs{2, false}, json), 0);
  EXPECT_EQ(jout.str(), "{\n  \"lines\": [\n    \"line 1204\",\n    \"line 1205\"\n  ]\n}\n");

  std::ostringstream empty_out;
  const OutputContext none{false, false, true, &empty_out, &err};
  ASSERT_EQ(run_logs_command(LogsArgs{0, false}, none), 0);
  EXPECT_EQ(empty_out.str(), "\n== Logs (last 0 lines)\n\n  No logs.\n");
}

// The scheduled-task daemon writes the only log files of the programs here; they are tailed
// with the others, older file first.
TEST_F(LogTailTest, TheScheduledTaskDaemonsLogsAreRead) {
  const fs::path logs = storage_plane::observability_dir() / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / desktop_lifecycle::kScheduledTaskDaemonErrLog)
      << "[ScheduledTasks] daemon tick\n";
  // Fifty seconds back puts the error log first, although log_source_files lists it after the
  // other daemon log.
  fs::last_write_time(logs / desktop_lifecycle::kScheduledTaskDaemonErrLog,
                      fs::file_time_type::clock::now() - std::chrono::seconds(50));
  std::ofstream(logs / desktop_lifecycle::kScheduledTaskDaemonLog) << "due tasks: 0\n";
  std::ostringstream out, err;
  const OutputContext json{true, false, true, &out, &err};
  ASSERT_EQ(run_logs_command(LogsArgs{10, false}, json), 0) << err.str();
  EXPECT_EQ(out.str(),
            "{\n  \"lines\": [\n    \"[ScheduledTasks] daemon tick\",\n    \"due tasks: 0\"\n  ]\n}\n");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
