// Character candidate preparation over the job store and ffprobe.
#include "commands/capability_runtime/character_candidate.h"

#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>

#include "domain/company/project_notes.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_delivery_evidence/candidate_materials.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace sh = domain::shared_helpers;
namespace wc = domain::workflow_capabilities;

// Accepts the text only if strtod consumes all of it, so "x" and "30x" fail. The copy is needed
// because strtod wants terminated text and the view may be a slice of "30000/1001". Empty text is
// refused separately, as its end pointer would also sit at the end. "nan" and "inf" do parse,
// which leaves finiteness to the caller.
bool parse_number(std::string_view text, double& out) {
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

// Returns a pointer into the candidate itself, so writes through it change the document. Null
// covers a candidate that is no object, a missing or empty "assets" list and a first entry that is
// no object.
bj::object* first_asset(bj::value& candidate) {
  if (!candidate.is_object()) return nullptr;
  bj::value* assets = candidate.as_object().if_contains("assets");
  if (!assets || !assets->is_array() || assets->as_array().empty()) return nullptr;
  return assets->as_array().front().if_object();
}

// Each call opens the database and reads the record afresh, which is what makes the second read in
// prepare_character_candidate able to see a change.
Result<std::optional<wc::MediaJobRecord>> read_job(std::string_view job_id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return wc::get_media_job(db, job_id);
}

}  // namespace

// The order of the checks decides which code is returned when several things are wrong. Nothing is
// written until the last check has passed, so a refused candidate keeps its contents.
Status annotate_character_candidate(bj::value& candidate, const sh::ProbedMedia& probe) {
  bj::object* asset = first_asset(candidate);
  if (!asset) return fail("character_candidate_path_invalid");
  const sh::ProbedMediaStream* video = nullptr;
  std::size_t videos = 0;
  // Other stream kinds are skipped. The pointer keeps the last video stream seen, which is the
  // only one once the count is known to be 1, and it is then not null.
  for (const sh::ProbedMediaStream& s : probe.streams) {
    if (s.kind != "video") continue;
    ++videos;
    video = &s;
  }
  if (videos != 1) return fail("character_candidate_video_stream_required");
  // A missing rate and a rate without a slash both end as npos. The condition below tests that
  // first, so the rate is not dereferenced when it is absent.
  const std::size_t slash =
      video->avg_frame_rate ? video->avg_frame_rate->find('/') : std::string::npos;
  double numerator = 0, denominator = 0;
  if (slash == std::string::npos ||
      !parse_number(std::string_view(*video->avg_frame_rate).substr(0, slash), numerator) ||
      !parse_number(std::string_view(*video->avg_frame_rate).substr(slash + 1), denominator))
    return fail("character_candidate_frame_rate_invalid");
  // A zero denominator gives no error here: "0/0" becomes NaN and "30/0" infinity, and the
  // finiteness test below refuses both. 30000/1001 gives 29.97003, stored as 29.97 after rounding
  // to three decimals.
  const double fps = numerator / denominator;
  if (!probe.duration_seconds) return fail("character_candidate_duration_missing");
  const double duration = *probe.duration_seconds;
  // The limits are inclusive and apply to the unrounded values: 60 frames per second for 60
  // seconds passes, while 60.0004 is refused although it would round to 60.
  if (!std::isfinite(fps) || fps < 1 || fps > 60 || !std::isfinite(duration) || duration <= 0 ||
      duration > 60 || !video->width || !video->height || *video->width == 0 || *video->height == 0)
    return fail("character_candidate_format_unsupported");
  (*asset)["fps"] = std::round(fps * 1000) / 1000;
  (*asset)["durationMs"] = static_cast<std::int64_t>(std::llround(duration * 1000));
  (*asset)["width"] = *video->width;
  (*asset)["height"] = *video->height;
  return ok();
}

// The first read supplies the record the builder works from and also the snapshot for the
// comparison at the end. An error from the builder is returned unchanged.
Result<bj::value> prepare_character_candidate(std::string_view job_id,
                                              const CharacterCandidateBuilder& build) {
  NUVRA_TRY_LET(std::optional<wc::MediaJobRecord> job, read_job(job_id));
  if (!job) return fail("character_candidate_missing");
  NUVRA_TRY_LET(bj::value candidate, build(*job));
  const bj::object* asset = first_asset(candidate);
  const bj::value* uri = asset ? asset->if_contains("uri") : nullptr;
  // The location is checked before the probe, so a missing asset, a missing "uri" and a "uri" that
  // is not a string share one code.
  if (!uri || !uri->is_string()) return fail("character_candidate_path_invalid");
  Result<sh::ProbedMedia> probe = sh::probe_media_streams(std::string(uri->as_string()));
  // A file ffprobe cannot read holds no video stream it could count.
  if (!probe) return fail("character_candidate_video_stream_required");
  NUVRA_TRY(annotate_character_candidate(candidate, *probe));
  // The second read has to come after the probe, which may take a while. Comparing the JSON forms
  // of both records refuses a job that was altered or removed in between, even if the clip itself
  // passed.
  NUVRA_TRY_LET(std::optional<wc::MediaJobRecord> again, read_job(job_id));
  if (!again || to_json_value(*again) != to_json_value(*job))
    return fail("character_candidate_changed");
  return candidate;
}

// Resolves the project's workspace first, so an unknown project fails before the job is looked up.
Result<bj::value> prepare_character_candidate(std::string_view project_id, std::string_view job_id,
                                              std::string_view artifact_id) {
  NUVRA_TRY_LET(domain::company::Project project,
                domain::company::load_project_by_id_required(project_id));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(std::filesystem::path root, domain::company::project_workspace_dir(db, project.id));
  const domain::video_editor::project_store::ProjectWorkspace workspace{project.id, root.string()};
  // The lambda captures the workspace and the artifact id by reference. This holds because the
  // builder is called before the function returns and is not kept.
  return prepare_character_candidate(job_id, [&](const wc::MediaJobRecord& job) {
    return domain::video_editor::project_delivery_evidence::collect_character_candidate_materials(
        workspace, job, artifact_id);
  });
}

// The handler takes owned strings, so the views it passes on stay valid for the whole call. The
// argument names are listed in the order of the handler's parameters.
Status register_character_candidate_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // A failed worker reads "character_candidate_worker_failed: ...".
  return invoke::add_blocking_command(
      table, "video_editor_prepare_character_candidate", "character_candidate",
      [](std::string project_id, std::string job_id, std::string artifact_id) -> Result<bj::value> {
        // The write guard runs before the project or the job is touched, and its error ends the
        // command.
        NUVRA_TRY(storage::guard_read_only_write("video.project.candidate.prepare"));
        return prepare_character_candidate(project_id, job_id, artifact_id);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("jobId"),
      json_arg<std::string>("artifactId"));
}

}  // namespace nuvra::commands::capability_runtime
