// The document bindings of the operations area: explicit links from a document, by its path,
// to a workflow, company role, company, goal or template draft, kept in
// <data>/state/operations/document-bindings.json. Every operation reads the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// (a bare {"bindings": [...]}) is read with a warning and upgraded by the next save. The load
// and save are also named load_bindings and save_bindings.
Result<std::vector<OperationsDocumentBinding>> load_document_bindings();
// Replaces the file with the versioned layout holding `bindings` (beside and renamed in).
Status save_document_bindings(const std::vector<OperationsDocumentBinding>& bindings);

struct CreateOperationsDocumentBindingInput {
  std::string document_path;
  OperationsLinkTargetKind target_kind = OperationsLinkTargetKind::kWorkflow;
  std::string target_id;
  std::string target_label;
  std::optional<OperationsLinkSource> source;
  std::optional<std::int32_t> priority;
};
NUVRA_RECORD(CreateOperationsDocumentBindingInput, "CreateOperationsDocumentBindingInput",
             field("documentPath", &T::document_path), field("targetKind", &T::target_kind),
             field("targetId", &T::target_id), field("targetLabel", &T::target_label),
             field("source", &T::source), field("priority", &T::priority))

struct UpdateOperationsDocumentBindingInput {
  std::string binding_id;
  OperationsLinkSource source = OperationsLinkSource::kManual;
  std::int32_t priority = 0;
};
NUVRA_RECORD(UpdateOperationsDocumentBindingInput, "UpdateOperationsDocumentBindingInput",
             field("bindingId", &T::binding_id), field("source", &T::source),
             field("priority", &T::priority))

// One load, change and save of the whole file under the bindings' cross-process lock, so the
// desktop, `nuvra` and `tavrel` never lose each other's links. `change` edits the list and
// answers whether it must be saved; its failure saves nothing.
Status change_bindings(
    const std::function<Result<bool>(std::vector<OperationsDocumentBinding>&)>& change);

// Bindings of `document_path` (exact bytes) or of every document: higher priority first, then
// the later `createdAt` text, then file order.
Result<std::vector<OperationsDocumentBinding>> list_bindings(
    const std::optional<std::string>& document_path);

// Adds the binding to `bindings` unless one of the same document, kind and target id is
// there; answers the binding that now stands for the link and whether it is new. The id is
// "bind_" and the clock's milliseconds, moved on past any id the list already holds.
std::pair<OperationsDocumentBinding, bool> add_binding(
    std::vector<OperationsDocumentBinding>& bindings,
    const CreateOperationsDocumentBindingInput& input);
// Sets source and priority of the first binding with the id, or "未找到要更新的绑定".
Result<OperationsDocumentBinding> set_binding_weight(
    std::vector<OperationsDocumentBinding>& bindings,
    const UpdateOperationsDocumentBindingInput& input);

// The same, each one locked load, change and save.
Result<OperationsDocumentBinding> create_binding(const CreateOperationsDocumentBindingInput& input);
Result<OperationsDocumentBinding> update_binding(const UpdateOperationsDocumentBindingInput& input);
// Removes every binding with the id; the file is written only when one was removed.
Result<bool> remove_binding(std::string_view binding_id);

}  // namespace nuvra::domain::operations
