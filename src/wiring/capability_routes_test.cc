// The capability routes this build wires, through the workflow commands: a vector cover node
// renders its files and job row, GUI and command nodes are refused by their own checks after
// their approval.
#include <filesystem>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "domain/workflow/definitions_store.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow/workflow_services.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/workflow_engine.h"

namespace nuvra::wiring {
namespace {

namespace wf = domain::workflow;

// Takes one-node workflows from a stored definition to a finished run through the workflow
// commands, and checks what the wired engine did with the node. The fixture registers the
// migrations and installs the engine; a test then calls store_one_node, start with the same
// workflow id, and run_json with the run id that start returned. TearDown puts null in place of
// the engine and the validation services.
class WiredCapabilityRoutes : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure here leaves SetUp before the engine is installed, and gtest then skips the
    // test body.
    ASSERT_TRUE(register_all_app_migrations());
    install_workflow_engine_layers();
  }
  void TearDown() override {
    wf::install_workflow_engine(nullptr);
    wf::install_validation_services(nullptr);
  }
  // The caller sets the node's id and capability, and where needed its target and input map; type,
  // name, config and policy are overwritten here. The ASSERT at the end leaves only this helper,
  // so the calling test still goes on to its next line.
  void store_one_node(std::string id, wf::WorkflowNode node) {
    wf::WorkflowDefinition d;
    d.id = std::move(id);
    d.name = "One node";
    d.version = 1;
    d.status = "active";
    d.created_at = d.updated_at = now_rfc3339();
    node.type = "capability";
    node.name = node.id;
    node.config = wf::default_workflow_node_config();
    node.policy = wf::default_workflow_node_policy();
    d.nodes = {std::move(node)};
    ASSERT_TRUE(wf::insert_workflow_definition(d));
  }
  boost::json::value run_json(const std::string& id) {
    // The doubled braces are fmt escapes: an id of r1 gives {"runId":"r1"}.
    auto got = call("workflow_run_get", fmt::format(R"({{"runId":"{}"}})", id));
    EXPECT_TRUE(got.ok) << got.json;
    return *json::parse(got.json);
  }
  // The input is pasted in unquoted, so it has to be complete JSON such as {}. A refused start is
  // recorded as a failure and yields an empty id, with which the test carries on.
  std::string start(std::string_view workflow, std::string_view input) {
    auto started = call("workflow_run_start",
                        fmt::format(R"({{"workflowId":"{}","input":{}}})", workflow, input));
    EXPECT_TRUE(started.ok) << started.json;
    return started.ok ? std::string(json::parse(started.json)->at("runId").as_string()) : "";
  }
};

TEST_F(WiredCapabilityRoutes, AVectorCoverNodeRendersItsFilesAndJobRow) {
  wf::WorkflowNode node;
  node.id = "cover";
  node.capability_id = "image.vector_cover.render";
  // Each key is mapped to the run input of the same name, for example title to $.run.input.title.
  for (const char* key :
       {"title", "summary", "sourceName", "sourceUrl", "publishedAt", "searchHits"})
    node.input_map.insert_or_assign(key, fmt::format("$.run.input.{}", key));
  store_one_node("wf_cover", node);
  // Using the current local day keeps the publish date recent whenever the test runs; if the date
  // can't be formatted, the text is empty.
  const auto today = local_date_text(std::chrono::system_clock::now()).value_or("");
  const std::string id =
      start("wf_cover",
            fmt::format(R"({{"title":"新模型发布","summary":"简短总结。","sourceName":"OpenAI",)"
                        R"("sourceUrl":"https://openai.com/news/x","publishedAt":"{}",)"
                        R"("searchHits":[{{"url":"https://openai.com/news/x"}}]}})",
                        today));
  const auto run = run_json(id);
  // There is no waiting or polling, so the run has to be finished by the time the start command
  // returns.
  ASSERT_EQ(run.at("run").at("status"), "success") << json::write(run);
  const auto& output = run.at("nodeRuns").at(0).at("output");
  EXPECT_TRUE(std::string(output.at("artifactId").as_string()).starts_with("artifact-vector-"));

  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto rows = db->prepare("SELECT preview_json FROM media_jobs WHERE run_id = ?1");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->bind_text(1, id));
  // The step must yield a row before column 0 can be read.
  ASSERT_EQ(*rows->step(), storage::StepResult::kRow);
  const auto preview = json::parse(rows->column_text(0));
  EXPECT_TRUE(std::filesystem::exists(std::string(preview->at("absolutePath").as_string())));
}

TEST_F(WiredCapabilityRoutes, GuiAndCommandNodesAreRefusedByTheirOwnChecks) {
  struct Case {
    std::string workflow;
    std::string capability;
    std::optional<std::string> target;
    std::string code;
  };
  // The GUI node is left without a target and is refused for that. The command node names one, so
  // its refusal is about the missing system policy instead.
  for (const auto& c : std::vector<Case>{
           {"wf_gui", "computer.gui.operate", std::nullopt, "computer_gui_target_required"},
           {"wf_cmd", "computer.command.run_controlled", "local.computer.command.bounded_dev",
            "command_system_policy_required"}}) {
    wf::WorkflowNode node;
    node.id = "act";
    node.capability_id = c.capability;
    node.target_id = c.target;
    store_one_node(c.workflow, node);
    const std::string id = start(c.workflow, "{}");
    auto run = run_json(id);
    // A run that stops for approval is approved and read again, because the JSON fetched before
    // still shows the waiting state.
    if (run.at("run").at("status") == "waiting_approval") {
      auto approved =
          call("workflow_approval_submit",
               fmt::format(R"({{"runId":"{}","nodeId":"act","decision":"approve"}})", id));
      ASSERT_TRUE(approved.ok) << approved.json;
      run = run_json(id);
    }
    // The whole run is searched as text, so the check does not depend on which field holds the
    // code.
    const std::string text = json::write(run);
    EXPECT_EQ(run.at("run").at("status"), "failed") << text;
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    // A capability without a route could end as failed too; this line makes sure that the refusal
    // came from somewhere else.
    EXPECT_EQ(text.find("workflow_capability_route_not_implemented"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace nuvra::wiring
