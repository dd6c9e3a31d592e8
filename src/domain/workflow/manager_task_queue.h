// The company manager's one work queue: open Inbox tasks, pending approvals, roles whose
// scheduler needs attention, a blocked setup rollout, governance gate warnings and failed runs.
// Assembled from the stored records on every request; nothing is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/autonomy.h"
#include "domain/company/deliverables.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct ManagerTask {
  std::string id;
  std::string queue;  // "inbox", "approvals", "reviews" or "risks"
  std::string kind;
  std::string company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> role_title;
  std::string title;
  std::string summary;
  std::optional<std::string> meta;
  std::string status;
  std::string occurred_at;
  boost::json::value details_json;
  std::vector<company::DeliverableSourceRef> source_refs;
  company::QueueAction primary_action;
  std::optional<company::QueueAction> secondary_action;
  std::optional<std::string> trigger_event;
};
NUVRA_RECORD(ManagerTask, "ManagerTask", field("id", &T::id), field("queue", &T::queue),
             field("kind", &T::kind), field("companyId", &T::company_id),
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("roleTitle", &T::role_title), field("title", &T::title),
             field("summary", &T::summary), field("meta", &T::meta), field("status", &T::status),
             field("occurredAt", &T::occurred_at), field("detailsJson", &T::details_json),
             field("sourceRefs", &T::source_refs), field("primaryAction", &T::primary_action),
             field("secondaryAction", &T::secondary_action),
             field("triggerEvent", &T::trigger_event))

// By queue ("inbox" first), then newest first. A blank project id counts as none.
Result<std::vector<ManagerTask>> list_manager_tasks(std::string_view company_id,
                                                    const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::workflow
