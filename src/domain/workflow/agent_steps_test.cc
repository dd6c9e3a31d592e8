// Agent steps: the instruction, the input context, spilled inputs, the result of a finished
// row and its JSON contract, the retry-safety check, and the start against the company store.
#include "domain/workflow/agent_steps.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_start.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

namespace js = boost::json;

js::value agent_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(nullptr);
}

WorkflowNode agent_node(std::string_view metadata = "{}") {
  WorkflowNode n;
  n.id = "write";
  n.type = "capability";
  n.name = " Write ";
  n.capability_id = "agent.task.run";
  n.config = default_workflow_node_config();
  n.policy = default_workflow_node_policy();
  n.metadata = agent_json(metadata);
  return n;
}

class AgentStepText : public ::testing::Test {
 protected:
  testing::FakeValidationServices services_;
};

TEST_F(AgentStepText, RenderValueAsStepText) {
  struct Case {
    std::string_view value;
    std::optional<std::string> text;
  } cases[] = {
      {"null", std::nullopt},
      {R"("  hi  ")", "hi"},
      {R"("   ")", std::nullopt},
      {R"({"result":{"text":" done "}})", "done"},
      {R"({"text":5})", R"({"text":5})"},
      {"[1,2]", "[1,2]"},
      {"true", "true"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_value_as_step_text(agent_json(c.value)), c.text) << c.value;
  auto long_text = render_value_as_step_text(js::value(std::string(24001, 'a')));
  EXPECT_EQ(*long_text, std::string(24000, 'a') + "\n\u2026");
}

TEST_F(AgentStepText, TaskTextOrder) {
  struct Case {
    std::string_view input;
    std::string_view metadata;
    std::string_view capability;
    std::optional<std::string_view> task;
  } cases[] = {
      {R"({"task":"  ","prompt":"Write the summary"})", "{}", "agent.task.run",
       "Write the summary"},
      {"{}", R"({"instruction":"From metadata"})", "agent.task.run", "From metadata"},
      {"{}", "{}", "html.workflow.run",
       "Make the web page this step describes and deliver it with create_page (format html), "
       "from the title, summary, sections and inputs below."},
      {"{}", "{}", "agent.task.run", std::nullopt},
  };
  for (const auto& c : cases) {
    WorkflowNode n = agent_node(c.metadata);
    n.capability_id = std::string(c.capability);
    auto text = build_agent_step_instruction(services_, n, "Pack", agent_json(c.input), false);
    if (!c.task) {
      EXPECT_EQ(text.error().text(), "agent_step_instruction_required");
      continue;
    }
    ASSERT_TRUE(text) << c.input;
    EXPECT_TRUE(text->starts_with(std::string(*c.task) + "\n\n")) << *text;
  }
}

TEST_F(AgentStepText, SectionsInOrder) {
  WorkflowNode n = agent_node(R"({
    "validationGate": true,
    "assistantUses": {
      "skills": [{"title": "Brief", "id": "brief"}, {"id": "only-id"}, 7],
      "tools": [{"title": "Monthly close", "id": "wf-7", "kind": "workflow"}, {"id": "grep"}],
      "connections": [{"connectorId": "  gmail   main "}],
      "deliveryTool": "create_page"
    },
    "assistantOutput": {"format": "json", "schema": {"type": "object", "required": ["a"]}}
  })");
  auto text = build_agent_step_instruction(
      services_, n, " Launch ",
      agent_json(R"({"task":"Plan it","zeta":"z","Alpha":"a","goal":"Plan it","empty":"  "})"),
      true);
  ASSERT_TRUE(text) << text.error().text();
  const std::string expected =
      "Plan it\n\n"
      "(Nobody can answer during a run. Block when any explicit required check in the step "
      "instruction fails, including business rules such as unique IDs or a required control "
      "total. Also block when the input is missing, unreadable or empty, or lacks a field the "
      "result needs. An unspecified optional detail, such as refunds, cancellations, currency "
      "or time zone, is an assumption to name in your result. Check files with list_files and "
      "read_file, not run_command: a check that only read can be retried after the input is "
      "fixed.)\n\n"
      "Use these for this step:\n"
      "- Load the skill \"Brief\" with load_skill (name: brief) first and follow it.\n"
      "- Load the skill only-id with load_skill first and follow it.\n"
      "- Use the connected app gmail main.\n"
      "- Run the saved workflow \"Monthly close\" (id wf-7) with run_workflow.\n"
      "- Use grep.\n"
      "- Deliver this step's file with create_page.\n\n"
      "End your answer with one JSON object in a ```json code block that matches this JSON "
      "schema, and put nothing after the block. The next steps read its fields.\n"
      "{\"required\":[\"a\"],\"type\":\"object\"}\n\n"
      "Inputs for this step:\n\n## Alpha\na\n\n## zeta\nz\n\n"
      "(This is the step \"Write\" of the Work Pack \"Launch\". Complete it now without asking "
      "follow-up questions. Deliver a file only when the step asks for one, and deliver it once, "
      "through a delivery tool (create_page for web pages and Markdown, create_document, "
      "create_spreadsheet, create_presentation, deliver_images, deliver_files, video_export): "
      "only those are checked and handed to the project, and a file written with write_file is "
      "not delivered. Otherwise answer with the result itself.)\n\n"
      "(Nuvra's schedule already starts this Work Pack, so any time or repetition in the "
      "request is taken care of. Do this run's work, and do not set up or mention a "
      "schedule.)";
  EXPECT_EQ(*text, expected);
  auto cut = build_agent_step_instruction(
      services_, n, "P",
      js::object{
          {"task", "t"}, {"big", std::string(30000, 'b')}, {"more", std::string(30000, 'm')}},
      false);
  EXPECT_EQ(char_count(*cut), 40000u);
}

TEST_F(AgentStepText, UpstreamContextAndIntakeTask) {
  WorkflowRunDetail d;
  d.run.input = agent_json(R"({"intake":{"task":"  Plan the launch  "}})");
  WorkflowNode up1 = agent_node();
  up1.id = "collect";
  up1.name = "Numbers";
  WorkflowNode up2 = up1;
  up2.id = "other";
  WorkflowNode bound = up1;
  bound.id = "bound-node";
  bound.name = "Bound";
  WorkflowNode n = agent_node();
  n.input_map.insert_or_assign("brief", "$.run.input.task");
  n.input_map.insert_or_assign("x", "$.nodes.bound-node.output");
  d.run.definition_snapshot.nodes = {up1, up2, bound, n};
  d.run.definition_snapshot.edges = {{"e1", "collect", "write", {}, {}},
                                     {"e2", "other", "write", {}, {}},
                                     {"e3", "bound-node", "write", {}, {}}};
  auto run_of = [](std::string node, std::uint32_t attempt, std::string status, js::value out) {
    WorkflowRunNode r;
    r.node_id = std::move(node);
    r.attempt = attempt;
    r.status = std::move(status);
    r.output = std::move(out);
    return r;
  };
  d.node_runs = {run_of("collect", 1, "success",
                        agent_json(R"({"contextText":"","finalPrompt":"Use the numbers"})")),
                 run_of("collect", 2, "failed", agent_json(R"({"finalPrompt":"wrong"})")),
                 run_of("other", 1, "success", agent_json(R"({"text":"second"})")),
                 run_of("bound-node", 1, "success", agent_json(R"({"text":"bound"})"))};
  js::value input = apply_intake_task_to_input(n, d, agent_json(R"({"brief":"engine"})"));
  EXPECT_EQ(input.at("brief"), "Plan the launch");
  js::object context = gather_upstream_step_context(n, d, input);
  EXPECT_EQ(context.at("Numbers"), "Use the numbers");  // the first edge keeps the name
  EXPECT_EQ(context.size(), 2u);                        // the bound node adds nothing
}

TEST_F(AgentStepText, SpillsLongInputsIntoTheWorkspace) {
  nuvra::testing::TempDir dir;
  js::value input = js::object{{"task", std::string(30000, 't')},
                               {"notes", std::string(30000, 'n')},
                               {"Q3 report (final)", js::object{{"k", std::string(24000, 'x')}}},
                               {"***", std::string(24001, 's')},
                               {"short", std::string(24000, 'k')}};
  SpilledInput out = spill_long_step_inputs_to_files(input, dir.path(), "run-a", "node-b", 24000,
                                                     {"instruction", "prompt", "task"});
  ASSERT_EQ(out.files.size(), 3u);
  EXPECT_EQ(out.input.at("task").as_string().size(), 30000u);
  EXPECT_EQ(out.input.at("short").as_string().size(), 24000u);
  EXPECT_EQ(out.input.at("notes"),
            "(30000 characters, too long to put here. The whole value is in the attached file "
            "input-notes.txt in this project; read it with read_file, which needs no command or "
            "approval.)");
  std::vector<std::string> names;
  for (const auto& f : out.files) names.emplace_back(f.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"input-value.txt", "input-Q3_report__final_.json",
                                             "input-notes.txt"}));
  const std::string path(out.files[2].at("path").as_string());
  EXPECT_NE(path.find("/Workflow/Runs/run-"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(path), 30000u);
}

WorkflowAgentStep finished(std::string status) {
  WorkflowAgentStep s;
  s.id = "s1";
  s.workflow_run_id = "run-a";
  s.node_id = "write";
  s.session_id = "workflow-run:run-a";
  s.status = std::move(status);
  return s;
}

TEST(AgentStepResult, FailuresOfAFinishedRow) {
  struct Case {
    std::string status;
    std::optional<std::string> code;
    std::optional<std::string> text;
    WorkflowStepError error;
  } cases[] = {
      {"cancelled",
       "workflow_run_cancelled",
       {},
       {"agent_step_cancelled", "workflow_run_cancelled"}},
      {"cancelled", {}, {}, {"agent_step_cancelled", "agent_step_cancelled"}},
      {"failed", {}, {}, {"agent_step_failed", "agent_step_failed"}},
      {"failed",
       "agent_step_validation_blocked",
       "Totals differ",
       {"agent_step_validation_blocked", "Totals differ"}},
      {"failed",
       "agent_step_validation_blocked",
       {},
       {"agent_step_validation_blocked", "The assistant step did not pass validation."}},
      {"failed",
       "agent_step_validation_missing",
       "x",
       {"agent_step_validation_missing",
        "The assistant did not report a passing validation result."}},
      {"completed",
       {},
       " \n",
       {"agent_step_empty_result",
        "The assistant finished this step without an answer or a file."}},
  };
  for (const auto& c : cases) {
    WorkflowAgentStep s = finished(c.status);
    s.error_code = c.code;
    s.result_text = c.text;
    auto r = read_agent_step_result(s, std::nullopt, nullptr);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), c.error) << c.status;
  }
}

TEST(AgentStepResult, OutputArtifactsAndContract) {
  WorkflowAgentStep s = finished("completed");
  s.result_text = " ";
  s.chat_run_id = "chat-1";
  s.artifacts = {agent_json(R"({"id":"a","localPath":"/w/a.md"})"),
                 agent_json(R"({"id":"b","localPath":"/w/b.md","deliveryChecks":{"x":"failed"}})"),
                 agent_json(R"({"id":"c","localPath":"/w/c.md","deliveryChecks":{"x":"passed"}})"),
                 agent_json(R"({"id":"d","localPath":"/w/d.md","deliveryChecks":{"x":"Passed"}})"),
                 agent_json("7")};
  auto r = read_agent_step_result(s, std::string("brief"), nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->logs, std::vector<std::string>{"assistant finished the step in conversation "
                                              "workflow-run:run-a"});
  EXPECT_EQ(r->output.at("text"), " ");
  EXPECT_EQ(r->output.at("artifactId"), "c");
  EXPECT_EQ(r->output.at("artifactPath"), "/w/c.md");
  EXPECT_EQ(r->output.at("chatRunId"), "chat-1");
  // The contract goes to the last artifact with a place and no failing check.
  EXPECT_EQ(r->artifacts[2].at("artifactContractId"), "brief");
  EXPECT_FALSE(r->artifacts[0].as_object().contains("artifactContractId"));
  EXPECT_EQ(r->artifacts[0].at("schemaVersion"), "nuvra.agent_step_artifact.v1");
  EXPECT_EQ(r->artifacts[0].at("provenance"),
            agent_json(R"({"nodeId":"write","workflowRunId":"run-a"})"));
  EXPECT_EQ(r->artifacts[4], 7);
}

// Without a qualifying artifact the answer becomes the contract's file in the node workspace;
// a contract id that is no plain file name is refused by the writer.
class AgentStepAnswerFile : public nuvra::testing::TestEnvironment {};

TEST_F(AgentStepAnswerFile, TheAnswerIsWrittenAsTheContractsFile) {
  WorkflowAgentStep s = finished("completed");
  s.result_text = "# Brief\nAll done.";
  s.artifacts = {agent_json(R"({"id":"x","deliveryChecks":{"x":"passed"}})")};
  auto r = read_agent_step_result(s, std::string("brief"), nullptr);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->artifacts.size(), 2u);
  const js::object& written = r->artifacts[1].as_object();
  EXPECT_EQ(written.at("id"), "write:brief");
  EXPECT_EQ(written.at("title"), "brief");
  EXPECT_EQ(written.at("kind"), "markdown");
  EXPECT_EQ(written.at("artifactContractId"), "brief");
  EXPECT_EQ(written.at("sourceSessionId"), "workflow-run:run-a");
  EXPECT_EQ(written.at("provenance"), agent_json(R"({"nodeId":"write","workflowRunId":"run-a"})"));
  const std::string path(written.at("localPath").as_string());
  EXPECT_TRUE(path.ends_with("/workspace/brief.md")) << path;
  EXPECT_TRUE(path.starts_with(data_dir().string())) << path;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Brief\nAll done.");
  EXPECT_EQ(r->output.at("artifacts").as_array().size(), 2u);
  // The written file carries no delivery checks, so it is not the delivered artifact.
  EXPECT_FALSE(r->output.contains("artifactId"));

  auto refused = read_agent_step_result(s, std::string("../brief"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "agent_step_result_unwritable");
  EXPECT_TRUE(refused.error().message.starts_with("写入 workflow node workspace 文件失败: "))
      << refused.error().message;
}

TEST(AgentStepResult, JsonAnswerAgainstTheSchema) {
  const js::object schema = agent_json(R"({"type":"object","required":["summary"],
    "properties":{"count":{"type":"integer"},"items":{"type":"array","items":{"type":"string"}},
                  "kind":{"enum":["a","b"]}}})")
                                .as_object();
  struct Case {
    std::string_view answer;
    std::optional<std::string_view> message;
  } cases[] = {
      {"Done.\n```json\n{\"summary\":\"s\",\"count\":3}\n```", std::nullopt},
      {"```json {\"x\":1} ``` then ```json\n{\"summary\":\"last\"}\n```", std::nullopt},
      {"  {\"summary\":\"bare\"}  ", std::nullopt},
      {"Here it is {\"summary\":\"s\"}",
       "The assistant's answer has no JSON object for the next steps."},
      {"```json\n{oops\n```", "The JSON at the end of the assistant's answer could not be read."},
      {"```json\n{\"b\":1}\n```",
       "The assistant's JSON does not match what the next steps need: answer.summary is missing"},
      {"```json\n{\"summary\":\"s\",\"count\":3.5}\n```",
       "The assistant's JSON does not match what the next steps need: answer.count should be "
       "integer"},
      {"```json\n{\"summary\":\"s\",\"items\":[\"a\",\"b\",3]}\n```",
       "The assistant's JSON does not match what the next steps need: answer.items[2] should be "
       "string"},
      {"```json\n{\"summary\":\"s\",\"kind\":\"c\"}\n```",
       "The assistant's JSON does not match what the next steps need: answer.kind is not one of "
       "the allowed values"},
  };
  for (const auto& c : cases) {
    auto r = validate_agent_step_output(c.answer, schema);
    if (!c.message) {
      EXPECT_TRUE(r) << c.answer;
      continue;
    }
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().code, "agent_step_output_invalid");
    EXPECT_EQ(r.error().message, *c.message) << c.answer;
  }
  EXPECT_EQ(
      validate_agent_step_output("```json\n{\"summary\":\"last\"}\n```", schema)->at("summary"),
      "last");
}

TEST(AgentStepResult, DeliveryChecks) {
  EXPECT_FALSE(has_failing_delivery_check(nullptr));
  js::value empty = js::object();
  js::value array = js::array{1};
  js::value mixed = agent_json(R"({"a":"passed","b":null})");
  EXPECT_FALSE(has_failing_delivery_check(&empty));
  EXPECT_FALSE(has_failing_delivery_check(&array));
  EXPECT_TRUE(has_failing_delivery_check(&mixed));
}

TEST(AgentStepNodes, WhichNodesAreHandedToTheAssistantAndTheirBudget) {
  testing::FakeValidationServices services;
  WorkflowNode n = agent_node();
  EXPECT_TRUE(node_requires_agent_step(services, n));
  n.capability_id = "video.production.run";
  EXPECT_TRUE(node_requires_agent_step(services, n));
  n.capability_id = "video.production.run ";
  EXPECT_FALSE(node_requires_agent_step(services, n));
  n.type = "skill";
  n.skill_id = " docx ";
  EXPECT_TRUE(node_requires_agent_step(services, n));
  n.metadata = agent_json(R"({"executionMode":"SIMULATED"})");
  EXPECT_FALSE(node_requires_agent_step(services, n));
  EXPECT_EQ(agent_step_time_budget_ms(n), 3600000u);
  n.config.timeout_ms = 599999;
  EXPECT_EQ(agent_step_time_budget_ms(n), 3600000u);
  n.config.timeout_ms = 600000;
  EXPECT_EQ(agent_step_time_budget_ms(n), 600000u);
  n.metadata = agent_json(R"({"artifact_contract_id":" brief "})");
  EXPECT_EQ(node_artifact_contract_id(n), "brief");
  n.metadata = agent_json(R"({"artifactContractId":5,"artifact_contract_id":"brief"})");
  EXPECT_EQ(node_artifact_contract_id(n), std::nullopt);
}

class AgentStepStart : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto scope = default_workflow_run_scope();
    ASSERT_TRUE(scope) << scope.error().text();
    project_id_ = *scope->project_id;
    detail_.run.id = "run-a";
    detail_.run.project_id = project_id_;
    detail_.run.definition_snapshot.name = "Flow";
    detail_.run.input =
        agent_json(R"({"runtimeSnapshot":{"assistantApprovalMode":"FULL_ACCESS"}})");
  }
  testing::FakeValidationServices services_;
  testing::FakeSkillServices skills_;
  WorkflowRunDetail detail_;
  std::string project_id_;
};

TEST_F(AgentStepStart, StoresOneRowPerAttemptWithTheRunsConversation) {
  WorkflowNode n = agent_node(R"({"instruction":"Write it","validationGate":"true",
    "assistantUses":{"toolkits":["video","browser","video","shell",3]}})");
  auto first = start_workflow_agent_step(services_, skills_, n, detail_, js::object(), 1);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->session_id, "workflow-run:run-a");
  EXPECT_EQ(first->session_title, "Flow");
  EXPECT_EQ(first->approval_mode, "ask");
  EXPECT_EQ(first->preload_toolkits, (std::vector<std::string>{"video", "browser"}));
  EXPECT_FALSE(first->validation_gate);
  EXPECT_FALSE(first->role_id);
  auto again = start_workflow_agent_step(services_, skills_, n, detail_, js::object(), 1);
  EXPECT_EQ(again->id, first->id);
}

TEST_F(AgentStepStart, ScopeRefusals) {
  WorkflowNode n = agent_node(R"({"instruction":"Write it"})");
  struct Case {
    std::string_view context;
    std::optional<std::string> run_project;
    std::string code;
  } cases[] = {
      {"{}", std::nullopt, "agent_step_project_required"},
      {R"({"executionScope":{"projectId":"  "}})", std::nullopt, "agent_step_project_required"},
      {R"({"executionScope":{"projectId":"missing"}})", std::nullopt,
       "agent_step_project_unavailable"},
      {R"({"executionScope":{"roleId":"nobody"}})", "<project>", "agent_step_role_unavailable"},
  };
  for (const auto& c : cases) {
    WorkflowRunDetail d = detail_;
    d.run.context = agent_json(c.context);
    d.run.project_id = c.run_project ? std::optional<std::string>(project_id_) : std::nullopt;
    auto r = start_workflow_agent_step(services_, skills_, n, d, js::object(), 1);
    ASSERT_FALSE(r) << c.context;
    EXPECT_EQ(r.error(), (WorkflowStepError{c.code, c.code})) << c.context;
  }
  WorkflowRunDetail d = detail_;
  d.run.context =
      js::object{{"executionScope", js::object{{"projectId", " " + project_id_ + " "}}}};
  d.run.project_id.reset();
  EXPECT_TRUE(start_workflow_agent_step(services_, skills_, n, d, js::object(), 1));
  auto none = start_workflow_agent_step(services_, skills_, agent_node(), detail_, js::object(), 2);
  EXPECT_EQ(none.error().code, "agent_step_instruction_required");
}

// A skill node starts only for a skill in the run's scope, with its capabilities granted, that
// the store has switched on with a usable package.
TEST_F(AgentStepStart, SkillNodeChecks) {
  skills_.skills = {{"nuvra-word", {true, true}},
                    {"writer", {true, true}},
                    {"off", {false, true}},
                    {"broken", {true, false}},
                    {"ghost", {true, true}}};
  struct Case {
    std::string name;
    std::string skill_id;
    std::string context;  // the run context; "" keeps the scope out of it
    std::vector<std::string> granted;
    std::string code;  // empty: the step is stored
    std::string message;
  };
  const std::string scope =
      R"({"skillVisibility":{"selectedSkillIds":["docx","writer","off","broken","nope"],)"
      R"("requiredCapabilityRefsBySkill":{"writer":["capability:files.read"," ",7]}}})";
  const Case cases[] = {
      {"office alias in the scope", "nuvra-word", scope, {}, "", ""},
      {"capability granted without its prefix", "writer", scope, {"files.read"}, "", ""},
      {"capability not granted",
       "writer",
       scope,
       {"files.write"},
       "skill_capability_ungranted",
       "skill writer requires a capability not granted by this Workflow node"},
      {"outside the scope",
       "ghost",
       scope,
       {},
       "skill_scope_denied",
       "skill ghost is not in this run's skill scope"},
      {"empty scope",
       "writer",
       R"({"skillVisibility":{"selectedSkillIds":[]}})",
       {},
       "skill_scope_denied",
       "skill writer is not in this run's skill scope"},
      {"switched off", "off", scope, {}, "skill_disabled", "skill off is turned off"},
      {"no usable package", "broken", scope, {}, "skill_invalid", "skill broken has no SKILL.md"},
      {"not in the store", "nope", scope, {}, "skill_not_found", "技能不存在"},
      {"scope resolved at run time", "ghost", "", {}, "", ""},
  };
  skills_.runtime_scope = std::vector<std::string>{"ghost"};
  int attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowNode n = agent_node(R"({"instruction":"Write it"})");
    n.type = "skill";
    n.skill_id = " " + c.skill_id + " ";
    n.policy.capabilities = c.granted;
    WorkflowRunDetail d = detail_;
    if (!c.context.empty()) d.run.context = agent_json(c.context);
    auto r = start_workflow_agent_step(services_, skills_, n, d, js::object(), ++attempt);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().code << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (WorkflowStepError{c.code, c.message}));
    }
  }
  // A scope that cannot be resolved refuses with the resolver's text.
  skills_.runtime_scope = fail("skills registry unreadable");
  WorkflowNode n = agent_node(R"({"instruction":"Write it"})");
  n.type = "skill";
  n.skill_id = "writer";
  auto r = start_workflow_agent_step(services_, skills_, n, detail_, js::object(), ++attempt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (WorkflowStepError{"skill_scope_unavailable", "skills registry unreadable"}));
}

// The store as the dispatcher's cycle and the run cancel reach it.
TEST_F(AgentStepStart, StoreServesTheCycleAndTheRunCancel) {
  WorkflowAgentStepStore store(services_, skills_);
  WorkflowNode n = agent_node(R"({"instruction":"Write it"})");
  const js::value input = js::object();
  const NodeAttempt attempt{detail_, n, input, "run-a:write:1", 1, WorkflowNodeRoute::kAgentStep};
  auto enqueued = store.enqueue_workflow_agent_step(attempt);
  ASSERT_TRUE(enqueued) << enqueued.error().text();
  ASSERT_TRUE(std::holds_alternative<WorkflowAgentStepState>(*enqueued));
  const std::string id = std::get<WorkflowAgentStepState>(*enqueued).id;
  EXPECT_EQ(std::get<WorkflowAgentStepState>(*enqueued).status, "queued");

  ASSERT_TRUE(store.cancel_agent_step_of_canceled_run("run-a:write:1"));
  EXPECT_TRUE(store.cancel_agent_step_of_canceled_run("run-a:nobody:1"));
  auto loaded = store.load_workflow_agent_step(id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->status, "cancelled");
  NodeOutcome out = store.read_agent_step_result(**loaded, std::nullopt, nullptr);
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->code, "agent_step_cancelled");
  EXPECT_EQ(out.failure->message, "workflow_run_cancelled");

  // The cycle's own cancel keeps its code; a refused start is the attempt's failure.
  const NodeAttempt second{detail_, n, input, "run-a:write:2", 2, WorkflowNodeRoute::kAgentStep};
  auto next = store.enqueue_workflow_agent_step(second);
  ASSERT_TRUE(next && std::holds_alternative<WorkflowAgentStepState>(*next));
  store.cancel_workflow_agent_step(std::get<WorkflowAgentStepState>(*next).id,
                                   "agent_step_timeout");
  auto timed_out = store.load_workflow_agent_step(std::get<WorkflowAgentStepState>(*next).id);
  ASSERT_TRUE(timed_out && *timed_out);
  EXPECT_EQ(store.read_agent_step_result(**timed_out, std::nullopt, nullptr).failure->message,
            "agent_step_timeout");
  WorkflowNode bare = agent_node();
  const NodeAttempt refused{detail_,         bare, input,
                            "run-a:write:3", 3,    WorkflowNodeRoute::kAgentStep};
  auto refusal = store.enqueue_workflow_agent_step(refused);
  ASSERT_TRUE(refusal && std::holds_alternative<NodeFailure>(*refusal));
  EXPECT_EQ(std::get<NodeFailure>(*refusal).code, "agent_step_instruction_required");
  EXPECT_TRUE(store.load_workflow_agent_step("no-such-step").value().has_value() == false);
}

TEST_F(AgentStepStart, RetrySafetyOfTheNewestAttempt) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  EXPECT_TRUE(*is_agent_step_retry_safe(*c, "run-a", "write"));
  WorkflowNode n = agent_node(R"({"instruction":"Write it"})");
  auto step = start_workflow_agent_step(services_, skills_, n, detail_, js::object(), 1);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*is_agent_step_retry_safe(*c, "run-a", "write"));  // still queued
  ASSERT_TRUE(cancel_agent_step_by_id(*c, step->id, "agent_step_timeout"));
  EXPECT_TRUE(*is_agent_step_retry_safe(*c, "run-a", "write"));
  ASSERT_TRUE(
      c->exec(fmt::format("UPDATE workflow_agent_steps SET chat_run_id = 'chat-1' WHERE "
                          "id = '{}'",
                          step->id)));
  ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));  // the chat run itself is not needed here
  auto tool = [&](std::string_view payload, int seq) {
    ASSERT_TRUE(c->exec(
        fmt::format("INSERT INTO chat_run_events (id, run_id, sequence, event_type, payload_json, "
                    "occurred_at) VALUES ('e{}', 'chat-1', {}, 'tool.completed', '{}', 'now')",
                    seq, seq, payload)));
  };
  tool(R"({"name":"read_file"})", 1);
  tool(R"({"name":"web_search"})", 2);
  tool(R"({"name":"write_file","failed":true})", 3);
  auto safe = is_agent_step_retry_safe(*c, "run-a", "write");
  ASSERT_TRUE(safe) << safe.error().text();
  EXPECT_TRUE(*safe);
  tool(R"({"name":"write_file"})", 4);
  EXPECT_FALSE(*is_agent_step_retry_safe(*c, "run-a", "write"));
}

TEST(PrefixedSha256Id, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const struct {
    std::string prefix, input, id;
  } same[] = {
      {"run", "abc", "run-" + abc},   {"run", "  abc", "run-" + abc},
      {"run", "abc\n", "run-" + abc}, {"run", "\u3000\u00a0abc\u2029\t", "run-" + abc},
      {"node", "abc", "node-" + abc}, {" x ", "abc", " x -" + abc},  // the prefix is taken as given
      {"run", "", "run-" + empty},    {"run", " \r\n\u0085\u200a", "run-" + empty},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.prefix + "|" + c.input);
    EXPECT_EQ(prefixed_sha256_id(c.prefix, c.input), c.id);
  }
  const std::pair<std::string, std::string> different[] = {{"abc", "ABC"}, {"a b", "ab"}};
  for (const auto& [a, b] : different) {
    EXPECT_NE(prefixed_sha256_id("run", a), prefixed_sha256_id("run", b)) << a << " / " << b;
  }
  EXPECT_EQ(prefixed_sha256_id("run", "x").size(), 3u + 65u);
}

}  // namespace
}  // namespace nuvra::domain::workflow
