// `nuvra workflow` as a process over runs the desktop's store wrote: wait exit codes, the
// redacted view, export as a new file only, the cancel gates and listing bounds.
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/claims.h"
#include "domain/workflow/execution_scope.h"
#include "domain/workflow/run_context.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = nuvra::domain::workflow;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

// Runs are written through the workflow store inside the test process, and the `nuvra` child then
// reads the same data directory. What the tests check is therefore what one process sees of
// another's records.
class WorkflowProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base goes first because it prepares the directories. The migrations are registered here
  // because create_run opens the database in this process, not only in the child.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }
  // Stores a run with the single node "a" and brings it to `status`. "queued" leaves it as
  // created; any other status takes it through a claim and a save. A failed assertion in here
  // returns to the test without ending it.
  void create_run(const std::string& id, const std::string& status,
                  std::vector<bj::value> artifacts = {}) {
    wf::WorkflowRunDetail d;
    d.run.id = id;
    d.run.workflow_id = "wf_1";
    d.run.workflow_version = 1;
    d.run.definition_snapshot.id = "wf_1";
    // Node runs are read back through the definition's nodes.
    wf::WorkflowNode definition_node;
    // Has to equal the node_id of the node run below, or that node run would not be found again
    // when the run is read.
    definition_node.id = "a";
    d.run.definition_snapshot.nodes = {definition_node};
    d.run.started_at = nuvra::now_rfc3339();
    // In the local workspace, which a cancel checks the user may enter.
    auto workspace = wf::default_workspace_execution_scope();
    ASSERT_TRUE(workspace) << workspace.error().text();
    d.run.project_id = workspace->project_id;
    wf::WorkflowRunNode n;
    n.run_id = id;
    n.node_id = "a";
    // The node stays "running" whatever status the run itself is given.
    n.status = "running";
    n.artifacts = std::move(artifacts);
    // A marker: the view test searches the complete output for this text to show that it does not
    // leak.
    n.output = bj::object{{"text", "raw output"}};
    d.node_runs = {n};
    wf::initial_workflow_run_state(d.run);
    auto created = wf::create_workflow_run_execution(d);
    ASSERT_TRUE(created) << created.error().text();
    // No worker has claimed the run at this point, which is the state the immediate cancel of a
    // queued run relies on.
    if (status == "queued") return;
    // Then moved on the way a runner would, through the store's own save.
    auto c = nuvra::storage::open_app_database();
    ASSERT_TRUE(c.has_value());
    // One identity serves both the claim and the save, since the save names the worker that holds
    // the run.
    const auto lease = nuvra::domain::execution_ledger::worker_lease_identity();
    // The id restricts the claim to this run. Several tests store more than one, and an earlier
    // one still waiting must not be taken instead.
    auto claimed = nuvra::domain::execution_ledger::claim_next_execution_run(
        *c, lease, nuvra::now_rfc3339(), std::nullopt, id);
    ASSERT_TRUE(claimed && *claimed) << (claimed ? "none claimable" : claimed.error().text());
    // The load and the save share one transaction, so the state_version handed to the save is the
    // one just read.
    auto tx = nuvra::storage::Transaction::immediate(*c);
    ASSERT_TRUE(tx.has_value());
    auto stored = wf::load_workflow_execution_run(*c, id);
    ASSERT_TRUE(stored && *stored);
    // Starts from the stored copy, not from `d`, because the claim has come between the creation
    // and this point.
    wf::WorkflowRunDetail next = (*stored)->detail;
    next.run.status = status;
    // If the stored detail comes back without node runs, the original ones are put in, so the
    // saved run still has its node and artifacts.
    if (next.node_runs.empty()) next.node_runs = d.node_runs;
    // Only an ended run gets a finish time; "running" stays open.
    if (wf::is_terminal_workflow_run_status(status)) next.run.finished_at = nuvra::now_rfc3339();
    // The second marker, which the view of a failed run must not show.
    if (status == "failed") next.run.error = "raw error text";
    auto saved =
        wf::save_workflow_execution(*c, next, (*stored)->state_version, lease.worker_instance_id);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    // The new status is committed before any child process is started to read it.
    ASSERT_TRUE(tx->commit().has_value());
  }
};

TEST_F(WorkflowProcessTest, WaitEndsWithTheExitCodeOfTheStoredState) {
  // A stored status, the exit code the wait must end with, and whether it reports a timeout.
  struct Case {
    std::string status;
    int code;
    bool timed_out;
  };
  // 3 means the run has not ended yet, 0 is for full success alone, and 1 covers the other ends. A
  // partial success is therefore a failure to a calling script.
  const std::vector<Case> cases = {{"running", 3, true},
                                   {"success", 0, false},
                                   {"failed", 1, false},
                                   {"canceled", 1, false},
                                   {"partial_success", 1, false}};
  for (const Case& c : cases) {
    // The status is part of the id, so the five runs live side by side in one store, and
    // "r-running" can be waited for again below.
    create_run("r-" + c.status, c.status);
    // A timeout of 0 makes the answer depend on the state already stored, so the test does not
    // have to wait for the running case.
    auto r = run_nuvra({"workflow", "run", "wait", "r-" + c.status, "--timeout", "0", "--json"});
    EXPECT_EQ(r.exit_code, c.code) << c.status << ": " << r.err;
    const bj::value view = json_of(r.out);
    EXPECT_EQ(view.at("timedOut"), bj::value(c.timed_out)) << c.status;
    EXPECT_EQ(view.at("status"), bj::value(c.status));
  }
  auto text = run_nuvra({"workflow", "run", "wait", "r-running", "--timeout", "1"});
  EXPECT_EQ(text.exit_code, 3);
  // The line breaks on both sides require the sentence to stand on a line of its own.
  EXPECT_NE(text.out.find("\nWait timed out; this run continues independently.\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Next:"), std::string::npos);
  EXPECT_NE(text.out.find("nuvra ui --run-id r-running"), std::string::npos);
  // Run "x" does not exist either, but a missing run gives 1, as the next check shows. Exit code 2
  // therefore means the timeout was rejected before the run was looked up.
  EXPECT_EQ(run_nuvra({"workflow", "run", "wait", "x", "--timeout", "3601"}).exit_code, 2);
  auto missing = run_nuvra({"workflow", "run", "wait", "nope", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  // With --json the error is JSON too, but it is written to standard error.
  EXPECT_EQ(json_of(missing.err).at("error").at("message"), bj::value("workflow run 不存在: nope"));
}

TEST_F(WorkflowProcessTest, TheViewCarriesNoRawTextAndCutsArtifactPaths) {
  // One artifact has a path longer than the limit and an extra key; the other is a plain string
  // instead of an object.
  create_run("r1", "queued",
             {bj::object{{"path", std::string(600, 'p')}, {"other", "x"}}, bj::value("plain")});
  auto r = run_nuvra({"workflow", "run", "get", "r1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Searches the whole output, so the text is caught under whatever key it might appear.
  EXPECT_EQ(r.out.find("raw output"), std::string::npos);
  const bj::value view = json_of(r.out);
  EXPECT_TRUE(view.at("failure").is_null());
  // Fatal, because the first node is indexed next.
  ASSERT_EQ(view.at("nodes").as_array().size(), 1u) << r.out;
  const bj::value& node = view.at("nodes").at(0);
  EXPECT_EQ(node.at("node"), "a");
  ASSERT_EQ(node.at("artifacts").as_array().size(), 2u) << r.out;
  // 600 characters were stored and 512 are shown. The path is plain ASCII, so this does not tell a
  // byte limit from a character limit.
  EXPECT_EQ(node.at("artifacts").at(0).at("path").as_string().size(), 512u);
  EXPECT_FALSE(node.at("artifacts").at(0).as_object().contains("other"));
  // The plain string becomes an empty object. It keeps its place, so the list still has two
  // entries, but its text is not passed on.
  EXPECT_TRUE(node.at("artifacts").at(1).as_object().empty());

  create_run("r2", "failed");
  auto failed = run_nuvra({"workflow", "run", "get", "r2", "--json"});
  ASSERT_EQ(failed.exit_code, 0) << failed.err;
  // The error text is withheld, and the view gives a fixed code in its place.
  EXPECT_EQ(failed.out.find("raw error text"), std::string::npos);
  EXPECT_EQ(json_of(failed.out).at("failure").at("code"), "workflow_run_failed");
  auto text = run_nuvra({"workflow", "run", "get", "r2"});
  EXPECT_NE(text.out.find("nuvra / Workflow Run"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Inspect failed nodes in Desktop Workflow run details / Vizu Razida."),
            std::string::npos);
}

TEST_F(WorkflowProcessTest, ExportMakesANewFileOnlyAndNeverAPartialOne) {
  create_run("r1", "success");
  const fs::path out = temp_path() / "x.json";
  auto first = run_nuvra({"workflow", "run", "export", "r1", "--output", out.string(), "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(json_of(first.out),
            json_of(R"({"output":")" + out.string() + R"(","redacted":true,"schemaVersion":1})"));
  std::ifstream in(out);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(json_of(written).at("runId"), "r1");
  // The file ends with its JSON, without a closing line break.
  EXPECT_NE(written.back(), '\n');
  // The same command once more. It has to fail because the file is there, and the comparison below
  // shows that the first export was left byte for byte as it was.
  auto second = run_nuvra({"workflow", "run", "export", "r1", "--output", out.string(), "--json"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("File exists"), std::string::npos) << second.err;
  std::ifstream again(out);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), written);
  // Nothing else is left beside it.
  std::size_t entries = 0;
  // Counts every name that contains "x.json", so a temporary such as "x.json.tmp" would be counted
  // as well. The comparison adds 0 or 1 for each entry.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_path())) {
    entries += e.path().filename().string().find("x.json") != std::string::npos;
  }
  EXPECT_EQ(entries, 1u);
  // A missing parent folder is an error and is not created on the way.
  auto no_folder = run_nuvra(
      {"workflow", "run", "export", "r1", "--output", (temp_path() / "no" / "x.json").string()});
  EXPECT_EQ(no_folder.exit_code, 1);
  EXPECT_FALSE(fs::exists(temp_path() / "no"));
}

TEST_F(WorkflowProcessTest, CancelChecksTheRunThenTheGates) {
  create_run("r1", "running");
  // There is no --confirm here either, yet the answer is not `confirm_required`: the run is looked
  // up before the confirmation is asked for.
  auto missing = run_nuvra({"workflow", "run", "cancel", "nope", "--json"});
  EXPECT_EQ(json_of(missing.err).at("error").at("code"), "command_failed");
  auto unconfirmed = run_nuvra({"workflow", "run", "cancel", "r1", "--json"});
  EXPECT_EQ(json_of(unconfirmed.err).at("error").at("code"), "confirm_required");
  // Both flags are given, and --dry-run wins. The get that follows shows the run still "running".
  auto preview = run_nuvra({"workflow", "run", "cancel", "r1", "--dry-run", "--confirm", "--json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(json_of(preview.out),
            json_of(R"({"dryRun":true,"runId":"r1","schemaVersion":1,"terminal":false})"));
  auto get = run_nuvra({"workflow", "run", "get", "r1", "--json"});
  EXPECT_EQ(json_of(get.out).at("status"), "running");
  // For a run held by a worker only the acceptance of the request is checked, not that the run has
  // ended.
  auto cancel = run_nuvra({"workflow", "run", "cancel", "r1", "--confirm", "--json"});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(json_of(cancel.out).at("accepted"), bj::value(true));

  // A queued run is canceled at once, and its end is remembered as the desktop's would be.
  create_run("r2", "queued");
  // No worker holds this run, so the very next get already has to report it as canceled.
  auto ended = run_nuvra({"workflow", "run", "cancel", "r2", "--confirm", "--json"});
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(json_of(run_nuvra({"workflow", "run", "get", "r2", "--json"}).out).at("status"),
            "canceled");
  std::ifstream records(data_dir() / "state" / "context-memory" / "records.json");
  const std::string memory((std::istreambuf_iterator<char>(records)), {});
  // The quotes are part of the search, so the whole id has to match; "ctxmem-run-r21" would not
  // do.
  EXPECT_NE(memory.find("\"ctxmem-run-r2\""), std::string::npos) << memory;
}

TEST_F(WorkflowProcessTest, RunListingBounds) {
  // Nine runs, so that a limit of 7 cuts the list and one of 500 does not.
  for (int i = 0; i < 9; ++i) create_run("r" + std::to_string(i), "success");
  // Extra arguments for the listing and the number of runs it must return.
  struct Case {
    std::vector<std::string> args;
    std::size_t count;
  };
  // A limit of 0 is raised to 1 instead of giving an empty list or an error. 500 is accepted and
  // returns all nine, and so does the default, which is thus at least 9.
  for (const Case& c : std::vector<Case>{
           {{"--limit", "0"}, 1}, {{"--page-size", "7"}, 7}, {{"--limit", "500"}, 9}, {{}, 9}}) {
    std::vector<std::string> args = {"workflow", "runs", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_nuvra(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json_of(r.out).as_array().size(), c.count);
  }
  auto list = run_nuvra({"workflows", "list", "--json"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  auto none = run_nuvra({"workflow", "get", "nope", "--json"});
  EXPECT_EQ(json_of(none.err).at("error").at("message"), bj::value("workflow 不存在: nope"));
}

// A legacy runs file is imported by whichever query of runs comes first, the terminal home and
// the run list included; and a data directory nothing has written to yet is an empty workspace.
TEST_F(WorkflowProcessTest, EveryRunQueryImportsTheLegacyFileAndAFreshDirectoryIsEmpty) {
  // Has to come before anything is written, since it is about a directory that holds no data yet.
  auto fresh = run_nuvra({"--json", "ui", "--once"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
  const bj::value empty = json_of(fresh.out);
  // Reading an empty workspace is not an error, and the lists are present as empty arrays.
  EXPECT_EQ(empty.at("errors"), bj::array()) << fresh.out;
  EXPECT_EQ(empty.at("projects"), bj::array());
  EXPECT_EQ(empty.at("tasks"), bj::array());
  EXPECT_EQ(empty.at("deliveries"), bj::array());

  // Writes a legacy file that holds one run under the given id. It replaces the whole file, so the
  // second call does not carry the first run along.
  const auto write_legacy = [](const std::string& id) {
    wf::WorkflowDefinition definition;
    definition.id = "wf_old";
    definition.name = "old";
    definition.version = 1;
    wf::WorkflowNode node;
    node.id = "a";
    node.type = "design";
    definition.nodes = {node};
    wf::WorkflowRunsFile file;
    file.version = 1;
    file.runs = {
        wf::new_workflow_run_detail(definition, bj::object(), id, std::nullopt, std::nullopt)};
    nuvra::testing::write_file(nuvra::storage_plane::workflows_data_dir() / "runs.json",
                               nuvra::to_json_text(file));
  };
  write_legacy("run-legacy-ui");
  // Asks for the details of the legacy run in the same call that has to import it, so the import
  // must come before the lookup.
  auto ui = run_nuvra({"--json", "ui", "--once", "--run-id", "run-legacy-ui"});
  EXPECT_EQ(ui.exit_code, 0) << ui.out << ui.err;
  const bj::value snapshot = json_of(ui.out);
  EXPECT_EQ(snapshot.at("errors"), bj::array()) << ui.out;
  EXPECT_EQ(snapshot.at("detail").at("runId"), "run-legacy-ui") << ui.out;
  // The imported run also appears in the task list, and only once.
  ASSERT_EQ(snapshot.at("tasks").as_array().size(), 1u) << ui.out;

  // A new legacy file after the first import, this time with the run list as the first query to
  // meet it.
  write_legacy("run-legacy-list");
  auto list = run_nuvra({"workflow", "runs", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::set<std::string> ids;
  const bj::value listed = json_of(list.out);
  for (const bj::value& r : listed.as_array()) ids.emplace(r.at("id").as_string());
  // The first run is not in the second file, so finding both shows that an import adds to the
  // store and does not replace it.
  EXPECT_EQ(ids, (std::set<std::string>{"run-legacy-ui", "run-legacy-list"})) << list.out;
  // The file is gone once its runs are in the store.
  EXPECT_FALSE(fs::exists(nuvra::storage_plane::workflows_data_dir() / "runs.json"));
}

}  // namespace
