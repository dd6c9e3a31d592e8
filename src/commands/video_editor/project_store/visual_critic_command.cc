/*
 * Checks a visual critic review request against the stored project, its current revision and the
 * render job it names, then plans which frames of the render the critic is to see. Control runs
 * from the request's own fields to the project document, the job snapshot, the output file and the
 * frame plan, and the first check that fails ends the review with its error text. What survives is
 * packed into a context, and the critic's review gets two callbacks, one that captures a frame and
 * one that runs the critic's capability through a connection. The read and commit commands
 * registered beside the review go to the report store directly and plan no frames.
 */
#include "commands/video_editor/project_store/visual_critic_command.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/json.hpp>

#include "commands/connectors/connection_commands.h"
#include "commands/video_editor/project_store/video_project_commands.h"
#include "domain/company/project_notes.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "domain/shared_helpers/video_media.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/visual_critic/critic_review.h"
#include "domain/video_editor/visual_critic/critic_store.h"
#include "domain/video_records/visual_review_records.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::project_store {

namespace bj = boost::json;
namespace critic = domain::video_editor::visual_critic;
namespace sh = domain::shared_helpers;
namespace store = domain::video_editor::project_store;
namespace svc = domain::connectors::service;
namespace vr = domain::video_records;

namespace {

// These limits are inclusive: twelve recheck issues pass and thirteen are refused.
constexpr std::size_t kRecheckLimit = 12;
// Measured in bytes of the whole plan written back as JSON, so members that no rule names count
// too.
constexpr std::size_t kContentPlanLimit = 16384;
constexpr std::size_t kPlanTextLimit = 1024;
constexpr std::size_t kEvidenceLabelLimit = 160;
constexpr std::size_t kProofLimit = 5;
constexpr std::size_t kEvidenceLabelsLimit = 8;
constexpr std::size_t kBeatIdsLimit = 12;
// Must stay at 2 or more, because critic_sample_plan divides by this number less one.
constexpr std::uint64_t kEvenSamples = 6;
// Stands in for a frame rate that is absent, not finite, zero or negative.
constexpr double kDefaultFps = 30;
constexpr std::string_view kContentPlanSchema = "nuvra.video.visual_critic_content_plan.v1";

// Error texts that the checks below return as they stand; the tests and callers can tell a refusal
// only by this text.
constexpr std::string_view kIdentifierInvalid = "video_visual_critic_identifier_invalid";
constexpr std::string_view kInputInvalid = "video_visual_critic_input_invalid";
constexpr std::string_view kContentPlanInvalid = "video_visual_critic_content_plan_invalid";
constexpr std::string_view kRevisionConflict = "video_visual_critic_revision_conflict";
constexpr std::string_view kBindingInvalid = "video_visual_critic_render_binding_invalid";
constexpr std::string_view kOutputMissing = "video_visual_critic_output_missing";
constexpr std::string_view kCaptureFailed = "video_visual_critic_frame_capture_failed";
constexpr std::string_view kCaptureLabel = "video_visual_critic.capture_frame";
// Width in pixels handed to the frame extraction.
constexpr std::int64_t kCaptureWidth = 960;

using ReviewArgs = critic::VideoProjectVisualCriticReviewInput;

// A value that is not an object gives null just like an absent key, so callers need no type check
// first. The pointer leads into `value` and is good only while that value lives unchanged.
const bj::value* member_of(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// An absent member and one of another type both give an empty optional. Compared with a string
// view, an empty optional is unequal, so the binding checks refuse a missing field without a test
// of its own. The view borrows its characters from `value`.
std::optional<std::string_view> text_of(const bj::value& value, std::string_view key) {
  const bj::value* v = member_of(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// A label is shown as evidence text, so it must not be a file path. The leading "/" and "~/" are
// looked for only at the start, while the home folder parts and line breaks are refused wherever
// they stand: "/tmp/a.png" fails the first test and "shot in /home/me" the second.
bool is_evidence_label(std::string_view label) {
  if (!vr::is_visual_critic_text(label, kEvidenceLabelLimit)) return false;
  if (label.starts_with("/") || label.starts_with("~/")) return false;
  for (std::string_view part : {"/Users/", "/home/", "\\Users\\", "\n", "\r"}) {
    if (label.find(part) != std::string_view::npos) return false;
  }
  return true;
}

// Both lists must be present as arrays, though either may be empty. Their sizes are checked before
// their entries are walked, and one bad entry refuses the whole proof.
bool is_proof_entry(const bj::value& entry) {
  if (!entry.is_object()) return false;
  const bj::value* labels = member_of(entry, "evidenceLabels");
  if (labels == nullptr || !labels->is_array() ||
      labels->get_array().size() > kEvidenceLabelsLimit) {
    return false;
  }
  for (const bj::value& label : labels->get_array()) {
    if (!label.is_string() || !is_evidence_label(label.get_string())) return false;
  }
  const bj::value* beats = member_of(entry, "intendedBeatIds");
  if (beats == nullptr || !beats->is_array() || beats->get_array().size() > kBeatIdsLimit) {
    return false;
  }
  for (const bj::value& beat : beats->get_array()) {
    if (!beat.is_string() || !vr::is_visual_critic_identifier(beat.get_string())) return false;
  }
  const auto proof = text_of(entry, "proofPointId");
  const auto claim = text_of(entry, "claim");
  return proof && vr::is_visual_critic_identifier(*proof) && claim &&
         vr::is_visual_critic_text(*claim, kPlanTextLimit);
}

// The document keeps its content hash as bare hexadecimal digits while a review names it in
// digest form; both spellings of the same digest agree.
bool same_content_hash(std::optional<std::string_view> stored, std::string_view digest) {
  // With a stored hash of "ab12..." and a digest of "sha256:ab12...", the first comparison fails
  // and the second, with the prefix added, agrees. The comparison is exact, so letter case counts,
  // and a document without a hash agrees with nothing.
  if (!stored) return false;
  return *stored == digest || "sha256:" + std::string(*stored) == digest;
}

// The first recheck issue that the baseline report places on a frame; none without a recheck.
// A recheck names both baseline ids, refused here before any frame is taken or the model asked.
Result<std::optional<std::uint64_t>> visual_critic_focus_frame(
    const ReviewArgs& input, const store::ProjectWorkspace& workspace) {
  if (input.recheck_issue_ids.empty()) return std::nullopt;
  if (!input.baseline_revision_id || !input.baseline_render_job_id) {
    return fail(std::string("video_visual_critic_recheck_baseline_required"));
  }
  // Issues are tried in the order of the request and the first one with a frame wins, so later
  // ones are not looked up. A lookup that fails before that ends the review instead of passing on
  // to the next issue.
  for (const std::string& issue : input.recheck_issue_ids) {
    NUVRA_TRY_LET(auto frame, critic::visual_critic_issue_frame(
                                  workspace, input.video_project_id, *input.baseline_revision_id,
                                  *input.baseline_render_job_id, issue));
    if (frame) return frame;
  }
  return std::nullopt;
}

// One JPEG frame of the render at `seconds`, 960 pixels wide, taken as one blocking-pool job.
// A frame ffmpeg could not take is a frame that cannot be read; a missing render passes on the
// extraction's own text.
Result<std::string> capture_render_frame(const std::string& output, double seconds) {
  // The job holds `output` by reference, so the string must outlive it; waiting here for the
  // result is what keeps that true.
  return run_blocking_wait(kCaptureLabel, [&output, seconds]() -> Result<std::string> {
    auto frame = sh::extract_verification_frame(output, seconds, kCaptureWidth);
    if (!frame) {
      // Only the extraction's own frame failure is turned into the critic's capture text; any
      // other error keeps its wording.
      if (frame.error().code() == sh::kVerificationFrameFailed) {
        return fail(std::string(kCaptureFailed));
      }
      return fail(std::move(frame).error());
    }
    auto jpeg = storage::read_file_if_exists(*frame);
    // The frame only travels on as bytes, so its temporary file goes as soon as it is read.
    std::error_code ec;
    // Runs before the read is checked, so the file is removed after a failed read as well. The
    // error code is there to keep remove from throwing, and a failed removal does not fail the
    // capture.
    std::filesystem::remove(*frame, ec);
    // Two failures meet here: the read itself went wrong, or the file was not there to read.
    if (!jpeg || !*jpeg) return fail(std::string(kCaptureFailed));
    return std::move(**jpeg);
  });
}

// Turns the critic's request into a connection action. The ids that identify the run go into the
// invocation context, and the scope, the connection and the input JSON go into the action itself;
// a failed action returns its own error.
Result<critic::CriticCapabilityRun> run_critic_capability(
    const critic::CriticCapabilityRequest& request) {
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kVideo;
  context.run_id = request.run_id;
  context.session_id = request.session_id;
  context.approval_id = request.approval_id;
  // The key is taken from inside the input JSON, not from a field of the request. It also stays in
  // that JSON, which is passed on whole below.
  if (const auto key = text_of(request.input, "idempotencyKey")) {
    context.idempotency_key = std::string(*key);
  }
  svc::ExecuteConnectionCapabilityInput input;
  input.capability_id = "video.visual_critic.review";
  input.project_id = request.project_id;
  input.scope_kind = request.scope_kind;
  input.scope_id = request.scope_id;
  // Names the connection instance the request chose, which is the one the review's caller
  // supplied.
  input.target_instance_id = request.connection_instance_id;
  input.invocation_context = std::move(context);
  input.input_json = request.input;
  NUVRA_TRY_LET(svc::ConnectorActionResult result,
                svc::run_pinned_connection_action(connectors::connection_action_services(),
                                                  std::move(input)));
  return critic::CriticCapabilityRun{result.status, result.output_json, result.detail_json};
}

// The steps run from cheap to costly: the request's fields, then the stored document and job, then
// hashing the output file, and only then the critic. Nothing is captured and no capability is run
// until every earlier check has passed.
Result<critic::VideoProjectVisualCriticReviewResult> review_visual_critic(const ReviewArgs& input) {
  NUVRA_TRY(storage::guard_read_only_write("video.project.visual_critic.review"));
  NUVRA_TRY_LET(domain::company::Project project,
                domain::company::load_project_by_id_required(input.project_id));
  for (const std::string* id :
       {&input.project_id, &input.video_project_id, &input.revision_id, &input.render_job_id,
        &input.connection_instance_id, &input.model_id, &input.approval_id}) {
    if (!vr::is_visual_critic_identifier(*id)) return fail(std::string(kIdentifierInvalid));
  }
  const std::vector<std::string>& recheck = input.recheck_issue_ids;
  // The loaded project must carry exactly the id that was asked for, since that same id is
  // compared with the render job's project further down.
  if (project.id != input.project_id || !vr::is_visual_critic_digest(input.content_hash) ||
      recheck.size() > kRecheckLimit || !std::ranges::all_of(recheck, [](const std::string& id) {
        return vr::is_visual_critic_identifier(id);
      })) {
    return fail(std::string(kInputInvalid));
  }
  // The plan is optional. An absent one passes, but one that is given must satisfy every plan
  // rule.
  if (input.content_plan_context && !is_valid_critic_content_plan(*input.content_plan_context)) {
    return fail(std::string(kContentPlanInvalid));
  }

  NUVRA_TRY_LET(store::ProjectWorkspace workspace, load_project_workspace(input.project_id));
  NUVRA_TRY_LET(store::CurrentVideoProject current,
                store::load_video_project_document(workspace, input.video_project_id));
  // The request must name the revision that is current now, by id and by content hash. If the
  // document has moved on since the caller read it, the review ends as a conflict.
  if (current.revision.revision_id != input.revision_id ||
      !same_content_hash(current.revision.content_hash, input.content_hash)) {
    return fail(std::string(kRevisionConflict));
  }

  NUVRA_TRY_LET(bj::value job,
                domain::shared_helpers::video_editor_job_store().get_render_job_snapshot(
                    input.render_job_id));
  const bj::value* binding = member_of(job, "metadataJson");
  // The job must have succeeded and must belong to this project, video project, revision and
  // content. The null test on `binding` has to come before the comparisons that dereference it.
  // Absent text members compare unequal and are refused the same way.
  if (text_of(job, "projectId") != std::string_view(input.project_id) ||
      text_of(job, "status") != std::string_view("succeeded") || binding == nullptr ||
      text_of(*binding, "videoProjectId") != std::string_view(input.video_project_id) ||
      text_of(*binding, "videoProjectRevisionId") != std::string_view(input.revision_id) ||
      !same_content_hash(text_of(*binding, "videoProjectContentHash"), input.content_hash)) {
    return fail(std::string(kBindingInvalid));
  }
  const auto output = text_of(job, "outputPath");
  if (!output) return fail(std::string(kOutputMissing));
  // Hashes the rendered file as it is on disk now, so the review is tied to these bytes. A file
  // that cannot be hashed is reported as a missing output.
  auto output_hex = sha256_hex_of_file(std::string(*output));
  if (!output_hex) return fail(std::string(kOutputMissing));

  const bj::value* validation = member_of(job, "validation");
  const bj::value* request = member_of(job, "request");
  const auto timing = critic_frame_timing(
      json_number(validation ? member_of(*validation, "durationSeconds") : nullptr),
      json_number(request ? member_of(*request, "fps") : nullptr));
  // Without a usable duration no frame can be counted, so the job is refused; a missing frame rate
  // alone only falls back to the default.
  if (!timing) return fail(std::string(kBindingInvalid));

  NUVRA_TRY_LET(std::optional<std::uint64_t> focus, visual_critic_focus_frame(input, workspace));
  // A focus frame beyond the end of this render is dropped by the plan instead of refused, which
  // matters because the focus comes from the baseline render and may not fit the new one.
  NUVRA_TRY_LET(std::vector<std::uint64_t> samples, critic_sample_plan(timing->frame_count, focus));

  // The members are filled by position, so their order must follow the struct. A revision without
  // a document is passed on as JSON null, and the bare hexadecimal hash gets its "sha256:" prefix
  // here.
  critic::VisualCriticReviewContext context{workspace,
                                            current.document.value_or(bj::value(nullptr)),
                                            "sha256:" + *output_hex,
                                            timing->frame_count,
                                            timing->fps,
                                            std::move(samples)};
  // `output` is only a view into `job`. This copy, which the capture callback copies again, frees
  // the callback from the job's lifetime.
  const std::string output_path(*output);
  critic::VisualCriticReviewServices services{
      [output_path](double seconds) { return capture_render_frame(output_path, seconds); },
      &run_critic_capability};
  NUVRA_TRY_LET(critic::VisualCriticReview reviewed,
                critic::review_project_visual_critic(input, context, services));
  return critic::VideoProjectVisualCriticReviewResult{std::move(reviewed.report),
                                                      reviewed.review_ref};
}

}  // namespace

// The size test comes first and covers the whole plan, so an unknown member is tolerated until it
// pushes the JSON over the limit.
bool is_valid_critic_content_plan(const bj::value& plan) {
  if (!plan.is_object() || json::write(plan).size() > kContentPlanLimit) return false;
  const auto schema = text_of(plan, "schemaVersion");
  const auto digest = text_of(plan, "contentDigest");
  const auto takeaway = text_of(plan, "singleTakeaway");
  const auto cta = text_of(plan, "cta");
  if (schema != kContentPlanSchema || !digest || !vr::is_visual_critic_digest(*digest) ||
      !takeaway || !vr::is_visual_critic_text(*takeaway, kPlanTextLimit) || !cta ||
      !vr::is_visual_critic_text(*cta, kPlanTextLimit)) {
    return false;
  }
  // At least one proof is required and at most five are allowed; an empty array is refused, not
  // read as a plan without proofs.
  const bj::value* proofs = member_of(plan, "proofToBeatMap");
  if (proofs == nullptr || !proofs->is_array() || proofs->get_array().empty() ||
      proofs->get_array().size() > kProofLimit) {
    return false;
  }
  return std::ranges::all_of(proofs->get_array(), is_proof_entry);
}

std::optional<CriticFrameTiming> critic_frame_timing(std::optional<double> duration_seconds,
                                                     std::optional<double> fps) {
  if (!duration_seconds || !std::isfinite(*duration_seconds) || *duration_seconds <= 0) {
    return std::nullopt;
  }
  // The comparison with zero also keeps a negative rate from producing a negative frame count.
  const double rate = fps && std::isfinite(*fps) && *fps > 0 ? *fps : kDefaultFps;
  const double frames = std::round(*duration_seconds * rate);
  // Two huge finite inputs can multiply to infinity, and converting a double beyond the range of a
  // 64-bit integer is undefined. The bound sits just under 2^64, about 1.845e19, so the cast below
  // stays in range.
  if (!std::isfinite(frames) || frames >= 1.8e19) return std::nullopt;
  // 10 seconds at 25 frames give 250. 0.01 seconds at 30 give 0.3, which rounds to 0 and is raised
  // to 2, the fewest frames critic_sample_plan accepts.
  return CriticFrameTiming{rate, std::max<std::uint64_t>(2, static_cast<std::uint64_t>(frames))};
}

Result<std::vector<std::uint64_t>> critic_sample_plan(std::uint64_t frame_count,
                                                      std::optional<std::uint64_t> focus) {
  if (frame_count <= 1) return fail(std::string("video_visual_critic_sample_plan_invalid"));
  const std::uint64_t last = frame_count - 1;
  std::vector<std::uint64_t> frames;
  for (std::uint64_t i = 0; i < kEvenSamples; ++i) {
    // The first sample lands on frame 0 and the last on the final frame. For 301 frames the step
    // is 300 / 5 = 60, giving 0, 60, 120, 180, 240 and 300; the floating-point product also avoids
    // integer overflow.
    const long double at = static_cast<long double>(last) * i / (kEvenSamples - 1);
    frames.push_back(static_cast<std::uint64_t>(std::llround(at)));
  }
  // Focus 100 adds 99, 100 and 101. At the ends the missing neighbour is replaced by the focus
  // itself, so no index drops below 0 or passes `last`.
  if (focus && *focus <= last) {
    frames.push_back(*focus == 0 ? 0 : *focus - 1);
    frames.push_back(*focus);
    frames.push_back(std::min(*focus + 1, last));
  }
  // unique removes only neighbouring duplicates, so the sort must come first. Two frames yield 0,
  // 0, 0, 1, 1, 1 and shrink to 0, 1; a plan holds nine frames at the most.
  std::ranges::sort(frames);
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// Adds the read, commit and review commands in turn; the first registration that fails returns its
// error and the rest are not added.
Status register_visual_critic_command(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_read_project_visual_critic", "video_editor_read_project_visual_critic",
      [](std::string project_id, std::string video_project_id, std::string revision_id,
         std::string render_job_id) -> Result<bj::value> {
        NUVRA_TRY_LET(store::ProjectWorkspace workspace, load_project_workspace(project_id));
        NUVRA_TRY_LET(critic::StoredVisualCriticReport stored,
                      critic::read_visual_critic_document(workspace, video_project_id, revision_id,
                                                          render_job_id));
        // Null says that no report is stored for that render yet.
        return stored.report ? std::move(*stored.report) : bj::value(nullptr);
      },
      invoke::json_arg<std::string>("projectId"), invoke::json_arg<std::string>("videoProjectId"),
      invoke::json_arg<std::string>("revisionId"), invoke::json_arg<std::string>("renderJobId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_commit_project_visual_critic",
      "video_editor_commit_project_visual_critic",
      [](critic::VideoProjectVisualCriticCommitInput input) -> Result<bj::value> {
        // Stands before the workspace is loaded, so a refused write ends the command before any
        // project is looked up.
        NUVRA_TRY(storage::guard_read_only_write("video.project.visual_critic.commit"));
        NUVRA_TRY_LET(store::ProjectWorkspace workspace, load_project_workspace(input.project_id));
        NUVRA_TRY_LET(critic::StoredVisualCriticReport stored,
                      critic::commit_visual_critic_document(workspace, input));
        // The reply tells where the report was stored and for which render, without repeating the
        // report.
        return bj::object{{"projectId", workspace.project_id},
                          {"videoProjectId", input.video_project_id},
                          {"revisionId", input.revision_id},
                          {"renderJobId", input.render_job_id},
                          {"path", stored.path.string()}};
      },
      invoke::record_arg_keeping_doubled_member(
          "input", "reportJson", &critic::VideoProjectVisualCriticCommitInput::report_text)));
  // The review command leaves the read-only guard to review_visual_critic, which makes it its
  // first step.
  return invoke::add_blocking_command(
      table, "video_editor_review_project_visual_critic",
      "video_editor_review_project_visual_critic",
      [](ReviewArgs input) { return review_visual_critic(input); },
      invoke::json_arg<ReviewArgs>("input"));
}

}  // namespace nuvra::commands::video_editor::project_store
