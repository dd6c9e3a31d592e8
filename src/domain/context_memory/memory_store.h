// The records.json file: where it lies, the store lock, reading, parsing and writing it, the
// migration of older versions with its one-time backup, the prune after every put, the scoped
// read, and the two bulk changes by namespace (session removal, legacy user memory adoption).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/context_memory/memory_records.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::context_memory {

// <data>/state/context-memory/records.json.
std::filesystem::path context_memory_records_path();

// "invalid user memory scope" for a scope outside "user:" or the bare "user:local"; a local
// user's handle adopts the legacy "user:local" records each time it is opened.
Result<ContextMemoryStore> open_scoped_context_memory_store(const std::filesystem::path& path,
                                                            std::string_view scope, bool local);
// A handle that sees and writes every record (workflow summaries, session removal).
ContextMemoryStore unscoped_context_memory_store(std::filesystem::path path);

// Serialises every read-modify-write of the store: one mutex for the process and, because the
// desktop, the command line and tavrel share the data directory, an exclusive lock file beside
// the store, both held from the read to the rename.
class StoreLock {
 public:
  static Result<StoreLock> acquire(const ContextMemoryStore& store);
  StoreLock(StoreLock&&) noexcept;
  StoreLock& operator=(StoreLock&&) noexcept;
  ~StoreLock();

 private:
  struct Held;
  explicit StoreLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

Result<ContextMemoryStoreFile> parse_context_memory_store(std::string_view text);
// A missing file is an empty document of version 3; older versions are migrated in memory.
// When `doubled_key_text` is given and the file's text names a key twice, the text is kept
// there: a record's free metadata kept the last value of such a key, and a reader of a record
// laid out inside it reads that from the text (`context_memory_record_text`).
Result<ContextMemoryStoreFile> read_context_memory_store(
    const ContextMemoryStore& store, std::optional<std::string>* doubled_key_text = nullptr);
// The text of the first record of the store's text whose id is `id`; none when there is none.
std::optional<std::string_view> context_memory_record_text(std::string_view store_text,
                                                           std::string_view id);
Status write_context_memory_store(const ContextMemoryStore& store,
                                  const ContextMemoryStoreFile& document);

// The records the handle's user may use: hidden records dropped, unreviewed user records
// handed out not searchable, connection records kept only under an active grant.
Result<std::vector<NuvraContextMemoryRecord>> read_visible_context_memory(
    const ContextMemoryStore& store);
// The same rules over records already read (the projection after a legacy adoption).
Result<std::vector<NuvraContextMemoryRecord>> scope_visible_records(
    const ContextMemoryStore& store, std::vector<NuvraContextMemoryRecord> records);

// The grant of that id exists for that connection instance and is "active"; a failed read is no.
bool connection_grant_active(storage::Connection& c, std::string_view grant_id,
                             std::string_view instance_id);

// Kind text -> number removed, kinds with nothing removed left out.
using RemovalReport = std::map<std::string, std::uint64_t>;

// None: nothing to do (version 3 or higher).
Result<std::optional<RemovalReport>> migrate_context_memory_store(
    const std::filesystem::path& records_path, ContextMemoryStoreFile& document);
// Expired records out, newest "updatedAt" first, the per-group record limits.
void prune_memory_records(ContextMemoryStoreFile& document);
std::string record_group_key(const NuvraContextMemoryRecord& record);
std::map<std::string, std::uint64_t> count_records_by_kind(
    const std::vector<NuvraContextMemoryRecord>& records);
// Writes the migrated document back; none when there is no file or nothing to migrate.
Result<std::optional<RemovalReport>> cleanup_context_memory_store(const ContextMemoryStore& store);

// Removes the records whose primary namespace is "session:<id>" or "thread:<id>".
Result<std::uint64_t> forget_chat_session_memory(const ContextMemoryStore& store,
                                                 std::string_view session_id);
// Moves "user:local" records into the handle's scope (unconfirmed facts become candidates);
// gives every record of the store afterwards.
Result<std::vector<NuvraContextMemoryRecord>> adopt_legacy_user_memory(
    const ContextMemoryStore& store);

}  // namespace nuvra::domain::context_memory
