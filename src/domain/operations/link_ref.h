// A link of an operations document to a workflow, role, company, goal or template draft, set
// by hand (an explicit binding) or inferred from the document's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/operations/link_store.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

struct OperationsLinkRef {
  std::optional<std::string> binding_id;
  OperationsLinkTargetKind kind = OperationsLinkTargetKind::kWorkflow;
  std::string id;
  std::string label;
  OperationsLinkSource source = OperationsLinkSource::kManual;
  std::int32_t priority = 0;
  friend bool operator==(const OperationsLinkRef&, const OperationsLinkRef&) = default;
};
NUVRA_RECORD(OperationsLinkRef, "OperationsLinkRef", field("bindingId", &T::binding_id),
             field("kind", &T::kind), field("id", &T::id), field("label", &T::label),
             field("source", &T::source), field("priority", &T::priority))

}  // namespace nuvra::domain::operations
