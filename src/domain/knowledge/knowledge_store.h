// The knowledge base store: knowledge bases, their bindings and test runs, and reads of the
// indexes the engine writes (with the one write of a whole index). Every write runs in one
// immediate transaction (joining the caller's when one is open), so a binding and its base's
// count, or a test run and the base it names, never part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/knowledge/knowledge_records.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
class Statement;
}

namespace nuvra::domain::knowledge {

// The kinds of record a write reads back at once.
enum class WrittenKnowledgeRecord { kKnowledgeBase, kKnowledgeTestRun, kKnowledgeBinding };
// The text a write answers when its read-back finds nothing: "Knowledge Base 写入后不可读取",
// "Knowledge test run 写入后不可读取" or "Knowledge binding 写入后不可读取".
std::string_view unreadable_written_record_text(WrittenKnowledgeRecord kind);
// The record read back right after its write, or that kind's text.
template <class T>
Result<T> require_written_record(WrittenKnowledgeRecord kind, std::optional<T> read) {
  if (!read) return fail(std::string(unreadable_written_record_text(kind)));
  return std::move(*read);
}

// Bases that are not archived, newest update first.
Result<std::vector<KnowledgeBaseRecord>> list_knowledge_bases(storage::Connection& c);
Result<std::optional<KnowledgeBaseRecord>> get_knowledge_base(storage::Connection& c,
                                                              std::string_view id);
Result<KnowledgeBaseRecord> upsert_knowledge_base(storage::Connection& c,
                                                  const KnowledgeBaseUpsertRequest& request);
// The stored base as a request that writes it back with new metadata.
KnowledgeBaseUpsertRequest resave_request(const KnowledgeBaseRecord& base,
                                          boost::json::value metadata);
Result<KnowledgeBaseRecord> set_knowledge_base_lifecycle(
    storage::Connection& c, std::string_view id, std::string_view lifecycle,
    std::optional<std::string_view> readiness = std::nullopt);
// Replaces only the base's metadata document (and its update time); the lifecycle columns
// stay as they are. "Knowledge Base 不存在" when no row has the id.
Result<KnowledgeBaseRecord> set_knowledge_base_metadata(storage::Connection& c, std::string_view id,
                                                        const boost::json::value& metadata);

// Live bindings; an absent filter matches everything, a given one must match exactly.
Result<std::vector<KnowledgeBindingRecord>> list_knowledge_bindings(
    storage::Connection& c, const std::optional<std::string>& knowledge_base_id,
    const std::optional<std::string>& consumer_kind, const std::optional<std::string>& consumer_id);
// The live bindings of each consumer in turn (trimmed, blank ones skipped), each binding once.
Result<std::vector<KnowledgeBindingRecord>> list_knowledge_bindings_for_consumers(
    storage::Connection& c, const std::optional<std::string>& knowledge_base_id,
    const std::optional<std::string>& consumer_kind, const std::vector<std::string>& consumer_ids);
Result<KnowledgeBindingRecord> upsert_knowledge_binding(
    storage::Connection& c, const KnowledgeBindingUpsertRequest& request);
Status archive_knowledge_binding(storage::Connection& c, std::string_view binding_id);
Status refresh_knowledge_binding_count(storage::Connection& c, std::string_view knowledge_base_id);
Status mark_knowledge_base_bound(storage::Connection& c, std::string_view knowledge_base_id);

Result<KnowledgeTestRunRecord> insert_knowledge_test_run(storage::Connection& c,
                                                         const KnowledgeTestRunRequest& request);
Result<std::optional<KnowledgeTestRunRecord>> get_knowledge_test_run(storage::Connection& c,
                                                                     std::string_view id);

Result<std::optional<KnowledgeIndexRecord>> get_knowledge_index(storage::Connection& c,
                                                                std::string_view id);

// Row readers: each reads its table's columns by position, in the order of its record, so the
// SELECT that feeds one lists exactly those columns (the chunk reader starts with the id, the
// others with schema_version). A column that does not convert is the database's error; a
// `_json` column that does not parse reads as an empty object.
Result<KnowledgeBaseRecord> knowledge_base_from_row(const storage::Statement& row);
Result<KnowledgeIndexRecord> knowledge_index_from_row(const storage::Statement& row);
Result<KnowledgeIndexSourceRecord> knowledge_source_from_row(const storage::Statement& row);
Result<KnowledgeIndexChunkRecord> knowledge_chunk_from_row(const storage::Statement& row);
Result<KnowledgeRefreshRunRecord> knowledge_refresh_run_from_row(const storage::Statement& row);
Result<KnowledgeBindingRecord> knowledge_binding_from_row(const storage::Statement& row);
Result<KnowledgeTestRunRecord> knowledge_test_run_from_row(const storage::Statement& row);

// Single-row lookups by id: the row's values, none when there is no row, or the database's
// own error (unwrapped: the caller words it).
Result<std::optional<std::string>> lookup_index_created_at(storage::Connection& c,
                                                           std::string_view index_id);
Result<std::optional<std::string>> lookup_binding_base_id(storage::Connection& c,
                                                          std::string_view binding_id);
struct KnowledgeBaseStatus {
  std::string lifecycle_status;
  std::string readiness_status;
};
Result<std::optional<KnowledgeBaseStatus>> lookup_base_status(storage::Connection& c,
                                                             std::string_view base_id);

// One refresh run by id, on a connection of its own; none when there is no such run.
Result<std::optional<KnowledgeRefreshRunRecord>> read_knowledge_refresh_run(std::string_view id);
// The same read on the caller's connection (which sees its own open transaction).
Result<std::optional<KnowledgeRefreshRunRecord>> read_knowledge_refresh_run(
    storage::Connection& c, std::string_view id);
// Ascending id order.
Result<std::vector<KnowledgeIndexSourceRecord>> list_knowledge_index_sources(
    storage::Connection& c, std::string_view index_id);
// By source id, then chunk index.
Result<std::vector<KnowledgeIndexChunkRecord>> list_knowledge_index_chunks(
    storage::Connection& c, std::string_view index_id);
Result<std::optional<KnowledgeRefreshRunRecord>> latest_knowledge_refresh_run(
    storage::Connection& c, std::string_view index_id);

// Replaces the index's sources and chunks and adds one refresh run, all or nothing (in the
// caller's transaction when one is open). Knowledge bases are left to the callers: an ingest
// writes its base, a source refresh leaves the base as it was. A source id another index
// already holds is stored with "-" and the index id's FNV-1a hash appended (as note sources
// are), so two indexes of inline texts never collide.
Result<StoredKnowledgeIndex> store_knowledge_index(storage::Connection& c,
                                                   const KnowledgeIndexWriteRequest& request);

// The standard 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace nuvra::domain::knowledge
