// The operations audit timeline: the events of the workflow releases, the configuration
// backups, the template import jobs, the manager audit log and the operations audit log,
// newest first, cut by a query.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/operations/audit_log.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

struct OperationsAuditQuery {
  std::optional<OperationsAuditSource> source;
  std::optional<OperationsAuditLevel> level;
  std::optional<std::uint64_t> limit;
};
NUVRA_RECORD(OperationsAuditQuery, "OperationsAuditQuery", field("source", &T::source),
             field("level", &T::level), field("limit", &T::limit))

// The "meta.json" of one configuration backup.
struct ConfigBackupEntry {
  std::string id;
  std::string created_at;
  std::string note;
  std::string backup_path;
  std::uint64_t size_bytes = 0;
};
NUVRA_RECORD(ConfigBackupEntry, "ConfigBackupEntry", field("id", &T::id),
             field("createdAt", &T::created_at), field("note", &T::note),
             field("backupPath", &T::backup_path), field("sizeBytes", &T::size_bytes))

// One "backup" event per entry, in order.
std::vector<OperationsAuditEvent> config_backup_audit_events(
    const std::vector<ConfigBackupEntry>& entries);

// One line "[<time>] [<category>] <message>" of the manager audit log as an event, `index` its
// position among the newest lines; none for a line of another form or a category outside
// configuration, backups, workflows, skills and services.
std::optional<OperationsAuditEvent> parse_manager_audit_line(std::string_view line,
                                                             std::size_t index);
// The newest lines of the manager audit log read by parse_manager_audit_line.
inline constexpr std::size_t kManagerAuditTimelineLines = 400;

// The entries of <data dir>/backups/config/*/meta.json, newest first; a missing folder gives
// none, a folder without "meta.json" or with one that is not an entry is skipped. Errors:
// "读取备份目录失败: ", "读取备份目录项失败: ", "读取备份元数据失败: " and the cause.
Result<std::vector<ConfigBackupEntry>> list_operations_config_backups();

// The sources whose stores live in the libraries above this one: the workflow releases
// (an error fails the timeline) and the template import jobs (a failure gives no events).
struct OperationsAuditSources {
  std::function<Result<std::vector<OperationsAuditEvent>>()> workflow_releases;
  std::function<std::vector<OperationsAuditEvent>()> template_imports;
};
// Installed once by every program that reads the timeline; until then those two sources give
// no events.
void install_operations_audit_sources(OperationsAuditSources sources);

// Sorted by occurredAt text, newest first (stable: equal texts keep the source order:
// workflow releases, backups, template imports, manager audit lines, the audit log), then
// filtered by source and level, then cut to limit.
Result<std::vector<OperationsAuditEvent>> list_operations_audit_events(
    const OperationsAuditQuery& query);

// The same ordering and cut over events already gathered.
std::vector<OperationsAuditEvent> select_operations_audit_events(
    std::vector<OperationsAuditEvent> events, const OperationsAuditQuery& query);

}  // namespace nuvra::domain::operations
