// The retrieval projection: the few memories that go into one turn, gathered from the active
// and fallback namespaces, ranked, selected plainly or in layers, each with why it was chosen,
// how fresh it is and whether it conflicts with another memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory {

// Resolves the namespaces, reads (a local user's store after the legacy adoption), builds the
// projection and marks the entries used when the input asks for it.
Result<MemoryRetrievalProjection> retrieve_memory_projection(
    const ContextMemoryStore& store, bool local, const NuvraMemoryRetrievalProjectionInput& input);
// The namespaces of the input as the handle's user has them ("user:local" is its scope).
Result<NuvraMemoryRetrievalProjectionInput> resolve_projection_namespaces(
    const ContextMemoryStore& store, const NuvraMemoryRetrievalProjectionInput& input);
// The records a retrieval reads: a local user's store after the legacy adoption, else the
// records the handle's user may use.
Result<std::vector<NuvraContextMemoryRecord>> read_retrievable_memory(
    const ContextMemoryStore& store, bool local);
// Over records the handle's user may use.
Result<MemoryRetrievalProjection> build_memory_projection(
    const std::vector<NuvraContextMemoryRecord>& records,
    const NuvraMemoryRetrievalProjectionInput& input);

std::optional<std::string> personal_recall_reason(const NuvraContextMemoryRecord& record,
                                                  const std::optional<std::string>& query);
int memory_text_match_level(const NuvraContextMemoryRecord& record,
                            const std::optional<std::string>& query);
std::string memory_selection_reason(const NuvraContextMemoryRecord& record,
                                    const std::optional<std::string>& query,
                                    const std::optional<std::string>& active_namespace);
// Standing order of a record when preferences are assembled for a model's input, lowest first:
// 0 a user preference in a "user:" scope, 3 a reading of the user (any scope), 1 any other record
// in a "user:" scope, 2 the rest. The recall layers are the same ranks.
int memory_standing_rank(const NuvraContextMemoryRecord& record);
int memory_recall_layer(const NuvraContextMemoryRecord& record);
// The text's tokens, sorted and without duplicates; no token is dropped.
std::vector<std::string> memory_tokens(std::string_view text);
// How many of the query's tokens occur among those of the record's title, summary and keywords;
// 0 for an absent or blank query.
std::size_t memory_relevance(const NuvraContextMemoryRecord& record,
                             const std::optional<std::string>& query);
std::size_t memory_recall_relevance(const NuvraContextMemoryRecord& record,
                                    const std::optional<std::string>& query);
// The greater of the two texts in byte order, the update time when they are equal or the
// other is absent.
const std::string& later_timestamp_text(const std::string& updated_at,
                                        const std::optional<std::string>& other);
// Whether a comes before b.
bool memory_recall_order(const NuvraContextMemoryRecord& a, const NuvraContextMemoryRecord& b,
                         Timestamp now, const std::optional<std::string>& query,
                         const std::optional<std::string>& active_namespace);

}  // namespace nuvra::domain::context_memory
