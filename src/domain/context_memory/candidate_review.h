// The user's decision on a memory candidate: confirm it as a durable memory in a chosen scope,
// merge it into an existing memory, retarget it, ignore it, or forget a memory. Observed
// connection memory becomes durable only while its grant is active.
#pragma once

#include <string_view>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"

namespace nuvra::domain::context_memory {

Result<MemoryCandidateReviewResult> review_memory_candidate(
    const ContextMemoryStore& store, const NuvraMemoryCandidateReviewInput& input);
Result<NuvraContextMemoryRecord> set_candidate_status(const ContextMemoryStore& store,
                                                      const NuvraContextMemoryRecord& candidate,
                                                      std::string_view status);
std::string target_namespace_for_scope(std::string_view scope,
                                       const NuvraContextMemoryRecord& candidate);

}  // namespace nuvra::domain::context_memory
