// The default delivery admission over the four measurement evidence files.
#include "domain/video_editor/project_delivery_evidence/admission.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/baseline_registration.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_delivery_evidence/measurement_authority.h"
#include "domain/video_editor/project_store/project_store.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = project_store;

namespace {

// An upper limit only; a list with too few frames is dealt with later, by the comparison reasons.
constexpr std::size_t kFrameLimit = 64;
constexpr std::size_t kEvidenceRefLimit = 16;
constexpr std::size_t kCheckLimit = 64;
constexpr std::size_t kChangedBeatLimit = 32;
constexpr std::size_t kAlignmentRefLimit = 64;

// The view points into the given object and is valid only as long as that object. Missing,
// non-string and empty all come back alike, so a caller that must tell them apart has to test the
// member itself.
std::string_view text_or_empty(const bj::value& object, std::string_view key) {
  if (const bj::object* o = object.if_object()) {
    if (const bj::value* v = o->if_contains(key); v && v->is_string()) return v->get_string();
  }
  return {};
}

// Unlike the function above, a missing or non-string member matches nothing, not even an empty
// expected text.
bool text_is(const bj::value& object, std::string_view key, std::string_view expected) {
  const bj::object* o = object.if_object();
  if (o == nullptr) return false;
  const bj::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() && v->get_string() == expected;
}

// Once this has passed, the same value is known to hold a finite number, which the frame sum
// relies on when it reads the value again without a test.
bool is_ratio(const bj::value* value) {
  auto number = number_value(value);
  return number && std::isfinite(*number) && *number >= 0.0 && *number <= 1.0;
}

// A non-negative integer written as one (never a float).
std::optional<std::uint64_t> integer_value(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Takes its own copy because it sorts, and sorting is needed since unique drops only equal
// neighbours: b, a, b becomes a, b, b and counts 2.
std::size_t distinct_count(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

// A strict pass over an array of `minimum`..`limit` elements: each through the step, the pass
// ending at the first refusal; the values kept must be distinct.
Result<std::vector<std::string>> distinct_values(
    const bj::value& value, std::size_t minimum, std::size_t limit,
    const std::function<Result<std::string>(const bj::value&)>& step) {
  if (!value.is_array()) return fail(std::string());
  const bj::array& array = value.get_array();
  // Both limits are inclusive and are tested before the step runs on any element.
  if (array.size() < minimum || array.size() > limit) return fail(std::string());
  std::vector<std::string> out;
  for (const bj::value& entry : array) {
    NUVRA_TRY_LET(std::string kept, step(entry));
    out.push_back(std::move(kept));
  }
  // Compares what the step returned, so elements that differ as JSON but reduce to the same text
  // still count as duplicates.
  if (distinct_count(out) != out.size()) return fail(std::string());
  return out;
}

// A success carries true for a narration rewrite and false for a visual recompile; a refusal is a
// separate outcome. Its error text is of no use, as check_asr_production_gate replaces it with one
// code.
Result<bool> asr_gate(const bj::value& report) {
  // With the member set fixed here, the lookups by name further down cannot miss.
  if (!has_exactly_members(report, {"productionGate", "changedBeatCount", "changedBeatIds",
                                    "alignmentEvidenceRefs", "checks"})) {
    return fail(std::string());
  }
  const bj::object& object = report.get_object();
  const bj::value& checks = object.at("checks");
  if (!checks.is_array() || checks.get_array().empty() || checks.get_array().size() > kCheckLimit) {
    return fail(std::string());
  }
  // Gathers the beats that have a check of their own, so the changed beats can be held against
  // them. The checks are validated before the gate is looked at and must therefore hold for both
  // gates.
  std::set<std::string, std::less<>> checked_beats;
  for (const bj::value& check : checks.get_array()) {
    NUVRA_TRY_LET(std::string beat, check_asr_beat_evidence(check));
    checked_beats.insert(std::move(beat));
  }
  const bj::value& count = object.at("changedBeatCount");
  if (text_is(report, "productionGate", "visual_recompile")) {
    // A recompile that leaves the narration alone must say so in full: a whole zero as count and
    // two empty lists. A missing count gives an empty optional, which is not equal to 0.
    const bool unchanged = integer_value(count) == 0 &&
                           object.at("changedBeatIds").is_array() &&
                           object.at("changedBeatIds").get_array().empty() &&
                           object.at("alignmentEvidenceRefs").is_array() &&
                           object.at("alignmentEvidenceRefs").get_array().empty();
    if (!unchanged) return fail(std::string());
    // A valid answer and not a refusal: the caller must still demand enough visible change in the
    // picture.
    return false;
  }
  if (!text_is(report, "productionGate", "narration_rewrite")) return fail(std::string());
  NUVRA_TRY_LET(
      std::vector<std::string> changed,
      distinct_values(object.at("changedBeatIds"), 1, kChangedBeatLimit, [&](const bj::value& id) {
        return check_narration_beat_ids(id, checked_beats);
      }));
  // The stated count must match the list: two distinct ids need a count of 2, and a missing or
  // float count matches no size.
  if (integer_value(count) != changed.size()) return fail(std::string());
  // At least two are required, because one reference cannot carry both prefixes asked for below.
  NUVRA_TRY_LET(std::vector<std::string> alignment,
                distinct_values(object.at("alignmentEvidenceRefs"), 2, kAlignmentRefLimit,
                                check_alignment_refs));
  const auto any_of_kind = [&](std::string_view prefix) {
    return std::any_of(alignment.begin(), alignment.end(),
                       [&](const std::string& ref) { return ref.starts_with(prefix); });
  };
  // One reference of each kind is needed; ten syntheses without a transcription are refused.
  if (!any_of_kind("audio-synthesis:") || !any_of_kind("audio-transcription:")) {
    return fail(std::string());
  }
  return true;
}

// Puts the kind's folder name into the code, so the same failure reads differently for each of the
// four evidence files.
std::string producer_code(const EvidenceKind& kind, std::string_view what) {
  return "video_project_" + std::string(kind.folder) + "_producer_" + std::string(what);
}

// Figures counted anew from the frame list, to be compared later with those the report states. The
// mean covers all frames, not only the changed ones.
struct FrameFigures {
  std::size_t frames = 0;
  std::size_t changed_frames = 0;
  std::size_t changed_beats = 0;
  double mean_difference = 0.0;
};

// An empty list is accepted and gives zeros throughout. That fails the picture thresholds later
// but need not stop a narration rewrite.
Result<FrameFigures> frame_figures(const bj::value* frames_value) {
  const std::string invalid = "video_project_visual_difference_frames_invalid";
  // The pointer is null when the report is not an object or has no such member.
  if (frames_value == nullptr || !frames_value->is_array() ||
      frames_value->get_array().size() > kFrameLimit) {
    return fail(invalid);
  }
  FrameFigures figures;
  std::vector<std::string> changed_beats;
  double sum = 0.0;
  for (const bj::value& frame : frames_value->get_array()) {
    const std::string_view beat = text_or_empty(frame, "beatId");
    // Runs ahead of the member check, so a bad beat id is reported with its own error and not the
    // general one for frames.
    NUVRA_TRY(check_delivery_identifier(beat, "beat id"));
    if (!has_exactly_members(frame, {"beatId", "timeSeconds", "meanAbsoluteDifference",
                                     "changedPixelRatio"})) {
      return fail(invalid);
    }
    const bj::object& object = frame.get_object();
    auto time = number_value(object.if_contains("timeSeconds"));
    const bj::value* mean = object.if_contains("meanAbsoluteDifference");
    const bj::value* changed = object.if_contains("changedPixelRatio");
    // Time has no upper limit, while both differences must lie between 0 and 1 inclusive.
    if (!time || !std::isfinite(*time) || *time < 0.0 || !is_ratio(mean) || !is_ratio(changed)) {
      return fail(invalid);
    }
    ++figures.frames;
    sum += *number_value(mean);
    // Adds one entry per changed frame, so repeats are expected and removed after the loop: five
    // changed frames on two beats give 5 frames and 2 beats.
    if (is_visible_frame_change(frame)) {
      ++figures.changed_frames;
      changed_beats.emplace_back(beat);
    }
  }
  figures.changed_beats = distinct_count(std::move(changed_beats));
  // The case without frames avoids dividing zero by zero, which would give a value that is not a
  // number.
  figures.mean_difference = figures.frames == 0 ? 0.0 : sum / static_cast<double>(figures.frames);
  return figures;
}

}  // namespace

// Folds every refusal of the gate into one code, whichever part of the report caused it.
Result<bool> check_asr_production_gate(const bj::value& report) {
  auto gate = asr_gate(report);
  if (!gate) return fail(std::string("video_project_asr_producer_invalid"));
  return *gate;
}

// An empty list means the picture changed enough. Eight frames, three of them changed on three
// beats, with a mean of 0.06 give no reason; seven, two, two and 0.05 give all four. The order is
// fixed, and the list becomes part of the report the evidence is compared with.
std::vector<std::string> baseline_comparison_reasons(std::size_t frame_count,
                                                     std::size_t changed_frame_count,
                                                     std::size_t changed_beat_count,
                                                     double mean_difference) {
  std::vector<std::string> reasons;
  if (frame_count <= 7) reasons.emplace_back("fewer-than-8-comparison-frames");
  if (changed_frame_count <= 2) reasons.emplace_back("fewer-than-3-visibly-changed-frames");
  if (changed_beat_count < 3) reasons.emplace_back("fewer-than-3-visibly-changed-beats");
  if (mean_difference < 0.06) reasons.emplace_back("mean-frame-difference-too-low");
  return reasons;
}

// Reads one evidence file, named after the render job inside the kind's folder, and checks that it
// belongs to this project, revision and render. The job id becomes part of the path unaltered, so
// the caller has to check its form first.
Result<bj::value> read_kind_evidence(const fs::path& revision_dir, const EvidenceKind& kind,
                                     const company::Project& project,
                                     std::string_view video_project_id, const bj::value& revision,
                                     std::string_view render_job_id) {
  const fs::path path =
      revision_dir / std::string(kind.folder) / (std::string(render_job_id) + ".json");
  auto evidence = read_producer_evidence(path);
  // The reader's own error is dropped; whatever stopped the read comes out as one code for this
  // kind.
  if (!evidence) return fail(producer_code(kind, "missing_or_untrusted"));
  const bj::object* object = evidence->if_object();
  std::size_t own = 0;
  // Unused places in the kind's member list are empty names and are not counted.
  for (std::string_view member : kind.members) own += member.empty() ? 0 : 1;
  // The five are the common members tested below: schema version, both project ids, revision and
  // render reference. A kind with three members of its own thus needs exactly eight, and with the
  // presence tests this leaves no room for an unknown one.
  bool valid = object != nullptr && object->size() == own + 5;
  if (valid) {
    for (std::string_view member : kind.members) {
      if (!member.empty() && !object->contains(member)) valid = false;
    }
  }
  // The running flag comes first so that a null object is not dereferenced, and the revision's
  // presence is tested before it is read because at() throws on a missing key.
  valid = valid && text_is(*evidence, "schemaVersion", kind.schema) &&
          text_is(*evidence, "projectId", project.id) &&
          text_is(*evidence, "videoProjectId", video_project_id) &&
          object->contains("revision") && same_json(object->at("revision"), revision) &&
          text_is(*evidence, "renderRef", render_job_ref(render_job_id));
  if (!valid) return fail(producer_code(kind, "invalid"));
  return std::move(*evidence);
}

// Works from the outside in: the document must be the stored one, then the render evidence must
// fit the output file, and the readiness, speech and visual evidence follow. Each step uses values
// the earlier ones confirmed, mainly the revision, its folder and the output digest, so the order
// cannot be changed freely.
Result<std::vector<std::string>> admit_project_delivery(const company::Project& project,
                                                        std::string_view video_project_id,
                                                        const bj::value& document,
                                                        std::string_view render_job_id,
                                                        const std::optional<std::string>& output_path) {
  NUVRA_TRY(require_registration_platform());
  // Both ids end up in file paths and references, so their form is settled before either is used.
  NUVRA_TRY(check_delivery_identifier(video_project_id, "video project id"));
  NUVRA_TRY(check_delivery_identifier(render_job_id, "render job id"));
  const bj::value* revision_value =
      document.is_object() ? document.get_object().if_contains("revision") : nullptr;
  // A document that is no object or has no revision passes on a null value, leaving the refusal to
  // the parser.
  NUVRA_TRY_LET(bj::value current,
                parse_revision_ref(revision_value ? *revision_value : bj::value()));
  NUVRA_TRY_LET(auto stored,
                store::load_video_project_document(
                    store::ProjectWorkspace{project.id, project.workspace_root}, video_project_id));
  const std::string conflict = "video_project_delivery_evidence_revision_conflict";
  // The caller's document has to equal the stored copy. Its "projectId" holds the video project's
  // id, whereas the same name in the evidence files holds the company project's id.
  if (!stored.document || !same_json(*stored.document, document) ||
      !text_is(document, "projectId", video_project_id)) {
    return fail(conflict);
  }
  NUVRA_TRY_LET(std::string content_hash, store::video_project_content_hash(document));
  // Matching the stored copy does not yet show that the revision describes this content, so the
  // hash is computed again and compared with the one the revision states.
  if (content_hash != current.at("contentHash").get_string()) return fail(conflict);
  NUVRA_TRY_LET(fs::path revision_dir,
                revision_folder(project, video_project_id,
                                current.at("revisionId").get_string()));
  const std::string render_ref = render_job_ref(render_job_id);

  NUVRA_TRY_LET(bj::value render, read_kind_evidence(revision_dir, kRenderEvidence, project,
                                                     video_project_id, current, render_job_id));
  // Without a delivered file there is nothing whose digest the evidence could vouch for.
  if (!output_path) return fail(std::string("video_project_baseline_output_read_failed"));
  // Hashed once from the delivered file; the render, speech and visual evidence are all held
  // against this value, which ties them to the same output.
  NUVRA_TRY_LET(std::string digest, registered_file_digest(*output_path));
  if (!text_is(render, "ref", render_ref) || !text_is(render, "status", "succeeded") ||
      !text_is(render, "validationStatus", "pass") ||
      !text_is(render, "summaryCode", "render_succeeded") ||
      !text_is(render, "outputDigest", digest)) {
    return fail(std::string("video_project_render_producer_invalid"));
  }

  NUVRA_TRY_LET(bj::value readiness,
                read_kind_evidence(revision_dir, kRuntimeReadinessEvidence, project,
                                   video_project_id, current, render_job_id));
  // Arrays compare element by element, so these two references must appear in this order with
  // nothing added.
  const bj::value expected_refs =
      bj::array{"runtime-artifact:python-venv", "runtime-artifact:sidecar"};
  if (!text_is(readiness, "status", "ready") || !text_is(readiness, "summaryCode", "runtime_ready") ||
      readiness.get_object().at("refs") != expected_refs) {
    return fail(std::string("video_project_runtime_readiness_producer_invalid"));
  }

  NUVRA_TRY_LET(bj::value asr, read_kind_evidence(revision_dir, kAsrEvidence, project,
                                                  video_project_id, current, render_job_id));
  NUVRA_TRY_LET(std::string asr_ref, parse_artifact_ref(asr.get_object().at("ref")));
  // The measurement's authority is checked against the output digest before its verdict is read.
  NUVRA_TRY(verify_measurement_authority(project, asr, digest));
  if (!text_is(asr, "status", "pass") || !text_is(asr, "summaryCode", "asr_pass")) {
    return fail(std::string("video_project_asr_producer_not_passed"));
  }
  // Decides further down whether too little change in the picture may be excused.
  NUVRA_TRY_LET(bool narration_rewrite, check_asr_production_gate(asr.get_object().at("report")));

  NUVRA_TRY_LET(bj::value visual,
                read_kind_evidence(revision_dir, kVisualDifferenceEvidence, project,
                                   video_project_id, current, render_job_id));
  const bj::object& v = visual.get_object();
  NUVRA_TRY_LET(std::string visual_ref, parse_artifact_ref(v.at("ref")));
  NUVRA_TRY(verify_measurement_authority(project, visual, digest));
  const bj::value& base_value = v.at("baseRevision");
  // An object without a text revision id gets this code; anything else that is malformed is left
  // to the parser.
  if (base_value.is_object()) {
    const bj::value* base_id = base_value.get_object().if_contains("revisionId");
    if (base_id == nullptr || !base_id->is_string()) {
      return fail(std::string("video_project_revision_invalid"));
    }
  }
  NUVRA_TRY_LET(bj::value base, parse_revision_ref(base_value));
  NUVRA_TRY_LET(std::string base_job,
                parse_prefixed_ref(text_or_empty(visual, "baseRenderRef"), kRenderJobRefPrefix));
  // The baseline is looked up under the revision and job that the evidence names. The record found
  // is compared with that evidence again below, as the lookup alone does not show that revision
  // and digest agree.
  NUVRA_TRY_LET(BaselineRegistrationRecord baseline,
                find_baseline_registration(project, video_project_id,
                                           base.at("revisionId").get_string(), base_job));

  const bj::value& report = v.at("report");
  // May be null; the figures function refuses that, so the pointer can be dereferenced once the
  // figures exist.
  const bj::value* frames =
      report.is_object() ? report.get_object().if_contains("frames") : nullptr;
  NUVRA_TRY_LET(FrameFigures figures, frame_figures(frames));
  const bj::value& refs = v.at("evidenceRefs");
  if (!refs.is_array() || refs.get_array().empty() ||
      refs.get_array().size() > kEvidenceRefLimit) {
    return fail(std::string("video_project_visual_difference_refs_invalid"));
  }
  std::vector<std::string> evidence_refs;
  for (const bj::value& entry : refs.get_array()) {
    NUVRA_TRY_LET(std::string ref, parse_artifact_ref(entry));
    evidence_refs.push_back(std::move(ref));
  }
  // Not refused at once: a repeated reference counts as one more inconsistency and is reported
  // with the final code.
  const bool duplicate_refs = distinct_count(evidence_refs) != evidence_refs.size();

  const std::string_view status = text_or_empty(visual, "status");
  const auto reasons = baseline_comparison_reasons(figures.frames, figures.changed_frames,
                                                   figures.changed_beats,
                                                   figures.mean_difference);
  // The evidence calling itself passed is not enough; the figures counted here must give no reason
  // against it.
  const bool picture_sufficient = status == "passed" &&
                                  text_is(visual, "summaryCode", "visual_difference_passed") &&
                                  reasons.empty();
  // A narration rewrite excuses too little change in the picture, but none of the consistency
  // conditions below. With four frames and no visible change it can still be admitted, provided
  // the report states those figures and reasons correctly.
  const bool sufficient = narration_rewrite || picture_sufficient;

  bj::array reason_array;
  for (const auto& reason : reasons) reason_array.emplace_back(reason);
  // Rebuilds the whole report from the frame list, so a stated count, mean or reason that does not
  // follow from the frames shows up as a difference. A mean that is not finite becomes null
  // because JSON cannot express it.
  bj::object expected_report{
      {"status", status},
      {"frames", *frames},
      {"frameCount", static_cast<std::int64_t>(figures.frames)},
      {"changedFrameCount", static_cast<std::int64_t>(figures.changed_frames)},
      {"changedBeatCount", static_cast<std::int64_t>(figures.changed_beats)},
      {"meanDifference", std::isfinite(figures.mean_difference)
                             ? bj::value(figures.mean_difference)
                             : bj::value(nullptr)},
      {"reasons", std::move(reason_array)}};
  // The status must be tested as a string here, since a missing one was read as empty text above.
  // The base must be strictly older: for a current sequence of 5, a base of 4 passes and 5 does
  // not, so a revision cannot serve as its own baseline.
  const bool consistent =
      report.is_object() && v.at("status").is_string() && text_is(report, "status", status) &&
      text_is(visual, "summaryCode", "visual_difference_" + std::string(status)) &&
      text_is(visual, "candidateRenderRef", render_ref) &&
      text_is(visual, "candidateOutputDigest", digest) &&
      base.at("sequence").as_uint64() < current.at("sequence").as_uint64() &&
      same_json(baseline.revision, base) &&
      text_is(visual, "baseOutputDigest", baseline.output_digest) &&
      same_json(report, expected_report) && !duplicate_refs && sufficient;
  if (!consistent) return fail(std::string("video_project_visual_difference_producer_invalid"));
  // The order is fixed: this render, its speech and visual evidence, then the baseline's render
  // and deliverable.
  return std::vector<std::string>{render_ref, asr_ref, visual_ref, baseline.render_ref,
                                  baseline.deliverable_ref};
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
