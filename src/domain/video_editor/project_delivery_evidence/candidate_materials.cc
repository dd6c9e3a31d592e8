// Character candidate materials copied into the workspace.
#include "domain/video_editor/project_delivery_evidence/candidate_materials.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/accepted_silent.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "platform/file_handle.h"
#include "utils/ids.h"
#include "utils/record.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Copies the files behind a reviewed character video into the workspace and describes them as JSON
// assets. collect_character_candidate_materials first tests the job against its review, then sends
// the output video and each request input through project_character_candidate_file. That function
// hashes the open source, derives the target name from the hash, lets write_candidate_copy fill
// and place a temporary file, and hashes the placed file again. The same source bytes therefore
// lead to the same name, and a repeated call can accept what an earlier one placed.
constexpr std::size_t kInputLimit = 30;
constexpr std::size_t kCopyChunk = 8192;
// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite the value.
std::string system_error() { return std::strerror(errno); }

// Fills only the id and the workspace root; the other fields keep their defaults, so pass the
// result only to functions that need no more than these two.
company::Project project_of(const project_store::ProjectWorkspace& workspace) {
  company::Project project;
  project.id = workspace.project_id;
  project.workspace_root = workspace.workspace_root;
  return project;
}

// Copies the open source into a new temporary file, flushes it and checks its digest, then
// places it under the target name without replacing a file already there.
Status write_candidate_copy(int source, std::string_view digest, const fs::path& temporary,
                            const fs::path& target) {
  // O_EXCL makes the open fail if the name already exists, so the copy never writes into a file it
  // did not create.
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return fail(system_error());
  platform::FileHandle copy(out);
  char buffer[kCopyChunk];
  for (;;) {
    // A read may return fewer bytes than asked for, so only the got bytes are written; zero marks
    // the end, and a read interrupted by a signal is simply repeated.
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_error());
    if (got == 0) break;
    if (auto written = copy.write_all(std::string_view(buffer, static_cast<std::size_t>(got)));
        !written) {
      return fail(written.error().display());
    }
  }
  if (auto flushed = copy.flush(); !flushed) return fail(flushed.error().display());
  // The writing handle is closed before the file is opened again, so the digest is taken from the
  // finished file through a separate handle.
  copy.close();
  NUVRA_TRY_LET(platform::FileHandle reread, open_registered_file(temporary));
  NUVRA_TRY_LET(std::string copied, file_sha256_digest(std::move(reread)));
  // The digest was taken before copying began. If the source is rewritten in between, the copy
  // hashes differently and is refused before it gets the target name.
  if (copied != digest) return fail(std::string("character_candidate_source_changed"));
  if (auto placed = platform::rename_write_through(temporary, target); !placed) {
    // Error 183 is let through: the temporary file stays behind for the caller to remove, and the
    // caller's final digest check decides whether the file under the target name is acceptable.
    if (!placed.error().is_os(183)) return fail(placed.error().display());
  }
  return ok();
}

}  // namespace

// Works on names alone and touches no file. The job id goes into the path unchanged, so it has to
// be checked beforehand, as project_character_candidate_file does.
std::string candidate_relative_path(std::string_view media_job_id, std::string_view hex,
                                    const fs::path& source) {
  std::string extension = "bin";
  if (source.has_extension()) {
    // extension() includes the leading dot, which substr(1) drops; has_extension guarantees there
    // is one to drop.
    const std::string written = source.extension().string().substr(1);
    // Ten characters are still accepted and eleven are not. A short extension fails as well if it
    // holds another character: "tar-gz" has six, but the hyphen turns it into "bin".
    bool plain = written.size() <= 10;
    for (char c : written) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (plain) extension = written;
  }
  return "Artifacts/character-candidates/" + std::string(media_job_id) + "/" + std::string(hex) +
         "." + extension;
}

Result<bj::value> project_character_candidate_file(const project_store::ProjectWorkspace& workspace,
                                                   std::string_view media_job_id,
                                                   const fs::path& source, std::string_view kind) {
  // The id becomes a folder name below, so it is checked before any path is made from it.
  NUVRA_TRY(check_delivery_identifier(media_job_id, "media job id"));
  const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A final link refuses to open without following; it is a link, not a missing source.
    if (errno == ELOOP) return fail(std::string("character_candidate_source_invalid"));
    return fail(std::string("character_candidate_source_missing"));
  }
  platform::FileHandle file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(system_error());
  // A folder can be opened read-only, so it has to be refused here. The test uses the open
  // descriptor and so concerns the very file that is read afterwards.
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return fail(std::string("character_candidate_source_invalid"));
  }
  // The digest function takes over the handle it is given, so it gets a duplicate and fd stays
  // usable for the copy.
  const int duplicate = ::dup(fd);
  if (duplicate < 0) return fail(system_error());
  NUVRA_TRY_LET(std::string digest, file_sha256_digest(platform::FileHandle(duplicate)));
  if (digest.size() < 7 || !digest.starts_with("sha256:")) {
    return fail(std::string("character_candidate_digest_invalid"));
  }
  // "sha256:" is seven characters long, so "sha256:ab12" leaves "ab12" for the file name and the
  // "hash" field.
  const std::string hash = digest.substr(7);
  // A duplicated descriptor shares its file offset with the original, so hashing moves fd too.
  // Without the rewind, the copy would start where hashing stopped.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(system_error());
  const std::string relative = candidate_relative_path(media_job_id, hash, source);
  const company::Project project = project_of(workspace);
  NUVRA_TRY_LET(fs::path root, resolve_workspace_root(project));
  const fs::path target = root / relative;
  // The opened handle is dropped at once; what counts is whether the root opens, before anything
  // is created below it.
  NUVRA_TRY(open_registered_file(root));
  std::error_code ec;
  // Only the error is of interest. A target that is absent or already present is fine, while one
  // that cannot be examined ends the call.
  const auto status = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(std::string("character_candidate_projection_invalid"));
  }
  (void)status;
  fs::create_directories(target.parent_path(), ec);
  // create_directories returns false for a folder that already exists, so success is judged by ec
  // and not by the return value.
  if (ec) return fail(ec.message());
  // Placed beside the target so that the rename stays within one folder, with a fresh UUID so that
  // parallel copies do not meet under one name.
  const fs::path temporary = target.parent_path() / (".candidate-" + new_uuid_v4() + ".tmp");
  if (auto written = write_candidate_copy(fd, digest, temporary, target); !written) {
    // The outcome of the removal is ignored, so the caller gets the copy's error and not one from
    // cleaning up.
    fs::remove(temporary, ec);
    return fail(written.error());
  }
  fs::remove(temporary, ec);  // left only when a file of that name was already placed
  // Covers both ways the target can have come about. A file that was there before with other
  // content under this name is refused here.
  NUVRA_TRY_LET(std::string placed, registered_file_digest(target));
  if (placed != digest) return fail(std::string("character_candidate_projection_changed"));
  return bj::value(bj::object{{"kind", kind},
                              {"source", "project-file"},
                              {"uri", target.string()},
                              {"projectRelativePath", relative},
                              {"hash", hash}});
}

Result<bj::value> collect_character_candidate_materials(
    const project_store::ProjectWorkspace& workspace,
    const workflow_capabilities::MediaJobRecord& record, std::string_view artifact_id) {
  const bj::value job = nuvra::to_json_value(record);
  const bj::value& review = json_path(job, {"metadataJson", "assetCuration", "characterReview"});
  const bj::value& usage = json_path(review, {"characterUsage"});
  // All conditions share one error code. usage must not be null, because a usage missing from both
  // the review and the request would otherwise compare as equal.
  const bool gates =
      is_text_value(json_path(job, {"projectId"}), workspace.project_id) &&
      is_text_value(json_path(job, {"artifactId"}), artifact_id) && is_text_value(json_path(job, {"kind"}), "video") &&
      is_text_value(json_path(job, {"status"}), "ready") && is_text_value(json_path(review, {"decision"}), "consistent") &&
      same_json(json_path(review, {"jobId"}), json_path(job, {"id"}), NumberMatch::kSameKind) &&
      is_text_value(json_path(review, {"projectId"}), workspace.project_id) &&
      is_text_value(json_path(review, {"artifactId"}), artifact_id) && !usage.is_null() &&
      same_json(usage, json_path(job, {"metadataJson", "mediaRequest", "characterUsage"}),
                NumberMatch::kSameKind);
  if (!gates) return fail(std::string("character_candidate_review_required"));
  const bj::value& output_path = json_path(job, {"storageJson", "absolutePath"});
  if (!output_path.is_string()) return fail(std::string("character_candidate_source_missing"));
  const std::string job_id = record.id;

  // Later refusals do not remove this copy; a repeated call arrives at the same name and accepts
  // the file.
  NUVRA_TRY_LET(bj::value output, project_character_candidate_file(
                                      workspace, job_id, std::string(output_path.get_string()),
                                      "video"));
  output.as_object()["id"] = "media-job:" + job_id;
  output.as_object()["metadata"] = bj::object{
      {"referenceOnly", true}, {"sourceJobId", job_id}, {"sourceArtifactId", artifact_id}};

  // Starts as a full copy of the output item, so without a derivative the accepted item points to
  // the same file.
  bj::value accepted = output;
  const bj::value& derivative_value = json_path(review, {"acceptedDerivative"});
  if (!derivative_value.is_null()) {
    Result<AcceptedVideoDerivative> read =
        from_json_value<AcceptedVideoDerivative>(derivative_value);
    if (!read) return fail(std::string("character_candidate_derivative_invalid"));
    const AcceptedVideoDerivative accepted_derivative = std::move(*read);
    // The derivative is resolved where it lies and not copied. uri, projectRelativePath and hash
    // are replaced together so that they keep describing one file.
    NUVRA_TRY_LET(fs::path resolved,
                  resolve_accepted_video_derivative(project_of(workspace), accepted_derivative));
    accepted.as_object()["uri"] = resolved.string();
    accepted.as_object()["projectRelativePath"] = accepted_derivative.project_relative_path;
    accepted.as_object()["hash"] = accepted_derivative.sha256;
  }
  accepted.as_object()["id"] = "accepted:" + job_id;
  // Replaces the metadata taken over from output. The path and hash come from output, not from
  // accepted, so the item leads back to the generated video even when a derivative took its place.
  accepted.as_object()["metadata"] = bj::object{
      {"derivativeOf", bj::object{{"mediaJobId", job_id},
                                  {"artifactId", artifact_id},
                                  {"path", output.at("uri")},
                                  {"sha256", output.at("hash")}}}};

  const bj::value& inputs = json_path(job, {"metadataJson", "mediaRequest", "mediaAssets"});
  if (!inputs.is_array()) return fail(std::string("character_candidate_inputs_missing"));
  // Checked before any input is copied. An empty list passes and leaves just the two items for the
  // video.
  if (inputs.get_array().size() > kInputLimit) {
    return fail(std::string("character_candidate_inputs_limit"));
  }
  // Order is part of the result: accepted first, output second, then the inputs in request order.
  bj::array assets{accepted, output};
  std::size_t index = 0;
  for (const bj::value& entry : inputs.get_array()) {
    if (!is_text_value(json_path(entry, {"sourceType"}), "path")) {
      return fail(std::string("character_candidate_local_inputs_required"));
    }
    const bj::value& source = json_path(entry, {"source"});
    if (!source.is_string()) return fail(std::string("character_candidate_input_missing"));
    const bj::value& kind = json_path(entry, {"kind"});
    if (!is_text_value(kind, "image") && !is_text_value(kind, "video") && !is_text_value(kind, "audio")) {
      return fail(std::string("character_candidate_input_invalid"));
    }
    NUVRA_TRY_LET(bj::value item,
                  project_character_candidate_file(workspace, job_id,
                                                   std::string(source.get_string()),
                                                   kind.get_string()));
    // A refused entry ends the whole call, so index equals the entry's position in mediaAssets:
    // the third input of job-1 becomes "job-1:input:2".
    item.as_object()["id"] = job_id + ":input:" + std::to_string(index++);
    item.as_object()["metadata"] = bj::object{{"referenceOnly", true},
                                              {"inputRole", json_path(entry, {"role"})},
                                              {"sourceJobId", json_path(entry, {"sourceJobId"})},
                                              {"sourceArtifactId", json_path(entry, {"sourceArtifactId"})}};
    assets.push_back(std::move(item));
  }
  // acceptedDerivative is filled from the accepted item, so it is present without an explicit
  // derivative too and then refers to the copied video.
  return bj::value(bj::object{
      {"job", job},
      {"assets", std::move(assets)},
      {"acceptedDerivative", bj::object{{"projectRelativePath", accepted.at("projectRelativePath")},
                                        {"sha256", accepted.at("hash")}}}});
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
