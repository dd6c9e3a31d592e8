// The measurement authority over live artifacts, capability runs and their single event.
#include "domain/video_editor/project_delivery_evidence/measurement_authority.h"

#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/video_editor/project_delivery_evidence/delivery_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;

// A dot, a hyphen and an underscore leave the identifier as it is, while a colon sends it through
// the hash.
TEST(MeasurementArtifactIdTest, IdentifiersWithAColonAreHashed) {
  EXPECT_EQ(measurement_artifact_id("asr-1.a_b"), "asr-1.a_b");
  EXPECT_EQ(measurement_artifact_id("run:asr"), "video-postflight-" + sha256_hex_bytes("run:asr"));
}

// The two members are public because the case lambdas reach them through a reference to this
// class, not to the class that TEST_F derives from it; protected access would not allow that.
class MeasurementAuthorityTest : public testing::DeliveryEvidenceDbTest {
 public:
  // The part behind the prefix, "m-1", is the artifact id that the cases create.
  bj::value evidence_ = bj::object{{"ref", "nuvra-artifact://m-1"}, {"status", "pass"}};
  std::string digest_ = "sha256:" + std::string(64, 'e');
};

TEST_F(MeasurementAuthorityTest, OnlyTheRunsOneSucceededEventCounts) {
  struct Case {
    std::string name;
    std::function<void(MeasurementAuthorityTest&)> arrange;
    std::string code;  // empty: passes
  };
  // Builds the very object that the check expects, so a case starts from a match and then spoils
  // one thing.
  auto payload = [](MeasurementAuthorityTest& t) {
    return bj::value(bj::object{{"projectId", t.project_}, {"outputDigest", t.digest_},
                                {"producer", t.evidence_}});
  };
  const Case cases[] = {
      {"one succeeded event",
       [&](MeasurementAuthorityTest& t) {
         t.artifact("m-1", "r1", "ready", false);
         t.run("r1", "succeeded", payload(t));
       },
       ""},
      {"a running run with its event recorded",
       [&](MeasurementAuthorityTest& t) {
         // The run has not finished, yet its one succeeded event is enough.
         t.artifact("m-1", "r2", "ready", false);
         t.run("r2", "running", payload(t));
       },
       ""},
      {"no artifact", [](MeasurementAuthorityTest&) {}, "video_project_postflight_artifact_missing"},
      {"artifact of another project",
       [&](MeasurementAuthorityTest& t) {
         t.artifact("m-1", "r3", "ready", false);
         t.run("r3", "succeeded", payload(t));
         // No WHERE is needed, since the loop empties the table before each case and this artifact
         // is its only row.
         t.exec("UPDATE live_artifacts SET project_id = 'other'");
       },
       "video_project_postflight_artifact_scope_invalid"},
      {"run missing",
       [](MeasurementAuthorityTest& t) { t.artifact("m-1", "nowhere", "ready", false); },
       "video_project_postflight_run_missing"},
      {"queued run",
       [&](MeasurementAuthorityTest& t) {
         // The event payload would match, so the refusal comes from the run's status alone.
         t.artifact("m-1", "r4", "ready", false);
         t.run("r4", "queued", payload(t));
       },
       "video_project_postflight_run_scope_invalid"},
      {"run of another capability",
       [&](MeasurementAuthorityTest& t) {
         t.artifact("m-1", "r5", "ready", false);
         t.run("r5", "succeeded", payload(t));
         // The runs of earlier cases are still in the table, so the update is limited to this one.
         t.exec("UPDATE capability_runs SET capability_id = 'other.run' WHERE id = 'r5'");
       },
       "video_project_postflight_run_scope_invalid"},
      {"no event",
       [&](MeasurementAuthorityTest& t) {
         t.artifact("m-1", "r6", "ready", false);
         t.run("r6", "succeeded", payload(t));
         // The run itself stays and passes the scope check; the empty event list is what fails.
         t.exec("DELETE FROM capability_run_events WHERE run_id = 'r6'");
       },
       "video_project_postflight_measurement_mismatch"},
      {"two events",
       [&](MeasurementAuthorityTest& t) {
         t.artifact("m-1", "r7", "ready", false);
         t.run("r7", "succeeded", payload(t));
         // The copy differs only in id and sequence. Either event would do on its own, so it is
         // their number that is refused.
         t.exec("INSERT INTO capability_run_events (id, run_id, sequence, event_type, status, "
                "payload_json, occurred_at) SELECT 'again', run_id, 2, event_type, status, "
                "payload_json, occurred_at FROM capability_run_events WHERE run_id = 'r7'");
       },
       "video_project_postflight_measurement_mismatch"},
      {"payload with an extra member",
       [&](MeasurementAuthorityTest& t) {
         // The added member sits beside the three expected ones, which shows that the payload must
         // be equal and not merely contain them.
         bj::value extra = payload(t);
         extra.as_object()["note"] = 1;
         t.artifact("m-1", "r8", "ready", false);
         t.run("r8", "succeeded", extra);
       },
       "video_project_postflight_measurement_mismatch"},
  };
  for (const auto& c : cases) {
    // The cases reuse the artifact id "m-1", and the case without an artifact needs the table
    // empty. Runs are not deleted, which is why each case that records one has its own run id.
    exec("DELETE FROM live_artifacts");
    c.arrange(*this);
    auto result = verify_measurement_authority(project_record_, evidence_, digest_);
    if (c.code.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      // Stops the test on a wrong success, before the error of a successful result is read.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.code) << c.name;
    }
  }
  // A number as "ref" is treated like a missing one and fails on the prefix, so the artifact left
  // over from the last case plays no part.
  EXPECT_EQ(verify_measurement_authority(project_record_, bj::object{{"ref", 3}}, digest_)
                .error()
                .text(),
            "video_project_baseline_registration_ref_invalid");
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
