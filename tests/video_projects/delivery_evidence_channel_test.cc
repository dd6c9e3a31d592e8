// Video deliveries proven by their measurement evidence, through the desktop's outside test
// channel with the registration platform stand-in switched on: the default admission over
// evidence files, live artifacts, capability runs and a registered baseline, each broken proof
// with its code, the final-cut profile's revision checks and the silent delivery readback's
// refusals.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/company/local_tenant.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/measurement_authority.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace company = domain::company;
namespace evidence = domain::video_editor::project_delivery_evidence;
namespace store = domain::video_editor::project_store;

std::string digest_of(std::string_view bytes) { return "sha256:" + sha256_hex_of_bytes(bytes); }

// Everything one admission reads, as values a case may change before it is written.
struct Scene {
  bj::value document;
  bj::value render, readiness, asr, visual;
  bj::value asr_payload, visual_payload;
  bool asr_archived = false;
  std::string visual_run_status = "succeeded";
  std::string output_bytes = "candidate render";
  std::string baseline_bytes = "baseline render";
};

class DeliveryEvidenceChannelTest : public testing::DesktopChannelTest {
 protected:
  DeliveryEvidenceChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::make_unique<storage::Connection>(std::move(*db));
    auto tenant = company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    tenant_ = *tenant;
    auto root = company::project_workspace_dir(*db_, *project);
    ASSERT_TRUE(root) << root.error().text();
    record_.id = *project;
    record_.tenant_id = tenant->tenant_id;
    record_.company_id =
        storage::first_column_text(*db_, "SELECT company_id FROM projects WHERE id = '" + *project + "'");
    record_.workspace_root = root->string();
    root_ = *root;
  }

  void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql)) << sql; }
  static void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, std::string(bytes));
  }

  // The earlier delivery of rev-1 by job-1 and its registration as the baseline.
  void seed_baseline() {
    base_revision_ = bj::object{{"revisionId", "rev-1"}, {"sequence", 1},
                                {"contentHash", std::string(64, 'b')}};
    write_bytes(root_ / "delivered" / "base.mp4", "baseline render");
    company::Deliverable d;
    d.kind = "video";
    d.status = "completed";
    d.project_id = record_.id;
    d.company_id = record_.company_id;
    d.title = "Baseline";
    d.source_path = (root_ / "delivered" / "base.mp4").string();
    d.details_json = bj::object{{"videoProjectId", "vp-1"}, {"renderJobId", "job-1"},
                                {"revision", base_revision_}, {"renderStatus", "succeeded"}};
    d.source_refs = {{"video_project", "vp-1", std::nullopt},
                     {"video_project_revision", "rev-1", std::nullopt},
                     {"video_render_job", "job-1", std::nullopt}};
    auto recorded = company::record_deliverable(*db_, tenant_.tenant_id, tenant_.owner_user_id, d,
                                                "base-key");
    ASSERT_TRUE(recorded) << recorded.error().text();
    registration_ = evidence::BaselineRegistration{
        record_.id, "vp-1", "rev-1", "video-render-job:job-1", "opc-deliverable:" + recorded->id,
        base_revision_, "pass", digest_of("baseline render"), false};
    ASSERT_TRUE(evidence::write_baseline_registration(record_, registration_));
  }

  Scene scene() {
    Scene s;
    s.document = store::testing::make_document("vp-1", 2);
    const bj::value revision = *evidence::parse_revision_ref(s.document.at("revision"));
    const std::string digest = digest_of(s.output_bytes);
    auto common = [&](std::string_view schema) {
      return bj::object{{"schemaVersion", schema}, {"projectId", record_.id},
                        {"videoProjectId", "vp-1"}, {"revision", revision},
                        {"renderRef", "video-render-job:job-2"}};
    };
    bj::object render = common(evidence::kRenderEvidence.schema);
    render["ref"] = "video-render-job:job-2";
    render["status"] = "succeeded";
    render["validationStatus"] = "pass";
    render["summaryCode"] = "render_succeeded";
    render["outputDigest"] = digest;
    s.render = render;
    bj::object readiness = common(evidence::kRuntimeReadinessEvidence.schema);
    readiness["refs"] = bj::array{"runtime-artifact:python-venv", "runtime-artifact:sidecar"};
    readiness["status"] = "ready";
    readiness["summaryCode"] = "runtime_ready";
    s.readiness = readiness;
    bj::object asr = common(evidence::kAsrEvidence.schema);
    asr["ref"] = "nuvra-artifact://asr-art";
    asr["status"] = "pass";
    asr["summaryCode"] = "asr_pass";
    asr["report"] = bj::parse(
        R"({"productionGate":"visual_recompile","changedBeatCount":0,"changedBeatIds":[],)"
        R"("alignmentEvidenceRefs":[],"checks":[{"id":"postflight-asr:beat-1","status":"pass",)"
        R"("scriptMatchRate":0.97,"verificationMode":"exact"}]})");
    s.asr = asr;
    set_frames(s, 8);
    return s;
  }

  // The visual-difference evidence over `count` clearly changed frames of four beats, its report
  // consistent with them.
  void set_frames(Scene& s, int count) {
    const bj::value revision = *evidence::parse_revision_ref(s.document.at("revision"));
    const std::string digest = digest_of(s.output_bytes);
    bj::array frames;
    for (int i = 0; i < count; ++i) {
      frames.push_back(bj::object{{"beatId", "beat-" + std::to_string(i % 4)},
                                  {"timeSeconds", i * 1.5},
                                  {"meanAbsoluteDifference", 0.25},
                                  {"changedPixelRatio", 0.3}});
    }
    bj::array reasons;
    if (count <= 7) reasons.push_back("fewer-than-8-comparison-frames");
    bj::object visual{{"schemaVersion", evidence::kVisualDifferenceEvidence.schema},
                      {"projectId", record_.id},
                      {"videoProjectId", "vp-1"},
                      {"revision", revision},
                      {"renderRef", "video-render-job:job-2"}};
    visual["ref"] = "nuvra-artifact://run:visual";
    visual["status"] = "passed";
    visual["summaryCode"] = "visual_difference_passed";
    visual["baseRevision"] = base_revision_;
    visual["baseRenderRef"] = "video-render-job:job-1";
    visual["baseOutputDigest"] = digest_of("baseline render");
    visual["candidateRenderRef"] = "video-render-job:job-2";
    visual["candidateOutputDigest"] = digest;
    visual["evidenceRefs"] = bj::array{"nuvra-artifact://frame-a", "nuvra-artifact://frame-b"};
    visual["report"] = bj::object{{"status", "passed"},
                                  {"frames", frames},
                                  {"frameCount", count},
                                  {"changedFrameCount", count},
                                  {"changedBeatCount", std::min(count, 4)},
                                  {"meanDifference", 0.25},
                                  {"reasons", reasons}};
    s.visual = visual;
    s.asr_payload = bj::object{{"projectId", record_.id}, {"outputDigest", digest}, {"producer", s.asr}};
    s.visual_payload =
        bj::object{{"projectId", record_.id}, {"outputDigest", digest}, {"producer", visual}};
  }

  fs::path evidence_path(std::string_view kind) const {
    return root_ / "Video" / "vp-1" / "revisions" / "rev-2" / std::string(kind) / "job-2.json";
  }
  std::string output_path() const { return (root_ / "renders" / "job-2.mp4").string(); }

  void artifact(const std::string& id, const std::string& run_id, bool archived) {
    exec(fmt::format(
        "INSERT INTO live_artifacts (artifact_id, workspace_id, project_id, run_id, kind, title, "
        "status, refresh_status, created_at, updated_at, archived_at) VALUES ('{}', 'local', "
        "'{}', '{}', 'live_document', 'Measure', 'ready', 'idle', 't', 't', {})",
        id, record_.id, run_id, archived ? "'t'" : "NULL"));
  }
  // A video production run whose only event is the producer's, with `payload`.
  void run(const std::string& id, const std::string& status, const bj::value& payload) {
    auto created = domain::workflow_capabilities::create_capability_run(
        *db_, {.id = id, .capability_id = "video.production.run", .project_id = record_.id});
    ASSERT_TRUE(created) << created.error().text();
    exec(fmt::format("UPDATE capability_runs SET status = '{}' WHERE id = '{}'; DELETE FROM "
                     "capability_run_events WHERE run_id = '{}'",
                     status, id, id));
    auto s = db_->prepare(
        "INSERT INTO capability_run_events (id, run_id, sequence, event_type, status, "
        "payload_json, occurred_at) VALUES (?1, ?2, 1, 'video.production.postflight', "
        "'succeeded', ?3, 't')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id + "-event"));
    ASSERT_TRUE(s->bind_text(2, id));
    ASSERT_TRUE(s->bind_text(3, json::write(payload)));
    ASSERT_TRUE(s->step());
  }

  void install(const Scene& s) {
    const fs::path video = root_ / "Video" / "vp-1";
    fs::remove_all(video / "revisions" / "rev-2");
    ASSERT_TRUE(store::write_video_project_document(video / store::kVideoProjectDocumentName,
                                                    s.document));
    const std::pair<std::string_view, const bj::value*> files[] = {
        {"render", &s.render}, {"runtime-readiness", &s.readiness}, {"asr", &s.asr},
        {"visual-difference", &s.visual}};
    for (const auto& [kind, value] : files) {
      if (value->is_null()) continue;
      ASSERT_TRUE(evidence::write_delivery_evidence(evidence_path(kind), *value));
    }
    write_bytes(output_path(), s.output_bytes);
    write_bytes(root_ / "delivered" / "base.mp4", s.baseline_bytes);
    exec("DELETE FROM live_artifacts;");
    ++installs_;
    const std::string asr_run = "run-asr-" + std::to_string(installs_);
    const std::string visual_run = "run-vis-" + std::to_string(installs_);
    artifact("asr-art", asr_run, s.asr_archived);
    artifact(evidence::measurement_artifact_id("run:visual"), visual_run, false);
    run(asr_run, "succeeded", s.asr_payload);
    run(visual_run, s.visual_run_status, s.visual_payload);
  }

  // The completed delivery of rev-2 by job-2, as the video delivery step asks for it.
  bj::value deliver(const Scene& s, const bj::value& package = nullptr) {
    bj::object details{{"videoProjectId", "vp-1"},
                       {"renderJobId", "job-2"},
                       {"revision", s.document.at("revision")},
                       {"renderStatus", "succeeded"},
                       {"qualityReport", bj::object{{"status", "pass"}}}};
    if (!package.is_null()) details["deliveryPackage"] = package;
    const std::string revision_id(s.document.at("revision").at("revisionId").as_string());
    const bj::array refs{bj::object{{"sourceKind", "video_project"}, {"sourceId", "vp-1"}},
                         bj::object{{"sourceKind", "video_project_revision"}, {"sourceId", revision_id}},
                         bj::object{{"sourceKind", "video_render_job"}, {"sourceId", "job-2"}}};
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
    return made.at("detailsJson").at("qualityReport").at("checks").at(0);
  }

  std::unique_ptr<storage::Connection> db_;
  company::LocalTenantContext tenant_;
  company::Project record_;
  fs::path root_;
  bj::value base_revision_;
  evidence::BaselineRegistration registration_;
  int installs_ = 0;
  int deliveries_ = 0;
};

TEST_F(DeliveryEvidenceChannelTest, ADeliveryIsAdmittedOnlyWithEveryProofInPlace) {
  seed_baseline();
  if (HasFatalFailure()) return;
  start_desktop();
  if (HasFatalFailure()) return;
  {
    const Scene s = scene();
    install(s);
    const bj::value made = deliver(s);
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made.at("status"), "completed") << bj::serialize(made);
    EXPECT_EQ(evidence_check(made),
              (bj::object{{"id", "project-delivery-evidence"},
                          {"status", "pass"},
                          {"reasonCode", nullptr},
                          {"evidenceRefs", bj::array{"video-render-job:job-2", "nuvra-artifact://asr-art",
                                                     "nuvra-artifact://run:visual",
                                                     "video-render-job:job-1",
                                                     bj::value(registration_.deliverable_ref)}}}));
    const bj::value& package = made.at("detailsJson").at("deliveryPackage");
    EXPECT_EQ(package.at("eligible"), true);
    EXPECT_EQ(package.at("projectDelivery").at("reason"), "evidence_verified");
  }
  const struct {
    const char* name;
    std::function<void(Scene&)> change;
    const char* code;
  } cases[] = {
      {"render digest", [](Scene& s) { s.render.as_object()["outputDigest"] = digest_of("other"); },
       "video_project_render_producer_invalid"},
      {"readiness order",
       [](Scene& s) {
         s.readiness.as_object()["refs"] =
             bj::array{"runtime-artifact:sidecar", "runtime-artifact:python-venv"};
       },
       "video_project_runtime_readiness_producer_invalid"},
      {"asr missing", [](Scene& s) { s.asr = nullptr; }, "video_project_asr_producer_missing_or_untrusted"},
      {"asr archived", [](Scene& s) { s.asr_archived = true; },
       "video_project_postflight_artifact_scope_invalid"},
      {"asr payload", [](Scene& s) { s.asr_payload.as_object()["outputDigest"] = digest_of("other"); },
       "video_project_postflight_measurement_mismatch"},
      {"visual run failed", [](Scene& s) { s.visual_run_status = "failed"; },
       "video_project_postflight_run_scope_invalid"},
      {"too few frames", [this](Scene& s) { set_frames(s, 7); },
       "video_project_visual_difference_producer_invalid"},
      {"baseline changed", [](Scene& s) { s.baseline_bytes = "baseline render, edited"; },
       "video_project_baseline_digest_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = scene();
    c.change(s);
    install(s);
    if (HasFatalFailure()) return;
    const bj::value made = deliver(s);
    ASSERT_TRUE(made.is_object());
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
  const bj::value package{{"evidenceProfile", "final_cut_integrity_v1"}};
  Scene s = scene();
  install(s);
  const fs::path transactions = root_ / "Video" / "vp-1" / "transactions";
  const bj::value parent = store::testing::make_document("vp-1", 1);
  // Committed the revision, but carries no patches that lead back to its parent.
  const bj::value unproven = store::testing::make_transaction("vp-1", "tx-2", parent, s.document);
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
  auto record = [&](std::string status, bj::object details, std::vector<company::DeliverableSourceRef> refs,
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
  std::vector<company::DeliverableSourceRef> twice = refs;
  twice.push_back({"video_render_job", "job-9", std::nullopt});
  const bj::object details{{"videoProjectId", "vp-1"},
                           {"renderJobId", "job-1"},
                           {"revision", document.at("revision")},
                           {"renderStatus", "succeeded"},
                           {"deliveryPackage", silent}};
  bj::object other_profile = details;
  other_profile["deliveryPackage"] = bj::object{{"evidenceProfile", "final_cut_integrity_v1"}};
  bj::object no_job = details;
  no_job.erase("renderJobId");
  bj::object other_project = details;
  other_project["videoProjectId"] = "vp-none";
  bj::object older = details;
  older["revision"] = bj::object{{"revisionId", "rev-0"}, {"sequence", 1},
                                 {"contentHash", std::string(64, 'c')}};
  const std::string output = (root_ / "renders" / "silent.mp4").string();
  const struct {
    const char* name;
    std::string id;
    std::string code;
  } cases[] = {
      {"unknown", "d-none", "video_silent_delivery_missing"},
      {"bad id", "-d", "video_project_delivery_evidence_deliverable id_invalid"},
      {"pending", record("pending_approval", details, refs, output), "video_silent_delivery_not_completed"},
      {"other profile", record("completed", other_profile, refs, output),
       "video_silent_delivery_not_completed"},
      {"no job", record("completed", no_job, refs, output), "video_silent_delivery_metadata_invalid"},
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
}

}  // namespace
}  // namespace nuvra
