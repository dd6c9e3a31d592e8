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

struct KnowledgeRetrievalPlan {
  std::string ranking_mode = "hybrid";  // "hybrid", "lexical" or "vector"
  std::vector<std::string> query_variants;
  std::optional<std::string> rerank_mode;
};
KnowledgeRetrievalPlan knowledge_retrieval_plan(std::string_view question,
                                                const boost::json::value* policy);

// Tokens in order without short tokens (fewer than two characters and no ASCII digit) and
// without repeats.
std::vector<std::string> distinct_significant_tokens(const std::vector<std::string>& tokens);
double lightweight_rerank_bonus(const std::vector<std::string>& variants,
                                std::string_view lower_title, std::string_view lower_text);

// What the scorer reads of a chunk.
struct RankableChunk {
  std::string source_id;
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

double chunk_vector_similarity(const RankableChunk& chunk, const KnowledgeQueryVectors& query);

struct RankedKnowledgeChunk {
  std::string matched_query;
  double score = 0;
  double lexical_score = 0;
  double vector_score = 0;
  double rerank_score = 0;
  const RankableChunk* chunk = nullptr;
};
std::optional<RankedKnowledgeChunk> score_knowledge_chunk(std::string_view question,
                                                          const KnowledgeRetrievalPlan& plan,
                                                          const KnowledgeQueryVectors& query,
                                                          const RankableChunk& chunk);
std::optional<std::string> embedding_mismatch_notice(const std::vector<RankableChunk>& chunks,
                                                     std::string_view query_provider,
                                                     std::string_view query_model);

// Scores every chunk, drops those that score nothing, orders by score (then title bytes, then
// chunk index) and keeps at most `top_k` (clamped to 1..12).
std::vector<RankedKnowledgeChunk> rank_knowledge_chunks(std::string_view question,
                                                        const KnowledgeRetrievalPlan& plan,
                                                        const KnowledgeQueryVectors& query,
                                                        const std::vector<RankableChunk>& chunks,
                                                        std::uint64_t top_k);
KnowledgeCitation ranked_chunk_citation(const RankedKnowledgeChunk& ranked,
                                        const KnowledgeRetrievalPlan& plan,
                                        const KnowledgeQueryVectors& query);

}  // namespace nuvra::domain::knowledge
