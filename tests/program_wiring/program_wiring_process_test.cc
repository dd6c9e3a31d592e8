// What each program installs behind the hooks through which a library reaches a service above
// it, read back from the built programs once their wiring is complete: nuvra_desktop after its
// start-up tasks, its scheduled-task daemon, nuvra after it registers app.db's steps, nuvra's
// scheduled-task daemon, and tavrel after its command families register with the first bridged
// call. A hook a program reaches and leaves to its stand-in fails the case. Below them, the
// services that an install cannot show falling through, run on their real paths in the programs
// that reach them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/error.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The programs, in the columns' order.
enum Program { kDesktop, kDesktopDaemon, kCli, kCliDaemon, kTavrel, kPrograms };
constexpr const char* kReportNames[kPrograms] = {"nuvra_desktop", "nuvra_desktop_scheduled_tasks",
                                                 "nuvra", "nuvra_scheduled_tasks", "tavrel"};

using Programs = unsigned;
constexpr Programs only(Program p) { return 1u << p; }
constexpr Programs kEvery = (1u << kPrograms) - 1;
// wire_program: every command family, the run services and the scheduled Work Pack starter.
constexpr Programs kWired = only(kDesktop) | only(kDesktopDaemon) | only(kCliDaemon);
// What needs the desktop's display, its window or the app handle its setup hook hands out.
constexpr Programs kDesktopOnly = only(kDesktop);
// The managed states are made where commands are served: the desktop's shell and tavrel's bridge.
constexpr Programs kManagedStates = only(kDesktop) | only(kTavrel);

// One hook and the programs that reach the service behind it (and so must install it). Where
// tavrel reaches it through a command of its allow-list, `tavrel_command` asked with `args` must
// answer. Where the others reach it through a command tavrel's read-only bridge refuses,
// `off_tavrel` names it, and tavrel must refuse it, so leaving tavrel out is right.
struct HookRow {
  std::string hook;
  Programs reach = kEvery;
  const char* tavrel_command = nullptr;
  const char* args = "{}";
  const char* off_tavrel = nullptr;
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
      // Closing a chat and quitting end its sandbox desktop session.
      {"chat_desktop_stopper", kDesktopOnly},
      {"cloud_account_readers"},
      {"cloud_managed_gateway_account"},
      {"cloud_model_step_check"},
      {"cloud_visual_model_client"},
      {"connection_source_services"},
      {"connector_adapter:agent-runtime"},
      {"connector_adapter:browser_automation"},
      {"connector_adapter:mcp"},
      // A turn's credits are settled against the signed-in cloud account.
      {"credit_receipt_cloud"},
      {"dictation_desktop", kDesktopOnly},
      // The connection executor and the foreign host gate see the runtime state's session.
      {"foreign_host_sessions", kManagedStates},
      // Code component frame sets measure their motion with the reference breakdown's sampler.
      {"frame_motion_measure", kWired},
      {"knowledge_config_reader"},
      {"knowledge_connection_action_runner"},
      // An open LAN desktop's last changes come home when the desktop quits.
      {"lan_desktop_exit_sync", kDesktopOnly},
      // Installed with app.db's steps, which every program registers before it opens app.db.
      {"local_tenant_lookup"},
      // The model client knows the local providers' endpoints wherever it reads the configuration.
      {"local_provider_endpoint_lookup"},
      {"managed_gateway_credentials_loader"},
      {"managed_media_catalog_source"},
      {"managed_search_credential_refresher"},
      {"media_connection_adapters"},
      {"media_pipeline"},
      // The runtime worker (`nuvra runtime serve`) journals its model requests into app.db.
      {"model_journal_store", only(kCli)},
      {"model_route_plan_loader"},
      // The audit list and the usage records (`nuvra ops audit`, tavrel's usage reads).
      {"operations_audit_sources"},
      // The assistants' jobs tell the window how they go.
      {"personal_agent_event_handle", kDesktopOnly},
      {"personal_route_connection_view"},
      {"personal_route_reply_sender"},
      {"plugin_capability_deactivation"},
      // MCP tool admission reads the owning plugin's state: tavrel's tool catalog, workflow
      // projection and validation, and every daemon's workflow MCP nodes.
      {"plugin_lockfile_reader", kEvery, "mcp_runtime_tool_catalog_disabled", R"({"input":{}})"},
      {"prepared_delegation_workflow_check"},
      {"prepared_personal_delegation_check"},
      {"provider_account_refresher"},
      {"provider_pool_token_refresher"},
      // The command line renders and ingests video in its own process (`video render-shorts`,
      // `video shorts`); tavrel's bridge neither renders nor ingests.
      {"render_job_store", kWired | only(kCli), nullptr, "{}", "video_editor_start_render_job"},
      {"run_browser_work_end"},
      {"scene_spatial_saver"},
      {"search_capability"},
      {"search_dossier_model"},
      // A video deliverable is admitted with its render's evidence.
      {"silent_candidate_render_services", kWired},
      {"timeline_loudness_calibration"},
      {"validation_services"},
      {"video_deliverable_preparer", kWired},
      {"video_ingest_runner", kWired | only(kCli), nullptr, "{}", "video_editor_start_ingest_job"},
      {"visual_model_client"},
      {"web_search_planner"},
      {"wechat_login_services"},
      // Workflow computer-use nodes run only where a desktop is, and their sessions are refused
      // over its own window.
      {"workflow_desktop_handle", kDesktopOnly},
      {"workflow_engine"},
      {"workflow_session_desktop", kDesktopOnly},
  };
  // A scheduled run starts and settles Work Packs; the command line's scheduled-task commands
  // wire as its daemon does, so only that report holds them, and tavrel runs no scheduled task.
  for (const char* hook :
       {"registered_workflow_io", "work_pack_instance_starter", "work_pack_settlement_services"}) {
    rows.push_back({hook, kWired, nullptr, "{}", "scheduled_task_run_now"});
  }
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    rows.push_back({std::string("provider_pool_letter_") + letter});
  }
  return rows;
}

// The port of tavrel's "listening on" line in `log`, or none within a minute.
std::optional<int> tavrel_port(const fs::path& log) {
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    const std::string text = nuvra::testing::read_file(log);
    const auto at = text.find("listening on http://127.0.0.1:");
    if (at == std::string::npos) continue;
    const auto digits = at + std::string_view("listening on http://127.0.0.1:").size();
    const auto end = text.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits) continue;
    return std::stoi(text.substr(digits, end - digits));
  }
  return std::nullopt;
}

// tavrel's whole answer to `command` asked with `body` on its command bridge.
std::string tavrel_call(int port, std::string_view command, std::string_view body) {
  const int fd = nuvra::testing::connect_loopback(port);
  if (fd < 0) return "<no connection>";
  nuvra::testing::send_all(
      fd, fmt::format("POST /__api/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                      command, body.size(), body));
  const std::string answer = nuvra::testing::receive_until_closed(fd, 60s).bytes;
  ::close(fd);
  return answer;
}

// The body of an HTTP answer.
std::string answer_body(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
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
};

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
  const pid_t tavrel =
      nuvra::testing::spawn_program_logged(NUVRA_TAVREL_PROGRAM, {}, log().string());
  ASSERT_GT(tavrel, 0);
  const std::optional<int> port = tavrel_port(log());
  if (port) {
    EXPECT_TRUE(tavrel_call(*port, "mcp_list_servers", "{}").starts_with("HTTP/1.1 200 "))
        << nuvra::testing::read_file(log());
    for (const HookRow& row : rows) {
      // The service answers tavrel's request through the hook.
      if (row.tavrel_command) {
        const std::string answer = tavrel_call(*port, row.tavrel_command, row.args);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 "))
            << "tavrel reaches " << row.hook << " through " << row.tavrel_command << ": " << answer;
      }
      // The bridge keeps the command that reaches it away from tavrel.
      if (row.off_tavrel) {
        const std::string answer = tavrel_call(*port, row.off_tavrel, "{}");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << row.off_tavrel << ": " << answer;
        EXPECT_EQ(answer_body(answer),
                  std::string("tavrel/browser mode is read-only; command is not in the read-only "
                              "allowlist: ") +
                      row.off_tavrel)
            << "tavrel answers " << row.off_tavrel << ", so it reaches " << row.hook;
      }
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

  for (const HookRow& row : rows) {
    for (int p = 0; p < kPrograms; ++p) {
      const bool reached = (row.reach & only(static_cast<Program>(p))) != 0 ||
                           (p == kTavrel && row.tavrel_command != nullptr);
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

// The seams an install cannot show: a service that is installed and still falls through for one
// of its methods. Each runs on its real path in the programs that reach it: the desktop over its
// outside test channel, tavrel over its command bridge.
class ProgramSeams : public nuvra::testing::DesktopChannelTest {
 protected:
  ProgramSeams() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("TAVREL_BIND", "127.0.0.1:0");
  }
  void TearDown() override {
    if (tavrel_ > 0) (void)nuvra::testing::stop_program(tavrel_);
    DesktopChannelTest::TearDown();
  }

  // tavrel on the same data directory; its port, or none when it did not listen.
  std::optional<int> start_tavrel() {
    const fs::path log = temp_path() / "tavrel.log";
    tavrel_ = nuvra::testing::spawn_program_logged(NUVRA_TAVREL_PROGRAM, {}, log.string());
    if (tavrel_ <= 0) return std::nullopt;
    return tavrel_port(log);
  }

  // The running desktop writes the same database; its write locks are waited out.
  nuvra::Result<nuvra::storage::Connection> app_db() {
    auto db = nuvra::storage::Connection::open(data_dir() / "state" / "app.db");
    if (db) {
      if (nuvra::Status s = db->exec("PRAGMA busy_timeout = 10000"); !s) {
        return std::unexpected(s.error());
      }
    }
    return db;
  }

  pid_t tavrel_ = -1;
};

namespace bj = boost::json;

// A start by a built-in domain pack's id runs that pack's one-step workflow: the run is written
// to the ledger whatever its first tick meets, and the start is never refused as unknown.
TEST_F(ProgramSeams, ARunStartsByADomainPacksWorkflowId) {
  start_desktop();
  std::string refusal;
  const auto started = answered(
      "workflow_run_start",
      bj::object{{"workflowId", "research.report.workflow"}, {"input", bj::object{{"topic", "x"}}}},
      refusal);
  EXPECT_NE(refusal, "workflow 不存在: research.report.workflow");
  if (started) {
    EXPECT_TRUE(started->at("runId").is_string()) << bj::serialize(*started);
  }
  const bj::value runs =
      ok("workflow_run_list", bj::object{{"workflowId", "research.report.workflow"}});
  ASSERT_TRUE(runs.is_array()) << bj::serialize(runs);
  EXPECT_EQ(runs.as_array().size(), 1u) << refusal;
}

// A Work Pack run's assistant step is titled by its instance: the instance's title, trimmed,
// names the step's session and its instruction, not the workflow's name.
TEST_F(ProgramSeams, AWorkPackRunsAgentStepTakesTheInstancesTitle) {
  start_desktop();
  const bj::value created =
      ok("workflow_create",
         bj::object{
             {"payload",
              bj::object{{"id", "wf-titled"},
                         {"name", "Flow name"},
                         {"status", "active"},
                         {"nodes", bj::array{bj::object{
                                       {"id", "task"},
                                       {"type", "capability"},
                                       {"name", "Task"},
                                       {"capabilityId", "agent.task.run"},
                                       {"metadata", bj::object{{"instruction", "Write it"}}}}}}}}});
  ASSERT_TRUE(created.is_object());
  const bj::value made = ok(
      "opc_work_pack_instance_create",
      bj::object{{"input", bj::object{{"workPack", bj::object{{"id", "pack.titled"},
                                                              {"title", "  Weekly brief  "}}}}}});
  ASSERT_TRUE(made.is_object());
  const std::string instance(made.at("id").as_string());
  auto db = app_db();
  ASSERT_TRUE(db) << db.error().text();
  // The instance commands keep the title trimmed; a stored one that is not is trimmed here too.
  ASSERT_TRUE(db->exec(fmt::format(
      "UPDATE work_pack_instances SET title = '  Weekly brief  ' WHERE id = '{}'", instance)));
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at, project_id) SELECT 'aa-titled', tenant_id, id, '{0}', 'workflow', "
      "'wf-titled', 'Titled', 'active', created_by, created_by, 't', 't', '{1}' FROM companies "
      "WHERE id = '{2}'",
      made.at("roleId").as_string(), made.at("projectId").as_string(),
      made.at("companyId").as_string())));
  ok("opc_work_pack_instance_assign",
     bj::object{{"input", bj::object{{"id", instance},
                                     {"workflowId", "wf-titled"},
                                     {"agentAssignmentId", "aa-titled"}}}});
  const bj::value started = ok("opc_work_pack_instance_run",
                               bj::object{{"input", bj::object{{"id", instance}, {"body", "go"}}}});
  ASSERT_TRUE(started.is_object());
  const bj::value flow = started.at("workflowRunId");

  bj::value step;
  EXPECT_TRUE(nuvra::testing::eventually([&] {
    step = ok("workflow_agent_step_for_run", bj::object{{"workflowRunId", flow}});
    return step.is_object();
  }));
  ASSERT_TRUE(step.is_object()) << bj::serialize(
      ok("workflow_run_get", bj::object{{"runId", flow}}));
  EXPECT_EQ(step.at("sessionTitle"), bj::value("Weekly brief"));
  EXPECT_NE(std::string_view(step.at("requestText").as_string()).find("Weekly brief"),
            std::string_view::npos)
      << step.at("requestText").as_string();
}

// A database query step whose SQL comes from an earlier step is refused at validation, in every
// program that validates a workflow.
TEST_F(ProgramSeams, ADatabaseStepsSqlMustBeWrittenInTheStep) {
  const bj::object draft{
      {"name", "Query"},
      {"nodes", bj::array{bj::object{{"id", "q"},
                                     {"type", "capability"},
                                     {"name", "Q"},
                                     {"capabilityId", "database.query"},
                                     {"inputMap", bj::object{{"sql", "$.nodes.a.output.sql"}}}}}}};
  const bj::value expected{
      {"code", "DATABASE_SQL_NOT_FIXED"},
      {"path", "nodes[0].inputMap.sql"},
      {"message",
       "The SQL of a database query step must be written in the step, not taken from an earlier "
       "step. Pass earlier values as parameters instead."},
      {"severity", "error"}};
  auto has_issue = [&](const bj::value& result) {
    if (!result.is_object() || !result.as_object().contains("issues")) return false;
    const bj::array& issues = result.at("issues").as_array();
    return std::find(issues.begin(), issues.end(), expected) != issues.end();
  };

  start_desktop();
  const bj::value desktop = ok("workflow_validate", bj::object{{"draft", draft}});
  EXPECT_TRUE(has_issue(desktop)) << "nuvra_desktop: " << bj::serialize(desktop);
  EXPECT_EQ(desktop.at("valid"), false);

  const std::optional<int> port = start_tavrel();
  ASSERT_TRUE(port) << "tavrel did not listen\n"
                    << nuvra::testing::read_file(temp_path() / "tavrel.log");
  const std::string answer =
      tavrel_call(*port, "workflow_validate", bj::serialize(bj::object{{"draft", draft}}));
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const bj::value bridged = bj::parse(answer_body(answer));
  EXPECT_TRUE(has_issue(bridged)) << "tavrel: " << bj::serialize(bridged);
}

// The backups of app.db are listed from the backup folder: none while it is not there, then the
// one the command line's backup wrote into it.
TEST_F(ProgramSeams, TheAppDbBackupsAreListed) {
  start_desktop();
  const bj::value none = ok("sqlite_app_db_backups_list", bj::object{});
  ASSERT_TRUE(none.is_array()) << bj::serialize(none);
  EXPECT_TRUE(none.as_array().empty()) << bj::serialize(none);

  const fs::path log = temp_path() / "backup.log";
  ASSERT_EQ(nuvra::testing::wait_exit_code(nuvra::testing::spawn_program_logged(
                NUVRA_CLI_PROGRAM, {"ops", "db-backup"}, log.string())),
            0)
      << nuvra::testing::read_file(log);
  std::vector<std::string> written;
  // The backup folder is the backup preferences' own, under the work root by default.
  for (const auto& entry : fs::recursive_directory_iterator(
           temp_path(), fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("app-db-") && name.ends_with(".db")) {
      written.push_back(name);
    }
  }
  ASSERT_EQ(written.size(), 1u) << nuvra::testing::read_file(log);

  const bj::value listed = ok("sqlite_app_db_backups_list", bj::object{});
  ASSERT_TRUE(listed.is_array()) << bj::serialize(listed);
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
  EXPECT_NE(bj::serialize(listed.at(0)).find(written.front()), std::string::npos)
      << bj::serialize(listed);
}

}  // namespace
