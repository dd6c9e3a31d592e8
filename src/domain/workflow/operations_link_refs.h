// A link of an operations document entry to a workflow, role, company, goal or template
// draft, set by hand or inferred, in its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/operations/link_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

// The two kinds are the bindings store's.
using operations::OperationsLinkSource;
using operations::OperationsLinkTargetKind;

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

inline Result<OperationsLinkRef> read_operations_link_ref(std::string_view text) {
  return from_json_text<OperationsLinkRef>(text);
}
inline std::string write_operations_link_ref(const OperationsLinkRef& link) {
  return to_json_text(link);
}

}  // namespace nuvra::domain::workflow
