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
#include "domain/video_editor/project_delivery_evidence/delivery_test_fixture.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Everything one admission reads, held as values a case may change before it is written.
struct Scene {
  bj::value document;
  bj::value render, readiness, asr, visual;
  bj::value asr_payload, visual_payload;
  std::string asr_artifact_status = "ready";
  std::string visual_run_status = "succeeded";
  bool asr_artifact_archived = false;
  std::string output_bytes = "candidate render";
  bool write_asr = true;
};

using testing::digest_of;
using testing::write_bytes;

class AdmissionTest : public testing::DeliveryEvidenceDbTest {
 protected:
  void SetUp() override {
    DeliveryEvidenceDbTest::SetUp();
    base_revision_ = bj::object{{"revisionId", "rev-1"}, {"sequence", 1},
                                {"contentHash", std::string(64, 'b')}};
    write_bytes(root_ / "delivered" / "base.mp4", "baseline render");
    company::Deliverable d;
    d.kind = "video";
    d.status = "completed";
    d.project_id = project_;
    d.company_id = project_record_.company_id;
    d.title = "Baseline";
    d.source_path = (root_ / "delivered" / "base.mp4").string();
    d.details_json = bj::object{{"videoProjectId", "vp-1"}, {"renderJobId", "job-1"},
                                {"revision", base_revision_}, {"renderStatus", "succeeded"}};
    d.source_refs = {{"video_project", "vp-1", std::nullopt},
                     {"video_project_revision", "rev-1", std::nullopt},
                     {"video_render_job", "job-1", std::nullopt}};
    auto recorded =
        company::record_deliverable(db_, tenant_.tenant_id, tenant_.owner_user_id, d, "base-key");
    ASSERT_TRUE(recorded) << recorded.error().text();
    registration_ = BaselineRegistration{project_, "vp-1", "rev-1", "video-render-job:job-1",
                                         "opc-deliverable:" + recorded->id, base_revision_,
                                         "pass", digest_of("baseline render"), false};
    ASSERT_TRUE(write_baseline_registration(project_record_, registration_));
  }

  Scene scene() {
    Scene s;
    bj::object next = testing::base_document();
    s.document = testing::with_revision(next, "rev-2", 2, bj::value("rev-1"));
    const bj::value revision = *parse_revision_ref(s.document.at("revision"));
    const std::string digest = digest_of(s.output_bytes);
    auto common = [&](std::string_view schema) {
      return bj::object{{"schemaVersion", schema}, {"projectId", project_},
                        {"videoProjectId", "vp-1"}, {"revision", revision},
                        {"renderRef", "video-render-job:job-2"}};
    };
    bj::object render = common(kRenderEvidence.schema);
    render["ref"] = "video-render-job:job-2";
    render["status"] = "succeeded";
    render["validationStatus"] = "pass";
    render["summaryCode"] = "render_succeeded";
    render["outputDigest"] = digest;
    s.render = render;
    bj::object readiness = common(kRuntimeReadinessEvidence.schema);
    readiness["refs"] = bj::array{"runtime-artifact:python-venv", "runtime-artifact:sidecar"};
    readiness["status"] = "ready";
    readiness["summaryCode"] = "runtime_ready";
    s.readiness = readiness;
    bj::object asr = common(kAsrEvidence.schema);
    asr["ref"] = "nuvra-artifact://asr-art";
    asr["status"] = "pass";
    asr["summaryCode"] = "asr_pass";
    asr["report"] = testing::parsed(
        R"({"productionGate":"visual_recompile","changedBeatCount":0,"changedBeatIds":[],)"
        R"("alignmentEvidenceRefs":[],"checks":[{"id":"postflight-asr:beat-1","status":"pass",)"
        R"("scriptMatchRate":0.97,"verificationMode":"exact"}]})");
    s.asr = asr;
    bj::array frames;
    for (int i = 0; i < 8; ++i) {
      frames.push_back(bj::object{{"beatId", "beat-" + std::to_string(i % 4)},
                                  {"timeSeconds", i * 1.5},
                                  {"meanAbsoluteDifference", 0.25},
                                  {"changedPixelRatio", 0.3}});
    }
    bj::object visual = common(kVisualDifferenceEvidence.schema);
    visual["ref"] = "nuvra-artifact://run:visual";
    visual["status"] = "passed";
    visual["summaryCode"] = "visual_difference_passed";
    visual["baseRevision"] = base_revision_;
    visual["baseRenderRef"] = "video-render-job:job-1";
    visual["baseOutputDigest"] = digest_of("baseline render");
    visual["candidateRenderRef"] = "video-render-job:job-2";
    visual["candidateOutputDigest"] = digest;
    visual["evidenceRefs"] = bj::array{"nuvra-artifact://frame-a", "nuvra-artifact://frame-b"};
    visual["report"] = bj::object{{"status", "passed"},      {"frames", frames},
                                  {"frameCount", 8},         {"changedFrameCount", 8},
                                  {"changedBeatCount", 4},   {"meanDifference", 0.25},
                                  {"reasons", bj::array()}};
    s.visual = visual;
    s.asr_payload = bj::object{{"projectId", project_}, {"outputDigest", digest}, {"producer", asr}};
    s.visual_payload =
        bj::object{{"projectId", project_}, {"outputDigest", digest}, {"producer", visual}};
    return s;
  }

  fs::path evidence_path(std::string_view kind) {
    return root_ / "Video" / "vp-1" / "revisions" / "rev-2" / std::string(kind) / "job-2.json";
  }

  void install(const Scene& s) {
    const fs::path video = root_ / "Video" / "vp-1";
    fs::remove_all(video / "revisions" / "rev-2");
    ASSERT_TRUE(project_store::write_video_project_document(video / "project.nuvra-video.json",
                                                            s.document));
    ASSERT_TRUE(write_delivery_evidence(evidence_path("render"), s.render));
    ASSERT_TRUE(write_delivery_evidence(evidence_path("runtime-readiness"), s.readiness));
    if (s.write_asr) {
      ASSERT_TRUE(write_delivery_evidence(evidence_path("asr"), s.asr));
    }
    ASSERT_TRUE(write_delivery_evidence(evidence_path("visual-difference"), s.visual));
    write_bytes(output_path(), s.output_bytes);
    exec("DELETE FROM live_artifacts;");
    // Runs keep their ledger links, so every install makes new ones.
    ++installs_;
    const std::string asr_run = "run-asr-" + std::to_string(installs_);
    const std::string visual_run = "run-vis-" + std::to_string(installs_);
    artifact("asr-art", asr_run, s.asr_artifact_status, s.asr_artifact_archived);
    artifact(measurement_artifact_id("run:visual"), visual_run, "ready", false);
    run(asr_run, "succeeded", s.asr_payload);
    run(visual_run, s.visual_run_status, s.visual_payload);
  }

  std::string output_path() const { return (root_ / "renders" / "job-2.mp4").string(); }

  Result<std::vector<std::string>> admit(const Scene& s) {
    return admit_project_delivery(project_record_, "vp-1", s.document, "job-2", output_path());
  }

  bj::value base_revision_;
  BaselineRegistration registration_;
  int installs_ = 0;
};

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

TEST_F(AdmissionTest, EachBrokenProofNamesItsCode) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> change;
    std::string code;
  };
  auto set_report = [](Scene& s, std::function<void(bj::object&)> edit) {
    edit(s.visual.at("report").as_object());
    s.visual_payload.as_object()["producer"] = s.visual;
  };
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
         s.asr_payload.as_object()["producer"] = s.asr;
       },
       "video_project_asr_producer_not_passed"},
      {"report reasons left out while frames are few",
       [&](Scene& s) {
         set_report(s, [](bj::object& r) {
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
         s.visual.as_object()["baseOutputDigest"] = digest_of("other");
         s.visual_payload.as_object()["producer"] = s.visual;
       },
       "video_project_visual_difference_producer_invalid"},
      {"baseline never registered",
       [](Scene& s) {
         s.visual.as_object()["baseRenderRef"] = "video-render-job:job-9";
         s.visual_payload.as_object()["producer"] = s.visual;
       },
       "video_project_baseline_registration_missing"},
  };
  for (const auto& c : cases) {
    Scene s = scene();
    c.change(s);
    install(s);
    if (c.code.empty()) {
      // The stored document lacks the member the given one has.
      bj::value stored = s.document;
      stored.as_object().erase("updatedAt");
      ASSERT_TRUE(project_store::write_video_project_document(
          root_ / "Video" / "vp-1" / "project.nuvra-video.json", stored));
      EXPECT_EQ(admit(s).error().text(), "video_project_delivery_evidence_revision_conflict");
      continue;
    }
    auto result = admit(s);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.code) << c.name;
  }
}

TEST_F(AdmissionTest, NarrationRewriteCarriesAPictureWithReasonsListedExactly) {
  Scene s = scene();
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
  report["reasons"] = bj::array{"fewer-than-8-comparison-frames",
                                "fewer-than-3-visibly-changed-frames",
                                "fewer-than-3-visibly-changed-beats",
                                "mean-frame-difference-too-low"};
  s.visual_payload.as_object()["producer"] = s.visual;
  install(s);
  auto refs = admit(s);
  ASSERT_TRUE(refs) << refs.error().text();

  // Without the rewrite the same picture is not enough.
  Scene plain = scene();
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
  EXPECT_EQ(review.quality_report.at("checks").at(0).at("evidenceRefs").as_array().size(), 5u);
  input.quality_report = testing::parsed(R"({"status":"needs_review"})");
  EXPECT_EQ(review_project_delivery(input).state, DeliveryState::kNeedsReview);
}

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
    auto gate = check_asr_production_gate(testing::parsed("{" + c.body + check + "}"));
    if (c.expected < 0) {
      ASSERT_FALSE(gate) << c.body;
      EXPECT_EQ(gate.error().text(), "video_project_asr_producer_invalid");
    } else {
      ASSERT_TRUE(gate) << c.body;
      EXPECT_EQ(*gate, c.expected == 1) << c.body;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
