// Maintenance of app.db: metadata-only diagnostics, the table scope audit, the backup record and
// the listing of the backups, and the archive-and-prune pass over old event rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::storage {

inline constexpr std::string_view kDiagnosticsRedaction =
    "metadata-only; table names, counts, and byte estimates; no row values";
inline constexpr std::string_view kScopeAuditRedaction =
    "metadata-only; table names, column names, row counts, and scope derivation notes; no row "
    "values";
inline constexpr std::string_view kRetentionRedaction =
    "archive contains table, group, order, event type, timestamps, and payload byte counts only";

struct TableDiagnostics {
  std::string name;
  std::uint64_t row_count = 0;
  // The largest sum of the byte lengths of a row's first columns; the query returns one number,
  // never a value.
  std::uint64_t largest_row_bytes_estimate = 0;
};
NUVRA_RECORD(TableDiagnostics, "TableDiagnostics", field("name", &T::name),
             field("rowCount", &T::row_count),
             field("largestRowBytesEstimate", &T::largest_row_bytes_estimate))

inline constexpr std::size_t kRowSizeColumnLimit = 80;

// One "COALESCE(length(CAST(<column> AS BLOB)), 0)" per counted column (the first 80), in column
// order; joined with " + " they give a row's size in bytes, NULL counting 0.
std::vector<std::string> row_size_terms(const std::vector<std::string>& column_names);

struct AppDatabaseDiagnostics {
  std::uint32_t schema_version = 1;
  std::string generated_at;
  std::string database_path;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t wal_size_bytes = 0;
  std::uint64_t shm_size_bytes = 0;
  std::uint64_t page_size = 0;
  std::uint64_t page_count = 0;
  std::uint64_t freelist_count = 0;
  std::uint64_t table_count = 0;
  std::uint64_t total_row_count = 0;
  std::vector<TableDiagnostics> tables;
  std::string redaction{kDiagnosticsRedaction};
};
NUVRA_RECORD(AppDatabaseDiagnostics, "AppDatabaseDiagnostics",
             field("schemaVersion", &T::schema_version), field("generatedAt", &T::generated_at),
             field("databasePath", &T::database_path), field("fileSizeBytes", &T::file_size_bytes),
             field("walSizeBytes", &T::wal_size_bytes), field("shmSizeBytes", &T::shm_size_bytes),
             field("pageSize", &T::page_size), field("pageCount", &T::page_count),
             field("freelistCount", &T::freelist_count), field("tableCount", &T::table_count),
             field("totalRowCount", &T::total_row_count), field("tables", &T::tables),
             field("redaction", &T::redaction))

// Diagnostics of the database behind `connection`, in table-name order. Only the schema, page
// statistics and row counts are read; an unreadable table fails the whole call.
Result<AppDatabaseDiagnostics> inspect_database(Connection& connection);
// The same over a fresh open_app_database() connection.
Result<AppDatabaseDiagnostics> inspect_app_database();

struct TableScopeEntry {
  std::string name;
  std::uint64_t row_count = 0;
  std::vector<std::string> columns;
  std::string scope_status;  // "direct", "indirect" or "missing"
  std::vector<std::string> scope_evidence;
  bool has_tenant_id = false;
  bool has_project_id = false;
  bool has_company_id = false;
  bool has_internal_workspace_id = false;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(TableScopeEntry, "TableScopeEntry", field("name", &T::name),
             field("rowCount", &T::row_count), field("columns", &T::columns),
             field("scopeStatus", &T::scope_status), field("scopeEvidence", &T::scope_evidence),
             field("hasTenantId", &T::has_tenant_id), field("hasProjectId", &T::has_project_id),
             field("hasCompanyId", &T::has_company_id),
             field("hasInternalWorkspaceId", &T::has_internal_workspace_id),
             field("diagnostics", &T::diagnostics))

struct ScopeAuditSummary {
  std::uint64_t direct_count = 0;
  std::uint64_t indirect_count = 0;
  std::uint64_t missing_count = 0;
  std::uint64_t internal_workspace_id_count = 0;
};
NUVRA_RECORD(ScopeAuditSummary, "ScopeAuditSummary", field("directCount", &T::direct_count),
             field("indirectCount", &T::indirect_count), field("missingCount", &T::missing_count),
             field("internalWorkspaceIdCount", &T::internal_workspace_id_count))

struct ScopeAuditReport {
  std::uint32_t schema_version = 1;
  std::string database_path = ":memory-or-connection";
  std::string generated_at;
  std::uint64_t table_count = 0;
  ScopeAuditSummary summary;
  std::vector<TableScopeEntry> tables;
  std::string redaction{kScopeAuditRedaction};
};
NUVRA_RECORD(ScopeAuditReport, "ScopeAuditReport", field("schemaVersion", &T::schema_version),
             field("databasePath", &T::database_path), field("generatedAt", &T::generated_at),
             field("tableCount", &T::table_count), field("summary", &T::summary),
             field("tables", &T::tables), field("redaction", &T::redaction))

// How each table's rows find their tenant, project or company: by a column of their own, through
// a parent table, or not at all. Reads the schema and counts only; any failed query fails the
// whole audit with that step's text.
Result<ScopeAuditReport> audit_sqlite_table_scopes(Connection& connection);

// Table name -> its column names, as the scope audit reads them.
using ScopeColumnMap = std::map<std::string, std::vector<std::string>, std::less<>>;
// Whether the table is known and has any of the tenant, project or company columns (local
// forms included).
bool table_has_scope_columns(const ScopeColumnMap& columns, std::string_view table);
// At most one line telling through which column the referred table's scope is reached.
void add_scope_hint(const ScopeColumnMap& columns, std::vector<std::string>& hints,
                    std::string_view column, std::string_view referred);
// The audit of app.db, with "databasePath" set to its path.
Result<ScopeAuditReport> audit_table_scopes();

// The record form of a backup: "schemaVersion", "generatedAt", "databasePath", "backupPath",
// "sizeBytes", "method", "integrityCheck".
NUVRA_RECORD(AppDatabaseBackup, "AppDatabaseBackup", field("schemaVersion", &T::schema_version),
             field("generatedAt", &T::generated_at), field("databasePath", &T::database_path),
             field("backupPath", &T::backup_path), field("sizeBytes", &T::size_bytes),
             field("method", &T::method), field("integrityCheck", &T::integrity_check))

// The name a backup of app.db gets in its folder: "app-db-", the 17 digit UTC time
// ("%Y%m%d%H%M%S%3f") and ".db".
std::string app_database_backup_file_name(Timestamp time);

// One backup of app.db found in the backup folder; `created_at` is the RFC 3339 form of the time
// its name carries.
struct AppDatabaseBackupFile {
  std::string file_name;
  std::string backup_path;
  std::uint64_t size_bytes = 0;
  std::string created_at;
};
NUVRA_RECORD(AppDatabaseBackupFile, "AppDatabaseBackupFile", field("fileName", &T::file_name),
             field("backupPath", &T::backup_path), field("sizeBytes", &T::size_bytes),
             field("createdAt", &T::created_at))

// The regular files of `folder` named as app_database_backup_file_name names them, newest
// first; nothing else there is a backup. A folder that is not there holds none; one that cannot
// be read is an error.
Result<std::vector<AppDatabaseBackupFile>> list_app_database_backups(
    const std::filesystem::path& folder);

// One event table the retention pass works on.
struct RetentionTableRule {
  std::string_view table;
  std::string_view group_column;
  std::string_view order_column;
  std::string_view payload_column;
  std::string_view archive_group;
  int max_age_days = 0;
  // An SQL condition on the table's rows (alias "e"); empty for none.
  std::string_view extra_condition;
};

// execution_events, chat_v2_stream_events, chat_run_events, audit_events and
// connector_usage_events, in that order.
const std::vector<RetentionTableRule>& event_retention_rules();

struct RetentionTableResult {
  std::string table;
  std::string archive_group;
  std::uint64_t archived_rows = 0;
  std::uint64_t deleted_rows = 0;
  // Absent when nothing was selected, so no file was written.
  std::optional<std::string> archive_file;
};
NUVRA_RECORD(RetentionTableResult, "RetentionTableResult", field("table", &T::table),
             field("archiveGroup", &T::archive_group), field("archivedRows", &T::archived_rows),
             field("deletedRows", &T::deleted_rows), field("archiveFile", &T::archive_file))

struct EventRetentionResult {
  std::uint32_t schema_version = 1;
  std::string generated_at;
  std::string archive_path;
  std::vector<RetentionTableResult> tables;
  std::string redaction{kRetentionRedaction};
};
NUVRA_RECORD(EventRetentionResult, "EventRetentionResult",
             field("schemaVersion", &T::schema_version), field("generatedAt", &T::generated_at),
             field("archivePath", &T::archive_path), field("tables", &T::tables),
             field("redaction", &T::redaction))

// One archive-and-prune pass over the event tables that exist. Per table: the rows ranked beyond
// `keep_recent_per_group` in their group (newest first) or older than the table's age, at most
// `max_rows_per_table`, ordered by group and order (0 counts as 1 for both). Each table's rows
// are written to "<archive>/<group>/<table>-<17 digit UTC time>.jsonl" and then deleted by id in
// one transaction; the result is also written as "retention-run-<time>.json". Afterwards old
// archives of this pass's own naming are removed: 90 days under "chat-runtime", 365 days under
// "audit" and for the manifests in the archive folder itself.
Result<EventRetentionResult> run_event_retention(Connection& connection,
                                                 const std::filesystem::path& archive_dir,
                                                 std::uint64_t keep_recent_per_group,
                                                 std::uint64_t max_rows_per_table);
// The same over a fresh open_app_database() connection.
Result<EventRetentionResult> run_event_retention(const std::filesystem::path& archive_dir,
                                                 std::uint64_t keep_recent_per_group,
                                                 std::uint64_t max_rows_per_table);

}  // namespace nuvra::storage
