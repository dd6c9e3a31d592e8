#include "commands/opc_templates/agent_step_artifact_check.h"

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_test_fixture.h"
#include "testing/files.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class AgentStepArtifactTest : public domain::company::CompanyStoreTest {
 protected:
  void step(std::string_view id, int attempt, std::string_view status, std::string_view chat,
            std::string_view result, std::string_view created) {
    exec(fmt::format(
        "INSERT INTO workflow_agent_steps (id, workflow_run_id, node_id, attempt, "
        "idempotency_key, project_id, project_name, session_id, session_title, request_text, "
        "status, chat_run_id, result_text, created_at, updated_at) VALUES ('{0}', 'run-1', "
        "'draft', {1}, '{0}', 'p', 'P', 's', 'S', 'r', '{2}', '{3}', '{4}', '{5}', '{5}')",
        id, attempt, status, chat, result, created));
  }
  bj::object document(const fs::path& file, std::string_view id = "art-1") const {
    return bj::object{{"schemaVersion", kAgentStepArtifactSchema},
                      {"id", id},
                      {"artifactContractId", "brief"},
                      {"provenance", bj::object{{"nodeId", "draft"}, {"workflowRunId", "run-1"}}},
                      {"sourceChatRunId", "chat-2"},
                      {"localPath", file.string()}};
  }
  std::string verdict(const bj::value& doc) {
    auto verified = verify_agent_step_artifact("run-1", "draft", doc, "brief");
    if (!verified) return "error: " + verified.error().text();
    return *verified ? "true" : "false";
  }
};

TEST_F(AgentStepArtifactTest, OnlyTheLatestCompletedStepsOutputPasses) {
  const fs::path file = temp_path() / "brief.md";
  testing::write_file(file, "The brief");
  // No completed step yet.
  step("s-1", 1, "completed", "chat-1", "old", "2026-01-01T00:00:00Z");
  EXPECT_EQ(verdict(document(file)), "false");
  step("s-2", 2, "completed", "chat-2", "The brief", "2026-01-01T00:01:00Z");
  step("s-3", 3, "failed", "chat-3", "", "2026-01-01T00:02:00Z");
  EXPECT_EQ(verdict(document(file)), "true");

  const fs::path empty = temp_path() / "empty.md";
  testing::write_file(empty, "");
  fs::create_directories(temp_path() / "folder");
  using Change = std::function<void(bj::object&)>;
  const struct {
    const char* name;
    Change change;
    const char* expected;
  } cases[] = {
      {"other schema", [](bj::object& d) { d["schemaVersion"] = "nuvra.agent_step_artifact.v2"; },
       "false"},
      {"empty document", [](bj::object& d) { d = bj::object{}; }, "false"},
      {"other contract", [](bj::object& d) { d["artifactContractId"] = "summary"; }, "false"},
      {"other node", [](bj::object& d) { d["provenance"].as_object()["nodeId"] = "review"; },
       "false"},
      {"run as number", [](bj::object& d) { d["provenance"].as_object()["workflowRunId"] = 1; },
       "false"},
      {"older attempt's chat", [](bj::object& d) { d["sourceChatRunId"] = "chat-1"; }, "false"},
      {"no path", [](bj::object& d) { d["localPath"] = ""; }, "false"},
      {"missing file", [&](bj::object& d) { d["localPath"] = (temp_path() / "none").string(); },
       "false"},
      {"zero bytes", [&](bj::object& d) { d["localPath"] = empty.string(); }, "false"},
      {"a folder", [&](bj::object& d) { d["localPath"] = (temp_path() / "folder").string(); },
       "false"},
      {"no id", [](bj::object& d) { d.erase("id"); }, "true"},
      {"result artifact", [](bj::object& d) { d["id"] = "run-1:brief"; }, "true"},
      {"answer artifact the step writes", [](bj::object& d) { d["id"] = "draft:brief"; }, "true"},
  };
  for (const auto& c : cases) {
    bj::object doc = document(file);
    c.change(doc);
    EXPECT_EQ(verdict(doc), c.expected) << c.name;
  }
  // The result artifact must hold exactly the step's result text; any other id need not.
  testing::write_file(file, "The brief, edited");
  EXPECT_EQ(verdict(document(file, "run-1:brief")), "false");
  // The answer artifact the step itself writes for the contract is named by the node.
  EXPECT_EQ(verdict(document(file, "draft:brief")), "false");
  EXPECT_EQ(verdict(document(file, "review:brief")), "true");
  EXPECT_EQ(verdict(document(file, "art-1")), "true");
  testing::write_file(file, "\xff\xfe");
  EXPECT_TRUE(verdict(document(file, "run-1:brief")).starts_with("error: ")) << verdict(document(file, "run-1:brief"));
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
