// Answering a knowledge query from a base's persisted index or from the request's own
// sources: the query request and result, and the answer engine's local path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/vector_store_settings.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::knowledge {

struct KnowledgeTestQueryInput {
  std::string query;
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> index_id;
  std::optional<std::string> backend;
  std::optional<std::vector<KnowledgeInlineSourceInput>> sources;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_query;
  std::optional<std::vector<std::string>> source_resource_refs;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> target_instance_id;
  std::optional<std::uint64_t> max_source_bytes;
  std::optional<std::uint64_t> top_k;
  std::optional<QdrantTestQueryInput> qdrant;
  std::optional<VectorStoreRuntimeConfigInput> vector_store;
  std::optional<std::string> mode;
  std::optional<bool> require_citations;
  std::optional<std::string> no_answer_policy;
  std::optional<boost::json::value> retrieval_policy_json;
  std::optional<bool> persist_test_run;
};
NUVRA_RECORD(KnowledgeTestQueryInput, "KnowledgeTestQueryInput", field("query", &T::query),
             field("knowledgeBaseId", &T::knowledge_base_id), field("indexId", &T::index_id),
             field("backend", &T::backend), field("sources", &T::sources),
             field("sourceKind", &T::source_kind), field("sourceQuery", &T::source_query),
             field("sourceResourceRefs", &T::source_resource_refs), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("targetInstanceId", &T::target_instance_id),
             field("maxSourceBytes", &T::max_source_bytes), field("topK", &T::top_k),
             field("qdrant", &T::qdrant), field("vectorStore", &T::vector_store),
             field("persistTestRun", &T::persist_test_run), field("mode", &T::mode),
             field("requireCitations", &T::require_citations),
             field("noAnswerPolicy", &T::no_answer_policy),
             field("retrievalPolicyJson", &T::retrieval_policy_json))

// Built through new_knowledge_test_query_result, which alone sets the two fixed members.
struct KnowledgeTestQueryResult {
  std::int64_t schema_version = 0;
  std::string capability_id;
  std::string status;
  std::string backend;
  std::string query;
  std::optional<std::string> answer;
  std::vector<KnowledgeCitation> citations;
  boost::json::value provenance_json;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeTestQueryResult, "KnowledgeTestQueryResult",
             field("schemaVersion", &T::schema_version), field("capabilityId", &T::capability_id),
             field("status", &T::status), field("backend", &T::backend), field("query", &T::query),
             field("answer", &T::answer), field("citations", &T::citations),
             field("provenanceJson", &T::provenance_json), field("diagnostics", &T::diagnostics))

KnowledgeTestQueryResult new_knowledge_test_query_result(std::string status, std::string backend,
                                                         std::string query,
                                                         std::optional<std::string> answer,
                                                         std::vector<KnowledgeCitation> citations,
                                                         boost::json::value provenance,
                                                         std::vector<std::string> diagnostics);

// The answer of a query without a text model: the best citation and how many there are.
std::string extractive_test_query_answer(const std::vector<KnowledgeCitation>& citations);

// The `forbidden` result when the index is scoped and the request asks for another scope.
std::optional<KnowledgeTestQueryResult> check_index_scope(const std::string& query,
                                                          const KnowledgeTestQueryInput& request,
                                                          const KnowledgeIndexRecord& index);
// The rows naming one of the (trimmed, non-empty) refs by resource id, source id or uri; all
// rows when no ref is left.
std::vector<KnowledgeIndexChunkRecord> filter_chunks_by_resource_refs(
    std::vector<KnowledgeIndexChunkRecord> rows,
    const std::optional<std::vector<std::string>>& refs);
// The in-memory answer over collected sources; never fails.
KnowledgeTestQueryResult answer_test_query_from_sources(
    const std::string& query, const KnowledgeTestQueryInput& request,
    const std::vector<LoadedKnowledgeSource>& documents, std::vector<std::string> diagnostics);

// The answer engine. Fails only when a store read fails or the base refuses the query.
Result<KnowledgeTestQueryResult> answer_knowledge_query(storage::Connection& c,
                                                        const KnowledgeTestQueryInput& input);

}  // namespace nuvra::domain::knowledge
