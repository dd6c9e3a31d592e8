/*
 * Finds the Markdown files under the data folder and the skills component folder and turns each
 * into a document entry with a title, a kind and links to workflows, roles, companies and goals. A
 * scan loads the cached index, drops vanished files, reindexes each path and saves the index only
 * if its fingerprint changed. Unchanged files take their text from the cache, but their links are
 * worked out afresh. A successful load and a save also publish a snapshot in memory, from which
 * read_role_runtime_document_cache answers. Background refreshes run the same scan, one at a time.
 */
#include "domain/operations/document_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheNamespace = "operations.documents";
constexpr std::string_view kCacheKey = "document-index-v1";
constexpr std::string_view kCacheOwner = "operations-document-index";
constexpr std::string_view kCacheFileName = "cache.json";
// Five minutes, the lease time asked for both when a load misses and when a save begins.
constexpr std::int64_t kFillLeaseSeconds = 300;
constexpr std::string_view kAssetId = "manager-local";

struct IndexedDocumentCacheFile {
  std::vector<IndexedDocumentCacheItem> items;
};
NUVRA_RECORD(IndexedDocumentCacheFile, "IndexedDocumentCacheFile", field("items", &T::items))

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// Compares one whole path component, ignoring ASCII case: "Logs" is excluded, "logs-old" is not.
// The length test requires something before the suffix, so "Editor.app" is excluded and a bare
// ".app" is not.
bool excluded_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kNames = {
      ".runtime-payload-staging", ".build",        "agent-skill-projections",
      "archives",                 "cache",         "compatibility",
      "dogfood",                  "dogfood-build", "logs",
      "node_modules",             "runtime-payload", "target",
      "temp"};
  for (std::string_view n : kNames)
    if (equals_ignoring_ascii_case(name, n)) return true;
  return name.size() > 4 && ascii_iends_with(name, ".app");
}

// Two neighbouring components, for folders that are excluded only in that place:
// runtime/extensions is left out, extensions alone is not. The sandbox-vm test is a prefix match
// in exact case, so runtime/sandbox-vm-2 is excluded too.
bool excluded_pair(std::string_view first, std::string_view second) {
  if (equals_ignoring_ascii_case(first, "components") && equals_ignoring_ascii_case(second, "runtime")) return true;
  if (!equals_ignoring_ascii_case(first, "runtime")) return false;
  return equals_ignoring_ascii_case(second, "extensions") || equals_ignoring_ascii_case(second, "gateway-extensions") ||
         second.starts_with("sandbox-vm");
}

std::string lowercase(std::string_view text) { return lowercase_unicode(text); }

struct FileFacts {
  std::int64_t modified_ms = 0;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> updated_at;
};

std::optional<FileFacts> file_facts(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  FileFacts facts;
  // Whole milliseconds, rounded down, with times before 1970 held at 0: 1,500,900,000 ns becomes
  // 1500. The cache compares this value, while updated_at is made from the full nanoseconds.
  facts.modified_ms = ns < 0 ? 0 : ns / 1'000'000;
  facts.size_bytes = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  facts.updated_at = format_rfc3339(Timestamp(std::chrono::nanoseconds(ns)));
  return facts;
}

// The whole text, or the empty text when it cannot be read or is not UTF-8.
std::string read_document_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error drops the part already read, so a cut-off text is not indexed as the whole.
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return {};
  return text;
}

// The closing byte 0xFF cannot occur in UTF-8 and marks the end of the text, so even an empty
// document feeds the hasher one byte.
std::uint64_t content_hash(std::string_view content) {
  SipHasher h = sip_hasher_1_3();
  h.update(content);
  h.update(std::string_view("\xFF", 1));
  return h.finish();
}

OperationsLinkRef binding_ref(const OperationsDocumentBinding& b) {
  return {b.id, b.target_kind, b.target_id, b.target_label, b.source, b.priority};
}

void sort_links(std::vector<OperationsLinkRef>& links) {
  std::stable_sort(links.begin(), links.end(),
                   [](const OperationsLinkRef& a, const OperationsLinkRef& b) {
                     // Higher priority first; equal priorities go by label without regard to case,
                     // and the stable sort keeps full ties in their incoming order.
                     if (a.priority != b.priority) return a.priority > b.priority;
                     return lowercase(a.label) < lowercase(b.label);
                   });
}

// Returns a pointer into entry, so it must not outlive it. A template draft has no list; such a
// binding shows up in explicit_links only.
std::vector<OperationsLinkRef>* related_list(OperationsDocumentEntry& entry,
                                             OperationsLinkTargetKind kind) {
  switch (kind) {
    case OperationsLinkTargetKind::kWorkflow: return &entry.related_workflows;
    case OperationsLinkTargetKind::kRole: return &entry.related_roles;
    case OperationsLinkTargetKind::kCompany: return &entry.related_companies;
    case OperationsLinkTargetKind::kGoal: return &entry.related_goals;
    case OperationsLinkTargetKind::kTemplateDraft: return nullptr;
  }
  return nullptr;
}

bool is_task(OperationsTaskStatus status, std::string_view path) {
  if (status != OperationsTaskStatus::kUnknown) return true;
  const std::string lower = lowercase(path);
  return lower.find("task") != std::string::npos || lower.find("todo") != std::string::npos;
}

OperationsTaskEntry task_of(const OperationsDocumentEntry& e, OperationsTaskStatus status) {
  return {e.id,          e.asset_id,          e.path,          e.title,
          status,        e.updated_at,        std::nullopt,    e.tags,
          e.related_workflows, e.related_roles, e.related_companies, e.related_goals,
          e.explicit_links};
}

// Latest `updatedAt` text first, entries without one last.
template <class T>
void sort_latest_first(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    // If just one side has a time, that side goes first; two entries without a time count as
    // equal, which keeps the ordering strict as std::stable_sort demands.
    if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at;
    return *a.updated_at > *b.updated_at;
  });
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(epoch_millis(now()) / 1000);
}

std::mutex& snapshot_mutex() {
  static std::mutex m;
  return m;
}
std::optional<DocumentIndexSnapshot>& snapshot_slot() {
  static std::optional<DocumentIndexSnapshot> slot;
  return slot;
}

// running is atomic so that a start can claim it without the mutex; mutex and done serve the
// waiters.
struct RefreshState {
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::condition_variable done;
};
RefreshState& refresh_state() {
  static RefreshState* state = new RefreshState();  // outlives a refresh still running at exit
  return *state;
}

// No provider or a failing one means no targets: the documents are still indexed, with links from
// bindings only.
std::vector<OperationsLinkTarget> targets_of(const DocumentIndexSources& sources) {
  if (!sources.link_targets) return {};
  auto targets = sources.link_targets();
  return targets ? std::move(*targets) : std::vector<OperationsLinkTarget>{};
}

}  // namespace

// Checks each component of the path as given, including those above the indexed roots. A component
// that is not UTF-8 stays in the list as an empty slot, so that its neighbours do not form a pair
// across it.
bool is_excluded_index_path(const fs::path& path) {
  std::vector<std::optional<std::string>> parts;
  for (const fs::path& part : path) {
    std::string text = part.string();
    if (is_valid_utf8(text))
      parts.emplace_back(std::move(text));
    else
      parts.emplace_back(std::nullopt);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i]) continue;
    if (excluded_name(*parts[i])) return true;
    if (i + 1 < parts.size() && parts[i + 1] && excluded_pair(*parts[i], *parts[i + 1]))
      return true;
  }
  return false;
}

namespace {

// Depth-first walk that adds Markdown files to out. Folders that cannot be read are skipped
// silently, so the result may be partial but the walk reports no error.
void walk_markdown(const fs::path& folder, std::vector<fs::path>& out,
                   std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (is_excluded_index_path(folder)) return;
  // A folder reached again through a link is not walked twice, so link cycles end.
  if (!seen.emplace(st.st_dev, st.st_ino).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    // Hidden files and folders are left out; a name that is not UTF-8 skips this test and goes on
    // to the others.
    if (is_valid_utf8(name) && name.starts_with(".")) continue;
    if (is_excluded_index_path(entry)) continue;
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {  // follows links
      walk_markdown(entry, out, seen);
      continue;
    }
    const std::string extension = entry.extension().string();
    // Size 3 is the dot and two letters, so "a.md" and "a.MD" match and "a.mdx" does not.
    if (extension.size() == 3 && is_valid_utf8(extension) &&
        equals_ignoring_ascii_case(std::string_view(extension).substr(1), "md"))
      out.push_back(entry);
  }
}

}  // namespace

void collect_markdown_files(const fs::path& folder, std::vector<fs::path>& out) {
  std::set<std::pair<dev_t, ino_t>> seen;
  walk_markdown(folder, out, seen);
}

std::vector<fs::path> collect_document_paths() {
  std::vector<fs::path> paths;
  collect_markdown_files(storage_plane::data_dir(), paths);
  collect_markdown_files(storage_plane::skills_component_dir(), paths);
  // std::unique removes only neighbours, so the sort must come first; it also gives the scan a
  // fixed order. Duplicates arise if one root lies inside the other.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Builds the entry for one file and writes it into index under its path text. Links come from two
// places: targets whose id or label occurs in the path, title or text, ignoring case, and the
// stored bindings for the path. Both are computed on each call, even for an unchanged file,
// because targets and bindings can change without the file. Gives none, and leaves index alone, if
// the file's facts cannot be read.
std::optional<std::pair<OperationsDocumentEntry, std::string>> index_operations_document(
    const fs::path& path, DocumentIndex& index, const std::vector<OperationsLinkTarget>& targets) {
  const std::optional<FileFacts> facts = file_facts(path);
  if (!facts) return std::nullopt;
  const std::string path_text = utf8_lossy(path.string());

  const std::string stem = path.stem().string();
  // The stem "release-plan_v2" becomes the title "release plan v2".
  std::string title = is_valid_utf8(stem) ? stem : std::string("untitled");
  std::replace(title.begin(), title.end(), '-', ' ');
  std::replace(title.begin(), title.end(), '_', ' ');
  const std::string lower_path = lowercase(path_text);
  OperationsDocumentKind kind = OperationsDocumentKind::kMarkdown;
  if (lower_path.find("memory") != std::string::npos)
    kind = OperationsDocumentKind::kMemory;
  else if (lower_path.find("task") != std::string::npos ||
           lower_path.find("todo") != std::string::npos)
    kind = OperationsDocumentKind::kTask;
  else if (lower_path.find("doc") != std::string::npos)
    kind = OperationsDocumentKind::kDoc;
  std::optional<std::string> updated_at = facts->updated_at;

  std::string content;
  std::uint64_t hash = 0;
  bool have_text = false;
  if (auto held = index.find(path_text); held != index.end() &&
                                         held->second.modified_ms == facts->modified_ms &&
                                         held->second.size_bytes == facts->size_bytes) {
    // Unchanged time and size: the document is not read again.
    title = held->second.title;
    kind = held->second.kind;
    updated_at = held->second.updated_at;
    content = held->second.content;
    hash = held->second.content_hash;
    // An empty cached text is not relied on: it also stands for a file that could not be read, so
    // the file is read again.
    have_text = !content.empty();
  }
  if (!have_text) {
    content = read_document_text(path);
    hash = content_hash(content);
  }

  OperationsDocumentEntry entry;
  const std::string haystack = lowercase(path_text + " " + title + " " + content);
  for (const OperationsLinkTarget& target : targets) {
    std::vector<OperationsLinkRef>* list = related_list(entry, target.kind);
    if (list == nullptr) continue;
    if (haystack.find(lowercase(target.id)) != std::string::npos ||
        haystack.find(lowercase(target.label)) != std::string::npos)
      list->push_back({std::nullopt, target.kind, target.id, target.label,
                       OperationsLinkSource::kInferred, 20});
  }
  const auto bindings = list_bindings(path_text);
  // Stands in when the bindings cannot be read, so the document is indexed without them.
  const std::vector<OperationsDocumentBinding> none;
  for (const OperationsDocumentBinding& b : bindings ? *bindings : none) {
    std::vector<OperationsLinkRef>* list = related_list(entry, b.target_kind);
    if (list == nullptr) continue;
    OperationsLinkRef link = binding_ref(b);
    auto held = std::find_if(list->begin(), list->end(), [&](const OperationsLinkRef& l) {
      return l.kind == link.kind && l.id == link.id;
    });
    // The link with the higher priority stays, and on a tie manual beats inferred. Inferred
    // matches have 20, so a manual binding with 20 replaces one, while a binding with 10 leaves it
    // in place and is seen only in explicit_links.
    if (held == list->end()) {
      list->push_back(std::move(link));
    } else if (link.priority > held->priority ||
               (link.priority == held->priority && link.source == OperationsLinkSource::kManual &&
                held->source == OperationsLinkSource::kInferred)) {
      *held = std::move(link);
    }
  }
  for (auto* list : {&entry.related_workflows, &entry.related_roles, &entry.related_companies,
                     &entry.related_goals})
    sort_links(*list);
  if (const auto again = list_bindings(path_text)) {
    for (const OperationsDocumentBinding& b : *again) entry.explicit_links.push_back(binding_ref(b));
    sort_links(entry.explicit_links);
  }
  entry.id = path_text;
  entry.asset_id = std::string(kAssetId);
  entry.path = path_text;
  entry.kind = kind;
  entry.title = title;
  entry.updated_at = updated_at;
  entry.size_bytes = facts->size_bytes;

  // The index receives copies; the return below then moves entry and content out, so these two
  // steps cannot be swapped.
  index[path_text] = IndexedDocumentCacheItem{path_text, facts->modified_ms, facts->size_bytes,
                                              hash,      title,              kind,
                                              content,   updated_at,         entry};
  return std::make_pair(std::move(entry), std::move(content));
}

// Tells whether an index needs saving. Each text goes in after its length, which keeps "ab" and
// "c" apart from "a" and "bc"; the entry's JSON is part of it, so a change in the entry alone
// alters the value.
std::uint64_t document_index_fingerprint(const DocumentIndex& index) {
  SipHasher h = sip_hasher_1_3();
  for (const auto& [path, item] : index) {
    h.update_u64(path.size());
    h.update(path);
    h.update_u64(static_cast<std::uint64_t>(item.modified_ms));
    h.update_u64(item.size_bytes);
    h.update_u64(item.content_hash);
    if (item.entry) {
      const std::string json = to_json_text(*item.entry);
      // One more than the length, since 0 means that the item has no entry.
      h.update_u64(json.size() + 1);
      h.update(json);
    } else {
      h.update_u64(0);
    }
  }
  return h.finish();
}

// Tests run from done to open and the first hit decides for the whole text: one "[x]" beside
// several "[ ]" gives done. The lowering also makes "[X]" and "Status: Done" match.
OperationsTaskStatus detect_task_status(std::string_view text) {
  const std::string lower = lowercase(text);
  const auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("[x]") || has("status: done")) return OperationsTaskStatus::kDone;
  if (has("[/]") || has("status: in_progress") || has("status: in-progress"))
    return OperationsTaskStatus::kInProgress;
  if (has("[ ]") || has("todo") || has("task")) return OperationsTaskStatus::kOpen;
  return OperationsTaskStatus::kUnknown;
}

// A cached item without a stored entry yields one with the basic facts but no links.
OperationsDocumentEntry cached_item_entry(const IndexedDocumentCacheItem& item) {
  if (item.entry) return *item.entry;
  OperationsDocumentEntry entry;
  entry.id = item.path;
  entry.asset_id = std::string(kAssetId);
  entry.path = item.path;
  entry.kind = item.kind;
  entry.title = item.title;
  entry.updated_at = item.updated_at;
  entry.size_bytes = item.size_bytes;
  return entry;
}

namespace {

template <class Items>
std::vector<OperationsDocumentEntry> cached_documents_of(const Items& items) {
  std::vector<OperationsDocumentEntry> out;
  for (const IndexedDocumentCacheItem& item : items)
    if (!is_excluded_index_path(item.path)) out.push_back(cached_item_entry(item));
  sort_latest_first(out);
  return out;
}

// Only memory and task documents are looked at here, unlike in scan_task_entries, which judges
// documents of any kind.
template <class Items>
std::vector<OperationsTaskEntry> cached_tasks_of(const Items& items) {
  std::vector<OperationsTaskEntry> out;
  for (const IndexedDocumentCacheItem& item : items) {
    if (is_excluded_index_path(item.path)) continue;
    if (item.kind != OperationsDocumentKind::kMemory && item.kind != OperationsDocumentKind::kTask)
      continue;
    const OperationsTaskStatus status = detect_task_status(item.content);
    if (is_task(status, item.path)) out.push_back(task_of(cached_item_entry(item), status));
  }
  sort_latest_first(out);
  return out;
}

std::vector<IndexedDocumentCacheItem> items_of(const DocumentIndex& index) {
  std::vector<IndexedDocumentCacheItem> items;
  items.reserve(index.size());
  for (const auto& [path, item] : index) items.push_back(item);
  return items;
}

}  // namespace

std::vector<OperationsDocumentEntry> cached_document_entries(const DocumentIndex& index) {
  return cached_documents_of(items_of(index));
}

std::vector<OperationsTaskEntry> cached_task_entries(const DocumentIndex& index) {
  return cached_tasks_of(items_of(index));
}

// Keeps the order of the scan and does not sort by time.
std::vector<OperationsTaskEntry> scan_task_entries(const DocumentScan& scan) {
  std::vector<OperationsTaskEntry> out;
  for (const auto& [entry, content] : scan) {
    const OperationsTaskStatus status = detect_task_status(content);
    if (is_task(status, entry.path)) out.push_back(task_of(entry, status));
  }
  return out;
}

// Without a scope provider there is no key; loading and saving then do without the cache, while
// read_role_runtime_document_cache passes the error on.
Result<storage::CacheKey> document_index_cache_key(const DocumentIndexSources& sources) {
  if (!sources.cache_scope) return fail("document index has no cache scope");
  NUVRA_TRY_LET(std::string scope, sources.cache_scope());
  return storage::CacheKey{std::string(kCacheNamespace), std::string(kCacheKey),
                           std::move(scope)};
}

// A miss or a failure on the way gives an empty index, which costs a full reread but no error.
DocumentIndex load_document_index(const DocumentIndexSources& sources) {
  auto store = storage::open_cache_store();
  auto key = document_index_cache_key(sources);
  if (!store || !key) return {};
  auto path = storage::materialize_cache_file(*key, kCacheOwner, kCacheFileName);
  if (!path) return {};
  const std::int64_t now = now_seconds();
  auto freshness = storage::cache_materialize(**store, *key, *path, now);
  if (!freshness || *freshness == storage::CacheFreshness::kMiss) {
    // The filler of a miss holds the lease, so the save that follows may write.
    (void)storage::acquire_cache_lease(**store, *key, now, kFillLeaseSeconds);
    return {};
  }
  const std::string text = read_document_text(*path);
  auto file = from_json_text<IndexedDocumentCacheFile>(text);
  if (!file) return {};
  std::erase_if(file->items,
                [](const IndexedDocumentCacheItem& i) { return is_excluded_index_path(i.path); });
  // The snapshot must be taken before the loop, which moves the items out of file.
  store_role_runtime_document_cache(*key, file->items);
  DocumentIndex index;
  for (IndexedDocumentCacheItem& item : file->items) {
    std::string p = item.path;
    index[p] = std::move(item);
  }
  return index;
}

void save_document_index(const DocumentIndexSources& sources, const DocumentIndex& index) {
  // Saves of one process never write the temporary file at the same time.
  static std::mutex save_mutex;
  const std::lock_guard lock(save_mutex);
  const std::vector<IndexedDocumentCacheItem> items = items_of(index);
  auto store = storage::open_cache_store();
  auto key = document_index_cache_key(sources);
  if (!store || !key) return;
  // Published before the lease is asked for, so this process sees the new documents even when
  // another one holds the lease.
  store_role_runtime_document_cache(*key, items);
  auto path = storage::materialize_cache_file(*key, kCacheOwner, kCacheFileName);
  if (!path || !path->has_parent_path()) return;
  // This local hides the function now(), hence the qualified nuvra::now() below.
  const std::int64_t now = now_seconds();
  auto lease = storage::acquire_cache_lease(**store, *key, now, kFillLeaseSeconds);
  if (!lease || !*lease) return;  // another process fills the cache
  const fs::path folder = path->parent_path();
  std::string operation_id = folder.filename().string();
  if (operation_id.empty() || !is_valid_utf8(operation_id)) operation_id = "document-index";
  // The manifest must be written before the temporary file is made; without it the save is given
  // up.
  if (!storage::write_temp_operation_manifest(folder, kCacheOwner, operation_id,
                                              nuvra::now()))
    return;
  const fs::path temp = storage::unused_temporary_beside(*path);
  const std::string text = to_json_text(IndexedDocumentCacheFile{items});
  std::error_code ec;
  {
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (file == nullptr) return;
    std::setvbuf(file, nullptr, _IOFBF, 8192);
    // fflush empties the stdio buffer into the kernel and fsync then forces the data to disk, so
    // the rename does not bring in a file whose bytes are still unwritten.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                         std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
      fs::remove(temp, ec);
      return;
    }
  }
  // The rename replaces the old file in one step: a reader sees the old index or the new one.
  fs::rename(temp, *path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return;
  }
  const std::string tags[] = {std::string(kCacheOwner)};
  (void)storage::cache_put(**store, *key, *path, tags, now);
}

DocumentScan scan_operations_documents(const DocumentIndexSources& sources) {
  const std::vector<fs::path> paths = collect_document_paths();
  DocumentIndex index = load_document_index(sources);
  // Taken before the vanished documents are erased, so a deletion alone already changes the
  // fingerprint and causes a save.
  const std::uint64_t before = document_index_fingerprint(index);
  std::set<std::string> collected;
  // The same lossy text that index_operations_document uses as key; raw path bytes would not match
  // for names that are not UTF-8.
  for (const fs::path& p : paths) collected.insert(utf8_lossy(p.string()));
  std::erase_if(index, [&](const auto& item) { return !collected.contains(item.first); });
  const std::vector<OperationsLinkTarget> targets = targets_of(sources);
  DocumentScan result;
  for (const fs::path& p : paths)
    if (auto indexed = index_operations_document(p, index, targets))
      result.push_back(std::move(*indexed));
  if (document_index_fingerprint(index) != before) save_document_index(sources, index);
  return result;
}

// Indexes one document through the same cache as a scan, so an unchanged file with cached text is
// not read again and a changed one updates the stored index. The other items stay as loaded.
Result<OperationsDocumentContent> read_operations_document(const DocumentIndexSources& sources,
                                                           const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("读取文档失败: 文件不存在 " + path);
  DocumentIndex index = load_document_index(sources);
  const std::uint64_t before = document_index_fingerprint(index);
  auto indexed = index_operations_document(path, index, targets_of(sources));
  if (!indexed) return fail("读取文档失败: " + path);
  if (document_index_fingerprint(index) != before) save_document_index(sources, index);
  return OperationsDocumentContent{std::move(indexed->first), std::move(indexed->second)};
}

void store_role_runtime_document_cache(const storage::CacheKey& key,
                                       const std::vector<IndexedDocumentCacheItem>& items) {
  DocumentIndexSnapshot snapshot{key, cached_documents_of(items), cached_tasks_of(items)};
  const std::lock_guard lock(snapshot_mutex());
  snapshot_slot() = std::move(snapshot);
}

std::optional<DocumentIndexSnapshot> document_index_snapshot() {
  const std::lock_guard lock(snapshot_mutex());
  return snapshot_slot();
}

// Serves the snapshot only if namespace, key and scope all equal the current ones; otherwise, as
// before the first load, the answer is empty and not an error.
Result<RoleRuntimeDocuments> read_role_runtime_document_cache(const DocumentIndexSources& sources) {
  NUVRA_TRY_LET(storage::CacheKey key, document_index_cache_key(sources));
  const std::lock_guard lock(snapshot_mutex());
  const std::optional<DocumentIndexSnapshot>& slot = snapshot_slot();
  const bool same =
      slot && slot->key.ns == key.ns && slot->key.key == key.key && slot->key.scope == key.scope;
  if (!same) return RoleRuntimeDocuments{};
  return RoleRuntimeDocuments{slot->documents, slot->tasks};
}

// Returns true if a refresh was already running, false if this call claimed the run.
bool start_document_index_refresh(DocumentIndexSources sources) {
  RefreshState& state = refresh_state();
  // exchange sets the flag and reads the old value in one step, so of two simultaneous callers
  // only one goes on.
  if (state.running.exchange(true)) return true;
  auto finished = [&state] {
    {
      // Changed under the mutex although it is atomic: otherwise a waiter could test it, miss the
      // notification and then sleep on.
      const std::lock_guard lock(state.mutex);
      state.running = false;
    }
    state.done.notify_all();
  };
  // Blocking work of the shared runtime, so the program's stop awaits a scan under way; one
  // refused there is given up and the next request may try again.
  (void)run_blocking(
      "operations_document_index_refresh",
      [sources = std::move(sources)] { (void)scan_operations_documents(sources); },
      [finished](Result<void>) { finished(); });
  return false;
}

void request_document_index_refresh(DocumentIndexSources sources) {
  static std::mutex mutex;
  static std::optional<Timestamp> last;
  {
    const std::lock_guard lock(mutex);
    const Timestamp current = now();
    // The first call passes, since last is empty. Later ones are dropped until the interval has
    // gone by since the last accepted request, even if that one found a refresh running.
    if (last && current - *last < std::chrono::seconds(kDocumentIndexRefreshIntervalSeconds)) {
      return;
    }
    last = current;
  }
  (void)start_document_index_refresh(std::move(sources));
}

// Returns at once if nothing runs; the predicate also covers spurious wakeups.
void wait_document_index_refresh() {
  RefreshState& state = refresh_state();
  std::unique_lock lock(state.mutex);
  state.done.wait(lock, [&] { return !state.running.load(); });
}

}  // namespace nuvra::domain::operations
