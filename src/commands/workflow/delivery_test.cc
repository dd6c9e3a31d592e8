// The delivery node over a real deliverable store: the node's own refusals, the live artifact
// manifest checks and the media checks in their order (nothing written on any refusal), reuse
// of a deliverable holding the same file, one deliverable per attempt key, and pending media.
#include "commands/workflow/delivery.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/workflow/delivery_checks.h"
#include "domain/company/company_service.h"
#include "domain/company/default_company.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = domain::workflow;

// Takes the parse result without a check, so it is for well-formed text only.
bj::value dv_json(std::string_view text) { return *nuvra::json::parse(text); }

// Creates missing folders and replaces an existing file, so a test can rewrite the manifest or
// preview at will. The temporary stream is gone by the end of its statement, so the text is on
// disk before the node reads it.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets up a migrated store with a default company and project, a run "run-1" with a node
// "deliver", a valid live artifact folder and a media file. Tests start from this deliverable
// state and break one thing at a time, then compare the refusal text and the number of stored
// deliverables.
class DeliveryNodeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Reset here and again in TearDown, so that registrations from one test are not still there
    // for the next.
    storage::reset_app_migrations_for_testing();
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built store.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto co = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(co);
    auto project =
        domain::company::ensure_default_project(tenant->tenant_id, co->id, tenant->owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    // The id of a project that exists in the store; the run and the pending artifact both name it.
    project_ = project->id;
    run_.run.id = "run-1";
    run_.run.workflow_id = "wf-1";
    run_.run.project_id = project_;
    node_.id = "deliver";
    node_.name = "Deliver";
    node_.type = "delivery";
    folder_ = temp_path() / "artifact";
    manifest_ = folder_ / "manifest.json";
    // Format "html_template_v1" goes with the "single_html" preview in live_input, so the fixture
    // passes through the one-way exception in document_format_matches.
    write_manifest(
        R"({"artifactId":"la-1","runId":"run-1","document":{"format":"html_template_v1"}})");
    write_file(folder_ / "preview.html", "<p>hi</p>");
    media_ = temp_path() / "clip.mp4";
    // Ten bytes, which the size tests rely on: a recorded 10 matches and 11 does not.
    write_file(media_, "0123456789");
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  void write_manifest(std::string_view text) { write_file(manifest_, text); }

  // Names no expected file, so a delivery from it has no artifact path and can't be reused by file
  // match.
  bj::object live_input() const {
    return bj::object{{"artifactId", "la-1"},
                      {"manifestPath", manifest_.string()},
                      {"primaryPreview", "single_html"}};
  }
  // Adds a node run and an edge into the delivery node together. The node becomes a candidate
  // without a reference if its output names an artifact, while the artifacts list serves the media
  // check.
  void add_upstream(std::string node_id, bj::value output, std::vector<bj::value> artifacts = {},
                    std::string status = "success") {
    wf::WorkflowRunNode nr;
    nr.run_id = run_.run.id;
    nr.node_id = node_id;
    nr.status = std::move(status);
    nr.output = std::move(output);
    nr.artifacts = std::move(artifacts);
    run_.node_runs.push_back(std::move(nr));
    wf::WorkflowEdge edge;
    edge.id = "e-" + node_id;
    edge.from_node_id = node_id;
    edge.to_node_id = node_.id;
    run_.run.definition_snapshot.edges.push_back(edge);
  }
  bj::value media_artifact(std::string_view mime = "video/mp4") const {
    return bj::object{{"id", "m-1"}, {"mimeType", mime}, {"localPath", media_.string()}};
  }
  // The count comes back as text, so it is compared with "0" or "1" as strings.
  std::string deliverables() {
    return storage::first_column_text("SELECT COUNT(*) FROM deliverables");
  }
  // An unexpected success gives "<ok>", which no refusal equals, so the mismatch shows up in the
  // test output.
  std::string refusal(const bj::value& input) {
    auto r = run_delivery_node(run_, node_, input);
    return r ? "<ok>" : r.error().text();
  }

  wf::WorkflowRunDetail run_;
  wf::WorkflowNode node_;
  std::string project_;
  fs::path folder_, manifest_, media_;
};

// Covers the refusals that come before any file is looked at, and in which order they come.
TEST_F(DeliveryNodeTest, NodeRefusalsComeFirstAndWriteNothing) {
  struct Case {
    bj::value metadata;
    bj::value input;
    std::string run_project;  // empty: the run has none
    std::string error;
  };
  // The first two rows have an empty input, so they would also fail for want of an artifact;
  // getting the target refusal shows that check_target runs first. The later rows have null
  // metadata, which passes it, and fail on the project or the artifact.
  const std::vector<Case> cases = {
      {dv_json(R"({"deliveryTargetType":"cloud"})"), bj::object{}, "P",
       "project_delivery_target_unsupported: 请使用项目交付；云端发布尚未接入此节点"},
      {dv_json(R"({"deliveryTargetType":"local_directory","deliveryDirectoryPath":"/tmp/x"})"),
       bj::object{}, "P",
       "project_delivery_directory_unsupported: 请清除自定义目录，使用当前项目交付"},
      {nullptr, dv_json(R"({"artifactId":"a"})"), "", "project.delivery.create requires projectId"},
      {nullptr, dv_json(R"({"artifactId":"a","projectId":"Q"})"), "P",
       "project_delivery_project_mismatch"},
      {nullptr, dv_json(R"({"title":"x"})"), "P", "project.delivery.create requires artifactId"},
  };
  for (const Case& c : cases) {
    node_.metadata = c.metadata;
    if (c.run_project.empty()) {
      run_.run.project_id.reset();
    } else {
      // "P" stands for the fixture's project, whose id is known only at run time.
      run_.run.project_id = c.run_project == "P" ? project_ : c.run_project;
    }
    EXPECT_EQ(refusal(c.input), c.error);
  }
  EXPECT_EQ(deliverables(), "0");
}

TEST_F(DeliveryNodeTest, UpstreamChoiceIsAmbiguousUnlessReferenced) {
  // A blank directory must count as not set, or every delivery in this test would be refused by
  // check_target.
  node_.metadata =
      dv_json(R"({"deliveryTargetType":"local_directory","deliveryDirectoryPath":" "})");
  // "a" and "b" both have an edge into the node and both name an artifact, so without a reference
  // neither can be preferred.
  add_upstream("a", dv_json(R"({"artifactId":"m-0"})"));
  add_upstream("b", bj::object{{"artifactId", "m-1"}, {"artifactPath", media_.string()}},
               {media_artifact()});
  EXPECT_EQ(refusal(bj::object{}), "project_delivery_artifact_ambiguous: 请选择要交付的产物");
  // "videoArtifact" holds an id that only "b" has, which settles the choice. The blank title falls
  // back to the node's name.
  auto picked = run_delivery_node(run_, node_, dv_json(R"({"videoArtifact":"m-1","title":" "})"));
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(picked->at("artifactId"), "m-1");
  EXPECT_EQ(picked->at("title"), "Deliver");
  // The input gives no primary preview, so this is the part of "video/mp4" before the slash.
  EXPECT_EQ(picked->at("primaryPreview"), "video");
  EXPECT_EQ(picked->at("artifactPath").as_string(), media_.string());
  EXPECT_FALSE(picked->as_object().contains("reusedExisting"));
  EXPECT_EQ(picked->at("redaction"), dv_json(R"({"rawArtifactBytesIncluded":false})"));
  // Pins the key format. Changing it would make a retry of an older attempt look like a new
  // delivery.
  EXPECT_EQ(storage::first_column_text("SELECT idempotency_key || '|' || kind || '|' || "
                                       "source_event FROM deliverables"),
            "workflow-delivery:run-1:deliver:m-1|workflow_artifact|workflow.artifact.delivered");
  EXPECT_EQ(storage::first_column_text("SELECT group_concat(source_kind || ':' || source_id || "
                                       "':' || label, ',') FROM deliverable_source_refs"),
            "artifact:m-1:Workflow artifact,workflow_run:run-1:Workflow run");

  // The same file again, from another run: reused, nothing written.
  run_.run.id = "run-2";
  // With "run-2" the idempotency key differs from the stored one, so only the file match can lead
  // back to the same deliverable. The new title is ignored because the stored record is returned
  // as it is.
  auto again = run_delivery_node(run_, node_, dv_json(R"({"videoArtifact":"m-1","title":"New"})"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->at("reusedExisting"), true);
  EXPECT_EQ(again->at("deliverableId"), picked->at("deliverableId"));
  EXPECT_EQ(again->at("title"), "Deliver");
  EXPECT_EQ(deliverables(), "1");
}

// Each row makes one check fail, in roughly the order check_live_artifact_delivery runs them, so a
// check that moved or vanished shows up as a different code.
TEST_F(DeliveryNodeTest, LiveArtifactChecksInOrder) {
  struct Case {
    std::string manifest;  // empty: keep the fixture's
    std::function<void(bj::object&)> edit;
    std::string error;
  };
  // Captures by value, since the returned function is called after the arguments are gone.
  auto with = [](std::string key, bj::value v) {
    return [key, v](bj::object& in) { in[key] = v; };
  };
  auto none = [](bj::object&) {};
  // Rows change the manifest, the input or both. The row with "workflowRunId" of run-9 and a
  // matching "provenance" shows that the first run id found decides. The format row swaps the
  // accepted pair and must fail.
  const std::vector<Case> cases = {
      {"", [](bj::object& in) { in.erase("primaryPreview"); },
       "project.delivery.create requires primaryPreview"},
      {"", [&](bj::object& in) { in["manifestPath"] = (folder_ / "nope.json").string(); },
       "project_delivery_manifest_missing"},
      {"", [&](bj::object& in) { in["manifestPath"] = folder_.string(); },
       "project_delivery_manifest_missing"},
      {"{", none, "project_delivery_manifest_invalid"},
      {R"({"runId":"run-1"})", none, "project_delivery_manifest_artifact_missing"},
      {R"({"artifactId":"other"})", none, "project_delivery_artifact_mismatch"},
      {R"({"artifactId":"la-1","workflowRunId":"run-9","provenance":{"runId":"run-1"}})", none,
       "project_delivery_run_mismatch"},
      {R"({"artifactId":"la-1","provenance":{"workflowRunId":"run-9"}})", none,
       "project_delivery_run_mismatch"},
      {R"({"artifactId":"la-1","projectId":"other"})", none, "project_delivery_project_mismatch"},
      {R"({"artifactId":"la-1","delivery":{"eligible":false}})", none,
       "project_delivery_not_eligible"},
      {R"({"artifactId":"la-1"})", with("projectDelivery", dv_json(R"({"eligible":false})")),
       "project_delivery_not_eligible"},
      {R"({"artifactId":"la-1","qualityGate":{"status":"needs_review"}})", none,
       "project_delivery_quality_blocked"},
      {R"({"artifactId":"la-1","document":{"format":"single_html"}})",
       with("primaryPreview", "html_template_v1"), "project_delivery_primary_preview_mismatch"},
      {R"({"artifactId":"la-1"})", with("artifactPath", bj::value((temp_path() / "gone").string())),
       "project_delivery_source_missing"},
      {R"({"artifactId":"la-1"})", with("artifactPath", bj::value(folder_.string())),
       "project_delivery_source_invalid"},
  };
  for (const Case& c : cases) {
    // Written anew for every row, so no row sees the manifest of the one before it.
    write_manifest(
        c.manifest.empty()
            ? R"({"artifactId":"la-1","runId":"run-1","document":{"format":"html_template_v1"}})"
            : c.manifest);
    bj::object in = live_input();
    c.edit(in);
    EXPECT_EQ(refusal(in), c.error) << c.manifest;
  }
  EXPECT_EQ(deliverables(), "0");

  // Preview problems: empty, a link to a file elsewhere, missing.
  write_manifest(R"({"artifactId":"la-1"})");
  // The page exists and resolves, but has no content.
  write_file(folder_ / "preview.html", "");
  EXPECT_EQ(refusal(live_input()), "project_delivery_preview_invalid");
  write_file(temp_path() / "elsewhere.html", "x");
  // Removed first, because create_symlink fails when the name is already taken.
  fs::remove(folder_ / "preview.html");
  fs::create_symlink(temp_path() / "elsewhere.html", folder_ / "preview.html");
  // The link resolves to a file outside the manifest's folder, so the refusal is "invalid";
  // "missing" is kept for a page that isn't there.
  EXPECT_EQ(refusal(live_input()), "project_delivery_preview_invalid");
  fs::remove(folder_ / "preview.html");
  EXPECT_EQ(refusal(live_input()), "project_delivery_preview_missing");
  write_file(folder_ / "preview.html", "<p>hi</p>");

  // The size limit: exactly 2 MiB is read, one byte more is not.
  std::string body = R"({"artifactId":"la-1"})";
  // Trailing spaces leave the JSON valid while bringing the file to exactly the limit, so only the
  // size can decide the outcome.
  body.append(kDeliveryManifestMaxBytes - body.size(), ' ');
  write_manifest(body);
  auto delivered = run_delivery_node(run_, node_, bj::value(live_input()));
  ASSERT_TRUE(delivered) << delivered.error().text();
  EXPECT_EQ(delivered->at("previewUri").as_string(), (folder_ / "preview.html").string());
  // live_input names no expected file, so there is none to report.
  EXPECT_EQ(delivered->at("artifactPath"), nullptr);
  write_manifest(body + " ");
  EXPECT_EQ(refusal(live_input()), "project_delivery_manifest_too_large");

  // Retried: the same attempt key, one deliverable.
  write_manifest(R"({"artifactId":"la-1"})");
  // The manifest has changed since, but run, node and artifact are the same. With no file to
  // match, the equal id can only come from the idempotency key.
  auto retried = run_delivery_node(run_, node_, bj::value(live_input()));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->at("deliverableId"), delivered->at("deliverableId"));
  EXPECT_EQ(deliverables(), "1");
  // Reads back the stored details to see that they keep the manifest path as given, the node and
  // the default for derivatives.
  auto details = dv_json(storage::first_column_text("SELECT details_json FROM deliverables"));
  EXPECT_EQ(details.at("liveArtifact").at("manifestPath").as_string(), manifest_.string());
  EXPECT_EQ(details.at("nodeId"), "deliver");
  EXPECT_EQ(details.at("exportDerivatives"), bj::array());
}

// As for live artifacts, each row breaks one thing about an otherwise deliverable media artifact.
TEST_F(DeliveryNodeTest, MediaChecksInOrder) {
  write_file(temp_path() / "empty.mp4", "");
  struct Case {
    bj::value artifact;
    bj::object input;
    std::string error;
  };
  // Lays the extra members over a valid artifact. A member is replaced whole, not merged, so a
  // given "storage" holds just what the row states.
  auto art = [&](std::string_view extra) {
    bj::value a = media_artifact();
    const bj::value more = dv_json(extra);
    for (const auto& m : more.as_object()) a.as_object()[m.key()] = m.value();
    return a;
  };
  const bj::object base{{"artifactId", "m-1"}};
  // The "empty.mp4" row records a size of 0, which agrees with the file, and must still be refused
  // for being empty. The row with mimeType 5 has a good type under "storage" that must not be
  // used. The last row records 11 bytes for the 10-byte clip.
  const std::vector<Case> cases = {
      {art(R"({"id":"other"})"), base, "project_delivery_artifact_not_in_run"},
      {art(R"({"status":"pending"})"), base, "project_delivery_media_job_missing"},
      {art(R"({"provenance":{"projectId":"other"}})"), base, "project_delivery_project_mismatch"},
      {art(R"({"projectDelivery":{"eligible":false}})"), base, "project_delivery_not_eligible"},
      {art(R"({"deliveryChecks":{"a":"passed","b":"failed"}})"), base,
       "project_delivery_quality_blocked"},
      {art(R"({"mimeType":5,"storage":{"mimeType":"video/mp4"}})"), base,
       "project_delivery_media_type_required"},
      {art(R"({"mimeType":"Video/mp4"})"), base, "project_delivery_manifest_required"},
      {art(R"({"mimeType":"text/html"})"), base, "project_delivery_manifest_required"},
      {art("{}"), bj::object{{"artifactId", "m-1"}, {"primaryPreview", "image"}},
       "project_delivery_primary_preview_mismatch"},
      {dv_json(R"({"id":"m-1","mimeType":"video/mp4"})"), base, "project_delivery_source_required"},
      {art(R"({"localPath":"/nonexistent/x.mp4"})"), base, "project_delivery_source_missing"},
      {art(fmt::format(R"({{"localPath":"{}","storage":{{"sizeBytes":0}}}})",
                       (temp_path() / "empty.mp4").string())),
       base, "project_delivery_source_invalid"},
      {art("{}"),
       bj::object{{"artifactId", "m-1"}, {"artifactPath", (temp_path() / "empty.mp4").string()}},
       "project_delivery_source_mismatch"},
      {art(R"({"storage":{"sizeBytes":11}})"), base, "project_delivery_source_changed"},
  };
  for (const Case& c : cases) {
    // Clears the node runs but leaves their edges. Repeated edges change nothing, as has_edge
    // needs only one.
    run_.node_runs.clear();
    // The null output makes this node no upstream candidate; the artifact is found by the id in
    // the input.
    add_upstream("gen", nullptr, {c.artifact});
    EXPECT_EQ(refusal(c.input), c.error) << bj::serialize(c.artifact);
  }
  // Only a successful node run's artifacts count.
  run_.node_runs.clear();
  // Same artifact as in a good run, so only the node's status can cause the refusal.
  add_upstream("gen", nullptr, {media_artifact()}, "failed");
  EXPECT_EQ(refusal(base), "project_delivery_artifact_not_in_run");
  EXPECT_EQ(deliverables(), "0");

  // The bare word "audio" is a media type; a size given as text is not compared.
  run_.node_runs.clear();
  // The text "11" differs from the real 10 bytes, so this delivery succeeds only if the size is
  // left uncompared. The type comes from the artifact and not from the ".mp4" name.
  add_upstream("gen", nullptr, {art(R"({"mimeType":"audio","storage":{"sizeBytes":"11"}})")});
  auto audio = run_delivery_node(run_, node_, bj::value(base));
  ASSERT_TRUE(audio) << audio.error().text();
  EXPECT_EQ(audio->at("primaryPreview"), "audio");
}

// A pending artifact is completed from its stored media job: refused while the job runs or
// when the job belongs elsewhere, delivered once it is ready.
TEST_F(DeliveryNodeTest, PendingMediaWaitsForItsJob) {
  namespace caps = domain::workflow_capabilities;
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  // Run, project and artifact id match the pending artifact below, so each variant fails for its
  // own change and not for a job that belongs elsewhere.
  caps::MediaJobRecord job;
  job.id = "job-1";
  job.capability_id = "video.generate";
  job.kind = "video";
  job.status = "running";
  job.display_state = "generating";
  job.prompt = "a clip";
  job.run_id = "run-1";
  job.project_id = project_;
  job.artifact_id = "m-1";
  ASSERT_TRUE(caps::insert_media_job(*db, job));
  // A complete media record without storage, so nothing could be delivered from it as it stands.
  // The spaces around the job id are deliberate input: the job must still be found.
  const bj::value pending = dv_json(fmt::format(
      R"({{"schemaVersion":1,"id":"m-1","kind":"video","capabilityId":"video.generate",)"
      R"("status":"pending","displayState":"generating","storage":null,)"
      R"("preview":{{"mode":"pending","mediaType":"video","title":"Clip"}},)"
      R"("provenance":{{"runId":"run-1","capabilityId":"video.generate","providerId":"p",)"
      R"("bindingId":"b","executionTargetId":"t","projectId":"{}"}},)"
      R"("createdAt":"2026-01-01T00:00:00Z","message":null,)"
      R"("metadata":{{"mediaJobId":" job-1 "}}}})",
      project_));
  const bj::value input = bj::object{{"artifactId", "m-1"}};
  struct Case {
    std::string name;
    bj::value artifact;
    std::string refusal;
  };
  // Each variant is a copy of the pending artifact with one change, so the original can be used
  // again for the first row and for the ready job.
  bj::value unknown_job = pending;
  unknown_job.as_object()["metadata"] = bj::object{{"mediaJobId", "job-9"}};
  bj::value no_job = pending;
  no_job.as_object()["metadata"] = bj::object{};
  bj::value other_run = pending;
  other_run.as_object()["provenance"].as_object()["runId"] = "run-9";
  bj::value not_a_record = pending;
  // The job is still found, so the refusal comes from reading the record and not from the lookup
  // before it.
  not_a_record.as_object().erase("kind");
  const Case cases[] = {
      {"job still running", pending,
       "project_delivery_media_pending: 媒体任务仍在生成，请稍后重试交付"},
      {"no such job", unknown_job, "project_delivery_media_job_missing"},
      {"no job named", no_job, "project_delivery_media_job_missing"},
      {"job of another run", other_run, "workflow_media_job_provenance_mismatch"},
      {"artifact that is no media record", not_a_record, "project_delivery_media_record_invalid"},
  };
  for (const Case& c : cases) {
    run_.node_runs.clear();
    add_upstream("gen", nullptr, {c.artifact});
    EXPECT_EQ(refusal(input), c.refusal) << c.name;
  }
  EXPECT_EQ(deliverables(), "0");

  // Ready: the job's file is what is delivered, and the stored artifact stays pending.
  caps::MediaJobStateUpdate ready;
  ready.job_id = "job-1";
  ready.status = "ready";
  ready.display_state = "ready";
  ready.finished_at = "2026-01-01T00:01:00Z";
  // Points at the fixture's clip and gives its true size of 10, so the completed artifact passes
  // the file and size checks.
  ready.storage = dv_json(fmt::format(
      R"({{"uri":"file://clip","absolutePath":"{}","mimeType":"video/mp4","sizeBytes":10}})",
      media_.string()));
  ready.preview = dv_json(
      fmt::format(R"({{"mode":"file","absolutePath":"{}","mediaType":"video","title":"Clip"}})",
                  media_.string()));
  ASSERT_TRUE(caps::update_media_job_state(*db, std::nullopt, ready));
  run_.node_runs.clear();
  // The same pending artifact as before; only the job has changed since it was refused.
  add_upstream("gen", nullptr, {pending});
  auto delivered = run_delivery_node(run_, node_, input);
  ASSERT_TRUE(delivered) << delivered.error().text();
  EXPECT_EQ(delivered->at("status"), "succeeded");
  EXPECT_EQ(delivered->at("artifactPath").as_string(), media_.string());
  // Completion works on a copy, so the run's own artifact must not have moved to "ready".
  EXPECT_EQ(run_.node_runs.front().artifacts.front().at("status"), "pending");

  // Copied from the ready update, so it still has a usable file; the failed status alone must
  // cause the refusal.
  caps::MediaJobStateUpdate failed = ready;
  failed.status = "failed";
  failed.display_state = "failed";
  failed.error_message = "provider refused";
  ASSERT_TRUE(caps::update_media_job_state(*db, std::nullopt, failed));
  // This clip has already been delivered, yet the job's failure is returned: the media check runs
  // before the search for a deliverable to reuse.
  EXPECT_EQ(refusal(input), "workflow_media_job_failed: provider refused");
}

}  // namespace
}  // namespace nuvra::commands::workflow
