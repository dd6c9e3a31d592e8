/*
 * Turns the usage records a query selects into a report on disk and leaves an audit event that
 * describes it. The export collects the records, filters them, renders CSV or pretty JSON in
 * memory, writes the file, and only then appends the event, so an event never points to a report
 * that was not written. The event carries the query and record ids under the keys that usage
 * replay reads, which lets a later usage query name this export and select by it again.
 */
#include "domain/operations/usage_export.h"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/json_writer.h"

namespace nuvra::domain::operations {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Same text as the default of estimation_basis in OperationsUsageOverview; change both together.
constexpr std::string_view kEstimationBasis = "local_heuristic+audit_events";

// Doubles each inner quote, so a"b becomes "a""b". An absent value and an empty string both come
// out as "".
void append_quoted(std::string& out, const std::optional<std::string>& value) {
  out.push_back('"');
  if (value) {
    for (char c : *value) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string utc_stamp(Timestamp t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  // The stamp takes 14 characters for a four-digit year, plus the terminator; strftime returns 0
  // when the result does not fit, which would give an empty stamp.
  char buffer[16];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm));
}

}  // namespace

boost::json::object usage_query_json(const OperationsUsageQuery& q) {
  return to_json_value(q).as_object();
}

std::string usage_report_csv(const std::vector<OperationsUsageRecord>& records) {
  std::string out =
      "id,occurredAt,source,action,provider,model,workflowId,status,latencyMs,estimatedTokens,"
      "estimatedCost,costStatus";
  for (const OperationsUsageRecord& r : records) {
    out.push_back('\n');
    // Wrapping the required strings as optionals lets the eight text columns share one loop. Their
    // order must match the header line.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(r.id), std::optional<std::string>(r.occurred_at),
          std::optional<std::string>(r.source), std::optional<std::string>(r.action), r.provider,
          r.model, r.workflow_id, std::optional<std::string>(r.status)}) {
      append_quoted(out, text);
      out.push_back(',');
    }
    if (r.latency_ms) out += std::to_string(*r.latency_ms);
    out += ", ";
    if (r.estimated_tokens) out += std::to_string(*r.estimated_tokens);
    out += ", ";
    // Fixed notation with eight decimals keeps tiny costs out of exponent form: 0.0000125 is
    // written as 0.00001250. An unknown cost leaves the column empty, unlike a cost of zero.
    if (r.estimated_cost) out += fmt::format("{:.8f}", *r.estimated_cost);
    out.push_back(',');
    append_quoted(out, r.cost_status);
  }
  return out;
}

Result<OperationsUsageExportResult> export_usage_report(const OperationsUsageQuery& query,
                                                        std::string_view format) {
  NUVRA_TRY_LET(OperationsUsageSet set, collect_usage_records(query));
  const std::vector<OperationsUsageRecord> selected = filter_usage_records(set, query);
  // One instant serves the file name, generatedAt, the audit id and the event time, so they all
  // agree.
  const Timestamp at = now();
  const std::string generated_at = format_rfc3339(at);
  const bool csv = format == "csv";
  const std::string extension = csv ? "csv" : "json";
  const fs::path folder = storage_plane::work_root() / "Exports" / "Operations";
  // A second export within the same second takes the next free name instead of replacing
  // the first report.
  fs::path path = folder / fmt::format("operations-usage-{}.{}", utc_stamp(at), extension);
  for (int n = 2; fs::exists(path); ++n)
    path = folder / fmt::format("operations-usage-{}-{}.{}", utc_stamp(at), n, extension);

  std::string text;
  if (csv) {
    text = usage_report_csv(selected);
  } else {
    bj::array records;
    records.reserve(selected.size());
    for (const OperationsUsageRecord& r : selected) records.push_back(to_json_value(r));
    bj::object report{{"estimated", true},
                      {"estimationBasis", kEstimationBasis},
                      {"generatedAt", generated_at},
                      {"query", usage_query_json(query)},
                      {"records", std::move(records)}};
    text = json::write(report, json::Style::kPretty);
  }

  // With the error code, a folder that cannot be created becomes an error result instead of an
  // exception; an existing folder is no error.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("写入 usage 导出文件失败: {}", ec.message());
  // Written beside and renamed in: a failure never leaves a partial report.
  storage::AtomicWriteStep step{};
  if (auto written = storage::write_file_atomic_stepwise(path, text, step); !written) {
    return fail("写入 usage 导出文件失败: {}", written.error().text());
  }

  bj::array affected;
  // Caps the ids in the event at 200, while recordCount keeps the full number: 350 selected
  // records give 200 ids and a count of 350.
  for (std::size_t i = 0; i < selected.size() && i < 200; ++i)
    affected.push_back(bj::value(bj::string(selected[i].id)));
  OperationsAuditEvent event;
  event.id = next_operations_audit_id("operations-usage-export-", epoch_millis(at));
  event.source = OperationsAuditSource::kOperations;
  event.level = OperationsAuditLevel::kInfo;
  event.action = "operations.export_usage_report";
  event.summary = fmt::format("Exported usage report ({} records)", selected.size());
  event.detail = fmt::format("format={} path={}", extension, path.string());
  // Replay looks up usageQuery and affectedRecordIds by name, so renaming either key here would
  // break restricting a query by this event.
  event.payload_json = bj::object{
      {"affectedRecordIds", std::move(affected)}, {"estimated", true},
      {"estimationBasis", kEstimationBasis},      {"kind", "usage_export_report"},
      {"recordCount", selected.size()},           {"usageQuery", usage_query_json(query)}};
  event.occurred_at = generated_at;
  NUVRA_TRY(append_operations_audit_event(event));

  OperationsUsageExportResult result;
  result.path = path.string();
  // The format actually written, not the one asked for: a request for "xml" reports "json".
  result.format = extension;
  result.record_count = selected.size();
  result.generated_at = generated_at;
  result.audit_event_id = event.id;
  return result;
}

}  // namespace nuvra::domain::operations
