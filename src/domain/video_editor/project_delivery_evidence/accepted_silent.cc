// Silent candidate document and review checks.
#include "domain/video_editor/project_delivery_evidence/accepted_silent.h"

#include <cmath>
#include <fcntl.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// An integer never equals a floating-point number here.
bool json_values_equal(const bj::value& a, const bj::value& b) {
  // Every JSON-to-JSON comparison in these checks goes through this one mode, so a job id or usage
  // object that differs only in the kind of a number counts as different.
  return same_json(a, b, NumberMatch::kSameKind);
}

// Boost.JSON can hold a whole number as signed or unsigned, so both kinds are tried. A negative
// number, a float such as 240.0 or a missing value gives an empty optional, which equals no real
// frame count.
std::optional<std::uint64_t> unsigned_integer(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Only a whole zero in either integer kind counts; 0.0 is refused, so a volume written as a float
// fails the timeline check.
bool is_integer_zero(const bj::value& value) {
  return (value.is_int64() && value.get_int64() == 0) || (value.is_uint64() && value.get_uint64() == 0);
}

// This is the complete list of names a clip may carry. A name outside it, such as "speed", could
// mean the clip was altered, so it refuses the clip.
constexpr std::string_view kClipMembers[] = {"id",           "kind",           "assetRef",
                                            "startFrame",   "durationFrames", "sourceInFrame",
                                            "sourceOutFrame", "audio",        "provenance"};

// Looks at the clip's own names only. A listed name that is absent is no refusal here, so a clip
// without "provenance" still passes, and the members inside "audio" are not looked at.
bool only_clip_members(const bj::object& clip) {
  for (const auto& member : clip) {
    bool known = false;
    for (std::string_view name : kClipMembers) known = known || member.key() == name;
    if (!known) return false;
  }
  return true;
}

}  // namespace

// Checks run from the clip count through duration, frame rate and clip shape to the asset, and the
// first that fails decides the error code. On success the clip and its asset are copied out, so
// the result does not depend on the document's lifetime.
Result<SilentCandidateClip> check_silent_candidate_timeline(const bj::value& document) {
  const bj::value& tracks = json_path(document, {"timeline", "tracks"});
  const std::string single = "video_silent_candidate_single_clip_required";
  if (!tracks.is_array()) return fail(single);
  // These pointers refer into the caller's document, which stays unchanged for the whole call, so
  // no clip is copied just to be counted.
  std::vector<const bj::value*> clips;
  for (const bj::value& track : tracks.get_array()) {
    const bj::value& list = json_path(track, {"clips"});
    // A track without a clip list adds nothing to the count instead of refusing the document.
    if (!list.is_array()) continue;
    for (const bj::value& clip : list.get_array()) clips.push_back(&clip);
  }
  // The count spans all tracks together, so two tracks with one clip each are refused just as one
  // track with two.
  if (clips.size() != 1) return fail(single);
  const auto frames = unsigned_integer(json_path(document, {"timeline", "durationFrames"}));
  // The limits are inclusive: 1 and 3600 pass, 3601 does not. 3600 frames is exactly one minute at
  // the highest frame rate accepted below.
  if (!frames || *frames < 1 || *frames > 3600) {
    return fail(std::string("video_silent_candidate_duration_invalid"));
  }
  const bj::value& fps_value = json_path(document, {"timeline", "fps"});
  const auto fps = number_value(&fps_value);
  // The lower limit of 1.0 also keeps the division below from a zero divisor.
  if (!fps || !std::isfinite(*fps) || *fps < 1.0 || *fps > 60.0) {
    return fail(std::string("video_silent_candidate_fps_invalid"));
  }
  const std::string not_muted = "video_silent_candidate_timeline_not_unmodified_muted_clip";
  // Both figures can be in range while the clip is too long: 1800 frames at 30 fps is 60.0 seconds
  // and passes, 1801 is about 60.03 and does not.
  if (static_cast<double>(*frames) / *fps > 60.0) return fail(not_muted);
  const bj::value& clip = *clips.front();
  const bj::object* clip_object = clip.if_object();
  // The null test has to come first, because the last condition dereferences the object. Start and
  // source-in must be 0 while duration and source-out both equal the timeline's frame count, so
  // the clip covers the whole timeline and nothing is cut from its head.
  const bool unmodified =
      clip_object != nullptr && is_text_value(json_path(clip, {"kind"}), "video") &&
      is_integer_zero(json_path(clip, {"startFrame"})) &&
      is_integer_zero(json_path(clip, {"sourceInFrame"})) &&
      unsigned_integer(json_path(clip, {"durationFrames"})) == frames &&
      unsigned_integer(json_path(clip, {"sourceOutFrame"})) == frames &&
      json_path(clip, {"audio", "muted"}) == bj::value(true) &&
      is_integer_zero(json_path(clip, {"audio", "volume"})) && only_clip_members(*clip_object);
  if (!unmodified) return fail(not_muted);
  const bj::value& assets = json_path(document, {"assets"});
  // The size limit comes before the search, and exactly 32 assets still pass.
  if (!assets.is_array() || assets.get_array().size() > 32) {
    return fail(std::string("video_silent_candidate_assets_invalid"));
  }
  const bj::value* found = nullptr;
  // The loop does not stop at the first match, because a second asset with the same id would leave
  // it open which one the clip means.
  int matches = 0;
  for (const bj::value& asset : assets.get_array()) {
    if (!json_values_equal(json_path(asset, {"id"}), json_path(clip, {"assetRef"}))) continue;
    ++matches;
    found = &asset;
  }
  // The count is tested first: with no match the pointer is still null and must not be read.
  if (matches != 1 || !is_text_value(json_path(*found, {"kind"}), "video")) {
    return fail(std::string("video_silent_candidate_asset_missing"));
  }
  return SilentCandidateClip{clip, *found};
}

// Checks the path's text and the hash's form before any file is read, then hashes the file and
// compares. The path returned is the root joined with the stored spelling, not a normalized one.
Result<fs::path> resolve_accepted_video_derivative(const company::Project& project,
                                                   const AcceptedVideoDerivative& derivative) {
  const fs::path relative(derivative.project_relative_path);
  // Plain names only; a "." inside the path or a trailing separator names nothing more, but a
  // path that starts with "." does not name a file below the root by plain names.
  bool plain = !derivative.project_relative_path.empty() && !relative.has_root_path();
  bool first = true;
  // A ".." is refused wherever it stands, even in "a/../b", which would end up below the root
  // again. A leading "." is refused, but the one in "a/./b" passes.
  for (const fs::path& part : relative) {
    if (part == ".." || (first && part == ".")) plain = false;
    first = false;
  }
  if (!plain) return fail(std::string("video_accepted_derivative_path_invalid"));
  NUVRA_TRY(check_content_hash(derivative.sha256));
  NUVRA_TRY_LET(fs::path root, resolve_workspace_root(project));
  // Joining an absolute path would discard the root altogether; the root-path test above has
  // already ruled that out.
  const fs::path path = root / relative;
  NUVRA_TRY_LET(std::string digest, registered_file_digest(path));
  // The file's digest text carries the "sha256:" prefix and the record's hash does not, so the
  // prefix is added before comparing.
  if (digest != "sha256:" + derivative.sha256) {
    return fail(std::string("video_accepted_derivative_digest_mismatch"));
  }
  return path;
}

// Ties three records together: the job, the review stored inside it and the asset. They must agree
// on project, job, artifact and character usage before the accepted file is opened, and the asset
// must then name exactly that file.
Result<AcceptedVideoDerivative> check_silent_candidate_review(const company::Project& project,
                                                              const bj::value& asset,
                                                              const bj::value& job) {
  const bj::value& review = json_path(job, {"metadataJson", "assetCuration", "characterReview"});
  const bj::value& derivative_of = json_path(asset, {"metadata", "derivativeOf"});
  const bj::value& usage = json_path(review, {"characterUsage"});
  // An absent artifact id is a value of its own here: the review and the asset must then lack it
  // too, and one that names an artifact alone causes a mismatch.
  const auto job_artifact = optional_text(json_path(job, {"artifactId"}));
  // Two guards stop missing data from matching itself: the job id must be a string, and the usage
  // must not be null before its three copies are compared.
  const bool consistent =
      is_text_value(json_path(job, {"projectId"}), project.id) && is_text_value(json_path(job, {"status"}), "ready") &&
      is_text_value(json_path(job, {"kind"}), "video") &&
      is_text_value(json_path(job, {"metadataJson", "assetCuration", "assetState"}), "asset") &&
      is_text_value(json_path(review, {"decision"}), "consistent") &&
      json_path(job, {"id"}).is_string() &&
      json_values_equal(json_path(review, {"jobId"}), json_path(job, {"id"})) &&
      is_text_value(json_path(review, {"projectId"}), project.id) &&
      optional_text(json_path(review, {"artifactId"})) == job_artifact &&
      optional_text(json_path(derivative_of, {"artifactId"})) == job_artifact &&
      !usage.is_null() &&
      json_values_equal(usage, json_path(job, {"metadataJson", "mediaRequest", "characterUsage"})) &&
      json_values_equal(usage, json_path(asset, {"metadata", "productionSource", "characterUsage"}));
  if (!consistent) return fail(std::string("video_silent_candidate_review_mismatch"));
  const bj::value& accepted = json_path(review, {"acceptedDerivative"});
  Result<AcceptedVideoDerivative> read = from_json_value<AcceptedVideoDerivative>(accepted);
  // The read result is tested first, since the hash can only be looked at when the record was
  // read.
  if (!read || !check_content_hash(read->sha256)) {
    return fail(std::string("video_silent_candidate_explicit_derivative_acceptance_required"));
  }
  AcceptedVideoDerivative derivative = std::move(*read);
  NUVRA_TRY_LET(fs::path resolved, resolve_accepted_video_derivative(project, derivative));
  // The uri and relative path are compared as text, so an asset that spells the same file another
  // way, say without an inner "./", is refused. The hash is compared in its bare form, without
  // prefix.
  const bool same_file =
      optional_text(json_path(asset, {"uri"})) == std::optional<std::string>(resolved.string()) &&
      is_text_value(json_path(asset, {"hash"}), derivative.sha256) &&
      is_text_value(json_path(asset, {"projectRelativePath"}), derivative.project_relative_path);
  if (!same_file) return fail(std::string("video_silent_candidate_accepted_asset_mismatch"));
  return derivative;
}

// Unlike the derivative check, this needs neither a project nor a registration platform; it opens
// whatever the path names.
Result<std::string> source_file_digest(const fs::path& path) {
  // The close-on-exec flag keeps the descriptor from leaking into a program started by another
  // thread meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("video_silent_candidate_registered_source_missing"));
  return file_sha256_digest(platform::FileHandle(fd));
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
