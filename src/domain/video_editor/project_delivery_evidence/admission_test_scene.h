// Test support: every proof the default admission reads, as values a case may change before
// they are written: rev-2 of "vp-1" rendered by job-2 and measured against the baseline rev-1
// rendered by job-1, and the live artifacts and capability runs behind the measurements.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/deliverables.h"
#include "domain/company/local_tenant.h"
#include "domain/company/records.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "domain/video_editor/project_delivery_evidence/measurement_authority.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_editor::project_delivery_evidence::testing {

// Builds a complete, consistent set of delivery proofs in memory and writes it to disk and to the
// database. The baseline is seeded first, separately from the scenes. A scene is then made as
// plain values, changed by a case if wanted, and installed as a document, evidence files, a
// rendered file, artifact rows and measurement runs. The parts are tied by digests over the file
// bytes and by events that repeat the speech and visual evidence. Those ties are set when the
// scene is built, so a later change to one side breaks them unless the other side is changed too.
inline std::string scene_digest(std::string_view bytes) {
  return "sha256:" + sha256_hex_bytes(bytes);
}

// The members are independent values once built: nothing recomputes a digest or a payload when
// another member changes. A case relies on this to break one link, and must update both sides when
// it wants the link kept.
struct AdmissionScene {
  boost::json::value document;
  boost::json::value render, readiness, asr, visual;
  // Each holds a copy of its evidence under "producer" and becomes the payload of the measurement
  // run's event.
  boost::json::value asr_payload, visual_payload;
  std::string asr_artifact_status = "ready";
  std::string visual_run_status = "succeeded";
  bool asr_artifact_archived = false;
  // Written as the rendered file at install. The digest is taken when the scene is built, so
  // changing these bytes afterwards makes the file differ from what the evidence claims.
  std::string output_bytes = "candidate render";
  // When false only the evidence file is left out; the speech artifact and its run are still
  // inserted.
  bool write_asr = true;
};

// One source for the baseline revision, used in the visual evidence, the deliverable's details and
// the registration, so the three cannot drift apart.
inline boost::json::value scene_base_revision() {
  return boost::json::object{
      {"revisionId", "rev-1"}, {"sequence", 1}, {"contentHash", std::string(64, 'b')}};
}

inline AdmissionScene proven_admission_scene(const std::string& project_id) {
  namespace bj = boost::json;
  AdmissionScene s;
  s.document = with_revision(base_document(), "rev-2", 2, bj::value("rev-1"));
  // Read back from the document instead of being spelled out, so every evidence file names the
  // revision that the document holds.
  const bj::value revision = *parse_revision_ref(s.document.at("revision"));
  const std::string digest = scene_digest(s.output_bytes);
  // Returns a new object on each call, so members added for one kind of evidence do not leak into
  // another.
  auto common = [&](std::string_view schema) {
    return bj::object{{"schemaVersion", schema},
                      {"projectId", project_id},
                      {"videoProjectId", "vp-1"},
                      {"revision", revision},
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
  // The order is part of the proof: the same two references swapped are refused.
  readiness["refs"] = bj::array{"runtime-artifact:python-venv", "runtime-artifact:sidecar"};
  readiness["status"] = "ready";
  readiness["summaryCode"] = "runtime_ready";
  s.readiness = readiness;
  bj::object asr = common(kAsrEvidence.schema);
  // The part after the scheme is the artifact id that install inserts, so the two must be changed
  // together.
  asr["ref"] = "nuvra-artifact://asr-art";
  asr["status"] = "pass";
  asr["summaryCode"] = "asr_pass";
  asr["report"] = parsed(
      R"({"productionGate":"visual_recompile","changedBeatCount":0,"changedBeatIds":[],)"
      R"("alignmentEvidenceRefs":[],"checks":[{"id":"postflight-asr:beat-1","status":"pass",)"
      R"("scriptMatchRate":0.97,"verificationMode":"exact"}]})");
  s.asr = asr;
  bj::array frames;
  // Eight frames are just enough for the comparison. The remainder by 4 spreads them over beat-0
  // to beat-3, two frames each, at 0 to 10.5 seconds.
  for (int i = 0; i < 8; ++i) {
    frames.push_back(bj::object{{"beatId", "beat-" + std::to_string(i % 4)},
                                {"timeSeconds", i * 1.5},
                                {"meanAbsoluteDifference", 0.25},
                                {"changedPixelRatio", 0.3}});
  }
  bj::object visual = common(kVisualDifferenceEvidence.schema);
  // Install turns "run:visual" into the artifact's row id with measurement_artifact_id, so the
  // reference and that argument must stay the same.
  visual["ref"] = "nuvra-artifact://run:visual";
  visual["status"] = "passed";
  visual["summaryCode"] = "visual_difference_passed";
  visual["baseRevision"] = scene_base_revision();
  visual["baseRenderRef"] = "video-render-job:job-1";
  // Must be the digest of the exact bytes that seed_scene_baseline writes and registers.
  visual["baseOutputDigest"] = scene_digest("baseline render");
  visual["candidateRenderRef"] = "video-render-job:job-2";
  visual["candidateOutputDigest"] = digest;
  visual["evidenceRefs"] = bj::array{"nuvra-artifact://frame-a", "nuvra-artifact://frame-b"};
  // The totals follow from the frames above: 8 frames, all counted as changed, 4 beats, and a mean
  // of 0.25 because every frame has that difference. No threshold is missed, so the reasons list
  // is empty.
  visual["report"] =
      bj::object{{"status", "passed"},     {"frames", frames},      {"frameCount", 8},
                 {"changedFrameCount", 8}, {"changedBeatCount", 4}, {"meanDifference", 0.25},
                 {"reasons", bj::array()}};
  s.visual = visual;
  s.asr_payload =
      bj::object{{"projectId", project_id}, {"outputDigest", digest}, {"producer", asr}};
  s.visual_payload =
      bj::object{{"projectId", project_id}, {"outputDigest", digest}, {"producer", visual}};
  return s;
}

// The visual report edited, and the measurement run's event kept in step with it.
template <class Edit>
void edit_scene_visual_report(AdmissionScene& s, Edit edit) {
  // The report is edited in place first and the whole evidence is copied into the event
  // afterwards; the other way round the event would keep the old report.
  edit(s.visual.at("report").as_object());
  s.visual_payload.as_object()["producer"] = s.visual;
}

inline void insert_measurement_artifact(storage::Connection& db, const std::string& project_id,
                                        const std::string& id, const std::string& run_id,
                                        const std::string& status, bool archived) {
  // A failed ASSERT leaves only this helper, so the caller carries on with the test already marked
  // as failed. An archived row differs from a live one only in having archived_at set instead of
  // NULL.
  ASSERT_TRUE(db.exec(fmt::format(
      "INSERT INTO live_artifacts (artifact_id, workspace_id, project_id, run_id, kind, title, "
      "status, refresh_status, created_at, updated_at, archived_at) VALUES ('{}', 'local', "
      "'{}', '{}', 'live_document', 'Measure', '{}', 'idle', 't', 't', {})",
      id, project_id, run_id, status, archived ? "'t'" : "NULL")));
}

// A video production run whose only event is the producer's, with `payload`.
inline void insert_measurement_run(storage::Connection& db, const std::string& project_id,
                                   const std::string& id, const std::string& status,
                                   const boost::json::value& payload) {
  auto created = workflow_capabilities::create_capability_run(
      db, {.id = id, .capability_id = "video.production.run", .project_id = project_id});
  ASSERT_TRUE(created) << created.error().text();
  // Moved as the dispatcher moves it, so its execution run agrees with the status it shows.
  std::vector<std::string> steps;
  // A final status is reached through "running": "failed" gives the steps running, failed.
  // "running" gives one step and "queued" none.
  if (status != "queued") steps.emplace_back("running");
  if (status != "queued" && status != "running") steps.push_back(status);
  for (const std::string& step : steps) {
    auto moved =
        workflow_capabilities::transition_capability_run(db, {.run_id = id, .status = step});
    ASSERT_TRUE(moved) << moved.error().text();
  }
  // Clears whatever events the calls above recorded, so it has to come after the last transition
  // and before the insert.
  ASSERT_TRUE(
      db.exec(fmt::format("DELETE FROM capability_run_events WHERE run_id = '{}'", id)));
  // The event's own status is "succeeded" whatever the run's status is, so a failed run is told
  // apart by the run and not by its event.
  auto s = db.prepare(
      "INSERT INTO capability_run_events (id, run_id, sequence, event_type, status, "
      "payload_json, occurred_at) VALUES (?1, ?2, 1, 'video.production.postflight', "
      "'succeeded', ?3, 't')");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind_text(1, id + "-event"));
  ASSERT_TRUE(s->bind_text(2, id));
  ASSERT_TRUE(s->bind_text(3, json::write(payload)));
  ASSERT_TRUE(s->step());
}

// The earlier completed delivery of rev-1 by job-1, its file under `root`, registered as the
// baseline the scene is measured against.
inline void seed_scene_baseline(storage::Connection& db, const company::LocalTenantContext& tenant,
                                const company::Project& project, const std::filesystem::path& root,
                                BaselineRegistration& registration) {
  namespace bj = boost::json;
  const std::filesystem::path file = root / "delivered" / "base.mp4";
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the deliverable that points to them is recorded.
  std::ofstream(file, std::ios::binary) << "baseline render";
  company::Deliverable d;
  d.kind = "video";
  d.status = "completed";
  d.project_id = project.id;
  d.company_id = project.company_id;
  d.title = "Baseline";
  d.source_path = file.string();
  d.details_json = bj::object{{"videoProjectId", "vp-1"},
                              {"renderJobId", "job-1"},
                              {"revision", scene_base_revision()},
                              {"renderStatus", "succeeded"}};
  // The job id is bare here, while the registration below uses the "video-render-job:" form for
  // the same job.
  d.source_refs = {{"video_project", "vp-1", std::nullopt},
                   {"video_project_revision", "rev-1", std::nullopt},
                   {"video_render_job", "job-1", std::nullopt}};
  auto recorded =
      company::record_deliverable(db, tenant.tenant_id, tenant.owner_user_id, d, "base-key");
  ASSERT_TRUE(recorded) << recorded.error().text();
  // Filled only after the record is stored, because the deliverable reference needs its new id.
  // The caller's object is set so that tests can compare against that reference.
  registration = BaselineRegistration{project.id,
                                      "vp-1",
                                      "rev-1",
                                      "video-render-job:job-1",
                                      "opc-deliverable:" + recorded->id,
                                      scene_base_revision(),
                                      "pass",
                                      scene_digest("baseline render"),
                                      false};
  ASSERT_TRUE(write_baseline_registration(project, registration));
}

// The evidence kind is a directory and the render job names the file, for example
// revisions/rev-2/asr/job-2.json.
inline std::filesystem::path scene_evidence_path(const std::filesystem::path& root,
                                                 std::string_view kind) {
  return root / "Video" / "vp-1" / "revisions" / "rev-2" / std::string(kind) / "job-2.json";
}
// Install writes the file here and the tests pass the same path to the admission, so both go
// through this one function.
inline std::string scene_output_path(const std::filesystem::path& root) {
  return (root / "renders" / "job-2.mp4").string();
}

// The scene written under the workspace `root`, with fresh measurement runs named by `install`
// (runs keep their ledger links, so each install makes new ones).
inline void install_admission_scene(storage::Connection& db, const std::string& project_id,
                                    const std::filesystem::path& root, const AdmissionScene& s,
                                    int install) {
  const std::filesystem::path video = root / "Video" / "vp-1";
  // Removes evidence left by an earlier install. Without it a scene with write_asr off would still
  // find the previous speech file.
  std::filesystem::remove_all(video / "revisions" / "rev-2");
  ASSERT_TRUE(project_store::write_video_project_document(
      video / std::string(project_store::kVideoProjectDocumentName), s.document));
  ASSERT_TRUE(write_delivery_evidence(scene_evidence_path(root, "render"), s.render));
  ASSERT_TRUE(write_delivery_evidence(scene_evidence_path(root, "runtime-readiness"), s.readiness));
  if (s.write_asr) {
    ASSERT_TRUE(write_delivery_evidence(scene_evidence_path(root, "asr"), s.asr));
  }
  ASSERT_TRUE(write_delivery_evidence(scene_evidence_path(root, "visual-difference"), s.visual));
  const std::filesystem::path output = scene_output_path(root);
  std::filesystem::create_directories(output.parent_path());
  std::ofstream(output, std::ios::binary) << s.output_bytes;
  // Artifact ids are the same in every install, so the old rows must go before new ones are
  // inserted. Runs are left in place and get new names instead: install 3 uses run-asr-3 and
  // run-vis-3.
  ASSERT_TRUE(db.exec("DELETE FROM live_artifacts;"));
  const std::string asr_run = "run-asr-" + std::to_string(install);
  const std::string visual_run = "run-vis-" + std::to_string(install);
  insert_measurement_artifact(db, project_id, "asr-art", asr_run, s.asr_artifact_status,
                              s.asr_artifact_archived);
  // The visual artifact is always ready and not archived, so visual cases vary through the run's
  // status or the payload.
  insert_measurement_artifact(db, project_id, measurement_artifact_id("run:visual"), visual_run,
                              "ready", false);
  insert_measurement_run(db, project_id, asr_run, "succeeded", s.asr_payload);
  insert_measurement_run(db, project_id, visual_run, s.visual_run_status, s.visual_payload);
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence::testing
