// The recovery description of media jobs over real files and a real app.db: what each state of
// the result file, the live artifact, the output copy and the provider task leaves allowed.
#include "commands/workflow/media_recovery.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/workflow/media_job_commands.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "platform/file_system.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/tool_output_redaction.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;

// The length is given as 8 so that exactly the PNG signature is taken, and the text after it
// brings the whole to 21 bytes. The leading bytes satisfy a check of the format, although no
// decoder could open the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";
// The folder and the file name repeat the run id and artifact id that ready_job() sets, and the
// extension goes with its image/png proof. Change them together, or the checkpoint no longer fits
// the job.
const std::string kResult = ".nuvra/artifacts/media/run-1/art-1.png";

// Everything is public because the case tables hold lambdas that reach the fixture through a
// MediaRecoveryTest reference. Inside a TEST_F body, which is a derived class, protected members
// could not be reached that way. The tests share one app.db and the folders under the temporary
// path, and reset() brings both back to the starting state.
class MediaRecoveryTest : public nuvra::testing::TestEnvironment {
 public:
  fs::path temp() const { return temp_path(); }
  void SetUp() override {
    TestEnvironment::SetUp();
    // Migrations run before reset(), whose DELETE needs the live_artifacts table to exist.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    reset();
  }

  // Fresh workspace, output folder and no live artifact rows.
  void reset() {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // A row left by the previous case would still claim art-1, and a case that expects no
    // projection would then find one.
    ASSERT_TRUE(db->exec("DELETE FROM live_artifacts"));
    // Two of these folders exist only after certain cases: "moved" takes the renamed workspace and
    // "elsewhere" takes the run folder that is replaced by a link. Removing "ws" deletes such a
    // link but not its target, so "elsewhere" needs its own removal before the next rename onto
    // that name.
    for (const char* dir : {"ws", "out", "moved", "elsewhere"}) fs::remove_all(temp_path() / dir);
    fs::create_directories(temp_path() / "ws");
    fs::create_directories(temp_path() / "out");
    // Both roots are kept in canonical form because a workspace root reached through a link is
    // refused as changed. A temporary folder that itself lies behind a link would otherwise fail
    // every case.
    root_ = *platform::canonical_path(temp_path() / "ws");
    out_ = *platform::canonical_path(temp_path() / "out");
    nuvra::testing::write_file(root_ / kResult, kPng);
    // The output copy starts with the same bytes as the result, so a case counts as synced unless
    // it changes this file or the checkpoint's view of it.
    nuvra::testing::write_file(out_ / "clip.png", kPng);
    // The content does not matter to the cases here; what counts is that a live artifact row can
    // name a regular file.
    nuvra::testing::write_file(root_ / "manifest.json", "{}");
  }

  // A ready image job whose checkpoint proves the file, names an output copy and a route
  // that can be asked about the original task.
  wc::MediaJobRecord ready_job() const {
    // No remote id or remote status is set, so by default there is no original task to ask. The
    // record is built in memory and never stored, which is why its description carries version 0.
    wc::MediaJobRecord job;
    job.id = "job-1";
    job.capability_id = "image.generate";
    job.kind = "image";
    job.status = "ready";
    job.provider_id = "acme";
    job.run_id = "run-1";
    job.project_id = "p1";
    job.artifact_id = "art-1";
    // checkpoint() reads root_ and out_, so a job has to be built after reset() has set them.
    job.metadata = bj::object{{"recoveryCheckpoint", checkpoint()}};
    return job;
  }

  bj::object checkpoint() const {
    // The file proof is computed from kPng, so it matches what reset() writes to disk. With the
    // source "explicit_cwd" the workspace verifies without a run binding or a project row; the
    // test of workspace sources replaces that value.
    return bj::object{{"schemaVersion", 1},
                      {"workspace", bj::object{{"root", root_.string()},
                                               {"source", "explicit_cwd"},
                                               {"projectId", "p1"},
                                               {"runId", "run-1"},
                                               {"outputDirectory", out_.string()},
                                               {"outputFileName", nullptr}}},
                      {"routeIdentity", bj::object{{"providerId", "acme"},
                                                   {"modelId", "m1"},
                                                   {"digest", std::string(64, 'a')},
                                                   {"originalQuerySupported", true}}},
                      {"file", bj::object{{"relativePath", kResult},
                                          {"sha256", sha256_hex_bytes(kPng)},
                                          {"sizeBytes", kPng.size()},
                                          {"mimeType", "image/png"}}},
                      {"outputTarget", "clip.png"},
                      {"failureStage", nullptr},
                      {"lastErrorCode", nullptr}};
  }

  // Gives a reference into the job's own metadata, so edits made through it change the job. It
  // throws when the checkpoint is absent or null, and it must not be used after the metadata has
  // been replaced.
  static bj::object& stored(wc::MediaJobRecord& job) {
    return job.metadata.as_object()["recoveryCheckpoint"].as_object();
  }

  // The artifact id is fixed to the one ready_job() uses, so project, run and manifest path alone
  // decide whether the row counts as the job's projection.
  void live_artifact(const char* project, const char* run, const std::string& manifest) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // A null pointer becomes the bare SQL word NULL rather than a quoted string. Other values are
    // wrapped in quotes as they stand, so they must not contain a single quote.
    auto text = [](const char* v) { return v ? fmt::format("'{}'", v) : std::string("NULL"); };
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO live_artifacts (artifact_id, workspace_id, project_id, run_id, kind, title, "
        "status, refresh_status, manifest_path, created_at, updated_at) VALUES ('art-1', "
        "'local', {}, {}, 'live_document', 'Picture', 'ready', 'idle', '{}', 't', 't')",
        text(project), text(run), manifest)));
  }

  fs::path root_;
  fs::path out_;
};

// The whole record, in its key order, for each way a job can stand.
// The checkpoint and the identities inside it: unknown keys refused at every level, every
// element of the array forms required, and what reads writes back the same.
TEST(RecoveryCheckpointRecordTest, ReadsRefusesAndRoundTrips) {
  using nuvra::testing::expect_record_cases;
  // A workspace with all six keys written out, spliced into both the object and the array forms
  // below.
  const std::string ws = R"({"root":"/w","source":"project","projectId":null,"runId":null,)"
                         R"("outputDirectory":null,"outputFileName":null})";
  // Each pair is an input and the expected error, with an empty error for input that is accepted.
  // The first input shows that the object form may leave out optional keys, while the array form
  // needs all seven elements even when the last five are null. 4294967296 is one more than the
  // largest 32-bit unsigned number, so the version is refused for its range and not its type.
  expect_record_cases<RecoveryCheckpoint>({
      {R"({"schemaVersion":1,"workspace":{"root":"/w","source":"project"}})", ""},
      {R"({"schemaVersion":1,"workspace":)" + ws +
           R"(,"routeIdentity":{"providerId":"p","modelId":"m","digest":"d",)"
           R"("originalQuerySupported":true},"file":{"relativePath":"a.png","sha256":"ab",)"
           R"("sizeBytes":3,"mimeType":"image/png"},"outputTarget":"t","failureStage":"s",)"
           R"("lastErrorCode":"e"})",
       ""},
      {R"({"schemaVersion":1,"workspace":{"root":"/w","source":"p","extra":1}})",
       "unknown field `extra`, expected one of `root`, `source`, `projectId`, `runId`, "
       "`outputDirectory`, `outputFileName`"},
      {R"({"schemaVersion":1,"workspace":)" + ws + R"(,"note":1})",
       "unknown field `note`, expected one of `schemaVersion`, `workspace`, `routeIdentity`, "
       "`file`, `outputTarget`, `failureStage`, `lastErrorCode`"},
      {R"({"schemaVersion":1,"workspace":)" + ws +
           R"(,"routeIdentity":{"providerId":"p","modelId":"m","digest":"d",)"
           R"("originalQuerySupported":true,"x":0}})",
       "unknown field `x`, expected one of `providerId`, `modelId`, `digest`, "
       "`originalQuerySupported`"},
      {R"({"schemaVersion":4294967296,"workspace":)" + ws + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([1,)" + ws + R"(,null,null,null,null])",
       "invalid length 6, expected struct RecoveryCheckpoint with 7 elements"},
      {R"([1,)" + ws + R"(,null,null,null,null,null])", ""},
      {R"({"workspace":)" + ws + "}", "missing field `schemaVersion`"},
  });
  expect_record_cases<WorkspaceIdentity>({
      {R"(["/w","project",null,null,null])",
       "invalid length 5, expected struct WorkspaceIdentity with 6 elements"},
      {R"(["/w","project",null,null,null,null])", ""},
  });
  // The record level checks only types and ranges: a size of 0 and a digest of "b" are accepted
  // here. Whether a proof makes sense is decided later by load_recovery_checkpoint, which refuses
  // an empty file and a digest of 63 digits.
  expect_record_cases<MediaFileProof>({
      {R"({"relativePath":"a","sha256":"b","sizeBytes":-1,"mimeType":"m"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"relativePath":"a","sha256":"b","sizeBytes":1.5,"mimeType":"m"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["a","b",0,"m"])", ""},
  });
  // Neither field of this report is optional, so leaving one out fails in the object form as well
  // as in the array form.
  expect_record_cases<ToolOutputRedactionReport>({
      {R"({"textRedactions":2})", "missing field `blockedSecretHits`"},
      {R"([2,0])", ""},
      {R"([2])", "invalid length 1, expected struct ToolOutputRedactionReport with 2 elements"},
  });

  // The version is not set here, yet 1 is written, so it is the default of the record. Unset
  // optional fields are written as null rather than dropped, and the keys come out in alphabetical
  // order at both levels.
  RecoveryCheckpoint bare;
  bare.workspace.root = "/w";
  bare.workspace.source = "project";
  EXPECT_EQ(json::write(to_json_value(bare), json::Style::kCompact),
            R"({"failureStage":null,"file":null,"lastErrorCode":null,"outputTarget":null,)"
            R"("routeIdentity":null,"schemaVersion":1,"workspace":{"outputDirectory":null,)"
            R"("outputFileName":null,"projectId":null,"root":"/w","runId":null,)"
            R"("source":"project"}})");
}

// Every case begins with a ready job, a valid result file and a matching output copy but no live
// artifact row, then changes what it is about. The whole serialized description is compared, so a
// flag that moves by accident fails a case about something else.
TEST_F(MediaRecoveryTest, DescriptionsOfJobFixtures) {
  struct Case {
    std::string name;
    std::function<void(MediaRecoveryTest&, wc::MediaJobRecord&)> arrange;
    // These are pieces of JSON text placed into the expected record unchanged. An absent primary
    // action is therefore the word null, and a present one carries its own quotes.
    std::string primary, allowed, reasons;
    // In the order of the record: localFileAvailable, projectionRegistered, outputSynced,
    // originalQueryAvailable, regenerationAllowed.
    bool local, projected, synced, query, regenerate;
  };
  const auto manifest = [](MediaRecoveryTest& t) { return (t.root_ / "manifest.json").string(); };
  const Case cases[] = {
      {"everything in step",
       [&](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         // With a row that matches project and run and names an existing manifest file, no action
         // is primary. The three local actions stay allowed all the same, because they depend on
         // the verified file and not on something being out of step.
         t.live_artifact("p1", "run-1", manifest(t));
       },
       "null", R"(["restore_result","repair_projection","sync_output"])", "[]", true, true, true,
       false, true},
      {"output copy changed on disk",
       [&](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         t.live_artifact("p1", "run-1", manifest(t));
         // The live artifact is in place here, so the stale copy is the only thing left to put
         // right and sync_output becomes primary. In the cases without a row, repair_projection is
         // primary.
         nuvra::testing::write_file(t.out_ / "clip.png", kPng + "x");
       },
       R"("sync_output")", R"(["restore_result","repair_projection","sync_output"])", "[]", true,
       true, false, false, true},
      {"output copy with the same size and other bytes",
       [&](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         t.live_artifact("p1", "run-1", manifest(t));
         std::string other = kPng;
         // The size stays at 21 bytes and only the last byte differs, so comparing sizes would
         // miss the change. The copy has to be judged by its content.
         other.back() = '!';
         nuvra::testing::write_file(t.out_ / "clip.png", other);
       },
       R"("sync_output")", R"(["restore_result","repair_projection","sync_output"])", "[]", true,
       true, false, false, true},
      {"no output folder: sync is not allowed",
       [&](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         t.live_artifact("p1", "run-1", manifest(t));
         // Without a folder there is nothing to sync to: the action disappears and outputSynced is
         // false, but that false does not make sync_output primary.
         stored(job)["workspace"].as_object()["outputDirectory"] = nullptr;
       },
       "null", R"(["restore_result","repair_projection"])", "[]", true, true, false, false, true},
      {"live artifact without the job's run",
       [&](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         // A NULL run in the row is not taken as a match for the job's run-1, so the projection
         // counts as missing and is offered for repair.
         t.live_artifact("p1", nullptr, manifest(t));
       },
       R"("repair_projection")", R"(["restore_result","repair_projection","sync_output"])", "[]",
       true, false, true, false, true},
      {"live artifact of another project",
       [&](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         t.live_artifact("p2", "run-1", manifest(t));
       },
       R"("repair_projection")", R"(["restore_result","repair_projection","sync_output"])", "[]",
       true, false, true, false, true},
      {"manifest path names a folder",
       [&](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         // The path exists but is a folder, which shows that existence alone does not make a
         // manifest.
         t.live_artifact("p1", "run-1", t.root_.string());
       },
       R"("repair_projection")", R"(["restore_result","repair_projection","sync_output"])", "[]",
       true, false, true, false, true},
      {"no live artifact row", [](MediaRecoveryTest&, wc::MediaJobRecord&) {},
       R"("repair_projection")", R"(["restore_result","repair_projection","sync_output"])", "[]",
       true, false, true, false, true},
      {"running job with its file",
       [](MediaRecoveryTest&, wc::MediaJobRecord& job) { job.status = "running"; },
       R"("restore_result")", R"(["restore_result","repair_projection","sync_output"])", "[]", true,
       false, true, false, false},
      {"file one byte longer than proven",
       [](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         // A wrong size gives file_invalid, while the next case keeps the size and gives
         // file_changed. In both, outputSynced stays true because the copy is held against the
         // recorded proof and not against the damaged result.
         nuvra::testing::write_file(t.root_ / kResult, kPng + "x");
       },
       "null", "[]", R"(["media_recovery_file_invalid"])", false, false, true, false, true},
      {"file of the proven size with other bytes",
       [](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         std::string other = kPng;
         other.back() = '!';
         nuvra::testing::write_file(t.root_ / kResult, other);
       },
       "null", "[]", R"(["media_recovery_file_changed"])", false, false, true, false, true},
      {"a link on the way to the file",
       [](MediaRecoveryTest& t, wc::MediaJobRecord&) {
         const fs::path dir = t.root_ / ".nuvra/artifacts/media/run-1";
         // The folder is moved away first so that its name is free for the link. The bytes are
         // still reachable and unchanged, but a link between the root and the file is enough to
         // refuse it.
         fs::rename(dir, t.temp() / "elsewhere");
         fs::create_directory_symlink(t.temp() / "elsewhere", dir);
       },
       "null", "[]", R"(["media_recovery_symlink_blocked"])", false, false, true, false, true},
      {"workspace folder renamed",
       [](MediaRecoveryTest& t, wc::MediaJobRecord&) { fs::rename(t.root_, t.temp() / "moved"); },
       "null", "[]", R"(["media_recovery_workspace_changed"])", false, false, true, false, true},
      {"last error code beside a verified file",
       [](MediaRecoveryTest&, wc::MediaJobRecord& job) {
         // The stored code is reported even though the file verifies, and it takes no action away.
         stored(job)["lastErrorCode"] = "media_output_sync_failed";
       },
       R"("repair_projection")", R"(["restore_result","repair_projection","sync_output"])",
       R"(["media_output_sync_failed"])", true, false, true, false, true},
      {"last error code after the failed check",
       [](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         // Fixes the order of the reasons: the result of the present file check comes first and
         // the code stored earlier follows it.
         stored(job)["lastErrorCode"] = "media_result_materialization_failed";
         fs::remove(t.root_ / kResult);
       },
       "null", "[]", R"(["media_recovery_file_missing","media_result_materialization_failed"])",
       false, false, true, false, true},
      {"no artifact and no checkpoint",
       [](MediaRecoveryTest&, wc::MediaJobRecord& job) {
         // With neither source of identity left, outputSynced is false too, because nothing names
         // a copy to compare. The expected text below writes artifactId as null for this case.
         job.artifact_id.reset();
         job.metadata = bj::object();
       },
       "null", "[]", R"(["media_recovery_artifact_identity_missing"])", false, false, false, false,
       true},
      {"checkpoint of another run",
       [](MediaRecoveryTest&, wc::MediaJobRecord& job) {
         // The checkpoint names run-2 but the job belongs to run-1. The checkpoint is then refused
         // as a whole, so the output copy is not reported as synced although it lies unchanged on
         // disk; a failed file check leaves that flag true.
         stored(job)["workspace"].as_object()["runId"] = "run-2";
       },
       "null", "[]", R"(["media_recovery_owner_mismatch"])", false, false, false, false, true},
      {"confirmed failure with an original task to ask",
       [](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         job.status = "failed";
         job.remote_id = "task-1";
         // The task can still be asked, so originalQueryAvailable is true, but the provider's own
         // failure settles the matter: the query is not offered as an action and regeneration is
         // allowed.
         job.remote_status = "failed";
         fs::remove(t.root_ / kResult);
       },
       "null", "[]", R"(["media_recovery_file_missing"])", false, false, true, true, true},
      {"failed job whose task is unresolved",
       [](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         job.status = "failed";
         // Differs from the case before only in the remote status, which is unset. The outcome of
         // the task is then unknown, so querying it becomes primary and regeneration is held back.
         job.remote_id = "task-1";
         fs::remove(t.root_ / kResult);
       },
       R"("query_original")", R"(["query_original","restore_result"])",
       R"(["media_recovery_file_missing"])", false, false, true, true, false},
      {"remote id that is no path segment",
       [](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         job.status = "failed";
         // An id with a slash and dots cannot be used as one segment of a path, so the query is
         // unavailable. Regeneration stays closed as well, since the task is still unresolved.
         job.remote_id = "../task";
         fs::remove(t.root_ / kResult);
       },
       "null", "[]", R"(["media_recovery_file_missing"])", false, false, true, false, false},
      {"route that cannot be asked read-only",
       [](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         job.status = "failed";
         job.remote_id = "task-1";
         // The remote id is usable here, so it is the route's own flag that makes the query
         // unavailable.
         stored(job)["routeIdentity"].as_object()["originalQuerySupported"] = false;
         fs::remove(t.root_ / kResult);
       },
       "null", "[]", R"(["media_recovery_file_missing"])", false, false, true, false, false},
      {"Velkora image waiting for its receipt",
       [](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         job.status = "failed";
         // A failed remote status would normally confirm the failure and allow regeneration. The
         // pending marker in the provider error outweighs it, and the query is available even
         // though the job has no remote id.
         job.remote_status = "failed";
         job.provider_id = "velkora";
         job.metadata.as_object()["rawProviderError"] =
             "media_submission_pending_verification: no receipt";
         fs::remove(t.root_ / kResult);
       },
       R"("query_original")", R"(["query_original","restore_result"])",
       R"(["media_recovery_file_missing"])", false, false, true, true, false},
      {"previs sequence job",
       [](MediaRecoveryTest& t, wc::MediaJobRecord& job) {
         job.status = "pending";
         // The key is present with a null value, so its presence is enough to make the original
         // task available for a query, again without a remote id.
         job.metadata.as_object()["comfyuiPrevisSequence"] = nullptr;
         fs::remove(t.root_ / kResult);
       },
       R"("query_original")", R"(["query_original","restore_result"])",
       R"(["media_recovery_file_missing"])", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes before ready_job() and arrange, because cases delete, rename or relink files
    // that the next case needs in their first state.
    reset();
    wc::MediaJobRecord job = ready_job();
    c.arrange(*this, job);
    auto d = describe_media_job_recovery(job);
    ASSERT_TRUE(d) << d.error().text();
    const std::string expected = fmt::format(
        R"({{"schemaVersion":1,"jobId":"job-1","artifactId":{},"projectId":"p1","recordVersion":0,)"
        R"("primaryAction":{},"allowedActions":{},"reasonCodes":{},"localFileAvailable":{},)"
        R"("projectionRegistered":{},"outputSynced":{},"originalQueryAvailable":{},)"
        R"("regenerationAllowed":{}}})",
        job.artifact_id ? "\"art-1\"" : "null", c.primary, c.allowed, c.reasons, c.local,
        c.projected, c.synced, c.query, c.regenerate);
    // Serialized text is compared rather than JSON values, so the order of the keys is checked
    // along with their content.
    EXPECT_EQ(bj::serialize(to_json_value(*d)), expected);
  }
}

// A job finished before checkpoints is judged by its storage record and the file it names.
TEST_F(MediaRecoveryTest, JobsWithoutCheckpointUseTheirStorageRecord) {
  // This folder under the data directory is found without a checkpoint naming it. The workspace
  // under root_ is not, which the case of a file outside every known workspace relies on.
  const fs::path legacy = data_dir() / "workspace";
  fs::create_directories(legacy);
  const fs::path canonical_legacy = *platform::canonical_path(legacy);
  nuvra::testing::write_file(canonical_legacy / kResult, kPng);
  struct Case {
    std::string name;
    // No value means the job has no storage record at all. That is reported differently from a
    // record that lacks its path: file_proof_missing against file_missing.
    std::optional<bj::value> storage;
    std::string reasons;
    bool local;
  };
  const std::string path = (canonical_legacy / kResult).string();
  // Apart from the first, each case spoils one part of the record and leaves the rest valid, so
  // the reason points at that part. The wrong size is 22 against the 21 bytes on disk, and a size
  // of -1 gives the same reason.
  const Case cases[] = {
      {"file under the data workspace",
       bj::object{{"absolutePath", path}, {"mimeType", "image/png"}, {"sizeBytes", kPng.size()}},
       "[]", true},
      {"no storage record", std::nullopt, R"(["media_recovery_file_proof_missing"])", false},
      {"no absolute path", bj::object{{"mimeType", "image/png"}, {"sizeBytes", kPng.size()}},
       R"(["media_recovery_file_missing"])", false},
      {"negative size",
       bj::object{{"absolutePath", path}, {"mimeType", "image/png"}, {"sizeBytes", -1}},
       R"(["media_recovery_file_invalid"])", false},
      {"type with no stored form",
       bj::object{{"absolutePath", path}, {"mimeType", "image/bmp"}, {"sizeBytes", kPng.size()}},
       R"(["media_recovery_content_format_invalid"])", false},
      {"file outside every known workspace",
       bj::object{{"absolutePath", (root_ / kResult).string()},
                  {"mimeType", "image/png"},
                  {"sizeBytes", kPng.size()}},
       R"(["media_recovery_workspace_identity_missing"])", false},
      {"wrong size",
       bj::object{
           {"absolutePath", path}, {"mimeType", "image/png"}, {"sizeBytes", kPng.size() + 1}},
       R"(["media_recovery_file_invalid"])", false},
      {"JPEG type over PNG bytes",
       bj::object{
           {"absolutePath", (canonical_legacy / ".nuvra/artifacts/media/run-1/art-1.jpg").string()},
           {"mimeType", "image/jpeg"},
           {"sizeBytes", kPng.size()}},
       R"(["media_recovery_content_format_invalid"])", false},
  };
  // PNG bytes under a .jpg name let path, type and size agree with each other, so only a look at
  // the leading bytes can refuse this file.
  nuvra::testing::write_file(canonical_legacy / ".nuvra/artifacts/media/run-1/art-1.jpg", kPng);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wc::MediaJobRecord job = ready_job();
    // Dropping the checkpoint leaves the storage record as the only description of the file.
    job.metadata = bj::object();
    job.storage = c.storage;
    auto d = describe_media_job_recovery(job);
    ASSERT_TRUE(d) << d.error().text();
    const bj::value v = to_json_value(*d);
    EXPECT_EQ(bj::serialize(v.at("reasonCodes")), c.reasons);
    EXPECT_EQ(v.at("localFileAvailable").as_bool(), c.local);
    // A legacy source has no output folder, so no copy to sync.
    EXPECT_EQ(bj::serialize(v.at("allowedActions")),
              c.local ? R"(["restore_result","repair_projection"])" : "[]");
  }
}

// The workspace is found again the way it was found at admission.
TEST_F(MediaRecoveryTest, WorkspacesAreCheckedByTheirSource) {
  namespace el = domain::execution_ledger;
  struct Case {
    std::string name, source;
    std::optional<std::string> binding_project;  // no binding when "none"
    std::string binding_path;                    // "root" or another folder
    // When false, the project is removed from both the job and its checkpoint, so the two still
    // agree and the checkpoint loads. The missing project is then reported by the check of the
    // workspace.
    bool job_project;
    std::string reason;  // empty: the file verifies
  };
  // A binding counts only when project and path both fit: p2 or the output folder gives
  // workspace_changed, while no row at all has its own code. The last case names p1, for which no
  // project is created here, and gets the text of the read error instead of a code.
  const Case cases[] = {
      {"run binding at the root", "run_binding", "p1", "root", true, ""},
      {"run binding of another project", "run_binding", "p2", "root", true,
       "media_recovery_workspace_changed"},
      {"run binding moved", "run_binding", "p1", "out", true, "media_recovery_workspace_changed"},
      {"run without binding", "run_binding", "none", "", true,
       "media_recovery_workspace_binding_missing"},
      {"project source without project", "project", "none", "", false,
       "media_recovery_project_missing"},
      {"project that cannot be read", "project", "none", "", true, "Failed to read project: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // All cases use run-1, so a binding left by an earlier case would hide the missing one.
    ASSERT_TRUE(db->exec("DELETE FROM run_workspace_bindings"));
    if (c.binding_project != "none") {
      el::RunWorkspaceBinding b;
      b.run_id = "run-1";
      b.project_id = c.binding_project;
      b.path = (c.binding_path == "root" ? root_ : out_).string();
      b.created_by = "test";
      b.created_at = b.updated_at = "t";
      ASSERT_TRUE(el::upsert_run_workspace_binding_row(*db, b));
    }
    wc::MediaJobRecord job = ready_job();
    auto& ws = stored(job)["workspace"].as_object();
    ws["source"] = c.source;
    if (!c.job_project) {
      job.project_id.reset();
      ws["projectId"] = nullptr;
    }
    auto source = load_recovery_checkpoint(job);
    // The first test is that reading worked, the second that a checkpoint was found. Loading
    // succeeds for every source here, even those that fail afterwards, because the binding and the
    // project are looked up only on verification.
    ASSERT_TRUE(source && *source);
    auto verified = verify_media_recovery_local_file(**source);
    if (c.reason.empty()) {
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(*verified, root_ / kResult);
    } else {
      ASSERT_FALSE(verified);
      // Only the beginning is compared, since the project error goes on with a detail that is not
      // fixed here.
      EXPECT_TRUE(verified.error().starts_with(c.reason)) << verified.error();
    }
  }
}

// Fills lastErrorCode so that the compact text of the checkpoint is `size` bytes long.
void pad_to(bj::object& c, std::size_t size) {
  // The field is emptied before measuring, so the base already includes its two quotes. Each x
  // then adds exactly one byte, as it needs no escape: a base of 700 and a size of 16384 give
  // 15684 of them. The size must not be below the base, or the unsigned subtraction wraps round.
  c["lastErrorCode"] = "";
  const std::size_t base = bj::serialize(c).size();
  c["lastErrorCode"] = std::string(size - base, 'x');
}

TEST_F(MediaRecoveryTest, StoredCheckpointsAreCheckedAgainstTheJob) {
  struct Case {
    std::string name;
    // Gets the stored checkpoint and the job that owns it, because a mismatch can be made from
    // either side.
    std::function<void(bj::object&, wc::MediaJobRecord&)> change;
    std::string reason;  // empty: read
  };
  // The limit is 16384 bytes of compact text for the whole checkpoint: that length is read and
  // 16385 is refused. A proven file must have at least 1 byte and at most 512 MiB, which is
  // 536870912, so the case uses one byte more. An output target has to be a plain file name, which
  // rules out an empty name, one or two dots and anything with a folder.
  const Case cases[] = {
      {"as written", [](bj::object&, wc::MediaJobRecord&) {}, ""},
      {"failure stage left out",
       [](bj::object& c, wc::MediaJobRecord&) { c.erase("failureStage"); }, ""},
      {"upper-case digest",
       [](bj::object& c, wc::MediaJobRecord&) {
         // Digits A to F are accepted in either case; the length of 64 is what the later case with
         // 63 digits tests.
         c["file"].as_object()["sha256"] = std::string(64, 'A');
       },
       ""},
      {"extra key", [](bj::object& c, wc::MediaJobRecord&) { c["note"] = "x"; },
       "media_recovery_checkpoint_invalid"},
      {"too long",
       [](bj::object& c, wc::MediaJobRecord&) { c["failureStage"] = std::string(16'384, 'x'); },
       "media_recovery_checkpoint_invalid"},
      {"exactly at the limit", [](bj::object& c, wc::MediaJobRecord&) { pad_to(c, 16'384); }, ""},
      {"one byte over the limit",
       [](bj::object& c, wc::MediaJobRecord&) { pad_to(c, 16'385); },
       "media_recovery_checkpoint_invalid"},
      {"output target of one dot", [](bj::object& c, wc::MediaJobRecord&) { c["outputTarget"] = "."; },
       "media_recovery_output_identity_invalid"},
      {"version 2", [](bj::object& c, wc::MediaJobRecord&) { c["schemaVersion"] = 2; },
       "media_recovery_checkpoint_version_unsupported"},
      {"run on a job without one", [](bj::object&, wc::MediaJobRecord& job) { job.run_id.reset(); },
       "media_recovery_owner_mismatch"},
      {"unknown source",
       [](bj::object& c, wc::MediaJobRecord&) { c["workspace"].as_object()["source"] = "guess"; },
       "media_recovery_workspace_identity_invalid"},
      {"63 digit digest",
       [](bj::object& c, wc::MediaJobRecord&) {
         c["file"].as_object()["sha256"] = std::string(63, 'a');
       },
       "media_recovery_file_identity_invalid"},
      {"empty file",
       [](bj::object& c, wc::MediaJobRecord&) { c["file"].as_object()["sizeBytes"] = 0; },
       "media_recovery_file_identity_invalid"},
      {"over 512 MiB",
       [](bj::object& c, wc::MediaJobRecord&) { c["file"].as_object()["sizeBytes"] = 536'870'913; },
       "media_recovery_file_identity_invalid"},
      {"image proof on a video job",
       [](bj::object&, wc::MediaJobRecord& job) { job.kind = "video"; },
       "media_recovery_file_identity_invalid"},
      {"bitmap proof",
       [](bj::object& c, wc::MediaJobRecord&) { c["file"].as_object()["mimeType"] = "image/bmp"; },
       "media_recovery_content_format_invalid"},
      {"other result path",
       [](bj::object& c, wc::MediaJobRecord&) {
         c["file"].as_object()["relativePath"] = "../art-1.png";
       },
       "media_recovery_file_identity_invalid"},
      {"proof without artifact",
       [](bj::object&, wc::MediaJobRecord& job) { job.artifact_id.reset(); },
       "media_recovery_artifact_identity_missing"},
      {"output target in a folder",
       [](bj::object& c, wc::MediaJobRecord&) { c["outputTarget"] = "out/clip.png"; },
       "media_recovery_output_identity_invalid"},
      {"output target of two dots",
       [](bj::object& c, wc::MediaJobRecord&) { c["outputTarget"] = ".."; },
       "media_recovery_output_identity_invalid"},
      {"empty output target", [](bj::object& c, wc::MediaJobRecord&) { c["outputTarget"] = ""; },
       "media_recovery_output_identity_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wc::MediaJobRecord job = ready_job();
    c.change(stored(job), job);
    auto read = load_recovery_checkpoint(job);
    if (c.reason.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(read->has_value());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.reason);
    }
  }
  wc::MediaJobRecord none = ready_job();
  // An explicit null means there is no checkpoint, which is a successful read with an empty result
  // and not an error. Callers have to tell the two apart.
  none.metadata.as_object()["recoveryCheckpoint"] = nullptr;
  auto read = load_recovery_checkpoint(none);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

// The root is compared in canonical form and the relative path is checked part by part, the last
// part included: "link" alone is refused just like "link/x.png".
TEST_F(MediaRecoveryTest, PathsUnderARootPassNoLinkAndNoFile) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  nuvra::testing::write_file(root_ / "plain", "x");
  struct Case {
    std::string relative;
    std::string reason;  // empty: resolved
  };
  // Dots are refused rather than resolved, even where "real/./x.png" would stay inside the root.
  // An absolute path must be caught before joining, because std::filesystem drops the left side
  // when the right side is absolute. A plain file used as a folder is an invalid path, while a
  // folder that does not exist yet is accepted.
  const Case cases[] = {
      {"real/new.png", ""},
      {"missing/new.png", ""},
      {"../outside.png", "media_recovery_path_invalid"},
      {"real/./x.png", "media_recovery_path_invalid"},
      {"/etc/passwd", "media_recovery_path_invalid"},
      {"", "media_recovery_path_invalid"},
      {"link/x.png", "media_recovery_symlink_blocked"},
      {"link", "media_recovery_symlink_blocked"},
      {"plain/x.png", "media_recovery_path_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto path = resolve_media_recovery_path(root_, c.relative, false);
    if (c.reason.empty()) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, root_ / c.relative);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), c.reason);
    }
  }
  // With the last argument false, resolving "missing/new.png" must leave the disk as it was.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_EQ(resolve_media_recovery_path(root_ / "link", "x", false).error(),
            "media_recovery_workspace_changed");
  // The trailing slash adds an empty last element, so this path is not equal to root_ although it
  // names the same folder.
  EXPECT_EQ(resolve_media_recovery_path(fs::path(root_.string() + "/"), "x", false).error(),
            "media_recovery_workspace_changed");
  // With the last argument true the parent folders are made, but the file itself is left to the
  // caller.
  ASSERT_TRUE(resolve_media_recovery_path(root_, "made/deeper/x.png", true));
  EXPECT_TRUE(fs::is_directory(root_ / "made/deeper"));
  EXPECT_FALSE(fs::exists(root_ / "made/deeper/x.png"));
}

TEST_F(MediaRecoveryTest, FilesAreHashedOnlyWhenTheyAreWhatWasRecorded) {
  nuvra::testing::write_file(root_ / "a.png", kPng);
  // Three signature bytes and five characters of text make the 8 bytes given in the table.
  nuvra::testing::write_file(root_ / "a.jpg", "\xff\xd8\xff rest");
  // The link leads to a file that would pass every check, so its refusal is due to the link alone.
  fs::create_symlink(root_ / "a.png", root_ / "l.png");
  struct Case {
    std::string file, mime;
    std::uint64_t size;
    std::string result;
  };
  // The type is compared exactly, so "image/PNG" fails on bytes that pass as "image/png". The
  // empty name in the last case stands for the root folder, which exists but is no regular file,
  // hence invalid and not missing.
  const Case cases[] = {
      {"a.png", "image/png", kPng.size(), sha256_hex_bytes(kPng)},
      {"a.png", "image/PNG", kPng.size(), "media_recovery_content_format_invalid"},
      {"a.png", "image/jpeg", kPng.size(), "media_recovery_content_format_invalid"},
      {"a.jpg", "image/jpeg", 8, sha256_hex_bytes("\xff\xd8\xff rest")},
      {"a.png", "image/png", kPng.size() - 1, "media_recovery_file_invalid"},
      {"l.png", "image/png", kPng.size(), "media_recovery_file_invalid"},
      {"missing.png", "image/png", kPng.size(), "media_recovery_file_missing"},
      {"", "image/png", 0, "media_recovery_file_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.mime);
    auto digest = hash_media_recovery_file(root_ / c.file, c.size, c.mime);
    // Digest and error share one expected column; a string of hex digits cannot be mistaken for a
    // code that begins with "media_".
    EXPECT_EQ(digest ? *digest : digest.error(), c.result);
  }
}

// Each case names the files already in the folder and the name the next copy takes.
TEST_F(MediaRecoveryTest, OutputCopiesTakeTheNextFreeNumberedName) {
  struct Case {
    std::vector<std::string> present;
    std::string name, chosen;
  };
  // Numbering starts at 2 and takes the lowest free number, so a gap before clip-3.mp4 is filled.
  // The number goes before the last extension only, which turns take.2.mp4 into take.2-2.mp4. A
  // name ending in a slash is created as a folder, and a folder holds its name as a file does.
  const Case cases[] = {
      {{}, "clip.mp4", "clip.mp4"},
      {{"clip.mp4"}, "clip.mp4", "clip-2.mp4"},
      {{"clip.mp4", "clip-2.mp4"}, "clip.mp4", "clip-3.mp4"},
      {{"clip.mp4", "clip-3.mp4"}, "clip.mp4", "clip-2.mp4"},
      {{"final"}, "final", "final-2"},
      {{"take.2.mp4"}, "take.2.mp4", "take.2-2.mp4"},
      {{"clip.mp4", "clip-2.mp4/"}, "clip.mp4", "clip-3.mp4"},
  };
  int folder_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.present.size()) + " files");
    const fs::path folder = temp() / fmt::format("out-{}", ++folder_number);
    for (const std::string& name : c.present) {
      if (name.ends_with('/')) {
        fs::create_directories(folder / name);
      } else {
        nuvra::testing::write_file(folder / name, "someone else's");
      }
    }
    // Needed for the case with no files present, where nothing else has created the folder.
    fs::create_directories(folder);
    EXPECT_EQ(unique_output_path(folder, c.name), folder / c.chosen);
  }

  // A dangling link holds its name; after 999 taken names the copy gets a UUID name.
  const fs::path full = temp() / "full";
  fs::create_directories(full);
  // The target does not exist, so fs::exists on the link would report false and call the name
  // free. The search has to look at the link itself.
  fs::create_symlink(full / "nowhere", full / "a.png");
  for (int n = 2; n <= 999; ++n) nuvra::testing::write_file(full / fmt::format("a-{}.png", n), "");
  const std::string last = unique_output_path(full, "a.png").filename().string();
  // 42 characters are "a-" with 2, a UUID in its usual form with 36, and ".png" with 4.
  EXPECT_TRUE(last.starts_with("a-") && last.ends_with(".png") && last.size() == 42) << last;
  EXPECT_FALSE(fs::exists(full / last));
}

// The classification works on the job record alone, so neither the database nor any files are set
// up.
TEST(MediaJobRecoveryStateTest, StatesAndTheRegenerationFlag) {
  struct Case {
    std::string status;
    std::optional<std::string> remote;
    std::string metadata;
    std::string_view state;
    bool regenerate;
  };
  // A ready job wins over a failed remote status, and the remote text is compared without regard
  // to case or outer spaces. A requested cancellation keeps a failure unconfirmed until a terminal
  // state was observed. For remoteWorkCreated, null means unknown and gives
  // submission_unconfirmed, while false does not. Regeneration is allowed just for ready_variant
  // and confirmed_failure.
  const Case cases[] = {
      {"ready", "failed", "{}", "ready_variant", true},
      {"running", std::nullopt, "{}", "original_task_active", false},
      {"failed", " FAILED ", "{}", "confirmed_failure", true},
      {"failed", "failed", R"({"cancelRequested":true})", "cancellation_unconfirmed", false},
      {"failed", "failed", R"({"cancelRequested":true,"remoteCancel":{"terminalObserved":true}})",
       "confirmed_failure", true},
      {"failed", "cancelled", R"({"remoteCancel":{"confirmed":true}})", "confirmed_failure", true},
      {"failed", "succeeded", "{}", "original_result_available", false},
      {"failed", "queued", "{}", "submission_unconfirmed", false},
      {"failed", std::nullopt,
       R"({"mediaProviderFailover":{"attempts":[{"remoteWorkCreated":null,"retryable":false}]}})",
       "submission_unconfirmed", false},
      {"failed", std::nullopt,
       R"({"mediaProviderFailover":{"attempts":[{"remoteWorkCreated":false,"retryable":false}]}})",
       "original_task_unresolved", false},
      {"failed", std::nullopt, "{}", "original_task_unresolved", false},
  };
  for (const Case& c : cases) {
    wc::MediaJobRecord job;
    job.status = c.status;
    job.remote_status = c.remote;
    job.metadata = bj::parse(c.metadata);
    const auto s = wc::classify_media_job_recovery_state(job);
    EXPECT_EQ(s.state, c.state) << c.status << " " << c.metadata;
    EXPECT_EQ(s.retryable, c.regenerate) << c.status << " " << c.metadata;
  }
}

TEST(PendingVelkoraSubmissionTest, OnlyVelkoraJobsWaitingForTheirReceipt) {
  struct Case {
    std::string provider, id, kind, metadata;
    bool pending;
  };
  // The request id must equal the job id, and equality is not enough when the id contains a space.
  // The provider id is case-sensitive. The marker in the provider error may stand anywhere in the
  // text but counts for the image job and not for the video job.
  const Case cases[] = {
      {"velkora", "job-1", "video", R"({"submissionRecovery":{"clientRequestId":"job-1"}})", true},
      {"velkora", "job-1", "video", R"({"submissionRecovery":{"clientRequestId":"job-2"}})", false},
      {"velkora", "job 1", "video", R"({"submissionRecovery":{"clientRequestId":"job 1"}})", false},
      {"Velkora", "job-1", "video", R"({"submissionRecovery":{"clientRequestId":"job-1"}})", false},
      {"velkora", "job-1", "image",
       R"({"rawProviderError":"x media_submission_pending_verification"})", true},
      {"velkora", "job-1", "video",
       R"({"rawProviderError":"media_submission_pending_verification"})", false},
  };
  for (const Case& c : cases) {
    wc::MediaJobRecord job;
    job.provider_id = c.provider;
    job.id = c.id;
    job.kind = c.kind;
    job.metadata = bj::parse(c.metadata);
    EXPECT_EQ(wc::is_pending_velkora_submission(job), c.pending) << c.id << " " << c.metadata;
  }
}

// The command answers the stored job's description; its version is the row's.
TEST_F(MediaRecoveryTest, TheCommandDescribesTheStoredJob) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  wc::MediaJobRecord job = ready_job();
  ASSERT_TRUE(wc::insert_media_job(*db, job));
  ASSERT_TRUE(db->exec("UPDATE media_jobs SET display_state = 'done' WHERE id = 'job-1'"));
  // The surrounding spaces are trimmed before the lookup, so the id still finds the row.
  auto answer = get_media_job_recovery(" job-1 ");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->record_version, 1);
  // No live artifact row was added, so the stored job gives the same primary action as the fixture
  // without one.
  EXPECT_EQ(answer->primary_action, MediaRecoveryAction::kRepairProjection);
  EXPECT_EQ(get_media_job_recovery("job-9").error().text(), "media_job_missing");

  // An artifact id with a space makes the whole command fail with an error, instead of giving a
  // description that lists a reason code.
  ASSERT_TRUE(db->exec("UPDATE media_jobs SET artifact_id = 'a b' WHERE id = 'job-1'"));
  auto refused = get_media_job_recovery("job-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "artifactId contains unsupported path characters");
}

}  // namespace
}  // namespace nuvra::commands::workflow
