// A link of an operations document entry to a workflow, role, company, goal or template
// draft, set by hand or inferred, in its JSON form.
#pragma once

#include <string>
#include <string_view>

#include "domain/operations/link_ref.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

// The record and its two kinds are the operations area's.
using operations::OperationsLinkSource;
using operations::OperationsLinkRef;
using operations::OperationsLinkTargetKind;

inline Result<OperationsLinkRef> read_operations_link_ref(std::string_view text) {
  return from_json_text<OperationsLinkRef>(text);
}
inline std::string write_operations_link_ref(const OperationsLinkRef& link) {
  return to_json_text(link);
}

}  // namespace nuvra::domain::workflow
