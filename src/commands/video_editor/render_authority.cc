// The render authority record, its verification audit event, and both checks over it.
#include "commands/video_editor/render_authority.h"

#include <cmath>
#include <filesystem>

#include <boost/json.hpp>

#include "commands/video_editor/render_encode_options.h"
#include "commands/video_editor/render_graph.h"
#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_lock.h"
#include "commands/video_editor/render_worker_audio.h"
#include "domain/company/company_service.h"
#include "domain/video_records/render_output_validation.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace vr = domain::video_records;
using domain::company::Project;

namespace {

// Shorthand that lets the checks below chain lookups into nested members and leave the handling of
// a missing one to the type test that follows, such as is_string, if_array or json_number.
const bj::value& at(const bj::value& v, std::string_view key) {
  return json_member_or_null(v, key);
}

// The output digest; on Linux the file's own SHA-256.
Result<std::string> output_file_sha256(const std::string& path) {
  // Whatever went wrong while reading, callers see one fixed code, since the underlying error is
  // dropped here.
  auto digest = sha256_hex_of_file(path);
  if (!digest) return fail(std::string("video_project_baseline_output_read_failed"));
  return *digest;
}

std::string extension_or_mp4(const std::string& path) {
  // For "out/Final.MP4" the extension arrives as ".MP4", loses its dot and ends as "mp4". A path
  // without an extension, or with one that is not valid UTF-8, falls back to "mp4".
  std::string ext = fs::path(path).extension().string();
  while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  ext = ascii_lowercase(ext);
  return ext.empty() || !is_valid_utf8(ext) ? std::string("mp4") : ext;
}

// The prefix "video-render-" is itself 13 characters long, so the bare prefix gets past the first
// two tests and is_render_job_id decides about the rest of the id.
bool job_id_shape(std::string_view id) {
  return id.size() >= 13 && id.starts_with("video-render-") && is_render_job_id(id);
}

Error evidence_invalid() {
  return Error(std::string("video_render_worker_audio_evidence_invalid"));
}

// The job's worker audio evidence against the snapshot; its copy without "outputPath".
Result<bj::value> checked_worker_audio(const VideoEditorRenderJobRecord& job,
                                       const bj::value& snapshot) {
  // Each mismatch found below ends in this one code. Errors from building the plan or digesting it
  // are passed up under their own codes instead.
  const auto invalid = [] { return std::unexpected(evidence_invalid()); };
  if (!job.worker_audio_mix || !job.worker_audio_mix->is_object()) return invalid();
  const bj::value& e = *job.worker_audio_mix;
  // A snapshot may yield no plan. The clip count is then 0, and the evidence has to name no clips
  // and carry the "pcm-silence" engine.
  NUVRA_TRY_LET(auto plan, build_frozen_audio_mix_request(snapshot));
  const std::size_t clips = plan ? plan->clips.size() : 0;
  const bj::value& timeline = at(snapshot, "timeline");
  const auto frames = json_number(at(timeline, "durationFrames"));
  const auto fps = json_number(at(timeline, "fps"));
  const bj::array* sources = at(e, "sourceDigests").if_array();
  const bj::array* measurements = at(e, "inputAudioMeasurements").if_array();
  if (!sources || !frames || !fps || !measurements) return invalid();
  const bj::value& schema = at(e, "schemaVersion");
  const bj::value& revision = at(snapshot, "revision");
  // Boost.JSON keeps signed and unsigned integers as different kinds, so both are accepted for the
  // version. A double 1.0 is refused.
  if (!((schema.is_int64() && schema.get_int64() == 1) ||
        (schema.is_uint64() && schema.get_uint64() == 1)) ||
      !json_equal(at(e, "revisionId"), at(revision, "revisionId")) ||
      !json_equal(at(e, "contentHash"), at(revision, "contentHash"))) {
    return invalid();
  }
  // The digest is recomputed from the plan of this snapshot, so evidence gathered for a different
  // mix request does not fit even if its revision members do.
  NUVRA_TRY_LET(std::string request_digest, audio_mix_request_digest(plan));
  const bj::value& stated_digest = at(e, "requestDigest");
  if (!stated_digest.is_string() || stated_digest.get_string() != request_digest) return invalid();
  const bj::value& count = at(e, "clipCount");
  // The sign is tested before the cast, because -1 turned into an unsigned 64-bit value would
  // become a huge count instead of an obviously wrong one.
  const bool count_ok = (count.is_uint64() && count.get_uint64() == clips) ||
                        (count.is_int64() && count.get_int64() >= 0 &&
                         static_cast<std::uint64_t>(count.get_int64()) == clips);
  if (!count_ok) return invalid();
  // The stated duration must equal this quotient exactly, with no tolerance: 45 frames at 30 fps
  // have to be stated as 1.5. Only measured values get leeway further down.
  const double expected = *frames / *fps;
  const auto duration = json_number(at(e, "durationSeconds"));
  if (!duration || *duration != expected) return invalid();
  // These two digests are tested for their form only. Their values stay in the returned copy and
  // so become part of the authority record.
  for (const char* k : {"outputDigest", "binaryDigest"}) {
    const bj::value& d = at(e, k);
    if (!d.is_string() || !is_sha256_hex(d.get_string())) return invalid();
  }
  const bj::value& engine = at(e, "engine");
  if (!engine.is_string() || engine.get_string() != (plan ? "managed-ffmpeg" : "pcm-silence"))
    return invalid();
  // One frame plus a millisecond: about 0.034 s at 30 fps and 0.101 s at 10 fps. The measured mix
  // length is allowed at least 0.05 s, so 30 fps gets 0.05 there while 10 fps keeps 0.101. The
  // clip test in the loop uses the plain tolerance.
  const double tolerance = 1.0 / *fps + 0.001;
  const auto measured = json_number(at(e, "measuredDurationSeconds"));
  if (!measured || !std::isfinite(*measured) ||
      std::fabs(*measured - expected) > std::max(tolerance, 0.05)) {
    return invalid();
  }
  // Both arrays must have one entry per clip before the loop indexes them. Without a plan the
  // count is 0, the loop body never runs and the empty plan is not dereferenced.
  if (measurements->size() != clips || sources->size() != clips) return invalid();
  for (std::size_t i = 0; i < clips; ++i) {
    const auto& clip = plan->clips[i];
    // Entries are paired by position, so the same clips listed in another order are refused.
    const bj::value& m = (*measurements)[i];
    const bj::value& id = at(m, "clipId");
    const auto length = json_number(at(m, "audioDurationSeconds"));
    // The source must reach the end of the part the clip uses. At 30 fps a clip starting at 2.0 s
    // and lasting 3.0 s passes with a source of 4.97 s, since 5.0 is below 5.004, but fails with
    // 4.9 s, since 5.0 is above 4.934.
    if (!id.is_string() || id.get_string() != clip.clip_id || !length || !std::isfinite(*length) ||
        *length <= 0 || clip.source_start_seconds + clip.duration_seconds > *length + tolerance) {
      return invalid();
    }
    const bj::value& s = (*sources)[i];
    const bj::value& sid = at(s, "clipId");
    // A clip without an asset id is compared as JSON null, so the evidence may not name an asset
    // for it.
    const bj::value asset = clip.asset_id ? bj::value(*clip.asset_id) : bj::value();
    const bj::value& sha = at(s, "sha256");
    if (!sid.is_string() || sid.get_string() != clip.clip_id ||
        !json_equal(at(s, "assetId"), asset) || !sha.is_string() ||
        !is_sha256_hex(sha.get_string())) {
      return invalid();
    }
  }
  // The member is erased from a copy, which leaves the job's own evidence as it was. Worker and
  // later check both build their record through this function, so the path is missing on both
  // sides of that comparison.
  bj::object copy = e.get_object();
  copy.erase("outputPath");
  return bj::value(std::move(copy));
}

// Compares component by component without touching the disk. "out//a.mp4" and "out/a.mp4" are the
// same, while "out/./a.mp4" differs and symbolic links are not followed.
bool paths_name_same(const std::string& a, const std::string& b) {
  const fs::path pa(a), pb(b);
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace

// The full form is what validationDigest is computed over. Renaming, adding or dropping a member
// here changes the digest rebuilt for jobs verified earlier, so their stored events would no
// longer match.
bj::value render_validation_json(const VideoEditorRenderJobOutputValidation& v) {
  auto opt = [](const auto& o) { return o ? bj::value(*o) : bj::value(); };
  bj::object out;
  out["passed"] = v.passed;
  out["checkedAt"] = v.checked_at;
  out["validator"] = v.validator;
  out["container"] = opt(v.container);
  out["formatName"] = opt(v.format_name);
  out["durationSeconds"] = opt(v.duration_seconds);
  out["videoStreams"] = v.video_streams;
  out["audioStreams"] = v.audio_streams;
  out["sizeBytes"] = opt(v.size_bytes);
  // Left out when absent, unlike the optional members above, which become null. The difference is
  // part of the digested form.
  if (v.output_sha256) out["outputSha256"] = *v.output_sha256;
  bj::array notes;
  for (const auto& d : v.diagnostics) notes.push_back(to_json_value(d));
  out["diagnostics"] = std::move(notes);
  return out;
}

// This form is stored readably in the record and is also how two separate measurements are
// compared. Anything that varies between runs over the same file must therefore stay out of it.
bj::value validation_summary_json(const VideoEditorRenderJobOutputValidation& v) {
  auto opt = [](const auto& o) { return o ? bj::value(*o) : bj::value(); };
  bj::object out;
  out["passed"] = v.passed;
  out["validator"] = v.validator;
  out["container"] = opt(v.container);
  out["formatName"] = opt(v.format_name);
  // JSON has no form for NaN or infinity, so such a duration is written as null, just like a
  // missing one.
  out["durationSeconds"] = v.duration_seconds && std::isfinite(*v.duration_seconds)
                               ? bj::value(*v.duration_seconds)
                               : bj::value();
  out["videoStreams"] = v.video_streams;
  out["audioStreams"] = v.audio_streams;
  out["sizeBytes"] = opt(v.size_bytes);
  return out;
}

// Reads the members directly instead of through at(), because an absent member and one that is
// present but null have to count as different. A value that is not an object has none of the
// three, so two such values do not differ.
bool revision_fields_differ(const bj::value& a, const bj::value& b) {
  for (const char* k : {"revisionId", "contentHash", "sequence"}) {
    const bj::object* ao = a.if_object();
    const bj::object* bo = b.if_object();
    const bj::value* av = ao ? ao->if_contains(k) : nullptr;
    const bj::value* bv = bo ? bo->if_contains(k) : nullptr;
    if ((av == nullptr) != (bv == nullptr)) return true;
    if (av && !json_equal(*av, *bv)) return true;
  }
  return false;
}

Result<VideoEditorRenderJobOutputValidation> validate_request_output(
    const std::string& path, const VideoEditorStartRenderJobInput& request) {
  NUVRA_TRY_LET(auto lock, derive_render_lock(request));
  // A lock or a named mix settles the question at once, and the render document is only examined
  // when neither is there.
  bool expects_audio =
      lock.has_value() || render_audio_mix_path_from_metadata(request.metadata_json);
  if (!expects_audio) {
    // One clip that requires audio is enough. A missing frame rate is taken as 30, and a document
    // from which no graph can be built leaves the expectation at false.
    if (auto graph = build_render_graph_from_mlt(request.render_xml, request.fps.value_or(30))) {
      for (const auto& c : graph->clips) expects_audio = expects_audio || c.audio_required;
    }
  }
  return vr::validate_render_output(path, request.container, expects_audio);
}

// Hashing on both sides of the validation ties its result to the digest: if the file is rewritten
// in between, the digests differ and nothing is returned. A returned pair therefore holds a
// validation that passed.
Result<std::pair<std::string, VideoEditorRenderJobOutputValidation>> measure_render_output(
    const Project&, const std::string& path, const VideoEditorStartRenderJobInput& request) {
  NUVRA_TRY_LET(std::string before, output_file_sha256(path));
  NUVRA_TRY_LET(auto validation, validate_request_output(path, request));
  // The second hash is skipped after a failed validation, since the outcome is already settled.
  if (validation.passed) {
    NUVRA_TRY_LET(std::string after, output_file_sha256(path));
    if (after == before) return std::pair{before, validation};
  }
  return fail(std::string("video_render_output_changed_or_invalid"));
}

Status check_job_matches_request(const Project& project, const VideoEditorRenderJobRecord& job,
                                 const VideoEditorStartRenderJobInput& request) {
  // Both sides must have metadata or both lack it. The presence test comes first, so the request's
  // metadata is dereferenced only when it exists.
  const bool metadata_equal =
      job.metadata_json.has_value() == request.metadata_json.has_value() &&
      (!job.metadata_json || json_equal(*job.metadata_json, *request.metadata_json));
  // A request without a container is held to the one its output path implies, so "final.MOV"
  // expects a job with "mov".
  const std::string container =
      request.container ? *request.container : extension_or_mp4(request.output_path);
  const bool holds = job.schema_version == 1 && job_id_shape(job.job_id) && job.attempt != 0 &&
                     job.project_id == project.id && job.project_id == request.project_id &&
                     metadata_equal && job.output_path == request.output_path &&
                     job.container == container && job.export_preset_id == request.export_preset_id;
  if (!holds) return fail(std::string("video_render_job_mismatch"));
  return {};
}

// The worker stores this record and the later check rebuilds it and compares the two, so it must
// depend on its arguments alone: a clock reading or random value in here would make each later
// check fail. The output digest is taken as the caller gives it, which is how a wrong claim shows
// up as a different record.
Result<bj::value> build_render_authority_record(
    const Project& project, const VideoEditorRenderJobRecord& job,
    const VideoEditorStartRenderJobInput& request,
    const VideoEditorRenderJobOutputValidation& validation, const std::string& output_digest) {
  NUVRA_TRY_LET(auto lock, derive_render_lock(request));
  if (!lock) return fail(std::string("video_render_authority_missing_lock"));
  const bj::value& snapshot = *lock;
  const bj::value& revision = at(snapshot, "revision");
  bj::object record;
  record["schemaVersion"] = 1;
  record["jobId"] = job.job_id;
  // A job whose attempt number changes after verification no longer rebuilds the same record.
  record["attempt"] = job.attempt;
  record["projectId"] = project.id;
  record["companyId"] = project.company_id;
  record["tenantId"] = project.tenant_id;
  record["videoProjectId"] = at(snapshot, "projectId");
  record["revision"] = bj::object{{"revisionId", at(revision, "revisionId")},
                                  {"contentHash", at(revision, "contentHash")},
                                  {"sequence", at(revision, "sequence")}};
  // This digest covers the whole snapshot, whereas the revision above carries just three of its
  // members.
  NUVRA_TRY_LET(std::string snapshot_digest, canonical_json_sha256(snapshot));
  record["snapshotDigest"] = snapshot_digest;
  NUVRA_TRY_LET(std::string request_digest, canonical_json_sha256(render_request_json(request)));
  record["requestDigest"] = request_digest;
  // Taken over the raw bytes of the document, so even a change in whitespace gives another digest.
  record["renderXmlDigest"] = sha256_hex_of_bytes(request.render_xml);
  record["outputDigest"] = output_digest;
  NUVRA_TRY_LET(bj::value audio, checked_worker_audio(job, snapshot));
  record["workerAudioMix"] = std::move(audio);
  // The digest binds the full validation, including its time and notes, while the summary below
  // keeps the main values readable in the event.
  NUVRA_TRY_LET(std::string validation_digest,
                canonical_json_sha256(render_validation_json(validation)));
  record["validationDigest"] = validation_digest;
  record["validation"] = validation_summary_json(validation);
  return bj::value(std::move(record));
}

Result<std::vector<domain::company::AuditEvent>> list_render_verification_events(
    const Project& project, std::string_view job_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  domain::company::AuditEventListQuery query;
  query.company_id = project.company_id;
  query.project_id = project.id;
  query.scope_kind = "video_render_job";
  query.scope_id = std::string(job_id);
  query.event_type = std::string(kRenderVerifiedEvent);
  // Two rows are enough to tell none, one and several apart. The verification needs none and the
  // later check needs exactly one.
  query.limit = 2;
  return domain::company::list_audit_events(connection, project.tenant_id, query);
}

Status verify_render_authority(std::string_view job_id,
                               const VideoEditorStartRenderJobInput& request,
                               const VideoEditorRenderJobOutputValidation& validation) {
  NUVRA_TRY_LET(auto lock, derive_render_lock(request));
  // Without a lock there is no revision to vouch for, so the call succeeds and no event is
  // written.
  if (!lock) return {};
  NUVRA_TRY_LET(Project project, domain::company::get_active_project(request.project_id));
  // Hashing and validating the file happen before the registry lock is taken, so the lock is not
  // held during that work.
  NUVRA_TRY_LET(auto measured, measure_render_output(project, request.output_path, request));
  // The validation the worker reports must agree with the one just measured. Only the summaries
  // are compared, because the times of the two runs differ.
  if (!validation.passed ||
      !json_equal(validation_summary_json(validation), validation_summary_json(measured.second))) {
    return fail(std::string("video_render_worker_validation_mismatch"));
  }
  // The registry lock spans the job's last look and the event's insert, so two verifications of
  // one job in this process cannot both find no event.
  Status result;
  with_render_job_locked(job_id, [&](const VideoEditorRenderJobRecord* job) {
    // The inner lambda gives the early returns and the NUVRA_TRY macros a Status to return; the
    // outer callback stores it where the function can read it.
    result = [&]() -> Status {
      if (!job) return fail(std::string("video_render_job_missing"));
      NUVRA_TRY(check_job_matches_request(project, *job, request));
      NUVRA_TRY(verify_worker_audio_evidence(*job));
      const auto mismatch = [] {
        return fail(std::string("video_render_worker_request_mismatch_or_cancelled"));
      };
      // The status is read under the lock, so a job cancelled while its output was being measured
      // is refused here.
      if (job->status != "running") return mismatch();
      // A job with no stored request is compared as null and so does not match.
      const bj::value stored = job->request ? render_request_json(*job->request) : bj::value();
      if (!json_equal(stored, render_request_json(request))) return mismatch();
      NUVRA_TRY_LET(auto events, list_render_verification_events(project, job_id));
      // A repeated verification is refused instead of adding a second event, since the later check
      // accepts exactly one.
      if (!events.empty()) return fail(std::string("video_render_authority_conflict"));
      // The record takes the caller's validation, not the fresh one, together with the fresh
      // digest. The later check rebuilds it from job.validation, so the job has to end up holding
      // this same validation, checkedAt included, or validationDigest will differ.
      NUVRA_TRY_LET(bj::value record, build_render_authority_record(project, *job, request,
                                                                    validation, measured.first));
      // check_render_authority compares these columns one by one, so a new actor, scope or
      // severity needs the same change there. The message and the time are not compared.
      storage::AuditEventInput event;
      event.tenant_id = project.tenant_id;
      event.company_id = project.company_id;
      event.project_id = project.id;
      event.actor_type = "system";
      event.actor_id = std::string(kRenderWorkerActor);
      event.event_type = std::string(kRenderVerifiedEvent);
      event.scope_kind = "video_render_job";
      event.scope_id = std::string(job_id);
      event.severity = "info";
      event.message = "Revision-bound render output verified.";
      event.details = std::move(record);
      event.occurred_at = now_iso8601_millis();
      return storage::record_audit_event(event);
    }();
  });
  return result;
}

// The cheap tests on the id, the job and the revision come first, then the comparison with the
// event, and the file itself is read last. Each step has its own error code, so the order also
// decides which one a caller sees when several things are wrong.
Status check_render_authority(const Project& project, std::string_view video_project_id,
                              const bj::value& current_revision, std::string_view job_id,
                              const std::string& output_path, std::string_view output_sha256) {
  if (!job_id_shape(job_id)) return fail(std::string("video_render_job_id_invalid"));
  auto found = find_render_job(job_id);
  if (!found) return fail("Video editor render job not found: {}", job_id);
  // All later steps work on this local record, so they judge one state of the job even if the
  // registry entry changes meanwhile.
  const VideoEditorRenderJobRecord job = std::move(*found);
  if (job.job_id != job_id) return fail(std::string("video_render_job_mismatch"));
  // A failed listing ends the check here, but the number of events is judged only after the job
  // and revision tests. An unfinished job is thus reported as not verified, not as lacking its
  // event.
  NUVRA_TRY_LET(auto events, list_render_verification_events(project, job_id));
  if (!job.request) return fail(std::string("video_render_request_missing"));
  const VideoEditorStartRenderJobInput& request = *job.request;
  NUVRA_TRY(check_job_matches_request(project, job, request));
  if (job.status != "succeeded" || job.error || !job.finished_at ||
      !paths_name_same(job.output_path, output_path)) {
    return fail(std::string("video_render_job_not_verified"));
  }
  if (!job.validation || !job.validation->passed)
    return fail(std::string("video_render_validation_missing"));
  NUVRA_TRY_LET(auto lock, derive_render_lock(request));
  if (!lock) return fail(std::string("video_render_authority_missing_lock"));
  const bj::value& vp = at(*lock, "projectId");
  if (!vp.is_string() || vp.get_string() != video_project_id ||
      revision_fields_differ(at(*lock, "revision"), current_revision)) {
    return fail(std::string("video_render_revision_mismatch"));
  }
  // No event means the render was never verified. Two mean it is unclear which one counts, so
  // neither is used.
  if (events.size() != 1) return fail(std::string("video_render_authority_missing_or_conflicting"));
  const auto& e = events.front();
  const bool columns = e.event_type == kRenderVerifiedEvent && e.actor_type == "system" &&
                       e.actor_id == kRenderWorkerActor && e.tenant_id == project.tenant_id &&
                       e.company_id == project.company_id && e.project_id == project.id &&
                       e.scope_kind == "video_render_job" && e.scope_id == job_id &&
                       e.severity == "info" && !e.related_scope_kind && !e.related_scope_id &&
                       !e.workflow_run_id && !e.workflow_node_run_id;
  if (!columns) return fail(std::string("video_render_authority_mismatch"));
  // The digest claimed by the caller goes into the rebuilt record. If it is not the one the worker
  // measured, the comparison with the event fails before the file is opened.
  NUVRA_TRY_LET(bj::value rebuilt,
                build_render_authority_record(project, job, request, *job.validation,
                                              std::string(output_sha256)));
  if (!json_equal(rebuilt, e.details_json))
    return fail(std::string("video_render_authority_mismatch"));
  // The event proves what the file was at verification time; this measurement shows that it still
  // is. Bytes added since then change the digest and are caught here.
  NUVRA_TRY_LET(auto measured, measure_render_output(project, output_path, request));
  if (measured.first != output_sha256 || !measured.second.passed ||
      !json_equal(validation_summary_json(measured.second),
                  validation_summary_json(*job.validation))) {
    return fail(std::string("video_render_fresh_measurement_mismatch"));
  }
  return {};
}

}  // namespace nuvra::commands::video_editor
