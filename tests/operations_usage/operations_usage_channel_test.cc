// The usage commands through the desktop's outside test channel, over an operations audit log,
// a chat session ledger and model prices laid down before the program starts.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks usage reporting from stored files to command answers. The fixture writes four audit
// events, of which three become usage records, and a chat ledger that yields a fourth; each test
// then starts the program, sends commands and compares the JSON with figures worked out from those
// seeds. The audit log is input and output at once: an export appends its own event there, and a
// later query can replay that event by id. Steps inside a test therefore depend on their order,
// and the seeds must be on disk before start_desktop.
std::string utc_seconds_ago(int seconds) {
  const std::time_t t = std::time(nullptr) - seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The formatted text is 25 characters, so it fits with its terminator. strftime returns the
  // length written, which sizes the string, and the literal +00:00 is right only because gmtime_r
  // gave UTC.
  char buffer[32];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm));
}

// Boost.JSON objects keep insertion order, so comparing this list checks the order in which the
// program wrote its keys. Object equality ignores that order, which is why some answers are
// checked both ways. A value that is not an object throws.
std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  return keys;
}

// A folder that does not exist gives an empty list instead of an exception, because the error code
// overload then yields an end iterator.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
  return out;
}

// A final newline adds no empty last line, but blank lines in between are kept: "a\n\nb\n" gives
// "a", "", "b". This lets a test count log lines directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class OperationsUsageChannelTest : public testing::DesktopChannelTest {
 protected:
  OperationsUsageChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // Seeds the files but leaves the start to each test. The base SetUp runs first, before the paths
  // below are used.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Both stamps lie a little in the past, so a window that runs up to the moment of the query
    // takes them in.
    now_a_ = utc_seconds_ago(2);
    now_b_ = utc_seconds_ago(3);
    // The default model, gpt-4o-mini, has no price here and gpt-4o has one. Events that fall back
    // to the default therefore have an unknown cost, while ev-a can be priced.
    testing::write_file(
        data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        R"({"agents":{"defaults":{"model":{"primary":"openai/gpt-4o-mini"}}},)"
        R"("models":{"providers":{"openai":{"models":[{"id":"gpt-4o","cost":{"input":2.5,"output":10}}]}}}})");
    // The events differ on purpose: ev-a gives tokens and latency in key=value form, ev-b names
    // its model in "key: value | key: value" form and its workflow in the payload, ev-old names no
    // model at all, and ev-bad, whose source is capitalised, must produce no record.
    testing::write_file(
        audit_log(),
        R"({"id":"ev-a","source":"operations","level":"info","action":"operations.sync",)"
        R"("summary":"s","detail":"model=openai/gpt-4o, tokens=1000, latency_ms=200",)"
        R"("payloadJson":null,"occurredAt":")" +
            now_a_ + R"(","relatedResourceId":null})" "\n" +
            R"({"id":"ev-b","source":"workflow","level":"error","action":"workflow.run.failed",)"
            R"("summary":"s","detail":"provider: anthropic | model: claude",)"
            R"("payloadJson":{"workflowId":"wf-9"},"occurredAt":")" +
            now_b_ + R"("})" "\n" +
            R"({"id":"ev-old","source":"config","level":"warning","action":"config.save",)"
            R"("summary":"s","occurredAt":"2020-01-06T10:00:00+00:00"})" "\n" +
            R"({"id":"ev-bad","source":"Operations","level":"info","action":"x","summary":"s",)"
            R"("occurredAt":"2020-01-06T10:00:00+00:00"})" "\n");
    // Only the usage.updated line carries usage, so the two lines of this one turn must give a
    // single record. Its cost is reported by the provider and has to be kept, not worked out again
    // from the price table.
    testing::write_file(
        data_dir() / "observability" / "chat-ledgers" / "sessions" / "s1.jsonl",
        R"({"eventType":"usage.updated","sessionId":"s1","turnId":"t1","sequence":1,)"
        R"("occurredAt":"2020-01-08T09:00:00+00:00","payloadJson":{"usage":{"totalTokens":300,)"
        R"("providerId":"openai","modelId":"gpt-4o","costSummary":{"amount":0.02,)"
        R"("reliability":"reported"}}}})" "\n"
        R"({"eventType":"message.appended","sessionId":"s1","turnId":"t1"})" "\n");
  }
  fs::path audit_log() const {
    return data_dir() / "observability" / "operations" / "audit-events.jsonl";
  }
  fs::path exports() const { return work_root() / "Exports" / "Operations"; }
  std::string now_a_, now_b_;
};

TEST_F(OperationsUsageChannelTest, ReadingCommandsAnswerOverAuditEventsAndChatTurns) {
  start_desktop();
  // Without a query: this month to date, so only the two recent events.
  const bj::value overview = ok("operations_get_usage_overview", bj::object{});
  EXPECT_EQ(keys_of(overview),
            (std::vector<std::string>{"totalRequests", "successCount", "failedCount",
                                      "successRate", "failedRate", "avgLatencyMs",
                                      "estimatedCost", "totalEstimatedTokens", "estimated",
                                      "estimationBasis", "unknownCostCount"}));
  // ev-a and ev-b are counted, the second as failed because its level is error, so the success
  // rate is 1 / 2 = 0.5.
  EXPECT_EQ(overview.at("totalRequests"), 2);
  EXPECT_EQ(overview.at("failedCount"), 1);
  EXPECT_EQ(overview.at("successRate"), 0.5);
  // Only ev-a has a latency. Counting ev-b as zero would give 100, so missing values must stay out
  // of the average. The literal is a double because Boost.JSON does not hold an integer equal to a
  // double.
  EXPECT_EQ(overview.at("avgLatencyMs"), 200.0);
  // The figure equals 1000 × (2.5 + 10) / 1,000,000, which is ev-a's token count at both gpt-4o
  // rates. ev-b has no known price and adds nothing.
  EXPECT_EQ(overview.at("estimatedCost"), 0.0125);
  // ev-a states its 1000 tokens; the other 2200 are the estimate for ev-b, which states none.
  EXPECT_EQ(overview.at("totalEstimatedTokens"), 1000 + 2200);
  EXPECT_EQ(overview.at("estimationBasis"), "local_heuristic+audit_events");
  // Counted over everything collected: the unpriced workflow and configuration events.
  EXPECT_EQ(overview.at("unknownCostCount"), 2);
  EXPECT_EQ(ok("operations_get_usage_overview", bj::object{{"query", nullptr}}), overview);

  // Only a granularity: no window, by ISO week; the old week first.
  const bj::value weeks =
      ok("operations_get_usage_timeseries", bj::object{{"query", {{"granularity", "week"}}}});
  ASSERT_EQ(weeks.as_array().size(), 2u) << bj::serialize(weeks);
  // 6 January 2020 is a Monday and opens ISO week 2, which also holds the chat turn of the 8th.
  // The cost is the chat's 0.02 alone since ev-old is unpriced, and with no latency in the bucket
  // the average is null, not zero. A warning does not count as failed.
  EXPECT_EQ(weeks.at(0), bj::parse(
            R"({"bucketStart":"2020-01-06T00:00:00","bucketLabel":"2020 W2","requestCount":2,)"
            R"("failedCount":0,"estimatedCost":0.02,"avgLatencyMs":null})"));
  EXPECT_EQ(weeks.at(1).at("requestCount"), 2);
  EXPECT_EQ(weeks.at(1).at("failedCount"), 1);

  // An empty query object is not the same as a missing or null query: it sets no window, so all
  // four records take part.
  const bj::value breakdown =
      ok("operations_get_usage_breakdown", bj::object{{"query", bj::object{}}});
  const bj::value& providers = breakdown.at("provider");
  ASSERT_EQ(providers.as_array().size(), 2u) << bj::serialize(breakdown);
  // The configuration event takes the default model's provider.
  EXPECT_EQ(providers.at(0).at("key"), "openai");
  // ev-a, ev-old and the chat turn make 3 of 4 records, hence the 0.75 share.
  EXPECT_EQ(providers.at(0).at("requestCount"), 3);
  EXPECT_EQ(providers.at(0).at("share"), 0.75);
  EXPECT_EQ(providers.at(1), bj::parse(
            R"({"dimension":"provider","key":"anthropic","label":"anthropic","requestCount":1,)"
            R"("failedCount":1,"estimatedCost":null,"share":0.25})"));
  const bj::value& workflows = breakdown.at("workflow");
  ASSERT_EQ(workflows.as_array().size(), 2u);
  // Records without a workflow are grouped under one key instead of being dropped.
  EXPECT_EQ(workflows.at(0).at("key"), "unscoped");
  EXPECT_EQ(workflows.at(1).at("key"), "wf-9");

  const bj::value chat = ok("operations_list_usage_records",
                            bj::object{{"query", {{"source", "chat_ai"}}}});
  ASSERT_EQ(chat.as_array().size(), 1u);
  EXPECT_EQ(chat.at(0), bj::parse(
            R"({"id":"chat-ai:s1:t1","occurredAt":"2020-01-08T09:00:00+00:00","source":"chat_ai",)"
            R"("action":"chat.usage.updated","provider":"openai","model":"gpt-4o",)"
            R"("workflowId":null,"status":"success","latencyMs":null,"estimatedTokens":300,)"
            R"("estimatedCost":0.02,"estimated":false,"costStatus":"reported",)"
            R"("detail":"redacted chat usage summary","relatedResourceId":"s1"})"));
  // The equality above cannot see key order, so it is checked here separately.
  EXPECT_EQ(keys_of(chat.at(0)),
            (std::vector<std::string>{"id", "occurredAt", "source", "action", "provider", "model",
                                      "workflowId", "status", "latencyMs", "estimatedTokens",
                                      "estimatedCost", "estimated", "costStatus", "detail",
                                      "relatedResourceId"}));
  // Four records at three a page leave one on page 2. It is the oldest, which shows that records
  // run from newest to oldest.
  const bj::value page = ok("operations_list_usage_records",
                            bj::object{{"query", {{"page", 2}, {"pageSize", 3}}}});
  ASSERT_EQ(page.as_array().size(), 1u);
  EXPECT_EQ(page.at(0).at("id"), "usage:ev-old");

  // The one filter must reach all four sections, so each is expected to hold ev-b alone.
  const bj::value dashboard =
      ok("operations_get_usage_dashboard", bj::object{{"query", {{"workflowId", "wf-9"}}}});
  EXPECT_EQ(keys_of(dashboard),
            (std::vector<std::string>{"overview", "timeseries", "breakdown", "records"}));
  EXPECT_EQ(dashboard.at("overview").at("totalRequests"), 1);
  EXPECT_EQ(dashboard.at("timeseries").as_array().size(), 1u);
  EXPECT_EQ(dashboard.at("breakdown").at("model").at(0).at("key"), "claude");
  ASSERT_EQ(dashboard.at("records").as_array().size(), 1u);
  EXPECT_EQ(dashboard.at("records").at(0).at("id"), "usage:ev-b");
  EXPECT_EQ(dashboard.at("records").at(0).at("status"), "failed");

  // A find result of 0 means the message begins with this text; what follows it is left open.
  EXPECT_EQ(refused("operations_get_usage_overview", bj::object{{"query", "week"}}).find(
                "invalid args `query` for command `operations_get_usage_overview`"),
            0u);
}

TEST_F(OperationsUsageChannelTest, ExportsWriteReportsThatALaterQueryReplays) {
  start_desktop();
  // Any format but exactly "csv" is JSON; without a query, this month to date.
  const bj::value json = ok("operations_export_usage_report", bj::object{{"format", "CSV"}});
  EXPECT_EQ(json.at("format"), "json");
  EXPECT_EQ(json.at("recordCount"), 2);
  const std::string text = testing::read_file(std::string(json.at("path").as_string()));
  // Pins the layout of the file, two-space indentation and no newline at the end, which parsing
  // alone would not show.
  EXPECT_TRUE(text.starts_with("{\n  \"estimated\": true,\n  \"estimationBasis\": ")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  const bj::value report = bj::parse(text);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"estimated", "estimationBasis",
                                                       "generatedAt", "query", "records"}));
  // With no query given, the report records the defaults that were applied.
  EXPECT_EQ(report.at("query").at("pageSize"), 50);
  EXPECT_EQ(report.at("query").at("granularity"), "day");
  EXPECT_EQ(report.at("records").at(0).at("id"), "usage:ev-a");
  EXPECT_EQ(keys_of(report.at("records").at(0)).front(), "action") << "keys in byte order";
  EXPECT_EQ(report.at("records").at(1).at("id"), "usage:ev-b");
  EXPECT_EQ(report.at("records").at(1).at("latencyMs"), nullptr);


  const bj::value csv = ok("operations_export_usage_report",
                           bj::object{{"query", {{"source", "config"}}}, {"format", "csv"}});
  EXPECT_EQ(keys_of(csv), (std::vector<std::string>{"schemaVersion", "path", "format",
                                                    "recordCount", "generatedAt",
                                                    "auditEventId"}));
  EXPECT_EQ(csv.at("schemaVersion"), 1);
  EXPECT_EQ(csv.at("format"), "csv");
  EXPECT_EQ(csv.at("recordCount"), 1);
  const fs::path csv_path(std::string(csv.at("path").as_string()));
  EXPECT_EQ(csv_path.parent_path(), exports());
  EXPECT_EQ(csv_path.extension(), ".csv");
  EXPECT_TRUE(csv_path.filename().string().starts_with("operations-usage-"));
  // Text cells are quoted and a null workflow becomes "". Number cells are not: a null latency is
  // left empty, while the token and cost cells start with a space even when there is no value. The
  // last row has no newline.
  EXPECT_EQ(testing::read_file(csv_path),
            "id,occurredAt,source,action,provider,model,workflowId,status,latencyMs,"
            "estimatedTokens,estimatedCost,costStatus\n"
            R"("usage:ev-old","2020-01-06T10:00:00+00:00","config","config.save","openai",)"
            R"("gpt-4o-mini","","success",, 900, ,"unknown")");

  const std::string event_id(csv.at("auditEventId").as_string());
  EXPECT_TRUE(event_id.starts_with("operations-usage-export-")) << event_id;
  const std::vector<std::string> lines = lines_of(testing::read_file(audit_log()));
  // Four seeded lines plus one event for each of the two exports, the JSON one included.
  ASSERT_EQ(lines.size(), 6u);
  // The whole line is compared, so key order and the explicit nulls of the stored query count too.
  // The x delimiter is needed because the summary contains a parenthesis followed by a quote,
  // which would end a plain raw string. The event carries the same time as the export's answer.
  EXPECT_EQ(lines.back(),
            R"({"id":")" + event_id +
                R"(","source":"operations","level":"info","action":"operations.export_usage_report",)"
                R"x("summary":"Exported usage report (1 records)","detail":"format=csv path=)x" +
                csv_path.string() +
                R"(","payloadJson":{"affectedRecordIds":["usage:ev-old"],"estimated":true,)"
                R"("estimationBasis":"local_heuristic+audit_events","kind":"usage_export_report",)"
                R"("recordCount":1,"usageQuery":{"endAt":null,"granularity":null,)"
                R"("model":null,"onlyAffected":null,"page":null,"pageSize":null,)"
                R"("provider":null,"replayEventId":null,"source":"config","startAt":null,)"
                R"("workflowId":null}},"occurredAt":")" +
                std::string(csv.at("generatedAt").as_string()) +
                R"(","relatedResourceId":null})");

  // The replay keeps what the export selected, within the later query's own bounds.
  const bj::value replayed = ok("operations_list_usage_records",
                                bj::object{{"query", {{"replayEventId", event_id}}}});
  ASSERT_EQ(replayed.as_array().size(), 1u) << bj::serialize(replayed);
  EXPECT_EQ(replayed.at(0).at("id"), "usage:ev-old");
  // ev-old is from 2020, so a start in 2021 leaves nothing: the replay narrows the later query and
  // does not replace its bounds.
  EXPECT_EQ(ok("operations_list_usage_records",
               bj::object{{"query",
                           {{"replayEventId", event_id}, {"startAt", "2021-01-01T00:00:00"}}}}),
            bj::array{});
  // A stored query naming its source twice does not read, and restricts nothing, as a replay
  // of no event does: its last source alone would leave every record out.
  std::string log_text = testing::read_file(audit_log());
  const std::string stored_source = R"("replayEventId":null,"source":"config")";
  // Searching from the end finds the CSV export's event, which is the last line.
  const std::size_t at = log_text.rfind(stored_source);
  ASSERT_NE(at, std::string::npos) << log_text;
  log_text.replace(at, stored_source.size(),
                   R"("replayEventId":null,"source":"config","source":"chat")");
  // The program is still running, so the next query must read the log again for this edit to have
  // an effect.
  testing::write_file(audit_log(), log_text);
  const bj::value doubled =
      ok("operations_list_usage_records", bj::object{{"query", {{"replayEventId", event_id}}}});
  EXPECT_EQ(doubled, ok("operations_list_usage_records",
                        bj::object{{"query", {{"replayEventId", "no-such-event"}}}}));
  // Two empty answers would also be equal, and an intact replay would give exactly one record.
  // More than one shows that the restriction really fell away.
  EXPECT_GT(doubled.as_array().size(), 1u) << bj::serialize(doubled);
}

TEST_F(OperationsUsageChannelTest, ReadOnlyRefusesOnlyTheExportAndArgumentsComeFirst) {
  start_desktop();
  ok("operations_set_system_mode", bj::object{{"input", {{"readOnly", true}}}});
  // Taken after the mode switch, so anything the switch itself logs is not mistaken for a trace of
  // the refused exports.
  const std::string before = testing::read_file(audit_log());
  EXPECT_EQ(refused("operations_export_usage_report", bj::object{}),
            "当前处于只读模式，已阻止写操作: operations.export_usage_report");
  EXPECT_EQ(refused("operations_export_usage_report",
                    bj::object{{"query", {{"source", "config"}}}, {"format", "csv"}}),
            "当前处于只读模式，已阻止写操作: operations.export_usage_report");
  // The mode is still read-only here, yet the argument error is the one returned, so arguments are
  // checked before the mode.
  EXPECT_EQ(refused("operations_export_usage_report", bj::object{{"format", 5}}).find(
                "invalid args `format` for command `operations_export_usage_report`"),
            0u);
  // Passes whether the export folder is empty or was never created.
  EXPECT_TRUE(files_in(exports()).empty());
  EXPECT_EQ(testing::read_file(audit_log()), before);
  for (const char* command : {"operations_get_usage_overview", "operations_get_usage_timeseries",
                              "operations_get_usage_breakdown", "operations_list_usage_records",
                              "operations_get_usage_dashboard"}) {
    // Uses call so that a failure names the command in the loop; the assertion on the answer must
    // come before it is dereferenced.
    const auto answer = call(0, command, bj::object{});
    ASSERT_TRUE(answer) << command;
    EXPECT_EQ(answer->at("ok"), true) << command << ": " << bj::serialize(*answer);
  }
}

}  // namespace
}  // namespace nuvra
