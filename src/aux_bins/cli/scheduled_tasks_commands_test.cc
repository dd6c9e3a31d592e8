// `nuvra scheduled-tasks` in-process on captured streams: the grammar with its alias, defaults
// and clamps, headings, previews, the confirmation gates' texts, "command_failed", exit codes,
// and the daemon status, repair and stop in every installation kind.
#include "aux_bins/cli/scheduled_tasks_commands.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "aux_bins/cli/cli.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "storage_plane/data_dir.h"
#include "testing/recording_spawner.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
  bj::value json() const {
    auto v = json::parse(out.empty() ? err : out);
    EXPECT_TRUE(v) << out << err;
    return v ? *v : bj::value();
  }
};

class ScheduledTasksCliTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override { storage_plane::reset_caches_for_testing(); }
  CliRun nuvra(std::vector<std::string> args) {
    std::ostringstream out, err;
    CliIo io{&out, &err, false, false, true};
    args.insert(args.begin(), "nuvra");
    CliRun r;
    r.code = run_cli_command(args, io);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  std::string task(std::string schedule_value = "2020-01-01 00:00") {
    st::ScheduledTaskCreateInput in;
    in.title = "T";
    in.prompt = "p";
    in.schedule_type = "once";
    in.schedule_value = std::move(schedule_value);
    auto made = commands::scheduled_tasks::create_scheduled_task_command(in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
  testing::RecordingSpawner spawner_;
  platform::ScopedOverride<platform::ProcessSpawner> installed_{spawner_};
};

TEST_F(ScheduledTasksCliTest, ListAndRunsWithTheirLimits) {
  for (int i = 0; i < 3; ++i) task("2030-01-01 00:00");
  EXPECT_EQ(nuvra({"tasks", "list", "--json"}).json().as_array().size(), 3u);
  EXPECT_EQ(nuvra({"scheduled-tasks", "list", "--limit", "0", "--json"}).json().as_array().size(),
            1u);
  EXPECT_EQ(nuvra({"scheduled-tasks", "list", "--status", "paused", "--json"}).json(), bj::array());
  const CliRun text = nuvra({"scheduled-tasks", "list"});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("Scheduled Tasks"), std::string::npos) << text.out;
  const CliRun bad = nuvra({"scheduled-tasks", "list", "--limit", "many"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(nuvra({"scheduled-tasks", "runs", "--json"}).json(), bj::array());
  const CliRun unknown = nuvra({"scheduled-tasks", "runs", "--task-id", "sched_nope", "--json"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.json().at("error").at("code"), "command_failed");
  EXPECT_EQ(unknown.json().at("error").at("message"), "计划任务不存在: sched_nope");
  EXPECT_EQ(nuvra({"scheduled-tasks"}).code, 2) << "a subcommand is required";
}

TEST_F(ScheduledTasksCliTest, RunDueScansOnceOrPreviews) {
  task();
  task();
  const CliRun preview =
      nuvra({"scheduled-tasks", "run-due", "--dry-run", "--limit", "50", "--json"});
  EXPECT_EQ(preview.code, 0);
  EXPECT_EQ(preview.json(), *json::parse(R"({"dryRun":true,"input":{"limit":50},"operation":)"
                                         R"("scheduled-tasks.run-due","wouldChange":true})"));
  EXPECT_NE(
      nuvra({"scheduled-tasks", "run-due", "--dry-run"}).out.find("Scheduled Task Scan Preview"),
      std::string::npos);
  const CliRun scan = nuvra({"scheduled-tasks", "run-due", "--json"});
  EXPECT_EQ(scan.code, 0) << scan.err;
  EXPECT_EQ(scan.json(), *json::parse(R"({"executed":2})"));
  EXPECT_EQ(nuvra({"scheduled-tasks", "runs", "--json"}).json().as_array().size(), 2u);
  EXPECT_EQ(nuvra({"scheduled-tasks", "runs", "--limit", "0", "--json"}).json().as_array().size(),
            1u);
}

TEST_F(ScheduledTasksCliTest, ConfirmationGates) {
  const CliRun refused = nuvra({"scheduled-tasks", "confirm-delivery", "--run-id", "r1", "--json"});
  EXPECT_EQ(refused.code, 1);
  const bj::value doc = refused.json();
  const bj::value& e = doc.at("error");
  EXPECT_EQ(e.at("code"), "confirm_required");
  EXPECT_EQ(e.at("message"), "scheduled-tasks confirm-delivery requires --confirm");
  EXPECT_EQ(e.at("example"), "nuvra scheduled-tasks confirm-delivery --run-id r1 --confirm");
  EXPECT_EQ(nuvra({"scheduled-tasks", "confirm-delivery", "--confirm"}).code, 2);
  const CliRun missing =
      nuvra({"scheduled-tasks", "confirm-delivery", "--run-id", "r1", "--confirm", "--json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.json().at("error").at("code"), "command_failed");

  const CliRun stop = nuvra({"scheduled-tasks", "daemon-stop", "--json"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.json().at("error").at("example"), "nuvra scheduled-tasks daemon-stop --confirm");
  for (auto args : std::vector<std::vector<std::string>>{
           {"scheduled-tasks", "daemon-stop", "--dry-run", "--json"},
           {"scheduled-tasks", "daemon-stop", "--dry-run", "--confirm", "--json"}}) {
    EXPECT_EQ(nuvra(args).json(),
              *json::parse(R"({"dryRun":true,"input":{},"operation":"scheduled-tasks.daemon-stop",)"
                           R"("wouldChange":true})"));
  }
  EXPECT_TRUE(spawner_.calls_of("schtasks").empty()) << "previews and refusals run nothing";
}

TEST_F(ScheduledTasksCliTest, DaemonStatusRepairAndStop) {
  const CliRun absent = nuvra({"scheduled-tasks", "daemon-status", "--json"});
  EXPECT_EQ(absent.code, 0);
  EXPECT_EQ(absent.json().at("installed"), false);
  EXPECT_EQ(absent.json().at("detail"), "ERROR: The system cannot find the file specified.");
  EXPECT_EQ(
      nuvra({"scheduled-tasks", "daemon-repair", "--dry-run", "--json"}).json().at("operation"),
      "scheduled-tasks.daemon-repair");
  const CliRun repaired = nuvra({"scheduled-tasks", "daemon-repair", "--json"});
  EXPECT_EQ(repaired.code, 0) << repaired.err;
  // The task of this test's own data directory.
  const std::string task = desktop_lifecycle::scheduled_task_daemon_name(storage_plane::data_dir());
  EXPECT_EQ(repaired.json(), (bj::value(bj::object{{"detail", task},
                                                   {"installed", true},
                                                   {"method", "windows_scheduled_task"},
                                                   {"repaired", true},
                                                   {"started", true},
                                                   {"supported", true}})));
  EXPECT_EQ(nuvra({"scheduled-tasks", "daemon-status", "--json"}).json().at("installed"), true);
  const CliRun stopped = nuvra({"scheduled-tasks", "daemon-stop", "--confirm"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_NE(stopped.out.find("Scheduled Task Daemon"), std::string::npos);
  EXPECT_EQ(spawner_.calls_of("schtasks").back(), (std::vector<std::string>{"/End", "/TN", task}));
}

TEST_F(ScheduledTasksCliTest, PortableAndPackagedInstallationsRunNoSchtasks) {
  const std::filesystem::path portable = temp_path() / "portable";
  std::filesystem::create_directories(portable);
  env_.set("NUVRA_PORTABLE_ROOT", portable.string());
  storage_plane::reset_caches_for_testing();
  std::vector<std::string> details;
  for (std::string sub : {"daemon-status", "daemon-repair", "daemon-stop"}) {
    std::vector<std::string> args{"scheduled-tasks", sub, "--json"};
    if (sub == "daemon-stop") args.emplace_back("--confirm");
    const CliRun r = nuvra(args);
    EXPECT_EQ(r.code, 0) << sub;
    EXPECT_EQ(r.json().at("method"), "app_process");
    EXPECT_EQ(r.json().at("supported"), false);
    details.emplace_back(r.json().at("detail").as_string());
  }
  EXPECT_EQ(details, (std::vector<std::string>{
                         "portable mode has no OS-level scheduled task daemon",
                         "portable mode uses app-owned scheduled task loop",
                         "portable mode has no OS-level scheduled task daemon to stop"}));
  env_.unset("NUVRA_PORTABLE_ROOT");
  auto packaged = platform::StandinPackageIdentity::packaged(u"Nuvra.Desktop_1234567890abc");
  platform::ScopedOverride<platform::PackageIdentity> identity(packaged);
  storage_plane::reset_caches_for_testing();
  for (std::string sub : {"daemon-status", "daemon-repair", "daemon-stop"}) {
    std::vector<std::string> args{"scheduled-tasks", sub, "--json"};
    if (sub == "daemon-stop") args.emplace_back("--confirm");
    const CliRun r = nuvra(args);
    EXPECT_EQ(r.json().at("detail"),
              "This MSIX candidate runs scheduled tasks only while Nuvra is running. OS login "
              "startup and wake are not enabled.")
        << sub;
  }
  EXPECT_TRUE(spawner_.calls_of("schtasks").empty());
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
