/*
 * Carries out the user's changes to document bindings: each public action first asks the read-only
 * guard, under its own action name, and then hands the change to the link store. The two bulk
 * actions edit the binding list inside one change_bindings call and collect payload items as they
 * go. Only when that call has ended without an error do they append a single audit event, whose id
 * goes back to the caller with the count. A failure of that append is returned although the
 * bindings have already been changed.
 */
#include "domain/operations/binding_actions.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace bj = boost::json;

// An absent priority becomes a JSON null, so the payload keeps its "priority" key and shows that
// the caller left the value open.
bj::value optional_priority(const std::optional<std::int32_t>& priority) {
  return priority ? bj::value(*priority) : bj::value(nullptr);
}

// Capitalised words for the detail text only; the payload takes its words from to_json_value, so
// one event holds "source=Inferred" in the detail and "inferred" in the payload.
std::string_view source_word(OperationsLinkSource source) {
  return source == OperationsLinkSource::kManual ? "Manual" : "Inferred";
}

// Keys of the payload objects go in the byte order of their names.
Result<OperationsBulkActionResult> append_bulk_event(std::string_view id_prefix,
                                                     std::string_view action, std::string summary,
                                                     std::string detail, bj::object payload,
                                                     std::uint64_t count) {
  // One reading of the clock serves both the id and the time of the event, so the two cannot name
  // different moments.
  const Timestamp at = now();
  OperationsAuditEvent event;
  event.id = next_operations_audit_id(id_prefix, epoch_millis(at));
  event.source = OperationsAuditSource::kOperations;
  event.level = OperationsAuditLevel::kInfo;
  event.action = std::string(action);
  event.summary = std::move(summary);
  event.detail = std::move(detail);
  event.payload_json = std::move(payload);
  event.occurred_at = format_rfc3339(at);
  NUVRA_TRY(append_operations_audit_event(event));
  return OperationsBulkActionResult{count, event.id};
}

}  // namespace

// The guard stands before the store call, so a refused action neither reads nor writes the
// bindings; the name passed to it appears in the refusal text.
Result<OperationsDocumentBinding> link_document(const CreateOperationsDocumentBindingInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("operations.link_document"));
  return create_binding(input);
}

Result<bool> unlink_document(std::string_view binding_id) {
  NUVRA_TRY(storage::guard_read_only_write("operations.unlink_document"));
  return remove_binding(binding_id);
}

Result<OperationsDocumentBinding> update_document_binding(
    const UpdateOperationsDocumentBindingInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("operations.update_document_binding"));
  return update_binding(input);
}

Result<OperationsBulkActionResult> bulk_promote_inferred_links(
    const BulkPromoteOperationsInferredLinksInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("operations.bulk_promote_inferred_links"));
  bj::array items;
  std::string labels;
  NUVRA_TRY(change_bindings([&](std::vector<OperationsDocumentBinding>& bindings) -> Result<bool> {
    bool added_any = false;
    for (const PromoteOperationsInferredLinkInput& item : input.items) {
      CreateOperationsDocumentBindingInput create{item.document_path,
                                                  item.target_kind,
                                                  item.target_id,
                                                  item.target_label,
                                                  OperationsLinkSource::kManual,
                                                  item.priority};
      // |= evaluates its right side for each item, where a short-circuiting || would stop adding
      // after the first new link. The second member is false when the link is already in the list.
      added_any |= add_binding(bindings, create).second;
      // items is still empty for the first label, so the separator goes only between labels, as in
      // "Flow A, Writer"; the push into items has to stay after this test.
      if (!items.empty()) labels += ", ";
      labels += item.target_label;
      items.push_back(bj::object{{"documentPath", item.document_path},
                                 {"priority", optional_priority(item.priority)},
                                 {"targetId", item.target_id},
                                 {"targetKind", to_json_value(item.target_kind)},
                                 {"targetLabel", item.target_label}});
    }
    return added_any;
  }));
  // Counts the inputs and not the new bindings: two items of which one exists already still give
  // 2.
  const std::uint64_t count = input.items.size();
  bj::object payload{{"affectedCount", count},
                     {"items", std::move(items)},
                     {"kind", "bulk_promote_inferred_links"}};
  return append_bulk_event("operations-bulk-promote-", "operations.bulk_promote_inferred_links",
                           fmt::format("Promoted {} inferred links to explicit bindings", count),
                           std::move(labels), std::move(payload), count);
}

Result<OperationsBulkActionResult> bulk_update_document_bindings(
    const BulkUpdateOperationsDocumentBindingsInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("operations.bulk_update_document_bindings"));
  bj::array items;
  // The first failing id ends the action, and the ids before it stay updated.
  std::optional<Error> failed;
  // A failing id is kept in failed and not returned as the lambda's own error, so that
  // change_bindings still saves the ids updated before it.
  NUVRA_TRY(change_bindings([&](std::vector<OperationsDocumentBinding>& bindings) -> Result<bool> {
    // Payload items show each binding as it stood before the action, even for a repeated id.
    const std::vector<OperationsDocumentBinding> before = bindings;
    std::size_t updated = 0;
    for (const std::string& id : input.binding_ids) {
      if (auto set = set_binding_weight(bindings, {id, input.source, input.priority}); !set) {
        failed = set.error();
        // If the very first id fails, nothing was changed, and false leaves the file untouched.
        return updated > 0;
      }
      ++updated;
      // Looks the id up in the copy, which set_binding_weight does not touch: an id given twice
      // whose priority goes from 50 to 5 is recorded as 50 to 5 both times.
      for (const OperationsDocumentBinding& b : before) {
        if (b.id != id) continue;
        items.push_back(bj::object{{"bindingId", id},
                                   {"documentPath", b.document_path},
                                   {"nextPriority", input.priority},
                                   {"nextSource", to_json_value(input.source)},
                                   {"previousPriority", b.priority},
                                   {"previousSource", to_json_value(b.source)},
                                   {"targetId", b.target_id},
                                   {"targetKind", to_json_value(b.target_kind)},
                                   {"targetLabel", b.target_label}});
        break;
      }
    }
    return true;
  }));
  // Tested only after the save and before the event is built, so a stopped update leaves no audit
  // event.
  if (failed) return fail(std::move(*failed));
  const std::uint64_t count = input.binding_ids.size();
  bj::array binding_ids;
  for (const std::string& id : input.binding_ids) binding_ids.push_back(bj::value(bj::string(id)));
  bj::object payload{
      {"affectedCount", count},           {"bindingIds", std::move(binding_ids)},
      {"items", std::move(items)},        {"kind", "bulk_update_document_bindings"},
      {"targetPriority", input.priority}, {"targetSource", to_json_value(input.source)}};
  return append_bulk_event(
      "operations-bulk-update-", "operations.bulk_update_document_bindings",
      fmt::format("Bulk updated {} explicit bindings", count),
      fmt::format("source={} priority={} binding_ids={}", source_word(input.source), input.priority,
                  fmt::join(input.binding_ids, ",")),
      std::move(payload), count);
}

}  // namespace nuvra::domain::operations
