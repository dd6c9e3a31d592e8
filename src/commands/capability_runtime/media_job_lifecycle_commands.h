// The four commands that act on one stored media job under its recovery lease: poll it now
// or when due, cancel its remote work, submit its request again as a new job, and recover its
// result by an explicit intent. Also the cancel and recovery bodies they run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider_adapter/media_driver.h"
#include "commands/workflow/media_recovery.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

struct RetryMediaJobInput {
  std::string job_id;
  std::optional<std::string> cwd;
};
NUVRA_RECORD(RetryMediaJobInput, "RetryMediaJobInput", field("jobId", &T::job_id),
             field("cwd", &T::cwd))

// The intents name the recovery assessment's actions, in the same order.
using MediaRecoveryIntent = workflow::MediaRecoveryAction;

struct RecoverMediaJobInput {
  std::string job_id;
  std::int64_t expected_version = 0;
  MediaRecoveryIntent intent = MediaRecoveryIntent::kQueryOriginal;
};
NUVRA_RECORD(RecoverMediaJobInput, "RecoverMediaJobInput", field("jobId", &T::job_id),
             field("expectedVersion", &T::expected_version), field("intent", &T::intent))

// The user's texts of a finished cancellation.
inline constexpr std::string_view kMediaCancelConfirmedText =
    "媒体任务已取消，远端 provider 已确认取消/删除。";
inline constexpr std::string_view kMediaCancelUnconfirmedText =
    "已停止跟踪：已请求远端取消但尚未确认。原任务可能仍会完成并计费；需要时可用「查询 / "
    "恢复」查询原任务。";
inline constexpr std::string_view kMediaCancelUnsupportedText =
    "已停止跟踪：这条线路不支持远端取消。原任务可能仍会完成并计费；需要时可用「查询 / "
    "恢复」查询原任务。";

// The cancellation the job's route supports, recorded under "remoteCancel"; the job ends
// "failed" locally in every case unless it finished meanwhile.
Result<domain::workflow_capabilities::MediaJobRecord> run_media_job_cancel(
    const domain::workflow_capabilities::MediaJobRecord& job,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease);
Result<domain::workflow_capabilities::MediaJobRecord> finish_media_job_cancel(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job,
    const media_provider_adapter::MediaCancelAnswer& outcome);
// Ends a pending or running job as failed with `text`, the patch merged into its metadata; any
// other job comes back unchanged. `confirmed_remote_status` is the remote status of a confirmed
// cancel (none otherwise), taken when it is a cancel word.
Result<domain::workflow_capabilities::MediaJobRecord> apply_media_job_cancel(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    std::string_view job_id, std::string_view text,
    const std::optional<std::string>& confirmed_remote_status,
    const boost::json::value& metadata_patch);

// One of the intents the recovery assessment allows now.
Status run_media_job_recovery(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    std::string_view job_id, MediaRecoveryIntent intent);

Result<domain::workflow_capabilities::MediaJobRecord> poll_media_job(std::string_view job_id,
                                                                     bool respect_schedule);
Result<domain::workflow_capabilities::MediaJobRecord> cancel_media_job(std::string_view job_id);
Result<domain::workflow_capabilities::MediaArtifactRecord> retry_media_job(
    const RetryMediaJobInput& input);
// {"job", "recovery"}, each in its record's order.
Result<OrderedJson> recover_media_job(const RecoverMediaJobInput& input);

Status register_media_job_lifecycle_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::capability_runtime
