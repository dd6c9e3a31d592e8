// The default admission over real evidence files, live artifacts, capability runs and a
// registered baseline deliverable, with the registration platform stand-in switched on.
#include "domain/video_editor/project_delivery_evidence/admission.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/company/deliverables.h"
#include "domain/company/local_tenant.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_delivery_evidence/baseline_registration.h"
#include "domain/video_editor/project_delivery_evidence/delivery_review.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "domain/video_editor/project_delivery_evidence/measurement_authority.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "domain/video_editor/project_delivery_evidence/admission_test_scene.h"
#include "domain/video_editor/project_delivery_evidence/delivery_test_fixture.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

using Scene = testing::AdmissionScene;
using testing::digest_of;
using testing::write_bytes;

// Runs the delivery admission against real files and database rows, then checks the references it
// returns or the error code it gives. SetUp registers the rev-1 baseline once per test. Each test
// then builds a proven scene, may change it, installs it and asks for admission of job-2. The
// order matters: a change made after install reaches only the arguments passed to the admission,
// not the stored evidence. The install counter is raised on each install, so one test can install
// many scenes without reusing measurement run ids. The last two tests need no fixture and check
// the comparison thresholds and the speech gate directly.
class AdmissionTest : public testing::DeliveryEvidenceDbTest {
 protected:
  void SetUp() override {
    DeliveryEvidenceDbTest::SetUp();
    base_revision_ = testing::scene_base_revision();
    testing::seed_scene_baseline(db_, tenant_, project_record_, root_, registration_);
  }

  Scene scene() { return testing::proven_admission_scene(project_); }
  void install(const Scene& s) { testing::install_admission_scene(db_, project_, root_, s, ++installs_); }
  std::string output_path() const { return testing::scene_output_path(root_); }

  Result<std::vector<std::string>> admit(const Scene& s) {
    return admit_project_delivery(project_record_, "vp-1", s.document, "job-2", output_path());
  }

  bj::value base_revision_;
  BaselineRegistration registration_;
  int installs_ = 0;
};

// The expected vector is ordered: render, speech artifact, visual artifact, baseline render,
// baseline deliverable. The deliverable reference comes from the seeded registration because its
// id is known only after the record is stored.
TEST_F(AdmissionTest, ProvenEvidenceGivesItsFiveReferences) {
  Scene s = scene();
  install(s);
  auto refs = admit(s);
  ASSERT_TRUE(refs) << refs.error().text();
  EXPECT_EQ(*refs, (std::vector<std::string>{"video-render-job:job-2", "nuvra-artifact://asr-art",
                                             "nuvra-artifact://run:visual",
                                             "video-render-job:job-1",
                                             registration_.deliverable_ref}));
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  EXPECT_EQ(admit(s).error().text(), "video_project_registration_platform_unsupported");
}

// Each case starts from a proven scene and breaks one thing before install, so the code it gets
// can be traced to that change alone. An empty code marks the case that needs a second write after
// install.
TEST_F(AdmissionTest, EachBrokenProofNamesItsCode) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> change;
    std::string code;
  };
  // Goes through the scene helper so that the run's event repeats the edited report. Otherwise the
  // evidence and its event would disagree as well, and the case would break two things.
  auto set_report = [](Scene& s, std::function<void(bj::object&)> edit) {
    testing::edit_scene_visual_report(s, edit);
  };
  // The digests in a scene are already computed when a change runs. Replacing output_bytes
  // therefore alters only the file written to disk, and the evidence still names the digest of the
  // earlier bytes.
  const Case cases[] = {
      {"document differs in an ignored member",
       [](Scene& s) { s.document.as_object()["updatedAt"] = "later"; },
       // The stored copy is written from the scene, so make the given one differ after install.
       ""},
      {"render digest of another file",
       [](Scene& s) { s.output_bytes = "another render"; },
       "video_project_render_producer_invalid"},
      {"render evidence with an extra member",
       [](Scene& s) { s.render.as_object()["note"] = "x"; },
       "video_project_render_producer_invalid"},
      {"render evidence of another project",
       [](Scene& s) { s.render.as_object()["projectId"] = "other"; },
       "video_project_render_producer_invalid"},
      {"runtime refs in the other order",
       [](Scene& s) {
         // The same two references as in the proven scene, only swapped, so the case shows that
         // their order counts.
         s.readiness.as_object()["refs"] =
             bj::array{"runtime-artifact:sidecar", "runtime-artifact:python-venv"};
       },
       "video_project_runtime_readiness_producer_invalid"},
      {"no speech evidence", [](Scene& s) { s.write_asr = false; },
       "video_project_asr_producer_missing_or_untrusted"},
      {"speech event for another digest",
       [](Scene& s) { s.asr_payload.as_object()["outputDigest"] = digest_of("x"); },
       "video_project_postflight_measurement_mismatch"},
      {"speech artifact archived", [](Scene& s) { s.asr_artifact_archived = true; },
       "video_project_postflight_artifact_scope_invalid"},
      {"speech artifact not ready", [](Scene& s) { s.asr_artifact_status = "stale"; },
       "video_project_postflight_artifact_scope_invalid"},
      {"visual run failed", [](Scene& s) { s.visual_run_status = "failed"; },
       "video_project_postflight_run_scope_invalid"},
      {"speech not passed",
       [](Scene& s) {
         s.asr.as_object()["status"] = "fail";
         // The event's producer copy follows the edited evidence, leaving the failed status as the
         // only thing wrong.
         s.asr_payload.as_object()["producer"] = s.asr;
       },
       "video_project_asr_producer_not_passed"},
      {"report reasons left out while frames are few",
       [&](Scene& s) {
         set_report(s, [](bj::object& r) {
           // Seven frames still cover four beats (0, 1, 2, 3, 0, 1, 2) and keep the mean at 0.25,
           // so the other figures stay true. Only the reason for having fewer than 8 frames is
           // due, and the report's empty reasons list does not give it.
           r["frames"].as_array().resize(7);
           r["frameCount"] = 7;
           r["changedFrameCount"] = 7;
         });
       },
       "video_project_visual_difference_producer_invalid"},
      {"evidence reference twice",
       [](Scene& s) {
         s.visual.as_object()["evidenceRefs"] =
             bj::array{"nuvra-artifact://frame-a", "nuvra-artifact://frame-a"};
         s.visual_payload.as_object()["producer"] = s.visual;
       },
       "video_project_visual_difference_producer_invalid"},
      {"seventeen evidence references",
       [](Scene& s) {
         bj::array refs;
         // Gives f0 to f16, all distinct, so the refusal is about the number of references and not
         // about a repeated one.
         for (int i = 0; i < 17; ++i) refs.push_back(bj::value("nuvra-artifact://f" + std::to_string(i)));
         s.visual.as_object()["evidenceRefs"] = refs;
         s.visual_payload.as_object()["producer"] = s.visual;
       },
       "video_project_visual_difference_refs_invalid"},
      {"frame that is no object",
       [&](Scene& s) { set_report(s, [](bj::object& r) { r["frames"].as_array()[0] = 3; }); },
       "video_project_delivery_evidence_beat id_invalid"},
      {"baseline digest not the registered one",
       [](Scene& s) {
         // The registration still holds the digest of "baseline render", so evidence and event
         // agree with each other but not with the registered baseline.
         s.visual.as_object()["baseOutputDigest"] = digest_of("other");
         s.visual_payload.as_object()["producer"] = s.visual;
       },
       "video_project_visual_difference_producer_invalid"},
      {"baseline never registered",
       [](Scene& s) {
         // Only job-1 is registered by SetUp, so no registration can be found for job-9.
         s.visual.as_object()["baseRenderRef"] = "video-render-job:job-9";
         s.visual_payload.as_object()["producer"] = s.visual;
       },
       "video_project_baseline_registration_missing"},
  };
  for (const auto& c : cases) {
    // A fresh scene for each case keeps one case's change out of the next; install replaces the
    // files and artifact rows of the case before.
    Scene s = scene();
    c.change(s);
    install(s);
    if (c.code.empty()) {
      // The stored document lacks the member the given one has.
      bj::value stored = s.document;
      // Install stored the document with updatedAt. Writing it again without that member leaves
      // the given and stored documents differing in this one place, which is enough for a revision
      // conflict.
      stored.as_object().erase("updatedAt");
      ASSERT_TRUE(project_store::write_video_project_document(
          root_ / "Video" / "vp-1" / "project.nuvra-video.json", stored));
      EXPECT_EQ(admit(s).error().text(), "video_project_delivery_evidence_revision_conflict");
      // The general check below would compare the error with the empty code, so this case must
      // stop here.
      continue;
    }
    auto result = admit(s);
    // Stops the test if the delivery is admitted, because the next line reads an error that would
    // not exist.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.code) << c.name;
  }
}

TEST_F(AdmissionTest, NarrationRewriteCarriesAPictureWithReasonsListedExactly) {
  Scene s = scene();
  // A consistent rewrite: one changed beat, one id, a speech check for that same beat, and one
  // synthesis plus one transcription reference.
  s.asr.as_object()["report"] = testing::parsed(
      R"({"productionGate":"narration_rewrite","changedBeatCount":1,"changedBeatIds":["beat-1"],)"
      R"("alignmentEvidenceRefs":["audio-synthesis:a","audio-transcription:b"],)"
      R"("checks":[{"id":"postflight-asr:beat-1","status":"pass","scriptMatchRate":0.5,)"
      R"("verificationMode":"bounded_context_retry"}]})");
  s.asr_payload.as_object()["producer"] = s.asr;
  bj::object& report = s.visual.at("report").as_object();
  report["frames"] = bj::array();
  report["frameCount"] = 0;
  report["changedFrameCount"] = 0;
  report["changedBeatCount"] = 0;
  report["meanDifference"] = 0;
  // With every figure at zero all four thresholds are missed: 0 frames against 8, 0 changed frames
  // and 0 changed beats against 3, and a mean of 0 against 0.06.
  report["reasons"] = bj::array{"fewer-than-8-comparison-frames",
                                "fewer-than-3-visibly-changed-frames",
                                "fewer-than-3-visibly-changed-beats",
                                "mean-frame-difference-too-low"};
  // Must follow the edits above, since the assignment copies the evidence as it stands at that
  // moment.
  s.visual_payload.as_object()["producer"] = s.visual;
  install(s);
  auto refs = admit(s);
  ASSERT_TRUE(refs) << refs.error().text();

  // Without the rewrite the same picture is not enough.
  Scene plain = scene();
  // Only the picture is carried over; the speech report keeps its visual_recompile gate. Both
  // scenes use the same digests, so the copied payload still fits.
  plain.visual = s.visual;
  plain.visual_payload = s.visual_payload;
  install(plain);
  EXPECT_EQ(admit(plain).error().text(), "video_project_visual_difference_producer_invalid");
}

TEST_F(AdmissionTest, ReviewPassesOnlyProvenDeliveries) {
  Scene s = scene();
  install(s);
  DeliveryReviewInput input{project_record_, "vp-1", s.document, "job-2", output_path(), "pass",
                            testing::parsed(R"({"status":"pass"})"), bj::object()};
  auto review = review_project_delivery(input);
  EXPECT_EQ(review.state, DeliveryState::kPass);
  EXPECT_EQ(review.delivery_package.at("projectDelivery").at("reason").as_string(),
            "evidence_verified");
  // The five are the references the admission returns for a proven scene.
  EXPECT_EQ(review.quality_report.at("checks").at(0).at("evidenceRefs").as_array().size(), 5u);
  // The evidence is untouched and still proven, so this shows that a quality report that did not
  // pass holds the delivery back by itself.
  input.quality_report = testing::parsed(R"({"status":"needs_review"})");
  EXPECT_EQ(review_project_delivery(input).state, DeliveryState::kNeedsReview);
}

// The first row sits exactly on every limit and gives no reason, so the limits are inclusive: 8
// frames, 3 changed frames, 3 changed beats and a mean of 0.06. Each later row misses one limit,
// for example 0.0599 for the mean.
TEST(BaselineComparisonTest, ReasonsAtTheirEdges) {
  struct Case {
    std::size_t frames, changed, beats;
    double mean;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {8, 3, 3, 0.06, {}},
      {7, 3, 3, 0.06, {"fewer-than-8-comparison-frames"}},
      {8, 2, 3, 0.07, {"fewer-than-3-visibly-changed-frames"}},
      {10, 10, 2, 0.2, {"fewer-than-3-visibly-changed-beats"}},
      {8, 3, 3, 0.0599, {"mean-frame-difference-too-low"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseline_comparison_reasons(c.frames, c.changed, c.beats, c.mean), c.reasons);
  }
}

// The shared check covers beat b1 only. Refused rows have a count that differs from the number of
// ids, a changed beat b2 without a check, two synthesis references with no transcription, or an
// unknown gate.
TEST(AsrProductionGateTest, GatesAndTheirMembers) {
  const std::string check =
      R"("checks":[{"id":"postflight-asr:b1","status":"pass","scriptMatchRate":1,"verificationMode":"exact"}])";
  struct Case {
    std::string body;
    int expected;  // 0 recompile, 1 rewrite, -1 refused
  };
  const Case cases[] = {
      {R"("productionGate":"visual_recompile","changedBeatCount":0,"changedBeatIds":[],"alignmentEvidenceRefs":[],)",
       0},
      {R"("productionGate":"visual_recompile","changedBeatCount":1,"changedBeatIds":[],"alignmentEvidenceRefs":[],)",
       -1},
      {R"("productionGate":"narration_rewrite","changedBeatCount":1,"changedBeatIds":["b1"],"alignmentEvidenceRefs":["audio-synthesis:x","audio-transcription:y"],)",
       1},
      {R"("productionGate":"narration_rewrite","changedBeatCount":1,"changedBeatIds":["b2"],"alignmentEvidenceRefs":["audio-synthesis:x","audio-transcription:y"],)",
       -1},
      {R"("productionGate":"narration_rewrite","changedBeatCount":1,"changedBeatIds":["b1"],"alignmentEvidenceRefs":["audio-synthesis:x","audio-synthesis:y"],)",
       -1},
      {R"("productionGate":"narration_rewrite","changedBeatCount":2,"changedBeatIds":["b1"],"alignmentEvidenceRefs":["audio-synthesis:x","audio-transcription:y"],)",
       -1},
      {R"("productionGate":"other","changedBeatCount":0,"changedBeatIds":[],"alignmentEvidenceRefs":[],)",
       -1},
  };
  for (const auto& c : cases) {
    // Each body ends with a comma, so joining it to the check inside braces gives one complete
    // JSON object.
    auto gate = check_asr_production_gate(testing::parsed("{" + c.body + check + "}"));
    if (c.expected < 0) {
      ASSERT_FALSE(gate) << c.body;
      EXPECT_EQ(gate.error().text(), "video_project_asr_producer_invalid");
    } else {
      ASSERT_TRUE(gate) << c.body;
      // The gate's value is true only for a rewrite, so an expected 0 must come back as false, not
      // as an error.
      EXPECT_EQ(*gate, c.expected == 1) << c.body;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
