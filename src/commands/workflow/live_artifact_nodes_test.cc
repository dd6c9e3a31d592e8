// The live-artifact node steps over a real store in a data directory of the test's own: the
// setting lookup and approval rules, creation defaults, an update with its snapshot and write
// intent, and refreshes that succeed, block, or meet a lock another refresh holds.
#include "commands/workflow/live_artifact_nodes.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace la = domain::live_artifacts;
namespace wf = domain::workflow;

// Dereferences the parse result unchecked, so the text has to be valid JSON; the tests pass it
// only literals written in this file.
bj::value la_json(std::string_view text) { return *nuvra::json::parse(text); }

// Gives each test a fresh store and one node, n1 in run-1, which starts as a create node. A test
// that needs another kind changes node_.type itself, and has to change it back before creating
// again.
class LiveArtifactNodes : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Clears whatever is registered before registering the full set, and TearDown clears it again,
    // so no test depends on what an earlier one left behind. The base SetUp runs first.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    node_.id = "n1";
    node_.name = "Board";
    node_.type = "liveArtifactCreate";
    run_.id = "run-1";
    run_.workflow_id = "wf-1";
    run_.workflow_version = 3;
    run_.input = la_json(R"({"q":1})");
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // The returned call holds references to the fixture's members, not copies. Storing the input in
  // input_ keeps a temporary JSON value alive for as long as the fixture, but the next use of
  // call() overwrites it, so an earlier call object would then see the new input.
  LiveArtifactNodeCall call(const bj::value& input, std::uint32_t attempt = 1) {
    input_ = input;
    return {node_, run_, approvals_, input_, attempt};
  }

  wf::WorkflowNode node_;
  wf::WorkflowRun run_;
  std::vector<wf::WorkflowApprovalRecord> approvals_;
  bj::value input_;
};

// An id inside a liveArtifact or artifactRef object is looked for in the input and the metadata
// before a plain artifactId is considered. Within either lookup the first key present decides,
// even when its value is unusable.
TEST_F(LiveArtifactNodes, SettingLookupAndArtifactId) {
  // In the first case the blank input id hides a1 and the result is empty. In the second the same
  // blank loses to a2, because the metadata's reference object is tried first. A liveArtifact that
  // is no object ("x") is passed over for a3, and " a4 " comes back trimmed. The number 7 under
  // artifactId ends the search, so artifact_id "a1" beside it is not used. An array input has no
  // keys, which leaves a6 from the metadata.
  struct Case {
    std::string input, metadata;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"artifactId":"  "})", R"({"artifactId":"a1"})", std::nullopt},
      {R"({"artifactId":"  "})", R"({"artifactRef":{"artifactId":"a2"}})", "a2"},
      {R"({"liveArtifact":"x","artifactId":"a3"})", "null", "a3"},
      {R"({"liveArtifact":{"artifact_id":" a4 "},"artifactId":"no"})", "null", "a4"},
      {R"({"artifactRef":{"artifactId":7,"artifact_id":"a1"}})", "null", std::nullopt},
      {R"({"other":1})", R"({"liveArtifact":{"artifactId":"a5"},"artifactId":"no"})", "a5"},
      {"[1]", R"({"artifact_id":"a6"})", "a6"},
  };
  for (const Case& c : cases) {
    node_.metadata = la_json(c.metadata);
    EXPECT_EQ(resolve_node_artifact_id(node_, la_json(c.input)), c.id)
        << c.input << " " << c.metadata;
  }
  // A present null stops the search.
  node_.metadata = la_json(R"({"data":[1]})");
  // The optional holds a JSON null, which differs from an empty optional. Had the search moved on,
  // the metadata's [1] would have come back.
  EXPECT_TRUE(
      find_live_artifact_node_value(node_, la_json(R"({"data":null})"), {"data"})->is_null());
}

TEST_F(LiveArtifactNodes, ApprovalNewestRecordDecides) {
  auto record = [&](std::string decision, std::string at) {
    wf::WorkflowApprovalRecord r;
    r.run_id = run_.id;
    r.node_id = node_.id;
    r.decision = std::move(decision);
    r.operator_name = "ops";
    r.created_at = std::move(at);
    return r;
  };
  // The later rejection withdraws the earlier approval, so nothing is projected.
  approvals_ = {record("approve", "t1"), record("reject", "t2")};
  EXPECT_FALSE(project_node_approval(call(bj::object())));
  // The reverse order approves, and the decision matches in capitals too. The approval id joins
  // run, node and the record's time, here run-1, n1 and t2.
  approvals_ = {record("reject", "t1"), record("APPROVE", "t2")};
  EXPECT_EQ(nuvra::json::write(*project_node_approval(call(bj::object()))),
            R"({"approvalId":"workflow:run-1:n1:t2","approvedAt":"t2","nodeId":"n1",)"
            R"("operator":"ops","status":"approved","workflowRunId":"run-1"})");
}

TEST_F(LiveArtifactNodes, CreateDefaultsAndRefusals) {
  // An array input supplies no settings, so everything is defaulted: a generated id, the node's
  // name as title, and an empty key list in the summary. The attempt number 2 is carried into the
  // provenance.
  auto made = create_live_artifact_from_node(call(la_json("[1]"), 2));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->logs, std::vector<std::string>{"live artifact created"});
  // This and the provenance below are references into the result, so made has to outlive them.
  const bj::value& ref = made->output.at("artifactRef");
  const std::string id(ref.at("artifactId").as_string());
  EXPECT_TRUE(id.starts_with("live-")) << id;
  EXPECT_EQ(ref.at("uri").as_string(), "nuvra-live-artifact://" + id);
  EXPECT_EQ(ref.at("workspaceId"), "local");
  EXPECT_EQ(ref.at("title"), "Board");
  EXPECT_EQ(made->output.at("status"), "success");
  const bj::value& provenance = made->artifacts.at(0).at("provenance");
  EXPECT_EQ(nuvra::json::write(provenance.at("inputSummary")), R"({"keys":[]})");
  EXPECT_EQ(provenance.at("workflowVersion"), 3);
  EXPECT_EQ(provenance.at("attempt"), 2);
  auto record = la::load_live_artifact_record(id);
  // The first test is for a failed load, the second for a record that was not found.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->kind, "live_dashboard");
  // The store's summary keeps the actions, not the sources.
  EXPECT_TRUE(read_live_artifact_manifest_pointer(**record, "/actions"));
  // Code that needs the sources therefore has to read the manifest file through
  // live_artifact_manifest_pointer.
  EXPECT_FALSE(read_live_artifact_manifest_pointer(**record, "/sources"));

  // A fixed id: the second attempt meets the first one's artifact.
  const bj::value fixed = la_json(R"({"artifactId":"fixed-1","data":[1,2],"b":0,"a":0})");
  auto first = create_live_artifact_from_node(call(fixed));
  ASSERT_TRUE(first) << first.error().message;
  // The summary records the input's key names in sorted order and none of the values: b, a, data
  // and artifactId become a, artifactId, b, data.
  EXPECT_EQ(nuvra::json::write(first->artifacts[0].at("provenance").at("inputSummary")),
            R"({"keys":["a","artifactId","b","data"]})");
  // A retry with a fixed id neither overwrites the artifact nor counts as success, so a node that
  // already created it fails on its next attempt.
  auto second = create_live_artifact_from_node(call(fixed, 2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "live_artifact_create_failed");
  EXPECT_NE(second.error().message.find("already exists"), std::string::npos)
      << second.error().message;

  // With neither a title setting nor a node name there is nothing to fall back on, and creation is
  // refused.
  node_.name = "";
  auto untitled = create_live_artifact_from_node(call(bj::object()));
  ASSERT_FALSE(untitled);
  EXPECT_EQ(untitled.error().code, "live_artifact_create_failed");
}

TEST_F(LiveArtifactNodes, UpdateSnapshotsThenWrites) {
  // The artifact is stored with updates disallowed, yet the updates below go through: the node
  // step is not stopped by that flag.
  auto made = create_live_artifact_from_node(
      call(la_json(R"({"artifactId":"u1","actions":{"update":{"allowed":false}}})")));
  ASSERT_TRUE(made) << made.error().message;
  node_.type = "liveArtifactUpdate";

  auto missing = update_live_artifact_from_node(call(bj::object()));
  EXPECT_EQ(missing.error().code, "live_artifact_id_required");
  EXPECT_EQ(missing.error().message, "live artifact update node n1 缺少 artifactId");
  auto unknown = update_live_artifact_from_node(call(la_json(R"({"artifactId":"nope"})")));
  EXPECT_EQ(unknown.error().code, "live_artifact_not_found");
  EXPECT_EQ(unknown.error().message, "live artifact 不存在: nope");

  // The blank reason is skipped and purpose supplies "sync". With no approval records the intent
  // carries a null approval and stays unconfirmed.
  auto updated = update_live_artifact_from_node(
      call(la_json(R"({"artifactId":"u1","writeIntent":{"reason":" "},"purpose":"sync"})")));
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->logs, std::vector<std::string>{"live artifact updated"});
  const bj::value& intent = updated->output.at("writeIntent");
  EXPECT_EQ(nuvra::json::write(intent),
            R"({"approval":null,"confirmationId":"workflow:run-1:n1","confirmed":false,)"
            R"("reason":"sync","riskAccepted":false,"source":"workflow-live-artifact-node"})");
  // One version id appears in versionRef, in artifactRef and in the store's list. It names the
  // snapshot taken before the write, which is the state to go back to.
  const std::string version(updated->output.at("versionRef").at("versionId").as_string());
  EXPECT_EQ(updated->output.at("artifactRef").at("versionId").as_string(), version);
  EXPECT_EQ(updated->output.at("artifactRef").at("status"), "ready");
  auto versions = la::list_live_artifact_versions("u1");
  ASSERT_TRUE(versions);
  // Exactly one entry shows that creation itself adds no version; the assertion also guards the
  // indexing below.
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].label, "Before workflow update n1");
  EXPECT_EQ((*versions)[0].version_id, version);
  auto record = la::load_live_artifact_record("u1");
  EXPECT_EQ((*record)->title, "Board");  // no title given: kept
  auto actions = read_live_artifact_manifest_pointer(**record, "/actions/update");
  // Checked only when the record's summary holds the update action. Creation gave allowed alone,
  // so requiresApproval has been filled in as false.
  if (actions) {
    EXPECT_EQ(actions->at("allowed"), false);
    EXPECT_EQ(actions->at("requiresApproval"), false);
  }

  // An actions setting that is not an object does not fail the update. With neither reason nor
  // purpose, the reason is a sentence built from the node and run ids.
  auto defaulted =
      update_live_artifact_from_node(call(la_json(R"({"artifactId":"u1","actions":"x"})")));
  ASSERT_TRUE(defaulted) << defaulted.error().message;
  EXPECT_EQ(defaulted->output.at("writeIntent").at("reason"),
            "Update Live Artifact from workflow node n1 in run run-1.");
}

TEST_F(LiveArtifactNodes, RefreshSucceedsBlocksAndMeetsAHeldLock) {
  ASSERT_TRUE(create_live_artifact_from_node(call(
      la_json(R"({"artifactId":"r1","sources":[{"type":"manual_input","dataJson":{"v":1}}]})"))));
  node_.type = "liveArtifactRefresh";

  const bj::value manual =
      la_json(R"({"artifactId":"r1","sources":[{"type":"manual_input","dataJson":{"v":1}}]})");
  auto done = run_live_artifact_node(call(manual));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->output.at("status"), "success");
  EXPECT_EQ(done->output.at("refresh").at("refreshStatus"), "succeeded");
  EXPECT_EQ(done->logs, std::vector<std::string>{"live artifact refresh success"});

  // One source that cannot run blocks the whole refresh, although the manual one beside it could.
  // Blocked is still a step result, not an error, and its errors appear in both the output and the
  // artifact's provenance.
  auto blocked = run_live_artifact_node(call(la_json(R"({"artifactId":"r1","sources":[
      {"type":"manual_input","dataJson":{"v":2}},{"type":"connection_route"}]})")));
  ASSERT_TRUE(blocked) << blocked.error().message;
  EXPECT_EQ(blocked->output.at("status"), "blocked");
  EXPECT_EQ(blocked->output.at("refresh").at("refreshStatus"), "blocked");
  EXPECT_FALSE(blocked->output.at("refresh").at("errors").as_array().empty());
  EXPECT_EQ(blocked->logs, std::vector<std::string>{"live artifact refresh blocked"});
  EXPECT_FALSE(blocked->artifacts[0].at("provenance").at("errors").as_array().empty());

  // The empty list is a present setting, so it ends the lookup and r1's own manifest sources are
  // not used instead.
  auto none = run_live_artifact_node(call(la_json(R"({"artifactId":"r1","sources":[]})")));
  EXPECT_EQ(none.error().code, "live_artifact_sources_required");
  EXPECT_EQ(none.error().message, "live artifact r1 没有可刷新的 sources");
  auto missing = run_live_artifact_node(call(bj::object()));
  EXPECT_EQ(missing.error().message, "live artifact refresh node n1 缺少 artifactId");

  // Another refresh holds the lock: this one cannot begin; once it is given back, it can.
  auto held = la::prepare_live_artifact_refresh_dirs("r1");
  // Taking the lock here also shows that the successful and the blocked refresh above both gave
  // theirs back.
  ASSERT_TRUE(held && *held) << (held ? "" : held.error().text());
  auto refused = run_live_artifact_node(call(manual));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "live_artifact_refresh_begin_failed");
  la::LiveArtifactCancelRefreshInput cancel;
  cancel.artifact_id = "r1";
  // The cancel names the refresh that holds the lock as well as the artifact.
  cancel.refresh_id = (*held)->refresh_id;
  ASSERT_TRUE(la::cancel_live_artifact_refresh(cancel));
  // The input is the one refused above, so only the released lock explains the different outcome.
  EXPECT_TRUE(run_live_artifact_node(call(manual)));
  // Without a sources setting the manifest's own sources are refreshed; an artifact whose
  // manifest has none has nothing to refresh.
  auto again = run_live_artifact_node(call(la_json(R"({"artifactId":"r1"})")));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->output.at("status"), "success");
  node_.type = "liveArtifactCreate";
  ASSERT_TRUE(create_live_artifact_from_node(call(la_json(R"({"artifactId":"r2","sources":[]})"))));
  node_.type = "liveArtifactRefresh";
  auto bare = run_live_artifact_node(call(la_json(R"({"artifactId":"r2"})")));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code, "live_artifact_sources_required");
}

}  // namespace
}  // namespace nuvra::commands::workflow
