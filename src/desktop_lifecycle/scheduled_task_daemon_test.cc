// The scheduled-task daemon's task: one name a data directory, the files a registration writes
// (quotes, escapes, the variables it passes), the exact schtasks lines, repaired only on
// change, the status read from /Query, and the packaged and portable installations that have
// none.
#include "desktop_lifecycle/scheduled_task_daemon.h"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "platform/executable.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/recording_spawner.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::vector<std::string>>;

class ScheduledTaskDaemonTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A data folder with an apostrophe and an ampersand in its path.
    data_ = temp_path() / "R&D's data";
    env_.set("NUVRA_DATA_DIR", data_.string());
    env_.unset("NUVRA_DOGFOOD_DISABLE_KEYCHAIN");
    storage_plane::reset_caches_for_testing();
  }
  void TearDown() override { storage_plane::reset_caches_for_testing(); }
  std::string script() {
    return testing::read_file(data_ / "scheduled-task-daemon" / "start-scheduled-tasks.ps1");
  }
  std::string xml() {
    return testing::read_file(data_ / "scheduled-task-daemon" / "nuvra-scheduled-tasks-task.xml");
  }

  // This data directory's task (not the profile's).
  std::string task() const { return scheduled_task_daemon_name(data_); }

  fs::path data_;
  platform::FixedCurrentExecutable program_{fs::path("/opt/nuvra/nuvra_desktop")};
  platform::ScopedOverride<platform::CurrentExecutable> exe_{program_};
  testing::RecordingSpawner spawner_;
  platform::ScopedOverride<platform::ProcessSpawner> installed_{spawner_};
};

TEST_F(ScheduledTaskDaemonTest, EachDataDirectoryHasATaskOfItsOwn) {
  const fs::path profile = temp_path() / "home" / ".Nuvra";
  fs::create_directories(temp_path() / "real");
  fs::create_directory_symlink(temp_path() / "real", temp_path() / "link");
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  const std::vector<Case> cases = {
      {profile, temp_path() / "home" / "x" / ".." / ".Nuvra/", true},
      {temp_path() / "a", temp_path() / "a" / "", true},
      {temp_path() / "real" / "data", temp_path() / "link" / "data", true},
      {temp_path() / "a", temp_path() / "b", false},
      {profile, temp_path() / "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.string() + " | " + c.b.string());
    EXPECT_EQ(scheduled_task_daemon_name(c.a) == scheduled_task_daemon_name(c.b), c.same);
  }
  // The profile's data directory keeps the one name an ordinary installation has always had.
  EXPECT_EQ(scheduled_task_daemon_name(profile), "\\Nuvra\\ScheduledTasks");
  EXPECT_EQ(scheduled_task_daemon_name("/srv/nuvra data"),
            "\\Nuvra\\ScheduledTasks-" + sha256_hex_bytes("/srv/nuvra data").substr(0, 16));
  // A relative data directory is the one it names from the working directory.
  EXPECT_EQ(scheduled_task_daemon_name("rel"),
            scheduled_task_daemon_name(fs::current_path() / "rel"));
}

TEST_F(ScheduledTaskDaemonTest, EnsureRegistersEnablesAndStartsTheTask) {
  spawner_.replace("whoami", "echo host\\\\me");
  auto status = ensure_scheduled_task_daemon();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(task().starts_with("\\Nuvra\\ScheduledTasks-")) << task();
  EXPECT_EQ(to_json_text(*status),
            R"({"supported":true,"method":"windows_scheduled_task","installed":true,)"
            R"("started":true,"repaired":true,"detail":)" +
                json::write(boost::json::value(task())) + "}");
  const std::string d = data_.string();
  const std::string quoted = "'" + (temp_path() / "R&D''s data").string() + "'";
  EXPECT_EQ(
      script(),
      "$ErrorActionPreference = 'Stop'\r\nSet-Location " + quoted +
          "\r\n$env:NUVRA_DATA_DIR = " + quoted +
          "\r\n$env:NUVRA_SCHEDULED_TASK_DAEMON = "
          "'1'\r\n$env:TESSAROLY_MANAGER_DIR = " +
          quoted + "\r\n& '/opt/nuvra/nuvra_desktop' '--nuvra-scheduled-tasks-daemon' >> '" +
          (temp_path() / "R&D''s data" / "observability" / "logs" / "scheduled-tasks-daemon.log")
              .string() +
          "' 2>> '" +
          (temp_path() / "R&D''s data" / "observability" / "logs" /
           "scheduled-tasks-daemon.err.log")
              .string() +
          "'\r\nexit $LASTEXITCODE");
  EXPECT_NE(xml().find("<UserId>host\\me</UserId>"), std::string::npos);
  EXPECT_NE(xml().find("<WorkingDirectory>" + (temp_path() / "R&amp;D&apos;s data").string() +
                       "</WorkingDirectory>"),
            std::string::npos);
  EXPECT_NE(xml().find("<Description>Nuvra scheduled task daemon</Description>"),
            std::string::npos);
  const std::string xml_path =
      (data_ / "scheduled-task-daemon" / "nuvra-scheduled-tasks-task.xml").string();
  const Lines lines{{"/Create", "/TN", task(), "/XML", xml_path, "/F"},
                    {"/Change", "/TN", task(), "/ENABLE"},
                    {"/Run", "/TN", task()}};
  EXPECT_EQ(spawner_.calls_of("schtasks"), lines);
  EXPECT_TRUE(fs::is_directory(data_ / "observability" / "logs"));
  // Unchanged, nothing is rewritten, but the task is still re-created, enabled and run.
  spawner_.clear();
  EXPECT_FALSE(ensure_scheduled_task_daemon()->repaired);
  EXPECT_EQ(spawner_.calls_of("schtasks"), lines);
}

TEST_F(ScheduledTaskDaemonTest, TheKeychainSwitchPassesOnOnlyAsExactlyOne) {
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", "true");
  ASSERT_TRUE(register_scheduled_task_daemon(false));
  EXPECT_EQ(script().find("NUVRA_DOGFOOD_DISABLE_KEYCHAIN"), std::string::npos);
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", "1");
  auto again = register_scheduled_task_daemon(false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->repaired);
  EXPECT_FALSE(again->started);
  EXPECT_NE(script().find("\r\n$env:NUVRA_DOGFOOD_DISABLE_KEYCHAIN = '1'\r\n"
                          "$env:NUVRA_SCHEDULED_TASK_DAEMON = '1'\r\n"),
            std::string::npos);
}

TEST_F(ScheduledTaskDaemonTest, FailuresNameTheirStep) {
  platform::FixedCurrentExecutable missing(fail("No such file or directory (os error 2)"));
  platform::ScopedOverride<platform::CurrentExecutable> none(missing);
  EXPECT_EQ(ensure_scheduled_task_daemon().error().text(),
            "定位 Nuvra 可执行文件失败: No such file or directory (os error 2)");
}

TEST_F(ScheduledTaskDaemonTest, TheStatusComesFromTheTaskSchedulersQuery) {
  EXPECT_EQ(to_json_text(query_scheduled_task_daemon_status()),
            R"({"supported":true,"method":"windows_scheduled_task","installed":false,)"
            R"("started":false,"repaired":false,)"
            R"("detail":"ERROR: The system cannot find the file specified."})");
  struct Case {
    std::string output;
    bool started;
  };
  for (const Case& c : std::vector<Case>{{"ScheduledTasks  N/A  Running", true},
                                         {"ScheduledTasks  N/A  RUNNING", true},
                                         {"ScheduledTasks  N/A  正在运行", true},
                                         {"ScheduledTasks  N/A  Ready", false}}) {
    spawner_.replace("schtasks", "echo '" + c.output + "'");
    const ScheduledTaskDaemonStatus status = query_scheduled_task_daemon_status();
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.started, c.started) << c.output;
    EXPECT_EQ(status.detail, task());
  }
  EXPECT_EQ(spawner_.calls_of("schtasks").back(),
            (std::vector<std::string>{"/Query", "/TN", task()}));
  // The stop answers for the task even when it was never registered.
  const ScheduledTaskDaemonStatus stopped = stop_scheduled_task_daemon();
  EXPECT_TRUE(stopped.supported && stopped.installed && !stopped.started && !stopped.repaired);
  EXPECT_EQ(spawner_.calls_of("schtasks").back(),
            (std::vector<std::string>{"/End", "/TN", task()}));
}

TEST_F(ScheduledTaskDaemonTest, PackagedAndPortableInstallationsHaveNoTask) {
  const fs::path portable = temp_path() / "portable";
  fs::create_directories(portable);
  env_.set("NUVRA_PORTABLE_ROOT", portable.string());
  storage_plane::reset_caches_for_testing();
  EXPECT_EQ(ensure_scheduled_task_daemon()->detail,
            "portable mode uses app-owned scheduled task loop");
  EXPECT_EQ(stop_scheduled_task_daemon().detail,
            "portable mode has no OS-level scheduled task daemon to stop");
  EXPECT_EQ(query_scheduled_task_daemon_status().detail,
            "portable mode has no OS-level scheduled task daemon");
  EXPECT_EQ(query_scheduled_task_daemon_status().method, "app_process");
  env_.unset("NUVRA_PORTABLE_ROOT");
  auto packaged = platform::StandinPackageIdentity::packaged(u"Nuvra.Desktop_1234567890abc");
  platform::ScopedOverride<platform::PackageIdentity> identity(packaged);
  storage_plane::reset_caches_for_testing();
  for (const ScheduledTaskDaemonStatus& s :
       {*ensure_scheduled_task_daemon(), stop_scheduled_task_daemon(),
        query_scheduled_task_daemon_status()}) {
    EXPECT_EQ(s.detail, tool_launch::kMsixDaemonDetail);
    EXPECT_FALSE(s.supported || s.installed || s.started || s.repaired);
  }
  EXPECT_TRUE(spawner_.calls().empty());
  EXPECT_FALSE(fs::exists(data_ / "scheduled-task-daemon"));
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
