// Requests to outside vector stores in each store's documented REST shape, and the reading of
// their answers into upsert outcomes and citations.
#include "domain/knowledge/knowledge_vector_stores.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ranking.h"
#include "domain/knowledge/knowledge_store.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Applies to each request separately. An upsert sends all its chunks in one request, so the entire
// batch has to fit into these 20 seconds.
constexpr std::chrono::seconds kStoreTimeout{20};

struct StoreClient {
  std::shared_ptr<http::HttpConnectionPool> pool;
};

// Called once for every upsert or query, so the pool is not shared between calls. Failure to
// create it is returned as an error, which the two callers treat differently: the upsert turns it
// into a "request_failed" outcome, the query passes it on.
Result<StoreClient> vector_store_http_client() {
  auto pool = http::HttpConnectionPool::create({});
  if (!pool) return fail("创建 vector store HTTP client 失败: {}", pool.error());
  return StoreClient{std::move(*pool)};
}

http::HttpRequest json_request(const StoreClient& client, std::string method, std::string url,
                               const bj::value& body) {
  http::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = json::write(body);
  r.headers = {{"Content-Type", "application/json"}};
  r.timeout = kStoreTimeout;
  // The request holds its own share of the pool, so the pool lives as long as the request even if
  // the StoreClient goes first.
  r.pool = client.pool;
  return r;
}

// Supabase expects the key twice: its gateway reads the "apikey" header, PostgREST behind it the
// bearer token. With no key set, neither header is sent, which suits a PostgREST server that
// allows anonymous access.
void apply_postgrest_auth(http::HttpRequest& r, const VectorStoreSettings& s) {
  if (!s.api_key) return;
  r.headers.emplace_back("apikey", *s.api_key);
  r.headers.emplace_back("Authorization", "Bearer " + *s.api_key);
}

void bearer_when_set(http::HttpRequest& r, const VectorStoreSettings& s) {
  if (s.api_key) r.headers.emplace_back("Authorization", "Bearer " + *s.api_key);
}

// Never fails. A body that doesn't parse is replaced by an object with an "error" text, so callers
// can go on to judge the HTTP status and still have something to put into the diagnostics. An
// empty 201 reply to an upsert therefore still counts as a success.
bj::value body_or_error(const http::HttpReply& reply, std::string_view name) {
  auto body = json::parse(reply.body);
  if (body) return std::move(*body);
  return bj::object{{"error", fmt::format("Unable to parse {} response JSON.", name)}};
}

bj::array vector_json(const std::vector<float>& v) {
  bj::array out;
  for (float f : v) out.emplace_back(static_cast<double>(f));
  return out;
}

// Yields an empty vector if the stored embedding isn't an array, and skips entries that aren't
// numbers, so [0.5, "x", 0.25] becomes two floats. The length can thus be smaller than that of the
// stored array; it is this length that upsert_external_vectors passes to the settings check.
std::vector<float> chunk_vector(const KnowledgeChunkWriteRecord& c) {
  std::vector<float> out;
  if (!c.embedding_vector.is_array()) return out;
  for (const bj::value& n : c.embedding_vector.as_array()) {
    if (n.is_number()) out.push_back(static_cast<float>(n.to_number<double>()));
  }
  return out;
}

// The id is built from source, position and a hash of the text. Sending an unchanged chunk again
// overwrites the same entry, whereas a changed text gets a new id and does not replace the old
// one.
std::string item_id(const KnowledgeChunkWriteRecord& c) {
  return fmt::format("{}-{}-{}", c.source_id, c.chunk_index, fnv1a64(c.text));
}

// This payload travels with the vector and comes back with a hit, so it carries the text and
// source details that a citation needs. Optional fields stay present as null, which keeps the
// shape the same for every chunk.
bj::object chunk_payload(const KnowledgeChunkWriteRecord& c) {
  return bj::object{{"sourceId", c.source_id},
                    {"title", c.title},
                    {"uri", text_or_null(c.uri)},
                    {"text", c.text},
                    {"chunkIndex", c.chunk_index},
                    {"connectorId", text_or_null(c.connector_id)},
                    {"resourceId", text_or_null(c.resource_id)},
                    {"provenance", c.provenance},
                    {"embeddingProvider", text_or_null(c.embedding_provider)},
                    {"embeddingModel", text_or_null(c.embedding_model)}};
}

// Returns a reference to one of its arguments or to a static empty string, so nothing is copied.
// The optionals passed in must outlive the result; the callers pass members of the settings, which
// do.
const std::string& first_of(const std::optional<std::string>& a,
                            const std::optional<std::string>& b) {
  static const std::string kEmpty;
  return a ? *a : b ? *b : kEmpty;
}

// All upsert results are built here, so the status and the counts in the struct always agree with
// those in the status document. The message is optional: "skipped" and the two success outcomes
// have none and leave the diagnostics empty.
VectorUpsertOutcome outcome(const VectorStoreSettings& s, std::string status,
                            std::optional<std::string> message, std::uint64_t upserted,
                            std::uint64_t failed, bj::object adapter) {
  VectorUpsertOutcome o;
  o.status = status;
  if (message) o.diagnostics.push_back(std::move(*message));
  o.upserted_count = upserted;
  o.failed_count = failed;
  o.status_document =
      vector_adapter_diagnostics(s, bj::object{{"status", status},
                                               {"upsertedCount", upserted},
                                               {"failedCount", failed},
                                               {"adapterDiagnostics", std::move(adapter)}});
  return o;
}

// For failures without an HTTP reply, such as a refused connection or a client that could not be
// created. All n chunks count as failed.
VectorUpsertOutcome vector_upsert_request_failed(const VectorStoreSettings& s, std::uint64_t n,
                                                 const std::string& error) {
  return outcome(
      s, "request_failed",
      fmt::format("{} upsert request failed: {}", vector_store_label(s.adapter_id), error), 0, n,
      bj::object{{"error", error}});
}

VectorUpsertOutcome finish_vector_upsert(const http::HttpReply& reply, const VectorStoreSettings& s,
                                         const std::string& name, std::uint64_t n) {
  bj::value body = body_or_error(reply, name);
  if (reply.status >= 200 && reply.status <= 299) {
    // Without a usable count in the reply, a 2xx status is taken to mean that all n chunks were
    // stored. Only a smaller count reported by the store turns this into a partial failure: with n
    // = 5 and "upsertedCount": 3 the outcome is "partial_upsert_failed" with 2 failed.
    std::uint64_t reported = n;
    if (body.is_object()) {
      for (std::string_view key : {"upserted_count", "upsertedCount"}) {
        const bj::value* v = body.as_object().if_contains(key);
        // A null is passed over so that the other spelling gets its turn. The first value that
        // isn't null ends the search, even if it is not a usable number; the count then stays at
        // n.
        if (!v || v->is_null()) continue;
        if (v->is_uint64()) {
          reported = v->as_uint64();
        } else if (v->is_int64() && v->as_int64() >= 0) {
          reported = static_cast<std::uint64_t>(v->as_int64());
        }
        break;
      }
    }
    // A store may report more than n. The comparison comes before the subtraction because the
    // counts are unsigned, and n - reported would wrap around to a huge number.
    return outcome(s, reported >= n ? "succeeded" : "partial_upsert_failed", std::nullopt, reported,
                   reported >= n ? 0 : n - reported, bj::object{{"response", std::move(body)}});
  }
  // The HTTP code is translated into the words that the rest of the knowledge code works with. 400
  // and 422 are read as a vector of the wrong length, 401 and 403 as missing or wrong credentials,
  // 404 as a missing collection. The query function uses the same table, so both have to be
  // changed together.
  const long code = reply.status;
  const std::string status = code == 400 || code == 422   ? "dimension_mismatch"
                             : code == 401 || code == 403 ? "not_configured"
                             : code == 404                ? "collection_missing"
                                                          : "request_failed";
  return outcome(s, status, fmt::format("{} upsert returned HTTP {}.", name, code), 0, n,
                 bj::object{{"httpStatus", code}, {"response", std::move(body)}});
}

// The limit in the settings wins over the caller's top_k, and 5 applies if neither is set. The
// result is held between 1 and 12: a limit of 0 becomes 1 and 50 becomes 12.
std::uint64_t result_limit(const VectorStoreSettings& s, std::optional<std::uint64_t> top_k) {
  const std::uint64_t n = s.limit ? *s.limit : top_k ? *top_k : 5;
  return std::clamp<std::uint64_t>(n, 1, 12);
}

KnowledgeTestQueryResult base_result(const VectorStoreSettings& s, std::string_view query) {
  return new_knowledge_test_query_result("", s.adapter_id, std::string(query), std::nullopt, {},
                                         nullptr, {});
}

// Used when a query can't be sent at all. The message appears twice, as "readinessFailure" for
// programs and as a diagnostic for people, so it is copied into the object before being moved into
// the list.
KnowledgeTestQueryResult adapter_not_ready_result(const VectorStoreSettings& s,
                                                  std::string_view query, std::string message) {
  KnowledgeTestQueryResult r = base_result(s, query);
  r.status = "adapter_not_ready";
  r.provenance_json = bj::object{{"generatedAt", now_rfc3339()},   {"backend", s.adapter_id},
                                 {"adapterId", s.adapter_id},      {"vectorStore", s.adapter_id},
                                 {"failure", "adapter_not_ready"}, {"readinessFailure", message}};
  r.diagnostics.push_back(std::move(message));
  return r;
}

// For queries that were sent but got no usable answer. This is still a normal result with status
// "failed", not an error of the Result type, so callers have to look at the status.
KnowledgeTestQueryResult external_query_failure_result(const VectorStoreSettings& s,
                                                       std::string_view query,
                                                       const std::string& code, std::string message,
                                                       bj::value detail) {
  KnowledgeTestQueryResult r = base_result(s, query);
  r.status = "failed";
  r.provenance_json = vector_adapter_diagnostics(
      s, bj::object{{"failure", code}, {"readinessFailure", code}, {"detail", std::move(detail)}});
  r.diagnostics.push_back(std::move(message));
  return r;
}

// Counts the hits as the store sent them, before they are mapped to citations, so the number can
// be larger than the citations if some hits have no usable text. Each store wraps its hits
// differently, so the shapes are tried in turn: a bare array, then "result", "matches" and
// "documents".
std::size_t reported_hits(const VectorStoreSettings& s, const bj::value& body) {
  auto length = [](const bj::value* v) -> std::optional<std::size_t> {
    if (v && v->is_array()) return v->as_array().size();
    return std::nullopt;
  };
  if (body.is_array()) return body.as_array().size();
  if (body.is_object()) {
    const bj::object& o = body.as_object();
    if (auto n = length(o.if_contains("result"))) return *n;
    if (auto n = length(o.if_contains("matches"))) return *n;
    if (const bj::value* docs = o.if_contains("documents"); docs && docs->is_array()) {
      const bj::array& a = docs->as_array();
      // Chroma answers with one inner list for each query vector. Only one vector is sent, so
      // [["d1","d2"]] means 2 hits, not 1.
      if (!a.empty() && a[0].is_array()) return a[0].as_array().size();
      return a.size();
    }
  }
  // Weaviate files its hits under the class name, so the path is built from the same name that was
  // used in the query. Any other shape counts as 0 hits.
  const std::string cls = first_of(s.collection_name, s.index_name);
  return length(json_at_pointer(body, "/data/Get/" + cls)).value_or(0);
}

}  // namespace

// Letters, digits and "-._~" stay, and every other byte becomes a percent sign with two hex
// digits: "a b/c" turns into "a%20b%2Fc". Encoding the slash keeps a name inside its one path
// segment. The loop variable is unsigned because isalnum must not be given negative values, which
// bytes above 127 could be as plain char.
std::string percent_encode_path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Both entry points use this as a gate and then branch by name, with a final else for the
// PostgREST stores. An adapter added here without its own branch would be sent to PostgREST.
bool is_external_vector_adapter(std::string_view a) {
  return a == "qdrant" || a == "chroma" || a == "pinecone" || a == "weaviate" || a == "pgvector" ||
         a == "supabase";
}

// The common part of every status and provenance document. If the settings carry a query vector,
// the embedding is labelled as the caller's, otherwise as the local hash embedding.
bj::value vector_adapter_diagnostics(const VectorStoreSettings& s, const bj::value& extra) {
  const bool caller = !s.query_vector.empty();
  bj::object o{{"generatedAt", now_rfc3339()},
               {"backend", s.adapter_id},
               {"adapterId", s.adapter_id},
               {"vectorStore", s.adapter_id},
               {"collectionName", text_or_null(s.collection_name)},
               {"indexName", text_or_null(s.index_name)},
               {"tableName", text_or_null(s.table_name)},
               {"matchFunction", text_or_null(s.match_function)},
               {"namespace", text_or_null(s.namespace_)},
               {"tenantId", text_or_null(s.tenant_id)},
               {"scopeKind", text_or_null(s.scope_kind)},
               {"scopeId", text_or_null(s.scope_id)},
               {"embeddingProvider", caller ? "caller" : "nuvra_local"},
               {"embeddingModel", caller ? "caller-provided" : "nuvra-local-hash-v1"},
               {"embeddingDimensions", s.dimensions ? *s.dimensions : 128}};
  if (extra.is_object()) {
    // The extra members are written last and replace common ones with the same key. An extra that
    // isn't an object is ignored.
    for (const auto& kv : extra.as_object()) o[kv.key()] = kv.value();
  }
  return o;
}

// Runs through fixed gates: nothing to do, settings not ready, adapter without a runtime, then one
// request for the whole batch. Every path returns an outcome and never an error, so a caller
// learns of trouble from the status alone.
VectorUpsertOutcome upsert_external_vectors(const VectorStoreSettings& s,
                                            const std::vector<KnowledgeChunkWriteRecord>& chunks) {
  const std::uint64_t n = chunks.size();
  if (n == 0) return outcome(s, "skipped", std::nullopt, 0, 0, bj::object());
  const std::string name = vector_store_label(s.adapter_id);
  // The length of the first chunk's vector speaks for the batch. Chunks with another length are
  // not caught here, and it is left to the store to refuse them.
  if (auto message = check_vector_store_settings(s, chunk_vector(chunks.front()).size())) {
    return outcome(s, "adapter_not_ready", *message, 0, n,
                   bj::object{{"readinessFailure", *message}});
  }
  const std::string& a = s.adapter_id;
  if (!is_external_vector_adapter(a)) {
    return outcome(s, "adapter_not_ready",
                   name + " vector adapter is projected but does not have an upsert runtime yet.",
                   0, n, bj::object{{"readinessFailure", "adapter_runtime_missing"}});
  }
  auto client = vector_store_http_client();
  if (!client) return vector_upsert_request_failed(s, n, client.error().text());
  // The optional is read without a test of its own, so this line must stay behind
  // check_vector_store_settings. The same goes for the collection name in the qdrant branch.
  const std::string& base = *s.base_url;
  http::HttpRequest request;
  if (a == "qdrant") {
    bj::array points;
    for (const auto& c : chunks) {
      // Qdrant takes only unsigned integers or UUIDs as point ids, so the text id from item_id
      // won't do. The same three parts, source, position and text, are hashed into one number
      // instead, and an unchanged chunk keeps its point.
      points.push_back(
          bj::object{{"id", fnv1a64(fmt::format("{}:{}:{}", c.source_id, c.chunk_index, c.text))},
                     {"vector", vector_json(chunk_vector(c))},
                     {"payload", chunk_payload(c)}});
    }
    request = json_request(
        *client, "PUT",
        base + "/collections/" + percent_encode_path_segment(*s.collection_name) + "/points",
        bj::object{{"points", std::move(points)}});
    if (s.api_key) request.headers.emplace_back("api-key", *s.api_key);
  } else if (a == "pinecone") {
    bj::array vectors;
    for (const auto& c : chunks) {
      vectors.push_back(bj::object{{"id", item_id(c)},
                                   {"values", vector_json(chunk_vector(c))},
                                   {"metadata", chunk_payload(c)}});
    }
    bj::object body{{"vectors", std::move(vectors)}};
    // The member is left out if no namespace is set, and Pinecone then uses its default one. A
    // null would not have the same meaning.
    if (s.namespace_) body["namespace"] = *s.namespace_;
    request = json_request(*client, "POST", base + "/vectors/upsert", body);
    request.headers.emplace_back("Api-Key", s.api_key.value_or(""));
  } else if (a == "weaviate") {
    bj::array objects;
    const std::string& cls = first_of(s.collection_name, s.index_name);
    for (const auto& c : chunks) {
      objects.push_back(bj::object{{"class", cls},
                                   {"vector", vector_json(chunk_vector(c))},
                                   {"properties", chunk_payload(c)}});
    }
    request = json_request(*client, "POST", base + "/v1/batch/objects",
                           bj::object{{"objects", std::move(objects)}});
    bearer_when_set(request, s);
  } else if (a == "chroma") {
    // Chroma wants four parallel arrays instead of one object per chunk. Entry i of each belongs
    // to chunk i, so every chunk has to add exactly one element to all four.
    bj::array ids, embeddings, documents, metadatas;
    for (const auto& c : chunks) {
      ids.emplace_back(item_id(c));
      embeddings.emplace_back(vector_json(chunk_vector(c)));
      documents.emplace_back(c.text);
      // The text is missing from this metadata because it already goes into "documents".
      // Provenance is left out as well: it may be a nested object, and Chroma's metadata values
      // have to be scalars.
      metadatas.push_back(bj::object{{"sourceId", c.source_id},
                                     {"title", c.title},
                                     {"uri", text_or_null(c.uri)},
                                     {"chunkIndex", c.chunk_index},
                                     {"connectorId", text_or_null(c.connector_id)},
                                     {"resourceId", text_or_null(c.resource_id)},
                                     {"embeddingProvider", text_or_null(c.embedding_provider)},
                                     {"embeddingModel", text_or_null(c.embedding_model)}});
    }
    request = json_request(
        *client, "POST",
        base + "/api/v1/collections/" +
            percent_encode_path_segment(first_of(s.collection_name, s.index_name)) + "/upsert",
        bj::object{{"ids", std::move(ids)},
                   {"embeddings", std::move(embeddings)},
                   {"documents", std::move(documents)},
                   {"metadatas", std::move(metadatas)}});
    bearer_when_set(request, s);
  } else {
    // pgvector and supabase share this branch, as both are reached through PostgREST. Tenant,
    // namespace and scope are written as columns so that a query can filter on them, and again
    // inside "metadata".
    bj::array rows;
    for (const auto& c : chunks) {
      rows.push_back(bj::object{
          {"id", item_id(c)},
          {"tenant_id", text_or_null(s.tenant_id)},
          {"namespace", text_or_null(s.namespace_)},
          {"scope_kind", text_or_null(s.scope_kind)},
          {"scope_id", text_or_null(s.scope_id)},
          {"source_id", c.source_id},
          {"title", c.title},
          {"uri", text_or_null(c.uri)},
          {"content", c.text},
          {"chunk_index", c.chunk_index},
          {"connector_id", text_or_null(c.connector_id)},
          {"resource_id", text_or_null(c.resource_id)},
          {"embedding", vector_json(chunk_vector(c))},
          {"metadata", bj::object{{"provenance", c.provenance},
                                  {"namespace", text_or_null(s.namespace_)},
                                  {"tenantId", text_or_null(s.tenant_id)},
                                  {"scopeKind", text_or_null(s.scope_kind)},
                                  {"scopeId", text_or_null(s.scope_id)},
                                  {"embeddingProvider", text_or_null(c.embedding_provider)},
                                  {"embeddingModel", text_or_null(c.embedding_model)}}}});
    }
    const std::string table = s.table_name        ? *s.table_name
                              : s.collection_name ? *s.collection_name
                                                  : s.index_name.value_or("");
    request =
        json_request(*client, "POST",
                     base + "/rest/v1/" + percent_encode_path_segment(table) + "?on_conflict=id",
                     bj::value(std::move(rows)));
    // Together with on_conflict=id in the URL, this makes PostgREST update a row whose id exists.
    // Without it the second upsert of an unchanged chunk would be refused as a duplicate key.
    request.headers.emplace_back("Prefer", "resolution=merge-duplicates");
    apply_postgrest_auth(request, s);
  }
  const http::HttpReply reply = http::fetch(request);
  // A failure means that no HTTP reply came, so it has to be tested before the status and body are
  // looked at.
  if (reply.failure) return vector_upsert_request_failed(s, n, reply.failure->message);
  return finish_vector_upsert(reply, s, name, n);
}

Result<KnowledgeTestQueryResult> query_external_vector_store(const VectorStoreSettings& s,
                                                             std::string_view query,
                                                             std::optional<std::uint64_t> top_k) {
  // The local embedding is only a fallback. It has to match the vectors in the store, so a
  // collection filled with another model needs the caller to supply query_vector.
  const std::vector<float> vector =
      !s.query_vector.empty() ? s.query_vector : local_hash_embedding(query);
  if (auto message = check_vector_store_settings(s, vector.size())) {
    return adapter_not_ready_result(s, query, *message);
  }
  const std::uint64_t n = result_limit(s, top_k);
  const std::string& a = s.adapter_id;
  const std::string name = vector_store_label(a);
  if (!is_external_vector_adapter(a)) {
    return adapter_not_ready_result(
        s, query,
        name + " vector adapter is projected but does not have a runtime implementation yet.");
  }
  NUVRA_TRY_LET(StoreClient client, vector_store_http_client());
  const std::string& base = *s.base_url;
  const bool postgrest = a == "pgvector" || a == "supabase";
  http::HttpRequest request;
  if (a == "qdrant") {
    bj::object body{{"vector", vector_json(vector)}, {"limit", n}, {"with_payload", true}};
    if (s.score_threshold) {
      // JSON has no way to write infinity or NaN, so such a threshold is sent as null.
      body["score_threshold"] =
          std::isfinite(*s.score_threshold) ? bj::value(*s.score_threshold) : bj::value(nullptr);
    }
    request = json_request(
        client, "POST",
        base + "/collections/" + percent_encode_path_segment(*s.collection_name) + "/points/search",
        body);
    if (s.api_key) request.headers.emplace_back("api-key", *s.api_key);
  } else if (a == "pinecone") {
    bj::object body{{"vector", vector_json(vector)}, {"topK", n}, {"includeMetadata", true}};
    if (s.namespace_) body["namespace"] = *s.namespace_;
    request = json_request(client, "POST", base + "/query", body);
    request.headers.emplace_back("Api-Key", s.api_key.value_or(""));
  } else if (a == "weaviate") {
    // Doubled braces are fmt's way of writing a single one, so only the three plain pairs are
    // filled in: class name, vector and limit. The fields asked for are those that chunk_payload
    // stores as properties, plus the distance and certainty of the hit.
    const std::string graphql = fmt::format(
        "{{ Get {{ {}(nearVector: {{ vector: {} }}, limit: {}) {{ sourceId title uri "
        "text chunkIndex connectorId resourceId _additional {{ id distance certainty "
        "}} }} }} }}",
        first_of(s.collection_name, s.index_name), json::write(bj::value(vector_json(vector))), n);
    request = json_request(client, "POST", base + "/v1/graphql", bj::object{{"query", graphql}});
    bearer_when_set(request, s);
  } else if (a == "chroma") {
    request = json_request(
        client, "POST",
        base + "/api/v1/collections/" +
            percent_encode_path_segment(first_of(s.collection_name, s.index_name)) + "/query",
        bj::object{{"query_embeddings", bj::array{vector_json(vector)}},
                   {"n_results", n},
                   {"include", bj::array{"documents", "metadatas", "distances"}}});
    bearer_when_set(request, s);
  } else {
    bj::object filter;
    if (s.namespace_) filter["namespace"] = *s.namespace_;
    if (s.tenant_id) filter["tenant_id"] = *s.tenant_id;
    if (s.scope_kind) filter["scope_kind"] = *s.scope_kind;
    if (s.scope_id) filter["scope_id"] = *s.scope_id;
    if (s.metadata_filter && s.metadata_filter->is_object()) {
      for (const auto& kv : s.metadata_filter->as_object()) {
        // The settings go in first and the free filter only fills gaps. If tenant_id is set to
        // "t1", a metadata_filter with tenant_id "t2" changes nothing, but its other keys are
        // added.
        if (!filter.contains(kv.key())) filter[kv.key()] = kv.value();
      }
    }
    bj::object body{{"query_embedding", vector_json(vector)}, {"match_count", n}};
    // With no condition at all the argument is left out, so the database function falls back on
    // its own default for it.
    if (!filter.empty()) body["filter"] = std::move(filter);
    request =
        json_request(client, "POST",
                     base + "/rest/v1/rpc/" + percent_encode_path_segment(*s.match_function), body);
    apply_postgrest_auth(request, s);
  }
  const http::HttpReply reply = http::fetch(request);
  if (reply.failure) {
    return external_query_failure_result(
        s, query, "request_failed",
        fmt::format("{} request failed: {}", name, reply.failure->message), bj::object());
  }
  const bj::value body = body_or_error(reply, postgrest ? "PostgREST" : name);
  // GraphQL servers report a failed query with HTTP 200 and an "errors" member, so the status
  // alone is not enough for Weaviate.
  const bool weaviate_errors =
      a == "weaviate" && body.is_object() && body.as_object().contains("errors");
  if (reply.status < 200 || reply.status > 299 || weaviate_errors) {
    const long code = reply.status;
    const std::string failure = weaviate_errors              ? "request_failed"
                                : code == 400 || code == 422 ? "dimension_mismatch"
                                : code == 401 || code == 403 ? "not_configured"
                                : code == 404                ? "collection_missing"
                                                             : "request_failed";
    return external_query_failure_result(s, query, failure,
                                         fmt::format("{} returned HTTP {}.", name, code),
                                         bj::object{{"httpStatus", code}, {"response", body}});
  }
  KnowledgeTestQueryResult r = base_result(s, query);
  r.citations = map_vector_store_reply(s, body, n);
  // The status depends on the citations, not on the raw hits. A store can return hits that yield
  // no citation; the result is then "no_match" while resultCount is above 0, and the raw response
  // is kept for comparison.
  if (r.citations.empty()) {
    r.status = "no_match";
    r.answer = name + " 查询已完成，但没有返回可引用的文本片段。";
  } else {
    r.status = "answered";
    r.answer = extractive_test_query_answer(r.citations);
  }
  r.provenance_json = vector_adapter_diagnostics(
      s,
      bj::object{{"resultLimit", n}, {"resultCount", reported_hits(s, body)}, {"response", body}});
  return r;
}

}  // namespace nuvra::domain::knowledge
