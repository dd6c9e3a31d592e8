// What an operations document can be linked to.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/operations/link_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

struct OperationsLinkTarget {
  std::string id;
  OperationsLinkTargetKind kind = OperationsLinkTargetKind::kWorkflow;
  std::string label;
  friend bool operator==(const OperationsLinkTarget&, const OperationsLinkTarget&) = default;
};
NUVRA_RECORD(OperationsLinkTarget, "OperationsLinkTarget", field("id", &T::id),
             field("kind", &T::kind), field("label", &T::label))

// One source of targets: its objects as (id, name or title), in the source's own order.
using LinkTargetSource = std::function<Result<std::vector<std::pair<std::string, std::string>>>()>;

// The sources in list order. An empty function contributes nothing.
struct OperationsLinkSources {
  LinkTargetSource workflows;
  LinkTargetSource companies;
  LinkTargetSource roles;
  LinkTargetSource goals;
  LinkTargetSource template_drafts;
};

// Workflows, companies, roles, goals, template drafts. Only the workflows' failure is
// reported; another source that fails is left out of the list.
Result<std::vector<OperationsLinkTarget>> list_operations_link_targets(
    const OperationsLinkSources& sources);

}  // namespace nuvra::domain::operations
