// The Inbox side of a Work Pack: one task per run (and one per readiness refusal of an
// instance), found again by its key so later changes update it rather than add another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/opc_templates/work_pack_readiness.h"
#include "domain/company/work_pack_instances.h"
#include "domain/inbox/inbox_records.h"
#include "utils/error.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kWorkPackRunGuardsLog =
    "nuvra::commands::opc_templates::work_pack_run_guards";

// A best-effort step of the Work Pack lifecycle: a failure is a warning, never the caller's.
void warn_if_failed(std::string_view label, const Status& result);
template <class T>
void warn_if_failed(std::string_view label, const Result<T>& result) {
  if (!result) warn_if_failed(label, Status(fail(result.error())));
}

// The first task of the instance whose source message id is the key.
std::optional<domain::inbox::InboxTask> find_work_pack_inbox_handoff(
    const std::vector<domain::inbox::InboxTask>& tasks,
    const domain::company::WorkPackInstance& instance, std::string_view key);

struct WorkPackInboxHandoff {
  std::string workflow_run_id;  // the key is kind + ":" + this
  std::string kind = "task";
  std::string status;
  std::string title;
  std::string body;
  std::optional<std::string> priority;
};

// Finds the task among the latest 500 (or creates it) and updates it to the hand-off.
Result<domain::inbox::InboxTask> create_work_pack_inbox_handoff(
    std::string_view tenant_id, std::string_view user_id,
    const domain::company::WorkPackInstance& instance, const WorkPackInboxHandoff& handoff);

// Marks the instance "blocked" (or "waiting_approval") with the blockers as its review and asks
// for them in the Inbox. Never fails: each write is logged when it does.
void record_work_pack_readiness_block(std::string_view tenant_id, std::string_view user_id,
                                      const domain::company::WorkPackInstance& instance,
                                      const WorkPackReadinessReport& report);

}  // namespace nuvra::commands::opc_templates
