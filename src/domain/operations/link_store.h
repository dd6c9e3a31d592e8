// The document bindings of the operations area: explicit links from a document, by its path,
// to a workflow, company role, company, goal or template draft, kept in
// <data>/state/operations/document-bindings.json. Every operation reads the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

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

struct OperationsDocumentBinding {
  std::string id;
  std::string document_path;
  OperationsLinkTargetKind target_kind = OperationsLinkTargetKind::kWorkflow;
  std::string target_id;
  std::string target_label;
  OperationsLinkSource source = OperationsLinkSource::kManual;
  std::int32_t priority = 100;
  std::string created_at;
  friend bool operator==(const OperationsDocumentBinding&,
                         const OperationsDocumentBinding&) = default;
};
NUVRA_RECORD(OperationsDocumentBinding, "OperationsDocumentBinding", field("id", &T::id),
             field("documentPath", &T::document_path), field("targetKind", &T::target_kind),
             field("targetId", &T::target_id), field("targetLabel", &T::target_label),
             field("source", &T::source), field("priority", &T::priority),
             field("createdAt", &T::created_at))

// <data>/state/operations/document-bindings.json; creates nothing.
std::filesystem::path bindings_path();
// Every binding in file order; a missing file is an empty list. The older unversioned layout
// (a bare {"bindings": [...]}) is read with a warning and upgraded by the next save.
Result<std::vector<OperationsDocumentBinding>> load_bindings();
// Replaces the file with the versioned layout holding `bindings`.
Status save_bindings(const std::vector<OperationsDocumentBinding>& bindings);

}  // namespace nuvra::domain::operations
