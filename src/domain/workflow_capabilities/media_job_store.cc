// The writes of the media job store: the recovery lease, the guarded transaction every change
// of a row opens, the state writes and poll bookkeeping, the due list, the stop windows and the
// retry request.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace bj = boost::json;

// Writes media job rows under a recovery lease, which is an owner and an expiry in unix seconds
// kept on the row itself. A guarded write opens an immediate transaction, checks the caller
// against the lease, updates the row and reads it back before the commit, so the caller gets the
// row as its own write left it. Returning before the commit drops the transaction, which is how
// refusals leave the row untouched. A worker claims the lease first, renews it while it works and
// releases it at the end. The due list picks jobs to poll, and two stop windows fail those that
// stayed open too long.
std::int64_t unix_seconds(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Keeps a lease between 5 seconds and 5 minutes: 0 becomes 5 and 3600 becomes 300. A worker that
// dies thus blocks its job for at most 300 seconds after its last claim or renewal.
std::int64_t clamp_lease_seconds(std::int64_t seconds) {
  return std::clamp<std::int64_t>(seconds, 5, 300);
}

// Expired when absent, not a plain decimal integer (one optional sign, digits only, within 64
// bits), or not later than now.
bool lease_expired(const std::optional<std::string>& expires_at, std::int64_t now) {
  if (!expires_at) return true;
  std::string_view text = *expires_at;
  bool negative = false;
  // `from_chars` takes a minus but no plus, so the sign is split off first: "+120" reads as 120,
  // while "+-5" fails the digit check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  std::int64_t at = 0;
  // The sign goes back on before the conversion, so the one value with no positive twin
  // (the smallest) still reads.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), at);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return true;
  // The expiry second itself is already too late: a lease that ends at 100 is gone at 100. The
  // claim and renewal statements draw the line at the same place and have to change with it.
  return at <= now;
}

// The opened frame of one guarded write: the transaction and the one time text it writes.
struct GuardedWrite {
  // Holds the write lock until `finish_guarded_write` commits; destroyed before that, it undoes
  // the write.
  storage::Transaction tx;
  Timestamp now;
  std::string now_text;
};

Result<GuardedWrite> begin_guarded_write(storage::Connection& db,
                                         const std::optional<MediaJobRecoveryLease>& lease,
                                         std::string_view job_id) {
  NUVRA_TRY_LET(storage::Transaction tx, begin_media_job_guarded_transaction(db, lease, job_id));
  // Read after the transaction has begun, so time spent waiting for the write lock is included in
  // the times the row gets.
  const Timestamp now = nuvra::now();
  return GuardedWrite{std::move(tx), now, media_job_time_text(now)};
}

// Reads the row inside the transaction, so no other writer can slip in between the update and the
// record returned. That record also carries the `record_version` which the table's trigger has
// just raised. If the read fails, the commit is not reached and the change is rolled back.
Result<MediaJobRecord> finish_guarded_write(storage::Connection& db, GuardedWrite& write,
                                            std::string_view job_id) {
  NUVRA_TRY_LET(MediaJobRecord back, reread_media_job(db, job_id));
  NUVRA_TRY(write.tx.commit());
  return back;
}

// Runs one UPDATE whose statement failure reads `prefix` + the database error.
template <class Bind>
Status run_update(storage::Connection& db, std::string_view sql, std::string_view prefix,
                  Bind bind) {
  const Status ran = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement st, db.prepare(sql));
    NUVRA_TRY(bind(st));
    return st.run();
  }();
  if (!ran) return fail(ran.error().with_prefix(prefix));
  return ok();
}

// Binds by position, the first value to ?1, so the order of the list has to match the numbering in
// the SQL. An absent value becomes NULL, which a COALESCE column takes as "keep the old one".
Status bind_texts(storage::Statement& st,
                  std::initializer_list<std::optional<std::string_view>> values) {
  int index = 0;
  for (const auto& v : values) {
    ++index;
    NUVRA_TRY(v ? st.bind_text(index, *v) : st.bind_null(index));
  }
  return ok();
}

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// A second reading of the clock, at least 30 s on.
std::string next_poll_text(std::int64_t delay_seconds) {
  // Lifts zero and negative delays as well, so a job is not due again at once: 5 becomes 30, and
  // 90 stays 90.
  const std::int64_t delay = std::max<std::int64_t>(delay_seconds, 30);
  return media_job_time_text(nuvra::now() + std::chrono::seconds(delay));
}

// Elapsed since the job's remote work began (its creation when that is unknown); none when the
// time does not read or lies ahead, which keeps the job inside every window.
std::optional<std::int64_t> elapsed_seconds(const MediaJobRecord& job, Timestamp now) {
  // A `started_at` that is present but unreadable does not fall back to `created_at`; the job then
  // has no known age.
  auto start = parse_rfc3339(job.started_at ? *job.started_at : job.created_at);
  if (!start || *start > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
}

// ?6 fills both times, so the job finishes at the moment it is updated. The failed status is what
// takes it off the due list: a null `next_poll_at` on an active row would mean "due now".
constexpr std::string_view kStopPollingUpdate =
    "UPDATE media_jobs SET status = ?2, display_state = ?3, metadata_json = ?4,\n"
    "error_message = ?5, updated_at = ?6, finished_at = ?6, next_poll_at = NULL\n"
    "WHERE id = ?1";

struct WindowStop {
  std::string_view query_key;  // "remoteQuery" or "receiptQuery"
  bj::object query;
  std::string message;
};

// Shared body of the two stop windows. `decide` judges the row as read inside the guarded
// transaction, so a result that landed just before still counts. When it declines, nothing is
// written and the empty option tells the caller so. The job's age is measured against the caller's
// `now`, while the lease check reads the clock itself.
Result<std::optional<MediaJobRecord>> stop_polling(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view job_id, Timestamp now,
    std::optional<WindowStop> (*decide)(const MediaJobRecord&, Timestamp, const std::string&)) {
  NUVRA_TRY_LET(storage::Transaction tx, begin_media_job_guarded_transaction(db, lease, job_id));
  const std::string now_text = media_job_time_text(now);
  NUVRA_TRY_LET(MediaJobRecord current, reread_media_job(db, job_id));
  std::optional<WindowStop> stop = decide(current, now, now_text);
  if (!stop) return std::optional<MediaJobRecord>();
  bj::object patch{{"lastPollAt", now_text}};
  // The merge replaces top-level keys whole, so an earlier object under the same `query_key` does
  // not survive.
  patch[stop->query_key] = std::move(stop->query);
  const std::string metadata =
      media_job_json_text(merge_media_job_metadata(current.metadata, patch));
  NUVRA_TRY(run_update(db, kStopPollingUpdate, "", [&](storage::Statement& st) {
    return bind_texts(st, {job_id, "failed", "failed", metadata, stop->message, now_text});
  }));
  NUVRA_TRY_LET(MediaJobRecord back, reread_media_job(db, job_id));
  NUVRA_TRY(tx.commit());
  return std::optional<MediaJobRecord>(std::move(back));
}

// The same constants feed the check, the metadata and the message, so a changed window stays
// consistent in all three.
constexpr std::int64_t kRemoteWindowHours = 6;
constexpr std::int64_t kReceiptWindowMinutes = 30;

// Stops a job that has a remote id but is still pending or running six hours after it began: at
// 21599 seconds it goes on, at 21600 it stops. A blank remote id or an unknown age leaves the job
// alone.
std::optional<WindowStop> remote_window(const MediaJobRecord& job, Timestamp now,
                                        const std::string& now_text) {
  const auto elapsed = elapsed_seconds(job, now);
  if (!elapsed || *elapsed < kRemoteWindowHours * 3600) return std::nullopt;
  if (!job.remote_id || trim(*job.remote_id).empty()) return std::nullopt;
  if (!is_active_media_job_status(job.status)) return std::nullopt;
  return WindowStop{
      "remoteQuery",
      bj::object{{"autoQueryStoppedAt", now_text},
                 {"reason", "remote_window_elapsed"},
                 {"windowHours", kRemoteWindowHours}},
      fmt::format("远端超过 {} 小时仍未完成这个任务，已停止自动查询。原任务可能仍会完成并"
                  "计费；需要时可用「查询 / 恢复」查询原任务。",
                  kRemoteWindowHours)};
}

// Covers a submission without a receipt: `remote_status` is exactly `submission_unconfirmed` and
// there is no remote id. The limit is 1800 seconds, and the message ends with the last upstream
// answer if the metadata holds one.
std::optional<WindowStop> receipt_window(const MediaJobRecord& job, Timestamp now,
                                         const std::string& now_text) {
  const auto elapsed = elapsed_seconds(job, now);
  if (!elapsed || *elapsed < kReceiptWindowMinutes * 60) return std::nullopt;
  if (!is_active_media_job_status(job.status)) return std::nullopt;
  if (job.remote_status != "submission_unconfirmed" || job.remote_id) return std::nullopt;
  return WindowStop{
      "receiptQuery",
      bj::object{{"autoQueryStoppedAt", now_text},
                 {"reason", "receipt_window_elapsed"},
                 {"windowMinutes", kReceiptWindowMinutes}},
      fmt::format("超过 {} 分钟仍未查到原请求回执，已停止自动查询。原任务可能已执行并计费，"
                  "请先在用量记录中核对；需要时可手动查询原任务。{}",
                  kReceiptWindowMinutes, summarize_upstream_response(job.metadata))};
}

}  // namespace

// Opens the transaction under which a row may be changed. With a lease, the job id and owner have
// to match the row and the expiry must lie ahead; without one, the row must have no owner or an
// expired one. A holder whose lease ran out is refused even if nobody else has taken the job. The
// caller has to commit the transaction it gets.
Result<storage::Transaction> begin_media_job_guarded_transaction(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view media_job_id) {
  // Immediate takes SQLite's write lock before the lease is read, so no other connection can claim
  // the job between this check and the caller's update.
  NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::immediate(db));
  auto read = [&]() -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
    NUVRA_TRY_LET(storage::Statement st,
                  db.prepare("SELECT recovery_owner, recovery_lease_expires_at FROM media_jobs "
                             "WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, media_job_id));
    NUVRA_TRY(storage::step_to_row(st));
    return std::pair{storage::optional_text(st, 0), storage::optional_text(st, 1)};
  };
  auto row = read();
  if (!row) return fail(row.error().with_prefix("读取媒体任务失败: "));
  const auto& [owner, expires_at] = *row;
  const bool expired = lease_expired(expires_at, unix_seconds(nuvra::now()));
  // With an owner until 100 and the clock at 90, that owner passes and a caller without a lease is
  // refused; at 100 it is the other way round.
  const bool allowed =
      lease ? lease->job_id == media_job_id && owner && *owner == lease->owner && !expired
            : !owner || expired;
  // The transaction rolls back when it goes out of scope unused.
  if (!allowed) return fail("media_job_operation_busy_or_stale");
  return tx;
}

// Takes the lease with one conditional UPDATE that tests version, owner and expiry and writes the
// new owner in a single step. The version ties the claim to the row the caller has read: once
// another update has raised it, the claim fails even if the lease is free. One error covers a
// missing job, a stale version and a live lease. The claim raises the version too, through the
// table's trigger.
Result<MediaJobRecoveryLease> claim_media_job_recovery_lease(storage::Connection& db,
                                                             std::string_view job_id,
                                                             std::int64_t expected_version,
                                                             std::int64_t lease_seconds) {
  NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::immediate(db));
  const std::int64_t now = unix_seconds(nuvra::now());
  // Each claim gets a fresh owner, so a holder whose lease has lapsed cannot pass for the next
  // one, even in the same process.
  MediaJobRecoveryLease lease{std::string(job_id), new_uuid_v4()};
  const std::string expiry = std::to_string(now + clamp_lease_seconds(lease_seconds));
  // An owner with no expiry counts as expired here as in the guard: otherwise nobody could
  // ever take such a row again and no worker would follow it.
  NUVRA_TRY_LET(storage::Statement st,
                db.prepare("UPDATE media_jobs SET recovery_owner = ?2, "
                           "recovery_lease_expires_at = ?3\n"
                           "WHERE id = ?1 AND record_version = ?4\n"
                           "AND (recovery_owner IS NULL OR recovery_lease_expires_at IS NULL "
                           "OR CAST(recovery_lease_expires_at AS INTEGER) <= ?5)"));
  NUVRA_TRY(st.bind_text(1, job_id));
  NUVRA_TRY(st.bind_text(2, lease.owner));
  NUVRA_TRY(st.bind_text(3, expiry));
  NUVRA_TRY(st.bind_int64(4, expected_version));
  NUVRA_TRY(st.bind_int64(5, now));
  NUVRA_TRY(st.run());
  // SQLite leaves rows changed by a trigger out of this count, so a successful claim gives exactly
  // 1.
  if (db.changes() != 1) return fail("media_job_operation_busy_or_stale");
  NUVRA_TRY(tx.commit());
  return lease;
}

// Extends a lease that is still running; an expired one is not revived, since another worker may
// have claimed the job by then. The new expiry counts from now, not from the old one, so a short
// span can also bring it forward.
Status renew_media_job_recovery_lease(storage::Connection& db,
                                      const std::optional<MediaJobRecoveryLease>& lease,
                                      std::int64_t lease_seconds) {
  if (!lease) return fail("media_job_operation_unowned");
  const std::int64_t now = unix_seconds(nuvra::now());
  NUVRA_TRY_LET(storage::Statement st,
                db.prepare("UPDATE media_jobs SET recovery_lease_expires_at = ?3 WHERE id = ?1 "
                           "AND recovery_owner = ?2\n"
                           "AND CAST(recovery_lease_expires_at AS INTEGER) > ?4"));
  NUVRA_TRY(st.bind_text(1, lease->job_id));
  NUVRA_TRY(st.bind_text(2, lease->owner));
  NUVRA_TRY(st.bind_text(3, std::to_string(now + clamp_lease_seconds(lease_seconds))));
  NUVRA_TRY(st.bind_int64(4, now));
  NUVRA_TRY(st.run());
  if (db.changes() != 1) return fail("media_job_operation_lease_lost");
  return ok();
}

// Clears the lease if the owner is still the caller. The row count is not checked, so releasing
// twice, or after someone else took over, succeeds and changes nothing.
Status release_media_job_recovery_lease(storage::Connection& db,
                                        const std::optional<MediaJobRecoveryLease>& lease) {
  if (!lease) return fail("media_job_operation_unowned");
  NUVRA_TRY_LET(storage::Statement st,
                db.prepare("UPDATE media_jobs SET recovery_owner = NULL, "
                           "recovery_lease_expires_at = NULL WHERE id = ?1 AND recovery_owner = "
                           "?2"));
  NUVRA_TRY(st.bind_text(1, lease->job_id));
  NUVRA_TRY(st.bind_text(2, lease->owner));
  return st.run();
}

// Writes one life-cycle step. An absent `artifact_id`, `remote_id` or `remote_status` keeps the
// stored value, whereas an absent `storage`, `error_message` or `next_poll_at` clears its column,
// so a caller that wants to keep those has to pass them again.
Result<MediaJobRecord> update_media_job_state(storage::Connection& db,
                                              const std::optional<MediaJobRecoveryLease>& lease,
                                              const MediaJobStateUpdate& update) {
  NUVRA_TRY_LET(GuardedWrite write, begin_guarded_write(db, lease, update.job_id));
  std::optional<std::string> finished_at = media_job_time_text(update.finished_at);
  // The two end states get a finish time even if the caller gave none. For other states an absent
  // time is written as NULL, which clears the mark of an earlier end.
  if (!finished_at && (update.status == "ready" || update.status == "failed")) {
    finished_at = write.now_text;
  }
  const std::optional<std::string> next_poll_at = media_job_time_text(update.next_poll_at);
  const std::string preview = media_job_json_text(update.preview);
  const std::optional<std::string> storage_text =
      update.storage ? std::optional<std::string>(media_job_json_text(*update.storage))
                     : std::nullopt;
  // Read under the lock, since merging into an older copy would drop metadata that another writer
  // has added.
  NUVRA_TRY_LET(MediaJobRecord current, reread_media_job(db, update.job_id));
  bj::object metadata = merge_media_job_metadata(current.metadata, update.metadata_patch);
  // The curation belongs to the user: no life-cycle step may change or drop it.
  if (const bj::value* curation = current.metadata.is_object()
                                      ? current.metadata.as_object().if_contains("assetCuration")
                                      : nullptr) {
    metadata["assetCuration"] = *curation;
  }
  const std::string metadata_text = media_job_json_text(metadata);
  NUVRA_TRY(run_update(
      db,
      "UPDATE media_jobs SET status = ?2, display_state = ?3, artifact_id = COALESCE(?4, "
      "artifact_id), preview_json = ?5, storage_json = ?6, metadata_json = ?7, error_message = "
      "?8, remote_id = COALESCE(?9, remote_id), remote_status = COALESCE(?10, remote_status), "
      "updated_at = ?11, finished_at = ?12, next_poll_at = ?13 WHERE id = ?1",
      "更新媒体任务失败: ", [&](storage::Statement& st) {
        return bind_texts(
            st,
            {update.job_id, update.status, update.display_state, view(update.artifact_id), preview,
             view(storage_text), metadata_text, view(update.error_message), view(update.remote_id),
             view(update.remote_status), write.now_text, view(finished_at), view(next_poll_at)});
      }));
  return finish_guarded_write(db, write, update.job_id);
}

// Replaces provider, binding, target and route together and leaves status and metadata alone. The
// id is trimmed before the guard compares it with the lease; a blank one fails before a
// transaction is opened.
Result<MediaJobRecord> update_media_job_route(storage::Connection& db,
                                              const std::optional<MediaJobRecoveryLease>& lease,
                                              const MediaJobRouteUpdate& update) {
  NUVRA_TRY_LET(std::string id, normalize_media_job_id(update.job_id));
  NUVRA_TRY_LET(GuardedWrite write, begin_guarded_write(db, lease, id));
  NUVRA_TRY(run_update(db,
                       "UPDATE media_jobs SET provider_id = ?2, binding_id = ?3, "
                       "execution_target_id = ?4, route_id = ?5, updated_at = ?6 WHERE id = ?1",
                       "更新媒体任务 route 失败: ", [&](storage::Statement& st) {
                         return bind_texts(
                             st, {id, update.provider_id, update.binding_id,
                                  update.execution_target_id, update.route_id, write.now_text});
                       }));
  return finish_guarded_write(db, write, id);
}

// A key in the patch replaces the stored value whole, null included, and the other keys stay.
// Unlike the state write, this one accepts a new `assetCuration`. The id is used as given, without
// trimming.
Result<MediaJobRecord> update_media_job_metadata(storage::Connection& db,
                                                 const std::optional<MediaJobRecoveryLease>& lease,
                                                 std::string_view job_id, const bj::value& patch) {
  NUVRA_TRY_LET(GuardedWrite write, begin_guarded_write(db, lease, job_id));
  NUVRA_TRY_LET(MediaJobRecord current, reread_media_job(db, job_id));
  const std::string metadata =
      media_job_json_text(merge_media_job_metadata(current.metadata, patch));
  NUVRA_TRY(run_update(db,
                       "UPDATE media_jobs SET metadata_json = ?2, updated_at = ?3 WHERE id = ?1",
                       "", [&](storage::Statement& st) {
                         return bind_texts(st, {job_id, metadata, write.now_text});
                       }));
  return finish_guarded_write(db, write, job_id);
}

// Postpones the next poll and notes the reason, leaving the status and `error_message` as they
// were.
Result<MediaJobRecord> defer_media_job_poll(storage::Connection& db,
                                            const std::optional<MediaJobRecoveryLease>& lease,
                                            const MediaJobPollDeferral& deferral) {
  NUVRA_TRY_LET(std::string id, normalize_media_job_id(deferral.job_id));
  NUVRA_TRY_LET(GuardedWrite write, begin_guarded_write(db, lease, id));
  const std::string next_poll = next_poll_text(deferral.delay_seconds);
  NUVRA_TRY_LET(MediaJobRecord current, reread_media_job(db, id));
  // Rolled back: a job that left the active states is no longer the poller's to touch.
  if (!is_active_media_job_status(current.status)) return current;
  std::string reason(trim(deferral.reason));
  if (reason.empty()) reason = "unspecified";
  const std::string metadata = media_job_json_text(
      merge_media_job_metadata(current.metadata, bj::object{{"lastPollAt", write.now_text},
                                                            {"pollAdapter", "deferred"},
                                                            {"pollDeferredReason", reason}}));
  NUVRA_TRY(run_update(db,
                       "UPDATE media_jobs SET metadata_json = ?2, updated_at = ?3, next_poll_at = "
                       "?4 WHERE id = ?1",
                       "记录媒体任务轮询失败: ", [&](storage::Statement& st) {
                         return bind_texts(st, {id, metadata, write.now_text, next_poll});
                       }));
  return finish_guarded_write(db, write, id);
}

// Notes a failed poll but keeps the job active, so it comes due again after the delay. The error
// goes both into the metadata and into the column. The status test in the UPDATE repeats, under
// the same lock, the check made on the row just read.
Result<MediaJobRecord> record_media_job_poll_error(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    const MediaJobPollFailure& failure) {
  NUVRA_TRY_LET(std::string id, normalize_media_job_id(failure.job_id));
  NUVRA_TRY_LET(GuardedWrite write, begin_guarded_write(db, lease, id));
  const std::string next_poll = next_poll_text(failure.delay_seconds);
  NUVRA_TRY_LET(MediaJobRecord current, reread_media_job(db, id));
  // This is a success with the row as read, so the caller has to look at the status to learn that
  // nothing was written.
  if (!is_active_media_job_status(current.status)) return current;
  const std::string metadata = media_job_json_text(merge_media_job_metadata(
      current.metadata,
      bj::object{{"lastPollAt", write.now_text}, {"lastPollError", failure.error}}));
  NUVRA_TRY(
      run_update(db,
                 "UPDATE media_jobs SET metadata_json = ?2, error_message = ?3, updated_at "
                 "= ?4, next_poll_at = ?5 WHERE id = ?1 AND status IN ('pending', "
                 "'running')",
                 "记录媒体任务轮询错误失败: ", [&](storage::Statement& st) {
                   return bind_texts(st, {id, metadata, failure.error, write.now_text, next_poll});
                 }));
  return finish_guarded_write(db, write, id);
}

// Lists active jobs of one kind whose poll time has come, the earliest first. A job needs a filled
// remote id, or its own id as `clientRequestId` in the metadata. A row without a poll time counts
// as due and sorts by its creation. Times are compared as text, so `now` has to be in the form the
// rows store.
Result<std::vector<MediaJobRecord>> list_due_media_jobs(storage::Connection& db,
                                                        std::string_view kind, std::string_view now,
                                                        std::uint32_t limit) {
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, 50);
  auto st = db.prepare(
      "SELECT * FROM media_jobs\n"
      "WHERE kind = ?1\n"
      "AND status IN ('pending', 'running')\n"
      "AND ((remote_id IS NOT NULL AND TRIM(remote_id) <> '')\n"
      "OR (kind IN ('video', 'image') AND json_extract(metadata_json, "
      "'$.submissionRecovery.clientRequestId') = id))\n"
      "AND (next_poll_at IS NULL OR next_poll_at <= ?2)\n"
      "ORDER BY COALESCE(next_poll_at, created_at) ASC\n"
      "LIMIT ?3");
  if (!st) return fail(st.error().with_prefix("准备媒体任务轮询查询失败: "));
  const Status bound = [&]() -> Status {
    NUVRA_TRY(st->bind_text(1, trim(kind)));
    NUVRA_TRY(st->bind_text(2, now));
    return st->bind_int64(3, clamped);
  }();
  if (!bound) return fail(bound.error().with_prefix("查询媒体任务轮询列表失败: "));
  std::vector<MediaJobRecord> jobs;
  while (true) {
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("查询媒体任务轮询列表失败: "));
    if (*step != storage::StepResult::kRow) break;
    // One unreadable row fails the whole list rather than being skipped.
    auto job = map_media_job_row(*st);
    if (!job) return fail(job.error().with_prefix("读取媒体任务轮询列表失败: "));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

Result<std::optional<MediaJobRecord>> stop_polling_after_remote_window(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view job_id, Timestamp now) {
  return stop_polling(db, lease, job_id, now, &remote_window);
}

// A job can match at most one of the two windows: this one needs the remote id to be absent, the
// other needs it filled.
Result<std::optional<MediaJobRecord>> stop_polling_after_receipt_window(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view job_id, Timestamp now) {
  return stop_polling(db, lease, job_id, now, &receipt_window);
}

// Folds one failover attempt into the answer found so far: its last call with a
// `/response/upstream` member wins, and an attempt without one keeps `chosen`. Run over the
// attempts in order, it yields the latest answer.
std::optional<bj::value> last_failover_upstream_response(std::optional<bj::value> chosen,
                                                         const bj::value& attempt) {
  const bj::object* a = attempt.if_object();
  const bj::value* calls = a ? a->if_contains("calls") : nullptr;
  if (!calls || !calls->is_array()) return chosen;
  for (const bj::value& call : calls->get_array()) {
    boost::system::error_code ec;
    if (const bj::value* upstream = call.find_pointer("/response/upstream", ec)) chosen = *upstream;
  }
  return chosen;
}

// Turns the latest upstream answer into one line for the user, or into empty text when there is
// none. Status 429, reason `quota` and message `slow down` give `上游回应：HTTP 429 · quota：slow down`.
std::string summarize_upstream_response(const bj::value& metadata) {
  boost::system::error_code ec;
  const bj::value* attempts = metadata.find_pointer("/mediaProviderFailover/attempts", ec);
  if (!attempts || !attempts->is_array()) return {};
  std::optional<bj::value> chosen;
  for (const bj::value& attempt : attempts->get_array()) {
    chosen = last_failover_upstream_response(std::move(chosen), attempt);
  }
  const bj::object* last = chosen ? chosen->if_object() : nullptr;
  if (!last) return {};
  std::vector<std::string> parts;
  if (const bj::value* status = last->if_contains("status")) {
    // Boost.JSON parses an integer as int64 if it fits and as uint64 above that, so both kinds are
    // accepted; a negative or fractional status is left out.
    if ((status->is_int64() && status->as_int64() >= 0) || status->is_uint64()) {
      parts.push_back(fmt::format("HTTP {}", status->is_uint64()
                                                 ? status->as_uint64()
                                                 : std::uint64_t(status->as_int64())));
    }
  }
  if (const bj::value* reason = last->if_contains("reason"); reason && reason->is_string()) {
    parts.emplace_back(reason->as_string());
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " · ") + part;
  if (const bj::value* message = last->if_contains("message"); message && message->is_string()) {
    if (!text.empty()) text += "：";
    text += message->as_string();
  }
  if (text.empty()) return {};
  return "上游回应：" + text;
}

// Records a manual retry in the metadata; it neither submits the job nor changes its status. The
// recovery state is judged on the row under the lock, and a job whose remote work may still be
// open is refused, since a second submission could run and be billed twice.
Result<MediaJobRecord> record_media_job_retry_request(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view job_id) {
  NUVRA_TRY_LET(std::string id, normalize_media_job_id(job_id));
  NUVRA_TRY_LET(GuardedWrite write, begin_guarded_write(db, lease, id));
  NUVRA_TRY_LET(MediaJobRecord current, reread_media_job(db, id));
  if (!classify_media_job_recovery_state(current).retryable) {
    return fail("任务回执仍在等待确认，请恢复查询原请求，暂不能重试提交。");
  }
  // The first request counts 1, and a stored 2 becomes 3. A count that is negative or not an
  // integer starts over at 1, and the largest uint64 stays put instead of wrapping to 0.
  std::uint64_t count = 1;
  if (const bj::object* m = current.metadata.if_object()) {
    if (const bj::value* n = m->if_contains("retryRequestedCount")) {
      if (n->is_uint64()) {
        count = n->as_uint64() == std::numeric_limits<std::uint64_t>::max() ? n->as_uint64()
                                                                            : n->as_uint64() + 1;
      } else if (n->is_int64() && n->as_int64() >= 0) {
        count = std::uint64_t(n->as_int64()) + 1;
      }
    }
  }
  const std::string metadata = media_job_json_text(
      merge_media_job_metadata(current.metadata, bj::object{{"retryRequestedAt", write.now_text},
                                                            {"retryRequestedCount", count},
                                                            {"retrySource", "manual"}}));
  NUVRA_TRY(run_update(db,
                       "UPDATE media_jobs SET metadata_json = ?2, updated_at = ?3 WHERE id = ?1",
                       "记录媒体任务重跑请求失败: ", [&](storage::Statement& st) {
                         return bind_texts(st, {id, metadata, write.now_text});
                       }));
  return finish_guarded_write(db, write, id);
}

}  // namespace nuvra::domain::workflow_capabilities
