/*
 * Calls the sources one after another and flattens their (id, label) pairs into one list tagged by
 * kind.
 */
#include "domain/operations/document_links.h"

#include <algorithm>

namespace nuvra::domain::operations {

Result<std::vector<OperationsLinkTarget>> list_operations_link_targets(
    const OperationsLinkSources& sources) {
  std::vector<OperationsLinkTarget> out;
  const auto add = [&out](const auto& objects, OperationsLinkTargetKind kind) {
    for (const auto& [id, label] : objects) out.push_back({id, kind, label});
  };
  if (sources.workflows) {
    // Returns the workflows' error at once, before the other sources are called.
    NUVRA_TRY_LET(auto workflows, sources.workflows());
    add(workflows, OperationsLinkTargetKind::kWorkflow);
  }
  // Pointers avoid copying the std::function objects; the array order is the output order.
  const std::pair<const LinkTargetSource*, OperationsLinkTargetKind> others[] = {
      {&sources.companies, OperationsLinkTargetKind::kCompany},
      {&sources.roles, OperationsLinkTargetKind::kRole},
      {&sources.goals, OperationsLinkTargetKind::kGoal},
      {&sources.template_drafts, OperationsLinkTargetKind::kTemplateDraft},
  };
  for (const auto& [source, kind] : others) {
    if (!*source) continue;
    // An error makes the Result false, so that kind adds nothing and the loop goes on.
    if (auto objects = (*source)()) add(*objects, kind);
  }
  return out;
}

}  // namespace nuvra::domain::operations
