// The writes of single records: put (create or replace, then prune), delete, use marking, and
// the memory candidate proposal that inferred memory goes through instead of a durable put.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/context_memory/memory_inputs.h"
#include "domain/context_memory/memory_records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory {

// Refuses "user_reading" ("a reading of the user is recorded through note_reading").
Result<NuvraContextMemoryRecord> put_memory_record(const ContextMemoryStore& store,
                                                   const NuvraContextMemoryPutInput& input);
// `internal`: a write of the memory subsystem itself (readings, conflict resolution), which
// the user-namespace guard lets through.
Result<NuvraContextMemoryRecord> store_memory_record(const ContextMemoryStore& store,
                                                     const NuvraContextMemoryPutInput& input,
                                                     bool internal);
// Whether a record was removed.
Result<bool> delete_memory_record(const ContextMemoryStore& store, std::string_view id);
Status mark_memory_records_used(const ContextMemoryStore& store,
                                const std::vector<std::string>& ids);
// Each record stamped with its own use time.
Status mark_memory_records_used_at(const ContextMemoryStore& store,
                                   const std::map<std::string, Timestamp>& uses);
// Marks the entries used when the request asked for it; a failure is only logged.
void note_memory_use(const ContextMemoryStore& store, bool mark_used,
                     const std::vector<std::string>& entry_ids);

struct MemoryCandidateProposal {
  std::string primary_namespace;
  std::vector<std::string> namespaces;
  std::string target_scope;
  std::string target_record_kind;
  std::string title;
  std::string summary;
  std::vector<std::string> keywords;
  std::string proposal_origin;
  NuvraContextMemorySourceRefs source_refs;
};

struct MemoryCandidateProposalResult {
  NuvraContextMemoryRecord candidate;
  std::string suggested_action;  // "create", "replace", "conflict", "merge"
  std::string merge_reason;      // "no_match", "exact_title", "conflicting_summary", ...
  std::optional<std::string> target_record_id;
};

// "organization", "run", "user", "role", "session", "workflow" or "project".
std::string namespace_target_scope(std::string_view ns);

Result<MemoryCandidateProposalResult> propose_memory_candidate(
    const ContextMemoryStore& store, const MemoryCandidateProposal& proposal);

// The unreviewed user-namespace put of a caller outside the memory (a model, a workflow
// step): a proposal with target scope "user", origin "model_inferred".
bool put_needs_review(const ContextMemoryStore& store, const NuvraContextMemoryPutInput& input);
MemoryCandidateProposal proposal_from_put(const NuvraContextMemoryPutInput& input);

}  // namespace nuvra::domain::context_memory
