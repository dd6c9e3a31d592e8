// The live media board of a ready job.
#include "commands/capability_runtime/media_live_projection.h"

#include <boost/json.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace la = domain::live_artifacts;
namespace wc = domain::workflow_capabilities;

// Takes a possibly null object so that the result of if_object() can be passed straight in. Only
// the type is checked, so an empty string counts as present. The pointer leads into the object and
// is valid only while that object lives unchanged.
const bj::string* string_at(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Boost.JSON parses a number that fits a signed 64-bit integer as int64, so a parsed 640 takes the
// second branch and comes out as uint64. Negative numbers, fractions and other types become JSON
// null: -1 and 5.5 both do.
bj::value unsigned_at(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  if (!v) return nullptr;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return nullptr;
}

// A blank title falls back to a text by kind. The match is exact, so any kind other than "video"
// gets the image text.
std::string resolved_title(const MediaLiveProjectionInput& input) {
  const std::string_view t = trim(input.title);
  if (!t.empty()) return std::string(t);
  return input.kind == "video" ? "视频已生成" : "图片已生成";
}

// Metadata that is not an object, or whose id is not a string, gives JSON null and not an error.
bj::value media_job_id_of(const bj::value& metadata) {
  const bj::string* id = string_at(metadata.if_object(), "mediaJobId");
  return id ? bj::value(*id) : bj::value(nullptr);
}

// Absent equals absent; absent and present differ.
bool same_owner(const std::optional<std::string>& project_a, const std::optional<std::string>& run_a,
                const std::optional<std::string>& project_b, const std::optional<std::string>& run_b) {
  return project_a == project_b && run_a == run_b;
}

// Reads the job's row from the database again, so that callers compare ownership with what is
// stored now and not with the record they were handed. A missing row is an error of its own.
Result<wc::MediaJobRecord> owning_job(std::string_view job_id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(std::optional<wc::MediaJobRecord> job, wc::get_media_job(db, job_id));
  if (!job) return fail("media_job_missing");
  return std::move(*job);
}

}  // namespace

bj::object media_live_board_item(const MediaLiveProjectionInput& input) {
  const bj::object* p = input.preview.if_object();
  static const bj::object kEmpty;
  // Absent storage reads as an empty object, and storage that is not an object gives a null
  // pointer. The lookups below answer null for either, so neither case needs a branch.
  const bj::object* s = !input.storage ? &kEmpty : input.storage->if_object();
  bj::value uri = nullptr;
  // The order of the pairs is the order of preference, and the first string wins, even an empty
  // one. With no uri, a plain path stands in for it.
  for (auto [o, key] : {std::pair{p, "uri"}, std::pair{p, "absolutePath"}, std::pair{s, "uri"},
                        std::pair{s, "absolutePath"}}) {
    if (const bj::string* v = string_at(o, key)) {
      uri = *v;
      break;
    }
  }
  bj::value path = nullptr;
  // A uri is never turned into a path: storage holding only "uri" leaves all three path fields
  // null.
  if (const bj::string* v = string_at(s, "absolutePath")) {
    path = *v;
  } else if (const bj::string* w = string_at(p, "absolutePath")) {
    path = *w;
  }
  std::string mime = input.kind == "video" ? "video/mp4" : "image/png";
  // The two sources use different keys, "mimeType" in storage and "mediaType" in the preview. The
  // default by kind stays when neither holds a string.
  if (const bj::string* v = string_at(s, "mimeType")) {
    mime = std::string(*v);
  } else if (const bj::string* w = string_at(p, "mediaType")) {
    mime = std::string(*w);
  }
  const bj::string* thumbnail = string_at(p, "thumbnailUri");
  // The status is a constant and is not checked here; project_ready_media_job lets only ready jobs
  // get this far.
  return bj::object{{"id", input.artifact_id},
                    {"kind", input.kind},
                    {"title", resolved_title(input)},
                    {"uri", uri},
                    {"previewUri", uri},
                    {"absolutePath", path},
                    {"path", path},
                    {"filePath", path},
                    {"mimeType", mime},
                    {"bytes", unsigned_at(s, "sizeBytes")},
                    {"width", unsigned_at(p, "width")},
                    {"height", unsigned_at(p, "height")},
                    {"durationSeconds", unsigned_at(p, "durationSeconds")},
                    {"thumbnailUri", thumbnail ? bj::value(*thumbnail) : bj::value(nullptr)},
                    {"status", "ready"}};
}

// Wraps the single asset from media_live_board_item into the board's data, sources, provenance and
// metadata. The title, id and path are worked out once and reused, so these sections agree with
// each other.
la::LiveArtifactCreateInput media_live_board_create_input(const MediaLiveProjectionInput& input) {
  const bj::object item = media_live_board_item(input);
  const std::string id = item.at("id").is_string() ? std::string(item.at("id").as_string()) : "";
  const bool video = item.at("kind") == "video";
  const std::string title = resolved_title(input);
  const bj::value& path = item.at("absolutePath");
  bj::array paths;
  // Without a path the list stays empty and does not hold a null, while "sourcePath" itself is
  // null.
  if (!path.is_null()) paths.push_back(path);
  // This id comes from the metadata and is only recorded on the board. The creation guard uses
  // input.media_job_id instead, so setting one does not set the other.
  const bj::value job_id = media_job_id_of(input.metadata);

  la::LiveArtifactCreateInput board;
  board.kind = "live_media_board";
  board.title = title;
  // The board is stored under the media's own artifact id. project_media_live_board looks it up by
  // that id, which is how a later projection finds it and does not create a second one.
  board.artifact_id = input.artifact_id;
  board.workspace_id = "local";
  board.project_id = input.project_id;
  board.run_id = input.run_id;
  board.document_format = "html_template_v1";
  // Exactly one of the image and video counts is 1, matching assetCount; a kind other than "video"
  // counts as an image.
  board.data_json = bj::object{{"title", title},
                               {"sourcePath", path},
                               {"sourcePaths", std::move(paths)},
                               {"mediaAssets", bj::array{item}},
                               {"assetCount", 1},
                               {"imageCount", video ? 0 : 1},
                               {"videoCount", video ? 1 : 0},
                               {"audioCount", 0}};
  board.sources_json = bj::array{bj::object{{"type", "media_asset_collection"},
                                            {"sourceId", id},
                                            {"label", title},
                                            {"path", path},
                                            {"collectionId", id},
                                            {"refreshPermission", "read_auto"}}};
  board.actions_json = bj::object{
      {"preview", true}, {"download", true}, {"reveal", true}, {"reuse", true}, {"refresh", false}};
  board.provenance_json = bj::object{{"source", "capability_runtime"},
                                     {"capabilityId", input.capability_id},
                                     {"mediaArtifactId", id},
                                     {"mediaJobId", job_id},
                                     {"runId", text_or_null(input.run_id)},
                                     {"roleId", text_or_null(input.role_id)},
                                     {"projectId", text_or_null(input.project_id)},
                                     {"providerId", text_or_null(input.provider_id)},
                                     {"bindingId", text_or_null(input.binding_id)},
                                     {"executionTargetId", text_or_null(input.execution_target_id)},
                                     {"routeId", text_or_null(input.route_id)},
                                     {"createdAt", input.created_at},
                                     {"rawProviderPayloadIncluded", false}};
  board.metadata_json = bj::object{{"source", "capability_runtime"},
                                   {"artifactKind", "generated_media"},
                                   {"assetKind", video ? "video_asset" : "image_asset"},
                                   {"mediaArtifactId", id},
                                   {"mediaJobId", job_id},
                                   {"projectId", text_or_null(input.project_id)},
                                   {"providerId", text_or_null(input.provider_id)},
                                   {"rawProviderPayloadIncluded", false}};
  return board;
}

// Checks the stored job against the board before the lease, so a foreign board is reported as an
// owner mismatch even when the lease is lost too. An absent artifact id on the job never matches.
Status confirm_media_live_board_owner(const la::LiveArtifactRecord& found,
                                      const wc::MediaJobRecoveryLease& lease) {
  NUVRA_TRY_LET(wc::MediaJobRecord job, owning_job(lease.job_id));
  if (job.artifact_id != std::optional<std::string>(found.artifact_id) ||
      !same_owner(job.project_id, job.run_id, found.project_id, found.run_id)) {
    return fail("media_recovery_artifact_owner_mismatch");
  }
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // Nothing is written inside this transaction. Beginning it under the guard is the check itself:
  // it fails when the lease is no longer held, and the commit just ends it.
  NUVRA_TRY_LET(storage::Transaction tx,
                wc::begin_media_job_guarded_transaction(db, lease, lease.job_id));
  return tx.commit();
}

// Compares the stored job with the board first, then hands job id and lease owner to the store as
// a guard, so the creation fails if the lease has passed to another owner.
Status create_media_live_board_guarded(const la::LiveArtifactCreateInput& board,
                                       const wc::MediaJobRecoveryLease& lease) {
  NUVRA_TRY_LET(wc::MediaJobRecord job, owning_job(lease.job_id));
  if (job.artifact_id != board.artifact_id ||
      !same_owner(job.project_id, job.run_id, board.project_id, board.run_id)) {
    return fail("media_recovery_artifact_owner_mismatch");
  }
  NUVRA_TRY(la::create_live_artifact(board, la::MediaJobGuard{lease.job_id, lease.owner}));
  return ok();
}

// Looks for the board first and creates it only when there is none. An existing board is compared
// and never rewritten. A new one takes one of three ways: under the caller's lease, guarded by job
// id alone, or with no guard when neither is given.
Status project_media_live_board(const MediaLiveProjectionInput& input,
                                const std::optional<wc::MediaJobRecoveryLease>& lease) {
  NUVRA_TRY_LET(std::optional<la::LiveArtifactRecord> found,
                la::load_live_artifact_record(input.artifact_id));
  if (found) {
    // This compares the board with the caller's input and runs with or without a lease;
    // confirm_media_live_board_owner then repeats the comparison with the stored job row.
    if (!same_owner(found->project_id, found->run_id, input.project_id, input.run_id)) {
      return fail("media_recovery_artifact_owner_mismatch");
    }
    if (!lease) return ok();
    return confirm_media_live_board_owner(*found, *lease);
  }
  const la::LiveArtifactCreateInput board = media_live_board_create_input(input);
  if (lease) return create_media_live_board_guarded(board, *lease);
  // The guard names the job but no owner, so the creation is refused while somebody holds a live
  // lease on that job.
  if (input.media_job_id) {
    NUVRA_TRY(
        la::create_live_artifact(board, la::MediaJobGuard{*input.media_job_id, std::nullopt}));
    return ok();
  }
  NUVRA_TRY(la::create_live_artifact(board));
  return ok();
}

// Copies the job's fields without checking status or artifact id; project_ready_media_job does
// that beforehand.
MediaLiveProjectionInput ready_media_job_projection_input(const wc::MediaJobRecord& job) {
  MediaLiveProjectionInput input;
  input.artifact_id = job.artifact_id.value_or("");
  input.kind = job.kind;
  input.capability_id = job.capability_id;
  // An empty title in the preview is kept here and replaced later by resolved_title: {"title":""}
  // on an image gives "" in the input but "图片已生成" on the board.
  if (const bj::string* title = string_at(job.preview.if_object(), "title")) {
    input.title = std::string(*title);
  } else {
    input.title = job.kind == "video" ? "视频已生成" : "图片已生成";
  }
  input.run_id = job.run_id;
  input.role_id = job.role_id;
  input.project_id = job.project_id;
  input.provider_id = job.provider_id;
  input.binding_id = job.binding_id;
  input.execution_target_id = job.execution_target_id;
  input.route_id = job.route_id;
  input.created_at = job.created_at;
  input.preview = job.preview;
  input.metadata = job.metadata;
  input.storage = job.storage;
  // Since this is set for each job, a board created through project_ready_media_job without a
  // lease still goes through the job guard.
  input.media_job_id = job.id;
  return input;
}

// The status is tested before the artifact id, so an unfinished job that has no artifact yet is a
// success with nothing done, while a ready one without an id is an error. Blanks around the status
// are ignored.
Status project_ready_media_job(const wc::MediaJobRecord& job,
                               const std::optional<wc::MediaJobRecoveryLease>& lease) {
  if (trim(job.status) != "ready") return ok();
  if (!job.artifact_id) return fail("ready media job has no artifact id");
  return project_media_live_board(ready_media_job_projection_input(job), lease);
}

}  // namespace nuvra::commands::capability_runtime
