// A link of an operations document entry to a workflow, role, company, goal or template
// draft, set by hand or inferred, in its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

enum class OperationsLinkTargetKind { kWorkflow, kRole, kCompany, kGoal, kTemplateDraft };
NUVRA_STRING_ENUM(OperationsLinkTargetKind, "OperationsLinkTargetKind",
                  value(OperationsLinkTargetKind::kWorkflow, "workflow"),
                  value(OperationsLinkTargetKind::kRole, "role"),
                  value(OperationsLinkTargetKind::kCompany, "company"),
                  value(OperationsLinkTargetKind::kGoal, "goal"),
                  value(OperationsLinkTargetKind::kTemplateDraft, "template_draft"))

enum class OperationsLinkSource { kManual, kInferred };
NUVRA_STRING_ENUM(OperationsLinkSource, "OperationsLinkSource",
                  value(OperationsLinkSource::kManual, "manual"),
                  value(OperationsLinkSource::kInferred, "inferred"))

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
