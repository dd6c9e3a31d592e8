// The HTTP side of outside vector stores (Qdrant, Pinecone, Weaviate, Chroma and PostgREST in
// front of PGVector or Supabase): chunks written during a refresh and queries answered from the
// store. Neither ever fails its caller: each problem is a status with its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_records.h"
#include "domain/knowledge/vector_store_settings.h"
#include "utils/error.h"

namespace nuvra::domain::knowledge {

struct VectorUpsertOutcome {
  std::string status;
  std::vector<std::string> diagnostics;
  boost::json::value status_document;
  std::uint64_t upserted_count = 0;
  std::uint64_t failed_count = 0;
};

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode_path_segment(std::string_view text);
// The object that describes a configuration, with the members of `extra` (an object) added.
boost::json::value vector_adapter_diagnostics(const VectorStoreSettings& settings,
                                              const boost::json::value& extra);
bool is_external_vector_adapter(std::string_view adapter_id);

VectorUpsertOutcome upsert_external_vectors(const VectorStoreSettings& settings,
                                            const std::vector<KnowledgeChunkWriteRecord>& chunks);

// Fails only when no HTTP client can be made.
Result<KnowledgeTestQueryResult> query_external_vector_store(const VectorStoreSettings& settings,
                                                             std::string_view query,
                                                             std::optional<std::uint64_t> top_k);

}  // namespace nuvra::domain::knowledge
