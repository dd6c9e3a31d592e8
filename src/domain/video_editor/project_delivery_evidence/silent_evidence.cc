// Accepted silent candidate evidence and the silent delivery readback.
#include "domain/video_editor/project_delivery_evidence/silent_evidence.h"

#include <filesystem>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/video_editor/project_delivery_evidence/accepted_silent.h"
#include "domain/video_editor/project_delivery_evidence/baseline_registration.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/silent_probe.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "utils/installed_hooks.h"
#include "utils/record.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = project_store;

namespace {

// Builds the evidence for a delivered silent video by tying the stored project, the accepted media
// job, the source files, the render job and a probe of the output into one JSON record.
// build_accepted_silent_candidate_evidence does the checking. One caller writes its result under
// the revision and returns the references, while read_silent_delivery starts from a completed
// deliverable, builds the evidence anew and writes a readback. Files and stored records are read
// before the probe and again after it, so a change in between is refused. Render lookups go
// through process-wide services guarded by a mutex; until they are installed, the defaults refuse.
std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to shared state, so callers must hold services_mutex() while they use it.
// The defaults fail both calls, which means no evidence can be built before real services are
// installed.
SilentCandidateRenderServices& installed_services() {
  static SilentCandidateRenderServices services{
      [](std::string_view id) -> Result<bj::value> {
        return fail(fmt::format("Video editor render job not found: {}", id));
      },
      [](const company::Project&, std::string_view, const bj::value&, std::string_view,
         const std::string&, std::string_view) -> Status {
        return fail(std::string("video_render_authority_missing_or_conflicting"));
      }};
  return services;
}
// Returns a copy taken under the lock, so the callbacks run without holding the mutex and a
// concurrent install cannot replace them in mid-call.
SilentCandidateRenderServices render_services() {
  std::lock_guard lock(services_mutex());
  return installed_services();
}

// A job that does not exist is a success with an empty optional, while a database failure is an
// error, so callers can choose their own code for a missing job. The database is opened on each
// call, and the second read after the probe does not reuse the first result.
Result<std::optional<bj::value>> media_job(std::string_view id) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(auto job, workflow_capabilities::get_media_job(db, id));
  if (!job) return std::optional<bj::value>();
  return std::optional<bj::value>(nuvra::to_json_value(*job));
}

// Boost.JSON may hold an integer as signed or unsigned, so both forms are tried. A missing value,
// a string or 0.0 does not count as zero.
bool integer_zero(const bj::value& value) {
  return (value.is_int64() && value.get_int64() == 0) || (value.is_uint64() && value.get_uint64() == 0);
}

// The project files' digests, in document order, each against its recorded hash.
Result<bj::array> project_file_digests(const bj::value& assets) {
  // Reads the array without a check, so the caller must have made sure that `assets` is one.
  bj::array recorded;
  for (const bj::value& asset : assets.get_array()) {
    const bj::value& uri = json_path(asset, {"uri"});
    if (!uri.is_string()) return fail(std::string("video_silent_candidate_asset_path_missing"));
    NUVRA_TRY_LET(std::string digest, registered_file_digest(std::string(uri.get_string())));
    const auto expected = sha256_digest_text(optional_text(json_path(asset, {"hash"})));
    // An asset whose recorded hash gives no digest text is refused in the same way as one whose
    // file differs.
    if (!expected || digest != *expected) {
      return fail(std::string("video_silent_candidate_source_changed"));
    }
    // One entry per asset, in the same order. The check after the probe pairs files and digests by
    // index and depends on this.
    recorded.emplace_back(bj::object{{"assetId", json_path(asset, {"id"})}, {"sha256", digest}});
  }
  return recorded;
}

// For each input the media job used, finds the one reference asset in the project with the same
// role and compares the two files by digest. A job with an empty input list passes.
Status check_generation_inputs(const bj::value& document, const bj::value& job) {
  const bj::value& entries = json_path(job, {"metadataJson", "mediaRequest", "mediaAssets"});
  if (!entries.is_array()) return fail(std::string("video_silent_candidate_input_refs_missing"));
  const std::string mismatch = "video_silent_candidate_input_provenance_mismatch";
  for (const bj::value& entry : entries.get_array()) {
    const bj::value& assets = json_path(document, {"assets"});
    if (!assets.is_array()) return fail(std::string("video_silent_candidate_assets_missing"));
    const bj::value* match = nullptr;
    int matches = 0;
    for (const bj::value& asset : assets.get_array()) {
      // Only the JSON value true marks a reference asset; other assets are passed over, even if
      // their role matches.
      if (json_path(asset, {"metadata", "referenceOnly"}) != bj::value(true)) continue;
      if (!same_json(json_path(asset, {"metadata", "inputRole"}), json_path(entry, {"role"}),
                     NumberMatch::kSameKind)) {
        continue;
      }
      ++matches;
      match = &asset;
    }
    // Exactly one asset must match. With none there is no copy to compare, and with two it would
    // be unclear which one the job used. The check also guarantees that `match` is set below.
    if (matches != 1) return fail(mismatch);
    if (!is_text_value(json_path(entry, {"sourceType"}), "path")) return fail(mismatch);
    const bj::value& source = json_path(entry, {"source"});
    if (!source.is_string()) return fail(std::string("video_silent_candidate_input_source_missing"));
    NUVRA_TRY_LET(std::string source_digest, source_file_digest(std::string(source.get_string())));
    const bj::value& uri = json_path(*match, {"uri"});
    if (!uri.is_string()) return fail(std::string("video_silent_candidate_input_source_missing"));
    NUVRA_TRY_LET(std::string copy_digest, registered_file_digest(std::string(uri.get_string())));
    // Content is compared and not location, since the project keeps its copy under a different
    // path from the source.
    if (copy_digest != source_digest) return fail(mismatch);
  }
  return ok();
}

}  // namespace

// Replaces the whole set at once. Later builds see the new services, while a build that has
// already taken its copy finishes with the old ones.
void install_silent_candidate_render_services(SilentCandidateRenderServices services) {
  std::lock_guard lock(services_mutex());
  installed_services() = std::move(services);
  note_hook_installed("silent_candidate_render_services");
}

// The checks narrow step by step: identifiers, stored document, timeline clip, media job, source
// files, render job, and only then the probe. The first failure ends the build with its own code,
// and nothing is written here; saving the record is left to the callers.
Result<bj::value> build_accepted_silent_candidate_evidence(const company::Project& project,
                                                           std::string_view video_project_id,
                                                           const bj::value& document,
                                                           std::string_view render_job_id,
                                                           const std::optional<std::string>& output_path) {
  NUVRA_TRY(require_registration_platform());
  NUVRA_TRY(check_delivery_identifier(video_project_id, "video project id"));
  NUVRA_TRY(check_delivery_identifier(render_job_id, "render job id"));
  NUVRA_TRY_LET(bj::value revision, parse_revision_ref(json_path(document, {"revision"})));
  const store::ProjectWorkspace workspace{project.id, project.workspace_root};
  NUVRA_TRY_LET(auto stored, store::load_video_project_document(workspace, video_project_id));
  const std::string conflict = "video_project_delivery_evidence_revision_conflict";
  // The caller's document must equal the stored one and also carry the project id passed in,
  // because that id goes into the evidence and into the file paths.
  if (!stored.document || !same_json(*stored.document, document, NumberMatch::kSameKind) ||
      !is_text_value(json_path(document, {"projectId"}), video_project_id)) {
    return fail(conflict);
  }
  NUVRA_TRY_LET(std::string hash, store::video_project_content_hash(document));
  // Two equal documents could still both carry an outdated hash, so it is recomputed from the
  // content.
  if (hash != revision.at("contentHash").get_string()) return fail(conflict);
  NUVRA_TRY_LET(SilentCandidateClip candidate, check_silent_candidate_timeline(document));
  const bj::value& media_job_id = json_path(candidate.asset, {"metadata", "derivativeOf", "mediaJobId"});
  const std::string job_missing = "video_silent_candidate_media_job_missing";
  if (!media_job_id.is_string()) return fail(job_missing);
  const std::string job_id(media_job_id.get_string());
  NUVRA_TRY_LET(auto job_value, media_job(job_id));
  if (!job_value) return fail(job_missing);
  const bj::value job = std::move(*job_value);
  NUVRA_TRY_LET(AcceptedVideoDerivative accepted,
                check_silent_candidate_review(project, candidate.asset, job));
  // The clip must name the same job and artifact as the media job. If neither side has an artifact
  // id, the two empty values compare equal here, and the artifact check just before the result
  // refuses the case.
  if (!same_json(json_path(candidate.clip, {"provenance", "sourceJobId"}), json_path(job, {"id"}),
                 NumberMatch::kSameKind) ||
      optional_text(json_path(candidate.clip, {"provenance", "sourceArtifactId"})) !=
          optional_text(json_path(job, {"artifactId"}))) {
    return fail(std::string("video_silent_candidate_provenance_mismatch"));
  }
  const bj::value& assets = json_path(document, {"assets"});
  // project_file_digests relies on this check, since it reads the array directly.
  if (!assets.is_array()) return fail(std::string("video_silent_candidate_assets_missing"));
  NUVRA_TRY_LET(bj::array recorded, project_file_digests(assets));

  const std::string original_missing = "video_silent_candidate_original_missing";
  const std::string original_mismatch = "video_silent_candidate_original_mismatch";
  const bj::value& derivative_of = json_path(candidate.asset, {"metadata", "derivativeOf"});
  const bj::value& original_path = json_path(derivative_of, {"path"});
  if (!original_path.is_string()) return fail(original_missing);
  // This digest is the reference for the original: the hash recorded in the asset and the file the
  // media job stored must both equal it. A difference in either one means that the project's
  // original is not what the job produced.
  NUVRA_TRY_LET(std::string generated, registered_file_digest(std::string(original_path.get_string())));
  const bj::value& storage = json_path(job, {"storageJson"});
  if (storage.is_null()) return fail(original_missing);
  // A missing recorded hash is an empty optional, which never equals a digest, so it is reported
  // as a mismatch.
  if (sha256_digest_text(optional_text(json_path(derivative_of, {"sha256"}))) != generated) {
    return fail(original_mismatch);
  }
  const bj::value& stored_path = json_path(storage, {"absolutePath"});
  if (!stored_path.is_string()) return fail(original_missing);
  NUVRA_TRY_LET(std::string stored_digest, source_file_digest(std::string(stored_path.get_string())));
  if (stored_digest != generated) return fail(original_mismatch);

  NUVRA_TRY(check_generation_inputs(document, job));
  // Without a delivered file there is nothing whose digest the evidence could vouch for.
  if (!output_path) return fail(std::string("video_project_baseline_output_read_failed"));
  // Taken once and then used three times: for the render authority check, for the comparison after
  // the probe and as the digest in the record. All three therefore speak of the same content.
  NUVRA_TRY_LET(std::string digest, registered_file_digest(*output_path));
  // Both calls below use this one copy, so the authority check and the snapshot come from the same
  // set of services.
  const SilentCandidateRenderServices services = render_services();
  NUVRA_TRY(services.verify_render_authority(project, video_project_id, revision, render_job_id,
                                             *output_path, digest));
  NUVRA_TRY_LET(bj::value render_job, services.render_job_snapshot(render_job_id));
  const bj::value& mix = json_path(render_job, {"workerAudioMix"});
  // The render must name the silence engine and also report zero clips. A missing clip count is
  // not zero and is refused.
  if (!is_text_value(json_path(mix, {"engine"}), "pcm-silence") || !integer_zero(json_path(mix, {"clipCount"}))) {
    return fail(std::string("video_silent_candidate_worker_not_silent"));
  }
  NUVRA_TRY_LET(fs::path reference, resolve_accepted_video_derivative(project, accepted));
  const bj::value& frames_value = json_path(document, {"timeline", "durationFrames"});
  // Accepts either integer form: a signed 240 becomes 240, while -1, 24.5 or a missing value
  // leaves `frames` empty and is refused. Zero passes this step and goes on to the probe.
  std::optional<std::uint64_t> frames;
  if (frames_value.is_uint64()) frames = frames_value.get_uint64();
  if (frames_value.is_int64() && frames_value.get_int64() >= 0) {
    frames = static_cast<std::uint64_t>(frames_value.get_int64());
  }
  if (!frames) return fail(std::string("video_silent_candidate_duration_missing"));
  const bj::value& validation = json_path(render_job, {"validation"});
  if (validation.is_null()) return fail(std::string("video_silent_candidate_render_validation_missing"));
  const bj::value& streams = json_path(validation, {"audioStreams"});
  // A missing or non-integer stream count is passed to the probe as 0, whereas a missing
  // validation object was already refused above.
  const std::uint32_t audio_streams =
      streams.is_int64() || streams.is_uint64() ? streams.to_number<std::uint32_t>() : 0;
  NUVRA_TRY_LET(bj::value measurements,
                probe_silent_candidate(reference, *output_path, *frames, audio_streams));

  // Nothing may have moved while the probe ran.
  const std::string changed = "video_silent_candidate_evidence_changed";
  // The probe read the output by path, so a file replaced meanwhile would leave measurements that
  // do not belong to `digest`.
  NUVRA_TRY_LET(std::string digest_again, registered_file_digest(*output_path));
  if (digest_again != digest) return fail(changed);
  // Resolves the accepted derivative again and compares the resulting path with the one the probe
  // was given.
  NUVRA_TRY_LET(fs::path reference_again, resolve_accepted_video_derivative(project, accepted));
  if (reference_again != reference) return fail(changed);
  // Loads from the store again, because the caller's `document` cannot show a change saved in the
  // meantime.
  NUVRA_TRY_LET(auto stored_again, store::load_video_project_document(workspace, video_project_id));
  if (!stored_again.document || !same_json(*stored_again.document, document, NumberMatch::kSameKind)) {
    return fail(changed);
  }
  NUVRA_TRY_LET(auto job_again, media_job(job_id));
  // Only the update stamp is compared, not the whole job, so this notices a change only if it
  // moved the stamp.
  if (!job_again || json_path(*job_again, {"updatedAt"}) != json_path(job, {"updatedAt"})) {
    return fail(changed);
  }
  const bj::value& assets_again = json_path(document, {"assets"});
  if (!assets_again.is_array()) return fail(std::string("video_silent_candidate_assets_missing"));
  // `recorded` was built from this same array, so index i means the same asset in both; the
  // smaller size keeps both lookups in range.
  const std::size_t n = std::min(assets_again.get_array().size(), recorded.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bj::value& uri = json_path(assets_again.get_array()[i], {"uri"});
    if (!uri.is_string()) return fail(std::string("video_silent_candidate_asset_path_missing"));
    NUVRA_TRY_LET(std::string again, registered_file_digest(std::string(uri.get_string())));
    // The recorded digest had already matched the document's hash, so equality here also means
    // that the file still matches the document.
    if (again != recorded[i].at("sha256").get_string()) {
      return fail(std::string("video_silent_candidate_source_changed"));
    }
  }
  const auto artifact = optional_text(json_path(job, {"artifactId"}));
  // Required because the artifact id becomes one of the evidence references below.
  if (!artifact) return fail(std::string("video_silent_candidate_artifact_missing"));
  // `recorded` and `measurements` are moved into the record and must not be used after this. The
  // references list the render job, the media job, the artifact and the output digest, in the
  // order in which the producing function returns them.
  return bj::value(bj::object{
      {"schemaVersion", "nuvra.video.project_accepted_candidate_evidence.v1"},
      {"evidenceProfile", kSilentCandidateProfile},
      {"projectId", project.id},
      {"videoProjectId", video_project_id},
      {"revision", revision},
      {"renderRef", render_job_ref(render_job_id)},
      {"outputDigest", digest},
      {"status", "pass"},
      {"review", json_path(job, {"metadataJson", "assetCuration", "characterReview"})},
      {"assets", std::move(recorded)},
      {"measurements", std::move(measurements)},
      {"evidenceRefs", bj::array{bj::value(render_job_ref(render_job_id)),
                                 bj::value("media-job:" + job_id),
                                 bj::value("nuvra-artifact://" + *artifact), bj::value(digest)}}});
}

// Returns the references only after the record has been written, so a caller that receives them
// can expect the file to exist.
Result<std::vector<std::string>> produce_accepted_silent_candidate_evidence(
    const company::Project& project, std::string_view video_project_id, const bj::value& document,
    std::string_view render_job_id, const std::optional<std::string>& output_path) {
  NUVRA_TRY_LET(bj::value evidence, build_accepted_silent_candidate_evidence(
                                        project, video_project_id, document, render_job_id,
                                        output_path));
  NUVRA_TRY_LET(fs::path root, resolve_workspace_root(project));
  const bj::value& revision_id = json_path(evidence, {"revision", "revisionId"});
  if (!revision_id.is_string()) return fail(std::string("video_project_revision_invalid"));
  // The project and render job ids passed check_delivery_identifier during the build, before they
  // become parts of a path here. The path depends on revision and render job, so another render of
  // the same revision gets its own file.
  const fs::path path = root / "Video" / std::string(video_project_id) / "revisions" /
                        std::string(revision_id.get_string()) / "accepted-candidate" /
                        (std::string(render_job_id) + ".json");
  NUVRA_TRY(write_delivery_evidence(path, evidence));
  const bj::value& refs = json_path(evidence, {"evidenceRefs"});
  if (!refs.is_array()) return fail(std::string("video_silent_candidate_evidence_refs_missing"));
  std::vector<std::string> out;
  for (const bj::value& ref : refs.get_array()) {
    if (ref.is_string()) out.emplace_back(ref.get_string());
  }
  return out;
}

// Reads a delivery back by proving it again from the current state and not from saved evidence. It
// works only while the project is still at the delivered revision; once the project moves on, the
// result is a revision mismatch.
Result<bj::value> read_silent_delivery(const company::Project& project,
                                       std::string_view deliverable_id) {
  NUVRA_TRY_LET(auto rows, load_project_deliverable(project, deliverable_id));
  // No row and several rows give the same error, because neither identifies one deliverable.
  if (rows.size() != 1) return fail(std::string("video_silent_delivery_missing"));
  const company::Deliverable& deliverable = rows.front();
  const std::string not_completed = "video_silent_delivery_not_completed";
  if (deliverable.status != "completed") return fail(not_completed);
  const bj::value& metadata = deliverable.details_json;
  // A completed deliverable with another evidence profile is also reported as not completed, since
  // it is not a completed silent delivery.
  if (!is_text_value(json_path(metadata, {"deliveryPackage", "evidenceProfile"}), kSilentCandidateProfile)) {
    return fail(not_completed);
  }
  const bj::value& video = json_path(metadata, {"videoProjectId"});
  const bj::value& job = json_path(metadata, {"renderJobId"});
  if (!video.is_string() || !job.is_string()) {
    return fail(std::string("video_silent_delivery_metadata_invalid"));
  }
  const std::string video_project_id(video.get_string());
  const std::string render_job_id(job.get_string());
  NUVRA_TRY_LET(auto stored,
                store::load_video_project_document(
                    store::ProjectWorkspace{project.id, project.workspace_root}, video_project_id));
  if (!stored.document) return fail(std::string("video_silent_delivery_project_missing"));
  NUVRA_TRY_LET(bj::value delivered, video_delivery_render_evidence(metadata, "succeeded"));
  NUVRA_TRY_LET(bj::value current, parse_revision_ref(json_path(*stored.document, {"revision"})));
  // Compares the revision recorded at delivery with the one the stored project has now.
  if (!same_json(delivered, current)) return fail(std::string("video_silent_delivery_revision_mismatch"));
  const bj::value& revision_id = json_path(*stored.document, {"revision", "revisionId"});
  if (!revision_id.is_string()) return fail(std::string("video_project_revision_invalid"));
  // The source references must agree with the project, revision and render job found above, so the
  // metadata alone cannot point the readback at something else.
  if (!names_source_once(deliverable.source_refs, "video_project", video_project_id) ||
      !names_source_once(deliverable.source_refs, "video_project_revision",
                         revision_id.get_string()) ||
      !names_source_once(deliverable.source_refs, "video_render_job", render_job_id)) {
    return fail(std::string("video_silent_delivery_source_refs_mismatch"));
  }
  // The build would refuse a missing output too, but checking here first gives an error code that
  // belongs to the delivery.
  if (!deliverable.source_path) return fail(std::string("video_silent_delivery_output_missing"));
  // Runs the full set of checks again, probe included, on the deliverable's own file, so the
  // readback describes the output as it is now.
  NUVRA_TRY_LET(bj::value evidence,
                build_accepted_silent_candidate_evidence(project, video_project_id, *stored.document,
                                                         render_job_id, deliverable.source_path));
  const bj::value readback = bj::object{
      {"schemaVersion", "nuvra.video.project_delivery_readback.v1"},
      {"evidenceProfile", kSilentCandidateProfile},
      {"projectId", project.id},
      {"videoProjectId", video_project_id},
      {"revision", json_path(evidence, {"revision"})},
      {"evidence", evidence},
      {"delivery", bj::object{{"ref", "opc-deliverable:" + deliverable.id},
                              {"status", "completed"},
                              {"renderRef", render_job_ref(render_job_id)}}}};
  NUVRA_TRY_LET(fs::path root, resolve_workspace_root(project));
  const bj::value& evidence_revision = json_path(evidence, {"revision", "revisionId"});
  if (!evidence_revision.is_string()) return fail(std::string("video_project_revision_invalid"));
  // Revision "rev-1" with render job "job-7" gives "rev-1.job-7.readback.json". Both parts are
  // needed, as one folder holds the readbacks of all the project's revisions and renders.
  const fs::path path = root / "Video" / video_project_id / "deliveries" /
                        (std::string(evidence_revision.get_string()) + "." + render_job_id +
                         ".readback.json");
  // Writing comes before returning, so a failed write gives an error and not a path with no
  // readback behind it.
  NUVRA_TRY(write_delivery_evidence(path, readback));
  return bj::value(bj::object{{"path", path.string()}, {"readback", readback}});
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
