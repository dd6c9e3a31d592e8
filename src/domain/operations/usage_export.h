// The usage report: every usage record a query selects, written as JSON or CSV into the
// operations exports folder of the work root, then recorded in the operations audit log with
// the query and the ids of the records it covered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/operations/usage.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

struct OperationsUsageExportResult {
  std::uint32_t schema_version = 1;
  std::string path;
  std::string format;  // "json" or "csv"
  std::uint64_t record_count = 0;
  std::string generated_at;
  std::string audit_event_id;
};
NUVRA_RECORD(OperationsUsageExportResult, "OperationsUsageExportResult",
             field("schemaVersion", &T::schema_version), field("path", &T::path),
             field("format", &T::format), field("recordCount", &T::record_count),
             field("generatedAt", &T::generated_at), field("auditEventId", &T::audit_event_id))

// The query with its eleven keys, null for those absent, as the report and its audit event
// keep it.
boost::json::object usage_query_json(const OperationsUsageQuery& query);

// The CSV text: the header line, then one line per record; "\n" between lines, none after
// the last.
std::string usage_report_csv(const std::vector<OperationsUsageRecord>& records);

// CSV when `format` is exactly "csv", else JSON. The page of the query does not apply: every
// selected record is written. The file <work root>/Exports/Operations/
// operations-usage-<UTC %Y%m%d%H%M%S>.<ext> is replaced whole or left as it was. Errors: the
// collection's text, "写入 usage 导出文件失败: " and the cause (no audit event then), or the
// audit append's text (the report stays).
Result<OperationsUsageExportResult> export_usage_report(const OperationsUsageQuery& query,
                                                        std::string_view format);

}  // namespace nuvra::domain::operations
