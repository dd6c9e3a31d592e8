// What the dispatcher records when a family route succeeds or fails without recording itself.
#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

class CapabilityOutcomes : public testing::CapabilityFixture {
 protected:
  // Reads back the runs stored for the current workflow run and expects exactly one. If the read
  // fails or finds nothing, it returns a default record, so a test reports the failed expectation
  // without dereferencing an empty result.
  CapabilityRunRecord only_run() {
    auto r = list_workflow_capability_runs(db_, run_.id);
    EXPECT_TRUE(r && r->size() == 1u);
    return r && !r->empty() ? r->front() : CapabilityRunRecord{};
  }
  CapabilityRunEvent last_event(const std::string& run_id) {
    auto events = list_capability_run_events(db_, run_id);
    EXPECT_TRUE(events && !events->empty());
    return events && !events->empty() ? events->back() : CapabilityRunEvent{};
  }
  CapabilityDispatchServices services_;
};

// Only the artifactId member of an object output, and only when it is a string, reaches the event:
// "a1" is kept, while the number 5 and an array that merely contains the word leave it unset.
TEST_F(CapabilityOutcomes, SuccessTakesOnlyAStringArtifactId) {
  struct Case {
    std::string output;
    std::optional<std::string> artifact;
  };
  for (const auto& c : std::vector<Case>{{R"({"artifactId":"a1"})", "a1"},
                                         {R"({"artifactId":5})", std::nullopt},
                                         {R"(["artifactId"])", std::nullopt}}) {
    // The route is replaced on every pass and captures c by reference, which holds because the
    // dispatch happens within the same pass.
    services_.routes[std::string(route_key::kVisionOcr)] = [&](const CapabilityCallContext&)
        -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
      return CapabilityRouteOutcome{testing::js(c.output), {}, "nuvra.workflow.vision.ocr.extract"};
    };
    // Cases share one database, so each needs its own workflow run id. With a common id,
    // only_run() would find two runs in the second case.
    run_.id = "run-" + c.output;
    auto r = dispatch_workflow_capability(db_, services_,
                                          {testing::capability_node("n1", "vision.ocr.extract"),
                                           run_, approvals_, testing::js("{}")});
    ASSERT_TRUE(r) << r.error().message;
    const auto run = only_run();
    EXPECT_EQ(run.output, testing::js(c.output));
    EXPECT_EQ(run.provenance.at("adapter"), "nuvra.workflow.vision.ocr.extract");
    const auto event = last_event(run.id);
    EXPECT_EQ(event.event_type, "workflow.node.succeeded");
    EXPECT_EQ(event.artifact_id, c.artifact) << c.output;
  }
}

TEST_F(CapabilityOutcomes, FailureKeepsTheMessageOutOfOutputAndPayload) {
  services_.routes[std::string(route_key::kVisionOcr)] = [](const CapabilityCallContext&)
      -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
    return std::unexpected(
        CapabilityStepError{"connection_action_runner_failed", "the secret detail"});
  };
  auto r = dispatch_workflow_capability(
      db_, services_,
      {testing::capability_node("n1", "vision.ocr.extract"), run_, approvals_, testing::js("{}")});
  ASSERT_FALSE(r);
  const auto run = only_run();
  // The detail is kept in error_message, while output and the event payload carry the error code.
  EXPECT_EQ(run.error_message, "the secret detail");
  EXPECT_EQ(run.output.at("errorCode"), "connection_action_runner_failed");
  EXPECT_EQ(run.provenance.at("failed"), true);
  EXPECT_FALSE(run.provenance.as_object().contains("adapter"));
  const auto event = last_event(run.id);
  EXPECT_EQ(event.payload.at("errorCode"), "connection_action_runner_failed");
  // Joining both serialized texts lets one search cover the run's output and the event's payload.
  const std::string everything =
      boost::json::serialize(run.output) + boost::json::serialize(event.payload);
  EXPECT_EQ(everything.find("secret detail"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
