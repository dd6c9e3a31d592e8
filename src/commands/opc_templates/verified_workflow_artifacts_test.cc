// Registered artifacts of a finished run: only declared contracts, only nodes that produce them,
// a data transform only when its file is what its own input yields again.
#include "commands/opc_templates/verified_workflow_artifacts.h"

#include <fstream>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_validation_services.h"
#include "domain/workflow_capabilities/local_transforms.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = domain::workflow;
namespace caps = domain::workflow_capabilities;

// Serves both as the contract id and as the schema version of the transform's own specification.
constexpr std::string_view kTransform = "nuvra.data_transform.v1";

class VerifiedArtifactsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Starts from the program's services so that the members not replaced below, the local
    // capability and the file reader, are the real ones.
    services_ = program_verified_artifact_services();
    // Only a pointer is stored, so the fixture's member has to live as long as services_ is used.
    services_.node_services = &node_services_;
    // No engine runs in this test: the run's input as the engine would render it.
    services_.recompute_node_input = [this](const wf::WorkflowNode&, const wf::WorkflowRunDetail&)
        -> Result<bj::value> { return recomputed_; };
    // The verdict is carried by the artifact itself, which lets one node run hold a proven and an
    // unproven artifact side by side.
    services_.verify_agent_step_artifact = [](std::string_view, std::string_view,
                                              const bj::value& artifact,
                                              std::string_view) -> Result<bool> {
      const bj::value* ok = artifact.as_object().if_contains("testAgentProof");
      return ok && ok->is_bool() && ok->as_bool();
    };
    // Returns an error rather than false, to cover a check that cannot be made; a later test swaps
    // in one that accepts.
    services_.verify_personal_brief_artifact = [](const wf::WorkflowRunDetail&, std::string_view,
                                                  const bj::value&) -> Result<bool> {
      return fail("brief store unavailable");
    };
  }

  static wf::WorkflowNode node(std::string id, std::string capability, bj::object metadata) {
    wf::WorkflowNode n;
    n.id = std::move(id);
    n.type = "capability";
    n.name = n.id;
    n.capability_id = std::move(capability);
    n.metadata = std::move(metadata);
    return n;
  }
  // Names its contract in the metadata and has no upstream node by itself, which is what the
  // recomputation path asks for.
  static wf::WorkflowNode transform_node(std::string id) {
    return node(std::move(id), "data.transform",
                bj::object{{"artifactContractId", kTransform},
                           {"transform", bj::object{{"schemaVersion", kTransform},
                                                    {"operation", "sort"},
                                                    {"key", "n"}}}});
  }

  // A finished run of the given nodes whose transform node "t" wrote its artifact as the
  // dispatcher does; its one node run holds `extra` artifacts after that one.
  wf::WorkflowRunDetail run(std::vector<wf::WorkflowNode> nodes,
                            std::vector<wf::WorkflowEdge> edges = {}) {
    wf::WorkflowRunDetail detail;
    detail.run.id = "wfr-1";
    detail.run.definition_snapshot.nodes = std::move(nodes);
    detail.run.definition_snapshot.edges = std::move(edges);
    // The transform node has to be first in `nodes`, since front() decides which node is run and
    // writes the file.
    const wf::WorkflowNode& t = detail.run.definition_snapshot.nodes.front();
    // The same service the verifier calls later produces the output, so an untouched file matches
    // its recomputation.
    auto output = services_.run_local_capability(t, "data.transform", recomputed_);
    EXPECT_TRUE(output) << output.error().text();
    auto artifact = caps::write_transform_artifact(t, "wfr-1", *output);
    EXPECT_TRUE(artifact);
    wf::WorkflowRunNode ran;
    ran.run_id = "wfr-1";
    ran.node_id = t.id;
    // Equal to what the replaced recompute_node_input returns, so the input comparison passes
    // until a test changes one side.
    ran.input_resolved = recomputed_;
    ran.artifacts.push_back(*artifact);
    detail.node_runs.push_back(std::move(ran));
    return detail;
  }
  static fs::path path_of(const bj::value& artifact) {
    return fs::path(std::string(artifact.at("localPath").as_string()));
  }

  using Found = std::vector<std::pair<std::string, fs::path>>;
  // Passes services_ explicitly; the default argument would bring back the program's own services
  // and need an installed engine.
  Found collect(const wf::WorkflowRunDetail& d) {
    return collect_verified_workflow_artifacts(d, services_);
  }

  caps::CapabilityValidationServices node_services_{wf::unwired_validation_services()};
  VerifiedArtifactServices services_;
  // Read through `this` at call time by the lambda in SetUp. The items stand as 2 then 1, giving
  // the sort on "n" two different keys to order.
  bj::value recomputed_ =
      bj::object{{"items", bj::array{bj::object{{"n", 2}}, bj::object{{"n", 1}}}}};
};

TEST_F(VerifiedArtifactsTest, ADataTransformIsVerifiedByRecomputingItsFile) {
  const wf::WorkflowRunDetail detail = run({transform_node("t")});
  const fs::path file = path_of(detail.node_runs[0].artifacts[0]);
  EXPECT_EQ(collect(detail), (Found{{std::string(kTransform), fs::canonical(file)}}));

  // The same artifact under "contractId" alone is checked under that name.
  wf::WorkflowRunDetail renamed = detail;
  bj::object& a = renamed.node_runs[0].artifacts[0].as_object();
  a.erase("artifactContractId");
  // The padding shows that the name is trimmed before it is looked up among the declared
  // contracts; without trimming, the set lookup would miss.
  a["contractId"] = std::string(" ") + std::string(kTransform) + " ";
  EXPECT_EQ(collect(renamed), (Found{{std::string(kTransform), fs::canonical(file)}}));
}

// What the run claims is not enough: every change below leaves the artifact out.
TEST_F(VerifiedArtifactsTest, AnArtifactThatDoesNotCheckOutIsLeftOut) {
  // One way of spoiling a run that is otherwise accepted; the name is printed when the case fails.
  struct Case {
    const char* name;
    std::function<void(wf::WorkflowRunDetail&)> change;
  };
  const std::vector<Case> cases = {
      {"its contract is declared by no node",
       [](wf::WorkflowRunDetail& d) {
         // Stopped by the lookup in the declared set, before a check is chosen.
         d.node_runs[0].artifacts[0].as_object()["artifactContractId"] = "other.v1";
       }},
      {"the node has an upstream node",
       [](wf::WorkflowRunDetail& d) {
         // "up" declares the same contract and has no upstream node itself, so the contract stays
         // in the declared set. The refusal has to come from the upstream test for "t" in
         // verify_artifact.
         d.run.definition_snapshot.nodes.push_back(transform_node("up"));
         d.run.definition_snapshot.edges.push_back(wf::WorkflowEdge{"e1", "up", "t", {}, {}});
       }},
      {"the file was edited after the run",
       [](wf::WorkflowRunDetail& d) {
         // Still valid JSON, so parsing succeeds and the comparison with the recomputed output is
         // what refuses it.
         std::ofstream(path_of(d.node_runs[0].artifacts[0]), std::ios::trunc) << "{\"edited\":1}";
       }},
      {"the stored input is not what the run's input renders",
       [](wf::WorkflowRunDetail& d) {
         // The file is untouched here; the mismatch is found between recorded and rendered input
         // before the file is read.
         d.node_runs[0].input_resolved = bj::object{{"items", bj::array{}}};
       }},
      {"the file is gone",
       [](wf::WorkflowRunDetail& d) { fs::remove(path_of(d.node_runs[0].artifacts[0])); }},
      {"the artifact names another node",
       [](wf::WorkflowRunDetail& d) {
         // Only the provenance changes. The node run still belongs to "t", so the label check sees
         // "x" against "t".
         d.node_runs[0].artifacts[0].as_object()["provenance"].as_object()["nodeId"] = "x";
       }},
      {"another artifact schema",
       [](wf::WorkflowRunDetail& d) {
         d.node_runs[0].artifacts[0].as_object()["schemaVersion"] =
             "nuvra.code_transform_artifact.v1";
       }},
      {"a file outside the run's artifact folder",
       [this](wf::WorkflowRunDetail& d) {
         // The copy has the same content as the original, so its location is the sole difference.
         // Both path keys are changed, because "localPath" is read first and "absolutePath" next.
         const fs::path copy = temp_path() / "copy.txt";
         fs::copy_file(path_of(d.node_runs[0].artifacts[0]), copy);
         bj::object& a = d.node_runs[0].artifacts[0].as_object();
         a["localPath"] = copy.string();
         a["absolutePath"] = copy.string();
       }},
      {"the node run names a node the definition lacks",
       [](wf::WorkflowRunDetail& d) { d.node_runs[0].node_id = "gone"; }},
  };
  for (const Case& c : cases) {
    // A fresh run per case writes the artifact again, so the case that edits the file and the one
    // that removes it do not affect those after them.
    wf::WorkflowRunDetail detail = run({transform_node("t")});
    // Proves the run is accepted before the change; otherwise an empty result could have some
    // other cause and the case would show nothing.
    ASSERT_EQ(collect(detail).size(), 1u) << c.name;
    c.change(detail);
    EXPECT_EQ(collect(detail), Found{}) << c.name;
  }
}

// An agent step is taken on its own proof; a node that does not produce the contract, or a
// check that cannot be made, gives nothing.
TEST_F(VerifiedArtifactsTest, AgentStepsAndBriefsGoThroughTheirOwnChecks) {
  // The transform node is listed first because run() executes the front node. The agent node names
  // "c.v1" in both metadata forms, which must not give a double result.
  wf::WorkflowRunDetail detail = run(
      {transform_node("t"),
       node("agent", "agent.task.run", bj::object{{"artifactContractIds", bj::array{"c.v1"}},
                                                  {"artifactContractId", "c.v1"}}),
       node("brief", "chat.generate",
            bj::object{{"artifactContractId", "personal_morning_brief"},
                       {"personalBrief",
                        bj::object{{"goal", "gmail_morning_brief"}, {"schemaVersion", 1}}}})});
  // Lies outside the run's artifact folder on purpose: the canonical reader serves just the
  // transform check, so agent and brief files need only exist.
  const fs::path proof = temp_path() / "report.md";
  std::ofstream(proof) << "# Report";
  auto artifact = [&](std::string contract, bool proven) {
    return bj::value(bj::object{{"artifactContractId", contract},
                                {"localPath", proof.string()},
                                {"testAgentProof", proven}});
  };
  wf::WorkflowRunNode agent;
  agent.node_id = "agent";
  // One refused by its proof, one accepted and one with an undeclared contract, so exactly one
  // entry is expected from three.
  agent.artifacts = {artifact("c.v1", false), artifact("c.v1", true), artifact("other", true)};
  wf::WorkflowRunNode brief;
  brief.node_id = "brief";
  brief.artifacts = {artifact("personal_morning_brief", true)};
  detail.node_runs.push_back(agent);
  detail.node_runs.push_back(brief);
  const fs::path transform = fs::canonical(path_of(detail.node_runs[0].artifacts[0]));
  // Results follow the order of the node runs: the transform first, then the agent's file. The
  // brief is absent because its check returns an error, which does not disturb the others.
  EXPECT_EQ(collect(detail), (Found{{std::string(kTransform), transform},
                                    {"c.v1", fs::canonical(proof)}}));

  // The agent's artifact reported by the brief node is not the brief node's to prove.
  detail.node_runs[2].artifacts = {artifact("c.v1", true)};
  // With the brief check now accepting everything, the missing entry can only be due to the brief
  // node not producing "c.v1".
  services_.verify_personal_brief_artifact = [](const wf::WorkflowRunDetail&, std::string_view,
                                                const bj::value&) -> Result<bool> { return true; };
  EXPECT_EQ(collect(detail), (Found{{std::string(kTransform), transform},
                                    {"c.v1", fs::canonical(proof)}}));
  // The false agent proof has no effect here: a brief contract goes to the brief check, which
  // accepts.
  detail.node_runs[2].artifacts = {artifact("personal_morning_brief", false)};
  // The brief's node run was added last, so its artifact is the last result.
  EXPECT_EQ(collect(detail).back(), (std::pair<std::string, fs::path>{
                                        "personal_morning_brief", fs::canonical(proof)}));
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
