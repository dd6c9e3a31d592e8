// The user's actions on document bindings: link, unlink, change, and the two bulk actions,
// each behind the read-only guard under its own action name. Callers hold the
// OperationsState lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/operations/link_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

struct PromoteOperationsInferredLinkInput {
  std::string document_path;
  OperationsLinkTargetKind target_kind = OperationsLinkTargetKind::kWorkflow;
  std::string target_id;
  std::string target_label;
  std::optional<std::int32_t> priority;
};
NUVRA_RECORD(PromoteOperationsInferredLinkInput, "PromoteOperationsInferredLinkInput",
             field("documentPath", &T::document_path), field("targetKind", &T::target_kind),
             field("targetId", &T::target_id), field("targetLabel", &T::target_label),
             field("priority", &T::priority))

struct BulkPromoteOperationsInferredLinksInput {
  std::vector<PromoteOperationsInferredLinkInput> items;
};
NUVRA_RECORD(BulkPromoteOperationsInferredLinksInput, "BulkPromoteOperationsInferredLinksInput",
             field("items", &T::items))

struct BulkUpdateOperationsDocumentBindingsInput {
  std::vector<std::string> binding_ids;
  OperationsLinkSource source = OperationsLinkSource::kManual;
  std::int32_t priority = 0;
};
NUVRA_RECORD(BulkUpdateOperationsDocumentBindingsInput,
             "BulkUpdateOperationsDocumentBindingsInput", field("bindingIds", &T::binding_ids),
             field("source", &T::source), field("priority", &T::priority))

struct OperationsBulkActionResult {
  std::uint64_t affected_count = 0;
  std::string audit_event_id;
  friend bool operator==(const OperationsBulkActionResult&,
                         const OperationsBulkActionResult&) = default;
};
NUVRA_RECORD(OperationsBulkActionResult, "OperationsBulkActionResult",
             field("affectedCount", &T::affected_count),
             field("auditEventId", &T::audit_event_id))

Result<OperationsDocumentBinding> link_document(const CreateOperationsDocumentBindingInput& input);
Result<bool> unlink_document(std::string_view binding_id);
Result<OperationsDocumentBinding> update_document_binding(
    const UpdateOperationsDocumentBindingInput& input);

// Both bulk actions change the bindings file in one locked load, change and save: every item
// applies or none does, and the audit event is appended once all of them have.
Result<OperationsBulkActionResult> bulk_promote_inferred_links(
    const BulkPromoteOperationsInferredLinksInput& input);
Result<OperationsBulkActionResult> bulk_update_document_bindings(
    const BulkUpdateOperationsDocumentBindingsInput& input);

}  // namespace nuvra::domain::operations
