// The operations document index: the Markdown documents of the data directory with their
// title, kind, text, hash and links, kept in the cache store between runs so that a scan reads
// again only the documents whose modification time or size changed; the task lists derived
// from them and the process-wide snapshot of both lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/operations/document_links.h"
#include "domain/operations/link_ref.h"
#include "storage/cache_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

enum class OperationsDocumentKind { kDoc, kMemory, kTask, kMarkdown };
NUVRA_STRING_ENUM(OperationsDocumentKind, "OperationsDocumentKind",
                  value(OperationsDocumentKind::kDoc, "doc"),
                  value(OperationsDocumentKind::kMemory, "memory"),
                  value(OperationsDocumentKind::kTask, "task"),
                  value(OperationsDocumentKind::kMarkdown, "markdown"))

struct OperationsDocumentEntry {
  std::string id;
  std::optional<std::string> asset_id;
  std::string path;
  OperationsDocumentKind kind = OperationsDocumentKind::kMarkdown;
  std::string title;
  std::optional<std::string> updated_at;
  std::uint64_t size_bytes = 0;
  std::vector<std::string> tags;
  std::vector<OperationsLinkRef> related_workflows;
  std::vector<OperationsLinkRef> related_roles;
  std::vector<OperationsLinkRef> related_companies;
  std::vector<OperationsLinkRef> related_goals;
  std::vector<OperationsLinkRef> explicit_links;
  friend bool operator==(const OperationsDocumentEntry&, const OperationsDocumentEntry&) = default;
};
NUVRA_RECORD(OperationsDocumentEntry, "OperationsDocumentEntry", field("id", &T::id),
             field("assetId", &T::asset_id), field("path", &T::path), field("kind", &T::kind),
             field("title", &T::title), field("updatedAt", &T::updated_at),
             field("sizeBytes", &T::size_bytes), field("tags", &T::tags),
             field("relatedWorkflows", &T::related_workflows),
             field("relatedRoles", &T::related_roles),
             field("relatedCompanies", &T::related_companies),
             field("relatedGoals", &T::related_goals), field("explicitLinks", &T::explicit_links))

struct IndexedDocumentCacheItem {
  std::string path;
  std::int64_t modified_ms = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t content_hash = 0;
  std::string title;
  OperationsDocumentKind kind = OperationsDocumentKind::kMarkdown;
  std::string content;
  std::optional<std::string> updated_at;
  std::optional<OperationsDocumentEntry> entry;
  friend bool operator==(const IndexedDocumentCacheItem&,
                         const IndexedDocumentCacheItem&) = default;
};
NUVRA_RECORD(IndexedDocumentCacheItem, "IndexedDocumentCacheItem", field("path", &T::path),
             field("modifiedMs", &T::modified_ms), field("sizeBytes", &T::size_bytes),
             field("contentHash", &T::content_hash), field("title", &T::title),
             field("kind", &T::kind), field("content", &T::content),
             field("updatedAt", &T::updated_at), field("entry", &T::entry))

enum class OperationsTaskStatus { kOpen, kInProgress, kDone, kUnknown };
NUVRA_STRING_ENUM(OperationsTaskStatus, "OperationsTaskStatus",
                  value(OperationsTaskStatus::kOpen, "open"),
                  value(OperationsTaskStatus::kInProgress, "in_progress"),
                  value(OperationsTaskStatus::kDone, "done"),
                  value(OperationsTaskStatus::kUnknown, "unknown"))

struct OperationsTaskEntry {
  std::string id;
  std::optional<std::string> asset_id;
  std::string source_path;
  std::string title;
  OperationsTaskStatus status = OperationsTaskStatus::kUnknown;
  std::optional<std::string> updated_at;
  std::optional<std::string> assignee;
  std::vector<std::string> labels;
  std::vector<OperationsLinkRef> related_workflows;
  std::vector<OperationsLinkRef> related_roles;
  std::vector<OperationsLinkRef> related_companies;
  std::vector<OperationsLinkRef> related_goals;
  std::vector<OperationsLinkRef> explicit_links;
  friend bool operator==(const OperationsTaskEntry&, const OperationsTaskEntry&) = default;
};
NUVRA_RECORD(OperationsTaskEntry, "OperationsTaskEntry", field("id", &T::id),
             field("assetId", &T::asset_id), field("sourcePath", &T::source_path),
             field("title", &T::title), field("status", &T::status),
             field("updatedAt", &T::updated_at), field("assignee", &T::assignee),
             field("labels", &T::labels), field("relatedWorkflows", &T::related_workflows),
             field("relatedRoles", &T::related_roles),
             field("relatedCompanies", &T::related_companies),
             field("relatedGoals", &T::related_goals), field("explicitLinks", &T::explicit_links))

struct OperationsDocumentContent {
  OperationsDocumentEntry entry;
  std::string content;
};
NUVRA_RECORD(OperationsDocumentContent, "OperationsDocumentContent", field("entry", &T::entry),
             field("content", &T::content))

// Path text to item; std::map keeps the byte order the fingerprint walks.
using DocumentIndex = std::map<std::string, IndexedDocumentCacheItem>;
using DocumentScan = std::vector<std::pair<OperationsDocumentEntry, std::string>>;

// True when the index leaves the path out (tool, cache, log and runtime folders, app bundles).
// Touches no file.
bool is_excluded_index_path(const std::filesystem::path& path);
// Appends every Markdown file below `folder`; what cannot be read is passed over, and a folder
// reached twice through links is walked once.
void collect_markdown_files(const std::filesystem::path& folder,
                            std::vector<std::filesystem::path>& out);
// The data directory's and the skills component folder's Markdown files, sorted, each once.
std::vector<std::filesystem::path> collect_document_paths();

// Indexes one document into `index` (its text read again only when its time or size changed;
// its links always worked out anew). Nothing when its metadata cannot be read.
std::optional<std::pair<OperationsDocumentEntry, std::string>> index_operations_document(
    const std::filesystem::path& path, DocumentIndex& index,
    const std::vector<OperationsLinkTarget>& targets);
// Changes whenever anything stored in the index changes; compared within one process only.
std::uint64_t document_index_fingerprint(const DocumentIndex& index);

OperationsTaskStatus detect_task_status(std::string_view text);
// The item's entry, or one made from the item alone.
OperationsDocumentEntry cached_item_entry(const IndexedDocumentCacheItem& item);
// Both cached lists: non-excluded items, latest `updatedAt` first; tasks only of the kinds
// memory and task.
std::vector<OperationsDocumentEntry> cached_document_entries(const DocumentIndex& index);
std::vector<OperationsTaskEntry> cached_task_entries(const DocumentIndex& index);
// The tasks of a full scan, in path order, documents of every kind.
std::vector<OperationsTaskEntry> scan_task_entries(const DocumentScan& scan);

// Where the index comes from: the local tenant's cache key and the link targets of the system.
struct DocumentIndexSources {
  std::function<Result<std::string>()> cache_scope;
  std::function<Result<std::vector<OperationsLinkTarget>>()> link_targets;
};

// namespace "operations.documents", key "document-index-v1", the sources' scope.
Result<storage::CacheKey> document_index_cache_key(const DocumentIndexSources& sources);
// Every problem yields an empty index.
DocumentIndex load_document_index(const DocumentIndexSources& sources);
// Never reports a failure: a failed save leaves the previous cache file in place.
void save_document_index(const DocumentIndexSources& sources, const DocumentIndex& index);

// Full scan: prunes the items of paths no longer collected, indexes every document, saves
// when the fingerprint changed. Path order.
DocumentScan scan_operations_documents(const DocumentIndexSources& sources);
// One document, which need not lie below a scan root. Errors "读取文档失败: 文件不存在 <path>"
// and "读取文档失败: <path>".
Result<OperationsDocumentContent> read_operations_document(const DocumentIndexSources& sources,
                                                           const std::string& path);

// The process-wide snapshot of the cached lists, refreshed at each load and save, which the
// role runtime reads instead of walking the documents itself.
struct DocumentIndexSnapshot {
  storage::CacheKey key;
  std::vector<OperationsDocumentEntry> documents;
  std::vector<OperationsTaskEntry> tasks;
};
void store_role_runtime_document_cache(const storage::CacheKey& key,
                                       const std::vector<IndexedDocumentCacheItem>& items);
std::optional<DocumentIndexSnapshot> document_index_snapshot();
// Copies of both lists when the snapshot was built for the sources' current index, else two
// empty lists; the failure of working out that index is returned.
struct RoleRuntimeDocuments {
  std::vector<OperationsDocumentEntry> documents;
  std::vector<OperationsTaskEntry> tasks;
};
Result<RoleRuntimeDocuments> read_role_runtime_document_cache(const DocumentIndexSources& sources);

// Starts a full scan on a thread of its own unless one runs; true when one already ran. A
// thread that cannot be started gives up this refresh.
bool start_document_index_refresh(DocumentIndexSources sources);
// At most once every 300 seconds (by the system clock) asks for a refresh.
inline constexpr std::int64_t kDocumentIndexRefreshIntervalSeconds = 300;
void request_document_index_refresh(DocumentIndexSources sources);
// Waits until no refresh runs (tests and shutdown).
void wait_document_index_refresh();

}  // namespace nuvra::domain::operations
