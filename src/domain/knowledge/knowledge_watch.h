// Knowledge watchers: one per watched base, polling the fingerprint of its local folders,
// project directories and vaults, and refreshing the index after a debounce when it changes.
// The state lives in a process-wide registry (registry lock before any status lock) and in the
// "watch" member of the base's metadata, from which start-up restores the enabled watchers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/knowledge/knowledge_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::knowledge {

struct KnowledgeWatchStatus {
  std::int32_t schema_version = 1;
  std::string knowledge_base_id;
  bool enabled = false;
  std::string status = "stopped";
  std::vector<std::string> watched_paths;
  std::uint64_t poll_interval_ms = 10000;
  std::uint64_t debounce_ms = 1500;
  std::optional<std::string> last_event_at;
  std::optional<std::string> last_refresh_run_id;
  std::optional<std::string> error_message;
};
NUVRA_RECORD(KnowledgeWatchStatus, "KnowledgeWatchStatus",
             field("schemaVersion", &T::schema_version),
             field("knowledgeBaseId", &T::knowledge_base_id), field("enabled", &T::enabled),
             field("status", &T::status), field("watchedPaths", &T::watched_paths),
             field("pollIntervalMs", &T::poll_interval_ms), field("debounceMs", &T::debounce_ms),
             field("lastEventAt", &T::last_event_at),
             field("lastRefreshRunId", &T::last_refresh_run_id),
             field("errorMessage", &T::error_message))

struct WatchedPath {
  std::string source_kind;
  std::string key;  // source kind + ":" + path
  std::string path;
};

struct WatchFingerprint {
  std::uint64_t hash = 0;
  std::uint64_t files = 0;
  friend bool operator==(const WatchFingerprint&, const WatchFingerprint&) = default;
};

KnowledgeWatchStatus knowledge_watch_status_from_base(const KnowledgeBaseRecord& base);
Result<KnowledgeBaseRecord> save_knowledge_watch_status(storage::Connection& c,
                                                        std::string_view knowledge_base_id,
                                                        const KnowledgeWatchStatus& status);
std::vector<WatchedPath> knowledge_watched_paths(
    const std::vector<KnowledgeIndexSourceRecord>& sources);
Result<WatchFingerprint> fingerprint_watched_paths(const std::vector<WatchedPath>& paths);

// The registered watchers' statuses.
Result<std::vector<KnowledgeWatchStatus>> knowledge_watch_list();
// The registered status of the base, else the stored one.
Result<KnowledgeWatchStatus> current_knowledge_watch_status(const KnowledgeBaseRecord& base);
// Stops any watcher of the base and starts a new one (a failed first fingerprint registers a
// "failed" status and starts no task).
Result<KnowledgeWatchStatus> start_knowledge_watcher(
    storage::Connection& c, const KnowledgeBaseRecord& base,
    const std::vector<KnowledgeIndexSourceRecord>& sources, std::uint64_t poll_interval_ms,
    std::uint64_t debounce_ms);
void stop_knowledge_watcher(std::string_view knowledge_base_id);
// The program's exit: every watcher is stopped (in memory only: the stored records stay, so
// the next start restores them) and every watcher thread joined; a refresh under way is
// finished first.
void end_knowledge_watchers();
// Stops the watcher and stores `status` as the base's record, with no watcher save between.
Result<KnowledgeBaseRecord> stop_and_save_knowledge_watcher(storage::Connection& c,
                                                            std::string_view knowledge_base_id,
                                                            const KnowledgeWatchStatus& status);

// Start-up: a watcher for every listed base whose stored record is enabled and has an index.
Result<std::vector<KnowledgeWatchStatus>> restore_knowledge_watchers();

}  // namespace nuvra::domain::knowledge
