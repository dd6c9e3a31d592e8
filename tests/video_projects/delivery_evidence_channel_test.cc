// Video deliveries proven by their measurement evidence, through the desktop's outside test
// channel with the registration platform stand-in switched on: the default admission over
// evidence files, live artifacts, capability runs and a registered baseline, each broken proof
// with its code, the final-cut profile's revision checks and the silent delivery readback's
// refusals, down to the shape of a silent candidate's timeline.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/company/local_tenant.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_delivery_evidence/admission_test_scene.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace company = domain::company;
namespace evidence = domain::video_editor::project_delivery_evidence;
namespace store = domain::video_editor::project_store;

using evidence::testing::AdmissionScene;
using evidence::testing::scene_digest;

// Drives video delivery admission and readback in the desktop program from a test process that
// shares its database and workspace. The fixture resolves the project and keeps its own
// connection; tests then plant rows and evidence files through it and send commands over the
// channel. A delivery that lacks a proof is still created, but held at pending_approval with a
// reason code, whereas the readback command refuses outright. Scenes can be installed while the
// desktop runs, but environment settings must be in place before start_desktop.
class DeliveryEvidenceChannelTest : public testing::DesktopChannelTest {
 protected:
  DeliveryEvidenceChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Set here because a process takes its environment at launch, and the tests start the desktop
    // only after SetUp. Without it the evidence checks would end at the platform gate and no later
    // code could be reached.
    env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Passing no id selects the default project. Its id goes into each command, so the planted
    // rows and files and the desktop's lookups meet in the same workspace.
    auto project = company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // The connection is moved to the heap so that the member can stay null until opening has
    // succeeded. It remains open beside the desktop's own access for the whole test.
    db_ = std::make_unique<storage::Connection>(std::move(*db));
    auto tenant = company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    tenant_ = *tenant;
    auto root = company::project_workspace_dir(*db_, *project);
    ASSERT_TRUE(root) << root.error().text();
    // Only the four fields set here are filled in and the rest keep their defaults. A helper that
    // comes to need another field of the project has to get it from here.
    record_.id = *project;
    record_.tenant_id = tenant->tenant_id;
    // The lookup above gives only an id, so the company is read from the project's row.
    // Deliverables recorded directly in the silent test must carry the same company.
    record_.company_id = storage::first_column_text(
        *db_, "SELECT company_id FROM projects WHERE id = '" + *project + "'");
    record_.workspace_root = root->string();
    root_ = *root;
  }

  // Parent folders come first, since opening a file for writing does not create them. An existing
  // file is replaced, which is how the baseline gets edited and put back between cases.
  static void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, std::string(bytes));
  }

  void seed_baseline() {
    // Fills registration_ as well as the database and workspace. The admission test later expects
    // registration_.deliverable_ref as the last evidence reference, so this has to run before that
    // comparison.
    evidence::testing::seed_scene_baseline(*db_, tenant_, record_, root_, registration_);
  }

  std::string output_path() const { return evidence::testing::scene_output_path(root_); }
  void install(const AdmissionScene& s) {
    // Each installation gets a number of its own, counted from 1. In the admission test the proven
    // scene is installation 1 and the eight broken ones are 2 to 9.
    evidence::testing::install_admission_scene(*db_, record_.id, root_, s, ++installs_);
  }

  // The completed delivery of rev-2 by job-2, as the video delivery step asks for it.
  bj::value deliver(const AdmissionScene& s, const bj::value& package = nullptr) {
    // The quality report sent in claims only a plain pass. The evidence check that the tests look
    // at is added to that report by the command, so it appears in the answer and not in this
    // input.
    bj::object details{{"videoProjectId", "vp-1"},
                       {"renderJobId", "job-2"},
                       {"revision", s.document.at("revision")},
                       {"renderStatus", "succeeded"},
                       {"qualityReport", bj::object{{"status", "pass"}}}};
    // A null package leaves the key out altogether, which selects the default admission. The
    // final-cut test passes an object naming its profile instead.
    if (!package.is_null()) details["deliveryPackage"] = package;
    // Taken from the scene's document, not written out, so the source reference and the revision
    // in the details cannot drift apart when a scene changes.
    const std::string revision_id(s.document.at("revision").at("revisionId").as_string());
    const bj::array refs{
        bj::object{{"sourceKind", "video_project"}, {"sourceId", "vp-1"}},
        bj::object{{"sourceKind", "video_project_revision"}, {"sourceId", revision_id}},
        bj::object{{"sourceKind", "video_render_job"}, {"sourceId", "job-2"}}};
    // The status is a request, not a result: the answer may come back as pending_approval. A
    // broken proof is therefore still a successful command, and ok() is the right call even for
    // the cases that expect a reason code.
    return ok("opc_create_deliverable",
              bj::object{{"input", bj::object{{"projectId", record_.id},
                                              {"kind", "video"},
                                              {"title", "Cut " + std::to_string(++deliveries_)},
                                              {"status", "completed"},
                                              {"sourcePath", output_path()},
                                              {"detailsJson", details},
                                              {"sourceRefs", refs}}}});
  }
  static const bj::value& evidence_check(const bj::value& made) {
    // The reference points into the answer passed in, so callers keep that answer in a named
    // variable while they use it. A missing key or an empty checks array makes at() throw, which
    // fails the test.
    return made.at("detailsJson").at("qualityReport").at("checks").at(0);
  }

  std::unique_ptr<storage::Connection> db_;
  company::LocalTenantContext tenant_;
  company::Project record_;
  fs::path root_;
  // Stays empty in the tests that do not call seed_baseline, so only the admission test may
  // compare against it.
  evidence::BaselineRegistration registration_;
  int installs_ = 0;
  // Shared by deliver() and the silent test's record helper. It keeps titles apart, and in the
  // latter also the "silent-N" argument passed with each recorded deliverable.
  int deliveries_ = 0;
};

TEST_F(DeliveryEvidenceChannelTest, ADeliveryIsAdmittedOnlyWithEveryProofInPlace) {
  // Seeded once for the whole test. Later rounds install new scenes over the same baseline and
  // rewrite only the delivered baseline file.
  seed_baseline();
  // A fatal assertion inside a helper returns from that helper alone, so the test has to ask
  // whether one failed before it goes on.
  if (HasFatalFailure()) return;
  start_desktop();
  if (HasFatalFailure()) return;
  {
    // The unbroken scene goes first as a control: if it were not admitted, the codes expected from
    // the broken variants below would prove nothing.
    const AdmissionScene s = evidence::testing::proven_admission_scene(record_.id);
    install(s);
    const bj::value made = deliver(s);
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made.at("status"), "completed") << bj::serialize(made);
    // The whole check is compared, so an extra or missing key fails too. Key order does not
    // matter, but the order of the evidence references does, because they form an array.
    EXPECT_EQ(evidence_check(made),
              (bj::object{{"id", "project-delivery-evidence"},
                          {"status", "pass"},
                          {"reasonCode", nullptr},
                          {"evidenceRefs",
                           bj::array{"video-render-job:job-2", "nuvra-artifact://asr-art",
                                     "nuvra-artifact://run:visual", "video-render-job:job-1",
                                     bj::value(registration_.deliverable_ref)}}}));
    const bj::value& package = made.at("detailsJson").at("deliveryPackage");
    EXPECT_EQ(package.at("eligible"), true);
    EXPECT_EQ(package.at("projectDelivery").at("reason"), "evidence_verified");
  }
  // Each row damages a single proof and names the code that must come back. The last row leaves
  // the scene alone and changes the baseline file on disk instead.
  const struct {
    const char* name;
    std::function<void(AdmissionScene&)> change;
    const char* code;
    const char* baseline = nullptr;  // the delivered baseline file rewritten with this
  } cases[] = {
      {"render digest",
       [](AdmissionScene& s) { s.render.as_object()["outputDigest"] = scene_digest("other"); },
       "video_project_render_producer_invalid"},
      {"readiness order",
       [](AdmissionScene& s) {
         s.readiness.as_object()["refs"] =
             bj::array{"runtime-artifact:sidecar", "runtime-artifact:python-venv"};
       },
       "video_project_runtime_readiness_producer_invalid"},
      {"asr missing", [](AdmissionScene& s) { s.write_asr = false; },
       "video_project_asr_producer_missing_or_untrusted"},
      {"asr archived", [](AdmissionScene& s) { s.asr_artifact_archived = true; },
       "video_project_postflight_artifact_scope_invalid"},
      {"asr payload",
       [](AdmissionScene& s) { s.asr_payload.as_object()["outputDigest"] = scene_digest("other"); },
       "video_project_postflight_measurement_mismatch"},
      {"visual run failed", [](AdmissionScene& s) { s.visual_run_status = "failed"; },
       "video_project_postflight_run_scope_invalid"},
      {"too few frames",
       [](AdmissionScene& s) {
         // The frame list, both counts and the stated reason change together, so the report still
         // agrees with itself. With 7 frames it falls one short of the 8 its own reason asks for,
         // and that shortage is what gets refused.
         evidence::testing::edit_scene_visual_report(s, [](bj::object& r) {
           r["frames"].as_array().resize(7);
           r["frameCount"] = 7;
           r["changedFrameCount"] = 7;
           r["reasons"] = bj::array{"fewer-than-8-comparison-frames"};
         });
       },
       "video_project_visual_difference_producer_invalid"},
      {"baseline changed", [](AdmissionScene&) {}, "video_project_baseline_digest_mismatch",
       "baseline render, edited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round starts from a new proven scene, so damage from one row cannot carry over and
    // hide the code of the next.
    AdmissionScene s = evidence::testing::proven_admission_scene(record_.id);
    c.change(s);
    install(s);
    if (HasFatalFailure()) return;
    // Written in every round, which undoes an edit made by an earlier row. The default text must
    // equal the bytes the baseline was registered with, or the other rows would report a digest
    // mismatch in place of their own codes.
    write_bytes(root_ / "delivered" / "base.mp4", c.baseline ? c.baseline : "baseline render");
    const bj::value made = deliver(s);
    ASSERT_TRUE(made.is_object());
    // The deliverable exists but is held back, and its check lists no evidence references: a
    // failed review gives a code, never a partial list of what did pass.
    EXPECT_EQ(made.at("status"), "pending_approval");
    EXPECT_EQ(evidence_check(made).at("reasonCode"), c.code);
    EXPECT_EQ(evidence_check(made).at("evidenceRefs"), nullptr);
    EXPECT_EQ(made.at("detailsJson").at("deliveryPackage").at("projectDelivery").at("reason"),
              "production_review_required");
  }
}

// The final-cut profile proves the delivered revision by its timeline transaction first.
TEST_F(DeliveryEvidenceChannelTest, FinalCutsNeedTheTransactionThatCommittedTheirRevision) {
  start_desktop();
  if (HasFatalFailure()) return;
  // No baseline is seeded in this test, since both cases are refused over the transaction.
  const bj::value package{{"evidenceProfile", "final_cut_integrity_v1"}};
  const AdmissionScene s = evidence::testing::proven_admission_scene(record_.id);
  // Installed once for both cases; only the transactions folder differs between them.
  install(s);
  const fs::path transactions = root_ / "Video" / "vp-1" / "transactions";
  // Committed the revision, but carries no patches that lead back to its parent.
  const bj::value unproven =
      store::testing::make_transaction("vp-1", "tx-2", std::nullopt, s.document);
  // An empty optional means that no transaction file is written at all, which separates a missing
  // proof from one that is present but does not hold.
  const struct {
    const char* name;
    std::optional<bj::value> transaction;
    const char* code;
  } cases[] = {
      {"none", std::nullopt, "video_project_delivery_evidence_transaction_missing"},
      {"unproven", unproven, "video_project_delivery_evidence_transaction_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the installation or the previous round left behind. Removing a folder that
    // is not there is no error, so the first round needs no special case.
    fs::remove_all(transactions);
    if (c.transaction) {
      ASSERT_TRUE(store::write_video_project_document(transactions / "tx-2.json", *c.transaction));
    }
    const bj::value made = deliver(s, package);
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made.at("status"), "pending_approval");
    EXPECT_EQ(evidence_check(made).at("reasonCode"), c.code);
  }
}

// The readback of a silent delivery refuses, step by step, a deliverable that is not one.
TEST_F(DeliveryEvidenceChannelTest, SilentDeliveryReadbackRefusesWhatItCannotProve) {
  const bj::value document = store::testing::make_document("vp-1", 1);
  ASSERT_TRUE(store::write_video_project_document(
      root_ / "Video" / "vp-1" / store::kVideoProjectDocumentName, document));
  const bj::value silent{{"evidenceProfile", "accepted_silent_candidate_v1"}};
  // Records straight into the database, because the create command would review the evidence and
  // could lower "completed" to pending_approval. On failure it returns an empty id after a
  // non-fatal expectation, as a fatal assertion cannot be used in a function that returns a value.
  auto record = [&](std::string status, bj::object details,
                    std::vector<company::DeliverableSourceRef> refs,
                    std::optional<std::string> source_path) {
    company::Deliverable d;
    d.kind = "video";
    d.status = std::move(status);
    d.project_id = record_.id;
    d.company_id = record_.company_id;
    d.title = "Silent " + std::to_string(++deliveries_);
    d.source_path = std::move(source_path);
    d.details_json = std::move(details);
    d.source_refs = std::move(refs);
    auto recorded = company::record_deliverable(*db_, tenant_.tenant_id, tenant_.owner_user_id, d,
                                                "silent-" + std::to_string(deliveries_));
    EXPECT_TRUE(recorded) << recorded.error().text();
    return recorded ? recorded->id : std::string();
  };
  const std::vector<company::DeliverableSourceRef> refs = {
      {"video_project", "vp-1", std::nullopt},
      {"video_project_revision", "rev-1", std::nullopt},
      {"video_render_job", "job-1", std::nullopt}};
  // Adds a second render job beside job-1, so the references no longer name exactly one source of
  // each kind.
  std::vector<company::DeliverableSourceRef> twice = refs;
  twice.push_back({"video_render_job", "job-9", std::nullopt});
  const bj::object details{{"videoProjectId", "vp-1"},
                           {"renderJobId", "job-1"},
                           {"revision", document.at("revision")},
                           {"renderStatus", "succeeded"},
                           {"deliveryPackage", silent}};
  // This and the following variants copy the good details and change one field each, so a refusal
  // can be traced to that field.
  bj::object other_profile = details;
  other_profile["deliveryPackage"] = bj::object{{"evidenceProfile", "final_cut_integrity_v1"}};
  bj::object no_job = details;
  no_job.erase("renderJobId");
  bj::object other_project = details;
  other_project["videoProjectId"] = "vp-none";
  // The sequence still matches, but the id and hash do not. The source references keep naming
  // rev-1, so the expected code also shows that the revision is compared before the references
  // are.
  bj::object older = details;
  older["revision"] =
      bj::object{{"revisionId", "rev-0"}, {"sequence", 1}, {"contentHash", std::string(64, 'c')}};
  // No file is ever written at this path. The refusals below must therefore come before anything
  // that would need to read the output.
  const std::string output = (root_ / "renders" / "silent.mp4").string();
  // Building the table already records seven deliverables, while the first two rows use ids that
  // were never recorded: one well formed but unknown, one with a leading dash that is refused as
  // an id.
  const struct {
    const char* name;
    std::string id;
    std::string code;
  } cases[] = {
      {"unknown", "d-none", "video_silent_delivery_missing"},
      {"bad id", "-d", "video_project_delivery_evidence_deliverable id_invalid"},
      {"pending", record("pending_approval", details, refs, output),
       "video_silent_delivery_not_completed"},
      {"other profile", record("completed", other_profile, refs, output),
       "video_silent_delivery_not_completed"},
      {"no job", record("completed", no_job, refs, output),
       "video_silent_delivery_metadata_invalid"},
      {"no project", record("completed", other_project, refs, output),
       "video_silent_delivery_project_missing"},
      {"older revision", record("completed", older, refs, output),
       "video_silent_delivery_revision_mismatch"},
      {"two jobs", record("completed", details, twice, output),
       "video_silent_delivery_source_refs_mismatch"},
      {"no output", record("completed", details, refs, std::nullopt),
       "video_silent_delivery_output_missing"},
  };
  start_desktop();
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused("video_editor_verify_delivery",
                      bj::object{{"projectId", record_.id}, {"deliverableId", c.id}}),
              c.code);
  }
  // Nothing was written for any of them.
  EXPECT_FALSE(fs::exists(root_ / "Video" / "vp-1" / "deliveries"));

  // A deliverable that names its delivery exactly hands the document to the silent candidate
  // checks, whose first refusal comes back.
  auto muted_clip = [](bj::object changes) {
    // The base clip is 30 frames long and takes source frames 0 to 30, so it is untrimmed and
    // silent. A change replaces the whole value under its key; an audio override must therefore
    // give both of its fields.
    bj::object clip{{"id", "c1"},           {"kind", "video"},
                    {"assetRef", "take"},   {"startFrame", 0},
                    {"durationFrames", 30}, {"sourceInFrame", 0},
                    {"sourceOutFrame", 30}, {"audio", {{"muted", true}, {"volume", 0}}}};
    for (auto& [k, v] : changes) clip[k] = v;
    return bj::value(clip);
  };
  // The rows follow the checks inwards. 3601 frames at 30 fps make 120.03 seconds; a source start
  // of 5 leaves 25 source frames for 30 timeline frames; the sounding clip is refused for its flag
  // although its volume is 0.
  const struct {
    const char* name;
    bj::array clips;
    double fps;
    const char* code;
    int frames = 30;
  } timelines[] = {
      {"two clips", bj::array{muted_clip({}), muted_clip({{"id", "c2"}})}, 30,
       "video_silent_candidate_single_clip_required"},
      {"too long", bj::array{muted_clip({})}, 30, "video_silent_candidate_duration_invalid", 3601},
      {"fast", bj::array{muted_clip({})}, 120, "video_silent_candidate_fps_invalid"},
      {"trimmed", bj::array{muted_clip({{"sourceInFrame", 5}})}, 30,
       "video_silent_candidate_timeline_not_unmodified_muted_clip"},
      {"sounding", bj::array{muted_clip({{"audio", {{"muted", false}, {"volume", 0}}}})}, 30,
       "video_silent_candidate_timeline_not_unmodified_muted_clip"},
      {"no asset", bj::array{muted_clip({})}, 30, "video_silent_candidate_asset_missing"},
  };
  int n = 0;
  for (const auto& t : timelines) {
    SCOPED_TRACE(t.name);
    // Each timeline gets a project folder of its own, vp-t1 to vp-t6, so the check for a
    // deliveries folder at the end of a round speaks for that round alone.
    const std::string vp = "vp-t" + std::to_string(++n);
    bj::object doc = evidence::testing::base_document(vp);
    doc["timeline"] =
        bj::object{{"durationFrames", t.frames},
                   {"fps", t.fps},
                   {"tracks", bj::array{bj::object{{"id", "v"}, {"clips", t.clips}}}}};
    // The clips refer to "take", which this list lacks. Only the last row gets far enough to
    // notice; the others are refused for their shape first.
    doc["assets"] = bj::array{bj::object{{"id", "other"}, {"kind", "video"}}};
    // The revision is added once the timeline and assets are final, and the details below copy it.
    // Otherwise the readback would stop at a revision mismatch and never look at the clip.
    const bj::value revisioned = evidence::testing::with_revision(doc, "rev-1", 1, nullptr);
    ASSERT_TRUE(store::write_video_project_document(
        root_ / "Video" / vp / store::kVideoProjectDocumentName, revisioned));
    bj::object d = details;
    d["videoProjectId"] = vp;
    d["revision"] = revisioned.at("revision");
    const std::string id = record("completed", d,
                                  {{"video_project", vp, std::nullopt},
                                   {"video_project_revision", "rev-1", std::nullopt},
                                   {"video_render_job", "job-1", std::nullopt}},
                                  output);
    EXPECT_EQ(refused("video_editor_verify_delivery",
                      bj::object{{"projectId", record_.id}, {"deliverableId", id}}),
              t.code);
    EXPECT_FALSE(fs::exists(root_ / "Video" / vp / "deliveries"));
  }
}

}  // namespace
}  // namespace nuvra
