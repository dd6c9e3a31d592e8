// The answer engine: a base held in an outside vector store is asked through the store's own
// search; otherwise a base's persisted chunks, else the request's sources, are ranked by the
// local scorer with the question embedded by the index's provider when it has one. In answer
// mode the configured text model writes the answer from the citations.
#include "domain/knowledge/knowledge_answer.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_answer_synthesis.h"
#include "domain/knowledge/knowledge_embeddings.h"
#include "domain/knowledge/knowledge_ranking.h"
#include "domain/knowledge/knowledge_store.h"
#include "domain/knowledge/knowledge_vector_stores.h"
#include "domain/knowledge/retrieval_policy.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// Folds null, empty and whitespace-only text into "absent" and trims the rest, so " p1 " compares
// equal to "p1" and "  " counts as not given.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

bj::array string_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// The stored vector when it is a non-empty array of numbers only.
std::optional<std::vector<float>> stored_vector(const bj::value& json) {
  // An empty array is treated like a missing vector, which lets the caller fall back to the local
  // hash vector.
  if (!json.is_array() || json.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  for (const bj::value& v : json.as_array()) {
    if (v.is_double()) {
      out.push_back(static_cast<float>(v.as_double()));
    } else if (v.is_int64()) {
      // JSON numbers written without a fraction are parsed as integers, so a component such as 1
      // arrives here and not in the double branch.
      out.push_back(static_cast<float>(v.as_int64()));
    } else if (v.is_uint64()) {
      out.push_back(static_cast<float>(v.as_uint64()));
    } else {
      // One element that is not a number discards the whole vector: [0.1, "x"] gives nothing.
      // Skipping just that element would shift the later components to the wrong dimensions.
      return std::nullopt;
    }
  }
  return out;
}

// Turns a persisted row into the form the ranker takes. Tokens are computed again from the text,
// and gaps in the row are filled with local defaults so that the chunk can still be scored.
KnowledgeChunk knowledge_chunk(const KnowledgeIndexChunkRecord& c) {
  KnowledgeChunk r;
  r.source_id = c.source_id;
  // The source kind is looked up in the provenance object. Provenance that is not an object, lacks
  // the key or holds something other than a string there gives "indexed".
  const bj::value* kind = c.provenance_json.is_object()
                              ? c.provenance_json.as_object().if_contains("sourceKind")
                              : nullptr;
  r.source_kind = kind && kind->is_string() ? std::string(kind->as_string()) : "indexed";
  r.title = c.title;
  r.uri = c.uri;
  r.text = c.text;
  r.tokens = tokenize_knowledge_query_text(c.text);
  r.embedding_provider = c.embedding_provider.value_or(std::string(kLocalEmbeddingProvider));
  r.embedding_model = c.embedding_model.value_or(std::string(kLocalEmbeddingModel));
  // A row whose stored vector is missing or malformed gets a hash vector of its text instead.
  r.vector = stored_vector(c.embedding_vector_json).value_or(local_hash_embedding(c.text));
  // Clamped before the cast, since a negative index such as -1 would turn into a huge unsigned
  // number.
  r.chunk_index = static_cast<std::uint64_t>(std::max<std::int64_t>(c.chunk_index, 0));
  r.connector_id = c.connector_id;
  r.resource_id = c.resource_id;
  r.provenance = c.provenance_json;
  return r;
}

// The counterpart for text chunked in memory, whose tokens and vector are already computed. It
// reads through `p.source`, so the loaded document must still be alive; the provider and model are
// the local ones for each such chunk.
KnowledgeChunk knowledge_chunk(const PendingKnowledgeChunk& p) {
  KnowledgeChunk r;
  r.source_id = p.source->id;
  r.source_kind = p.source->source_kind;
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

// Both local paths rank here: the request's policy, or null without one, and the question make the
// plan, which then serves both the scoring and the citations. Citations keep the ranker's order,
// which matters because the extractive answer quotes the first. Without `top_k` the limit is 5.
std::vector<KnowledgeCitation> rank(const std::string& query,
                                    const KnowledgeTestQueryInput& request,
                                    const std::vector<KnowledgeChunk>& chunks,
                                    const KnowledgeQueryVectors& vectors) {
  const bj::value* policy =
      request.retrieval_policy_json ? &*request.retrieval_policy_json : nullptr;
  const RetrievalPlan plan = build_retrieval_plan(query, policy);
  std::vector<KnowledgeCitation> out;
  for (const RankedChunk& r :
       rank_knowledge_chunks(query, plan, vectors, chunks, request.top_k.value_or(5))) {
    out.push_back(ranked_chunk_citation(r, plan, vectors));
  }
  return out;
}

// Takes the number of citations, so it can be built only after ranking and must be given the same
// query and request as `rank`.
bj::value trace(const std::string& query, std::size_t citations,
                const KnowledgeTestQueryInput& request) {
  return build_retrieval_trace(
      query, citations, request.retrieval_policy_json ? &*request.retrieval_policy_json : nullptr);
}

// The question's vector from the provider recorded with the index; the provider and the reason
// when it could not be had (the local vector is then kept).
std::optional<std::pair<std::string, std::string>> embed_query(const bj::value& metadata,
                                                               const std::string& question,
                                                               KnowledgeQueryVectors& vectors) {
  // An empty result means there is nothing to report: either the index is local and no provider is
  // needed, or the provider's vector was stored. A pair means the attempt failed, and `vectors` is
  // then unchanged.
  const auto config = knowledge_retrieval_config(&metadata);
  if (!config || config->provider == kLocalEmbeddingProvider) return std::nullopt;
  std::string reason;
  // Each branch runs only when the checks before it passed, and `client` and `got` stay in scope
  // down the chain. A missing key is thus reported before a client is made or a request sent.
  if (!config->api_key || is_blank(*config->api_key)) {
    reason = "missing embedding API key";
  } else if (auto client = make_embedding_client(); !client) {
    reason = fmt::format("创建 embedding HTTP client 失败: {}", client.error());
  } else if (auto got = request_embeddings(*client, *config, *config->api_key, {question}); !got) {
    reason = got.error().text();
  } else if (got->empty() || got->back().empty()) {
    reason = "embedding provider returned no query vector";
  } else {
    // Vector, provider and model are replaced together, so the names always describe the vector
    // beside them; the mismatch warning and the provenance in `index_path` read those names.
    vectors.provider_vector = std::move(got->back());
    vectors.provider = config->provider;
    vectors.model = config->model;
    return std::nullopt;
  }
  return std::make_pair(config->provider, reason);
}

KnowledgeTestQueryResult source_path(storage::Connection& c, const std::string& query,
                                     const KnowledgeTestQueryInput& in,
                                     std::vector<std::string> diagnostics) {
  // The request carries what loading needs. Ranking settings such as `top_k` and the retrieval
  // policy are not copied, which is why the answer below is given `in` as well.
  KnowledgeSourceRequest request;
  request.sources = in.sources.value_or(std::vector<KnowledgeInlineSourceInput>{});
  request.source_kind = in.source_kind;
  request.source_query = in.source_query;
  for (const auto& r : in.source_resource_refs.value_or(std::vector<std::string>{})) {
    // Blank refs are dropped and the others trimmed, the same cleaning
    // `filter_chunks_by_resource_refs` applies on the index path.
    if (!is_blank(r)) request.source_resource_refs.emplace_back(trim(r));
  }
  request.role_id = in.role_id;
  request.project_id = in.project_id;
  request.scope_kind = in.scope_kind;
  request.scope_id = in.scope_id;
  request.target_instance_id = in.target_instance_id;
  request.max_source_bytes = in.max_source_bytes;
  // Loading has to finish before `diagnostics` is moved into the answer, and the list may already
  // hold the note about an index without chunks.
  const auto documents = load_knowledge_sources(c, request, diagnostics);
  return answer_test_query_from_sources(query, in, documents, std::move(diagnostics));
}

// The persisted index path; nothing when the index has no chunks and no refs were asked for,
// so the caller answers from the sources with the diagnostics so far.
Result<KnowledgeTestQueryResult> index_path(storage::Connection& c, const std::string& query,
                                            const KnowledgeTestQueryInput& in,
                                            const std::string& index_id) {
  NUVRA_TRY_LET(auto index, get_knowledge_index(c, index_id));
  // The scope is checked before the chunks are read, so a forbidden query ends without touching
  // them. An index id without a record skips the check and goes on to the chunk lookup.
  if (index) {
    if (auto forbidden = check_index_scope(query, in, *index)) return std::move(*forbidden);
  }
  NUVRA_TRY_LET(auto rows, list_knowledge_index_chunks(c, index_id));
  rows = filter_chunks_by_resource_refs(std::move(rows), in.source_resource_refs);
  std::vector<std::string> diagnostics;
  if (rows.empty()) {
    const auto& refs = in.source_resource_refs;
    // Tells the two empty outcomes apart. If the caller named at least one real ref, answering
    // from other sources would ignore that choice, so the result is `needs_connection`. Refs such
    // as {" "} name nothing; they filter nothing either, so no rows then means that the index has
    // no chunks, and the sources are tried.
    const bool requested =
        refs && std::any_of(refs->begin(), refs->end(), [](const auto& r) { return !is_blank(r); });
    if (requested) {
      return new_knowledge_test_query_result(
          "needs_connection", "nuvra_local", query, std::nullopt, {},
          bj::object{{"backend", "nuvra_local"},
                     {"failure", "resource_scope_no_match"},
                     {"generatedAt", now_rfc3339()},
                     {"indexId", index_id},
                     {"requestedResourceRefs", string_array(*refs)}},
          {"Persisted Knowledge Index has no chunks matching the requested resource refs."});
    }
    diagnostics.push_back(fmt::format(
        "Knowledge Index {} has no chunks; falling back to provided sources.", index_id));
    return source_path(c, query, in, std::move(diagnostics));
  }
  std::vector<KnowledgeChunk> chunks;
  chunks.reserve(rows.size());
  for (const auto& row : rows) chunks.push_back(knowledge_chunk(row));
  KnowledgeQueryVectors vectors;
  // Set before the provider is asked, because this is the vector that remains when the provider
  // fails or the index record is missing.
  vectors.local = local_hash_embedding(query);
  if (index) {
    if (auto reason = embed_query(index->metadata_json, query, vectors)) {
      diagnostics.push_back(fmt::format(
          "Query embedding provider {} was unavailable ({}); Nuvra used the local fallback query "
          "vector.",
          reason->first, reason->second));
    }
  }
  // Runs after `embed_query`, since it compares the chunks with the provider and model that the
  // query vector finally came from.
  if (auto warning = embedding_mismatch_warning(chunks, vectors.provider, vectors.model)) {
    diagnostics.push_back(*warning);
  }
  std::vector<KnowledgeCitation> citations = rank(query, in, chunks, vectors);
  const bool answered = !citations.empty();
  std::string answer = answered ? extractive_test_query_answer(citations)
                                : "当前持久化 Knowledge Index 中没有找到足够相关的片段。";
  // Built while `citations` is still intact: the trace needs its size, and the return below moves
  // it away. `chunkCount` is the number of chunks ranked after the ref filter, not the number
  // cited.
  bj::value provenance = bj::object{
      {"backend", "nuvra_local"},
      {"chunkCount", chunks.size()},
      {"generatedAt", now_rfc3339()},
      {"indexId", index_id},
      {"note", "Nuvra Local Test Query read persisted knowledge_index_chunks from app.db."},
      {"queryEmbeddingModel", vectors.model},
      {"queryEmbeddingProvider", vectors.provider},
      {"retrievalTrace", trace(query, citations.size(), in)},
      {"runner", "persistent_sqlite_index"},
  };
  return new_knowledge_test_query_result(answered ? "answered" : "no_match", "nuvra_local", query,
                                         std::move(answer), std::move(citations),
                                         std::move(provenance), std::move(diagnostics));
}

}  // namespace

KnowledgeTestQueryResult new_knowledge_test_query_result(std::string status, std::string backend,
                                                         std::string query,
                                                         std::optional<std::string> answer,
                                                         std::vector<KnowledgeCitation> citations,
                                                         bj::value provenance,
                                                         std::vector<std::string> diagnostics) {
  KnowledgeTestQueryResult r;
  r.schema_version = 1;
  r.capability_id = "knowledge.test_query";
  r.status = std::move(status);
  r.backend = std::move(backend);
  r.query = std::move(query);
  r.answer = std::move(answer);
  r.citations = std::move(citations);
  r.provenance_json = std::move(provenance);
  r.diagnostics = std::move(diagnostics);
  return r;
}

// Needs at least one citation, as `front()` on an empty vector is undefined; both callers check
// `answered` first. With three citations the text names the title of the first, the count 3 and
// the snippet of the first.
std::string extractive_test_query_answer(const std::vector<KnowledgeCitation>& citations) {
  return fmt::format("根据当前知识来源的 Test Query 检索，最相关内容来自「{}」等 {} 个引用：{}",
                     citations.front().title, citations.size(), citations.front().snippet);
}

std::optional<KnowledgeTestQueryResult> check_index_scope(const std::string& query,
                                                          const KnowledgeTestQueryInput& request,
                                                          const KnowledgeIndexRecord& index) {
  const auto kind = non_blank(index.scope_kind);
  const auto id = non_blank(index.scope_id);
  // An index counts as scoped only when both its kind and its id are non-blank; otherwise a
  // request with any scope is accepted.
  if (!kind || !id) return std::nullopt;
  const auto rk = non_blank(request.scope_kind);
  const auto ri = non_blank(request.scope_id);
  const auto project = non_blank(request.project_id);
  // A matching project id is enough by itself for a project index, whatever scope kind the request
  // names. An index scoped to project "p1" accepts a request with project id "p1" and no scope at
  // all.
  const bool project_match = *kind == "project" && project && *project == *id;
  // With a scope kind, the request must match by project or by both kind and id. Without one, it
  // must match by project or give neither a scope id nor a project id. For an index of project
  // "p1", a request for kind "project" and id "p2" without a project id is refused, while one that
  // gives no scope fields passes.
  const bool agree = rk ? project_match || (*rk == *kind && ri && *ri == *id)
                        : project_match || (!ri && !request.project_id);
  if (agree) return std::nullopt;
  return new_knowledge_test_query_result(
      "forbidden", "nuvra_local", query, std::nullopt, {},
      bj::object{{"backend", "nuvra_local"},
                 {"failure", "scope_mismatch"},
                 {"generatedAt", now_rfc3339()},
                 {"indexId", index.id},
                 {"indexScope", bj::object{{"id", *id}, {"kind", *kind}}},
                 {"requestedScope", bj::object{{"id", text_or_null(ri)},
                                               {"kind", text_or_null(rk)},
                                               {"projectId", text_or_null(request.project_id)}}}},
      {"Knowledge Index scope does not match the requested query scope."});
}

std::vector<KnowledgeIndexChunkRecord> filter_chunks_by_resource_refs(
    std::vector<KnowledgeIndexChunkRecord> rows,
    const std::optional<std::vector<std::string>>& refs) {
  std::vector<std::string> wanted;
  for (const auto& r : refs.value_or(std::vector<std::string>{})) {
    if (!is_blank(r)) wanted.emplace_back(trim(r));
  }
  // Refs that are all blank count as no filter, so {"", " "} returns the rows unchanged instead of
  // an empty list.
  if (wanted.empty()) return rows;
  // The refs were trimmed but the row's values are compared exactly as stored, and a null value
  // matches nothing.
  auto named = [&](const std::optional<std::string>& v) {
    return v && std::find(wanted.begin(), wanted.end(), *v) != wanted.end();
  };
  std::vector<KnowledgeIndexChunkRecord> out;
  for (auto& row : rows) {
    // One match among the three fields is enough, and a row matching several is still added once.
    // Kept rows stay in their stored order.
    if (named(row.resource_id) || named(row.source_id) || named(row.uri)) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

KnowledgeTestQueryResult answer_test_query_from_sources(
    const std::string& query, const KnowledgeTestQueryInput& request,
    const std::vector<LoadedKnowledgeSource>& documents, std::vector<std::string> diagnostics) {
  const std::vector<std::string> refs =
      request.source_resource_refs.value_or(std::vector<std::string>{});
  // Nothing could be loaded. If no refs were given the request itself was lacking, so the status
  // is `failed` with a message saying so. If refs were given, the status is `needs_connection` and
  // the diagnostics passed in are left to explain why.
  if (documents.empty()) {
    if (refs.empty())
      diagnostics.push_back("No inline sources or Google Drive resources were provided.");
    return new_knowledge_test_query_result(refs.empty() ? "failed" : "needs_connection",
                                           "nuvra_local", query, std::nullopt, {},
                                           bj::object{{"backend", "nuvra_local"},
                                                      {"chunkCount", 0},
                                                      {"generatedAt", now_rfc3339()},
                                                      {"requestedResourceRefs", string_array(refs)},
                                                      {"sourceCount", 0}},
                                           std::move(diagnostics));
  }
  std::vector<KnowledgeChunk> chunks;
  // The pending chunks point into `documents`, but `knowledge_chunk` copies what it needs, so
  // `chunks` holds its own data afterwards.
  for (const auto& p : chunk_loaded_sources(documents, 1200, 160))
    chunks.push_back(knowledge_chunk(p));
  KnowledgeQueryVectors vectors;
  // No provider is asked on this path: the chunks carry local vectors, so the question gets a
  // local one to be compared with them.
  vectors.local = local_hash_embedding(query);
  std::vector<KnowledgeCitation> citations = rank(query, request, chunks, vectors);
  const bool answered = !citations.empty();
  std::string answer = answered
                           ? extractive_test_query_answer(citations)
                           : "当前 Knowledge Test Query 已读取来源，但没有找到足够相关的片段。";
  // A set removes duplicates and sorts, so documents from connectors "b", "a", "b" are reported as
  // "a", "b" regardless of loading order. Documents without a connector are left out but still
  // count in `sourceCount`.
  std::set<std::string> connectors;
  for (const auto& d : documents) {
    if (d.connector_id) connectors.insert(*d.connector_id);
  }
  bj::array connector_ids;
  for (const auto& id : connectors) connector_ids.emplace_back(id);
  bj::value provenance = bj::object{
      {"backend", "nuvra_local"},
      {"chunkCount", chunks.size()},
      {"embeddingDims", 128},
      {"embeddingModel", kLocalEmbeddingModel},
      {"embeddingProvider", kLocalEmbeddingProvider},
      {"generatedAt", now_rfc3339()},
      {"note",
       "Nuvra Local Test Query uses a portable local embedding/vector scorer for validation; "
       "external vector adapters can be layered after this runtime."},
      {"requestedResourceRefs", string_array(refs)},
      {"retrievalTrace", trace(query, citations.size(), request)},
      {"runner", "ephemeral_vector_retrieval"},
      {"sourceConnectorIds", std::move(connector_ids)},
      {"sourceCount", documents.size()},
  };
  return new_knowledge_test_query_result(answered ? "answered" : "no_match", "nuvra_local", query,
                                         std::move(answer), std::move(citations),
                                         std::move(provenance), std::move(diagnostics));
}

Result<KnowledgeTestQueryResult> answer_knowledge_query(storage::Connection& c,
                                                        const KnowledgeTestQueryInput& input) {
  // The options are normalized before the empty-query test because the last two steps use them for
  // that case too.
  const std::string answer_mode = normalize_answer_mode(input.mode);
  const bool required = input.require_citations.value_or(false);
  const std::string no_answer = normalize_no_answer_policy(input.no_answer_policy);
  const std::string query(trim(input.query));

  KnowledgeTestQueryResult out;
  if (query.empty()) {
    out = new_knowledge_test_query_result(
        "failed", "nuvra_local", "", std::nullopt, {},
        bj::object{{"failure", "empty_query"}, {"generatedAt", now_rfc3339()}},
        {"knowledge.test_query requires a non-empty query."});
  } else {
    // The routing below reads `in`, the completed request, not `input`, so this has to come before
    // the backend and the index are chosen.
    NUVRA_TRY_LET(KnowledgeTestQueryInput in, complete_request_from_knowledge_base(c, input));
    const std::string adapter = normalize_vector_store_backend(in.backend, in.qdrant.has_value());
    // The backend is decided first: with an outside store the index id is not looked at. Otherwise
    // a non-blank index id selects the persisted chunks, and a blank or missing one goes straight
    // to the sources.
    if (adapter != "nuvra_local") {
      const VectorStoreSettings s = vector_store_settings_in_effect(
          in.vector_store, in.qdrant, adapter, in.scope_kind, in.scope_id);
      NUVRA_TRY_ASSIGN(out, query_external_vector_store(s, query, in.top_k));
    } else if (auto index_id = non_blank(in.index_id)) {
      NUVRA_TRY_ASSIGN(out, index_path(c, query, in, *index_id));
    } else {
      out = source_path(c, query, in, {});
    }
  }
  // Runs only with citations to write from and changes `out` in place. It comes before the
  // citation policy so that the policy is applied to the result with its final answer.
  if (answer_mode == "answer" && !out.citations.empty()) synthesize_knowledge_answer(out);
  // Reached by each route that produced a result, the empty query included; a failed step above
  // returns its error before this. It is given the query as the caller wrote it, not the trimmed
  // one.
  apply_no_citation_policy(out, answer_mode, required, no_answer, input.query);
  return out;
}

}  // namespace nuvra::domain::knowledge
