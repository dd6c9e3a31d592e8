// Final-cut evidence over a stored project assembled by the director, its speech and integrity
// evidence, the approval that names it and the baseline deliverable it became.
#include "domain/video_editor/project_delivery_evidence/final_cut.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/video_editor/project_delivery_evidence/delivery_review.h"
#include "domain/video_editor/project_delivery_evidence/delivery_test_fixture.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "domain/video_editor/project_delivery_evidence/revision_check.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/timeline_transactions.h"
#include "utils/time.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::digest_of;
using testing::write_bytes;

// A negative offset gives a time in the past and a positive one a time in the future. Being
// relative to the clock, the expiry and decision cases hold whenever the test runs.
std::string stamp(std::chrono::seconds from_now) {
  return format_rfc3339(nuvra::now() + from_now);
}

// What the final cut's producers and approvers wrote; a case changes it before it is written.
struct Cut {
  // Both hold "pending" as approval and deliverable id until install() knows the real ones.
  bj::value asr, integrity;
  company::NewApprovalRecord approval;
  // cut() hashes these bytes for the evidence and the approval, and install() hashes them again
  // for the registration. A case that changed them in between would make the two digests differ.
  std::string output_bytes = "final cut";
  std::string given_output;  // empty: the delivered file itself
};

// The order of use is cut(), then a change by the case, then install(), then produce(). SetUp()
// stores the project once, and the cases of a test share that project and its database.
class FinalCutTest : public testing::DeliveryEvidenceDbTest {
 protected:
  void SetUp() override {
    DeliveryEvidenceDbTest::SetUp();
    document_ = testing::with_revision(testing::base_document(), "rev-1", 1, nullptr);
    const fs::path video = root_ / "Video" / "vp-1";
    const fs::path document_path = video / "project.nuvra-video.json";
    // The stored document and the document_ handed to produce() are the same value, and the
    // assembly transaction is built from it too, so the cases start from one consistent revision.
    ASSERT_TRUE(project_store::write_video_project_document(document_path, document_));
    ASSERT_TRUE(project_store::write_timeline_transaction(document_path,
                                                          initial_assembly_transaction(document_)));
    // Only the path is fixed here; install() writes the file, again for each case.
    output_ = root_ / "delivered" / "final.mp4";
  }

  Cut cut() {
    Cut c;
    const std::string digest = digest_of(c.output_bytes);
    const bj::value revision = *parse_revision_ref(document_.at("revision"));
    // The members that both evidence files share. The approval and the deliverable do not exist
    // yet, so their ids are the placeholder "pending", which install() replaces.
    auto common = [&](std::string_view schema, std::string_view ref) {
      return bj::object{{"schemaVersion", schema},        {"projectId", project_},
                        {"videoProjectId", "vp-1"},       {"revision", revision},
                        {"renderRef", "video-render-job:job-1"}, {"outputDigest", digest},
                        {"status", "pass"},               {"evidenceProfile", kFinalCutProfile},
                        {"approvalId", "pending"},        {"deliverableId", "pending"},
                        {"ref", ref}};
    };
    bj::array beats, frames, checks;
    // Two beats of 120 frames start at 0 and 120 and end at 240. Their samples are the last
    // frames, 119 and 239.
    for (int i = 0; i < 2; ++i) {
      const std::string id = "beat-" + std::to_string(i);
      beats.push_back(bj::object{{"beatId", id}, {"startFrame", i * 120}, {"durationFrames", 120}});
      frames.push_back(bj::object{{"beatId", id}, {"frame", i * 120 + 119}, {"nearlyBlack", false},
                                  {"ocrRegionCount", 2}, {"sha256", std::string(64, 'c')}});
      checks.push_back(bj::object{{"id", "postflight-asr:" + id}, {"status", "pass"},
                                  {"scriptMatchRate", 0.96}, {"verificationMode", "exact"}});
    }
    bj::object asr = common("nuvra.video.project_asr_evidence.v1", "nuvra-artifact://cut-asr");
    // The production gate is the same constant as the evidence profile. A speech report made under
    // another gate, such as "visual_recompile" in the cases below, is refused.
    asr["report"] = bj::object{{"productionGate", kFinalCutProfile}, {"checks", checks}};
    c.asr = asr;
    bj::object integrity = common("nuvra.video.project_visual_integrity_evidence.v1",
                                  "nuvra-artifact://cut-integrity");
    // The order of these two references counts: the case that swaps them gets the producer binding
    // code.
    integrity["runtimeRefs"] = bj::array{"runtime-artifact:python-venv", "runtime-artifact:sidecar"};
    // The values agree with the beats above: 240 frames at 24 fps are 10.0 seconds. The fps is an
    // integer here and a double in the integrity test, and both pass.
    integrity["report"] = bj::object{{"decodedFrames", 240}, {"audioStreams", 1},
                                     {"fullDecodePassed", true}, {"fps", 24},
                                     {"durationSeconds", 10.0}, {"width", 1280}, {"height", 720},
                                     {"beats", beats}, {"frames", frames}};
    c.integrity = integrity;
    c.approval.tenant_id = tenant_.tenant_id;
    c.approval.company_id = project_record_.company_id;
    c.approval.project_id = project_;
    // The scope is the company, so scope_id repeats the company id. The approval still names the
    // project, but a scope kind of "project" is refused below.
    c.approval.scope_kind = "company";
    c.approval.scope_id = project_record_.company_id;
    c.approval.trigger_kind = "video_final_cut";
    c.approval.status = "approved";
    c.approval.requested_by = tenant_.owner_user_id;
    c.approval.approved_by = tenant_.owner_user_id;
    // Requested two hours ago and decided one hour ago, so the decision follows the request and
    // lies in the past. A decision 60 seconds ahead is one of the refused cases.
    c.approval.requested_at = stamp(std::chrono::seconds(-7200));
    c.approval.decided_at = stamp(std::chrono::seconds(-3600));
    // The binding ties the approval to this document, render job and output digest. Its members
    // are compared strictly: an added one, or a hash in other letter case, makes the approval
    // fail.
    c.approval.payload = bj::object{
        {"finalCut", final_cut_binding(project_record_, document_, "job-1", digest)}};
    return c;
  }

  // Writes the cut: output, baseline deliverable with bundle and registration, approval, and
  // the two evidence files with their runs. Gives the output path to deliver.
  std::string install(Cut& c) {
    // The count gives each install its own bundle file and its own key for the deliverable, such
    // as "bundle-2.json" and "cut-2", because one test installs many cuts into the same database.
    ++installs_;
    write_bytes(output_, c.output_bytes);
    const std::string digest = digest_of(c.output_bytes);
    const bj::value revision = *parse_revision_ref(document_.at("revision"));
    const fs::path bundle = root_ / "bundles" / ("bundle-" + std::to_string(installs_) + ".json");
    company::Deliverable d;
    d.kind = "video";
    d.status = "completed";
    d.project_id = project_;
    d.company_id = project_record_.company_id;
    d.title = "Final cut";
    // The deliverable records output_ even when the case hands over another path; that difference
    // is what the render binding case relies on.
    d.source_path = output_.string();
    d.details_json = bj::object{{"videoProjectId", "vp-1"}, {"renderJobId", "job-1"},
                                {"revision", revision}, {"renderStatus", "succeeded"},
                                {"assemblyBundlePath", bundle.string()}};
    d.source_refs = {{"video_project", "vp-1", std::nullopt},
                     {"video_project_revision", "rev-1", std::nullopt},
                     {"video_render_job", "job-1", std::nullopt}};
    // The deliverable has to be recorded before the registration and the evidence, since both
    // carry the id that it gets here.
    auto recorded = company::record_deliverable(db_, tenant_.tenant_id, tenant_.owner_user_id, d,
                                                "cut-" + std::to_string(installs_));
    EXPECT_TRUE(recorded) << recorded.error().text();
    const BaselineRegistration registration{project_, "vp-1", "rev-1", "video-render-job:job-1",
                                            "opc-deliverable:" + recorded->id, revision, "pass",
                                            digest, false};
    // The same registration goes into its own record and into the bundle, which adds the document,
    // so the two copies agree.
    EXPECT_TRUE(write_baseline_registration(project_record_, registration));
    EXPECT_TRUE(write_delivery_evidence(bundle, to_json_value(BaselineBundle{registration, document_})));
    // A case has already changed the approval by now, so what gets stored is the pending, expired
    // or otherwise altered record under test.
    auto approval = company::create_approval_record(db_, c.approval);
    EXPECT_TRUE(approval) << approval.error().text();
    approval_id_ = approval->id;
    deliverable_ref_ = registration.deliverable_ref;
    for (bj::value* evidence : {&c.asr, &c.integrity}) {
      bj::object& e = evidence->as_object();
      // Only the placeholder is replaced, so a case that wrote "another" keeps its wrong id. The
      // contains() test comes first because operator[] on a JSON object would insert a null member
      // when the key is missing.
      if (e.contains("approvalId") && e["approvalId"] == "pending") e["approvalId"] = approval_id_;
      if (e.contains("deliverableId") && e["deliverableId"] == "pending") {
        e["deliverableId"] = recorded->id;
      }
    }
    const fs::path revision_dir = root_ / "Video" / "vp-1" / "revisions" / "rev-1";
    // The evidence is written after its ids are filled in. The files lie under the revision's
    // folder and are named after the render job.
    EXPECT_TRUE(write_delivery_evidence(revision_dir / "final-cut-asr" / "job-1.json", c.asr));
    EXPECT_TRUE(write_delivery_evidence(revision_dir / "final-cut-integrity" / "job-1.json",
                                        c.integrity));
    // The artifact ids "cut-asr" and "cut-integrity" come back with each install, so the rows of
    // the install before are cleared first.
    exec("DELETE FROM live_artifacts;");
    // The runs get the evidence as it now stands, including a case's change. The measurement
    // therefore still matches, and the refusal comes from the rule that the case is about.
    measured("cut-asr", c.asr, digest);
    measured("cut-integrity", c.integrity, digest);
    // The bytes at the other path are the same, so only the location differs from the recorded
    // deliverable.
    if (!c.given_output.empty()) {
      write_bytes(c.given_output, c.output_bytes);
      return c.given_output;
    }
    return output_.string();
  }

  Result<std::vector<std::string>> produce(const std::string& output) {
    return produce_final_cut_evidence(project_record_, "vp-1", document_, "job-1", output);
  }

  bj::value document_;
  fs::path output_;
  // install() sets this and the deliverable reference, and the first test builds its expected list
  // from them.
  std::string approval_id_;
  std::string deliverable_ref_;
  int installs_ = 0;
};

TEST_F(FinalCutTest, ABoundFinalCutGivesItsFiveReferences) {
  Cut c = cut();
  const std::string output = install(c);
  auto refs = produce(output);
  ASSERT_TRUE(refs) << refs.error().text();
  // The comparison includes the order: render job, deliverable, speech evidence, integrity
  // evidence, approval.
  EXPECT_EQ(*refs, (std::vector<std::string>{"video-render-job:job-1", deliverable_ref_,
                                             "nuvra-artifact://cut-asr",
                                             "nuvra-artifact://cut-integrity",
                                             "approval-record:" + approval_id_}));
  // The review runs the same check for the profile.
  DeliveryReviewInput input{project_record_, "vp-1", document_, "job-1", output, "pass",
                            testing::parsed(R"({"status":"pass"})"),
                            testing::parsed(R"({"evidenceProfile":"final_cut_integrity_v1"})")};
  EXPECT_EQ(review_project_delivery(input).state, DeliveryState::kPass);
  // Nothing stored changes between the two calls; without this variable the same cut is refused
  // for its platform. It comes last because the checks above need the variable set.
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  EXPECT_EQ(produce(output).error().text(), "video_project_registration_platform_unsupported");
}

// An empty code means that the cut must still pass. Those cases show the tolerated side of a rule,
// such as an extra evidence member or an expiry one hour ahead.
TEST_F(FinalCutTest, EachUnboundPieceNamesItsCode) {
  struct Case {
    std::string name;
    std::function<void(Cut&)> change;
    std::string code;
  };
  const std::string binding = "video_final_cut_producer_binding_invalid";
  const std::string approval = "video_final_cut_approval_binding_invalid";
  const Case cases[] = {
      {"evidence naming other approvals",
       [](Cut& c) { c.asr.as_object()["approvalId"] = "another"; }, binding},
      {"evidence naming other deliverables",
       [](Cut& c) { c.integrity.as_object()["deliverableId"] = "another"; }, binding},
      {"speech gate of the default admission",
       [](Cut& c) { c.asr.at("report").as_object()["productionGate"] = "visual_recompile"; },
       binding},
      {"runtime refs in the other order",
       [](Cut& c) {
         c.integrity.as_object()["runtimeRefs"] =
             bj::array{"runtime-artifact:sidecar", "runtime-artifact:python-venv"};
       },
       binding},
      {"evidence status ready", [](Cut& c) { c.asr.as_object()["status"] = "ready"; }, binding},
      {"no evidence profile", [](Cut& c) { c.integrity.as_object().erase("evidenceProfile"); },
       binding},
      {"extra evidence members are fine", [](Cut& c) { c.asr.as_object()["note"] = "kept"; }, ""},
      {"approval pending", [](Cut& c) { c.approval.status = "pending_approval"; }, approval},
      {"approval expired",
       [](Cut& c) { c.approval.expires_at = stamp(std::chrono::seconds(-60)); }, approval},
      {"approval expiring later", [](Cut& c) { c.approval.expires_at = stamp(std::chrono::hours(1)); },
       ""},
      {"approval decided in the future",
       [](Cut& c) { c.approval.decided_at = stamp(std::chrono::seconds(60)); }, approval},
      {"approver blank", [](Cut& c) { c.approval.approved_by = "  "; }, approval},
      {"approval of another scope", [](Cut& c) { c.approval.scope_kind = "project"; }, approval},
      {"binding with an eighth member",
       [](Cut& c) { c.approval.payload.at("finalCut").as_object()["extra"] = 1; }, approval},
      {"binding hash in upper case",
       [](Cut& c) {
         bj::object& fc = c.approval.payload.at("finalCut").as_object();
         // The whole string is raised, so the refusal shows that the comparison is case-sensitive.
         // The cast to unsigned char is needed because toupper() is undefined for negative char
         // values.
         std::string hash(fc["contentHash"].as_string());
         for (char& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         fc["contentHash"] = hash;
       },
       approval},
      {"beats leave a gap",
       [](Cut& c) {
         // The first beat ends at 120, so a start of 121 leaves frame 120 uncovered. The bindings
         // are intact, and the integrity code is the one that comes back.
         c.integrity.at("report").at("beats").at(1).as_object()["startFrame"] = 121;
       },
       "video_final_cut_integrity_invalid"},
      {"final cut delivered from another path", [](Cut& c) { c.given_output = "copy"; },
       "video_final_cut_render_binding_invalid"},
  };
  for (const auto& item : cases) {
    Cut c = cut();
    item.change(c);
    // The case lambdas capture nothing and cannot see root_, so "copy" only marks the wish for
    // another path, which is filled in here.
    if (c.given_output == "copy") c.given_output = (root_ / "elsewhere" / "final.mp4").string();
    // The change has to come before install(), which writes the records and files that produce()
    // then reads.
    const std::string output = install(c);
    auto result = produce(output);
    if (item.code.empty()) {
      EXPECT_TRUE(result) << item.name << ": " << result.error().text();
    } else {
      // A wrongly accepted cut ends the test here, before error() is asked of a result that holds
      // no error.
      ASSERT_FALSE(result) << item.name;
      EXPECT_EQ(result.error().text(), item.code) << item.name;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
