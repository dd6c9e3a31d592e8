// The checks of visual observations and visual critic reports.
#include "domain/video_records/visual_review_records.h"

#include <cctype>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "utils/float_digits.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::video_records {
namespace {

// Turns JSON into visual observations or visual critic reports and hands a record back only after
// its contents have been checked. Each validator first reads the record, from a parsed value or
// from text, then compares it with the ids the caller expects, and then tests its limits and inner
// references. Observations fail with a code for the step that stopped them, reports with a single
// code. The path, identifier, digest and text predicates are shared by these checks and hold no
// state.
bool word_is_path(std::string_view word) {
  constexpr std::string_view kStrip = "\"'()[],.";
  while (!word.empty() && kStrip.find(word.front()) != std::string_view::npos)
    word.remove_prefix(1);
  while (!word.empty() && kStrip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  if (word.starts_with('/') || word.starts_with("\\\\")) return true;
  const auto letter = static_cast<unsigned char>(word.empty() ? 0 : word[0]);
  return word.size() >= 3 && std::isalpha(letter) && word[1] == ':' &&
         (word[2] == '\\' || word[2] == '/');
}

// Upper-case digits pass and no prefix is allowed, unlike the critic digest, which wants "sha256:"
// and lower case.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Stops at the first broken rule, and its caller turns each of them into the same evidence code.
// Counts from 0 to 8 sampled frames pass, while the revision sequence starts at 1.
bool observation_evidence_sound(const VideoVisualObservationV1& doc) {
  if (doc.sampled_frame_count > 8) return false;
  const auto& revision = doc.revision;
  if (revision.sequence == 0) return false;
  if (revision.parent_revision_id && contains_absolute_path(*revision.parent_revision_id))
    return false;
  if (!is_hex64(revision.content_hash)) return false;
  // Each reference must name this document's own project and revision, so a frame of another
  // revision cannot serve as evidence.
  for (const std::string& ref : doc.evidence_refs) {
    if (!is_visual_observation_frame_ref(ref, doc.project_id, revision.revision_id)) return false;
  }
  for (const auto& issue : doc.issues) {
    if (contains_absolute_path(issue.clip_id) || contains_absolute_path(issue.code) ||
        contains_absolute_path(issue.message) ||
        !is_visual_observation_frame_ref(issue.artifact_ref, doc.project_id,
                                         revision.revision_id)) {
      return false;
    }
  }
  for (const auto& proposal : doc.correction_proposals) {
    // One kind of proposal is accepted: moving a clip for an "ocr-outside-safe-area" issue. The
    // clip id stands in both the proposal and its command, and the two must agree.
    if (proposal.issue_code != "ocr-outside-safe-area" ||
        contains_absolute_path(proposal.clip_id) || contains_absolute_path(proposal.rationale) ||
        proposal.command.type != "update-clip-transform" ||
        proposal.command.clip_id != proposal.clip_id) {
      return false;
    }
    const auto& transform = proposal.command.transform;
    // One axis is enough, but a transform with neither would change nothing.
    if (!transform.x && !transform.y) return false;
    for (const auto& v : {transform.x, transform.y}) {
      // Both ends, -1 and 1, are allowed. The finite test is needed beside the range test because
      // a NaN compares false with 1 and would pass it.
      if (v && (!std::isfinite(*v) || std::fabs(*v) > 1)) return false;
    }
  }
  return true;
}

// Plain decimal, no exponent and no ".0": 30, 29.97, 0.00001.
std::string plain_shortest_decimal(double v) {
  // Negative zero also equals 0 and so loses its sign here.
  if (v == 0) return "0";
  std::string out = v < 0 ? "-" : "";
  // The value is the digits times ten to the exponent: 29.97 is 2997 with exponent -2, and 30 can
  // be 3 with exponent 1, which gets one zero appended.
  const json::DecimalDigits d = json::shortest_digits(std::fabs(v));
  std::string digits = std::to_string(d.digits);
  if (d.exponent >= 0) {
    out += digits + std::string(static_cast<std::size_t>(d.exponent), '0');
  } else {
    const std::size_t fraction = static_cast<std::size_t>(-d.exponent);
    // With no more digits than decimal places, zeros fill the gap: 1 with exponent -5 gives "0."
    // and four zeros before the 1. Otherwise the point falls inside the digits, so 2997 with two
    // places splits into 29 and 97.
    if (digits.size() <= fraction) {
      out += "0." + std::string(fraction - digits.size(), '0') + digits;
    } else {
      out += digits.substr(0, digits.size() - fraction) + "." +
             digits.substr(digits.size() - fraction);
    }
  }
  return out;
}

bool revision_sound(const VisualCriticRevision& r) {
  return is_visual_critic_identifier(r.revision_id) && is_visual_critic_digest(r.content_hash) &&
         r.sequence >= 1;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// The steps build on each other: the sampled frames are collected before issues and followups are
// matched against them, and the issue ids before followups name them. Moving a loop ahead of the
// one that fills its set would refuse good reports.
bool critic_report_sound(const VisualCriticReportV1& report, std::string_view video_project_id,
                         std::string_view revision_id, std::string_view render_job_id,
                         std::optional<std::string_view> expected_output_digest) {
  if (report.schema_version != kVisualCriticSchema) return false;
  if (report.video_project_id != video_project_id || report.revision.revision_id != revision_id ||
      report.render_job_id != render_job_id) {
    return false;
  }
  // Without an expected digest the comparison is skipped, but the report's own digest must still
  // be well formed.
  if (expected_output_digest && report.output_digest != *expected_output_digest) return false;
  if (!is_visual_critic_identifier(report.project_id) || !revision_sound(report.revision) ||
      !is_visual_critic_identifier(report.render_job_id) ||
      !is_visual_critic_digest(report.output_digest) || report.round < 1 || report.round > 3 ||
      !one_of(report.status,
              {"no_material_issue", "needs_revision", "needs_review", "unavailable"}) ||
      !is_visual_critic_digest(report.sample_plan_digest) ||
      report.critic.capability_id != kVisualCriticCapability ||
      !is_visual_critic_identifier(report.critic.connection_instance_id) ||
      !is_visual_critic_identifier(report.critic.model_id) ||
      !is_visual_critic_identifier(report.critic.operation_ref) || report.issues.size() > 12 ||
      report.followups.size() > 12) {
    return false;
  }
  const VisualCriticSamplePlan& plan = report.sample_plan;
  // These limits come before the frame times and the plan digest, which both compute with fps and
  // need it finite and above zero.
  if (plan.duration_frames < 2 || !std::isfinite(plan.fps) || plan.fps <= 0 || plan.fps > 240 ||
      plan.samples.empty() || plan.samples.size() > 8) {
    return false;
  }
  std::set<std::uint64_t> frames;
  for (const auto& sample : plan.samples) {
    // Frames count from 0, so a plan of 2 frames allows 0 and 1, and a repeated frame fails at the
    // insert. The stored time must equal the computed one exactly: frame 10 at 29.97 fps is 333.67
    // ms and must read 334.
    if (sample.frame >= plan.duration_frames || !frames.insert(sample.frame).second ||
        sample.time_ms != visual_critic_frame_time_ms(sample.frame, plan.fps) ||
        !is_visual_critic_digest(sample.sha256)) {
      return false;
    }
  }
  // Ranges are half-open and not empty; an end equal to the frame count reaches the last frame.
  for (const auto& range : plan.uncovered_ranges) {
    if (range.start_frame >= range.end_frame_exclusive ||
        range.end_frame_exclusive > plan.duration_frames) {
      return false;
    }
  }
  // Recomputing the digest ties the report to its plan: a changed frame, time, sample digest, fps
  // or sample order no longer matches.
  if (visual_critic_sample_plan_digest(plan) != report.sample_plan_digest) return false;
  std::set<std::string> ids;
  for (const auto& issue : report.issues) {
    const auto& r = issue.region;
    // Ids must be unique because followups refer to issues by id. An issue may only point at a
    // frame that was sampled, and its time is held to 24 hours in milliseconds.
    if (!is_visual_critic_identifier(issue.id) || !ids.insert(issue.id).second ||
        !one_of(issue.severity, {"critical", "major", "minor"}) ||
        !one_of(issue.category, {"composition", "continuity", "readability", "product_truth",
                                 "pacing", "transition"}) ||
        !frames.contains(issue.frame) || issue.time_ms > 86'400'000) {
      return false;
    }
    // The region is a fraction of the unit square with a real area. With x at 0.75, a width of
    // 0.25 ends exactly at 1 and passes, while 0.5 reaches 1.25 and fails. NaN must be caught
    // first, since the comparisons would let it through.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
        !std::isfinite(r.height) || r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 ||
        r.x + r.width > 1 || r.y + r.height > 1) {
      return false;
    }
    if (!is_visual_critic_text(issue.rule, 1024) || !is_visual_critic_text(issue.summary, 1024) ||
        !is_visual_critic_text(issue.remediation_brief, 2048) || issue.target_ids.size() > 12) {
      return false;
    }
    for (const std::string& target : issue.target_ids) {
      if (!is_visual_critic_identifier(target)) return false;
    }
  }
  // A followup must belong to an issue listed in this same report, and its sampled frames, 1 to 8
  // of them, must come from this report's plan.
  for (const auto& f : report.followups) {
    if (!ids.contains(f.issue_id) || !revision_sound(f.baseline_revision) ||
        !revision_sound(f.candidate_revision) ||
        !is_visual_critic_identifier(f.baseline_render_job_id) ||
        !is_visual_critic_identifier(f.candidate_render_job_id) ||
        !is_visual_critic_digest(f.baseline_output_digest) ||
        !is_visual_critic_digest(f.candidate_output_digest) || f.sampled_frames.empty() ||
        f.sampled_frames.size() > 8) {
      return false;
    }
    for (std::uint64_t frame : f.sampled_frames) {
      if (!frames.contains(frame)) return false;
    }
    if (!one_of(f.status, {"resolved", "improved", "unchanged", "regressed", "unverifiable"}) ||
        !is_visual_critic_text(f.summary, 1024)) {
      return false;
    }
    // Only a full match of id and hash is refused: the same revision id with another content hash
    // still counts as a change. The render job and output digest below follow the same rule.
    if (f.baseline_revision.revision_id == f.candidate_revision.revision_id &&
        f.baseline_revision.content_hash == f.candidate_revision.content_hash) {
      return false;
    }
    if (f.baseline_render_job_id == f.candidate_render_job_id &&
        f.baseline_output_digest == f.candidate_output_digest) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool contains_absolute_path(std::string_view text) {
  if (text.find("file://") != std::string_view::npos) return true;
  if (text.starts_with('/') || text.starts_with("\\\\")) return true;
  // Words are split at every Unicode white space character, not only the ASCII ones.
  for (std::string_view word : split_white_space_words(text)) {
    if (word_is_path(word)) return true;
  }
  return false;
}

// Peels the reference from the left, prefix, project, revision, then index. The ids are compared
// whole instead of being split at colons, so an id that itself holds a colon still matches.
bool is_visual_observation_frame_ref(std::string_view ref, std::string_view project_id,
                                     std::string_view revision_id) {
  constexpr std::string_view kPrefix = "video-visual-observation-frame:";
  if (!ref.starts_with(kPrefix)) return false;
  ref.remove_prefix(kPrefix.size());
  for (std::string_view part : {project_id, revision_id}) {
    // The length test must precede the index, as a reference ending right after the id has no
    // character there.
    if (!ref.starts_with(part) || ref.size() <= part.size() || ref[part.size()] != ':') {
      return false;
    }
    ref.remove_prefix(part.size() + 1);
  }
  const std::size_t colon = ref.find(':');
  if (colon == std::string_view::npos || !parse_plus_decimal_u64(ref.substr(0, colon)))
    return false;
  // Everything after the index's colon is the locator, further colons included. An empty one fails
  // the next test too, since the search finds nothing in it.
  const std::string_view tag = ref.substr(colon + 1);
  if (tag.find_first_not_of(':') == std::string_view::npos) return false;
  return !contains_absolute_path(tag);
}

namespace {

// The failed read must be handled first, as the later steps look into the record. The order also
// decides which code is reported when several things are wrong.
Result<VideoVisualObservationV1> check_visual_observation(
    Result<VideoVisualObservationV1> read, std::string_view video_project_id,
    std::string_view revision_id, std::optional<std::string_view> expected_content_hash) {
  if (!read) return fail("video_visual_observation_invalid");
  if (read->schema_version != kVisualObservationSchema) {
    return fail("video_visual_observation_schema_invalid");
  }
  if (read->project_id != video_project_id)
    return fail("video_visual_observation_project_mismatch");
  if (read->revision.revision_id != revision_id) {
    return fail("video_visual_observation_revision_mismatch");
  }
  if (expected_content_hash && read->revision.content_hash != *expected_content_hash) {
    return fail("video_visual_observation_content_hash_mismatch");
  }
  if (!observation_evidence_sound(*read)) return fail("video_visual_observation_evidence_invalid");
  return std::move(*read);
}

}  // namespace

Result<VideoVisualObservationV1> validate_visual_observation(
    const boost::json::value& value, std::string_view video_project_id,
    std::string_view revision_id, std::optional<std::string_view> expected_content_hash,
    std::optional<std::string_view> doubled_text) {
  // When the text is given, the parsed value is not read at all.
  return check_visual_observation(doubled_text
                                      ? from_json_text<VideoVisualObservationV1>(*doubled_text)
                                      : from_json_value<VideoVisualObservationV1>(value),
                                  video_project_id, revision_id, expected_content_hash);
}

Result<VideoVisualObservationV1> validate_visual_observation_text(std::string_view text,
                                                                  std::string_view video_project_id,
                                                                  std::string_view revision_id) {
  return check_visual_observation(from_json_text<VideoVisualObservationV1>(text), video_project_id,
                                  revision_id, std::nullopt);
}

bool is_visual_critic_identifier(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ':' &&
        c != '_') {
      return false;
    }
  }
  return true;
}

bool is_visual_critic_digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    // The ranges are spelled out because isxdigit would also accept upper case.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_visual_critic_text(std::string_view text, std::size_t limit) {
  if (is_blank(text) || text.size() > limit) return false;
  for (std::string_view address : {"http://", "https://", "file://", "data:"}) {
    if (text.find(address) != std::string_view::npos) return false;
  }
  // The words are sought in a lower-cased copy, so "API_KEY" is refused as well; a word added to
  // the list must itself be in lower case to match.
  const std::string lower = lowercase_unicode(text);
  for (std::string_view word :
       {"base64", "authorization", "api_key", "rawproviderpayload", "bearer "}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::uint64_t visual_critic_frame_time_ms(std::uint64_t frame, double fps) {
  const double ms = std::round(static_cast<double>(frame) * 1000.0 / fps);
  // Written as a negation so that NaN, as from frame 0 at 0 fps, also gives 0.
  if (!(ms > 0)) return 0;
  // The bound is 2 to the 64th, the first double beyond the result type; converting it or anything
  // larger would be undefined.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// For 48 frames at 24 fps the text starts with the lines "48" and "24", then one line per sample,
// with no newline at the end. A change to this layout would make the digests in existing reports
// fail their check.
std::string visual_critic_sample_plan_digest(const VisualCriticSamplePlan& plan) {
  std::string text = fmt::format("{}\n{}", plan.duration_frames, plain_shortest_decimal(plan.fps));
  for (const auto& sample : plan.samples) {
    text += fmt::format("\n{}:{}:{}", sample.frame, sample.time_ms, sample.sha256);
  }
  return "sha256:" + sha256_hex_of_bytes(text);
}

Result<VisualCriticReportV1> validate_visual_critic_report(
    const boost::json::value& value, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id,
    std::optional<std::string_view> expected_output_digest,
    std::optional<std::string_view> doubled_text) {
  auto read = doubled_text ? from_json_text<VisualCriticReportV1>(*doubled_text)
                           : from_json_value<VisualCriticReportV1>(value);
  // The read is tested first, so the checks only see a complete record. Both kinds of failure give
  // the same code, and the reader's own message is dropped.
  if (!read || !critic_report_sound(*read, video_project_id, revision_id, render_job_id,
                                    expected_output_digest)) {
    return fail(std::string(kVisualCriticReportInvalid));
  }
  return std::move(*read);
}

Result<VisualCriticReportV1> validate_visual_critic_report_text(std::string_view text,
                                                                std::string_view video_project_id,
                                                                std::string_view revision_id,
                                                                std::string_view render_job_id) {
  // No output digest is expected here, so the one in the report is checked for its form alone.
  auto read = from_json_text<VisualCriticReportV1>(text);
  if (!read ||
      !critic_report_sound(*read, video_project_id, revision_id, render_job_id, std::nullopt)) {
    return fail(std::string(kVisualCriticReportInvalid));
  }
  return std::move(*read);
}

}  // namespace nuvra::domain::video_records
