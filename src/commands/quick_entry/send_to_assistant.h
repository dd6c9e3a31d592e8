// A request typed into the quick-entry bar handed to a resident assistant as a personal-agent
// job, once per client request id.
#pragma once

#include <optional>
#include <string>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::quick_entry {

struct QuickEntrySendToAssistantInput {
  std::string role_id;
  std::string text;
  std::string client_request_id;
  std::optional<std::string> browser_snapshot_id;
};
NUVRA_RECORD(QuickEntrySendToAssistantInput, "QuickEntrySendToAssistantInput",
             field("roleId", &T::role_id), field("text", &T::text),
             field("clientRequestId", &T::client_request_id),
             field("browserSnapshotId", &T::browser_snapshot_id), deny_unknown_fields())

struct QuickEntrySendToAssistantResult {
  std::string job_id;
  std::string role_id;
  std::string display_name;
};
NUVRA_RECORD(QuickEntrySendToAssistantResult, "QuickEntrySendToAssistantResult",
             field("jobId", &T::job_id), field("roleId", &T::role_id),
             field("displayName", &T::display_name))

// A repeated request id answers the job queued first.
Result<QuickEntrySendToAssistantResult> send_quick_entry_to_assistant(
    const QuickEntrySendToAssistantInput& input);

}  // namespace nuvra::commands::quick_entry
