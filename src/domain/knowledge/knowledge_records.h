// The knowledge base records as app.db holds them and the commands send them, the write
// requests of the store, and the normalisers every stored status and backend passes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::knowledge {

// Plain data passed between the knowledge store, its callers and the interface, with no behaviour
// of its own. The records mirror table rows, and a NUVRA_RECORD list beside a record ties its
// members to camelCase JSON names. Optional members match columns that may be NULL. The request
// types carry what a caller may set and leave out values such as creation times. A whole index is
// written from one request that bundles its sources and chunks, and the result pairs the index
// with its refresh run.
struct KnowledgeBaseRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string title;
  std::string summary;
  // Where the base stands in its life, as a word from normalize_kb_lifecycle_status. It is
  // separate from readiness: a base can be "indexed" and still "needs_review".
  std::string lifecycle_status;
  std::string readiness_status;
  // Absent when the base has no index. Deleting the index clears this reference and keeps the
  // base, because the column is declared ON DELETE SET NULL.
  std::optional<std::string> index_id;
  std::string backend;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  // A stored copy of the number of source rows, not computed on reading, so a refresh has to
  // update it together with the index.
  std::int64_t source_count = 0;
  std::int64_t chunk_count = 0;
  std::int64_t binding_count = 0;
  std::optional<std::string> last_test_status;
  // A plain text column without a foreign key, so the database itself does not check that the run
  // exists.
  std::optional<std::string> last_test_run_id;
  std::optional<std::string> last_refreshed_at;
  std::optional<std::string> last_published_at;
  std::optional<std::string> last_error;
  boost::json::value metadata_json;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> revoked_at;
  // The stored text of `metadata_json`, kept by the store only when it names a key twice: the
  // parsed metadata kept the last value of such a key, while a record read out of the metadata
  // (an evaluation case) refuses it. Not part of the record's JSON.
  std::optional<std::string> metadata_text;
};
// The strings are the JSON names the other side reads, so renaming a member is harmless while
// renaming a string changes the format. `skip()` on the last entry keeps the raw metadata text out
// of the JSON.
NUVRA_RECORD(KnowledgeBaseRecord, "KnowledgeBaseRecord", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("title", &T::title), field("summary", &T::summary),
             field("lifecycleStatus", &T::lifecycle_status),
             field("readinessStatus", &T::readiness_status), field("indexId", &T::index_id),
             field("backend", &T::backend), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("sourceCount", &T::source_count),
             field("chunkCount", &T::chunk_count), field("bindingCount", &T::binding_count),
             field("lastTestStatus", &T::last_test_status),
             field("lastTestRunId", &T::last_test_run_id),
             field("lastRefreshedAt", &T::last_refreshed_at),
             field("lastPublishedAt", &T::last_published_at), field("lastError", &T::last_error),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at),
             field("revokedAt", &T::revoked_at), field("metadataText", &T::metadata_text).skip())

struct KnowledgeBindingRecord {
  // A binding ties one base to one consumer. The table allows a single row for each base, consumer
  // kind and consumer id, and the row goes when its base is deleted.
  std::int64_t schema_version = 1;
  std::string id;
  std::string knowledge_base_id;
  std::string consumer_kind;
  std::string consumer_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  // One of "active", "paused" or "archived" once it has passed through
  // normalize_kb_binding_status.
  std::string status;
  boost::json::value policy_json;
  boost::json::value metadata_json;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
};
NUVRA_RECORD(KnowledgeBindingRecord, "KnowledgeBindingRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("knowledgeBaseId", &T::knowledge_base_id),
             field("consumerKind", &T::consumer_kind), field("consumerId", &T::consumer_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("status", &T::status), field("policyJson", &T::policy_json),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at))

struct KnowledgeTestRunRecord {
  std::int64_t schema_version = 1;
  std::string id;
  // Both references are optional because a test run outlives what it tested: deleting the base or
  // the index sets the column to NULL and keeps the run.
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> index_id;
  std::string query;
  std::string status;
  std::optional<std::string> answer;
  // KnowledgeTestRunRequest has no such member, so the number is not something a caller states; it
  // belongs to the citations below.
  std::int64_t citation_count = 0;
  // An array by default in the table ('[]'), as are the diagnostics, while the provenance defaults
  // to an object.
  boost::json::value citations_json;
  boost::json::value provenance_json;
  boost::json::value diagnostics_json;
  std::string created_at;
};
NUVRA_RECORD(KnowledgeTestRunRecord, "KnowledgeTestRunRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("knowledgeBaseId", &T::knowledge_base_id), field("indexId", &T::index_id),
             field("query", &T::query), field("status", &T::status), field("answer", &T::answer),
             field("citationCount", &T::citation_count), field("citationsJson", &T::citations_json),
             field("provenanceJson", &T::provenance_json),
             field("diagnosticsJson", &T::diagnostics_json), field("createdAt", &T::created_at))

struct KnowledgeIndexRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string title;
  // Not covered by the normalisers below. The 0038 backfill tells "ready" and "empty" apart and
  // treats other words as a draft.
  std::string status;
  std::string backend;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::int64_t source_count = 0;
  std::int64_t chunk_count = 0;
  std::optional<std::string> last_refreshed_at;
  // Can be set beside a "ready" status; the backfill then marks the new base "needs_review"
  // instead of "ready".
  std::optional<std::string> last_error;
  boost::json::value metadata_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(KnowledgeIndexRecord, "KnowledgeIndexRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("title", &T::title), field("status", &T::status), field("backend", &T::backend),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("sourceCount", &T::source_count), field("chunkCount", &T::chunk_count),
             field("lastRefreshedAt", &T::last_refreshed_at), field("lastError", &T::last_error),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

struct KnowledgeIndexSourceRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string index_id;
  std::string source_kind;
  std::string title;
  std::optional<std::string> uri;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> source_ref;
  // Stands in for the source's text, which has no column in this table. The text itself is stored
  // in pieces, in the chunk rows.
  std::string content_hash;
  boost::json::value metadata_json;
  boost::json::value provenance_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(KnowledgeIndexSourceRecord, "KnowledgeIndexSourceRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("indexId", &T::index_id), field("sourceKind", &T::source_kind),
             field("title", &T::title), field("uri", &T::uri),
             field("connectorId", &T::connector_id), field("resourceId", &T::resource_id),
             field("sourceRef", &T::source_ref), field("contentHash", &T::content_hash),
             field("metadataJson", &T::metadata_json), field("provenanceJson", &T::provenance_json),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct KnowledgeRefreshRunRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string index_id;
  std::string status;
  std::int64_t source_count = 0;
  std::int64_t chunk_count = 0;
  std::optional<std::string> error_message;
  std::string started_at;
  // Absent until the run has an end time, whereas the start time is required.
  std::optional<std::string> finished_at;
  boost::json::value summary_json;
};
NUVRA_RECORD(KnowledgeRefreshRunRecord, "KnowledgeRefreshRunRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("indexId", &T::index_id), field("status", &T::status),
             field("sourceCount", &T::source_count), field("chunkCount", &T::chunk_count),
             field("errorMessage", &T::error_message), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("summaryJson", &T::summary_json))

// Read by the engine only; never sent to the interface.
struct KnowledgeIndexChunkRecord {
  std::string id;
  std::int64_t schema_version = 1;
  std::string index_id;
  std::string source_id;
  // Position of the chunk for ordering; the table's index sorts by index, source and then this
  // number.
  std::int64_t chunk_index = 0;
  std::string title;
  std::optional<std::string> uri;
  std::string text;
  std::int64_t token_count = 0;
  // Absent on rows written before migration 0037 added the embedding columns.
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  // Such older rows read 0 here and an empty array as the vector, the defaults of the added
  // columns.
  std::int64_t embedding_dim = 0;
  boost::json::value embedding_vector_json;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  boost::json::value provenance_json;
  std::string created_at;
};

// Creates or updates a base. Only the title is a plain required string; the other members can be
// left out. Binding count, test results and the publish, archive and revoke times are missing on
// purpose of the type's shape: a caller cannot set them through this request.
struct KnowledgeBaseUpsertRequest {
  std::optional<std::string> id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> lifecycle_status;
  std::optional<std::string> readiness_status;
  std::optional<std::string> index_id;
  std::optional<std::string> backend;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::int64_t> source_count;
  std::optional<std::int64_t> chunk_count;
  std::optional<std::string> last_refreshed_at;
  std::optional<std::string> last_error;
  // A default-constructed Boost.JSON value is null, not an empty object, so an untouched member
  // holds JSON null.
  boost::json::value metadata;
};

// The three required strings are the same three columns the bindings table keeps unique, so they
// identify a binding even when no id is given.
struct KnowledgeBindingUpsertRequest {
  std::optional<std::string> id;
  std::string knowledge_base_id;
  std::string consumer_kind;
  std::string consumer_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> status;
  boost::json::value policy;
  boost::json::value metadata;
};

// Holds the outcome of a finished query. The run's id, creation time and citation count are not
// part of it.
struct KnowledgeTestRunRequest {
  std::string query;
  std::string status;
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> index_id;
  std::optional<std::string> answer;
  boost::json::value citations;
  boost::json::value provenance;
  boost::json::value diagnostics;
};

// The writes of one whole index (sources, chunks and its refresh run).
struct KnowledgeSourceWriteRecord {
  // Required here, unlike the ids of the upsert requests, because the chunks of the same write
  // refer to their source by it.
  std::string id;
  std::string source_kind;
  std::string title;
  // The full text of the source. It is present only in the request, as the stored source record
  // has no text member.
  std::string text;
  std::optional<std::string> uri;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> source_ref;
  boost::json::value metadata;
  boost::json::value provenance;
};

// One piece of a source. `source_id` has to name a source that exists once the write is done,
// since the chunk table declares a foreign key on it.
struct KnowledgeChunkWriteRecord {
  std::string source_id;
  std::string title;
  std::string text;
  std::optional<std::string> uri;
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  // The vector as a JSON value. The stored chunk also records a dimension, which this request does
  // not carry separately.
  boost::json::value embedding_vector;
  boost::json::value provenance;
  std::int64_t chunk_index = 0;
  std::int64_t token_count = 0;
};

// Sources and chunks travel together so that counts and references can agree: two sources with
// three chunks each mean a source count of 2 and a chunk count of 6.
struct KnowledgeIndexWriteRequest {
  std::string title;
  std::string backend;
  std::vector<KnowledgeSourceWriteRecord> sources;
  std::vector<KnowledgeChunkWriteRecord> chunks;
  std::optional<std::string> index_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  boost::json::value index_metadata;
  // Optional around a JSON value, so "no summary given" differs from a summary that is JSON null.
  std::optional<boost::json::value> run_summary;
};

// The index as stored together with the run that wrote it, so a caller needs no second read to
// report on the refresh.
struct StoredKnowledgeIndex {
  KnowledgeIndexRecord index;
  KnowledgeRefreshRunRecord refresh_run;
};

// Lifecycle, readiness and binding status: trimmed, ASCII lower-cased, "-" as "_", and one of
// the known words, else the default ("draft", "not_configured", "active").
std::string normalize_kb_lifecycle_status(std::string_view status);
std::string normalize_kb_readiness_status(std::string_view status);
std::string normalize_kb_binding_status(std::string_view status);
// Trimmed and cut at 180 characters; "Knowledge Index title is required" when empty.
Result<std::string> normalize_knowledge_title(std::string_view title);
// Exactly one of the outside backends after trimming (case matters), else "nuvra_local".
std::string normalize_knowledge_backend(std::string_view backend);

// `prefix` and 32 lower-case hex digits of a random version-4 UUID.
std::string new_knowledge_id(std::string_view prefix);

// The 64 lower-case hexadecimal digits of the SHA-256 of the text's bytes.
std::string knowledge_content_hash(std::string_view text);

// The compact JSON text of a value for a column.
Result<std::string> knowledge_json_text(const boost::json::value& value);
// The whole column text as one JSON value (the text null gives JSON null), or an empty object
// when it does not parse: a damaged column never fails its row.
boost::json::value parse_knowledge_json_column(std::string_view text);

}  // namespace nuvra::domain::knowledge
