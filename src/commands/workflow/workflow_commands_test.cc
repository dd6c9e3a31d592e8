// The workflow definition commands: exact texts in testdata/workflow.cases; the cases that
// need a capability registry use the test double here.
#include "commands/workflow/workflow_commands.h"
#include "commands/workflow/template_plugin_commands.h"

#include <gtest/gtest.h>

#include "domain/company/project_workspace.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace wf = domain::workflow;

// Drives the workflow commands by name through the shared command fixture and compares the JSON or
// error text that comes back. Each test starts with the migrations registered and, when it needs
// node validation, installs the fake services held by the fixture, which teardown takes out again.
// Beside the case files, the tests follow state across calls: capability run events, definition
// versions, active runs, the read-only switch and step timeouts. Some reach past the commands and
// call domain functions directly, to set up or check what was saved.
class WorkflowCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // The installed pointer leads into this fixture's services_ member, so it has to be cleared
  // before the fixture is destroyed, or the next test would find it dangling.
  void TearDown() override { wf::install_validation_services(nullptr); }
  boost::json::value parsed(const testing::CommandOutcome& o) {
    // Text that does not parse marks the test as failed and yields JSON null, so the helper itself
    // still returns a value.
    auto v = json::parse(o.json);
    EXPECT_TRUE(v.has_value()) << o.json;
    return v.value_or(nullptr);
  }
  wf::testing::FakeValidationServices services_;
};

// Names neither an id nor a status, so create has to make the id, and the status ends up as
// "active". It is passed to fmt as an argument, which is why its braces are single while those in
// the format strings are doubled.
constexpr std::string_view kDraft =
    R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"}]})";

TEST_F(WorkflowCommandsTest, Cases) { run_cases(NUVRA_WORKFLOW_CASES); }

TEST_F(WorkflowCommandsTest, RunAndAgentStepCases) { run_cases(NUVRA_WORKFLOW_RUN_CASES); }

TEST_F(WorkflowCommandsTest, CapabilityRunCases) { run_cases(NUVRA_CAPABILITY_RUN_CASES); }

TEST_F(WorkflowCommandsTest, HandlerCases) { run_cases(NUVRA_HANDLER_CASES); }

// The operation a plugin capability run names: only a text "operation" of an object counts.
TEST_F(WorkflowCommandsTest, PluginCapabilityOperation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"operation":"preview"})", "preview"},
      {R"({"operation":7})", "execute"},
      {R"("preview")", "execute"},
      {R"({})", "execute"},
      {R"([{"operation":"x"}])", "execute"},
  };
  for (const auto& [input, op] : cases) {
    EXPECT_EQ(plugin_capability_operation(json::parse(input).value()), op) << input;
  }
  EXPECT_EQ(plugin_capability_operation(std::nullopt), "execute");
}

// Claude Code's three states, with a fake program put first on the extended PATH (the nvm
// default of the fake home) and the home's ".claude" folder made or not.
TEST_F(WorkflowCommandsTest, ClaudeCodeDetectionStates) {
  namespace fs = std::filesystem;
  // HOME must point to a throwaway folder here, since the loop below removes it whole for each
  // case.
  const fs::path home = std::getenv("HOME");
  // The version in this path has to agree with the "9.9.9" written to the nvm default alias, since
  // the alias is what leads the search to this folder.
  const fs::path bin = home / ".nvm" / "versions" / "node" / "v9.9.9" / "bin";
  struct Case {
    bool program, folder, settings;
    std::string_view state;
    std::optional<std::string_view> diagnostic;
    bool initialized;
  };
  // A missing program outranks the rest: the third row has both folder and settings and is still
  // disconnected with the PATH message. With the program there, the folder decides between the
  // first two rows. The initialized flag follows the folder in all four.
  const Case cases[] = {
      {true, true, false, "connected", std::nullopt, true},
      {true, false, false, "disconnected",
       "claude CLI installed but ~/.claude/ not initialized — run 'claude' once to log in", false},
      {false, true, true, "disconnected", "claude CLI not found on PATH", true},
      {false, false, false, "disconnected", "claude CLI not found on PATH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("program={} folder={} settings={}", c.program, c.folder, c.settings));
    fs::remove_all(home);
    if (c.program) {
      nuvra::testing::write_file(home / ".nvm" / "alias" / "default", "9.9.9\n");
      nuvra::testing::write_file(bin / "claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
      // Without the execute permission the script could not be run for its version.
      fs::permissions(bin / "claude", fs::perms::owner_all);
    }
    if (c.folder) fs::create_directories(home / ".claude");
    if (c.settings) nuvra::testing::write_file(home / ".claude" / "settings.json", "{}");
    // Asking for a refresh is needed because answers are cached; otherwise a case would be given
    // the state of the one before.
    auto got = call("detect_claude_code_session", R"({"refresh":true})");
    ASSERT_TRUE(got.ok) << got.json;
    const boost::json::value v = parsed(got);
    EXPECT_EQ(v.at("binaryInstalled").as_bool(), c.program);
    EXPECT_EQ(v.at("lifecycleState"), boost::json::value(c.state));
    EXPECT_EQ(v.at("homeDirInitialized").as_bool(), c.initialized);
    EXPECT_EQ(v.at("hasSettingsFile").as_bool(), c.settings);
    if (c.diagnostic) {
      EXPECT_EQ(v.at("diagnostic"), boost::json::value(*c.diagnostic));
    } else {
      EXPECT_TRUE(v.at("diagnostic").is_null());
    }
    if (c.program) {
      EXPECT_EQ(v.at("binaryVersion"), "2.1.0 (Claude Code)");
      EXPECT_EQ(v.at("binaryPath"), boost::json::value((bin / "claude").string()));
    }
  }
  // Without refresh the cached list answers: a program put there since is not seen yet.
  nuvra::testing::write_file(home / ".nvm" / "alias" / "default", "9.9.9\n");
  nuvra::testing::write_file(bin / "claude", "#!/bin/sh\necho 2\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  // A null refresh counts as none. The last case of the loop had no program, so the cached answer
  // still says not installed although the file now exists.
  EXPECT_FALSE(parsed(call("detect_claude_code_session", R"({"refresh":null})"))
                   .at("binaryInstalled")
                   .as_bool());
}

// A run of the default project through its life: created, moved, given events, ended; a
// terminal run refuses a transition and still takes events.
TEST_F(WorkflowCommandsTest, CapabilityRunThroughItsLife) {
  // The default project supplies a real id, which the create call below sends with spaces around
  // it.
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const std::string pid = project->project_id;
  // The padded values check trimming: the project id comes back without its spaces and the blank
  // target becomes null.
  auto created = call("capability_run_create",
                      fmt::format(R"({{"input":{{"capabilityId":" http.request ",)"
                                  R"("projectId":" {} ","targetId":" ","inputJson":"text"}}}})",
                                  pid));
  ASSERT_TRUE(created.ok) << created.json;
  const boost::json::value run = parsed(created);
  const std::string id(run.at("id").as_string());
  EXPECT_TRUE(id.starts_with("cap-run-"));
  EXPECT_EQ(run.at("status"), "queued");
  EXPECT_EQ(run.at("projectId"), boost::json::value(pid));
  EXPECT_TRUE(run.at("targetId").is_null());
  EXPECT_EQ(run.at("inputJson"), "text");  // a string stays a string
  EXPECT_EQ(run.at("outputJson"), boost::json::object());
  EXPECT_TRUE(run.at("startedAt").is_null());

  auto append = [&](std::string_view type) {
    return call("capability_run_append_event",
                fmt::format(R"({{"input":{{"runId":"{}","eventType":"{}"}}}})", id, type));
  };
  // Creation wrote event 1, so this note is 2. The move to running then takes 3, note.b 4, the
  // failure 5 and the late note 6.
  EXPECT_EQ(parsed(append("note.a")).at("sequence"), 2);
  auto running = call("capability_run_transition",
                      fmt::format(R"({{"input":{{"runId":"{}","status":" running ",)"
                                  R"("metadataPatch":{{"k":1}}}}}})",
                                  id));
  ASSERT_TRUE(running.ok) << running.json;
  // The start time was null while the run was queued and is set by the move to running.
  EXPECT_FALSE(parsed(running).at("startedAt").is_null());
  EXPECT_EQ(parsed(append("note.b")).at("sequence"), 4);
  auto done =
      call("capability_run_transition", fmt::format(R"({{"input":{{"runId":"{}","status":"failed",)"
                                                    R"("errorMessage":" broke "}}}})",
                                                    id));
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(parsed(done).at("errorMessage"), "broke");
  auto again = call("capability_run_transition",
                    fmt::format(R"({{"input":{{"runId":"{}","status":"running"}}}})", id));
  // The literal uses the delimiter x because its text contains a parenthesis followed by a quote,
  // which would end a plain raw string. The refused move also leaves no event, as the next
  // sequence number shows.
  EXPECT_EQ(again.json, fmt::format(R"x("能力运行终态不可重写: {} (failed)")x", id));
  EXPECT_EQ(parsed(append("late")).at("sequence"), 6);
  // The id is echoed as sent: the message ends with its own space and the two from the blank id.
  EXPECT_EQ(call("capability_run_append_event", R"({"input":{"runId":"  ","eventType":"x"}})").json,
            R"("capability run not found:   ")");

  const boost::json::value events =
      parsed(call("capability_run_list_events", fmt::format(R"({{"runId":" {} "}})", id)));
  std::vector<std::string> types;
  for (const auto& e : events.as_array()) types.emplace_back(e.at("eventType").as_string());
  // Transitions add their own events, run.started and run.failed, between those appended by hand.
  EXPECT_EQ(types, (std::vector<std::string>{"run.created", "note.a", "run.started", "note.b",
                                             "run.failed", "late"}));
  EXPECT_EQ(
      parsed(call("capability_run_list", R"({"query":{"status":"failed"}})")).as_array().size(),
      1u);
  EXPECT_EQ(parsed(call("capability_run_get", fmt::format(R"({{"runId":"{}"}})", id))).at("status"),
            "failed");
}

TEST_F(WorkflowCommandsTest, CreateUpdateGetDelete) {
  wf::install_validation_services(&services_);
  auto created = call("workflow_create", fmt::format(R"({{"payload":{}}})", kDraft));
  ASSERT_TRUE(created.ok) << created.json;
  std::string id(parsed(created).at("id").as_string());
  EXPECT_TRUE(id.starts_with("wf_"));

  // Spaces around an id survive: it is stored, returned and looked up as sent.
  auto spaced = call("workflow_create", R"({"payload":{"id":" keep ","name":"w","status":"draft",)"
                                        R"("nodes":[{"id":"a","type":"design","name":"A"}]}})");
  ASSERT_TRUE(spaced.ok) << spaced.json;
  EXPECT_EQ(spaced.json, R"({"id":" keep "})");
  auto again = call("workflow_create", R"({"payload":{"id":" keep ","name":"w",)"
                                       R"("nodes":[{"id":"a","type":"design","name":"A"}]}})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, R"("workflow 已存在:  keep ")");

  // The stale update writes nothing, so the next one still succeeds with expected version 1.
  auto stale = call("workflow_update", fmt::format(R"({{"workflowId":"{}","payload":{},)"
                                                   R"("expectedVersion":3}})",
                                                   id, kDraft));
  EXPECT_EQ(stale.json, R"("workflow_version_conflict: expected=3, actual=1")");
  auto updated = call("workflow_update",
                      fmt::format(R"({{"workflowId":"{}","payload":{{"name":"w2","status":" ",)"
                                  R"("nodes":[{{"id":"a","type":"design","name":"A"}}]}},)"
                                  R"("expectedVersion":1}})",
                                  id));
  EXPECT_EQ(updated.json, "true");
  auto got = call("workflow_get", fmt::format(R"({{"workflowId":"{}"}})", id));
  ASSERT_TRUE(got.ok) << got.json;
  auto view = parsed(got);
  EXPECT_EQ(view.at("summary").at("version").to_number<int>(), 2);
  EXPECT_EQ(view.at("summary").at("status"), "active");  // a blank status keeps the stored one
  EXPECT_TRUE(view.at("summary").at("boundRoleCount").is_null());
  EXPECT_EQ(view.at("definition").at("name"), "w2");
  // Two creates and one update that went through make three entries; the refused create and the
  // stale update add none.
  EXPECT_EQ(wf::read_workflow_history()->definitions.size(), 3u);

  auto removed = call("workflow_delete", fmt::format(R"({{"workflowId":"{}"}})", id));
  EXPECT_EQ(removed.json, "true");
  // The second delete finds nothing and answers false instead of an error.
  EXPECT_EQ(call("workflow_delete", fmt::format(R"({{"workflowId":"{}"}})", id)).json, "false");
}

TEST_F(WorkflowCommandsTest, DeleteRefusesWhileARunIsActive) {
  wf::install_validation_services(&services_);
  ASSERT_TRUE(call("workflow_create", R"({"payload":{"id":"wf_busy","name":"w",)"
                                      R"("nodes":[{"id":"a","type":"design","name":"A"}]}})")
                  .ok);
  // The run is written straight to the store, so no engine is needed and nothing moves it on
  // before the delete. Its initial state counts as active.
  wf::WorkflowRunDetail detail;
  detail.run.id = "run-busy";
  detail.run.workflow_id = "wf_busy";
  detail.run.definition_snapshot = *wf::find_workflow_definition("wf_busy").value();
  detail.run.started_at = "t";
  wf::initial_workflow_run_state(detail.run);
  ASSERT_TRUE(wf::create_workflow_run_execution(detail));
  auto refused = call("workflow_delete", R"({"workflowId":"wf_busy"})");
  EXPECT_EQ(refused.json, R"("workflow_has_active_runs: workflow=wf_busy, count=1")");
}

TEST_F(WorkflowCommandsTest, ValidateWorksWhileReadOnlyAndCreateIsRefused) {
  wf::install_validation_services(&services_);
  ASSERT_TRUE(call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  auto report = call("workflow_validate", fmt::format(R"({{"draft":{}}})", kDraft));
  EXPECT_EQ(report.json, R"({"valid":true,"issues":[]})");
  // The draft was just found valid, so the refusal comes from the read-only guard, which create
  // checks before anything else.
  auto refused = call("workflow_create", fmt::format(R"({{"payload":{}}})", kDraft));
  EXPECT_EQ(refused.json, R"("当前处于只读模式，已阻止写操作: workflow.create")");
}

TEST_F(WorkflowCommandsTest, SavingGivesAssistantStepsTheirHour) {
  wf::install_validation_services(&services_);
  // Both steps ask for 1000 ms. The skill step is raised to an hour, 60 * 60 * 1000 = 3600000,
  // while the design step keeps its 1000.
  constexpr std::string_view kNodes =
      R"([{"id":"s","type":"skill","name":"S","skillId":"writer","config":{"timeoutMs":1000}},)"
      R"({"id":"d","type":"design","name":"D","config":{"timeoutMs":1000}}])";
  auto created =
      call("workflow_create", fmt::format(R"({{"payload":{{"name":"w","nodes":{}}}}})", kNodes));
  ASSERT_TRUE(created.ok) << created.json;
  std::string id(parsed(created).at("id").as_string());
  auto stored = wf::find_workflow_definition(id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->nodes[0].config.timeout_ms, std::optional<std::uint64_t>(3600000));
  EXPECT_EQ((*stored)->nodes[1].config.timeout_ms, std::optional<std::uint64_t>(1000));

  // Sends the same short timeouts again, since update makes its own call to the normalisation and
  // must raise them too.
  auto updated = call("workflow_update",
                      fmt::format(R"({{"workflowId":"{}","payload":{{"name":"w","nodes":{}}},)"
                                  R"("expectedVersion":1}})",
                                  id, kNodes));
  ASSERT_TRUE(updated.ok) << updated.json;
  stored = wf::find_workflow_definition(id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->nodes[0].config.timeout_ms, std::optional<std::uint64_t>(3600000));
}

}  // namespace
}  // namespace nuvra::commands::workflow
