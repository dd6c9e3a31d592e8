// What each program installs behind the hooks through which a library reaches a service above
// it, read back from the built programs: nuvra_desktop (its normal start and its scheduled-task
// daemon wire alike), nuvra, nuvra's scheduled-task daemon and tavrel each write the hooks they
// installed once their wiring is done. A hook a program reaches and leaves to its stand-in
// fails the case.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The programs, in the columns' order.
enum Program { kDesktop, kCli, kCliDaemon, kTavrel, kPrograms };
constexpr const char* kReportNames[kPrograms] = {"nuvra_desktop", "nuvra", "nuvra_scheduled_tasks",
                                                 "tavrel"};

// One hook and whether each program reaches the service behind it (and so must install it).
struct HookRow {
  const char* hook;
  bool reached[kPrograms];
};

// Every program installs what its command bodies reach (install_program_services): tavrel
// validates workflows and answers paired chats, the command line cancels runs and chats in its
// terminal. tavrel neither renders nor ingests video.
constexpr HookRow kHooks[] = {
    // hook                                   desktop cli   daemon tavrel
    {"adapter_connection_reads", {true, true, true, true}},
    {"ai_config_model_env_loader", {true, true, true, true}},
    {"ai_provider_change_listener", {true, true, true, true}},
    {"browser_tab_lease_release", {true, true, true, true}},
    {"builtin_branch_lookup", {true, true, true, true}},
    {"builtin_domain_pack_executors", {true, true, true, true}},
    {"canonical_ledgers", {true, true, true, true}},
    {"channel_agent_job_runner", {true, true, true, true}},
    {"channel_daemon_services", {true, true, true, true}},
    {"channel_runtime_capability_catalog", {true, true, true, true}},
    {"cloud_account_readers", {true, true, true, true}},
    {"cloud_visual_model_client", {true, true, true, true}},
    {"connection_source_services", {true, true, true, true}},
    {"knowledge_connection_action_runner", {true, true, true, true}},
    // Installed with app.db's steps, which a command of the command line registers only when it
    // opens app.db; the cache scope reads app.db.
    {"local_tenant_lookup", {true, false, true, true}},
    {"media_connection_adapters", {true, true, true, true}},
    {"media_pipeline", {true, true, true, true}},
    {"model_route_plan_loader", {true, true, true, true}},
    {"personal_route_connection_view", {true, true, true, true}},
    {"personal_route_reply_sender", {true, true, true, true}},
    {"provider_account_refresher", {true, true, true, true}},
    {"render_job_store", {true, true, true, false}},
    {"run_browser_work_end", {true, true, true, true}},
    {"validation_services", {true, true, true, true}},
    {"video_ingest_runner", {true, true, true, false}},
    {"web_search_planner", {true, true, true, true}},
    {"wechat_login_services", {true, true, true, true}},
    {"workflow_engine", {true, true, true, true}},
};

class ProgramWiringProcess : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(reports());
    env_.set("NUVRA_DATA_DIR", data_dir().string());
    env_.set("NUVRA_STANDIN_INSTALLED_HOOKS", reports().string());
    env_.set("TAVREL_BIND", "127.0.0.1:0");
  }

  fs::path reports() const { return temp_path() / "hooks"; }

  // The hooks `program` reported, or nothing when it wrote no report within a minute.
  std::optional<std::set<std::string>> report(Program program) const {
    const fs::path file = reports() / kReportNames[program];
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (!fs::exists(file)) continue;
      std::set<std::string> hooks;
      std::istringstream lines(nuvra::testing::read_file(file));
      for (std::string line; std::getline(lines, line);) hooks.insert(line);
      return hooks;
    }
    return std::nullopt;
  }
};

TEST_F(ProgramWiringProcess, EveryProgramInstallsTheHooksItReaches) {
  const fs::path log = temp_path() / "programs.log";
  // The one-shot scheduler of each program, and tavrel until it has reported.
  ASSERT_EQ(nuvra::testing::wait_exit_code(nuvra::testing::spawn_program_logged(
                NUVRA_DESKTOP_PROGRAM, {"--nuvra-scheduled-tasks-run-once"}, log.string())),
            0)
      << nuvra::testing::read_file(log);
  ASSERT_EQ(nuvra::testing::wait_exit_code(nuvra::testing::spawn_program_logged(
                NUVRA_CLI_PROGRAM, {"--nuvra-scheduled-tasks-run-once"}, log.string())),
            0)
      << nuvra::testing::read_file(log);
  const pid_t tavrel = nuvra::testing::spawn_program_logged(NUVRA_TAVREL_PROGRAM, {}, log.string());
  ASSERT_GT(tavrel, 0);
  std::map<Program, std::set<std::string>> reported;
  for (int p = 0; p < kPrograms; ++p) {
    const auto hooks = report(static_cast<Program>(p));
    if (hooks) reported[static_cast<Program>(p)] = *hooks;
  }
  (void)nuvra::testing::stop_program(tavrel);
  for (int p = 0; p < kPrograms; ++p) {
    ASSERT_TRUE(reported.contains(static_cast<Program>(p)))
        << kReportNames[p] << " wrote no report\n"
        << nuvra::testing::read_file(log);
  }

  for (const HookRow& row : kHooks) {
    for (int p = 0; p < kPrograms; ++p) {
      if (!row.reached[p]) continue;
      EXPECT_TRUE(reported[static_cast<Program>(p)].contains(row.hook))
          << kReportNames[p] << " reaches " << row.hook << " and leaves it uninstalled";
    }
  }
  // Every hook a program installs has its row, so none is added without saying who reaches it.
  std::set<std::string> listed;
  for (const HookRow& row : kHooks) listed.insert(row.hook);
  for (const auto& [program, hooks] : reported) {
    for (const std::string& hook : hooks) {
      EXPECT_TRUE(listed.contains(hook))
          << kReportNames[program] << " installs " << hook << ", which the table does not list";
    }
  }
}

}  // namespace
