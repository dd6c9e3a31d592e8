// The capability bridge: the prepared request, the audit line and provenance event of a
// completed and of a failed run, and an outcome kept when recording fails after the action ran.
#include "domain/live_artifacts/capability_bridge.h"

#include <gtest/gtest.h>

#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "domain/operations/audit_log.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace svc = connectors::service;

class CapabilityBridgeTest : public LiveArtifactTest {
 protected:
  // A runner that keeps each request and answers with `answer`.
  CapabilityActionRunner recording_runner(Result<svc::ConnectorActionResult> answer) {
    // The answer is captured by copy, so one runner can be called repeatedly. Capturing `this`
    // ties the runner to the fixture's lifetime.
    return [this, answer](svc::ExecuteConnectionCapabilityInput request) {
      requests_.push_back(std::move(request));
      return answer;
    };
  }
  static svc::ConnectorActionResult outcome() {
    svc::ConnectorActionResult r;
    r.capability_id = "table.write";
    r.route.route_id = "route-1";
    r.route.connector_id = "sheets";
    r.status = "succeeded";
    r.message = "wrote 2 rows";
    // The second member is a marker: its text must reach the caller's output but not the recorded
    // event.
    r.output_json = bj::object{{"rows", 2}, {"secret", "kept out of the event"}};
    r.detail_json = bj::object{{"k", 1}};
    return r;
  }
  // Reads the file again on each call, so it shows what was written and not what the passed record
  // holds.
  bj::array bridge_events(const LiveArtifactRecord& r) {
    return read_json(folder_of(r) / "provenance.json").at("capabilityBridgeEvents").as_array();
  }
  std::vector<svc::ExecuteConnectionCapabilityInput> requests_;
};

TEST_F(CapabilityBridgeTest, CompletedRunCarriesTheArtifactContextAndIsRecorded) {
  const LiveArtifactRecord r = create("a1");
  // The blanks around both ids must be trimmed, the string under "liveArtifactContext" must give
  // way to the real context, and the empty write intent must receive a source.
  LiveArtifactCapabilityBridgeInput input{
      .artifact_id = " a1 ",
      .capability_id = " table.write ",
      .input_json =
          bj::value(bj::object{{"liveArtifactContext", "mine"}, {"writeIntent", bj::object{}}})};
  auto done = invoke_live_artifact_capability(recording_runner(outcome()), input);
  ASSERT_TRUE(done && *done) << (done ? "none" : done.error().text());
  ASSERT_EQ(requests_.size(), 1u);
  const svc::ExecuteConnectionCapabilityInput& sent = requests_[0];
  EXPECT_EQ(sent.capability_id, "table.write");
  // The input names no project, so the request falls back to the artifact's.
  EXPECT_EQ(sent.project_id, r.project_id);
  // The bridge leaves this field of the request unset.
  EXPECT_FALSE(sent.invocation_context.has_value());
  const bj::value& context = sent.input_json->at("liveArtifactContext");
  EXPECT_EQ(context.at("artifactId"), "a1");
  EXPECT_EQ(context.at("source"), "live-artifact-capability-bridge");
  EXPECT_EQ(sent.input_json->at("writeIntent").at("source"), "live-artifact-capability-bridge");

  // The first dereference opens the Result, the second the optional inside it; both were asserted
  // above.
  const LiveArtifactCapabilityBridgeResult& result = **done;
  EXPECT_EQ(result.capability_id, "table.write");
  EXPECT_EQ(result.status, "succeeded");
  ASSERT_TRUE(result.audit_id);
  EXPECT_TRUE(result.audit_id->starts_with("op-audit-"));
  ASSERT_TRUE(result.artifact);
  const bj::array events = bridge_events(r);
  ASSERT_EQ(events.size(), 1u);
  // The same id in the provenance event and the result ties the event to its audit line.
  EXPECT_EQ(events[0].at("eventId"), bj::value(*result.audit_id));
  EXPECT_EQ(events[0].at("routeId"), "route-1");
  EXPECT_EQ(events[0].at("outputSummary").at("kind"), "object");
  // The whole event is searched as text, so the marker would be found at any depth, not just in
  // the summary.
  EXPECT_FALSE(bj::serialize(events[0]).contains("kept out of the event"));
  const std::string log = nuvra::testing::read_file(operations::operations_audit_log_path());
  EXPECT_TRUE(log.contains("live_artifact.capability_bridge.invoke")) << log;
}

TEST_F(CapabilityBridgeTest, RefusalsBeforeAnythingRuns) {
  create("a1");
  ASSERT_TRUE(archive_live_artifact("a1"));
  struct Case {
    const char* artifact;
    const char* capability;
    const char* error;  // nullptr: the answer is null
  };
  // The order of the checks matters here, because "a1" is already archived: the blank capability
  // still reports its own error, as it is tested before the record is loaded. The unknown artifact
  // is the one case that is no error.
  const Case cases[] = {
      {"a/1", "table.write", "artifactId contains unsupported path characters"},
      {"a 1", "table.write", "artifactId contains unsupported path characters"},
      {"a1", "   ", "capabilityId cannot be empty"},
      {"none", "table.write", nullptr},
      {"a1", "table.write", "Archived Live Artifact cannot invoke capabilities"},
  };
  for (const Case& c : cases) {
    auto r = invoke_live_artifact_capability(
        recording_runner(outcome()), {.artifact_id = c.artifact, .capability_id = c.capability});
    if (c.error) {
      ASSERT_FALSE(r) << c.artifact;
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->has_value());
    }
  }
  // Checked once after the loop, so a single call to the runner in any of the cases would fail it.
  EXPECT_TRUE(requests_.empty());
}

TEST_F(CapabilityBridgeTest, FailedRunLeavesAFailedEventAndReportsTheRunsOwnText) {
  const LiveArtifactRecord r = create("a1");
  // The runner fails with a text of its own, which must come back unchanged from the bridge and
  // also appear in the event.
  auto done = invoke_live_artifact_capability(recording_runner(fail("[quota_exceeded] no units")),
                                              {.artifact_id = "a1", .capability_id = "web.read"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "[quota_exceeded] no units");
  const bj::array events = bridge_events(r);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("status"), "failed");
  EXPECT_EQ(events[0].at("error"), "[quota_exceeded] no units");
  // A string here means the failed run got an audit line too; the id would be null otherwise.
  EXPECT_TRUE(events[0].at("eventId").is_string());
}

// Once the action has run, its outcome is the answer even when the audit line and the
// provenance revision cannot be written.
TEST_F(CapabilityBridgeTest, OutcomeSurvivesAFailedAuditAndABusyArtifact) {
  const LiveArtifactRecord r = create("a1");
  // Putting a directory at the log's path makes the audit write fail, since a directory cannot be
  // opened as a file for appending.
  std::filesystem::create_directories(operations::operations_audit_log_path());
  // The lock is held by this variable until the test ends, so the bridge finds the artifact busy
  // when it tries to record its event.
  auto busy = lock_artifact_mutations("a1");
  ASSERT_TRUE(busy) << busy.error().text();
  auto done = invoke_live_artifact_capability(
      recording_runner(outcome()), {.artifact_id = "a1", .capability_id = "table.write"});
  ASSERT_TRUE(done && *done) << (done ? "none" : done.error().text());
  // The action ran exactly once; failed recording does not lead to a second run.
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ((*done)->status, "succeeded");
  EXPECT_FALSE((*done)->audit_id.has_value());
  // No updated record came back, so this is the one loaded before the run.
  ASSERT_TRUE((*done)->artifact);
  EXPECT_EQ((*done)->artifact->artifact_id, "a1");
  // The missing audit id is written as an explicit null and not left out, since `at` would throw
  // on an absent key.
  EXPECT_EQ(to_json_value(**done).at("auditId"), nullptr);
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
