// What each program installs behind the hooks through which a library reaches a service above
// it, read back from the built programs once their wiring is complete: nuvra_desktop after its
// start-up tasks, its scheduled-task daemon, nuvra after it registers app.db's steps, nuvra's
// scheduled-task daemon, and tavrel after its command families register with the first bridged
// call. A hook a program reaches and leaves to its stand-in fails the case; what tavrel reaches
// is read from the commands it answers.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The programs, in the columns' order.
enum Program { kDesktop, kDesktopDaemon, kCli, kCliDaemon, kTavrel, kPrograms };
constexpr const char* kReportNames[kPrograms] = {"nuvra_desktop", "nuvra_desktop_scheduled_tasks",
                                                 "nuvra", "nuvra_scheduled_tasks", "tavrel"};

// One hook and who reaches the service behind it (and so must install it). The desktop and
// both scheduled-task daemons register every command family, so they reach every hook. A row
// with a command is reached through that command: tavrel reaches it when it answers the
// command (asked with `args`), the command line when `cli` says so. A row without one is
// reached by every program's own work (install_program_services, install_run_services).
struct HookRow {
  std::string hook;
  const char* command = nullptr;
  const char* args = "{}";
  bool cli = true;
};

std::vector<HookRow> hook_rows() {
  std::vector<HookRow> rows = {
      {"adapter_connection_reads"},
      {"ai_config_model_env_loader"},
      {"ai_provider_change_listener"},
      {"browser_automation_route"},
      {"browser_tab_lease_release"},
      {"builtin_branch_lookup"},
      {"builtin_domain_pack_executors"},
      {"canonical_ledgers"},
      {"channel_agent_job_runner"},
      {"channel_daemon_services"},
      {"channel_runtime_capability_catalog"},
      {"cloud_account_readers"},
      {"cloud_managed_gateway_account"},
      {"cloud_model_step_check"},
      {"cloud_visual_model_client"},
      {"connection_source_services"},
      {"connector_adapter:agent-runtime"},
      {"connector_adapter:browser_automation"},
      {"connector_adapter:mcp"},
      {"knowledge_config_reader"},
      {"knowledge_connection_action_runner"},
      // Installed with app.db's steps, which every program registers before it opens app.db.
      {"local_tenant_lookup"},
      {"managed_gateway_credentials_loader"},
      {"managed_search_credential_refresher"},
      {"media_connection_adapters"},
      {"media_pipeline"},
      {"model_route_plan_loader"},
      {"personal_route_connection_view"},
      {"personal_route_reply_sender"},
      {"plugin_capability_deactivation"},
      // MCP tool admission reads the owning plugin's state: tavrel's tool catalog, workflow
      // projection and validation, and every daemon's workflow MCP nodes.
      {"plugin_lockfile_reader", "mcp_runtime_tool_catalog_disabled", R"({"input":{}})"},
      {"prepared_delegation_workflow_check"},
      {"prepared_personal_delegation_check"},
      {"provider_account_refresher"},
      {"provider_pool_token_refresher"},
      // The command line renders and ingests video in its own process (`video render-shorts`,
      // `video shorts`).
      {"render_job_store", "video_editor_start_render_job"},
      {"run_browser_work_end"},
      {"scene_spatial_saver"},
      {"search_capability"},
      {"search_dossier_model"},
      {"timeline_loudness_calibration"},
      {"validation_services"},
      {"video_ingest_runner", "video_editor_start_ingest_job"},
      {"web_search_planner"},
      {"wechat_login_services"},
      {"workflow_engine"},
  };
  // A scheduled run starts and settles Work Packs; the command line's scheduled-task commands
  // wire as its daemon does, so only that report holds them.
  for (const char* hook :
       {"registered_workflow_io", "work_pack_instance_starter", "work_pack_settlement_services"}) {
    rows.push_back({hook, "scheduled_task_run_now", R"({"taskId":"none"})", false});
  }
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    rows.push_back({std::string("provider_pool_letter_") + letter});
  }
  return rows;
}

class ProgramWiringProcess : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(reports());
    env_.set("NUVRA_DATA_DIR", data_dir().string());
    env_.set("NUVRA_STANDIN_INSTALLED_HOOKS", reports().string());
    env_.set("TAVREL_BIND", "127.0.0.1:0");
    // The desktop starts head-less on its outside test channel.
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("NUVRA_LOG_STYLE", "never");
    env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime").string());
  }

  fs::path reports() const { return temp_path() / "hooks"; }
  fs::path log() const { return temp_path() / "programs.log"; }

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

  // The port of tavrel's "listening on" line in the log, or none within a minute.
  std::optional<int> tavrel_port() const {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      const std::string text = nuvra::testing::read_file(log());
      const auto at = text.find("listening on http://127.0.0.1:");
      if (at == std::string::npos) continue;
      const auto digits = at + std::string_view("listening on http://127.0.0.1:").size();
      const auto end = text.find_first_not_of("0123456789", digits);
      if (end == std::string::npos || end == digits) continue;
      return std::stoi(text.substr(digits, end - digits));
    }
    return std::nullopt;
  }
};

// Whether tavrel runs `command` to an answer (its bridge refuses the commands it does not run).
bool tavrel_answers(int port, const HookRow& row) {
  const int fd = nuvra::testing::connect_loopback(port);
  if (fd < 0) return false;
  const std::string body = row.args;
  nuvra::testing::send_all(
      fd, fmt::format("POST /__api/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                      row.command, body.size(), body));
  const std::string answer = nuvra::testing::receive_until_closed(fd, 60s).bytes;
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200 ");
}

TEST_F(ProgramWiringProcess, EveryProgramInstallsTheHooksItReaches) {
  // The one-shot scheduler of each program, a command of the command line, tavrel until its
  // first bridged call has registered its families, and the desktop until its start-up tasks
  // have run.
  ASSERT_EQ(nuvra::testing::wait_exit_code(nuvra::testing::spawn_program_logged(
                NUVRA_DESKTOP_PROGRAM, {"--nuvra-scheduled-tasks-run-once"}, log().string())),
            0)
      << nuvra::testing::read_file(log());
  ASSERT_EQ(nuvra::testing::wait_exit_code(nuvra::testing::spawn_program_logged(
                NUVRA_CLI_PROGRAM, {"--nuvra-scheduled-tasks-run-once"}, log().string())),
            0)
      << nuvra::testing::read_file(log());
  ASSERT_EQ(nuvra::testing::wait_exit_code(nuvra::testing::spawn_program_logged(
                NUVRA_CLI_PROGRAM, {"version"}, log().string())),
            0)
      << nuvra::testing::read_file(log());

  const std::vector<HookRow> rows = hook_rows();
  std::map<std::string, bool> tavrel_reaches;
  const pid_t tavrel =
      nuvra::testing::spawn_program_logged(NUVRA_TAVREL_PROGRAM, {}, log().string());
  ASSERT_GT(tavrel, 0);
  const std::optional<int> port = tavrel_port();
  if (port) {
    const HookRow first{"", "mcp_list_servers"};
    EXPECT_TRUE(tavrel_answers(*port, first)) << nuvra::testing::read_file(log());
    for (const HookRow& row : rows) {
      if (row.command) tavrel_reaches[row.hook] = tavrel_answers(*port, row);
    }
  }
  std::map<Program, std::set<std::string>> reported;
  if (auto hooks = report(kTavrel)) reported[kTavrel] = *hooks;
  (void)nuvra::testing::stop_program(tavrel);
  ASSERT_TRUE(port) << "tavrel did not listen\n" << nuvra::testing::read_file(log());

  const std::string socket = (temp_path() / "ipc.sock").string();
  const pid_t desktop = nuvra::testing::spawn_program_logged(
      NUVRA_DESKTOP_PROGRAM, {"--standin-ipc", socket}, log().string());
  ASSERT_GT(desktop, 0);
  if (auto hooks = report(kDesktop)) reported[kDesktop] = *hooks;
  (void)nuvra::testing::stop_program(desktop);

  for (Program p : {kDesktopDaemon, kCli, kCliDaemon}) {
    if (auto hooks = report(p)) reported[p] = *hooks;
  }
  for (int p = 0; p < kPrograms; ++p) {
    ASSERT_TRUE(reported.contains(static_cast<Program>(p)))
        << kReportNames[p] << " wrote no report\n"
        << nuvra::testing::read_file(log());
  }

  // What tavrel answers decides its column; these it neither renders, ingests nor schedules.
  std::set<std::string> tavrel_leaves;
  for (const auto& [hook, reaches] : tavrel_reaches) {
    if (!reaches) tavrel_leaves.insert(hook);
  }
  EXPECT_EQ(tavrel_leaves, (std::set<std::string>{
                               "registered_workflow_io", "render_job_store", "video_ingest_runner",
                               "work_pack_instance_starter", "work_pack_settlement_services"}));

  for (const HookRow& row : rows) {
    for (int p = 0; p < kPrograms; ++p) {
      bool reached = true;
      if (row.command && p == kTavrel) reached = tavrel_reaches[row.hook];
      if (row.command && p == kCli) reached = row.cli;
      if (!reached) continue;
      EXPECT_TRUE(reported[static_cast<Program>(p)].contains(row.hook))
          << kReportNames[p] << " reaches " << row.hook << " and leaves it uninstalled";
    }
  }
  // Every hook a program installs has its row, so none is added without saying who reaches it.
  std::set<std::string> listed;
  for (const HookRow& row : rows) listed.insert(row.hook);
  for (const auto& [program, hooks] : reported) {
    for (const std::string& hook : hooks) {
      EXPECT_TRUE(listed.contains(hook))
          << kReportNames[program] << " installs " << hook << ", which the table does not list";
    }
  }
}

}  // namespace
