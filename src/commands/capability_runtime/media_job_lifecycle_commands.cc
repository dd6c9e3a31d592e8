// poll_media_job, cancel_media_job, retry_media_job and recover_media_job, and the cancel and
// recovery bodies.
#include "commands/capability_runtime/media_job_lifecycle_commands.h"

#include <boost/json.hpp>

#include "commands/capability_runtime/character_inputs.h"
#include "commands/capability_runtime/media_comfyui.h"
#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/capability_runtime/media_input_projection.h"
#include "commands/capability_runtime/media_jobs_worker.h"
#include "commands/capability_runtime/media_lifecycle.h"
#include "commands/config/media_requests.h"
#include "commands/workflow/media_recovery.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/ordered_json.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
namespace mpa = media_provider_adapter;
using wc::MediaJobRecord;
using wc::MediaJobRecoveryLease;
using Lease = std::optional<MediaJobRecoveryLease>;

// An absent row becomes a failure carrying the caller's own text, while a database error passes
// through unchanged. The text goes in as an argument to "{}", so braces in a job id that
// cancel_media_job appends are not read as format fields.
Result<MediaJobRecord> read_job(storage::Connection& db, std::string_view id,
                                std::string_view missing) {
  NUVRA_TRY_LET(std::optional<MediaJobRecord> job, wc::get_media_job(db, id));
  if (!job) return fail("{}", missing);
  return std::move(*job);
}

// Claims the job at `version`, runs `body` while the lease is renewed, always releases.
Result<MediaJobRecord> leased(storage::Connection& db, std::string_view job_id,
                              std::int64_t version,
                              const std::function<Result<MediaJobRecord>(const Lease&)>& body) {
  // A refused claim returns here, before `body` has run, so a caller that loses the claim has done
  // no work on the job.
  NUVRA_TRY_LET(MediaJobRecoveryLease lease,
                wc::claim_media_job_recovery_lease(db, job_id, version, wc::kMediaJobLeaseSeconds));
  // The bodies take an optional lease so that they can also run without one. Renewal and body get
  // the same lease.
  const Lease held = lease;
  return with_media_job_lease(held, [&] { return body(held); });
}

// Compares without regard to case or surrounding blanks and accepts both spellings: " Deleted "
// matches, "queued" and a missing status do not.
bool is_cancel_word(const std::optional<std::string>& status) {
  if (!status) return false;
  const std::string s = ascii_lowercase(trim(*status));
  return s == "deleted" || s == "canceled" || s == "cancelled";
}

}  // namespace

// ---- cancellation ----

Result<MediaJobRecord> apply_media_job_cancel(
    const Lease& lease, std::string_view job_id, std::string_view text,
    const std::optional<std::string>& confirmed_remote_status, const bj::value& metadata_patch) {
  // Reads the row afresh instead of taking the caller's copy, because the remote cancel before
  // this call may have lasted long enough for the job to finish.
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord current, read_job(db, job_id, "媒体任务不存在"));
  // A job that finished while the cancel was under way keeps its result.
  const std::string status(trim(current.status));
  // This return writes nothing, so the record version and the metadata stay as they were and the
  // cancel patch is dropped.
  if (status != "pending" && status != "running") return current;
  // The ids, preview and storage are copied from the row just read, so the failed job still names
  // its remote task. The unconfirmed and unsupported texts send the user to query that original
  // task later.
  wc::MediaJobStateUpdate u{.job_id = current.id, .status = "failed", .display_state = "failed"};
  u.artifact_id = current.artifact_id;
  u.remote_id = current.remote_id;
  // With "Deleted" confirmed, the stored status becomes "Deleted" in the provider's spelling.
  // Without a confirmed cancel word, the last known status, such as "running", stays.
  u.remote_status =
      is_cancel_word(confirmed_remote_status) ? confirmed_remote_status : current.remote_status;
  u.preview = current.preview;
  u.storage = current.storage;
  u.error_message = std::string(text);
  u.metadata_patch = metadata_patch;
  return wc::update_media_job_state(db, lease, u);
}

Result<MediaJobRecord> finish_media_job_cancel(const Lease& lease, const MediaJobRecord& job,
                                               const mpa::MediaCancelAnswer& outcome) {
  // Neither field is enough alone. A cancel that was not attempted carries state "cancelled" with
  // success false, and one the provider accepted but left queued carries success true with state
  // "running"; both are unconfirmed.
  const bool confirmed = outcome.state == "cancelled" && outcome.success;
  // The order matters: a confirmed cancel was also attempted, so it must be tested first. A route
  // that could not be resolved leaves `attempted` false and gets the unsupported text, with its
  // error kept in the patch.
  const std::string_view text = confirmed           ? kMediaCancelConfirmedText
                                : outcome.attempted ? kMediaCancelUnconfirmedText
                                                    : kMediaCancelUnsupportedText;
  const bj::value patch = bj::object{{"cancelRequested", true},
                                     {"cancelRequestedAt", wc::media_job_time_text(nuvra::now())},
                                     {"remoteCancel",
                                      {{"state", outcome.state},
                                       {"attempted", outcome.attempted},
                                       {"success", outcome.success},
                                       {"confirmed", confirmed},
                                       {"endpoint", text_or_null(outcome.endpoint)},
                                       {"response", outcome.response},
                                       {"error", text_or_null(outcome.error)}}}};
  return apply_media_job_cancel(lease, job.id, text,
                                confirmed ? outcome.remote_status : std::nullopt, patch);
}

// Failures to find the route or kind are put into the outcome instead of being returned, so the
// job still reaches finish_media_job_cancel and ends locally.
Result<MediaJobRecord> run_media_job_cancel(const MediaJobRecord& job, const Lease& lease) {
  // A job with a missing or blank remote id keeps this default outcome: nothing attempted, no
  // success, no endpoint and no error.
  mpa::MediaCancelAnswer outcome;
  const bool has_remote = job.remote_id && !is_blank(*job.remote_id);
  if (has_remote) {
    // The id becomes part of the request target, so blanks are cut first: " t1 " is cancelled as
    // videos/t1.
    const std::string remote_id(trim(*job.remote_id));
    auto route = resolve_media_original_route(job);
    auto kind = config::parse_media_capability_kind(job.capability_id);
    if (!route) {
      outcome.error = route.error().text();
    } else if (!kind) {
      outcome.error = kind.error().text();
    } else {
      const bool is_video = *kind == config::MediaCapabilityKind::kVideo;
      const auto protocol = mpa::classify_media_route_protocol(is_video, *route);
      // ComfyUI has a cancel routine of its own; the other protocols share the adapter's. Both
      // fill the same answer type, so the code after this does not depend on the protocol.
      outcome = protocol == mpa::MediaRouteProtocol::kComfyUi
                    ? cancel_media_job_on_comfyui(*route, remote_id)
                    : mpa::cancel_media_task(protocol, is_video, *route, remote_id);
    }
  }
  return finish_media_job_cancel(lease, job, outcome);
}

// ---- recovery ----

Status run_media_job_recovery(const Lease& lease, std::string_view job_id,
                              MediaRecoveryIntent intent) {
  // Requires the intent to be allowed by an assessment of the row as it is now, not by what the
  // caller saw earlier. A refused intent returns before a checkpoint is stored or the provider is
  // asked.
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id, "media_job_missing"));
  NUVRA_TRY_LET(workflow::MediaRecoveryDescription assessment,
                workflow::describe_media_job_recovery(job));
  bool allowed = false;
  for (workflow::MediaRecoveryAction a : assessment.allowed_actions)
    allowed = allowed || a == intent;
  if (!allowed) return fail("media_recovery_intent_unavailable");
  // Without a local file there is nothing to repair or sync, so whichever allowed intent came in,
  // the work is a poll of the original task.
  if (!assessment.local_file_available) {
    NUVRA_TRY(poll_media_job_lifecycle(lease, job));
    return ok();
  }
  auto source = workflow::load_or_adopt_recovery_checkpoint(job);
  if (!source) return fail("{}", source.error());
  // Must come before the work below: a job without a checkpoint has one adopted from its file, and
  // it has to be in the row first. If the lease does not hold, this write fails and the recovery
  // stops here.
  NUVRA_TRY(store_recovery_checkpoint(lease, job.id, *source));
  switch (intent) {
    case MediaRecoveryIntent::kRepairProjection:
      NUVRA_TRY(run_media_original_completion(job.id, lease, false));
      return ok();
    case MediaRecoveryIntent::kSyncOutput: {
      // `job` was loaded before the checkpoint was stored, so the sync gets a newly read row.
      NUVRA_TRY_LET(MediaJobRecord again, read_job(db, job_id, "media_job_missing"));
      return sync_media_job_output(lease, again);
    }
    // Takes the intents not named above, kQueryOriginal and kRestoreResult among them. They run
    // the same completion as a repair, with the last argument true instead of false.
    default:
      NUVRA_TRY(run_media_original_completion(job.id, lease, true));
      return ok();
  }
}

// ---- commands ----

Result<MediaJobRecord> poll_media_job(std::string_view job_id, bool respect_schedule) {
  // Claims no lease through `leased`, unlike the three commands below; the trimmed id goes
  // straight to the shared poll.
  return poll_media_job_once(trim(job_id), respect_schedule);
}

Result<MediaJobRecord> cancel_media_job(std::string_view raw_id) {
  const std::string job_id(trim(raw_id));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id, "媒体任务不存在: " + job_id));
  // A finished job is returned before a lease is claimed. Cancelling twice therefore succeeds,
  // since the first cancel leaves the job "failed".
  if (job.status == "failed" || job.status == "ready") return job;
  // Claims at the version just read, so the job handed to the cancel body is the row that was
  // claimed.
  NUVRA_TRY(leased(db, job.id, job.record_version,
                   [&](const Lease& lease) { return run_media_job_cancel(job, lease); }));
  // The body's record was made while the lease was held; this read returns the row as it stands
  // after the release.
  return read_job(db, job_id, "媒体任务不存在");
}

Result<wc::MediaArtifactRecord> retry_media_job(const RetryMediaJobInput& input) {
  const std::string job_id(trim(input.job_id));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id, "媒体任务不存在"));
  // While the original result may still be fetched, a second submission could produce and bill the
  // same work twice, so it is refused.
  if (!wc::classify_media_job_recovery_state(job).retryable)
    return fail("任务仍需查询或取回原结果，暂不能重试提交。");
  // `leased` hands back only a job record, so the new artifact leaves the lambda through this
  // variable.
  std::optional<wc::MediaArtifactRecord> created;
  NUVRA_TRY(
      leased(db, job.id, job.record_version, [&](const Lease& lease) -> Result<MediaJobRecord> {
        // Stamping precedes the submission, so nothing is sent when the stamp is refused.
        NUVRA_TRY_LET(MediaJobRecord stamped,
                      wc::record_media_job_retry_request(db, lease, job.id));
        // The character inputs the job went out with go out again beside its stored request,
        // both read from the row as claimed: the stamp wrote the metadata again from its parsed
        // value, which kept only the last value of a key a stored record named twice. The stamp
        // changed nothing else they read.
        NUVRA_TRY_LET(std::optional<StoredCharacterInputs> characters,
                      read_stored_character_inputs(job));
        config::GenerateMediaArtifactInput request =
            media_request_from_job_metadata(job, input.cwd);
        NUVRA_TRY_LET(wc::MediaArtifactRecord record,
                      submit_media_generation_request(std::move(request), std::move(characters),
                                                      stamped.id, true));
        created = std::move(record);
        return stamped;
      }));
  // Keeps the dereference below from reading an empty optional.
  if (!created) return fail("media_retry_failed");
  return std::move(*created);
}

Result<OrderedJson> recover_media_job(const RecoverMediaJobInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("recover_media_job"));
  // Zero is accepted and is also the input's default; only negative versions are refused here,
  // before the database is opened.
  if (input.expected_version < 0) return fail("media_recovery_version_invalid");
  const std::string job_id(trim(input.job_id));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // Claims at the version the caller saw, not one read here, so an intent chosen from an outdated
  // view of the job does not run on a newer row.
  NUVRA_TRY(
      leased(db, job_id, input.expected_version, [&](const Lease& lease) -> Result<MediaJobRecord> {
        NUVRA_TRY(run_media_job_recovery(lease, job_id, input.intent));
        return read_job(db, job_id, "media_job_missing");
      }));
  // Read once more after the release, so that the returned job and its recovery description come
  // from one and the same row.
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id, "media_job_missing"));
  NUVRA_TRY_LET(workflow::MediaRecoveryDescription recovery,
                workflow::describe_media_job_recovery(job));
  return OrderedJson(
      bj::object{{"job", to_ordered_json(job)}, {"recovery", to_ordered_json(recovery)}});
}

Status register_media_job_lifecycle_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "poll_media_job", "poll_media_job",
      [](std::string job_id, std::optional<bool> respect) {
        // An absent respectSchedule counts as false.
        return poll_media_job(job_id, respect.value_or(false));
      },
      json_arg<std::string>("jobId"), json_arg<std::optional<bool>>("respectSchedule")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "cancel_media_job", "cancel_media_job",
      [](std::string job_id) { return cancel_media_job(job_id); },
      json_arg<std::string>("jobId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "retry_media_job", "retry_media_job",
      [](RetryMediaJobInput input) { return retry_media_job(input); },
      json_arg<RetryMediaJobInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "recover_media_job", "recover_media_job",
      [](RecoverMediaJobInput input) { return recover_media_job(input); },
      json_arg<RecoverMediaJobInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::capability_runtime
