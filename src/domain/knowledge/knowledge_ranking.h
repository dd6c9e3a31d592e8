// Ranking of local chunks against a question: the local hash embedding, the retrieval plan,
// the lexical, vector and rerank scores of one chunk, the embedding mismatch notice, and the
// citation a ranked chunk becomes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/vector_store_settings.h"

namespace nuvra::domain::knowledge {

inline constexpr std::string_view kLocalEmbeddingProvider = "nuvra_local";
inline constexpr std::string_view kLocalEmbeddingModel = "nuvra-local-hash-v1";

// 128 components: FNV-1a of each distinct significant token picks a component and a sign;
// normalised to unit length unless it is all but zero.
std::vector<float> local_hash_embedding(std::string_view text);

// How ranking follows a retrieval policy: the scoring mode, the queries scored (sorted, unique,
// the question among them) and the optional rerank mode.
struct RetrievalPlan {
  std::string mode = "hybrid";  // "hybrid", "lexical" or "vector"
  std::vector<std::string> queries;
  std::optional<std::string> rerank_mode;
};
// The policy counts only when it is an object; mistyped members take their defaults. Also
// named knowledge_retrieval_plan.
RetrievalPlan build_retrieval_plan(std::string_view query, const boost::json::value* policy);
// Trimmed, leading '#' removed, empty ones dropped; byte order, one copy each.
std::vector<std::string> sorted_unique_terms(const std::vector<std::string>& texts);

// Tokens in order without short tokens (fewer than two characters and no ASCII digit) and
// without repeats. Also named distinct_significant_tokens.
std::vector<std::string> distinct_tokens(const std::vector<std::string>& tokens);
// Title and text come ASCII-lower-cased. Also named lightweight_rerank_bonus.
double lightweight_rerank_score(const std::vector<std::string>& queries,
                                std::string_view lower_title, std::string_view lower_text);

// What the scorer reads of a chunk.
struct KnowledgeChunk {
  std::string source_id;
  std::string source_kind;
  std::string title;
  std::optional<std::string> uri;
  std::string text;
  std::vector<std::string> tokens;
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  std::vector<float> vector;
  std::uint64_t chunk_index = 0;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  boost::json::value provenance;
};

struct KnowledgeQueryVectors {
  std::vector<float> provider_vector;  // may be empty
  std::string provider = std::string(kLocalEmbeddingProvider);
  std::string model = std::string(kLocalEmbeddingModel);
  std::vector<float> local;  // local_hash_embedding of the question
};

double chunk_vector_similarity(const KnowledgeChunk& chunk, const KnowledgeQueryVectors& query);

struct RankedChunk {
  std::string matched_query;
  double score = 0;
  double lexical_score = 0;
  double vector_score = 0;
  double rerank_score = 0;
  const KnowledgeChunk* chunk = nullptr;
};
std::optional<RankedChunk> score_knowledge_chunk(std::string_view question,
                                                 const RetrievalPlan& plan,
                                                 const KnowledgeQueryVectors& query,
                                                 const KnowledgeChunk& chunk);
// The notice for the first chunk embedded by another provider or model than the query (local
// chunks never count). Also named embedding_mismatch_notice.
std::optional<std::string> embedding_mismatch_warning(const std::vector<KnowledgeChunk>& chunks,
                                                      std::string_view query_provider,
                                                      std::string_view query_model);

// Scores every chunk, drops those that score nothing, orders by score (then title bytes, then
// chunk index) and keeps at most `top_k` (clamped to 1..12).
std::vector<RankedChunk> rank_knowledge_chunks(std::string_view question, const RetrievalPlan& plan,
                                               const KnowledgeQueryVectors& query,
                                               const std::vector<KnowledgeChunk>& chunks,
                                               std::uint64_t top_k);
KnowledgeCitation ranked_chunk_citation(const RankedChunk& ranked, const RetrievalPlan& plan,
                                        const KnowledgeQueryVectors& query);

}  // namespace nuvra::domain::knowledge
