// The usage report's CSV and JSON texts, its file and its audit event.
#include "domain/operations/usage_export.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

// Tests the usage report from its CSV text up to a full export. The CSV test hands records
// straight to the formatter. The later tests use a test data folder: they append audit events, run
// export_usage_report, and then check the report file or the audit log, where the export adds an
// event of its own. That event counts as a usage record too, so a collection made after an export
// holds one record more than the events the test appended. Files are read in binary so that their
// bytes are compared unchanged.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Absent texts are written as empty quotes, but an absent number has no quotes: a missing latency
// leaves nothing between its commas and a missing cost leaves only its leading space, hence ",,
// 900, ," in the first row. A quote inside a text is doubled, and a cost has eight decimals, so
// 0.0125 becomes 0.01250000.
TEST(UsageReportCsvTest, QuotedTextsAndCommaSpaceNumbers) {
  OperationsUsageRecord a;
  a.id = "usage:a1";
  a.occurred_at = "2025-03-01T10:00:00+00:00";
  a.source = "config";
  a.action = "config.save";
  a.status = "success";
  a.estimated_tokens = 900;
  a.cost_status = "unknown";
  OperationsUsageRecord b = a;
  b.id = "usage:b";
  b.action = R"(say "hi")";
  b.provider = "openai";
  b.latency_ms = 35;
  b.estimated_cost = 0.0125;
  b.cost_status = "estimated";
  EXPECT_EQ(usage_report_csv({}),
            "id,occurredAt,source,action,provider,model,workflowId,status,latencyMs,"
            "estimatedTokens,estimatedCost,costStatus");
  // The header and the first row are each followed by a newline and the last row is not, so the
  // text after the second newline must equal the row of b exactly.
  const std::string text = usage_report_csv({a, b});
  const std::size_t first = text.find('\n');
  const std::size_t second = text.find('\n', first + 1);
  EXPECT_EQ(
      text.substr(first + 1, second - first - 1),
      R"("usage:a1","2025-03-01T10:00:00+00:00","config","config.save","","","","success",, 900, ,"unknown")");
  EXPECT_EQ(
      text.substr(second + 1),
      R"("usage:b","2025-03-01T10:00:00+00:00","config","say ""hi""","openai","","","success",35, 900, 0.01250000,"estimated")");
}

class UsageExportTest : public testing::TestEnvironment {};

// Two exports in one second keep both reports, each with its own event.
TEST_F(UsageExportTest, ASecondExportInTheSameSecondKeepsTheFirst) {
  // The clock is held at one instant, 2025-12-29T09:20:00Z, so both exports ask for the same file
  // name and the second has to find a free one.
  ManualClock clock(Timestamp(std::chrono::milliseconds(1'767'000'000'000)));
  ScopedClockForTesting scoped(clock);
  OperationsUsageQuery query;
  query.start_at = "2025-03-01T00:00:00";
  auto first = export_usage_report(query, "csv");
  auto second = export_usage_report(query, "csv");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  // The second name is the first one's stem with "-2" before the extension.
  EXPECT_EQ(fs::path(second->path).filename().string(),
            fs::path(first->path).stem().string() + "-2.csv");
  EXPECT_TRUE(fs::exists(first->path));
  EXPECT_NE(first->audit_event_id, second->audit_event_id);
}

TEST_F(UsageExportTest, JsonReportFileAndItsAuditEvent) {
  // The 250 events exceed the 200 ids that the export's event keeps. Their times run from 10:10:00
  // to 10:14:09, so e1249 is the newest.
  for (int i = 0; i < 250; ++i) {
    OperationsAuditEvent e;
    e.id = "e" + std::to_string(1000 + i);
    e.action = "skill.install";
    e.summary = "s";
    e.occurred_at = "2025-03-01T10:" + std::to_string(10 + i / 60) + ":" +
                    (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z";
    ASSERT_TRUE(append_operations_audit_event(e));
  }
  OperationsUsageQuery query;
  query.start_at = "2025-03-01T00:00:00";
  query.page_size = 1;                              // the page does not apply to a report
  auto result = export_usage_report(query, "CSV");  // only "csv" exactly is CSV
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->format, "json");
  EXPECT_EQ(result->record_count, 250u);
  const fs::path path = result->path;
  EXPECT_EQ(path.parent_path(), storage_plane::work_root() / "Exports" / "Operations");
  EXPECT_EQ(path.filename().string().rfind("operations-usage-", 0), 0u);
  EXPECT_EQ(path.extension(), ".json");
  const std::string text = read_text(path);
  ASSERT_FALSE(text.empty());
  // The JSON text ends at its last bracket, without a newline.
  EXPECT_NE(text.back(), '\n');
  auto report = json::parse(text);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("records").as_array().size(), 250u);
  // The query is written with its unset members as null, so it has 11 members although only two
  // were set here.
  EXPECT_EQ(report->at("query").as_object().size(), 11u);
  EXPECT_EQ(report->at("query").at("pageSize"), 1);
  EXPECT_EQ(report->at("estimationBasis"), "local_heuristic+audit_events");

  const auto log = read_operations_audit_log();
  // The export's event is the last one in the log. The record count stays 250 because the report's
  // records were collected before that event was appended.
  ASSERT_EQ(log.back().id, result->audit_event_id);
  EXPECT_EQ(log.back().summary, "Exported usage report (250 records)");
  EXPECT_EQ(*log.back().detail, "format=json path=" + path.string());
  const auto& payload = *log.back().payload_json;
  // The id list stops at 200 while recordCount still gives the full 250, so a reader must not take
  // the length of the list for the size of the report.
  EXPECT_EQ(payload.at("affectedRecordIds").as_array().size(), 200u);
  EXPECT_EQ(payload.at("affectedRecordIds").at(0), "usage:e1249");  // newest first
  EXPECT_EQ(payload.at("kind"), "usage_export_report");
  EXPECT_EQ(payload.at("recordCount"), 250);
}

TEST_F(UsageExportTest, TheStoredQueryReadsBackThroughItsReplayEvent) {
  for (int i = 0; i < 3; ++i) {
    OperationsAuditEvent e;
    e.id = "r" + std::to_string(i);
    e.action = "skill.install";
    e.summary = "s";
    e.occurred_at = "2025-03-0" + std::to_string(i + 1) + "T10:00:00Z";
    ASSERT_TRUE(append_operations_audit_event(e));
  }
  // The start lies between r0 (1 March) and r1 (2 March), so r1 and r2 are selected. The page is
  // the largest 64-bit value and the size is 0, to show that both are stored as given and not
  // brought within the paging bounds.
  OperationsUsageQuery query;
  query.start_at = "2025-03-02 00:00:00";
  query.granularity = OperationsUsageGranularity::kWeek;
  query.page = 18446744073709551615u;
  query.page_size = 0;
  auto result = export_usage_report(query, "json");
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->record_count, 2u);
  const auto log = read_operations_audit_log();
  const auto& stored = log.back().payload_json->at("usageQuery");
  // The stored query has its members in alphabetical order, unlike the record's own JSON text,
  // which keeps the order of the fields.
  EXPECT_EQ(json::write(stored),
            R"({"endAt":null,"granularity":"week","model":null,"onlyAffected":null,)"
            R"("page":18446744073709551615,"pageSize":0,"provider":null,"replayEventId":null,)"
            R"("source":null,"startAt":"2025-03-02 00:00:00","workflowId":null})");

  OperationsUsageQuery replay;
  replay.replay_event_id = result->audit_event_id;
  // The stored query alone would also admit the export's own event; only_affected narrows the
  // result to the two ids saved with it.
  replay.only_affected = true;
  auto set = collect_usage_records(replay);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_TRUE(set->replay);
  EXPECT_EQ(set->replay->stored_query, query);
  EXPECT_EQ(set->replay->affected_record_ids, (std::vector<std::string>{"usage:r2", "usage:r1"}));
  // The export's own event is newer than the window's start and is not affected.
  std::vector<std::string> ids;
  for (const auto& r : filter_usage_records(*set, replay)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"usage:r2", "usage:r1"}));

  // An unknown event id is no error: the set has no restriction, only_affected then has nothing to
  // narrow by, and the three events plus the export's own make 4.
  replay.replay_event_id = "no-such-event";
  auto unrestricted = collect_usage_records(replay);
  ASSERT_TRUE(unrestricted);
  EXPECT_FALSE(unrestricted->replay);
  EXPECT_EQ(filter_usage_records(*unrestricted, replay).size(), 4u);
}

TEST_F(UsageExportTest, AnUnwritableFolderRecordsNoEvent) {
  // A plain file takes the place of the "Operations" folder, so the report cannot be written. The
  // temporary stream closes at the end of its statement, which puts the file on disk before the
  // export starts.
  fs::create_directories(storage_plane::work_root() / "Exports");
  std::ofstream(storage_plane::work_root() / "Exports" / "Operations") << "a file";
  auto result = export_usage_report(default_usage_query(now()), "csv");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("写入 usage 导出文件失败: ", 0), 0u)
      << result.error().text();
  // The audit event must follow a successful write; otherwise the log would name a report that
  // does not exist.
  EXPECT_TRUE(read_operations_audit_log().empty());
}

}  // namespace
}  // namespace nuvra::domain::operations
