// Outside vector stores as the knowledge engine sees them: the two settings records of a
// request, the settings in effect and their readiness check, the mapping of each store's search
// reply into citations; and the knowledge text helpers (tokenizer, snippets, untrusted text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::knowledge {

struct QdrantTestQueryInput {
  std::optional<std::string> base_url;
  std::optional<std::string> collection_name;
  std::optional<std::string> api_key;
  std::optional<std::vector<float>> query_vector;
  std::optional<std::uint64_t> limit;
  std::optional<double> score_threshold;
  std::optional<std::string> payload_text_field;
  std::optional<std::string> payload_title_field;
  std::optional<std::string> payload_uri_field;
};
NUVRA_RECORD(QdrantTestQueryInput, "QdrantTestQueryInput", field("baseUrl", &T::base_url),
             field("collectionName", &T::collection_name), field("apiKey", &T::api_key),
             field("queryVector", &T::query_vector), field("limit", &T::limit),
             field("scoreThreshold", &T::score_threshold),
             field("payloadTextField", &T::payload_text_field),
             field("payloadTitleField", &T::payload_title_field),
             field("payloadUriField", &T::payload_uri_field))

struct VectorStoreRuntimeConfigInput {
  std::optional<std::string> adapter_id;
  std::optional<std::string> base_url;
  std::optional<std::string> index_host;
  std::optional<std::string> api_key;
  std::optional<std::string> collection_name;
  std::optional<std::string> index_name;
  std::optional<std::string> table_name;
  std::optional<std::string> match_function;
  std::optional<std::string> namespace_;
  std::optional<std::string> tenant_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<boost::json::value> metadata_filter;
  std::optional<std::uint64_t> dimensions;
  std::optional<std::vector<float>> query_vector;
  std::optional<std::uint64_t> limit;
  std::optional<double> score_threshold;
  std::optional<std::string> payload_text_field;
  std::optional<std::string> payload_title_field;
  std::optional<std::string> payload_uri_field;
};
NUVRA_RECORD(VectorStoreRuntimeConfigInput, "VectorStoreRuntimeConfigInput",
             field("adapterId", &T::adapter_id), field("baseUrl", &T::base_url),
             field("indexHost", &T::index_host), field("apiKey", &T::api_key),
             field("collectionName", &T::collection_name), field("indexName", &T::index_name),
             field("tableName", &T::table_name), field("matchFunction", &T::match_function),
             field("namespace", &T::namespace_), field("tenantId", &T::tenant_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("metadataFilter", &T::metadata_filter), field("dimensions", &T::dimensions),
             field("queryVector", &T::query_vector), field("limit", &T::limit),
             field("scoreThreshold", &T::score_threshold),
             field("payloadTextField", &T::payload_text_field),
             field("payloadTitleField", &T::payload_title_field),
             field("payloadUriField", &T::payload_uri_field))

// The merged settings a query or upsert runs with.
struct VectorStoreSettings {
  std::string adapter_id;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> collection_name;
  std::optional<std::string> index_name;
  std::optional<std::string> table_name;
  std::optional<std::string> match_function;
  std::optional<std::string> namespace_;
  std::optional<std::string> tenant_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<boost::json::value> metadata_filter;
  std::optional<std::uint64_t> dimensions;
  std::vector<float> query_vector;
  std::optional<std::uint64_t> limit;
  std::optional<double> score_threshold;
  std::optional<std::string> payload_text_field;
  std::optional<std::string> payload_title_field;
  std::optional<std::string> payload_uri_field;
};

struct KnowledgeCitation {
  std::string source_id;
  std::string title;
  std::optional<std::string> uri;
  std::string snippet;
  std::optional<double> score;  // null when not finite
  std::optional<std::uint64_t> chunk_index;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  boost::json::value provenance_json;
};
NUVRA_RECORD(KnowledgeCitation, "KnowledgeCitation", field("sourceId", &T::source_id),
             field("title", &T::title), field("uri", &T::uri), field("snippet", &T::snippet),
             field("score", &T::score), field("chunkIndex", &T::chunk_index),
             field("connectorId", &T::connector_id), field("resourceId", &T::resource_id),
             field("provenanceJson", &T::provenance_json))

std::string vector_store_label(std::string_view adapter_id);
// The adapter id of a backend: trimmed, lower-cased, "-" as "_", "qdrant_vector" as "qdrant"; an
// unknown one is "nuvra_local". Without a backend, Qdrant settings alone choose "qdrant".
std::string normalize_vector_store_backend(const std::optional<std::string>& backend,
                                           bool has_qdrant_settings);
// `vectorStore` completed from `qdrant` where it leaves a field unset; the adapter is the
// given one when not blank, else `backend`.
VectorStoreSettings vector_store_settings_in_effect(
    const std::optional<VectorStoreRuntimeConfigInput>& vector_store,
    const std::optional<QdrantTestQueryInput>& qdrant, std::string_view backend,
    const std::optional<std::string>& scope_kind, const std::optional<std::string>& scope_id);
// Nothing when ready, else the first failing rule's message.
std::optional<std::string> check_vector_store_settings(
    const VectorStoreSettings& settings, std::optional<std::size_t> vector_length = std::nullopt);

struct PayloadKeys {
  std::optional<std::string> text;
  std::optional<std::string> title;
  std::optional<std::string> uri;
};
std::optional<KnowledgeCitation> map_qdrant_point(const PayloadKeys& keys,
                                                  const boost::json::value& point);
std::optional<KnowledgeCitation> map_pinecone_match(const PayloadKeys& keys,
                                                    const boost::json::value& match);
std::optional<KnowledgeCitation> map_weaviate_object(const PayloadKeys& keys,
                                                     const boost::json::value& object);
std::optional<KnowledgeCitation> map_postgrest_row(const PayloadKeys& keys,
                                                   std::string_view adapter_id,
                                                   const boost::json::value& row);
std::optional<KnowledgeCitation> map_chroma_result(
    const PayloadKeys& keys, const boost::json::value* metadatas, const boost::json::value* ids,
    const boost::json::value* distances, std::size_t position, const boost::json::value& document);
// The citations of a 2xx reply: the store's result list, at most `limit` entries looked at.
std::vector<KnowledgeCitation> map_vector_store_reply(const VectorStoreSettings& settings,
                                                      const boost::json::value& reply,
                                                      std::size_t limit);

// Lower-cased words of letters and digits; runs of CJK characters as overlapping pairs.
std::vector<std::string> tokenize_knowledge_query_text(std::string_view text);
// White space collapsed and trimmed; longer than `max_chars` is cut and gets "…".
std::string knowledge_excerpt(std::string_view text, std::size_t max_chars);
// round(x * 1000) / 1000, halves away from zero.
double round_score(double value);
std::vector<std::string> collect_injection_warnings(
    const std::vector<KnowledgeCitation>& citations);

}  // namespace nuvra::domain::knowledge
