// The answer engine: a base held in an outside vector store is asked through the store's own
// search; otherwise a base's persisted chunks, else the request's sources, are ranked by the
// local scorer with the question embedded by the index's provider when it has one. In answer
// mode the configured text model writes the answer from the citations.
#include "domain/knowledge/knowledge_answer.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_answer_synthesis.h"
#include "domain/knowledge/knowledge_embeddings.h"
#include "domain/knowledge/knowledge_ranking.h"
#include "domain/knowledge/knowledge_store.h"
#include "domain/knowledge/knowledge_vector_stores.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

std::string lower_trim(const std::optional<std::string>& text) {
  return text ? ascii_lowercase(trim(*text)) : std::string();
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

RankableChunk rankable(const KnowledgeIndexChunkRecord& c) {
  RankableChunk r;
  r.source_id = c.source_id;
  r.title = c.title;
  r.uri = c.uri;
  r.text = c.text;
  r.tokens = tokenize_knowledge_text(c.text);
  r.embedding_provider = c.embedding_provider;
  r.embedding_model = c.embedding_model;
  if (c.embedding_vector_json.is_array()) {
    for (const bj::value& v : c.embedding_vector_json.as_array()) {
      r.vector.push_back(v.is_double()   ? static_cast<float>(v.as_double())
                         : v.is_int64()  ? static_cast<float>(v.as_int64())
                         : v.is_uint64() ? static_cast<float>(v.as_uint64())
                                         : 0.0f);
    }
  }
  r.chunk_index = static_cast<std::uint64_t>(std::max<std::int64_t>(c.chunk_index, 0));
  r.connector_id = c.connector_id;
  r.resource_id = c.resource_id;
  r.provenance = c.provenance_json;
  return r;
}

RankableChunk rankable(const PendingKnowledgeChunk& p) {
  RankableChunk r;
  r.source_id = p.source->id;
  r.title = p.source->title;
  r.uri = p.source->uri;
  r.text = p.text;
  r.tokens = p.tokens;
  r.embedding_provider = std::string(kLocalEmbeddingProvider);
  r.embedding_model = std::string(kLocalEmbeddingModel);
  r.vector = p.vector;
  r.chunk_index = p.chunk_index;
  r.connector_id = p.source->connector_id;
  r.resource_id = p.source->resource_id;
  r.provenance = p.source->provenance;
  return r;
}

void rank_into(KnowledgeTestQueryResult& out, const std::string& question, const bj::value* policy,
               const std::vector<RankableChunk>& chunks, std::uint64_t top_k,
               const KnowledgeQueryVectors& vectors) {
  const KnowledgeRetrievalPlan plan = knowledge_retrieval_plan(question, policy);
  for (const RankedKnowledgeChunk& r :
       rank_knowledge_chunks(question, plan, vectors, chunks, top_k)) {
    out.citations.push_back(ranked_chunk_citation(r, plan, vectors));
  }
  out.provenance_json = bj::object{{"backend", "nuvra_local"},
                                   {"retrievalMode", plan.ranking_mode},
                                   {"chunkCount", chunks.size()},
                                   {"citationCount", out.citations.size()}};
}

// The question's vector from the provider recorded with the index; the provider and the reason
// when it could not be had (the local vector is then kept).
std::optional<std::pair<std::string, std::string>> embed_query(const bj::value& metadata,
                                                               const std::string& question,
                                                               KnowledgeQueryVectors& vectors) {
  const auto config = knowledge_retrieval_config(&metadata);
  if (!config || config->provider == kLocalEmbeddingProvider) return std::nullopt;
  std::string reason;
  if (!config->api_key || is_blank(*config->api_key)) {
    reason = "missing embedding API key";
  } else if (auto client = make_embedding_client(); !client) {
    reason = fmt::format("创建 embedding HTTP client 失败: {}", client.error());
  } else if (auto got = request_embeddings(*client, *config, *config->api_key, {question}); !got) {
    reason = got.error().text();
  } else if (got->empty() || got->back().empty()) {
    reason = "embedding provider returned no query vector";
  } else {
    vectors.provider_vector = std::move(got->back());
    vectors.provider = config->provider;
    vectors.model = config->model;
    return std::nullopt;
  }
  return std::make_pair(config->provider, reason);
}

}  // namespace

std::string extractive_test_query_answer(const std::vector<KnowledgeCitation>& citations) {
  return fmt::format("根据当前知识来源的 Test Query 检索，最相关内容来自「{}」等 {} 个引用：{}",
                     citations.front().title, citations.size(), citations.front().snippet);
}

Result<KnowledgeTestQueryResult> answer_knowledge_query(storage::Connection& c,
                                                        const KnowledgeTestQueryInput& input) {
  KnowledgeTestQueryInput in = input;
  const bool answer_mode = lower_trim(in.mode) == "answer";
  std::string no_answer = lower_trim(in.no_answer_policy);
  if (no_answer != "fail" && no_answer != "passthrough") no_answer = "empty";
  const bool require_citations = in.require_citations.value_or(false);

  KnowledgeTestQueryResult out;
  out.query = std::string(trim(in.query));
  out.provenance_json = bj::object();
  if (out.query.empty()) {
    out.status = "failed";
    out.diagnostics.push_back("knowledge.test_query requires a non-empty query.");
    return out;
  }

  if (auto base_id = non_blank(in.knowledge_base_id)) {
    NUVRA_TRY_LET(auto base, get_knowledge_base(c, *base_id));
    if (!base) return fail("Knowledge Base {} 不存在", *base_id);
    if (base->lifecycle_status == "revoked" || base->lifecycle_status == "archived") {
      return fail("Knowledge Base {} 当前为 {}，不能用于检索", base->title, base->lifecycle_status);
    }
    if (base->readiness_status == "needs_connection") {
      return fail("Knowledge Base {} 需要重新连接来源后才能检索", base->title);
    }
    if (!non_blank(in.index_id)) in.index_id = base->index_id;
    if (!non_blank(in.backend)) in.backend = base->backend;
    if (!non_blank(in.scope_kind)) in.scope_kind = base->scope_kind;
    if (!non_blank(in.scope_id)) in.scope_id = base->scope_id;
    if (base->metadata_json.is_object()) {
      const bj::value* policy = base->metadata_json.as_object().if_contains("retrievalPolicy");
      if (policy && policy->is_object()) {
        in.retrieval_policy_json = *policy;
        const bj::value* max = policy->as_object().if_contains("maxCitations");
        if (!in.top_k && max && (max->is_uint64() || (max->is_int64() && max->as_int64() >= 0))) {
          in.top_k =
              max->is_uint64() ? max->as_uint64() : static_cast<std::uint64_t>(max->as_int64());
        }
      }
    }
  }

  const std::string backend = normalize_vector_store_backend(in.backend, in.qdrant.has_value());
  out.backend = backend;
  const std::uint64_t top_k = in.top_k.value_or(5);
  const bj::value* policy = in.retrieval_policy_json ? &*in.retrieval_policy_json : nullptr;
  KnowledgeQueryVectors vectors;
  vectors.local = local_hash_embedding(out.query);
  bool from_index = false;
  std::vector<std::string> refs;
  for (const auto& r : in.source_resource_refs.value_or(std::vector<std::string>{})) {
    if (!is_blank(r)) refs.emplace_back(trim(r));
  }

  if (backend != "nuvra_local") {
    const VectorStoreSettings s = vector_store_settings_in_effect(
        in.vector_store, in.qdrant, backend, in.scope_kind, in.scope_id);
    NUVRA_TRY_ASSIGN(out, query_external_vector_store(s, out.query, in.top_k));
    from_index = true;
  }

  if (auto index_id = backend == "nuvra_local" ? non_blank(in.index_id) : std::nullopt) {
    NUVRA_TRY_LET(auto index, get_knowledge_index(c, *index_id));
    if (index && index->scope_kind && index->scope_id && !is_blank(*index->scope_kind) &&
        !is_blank(*index->scope_id)) {
      const bool same = in.scope_kind == index->scope_kind && in.scope_id == index->scope_id;
      const bool project = *index->scope_kind == "project" && in.project_id == index->scope_id;
      const bool none =
          !non_blank(input.scope_kind) && !non_blank(input.scope_id) && !non_blank(in.project_id);
      if (!same && !project && !none) {
        out.status = "forbidden";
        out.diagnostics.push_back(
            "Knowledge Index scope does not match the requested query scope.");
        return out;
      }
    }
    NUVRA_TRY_LET(auto stored, list_knowledge_index_chunks(c, *index_id));
    std::vector<RankableChunk> chunks;
    for (const auto& ch : stored) {
      if (!refs.empty()) {
        const bool named = std::any_of(refs.begin(), refs.end(), [&](const std::string& r) {
          return ch.resource_id == r || ch.uri == r || ch.source_id == r;
        });
        if (!named) continue;
      }
      chunks.push_back(rankable(ch));
    }
    if (chunks.empty() && !refs.empty()) {
      out.status = "needs_connection";
      out.diagnostics.push_back(
          "Persisted Knowledge Index has no chunks matching the requested resource refs.");
      return out;
    }
    if (chunks.empty()) {
      out.diagnostics.push_back(fmt::format(
          "Knowledge Index {} has no chunks; falling back to provided sources.", *index_id));
    } else {
      from_index = true;
      if (index) {
        if (auto reason = embed_query(index->metadata_json, out.query, vectors)) {
          out.diagnostics.push_back(fmt::format(
              "Query embedding provider {} was unavailable ({}); Nuvra used the local fallback "
              "query vector.",
              reason->first, reason->second));
        }
      }
      rank_into(out, out.query, policy, chunks, top_k, vectors);
      if (auto notice = embedding_mismatch_notice(chunks, vectors.provider, vectors.model)) {
        out.diagnostics.push_back(*notice);
      }
      if (out.citations.empty()) {
        out.status = "no_match";
        out.answer = "当前持久化 Knowledge Index 中没有找到足够相关的片段。";
      } else {
        out.status = "answered";
        out.answer = extractive_test_query_answer(out.citations);
      }
    }
  }

  if (!from_index) {
    KnowledgeSourceRequest request;
    request.sources = in.sources.value_or(std::vector<KnowledgeInlineSourceInput>{});
    request.source_kind = in.source_kind;
    request.source_query = in.source_query;
    request.source_resource_refs = refs;
    request.role_id = in.role_id;
    request.project_id = in.project_id;
    request.scope_kind = in.scope_kind;
    request.scope_id = in.scope_id;
    request.target_instance_id = in.target_instance_id;
    request.max_source_bytes = in.max_source_bytes;
    const auto loaded = load_knowledge_sources(c, request, out.diagnostics);
    if (loaded.empty()) {
      if (!refs.empty()) {
        out.status = "needs_connection";
      } else {
        out.status = "failed";
        out.diagnostics.push_back("No inline sources or Google Drive resources were provided.");
      }
      return out;
    }
    std::vector<RankableChunk> chunks;
    for (const auto& p : chunk_loaded_sources(loaded, 1200, 160)) chunks.push_back(rankable(p));
    rank_into(out, out.query, policy, chunks, top_k, vectors);
    if (out.citations.empty()) {
      out.status = "no_match";
      out.answer = "当前 Knowledge Test Query 已读取来源，但没有找到足够相关的片段。";
    } else {
      out.status = "answered";
      out.answer = extractive_test_query_answer(out.citations);
    }
  }

  if (answer_mode && !out.citations.empty()) synthesize_knowledge_answer(out);
  if (!answer_mode) out.answer.reset();
  if (out.status == "needs_connection" || out.status == "failed") return out;
  if (require_citations && out.citations.empty()) {
    if (no_answer == "passthrough") {
      out.answer = input.query;
      out.diagnostics.push_back(
          "knowledge_no_citation_passthrough: returning original query as answer.");
    } else if (no_answer == "fail") {
      out.status = "failed";
      out.answer.reset();
      out.diagnostics.push_back(
          "knowledge_no_citation: require_citations=true but no citation matched.");
    } else {
      out.answer.reset();
      out.diagnostics.push_back("knowledge_no_citation_empty: omitting answer per policy.");
    }
  }
  return out;
}

}  // namespace nuvra::domain::knowledge
