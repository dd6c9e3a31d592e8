// Workflow memory admission over the retrieval projection.
#include "domain/context_memory/services/workflow_memory.h"

#include <algorithm>
#include <string>

#include "domain/context_memory/memory_inputs.h"
#include "domain/context_memory/recall/projection.h"

namespace nuvra::domain::context_memory {
namespace {

// Admits stored memory to a workflow run in two steps: read the records a user may use once, then
// select from them for a query. The read result keeps the store handle beside the records, because
// selection needs the handle to resolve namespaces. Selection runs the retrieval projection and
// reports each chosen entry by id, kind, scope, reason and counts, without its text. Records that
// did not come from the reading step are refused.
std::vector<std::string> source_ref_kinds(const NuvraContextMemorySourceRefs& refs) {
  // The result follows the order of this table: a record with a run id and a source URL gives
  // "run", then "source_url". A reference field without a row here would not be reported.
  const std::pair<bool, const char*> kinds[] = {
      {refs.run_id.has_value(), "run"},
      {refs.workflow_id.has_value(), "workflow"},
      {refs.workflow_version.has_value(), "workflow_version"},
      {refs.node_id.has_value(), "node"},
      {refs.artifact_id.has_value(), "artifact"},
      {refs.scheduled_task_id.has_value(), "scheduled_task"},
      {refs.scheduled_task_run_id.has_value(), "scheduled_task_run"},
      {refs.company_id.has_value(), "company"},
      {refs.project_id.has_value(), "project"},
      {refs.role_id.has_value(), "role"},
      {refs.connection_instance_id.has_value(), "connection_instance"},
      {refs.grant_id.has_value(), "grant"},
      {refs.source_url.has_value(), "source_url"}};
  std::vector<std::string> out;
  for (const auto& [carried, kind] : kinds) {
    if (carried) out.emplace_back(kind);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const workflow::WorkflowMemoryRecords>> read_workflow_account_memory(
    const ContextMemoryStore& store, bool local) {
  auto read = std::make_shared<WorkflowAccountMemory>();
  read->store = store;
  NUVRA_TRY_ASSIGN(read->records, read_retrievable_memory(store, local));
  // The caller gets only the base type, read-only and shared; the handle and the records stay
  // hidden until selection casts back.
  return std::shared_ptr<const workflow::WorkflowMemoryRecords>(std::move(read));
}

Result<workflow::WorkflowMemorySelection> select_workflow_context_memory(
    const workflow::WorkflowMemoryQuery& query, const workflow::WorkflowMemoryRecords& records) {
  // The cast yields null for any other kind of records, which turns a wrong argument into an error
  // instead of a bad access.
  const auto* memory = dynamic_cast<const WorkflowAccountMemory*>(&records);
  if (memory == nullptr) return fail("context memory records were not read for this account");
  NuvraMemoryRetrievalProjectionInput input;
  input.active_namespace = query.primary_scope;
  input.fallback_namespaces = query.additional_scopes;
  input.record_kinds = query.kinds;
  // Must come before the projection, which matches on namespaces: a scope such as "user:local" has
  // to be turned into the handle's own user first.
  NUVRA_TRY_ASSIGN(input, resolve_projection_namespaces(memory->store, input));
  NUVRA_TRY_LET(MemoryRetrievalProjection projection,
                build_memory_projection(memory->records, input));
  workflow::WorkflowMemorySelection out;
  out.omitted_count = projection.omitted_count;
  for (const MemoryRetrievalEntry& e : projection.entries) {
    workflow::WorkflowMemoryEntry entry;
    entry.id = e.id;
    entry.kind = e.record_kind;
    // The scope is taken from the record with the same id in the list the projection was built
    // from. If none matches, the entry's scope is left as it was created.
    auto stored = std::find_if(memory->records.begin(), memory->records.end(),
                               [&](const NuvraContextMemoryRecord& r) { return r.id == e.id; });
    if (stored != memory->records.end()) entry.scope = stored->primary_namespace;
    entry.selection_reason = e.selection_reason;
    entry.freshness = e.freshness;
    entry.source_ref_kinds = source_ref_kinds(e.source_refs);
    // The projection only tells whether there is a conflict, so this count is 0 or 1, however many
    // records disagree.
    entry.conflict_count = e.conflict ? 1 : 0;
    entry.text_redactions = e.redaction_report.text_redactions;
    entry.blocked_sensitive_count = e.redaction_report.blocked_secret_hits;
    out.used.push_back(std::move(entry));
  }
  return out;
}

}  // namespace nuvra::domain::context_memory
