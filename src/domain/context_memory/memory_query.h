// Reading memory back: the paged query with its match rules, and the conflicts between
// records on the same matter with their resolution (keep one, merge, or declare both right).
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory {

Result<ContextMemoryQueryResult> query_context_memory(const ContextMemoryStore& store,
                                                      const NuvraContextMemoryQuery& query);
// The query from its filtering on, over records already read and namespaces already resolved.
ContextMemoryQueryResult query_memory_records(const std::vector<NuvraContextMemoryRecord>& records,
                                              const std::vector<std::string>& namespaces,
                                              const NuvraContextMemoryQuery& query);

bool memory_namespace_match(const NuvraContextMemoryRecord& record,
                            const std::vector<std::string>& namespaces);
bool memory_kind_match(const NuvraContextMemoryRecord& record,
                       const std::vector<std::string>& kinds);
bool record_is_retrievable(const NuvraContextMemoryRecord& record);

bool records_conflict(const NuvraContextMemoryRecord& a, const NuvraContextMemoryRecord& b);
Result<std::vector<MemoryConflictPair>> list_memory_conflicts(
    const ContextMemoryStore& store, const std::vector<std::string>& namespaces);
Result<MemoryConflictResolution> resolve_memory_conflict(
    const ContextMemoryStore& store, const NuvraMemoryConflictResolveInput& input);
void add_distinct_from(boost::json::value& metadata, std::string_view id);

}  // namespace nuvra::domain::context_memory
