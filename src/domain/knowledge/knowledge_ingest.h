// Building a knowledge index: the ingest request and result, the source loader (inline texts,
// local folders and project directories, Obsidian vaults, notes), chunking with local hash
// vectors, and the refresh that stores the index and writes its knowledge base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/knowledge_records.h"
#include "domain/knowledge/vector_store_settings.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::knowledge {

struct KnowledgeInlineSourceInput {
  std::optional<std::string> source_id;
  std::optional<std::string> source_kind;
  std::optional<std::string> title;
  std::string text;
  std::optional<std::string> uri;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(KnowledgeInlineSourceInput, "KnowledgeInlineSourceInput",
             field("sourceId", &T::source_id), field("sourceKind", &T::source_kind),
             field("title", &T::title), field("text", &T::text), field("uri", &T::uri),
             field("connectorId", &T::connector_id), field("resourceId", &T::resource_id),
             field("metadataJson", &T::metadata_json))

struct KnowledgeIndexIngestInput {
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> index_id;
  std::optional<std::string> title;
  std::optional<std::string> backend;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::vector<KnowledgeInlineSourceInput>> sources;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_query;
  std::optional<std::vector<std::string>> source_resource_refs;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> target_instance_id;
  std::optional<std::uint64_t> max_source_bytes;
  std::optional<boost::json::value> metadata_json;
  std::optional<QdrantTestQueryInput> qdrant;
  std::optional<VectorStoreRuntimeConfigInput> vector_store;
};
NUVRA_RECORD(KnowledgeIndexIngestInput, "KnowledgeIndexIngestInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("indexId", &T::index_id),
             field("title", &T::title), field("backend", &T::backend),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("sources", &T::sources), field("sourceKind", &T::source_kind),
             field("sourceQuery", &T::source_query),
             field("sourceResourceRefs", &T::source_resource_refs), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("targetInstanceId", &T::target_instance_id),
             field("maxSourceBytes", &T::max_source_bytes),
             field("metadataJson", &T::metadata_json), field("qdrant", &T::qdrant),
             field("vectorStore", &T::vector_store))

struct KnowledgeIndexIngestResult {
  std::int64_t schema_version = 1;
  std::optional<KnowledgeBaseRecord> knowledge_base;
  KnowledgeIndexRecord index;
  KnowledgeRefreshRunRecord refresh_run;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeIndexIngestResult, "KnowledgeIndexIngestResult",
             field("schemaVersion", &T::schema_version), field("knowledgeBase", &T::knowledge_base),
             field("index", &T::index), field("refreshRun", &T::refresh_run),
             field("diagnostics", &T::diagnostics))

// What the loader reads: the source fields of an ingest or a query.
struct KnowledgeSourceRequest {
  std::vector<KnowledgeInlineSourceInput> sources;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_query;
  std::vector<std::string> source_resource_refs;
  // Passed unchanged into each connection action.
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> target_instance_id;
  std::optional<std::uint64_t> max_source_bytes;
};

struct LoadedKnowledgeSource {
  std::string id;
  std::string source_kind;
  std::string title;
  std::string text;
  std::optional<std::string> uri;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  boost::json::value metadata;
  boost::json::value provenance;
};

// Trimmed, lower-cased, "-", "." and " " as "_", and mapped onto the ten known kinds.
std::optional<std::string> normalize_knowledge_source_kind(std::string_view kind);
// The kind named by a metadata object's "sourceKind" (else "source_kind"), normalised.
std::optional<std::string> metadata_source_kind(const boost::json::value& metadata);
struct KnowledgeSourceRef {
  std::string kind;
  std::string locator;
};
// A reference "kind:locator"; without a known kind prefix (or when the colon starts "//") the
// whole reference is the locator of the default kind, else of google_drive.
KnowledgeSourceRef parse_knowledge_source_ref(std::string_view reference,
                                              const std::optional<std::string>& default_kind);
// Never fails: a source that cannot be loaded adds a diagnostic instead.
std::vector<LoadedKnowledgeSource> load_knowledge_sources(storage::Connection& c,
                                                          const KnowledgeSourceRequest& request,
                                                          std::vector<std::string>& diagnostics);

struct ChunkingParams {
  std::uint64_t size = 1200;
  std::uint64_t overlap = 160;
};
ChunkingParams knowledge_chunking_params(const boost::json::value* metadata);

struct PendingKnowledgeChunk {
  const LoadedKnowledgeSource* source = nullptr;
  std::string text;
  std::vector<std::string> tokens;
  std::vector<float> vector;
  std::uint64_t chunk_index = 0;
};
std::vector<PendingKnowledgeChunk> chunk_loaded_sources(
    const std::vector<LoadedKnowledgeSource>& sources, std::uint64_t size, std::uint64_t overlap);

KnowledgeSourceWriteRecord source_from_loaded(const LoadedKnowledgeSource& source);
KnowledgeChunkWriteRecord chunk_from_pending(const PendingKnowledgeChunk& chunk);
KnowledgeChunkWriteRecord chunk_from_stored(const KnowledgeIndexChunkRecord& chunk);

// The ingest engine: loads, chunks (reusing the chunks of unchanged sources), stores the index
// and, with a knowledge base id, writes the base as "indexed".
Result<KnowledgeIndexIngestResult> refresh_knowledge_index(storage::Connection& c,
                                                           const KnowledgeIndexIngestInput& input);

}  // namespace nuvra::domain::knowledge
