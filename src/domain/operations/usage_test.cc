// Usage records from audit events and chat ledgers, their selection and overview.
#include "domain/operations/usage.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::operations {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Tests how usage records are made, collected, selected and summed up. The first tests convert
// single audit events and parse times without touching the disk; others build an
// OperationsUsageSet by hand and pass it with a query to the filter, the overview or the paging.
// The UsageCollectionTest cases write an audit log and chat ledger files into a test data folder
// and let collect_usage_records merge them. Selection is a separate step after collection: a
// replay restriction found while collecting travels in the set and takes effect when the set is
// filtered.
OperationsAuditEvent audit_event(std::string id, std::string action,
                                 std::optional<std::string> detail, std::string at) {
  OperationsAuditEvent e;
  e.id = std::move(id);
  e.action = std::move(action);
  e.summary = "s";
  e.detail = std::move(detail);
  e.occurred_at = std::move(at);
  return e;
}

// Builds a price table in which only gpt-4o has a price. The primary model, openai/gpt-4o-mini,
// serves as provider and model for events that name none; it has no price of its own.
UsagePriceTable gpt4o_prices() {
  auto config = json::parse(R"({"agents":{"defaults":{"model":{"primary":"openai/gpt-4o-mini"}}},
    "models":{"providers":{"openai":{"models":[{"id":"gpt-4o","cost":{"input":2.5,"output":10}},
      {"id":"free","cost":{"input":0}},{"id":7}]}}}})");
  return usage_price_table(*config);
}

TEST(UsageRecordsTest, AuditDetailHintsGiveProviderModelTokensAndPrice) {
  const UsagePriceTable prices = gpt4o_prices();
  ASSERT_EQ(prices.prices.size(), 1u);  // a zero price and a number id are not entered
  // One detail text and the values read from it. Where the detail gives no usable token count, the
  // expected 700 is the default for the action plugin.review.approve.
  struct Case {
    std::string detail;
    std::optional<std::string> provider, model;
    std::uint64_t tokens;
    std::optional<std::uint64_t> latency;
  };
  // Hints may use "=" or ":" and be parted by commas, semicolons or bars, and the provider may
  // come from the model's prefix or from its own hint. A count may have a plus sign, but a
  // negative, fractional or overflowing one is dropped without an error, and the action's default
  // of 700 applies.
  const std::vector<Case> cases = {
      {"model=openai/gpt-4o, tokens=1200, latency_ms=350", "openai", "gpt-4o", 1200, 350},
      {"provider: openai | model: gpt-4o", "openai", "gpt-4o", 700, std::nullopt},
      {"model=gpt-4o; providerName=openai; duration_ms=+9", "openai", "gpt-4o", 700, 9},
      {"tokens=+5", "openai", "gpt-4o-mini", 5, std::nullopt},
      {"tokens=-5", "openai", "gpt-4o-mini", 700, std::nullopt},
      {"tokens=5.0", "openai", "gpt-4o-mini", 700, std::nullopt},
      {"tokens=99999999999999999999", "openai", "gpt-4o-mini", 700, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = usage_record_from_audit_event(
        audit_event("e1", "plugin.review.approve", c.detail, "2025-03-01T10:00:00Z"), prices);
    EXPECT_EQ(r.id, "usage:e1");
    EXPECT_EQ(r.provider, c.provider);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.estimated_tokens, c.tokens);
    EXPECT_EQ(r.latency_ms, c.latency);
    EXPECT_TRUE(r.estimated);
  }
  // The cost equals 1000 tokens at the input and output prices added together, per million: 1000 *
  // (2.5 + 10) / 1000000 = 0.0125.
  auto priced = usage_record_from_audit_event(
      audit_event("e2", "x", "model=openai/gpt-4o, tokens=1000", "2025-03-01T10:00:00Z"), prices);
  ASSERT_TRUE(priced.estimated_cost.has_value());
  EXPECT_DOUBLE_EQ(*priced.estimated_cost, 0.0125);
  EXPECT_EQ(priced.cost_status, "estimated");
  // A model without an entry in the table leaves the cost unset and marked "unknown", so it cannot
  // be mistaken for a cost of zero.
  auto unpriced = usage_record_from_audit_event(
      audit_event("e3", "x", "model=other/m", "2025-03-01T10:00:00Z"), prices);
  EXPECT_FALSE(unpriced.estimated_cost.has_value());
  EXPECT_EQ(unpriced.cost_status, "unknown");
}

// Without a token hint the count depends on the action. A completed workflow run has a figure of
// its own, 2200, apart from the 1600 of another workflow action. The time "t" cannot be parsed,
// yet a record is still made: times matter only later, on selection.
TEST(UsageRecordsTest, TokensFromTheActionAndStatusFromTheLevel) {
  const std::vector<std::pair<std::string, std::uint64_t>> actions = {
      {"workflow.run.completed", 2200}, {"workflow.release", 1600}, {"config_backup_created", 900},
      {"template.apply", 900},          {"skill.install", 1200},    {"plugin.review.approve", 700}};
  for (const auto& [action, tokens] : actions) {
    // With an empty price table there is no primary model to fall back on, so the model stays
    // unset.
    auto r = usage_record_from_audit_event(audit_event("e", action, std::nullopt, "t"), {});
    EXPECT_EQ(r.estimated_tokens, tokens) << action;
    EXPECT_EQ(r.model, std::nullopt);
  }
  // A warning still counts as a success; the error level makes the record failed.
  auto warning = audit_event("w", "x", std::nullopt, "t");
  warning.level = OperationsAuditLevel::kWarning;
  EXPECT_EQ(usage_record_from_audit_event(warning, {}).status, "success");
  warning.level = OperationsAuditLevel::kError;
  EXPECT_EQ(usage_record_from_audit_event(warning, {}).status, "failed");
}

// One event gains a stronger source of the workflow id at each step, and the new source must win
// over those still present. The detail hint is the weakest and gives way to the related resource.
TEST(UsageRecordsTest, WorkflowIdFromPayloadItemsSourceOrDetail) {
  auto e = audit_event("e", "x", "workflow_id=from-detail", "t");
  EXPECT_EQ(usage_record_from_audit_event(e, {}).workflow_id, "from-detail");
  // The related resource id is taken as a workflow id here because the event's source is the
  // workflow one.
  e.source = OperationsAuditSource::kWorkflow;
  e.related_resource_id = "wf-related";
  EXPECT_EQ(usage_record_from_audit_event(e, {}).workflow_id, "wf-related");
  // The skill item comes first but is passed over: the target kind decides, not the position in
  // the list.
  e.payload_json = bj::object{
      {"items", bj::array{bj::object{{"targetKind", "skill"}, {"targetId", "s"}},
                          bj::object{{"targetKind", "workflow"}, {"targetId", "wf-item"}}}}};
  EXPECT_EQ(usage_record_from_audit_event(e, {}).workflow_id, "wf-item");
  // This payload replaces the one with items, so the step shows workflowId winning over the
  // related resource and the detail. The payload's model is split at the slash, like a hint in the
  // detail.
  e.payload_json = bj::object{{"workflowId", "wf-payload"}, {"model", "p/m"}};
  auto r = usage_record_from_audit_event(e, {});
  EXPECT_EQ(r.workflow_id, "wf-payload");
  EXPECT_EQ(r.provider, "p");
  EXPECT_EQ(r.model, "m");
}

// A time with an offset is converted to UTC, so 10:00 at +08:00 equals 02:00Z. A time without a
// zone is read as UTC, with either a space or a "T" in the middle, but it must be complete, to
// whole seconds, with nothing after it and a date that exists.
TEST(UsageRecordsTest, UsageTimeForms) {
  const auto utc = [](std::string_view t) { return parse_usage_time(t); };
  ASSERT_TRUE(utc("2025-03-01T10:00:00+08:00"));
  EXPECT_EQ(*utc("2025-03-01T10:00:00+08:00"), *utc("2025-03-01T02:00:00Z"));
  ASSERT_TRUE(utc("2025-03-01 10:00:00"));
  EXPECT_EQ(*utc("2025-03-01 10:00:00"), *utc("2025-03-01T10:00:00Z"));
  EXPECT_TRUE(utc("2025-03-01T10:00:00"));
  EXPECT_FALSE(utc("2025-03-01T10:00:00.5"));
  EXPECT_FALSE(utc("2025-03-01"));
  EXPECT_FALSE(utc("2025-03-01T10:00:00 extra"));
  EXPECT_FALSE(utc("2025-02-30T10:00:00"));
}

// The start is the first of the current month at midnight and the end is the given time with its
// half second cut off. Both are texts without a zone, which parse_usage_time reads as UTC.
TEST(UsageRecordsTest, DefaultQueryStartsAtTheUtcMonth) {
  auto at = parse_rfc3339("2025-03-07T09:41:05.5Z");
  ASSERT_TRUE(at);
  const OperationsUsageQuery q = default_usage_query(*at);
  EXPECT_EQ(q.start_at, "2025-03-01T00:00:00");
  EXPECT_EQ(q.end_at, "2025-03-07T09:41:05");
  EXPECT_EQ(q.page, 1u);
  EXPECT_EQ(q.page_size, 50u);
}

// Makes a record from the fields that the selection and the overview use. The token count is fixed
// at 10, so a token total is ten times the number of selected records.
OperationsUsageRecord record(std::string at, std::string status, std::optional<double> cost,
                             std::optional<std::uint64_t> latency,
                             std::optional<std::string> provider = std::nullopt) {
  OperationsUsageRecord r;
  r.occurred_at = std::move(at);
  r.status = std::move(status);
  r.estimated_cost = cost;
  r.latency_ms = latency;
  r.estimated_tokens = 10;
  r.provider = std::move(provider);
  return r;
}

// With a start set, the February record falls before it and the record without a readable time is
// dropped as well, which leaves three of the five.
TEST(UsageRecordsTest, OverviewOverTheSelection) {
  OperationsUsageSet set;
  set.records = {record("2025-03-05T00:00:00Z", "failed", std::nullopt, 100, "openai"),
                 record("2025-03-04T00:00:00Z", "success", 0.5, 300, "openai"),
                 record("2025-03-03T00:00:00Z", "success", 0.25, std::nullopt, "anthropic"),
                 record("2025-02-01T00:00:00Z", "success", 9.0, 1, "openai"),
                 record("not a time", "success", 9.0, 1, "openai")};
  // The unknown-cost count belongs to the whole set and is passed through: it stays 7 although
  // only one selected record lacks a cost, and also when nothing is selected.
  set.unknown_cost_count = 7;
  OperationsUsageQuery q;
  q.start_at = "2025-03-01T00:00:00";
  auto o = usage_overview(set, q);
  EXPECT_EQ(o.total_requests, 3u);
  EXPECT_EQ(o.failed_count, 1u);
  EXPECT_EQ(o.success_count, 2u);
  EXPECT_DOUBLE_EQ(o.success_rate, 2.0 / 3.0);
  ASSERT_TRUE(o.avg_latency_ms);
  // The average covers only records with a latency: (100 + 300) / 2 = 200, not 400 / 3. The cost
  // likewise adds up only the known amounts, 0.5 + 0.25.
  EXPECT_DOUBLE_EQ(*o.avg_latency_ms, 200.0);
  ASSERT_TRUE(o.estimated_cost);
  EXPECT_DOUBLE_EQ(*o.estimated_cost, 0.75);
  EXPECT_EQ(o.total_estimated_tokens, 30u);
  EXPECT_EQ(o.unknown_cost_count, 7u);

  q.provider = "OpenAI";  // exact bytes only
  EXPECT_TRUE(filter_usage_records(set, q).empty());
  q.provider = "openai";
  EXPECT_EQ(filter_usage_records(set, q).size(), 2u);

  // An empty selection gives rates of 0.0, with no division by zero, and null for the average and
  // the cost, because there was nothing to measure.
  OperationsUsageQuery none;
  none.start_at = "2030-01-01T00:00:00Z";
  EXPECT_EQ(to_json_text(usage_overview(set, none)),
            R"({"totalRequests":0,"successCount":0,"failedCount":0,"successRate":0.0,)"
            R"("failedRate":0.0,"avgLatencyMs":null,"estimatedCost":null,)"
            R"("totalEstimatedTokens":0,"estimated":true,)"
            R"("estimationBasis":"local_heuristic+audit_events","unknownCostCount":7})");
}

TEST(UsageQueryRecordTest, ReadsBothFormsAndRefusesBadValues) {
  // A text and the message expected when it is refused. text_error is filled only for the array of
  // 12 elements, whose message differs between the two ways of reading.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::string text_error = {};
  };
  // The query reads from an object, where unknown members are ignored, or from an array with
  // exactly 11 places. 18446744073709551615 is the largest 64-bit value; one more no longer fits
  // an integer, so the message calls it a floating point number. A granularity may also be an
  // object whose single member is null.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"page":18446744073709551615,"pageSize":0,"granularity":"week","onlyAffected":true,"x":{"y":[1]}})",
       ""},
      {R"({"granularity":{"day":null},"replayEventId":"e1"})", ""},
      {R"([null,null,null,null,null,null,null,null,null,null,null])", ""},
      {R"(["a","b","p","m","w","s","day",2,20,"e",false])", ""},
      {R"({"pageSize":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"pageSize":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"page":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"onlyAffected":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"granularity":"Day"})", "unknown variant `Day`, expected `day` or `week`"},
      {R"({"granularity":"month"})", "unknown variant `month`, expected `day` or `week`"},
      {R"({"granularity":{"day":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"provider":7})", "invalid type: integer `7`, expected a string"},
      {R"([null,null,null,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct OperationsUsageQuery with 11 elements"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array", "trailing characters"},
  };
  for (const Case& c : cases) {
    testing::expect_record_case<OperationsUsageQuery>(c.text, c.error, c.text_error);
  }
  // Unset members are written as null and not left out, in the order of the fields, which is also
  // the order of the places in the array form.
  EXPECT_EQ(to_json_text(OperationsUsageQuery{}),
            R"({"startAt":null,"endAt":null,"provider":null,"model":null,"workflowId":null,)"
            R"("source":null,"granularity":null,"page":null,"pageSize":null,)"
            R"("replayEventId":null,"onlyAffected":null})");
  auto full =
      from_json_text<OperationsUsageQuery>(R"(["a","b","p","m","w","s","week",2,20,"e",false])");
  EXPECT_EQ(to_json_text(*full),
            R"({"startAt":"a","endAt":"b","provider":"p","model":"m","workflowId":"w",)"
            R"("source":"s","granularity":"week","page":2,"pageSize":20,)"
            R"("replayEventId":"e","onlyAffected":false})");
}

// The ids equal the indexes, so the first id on a page shows its offset. Page numbers start at 1
// and 0 counts as 1; the size defaults to 50 and is held between 1 and 500.
TEST(UsageQueryRecordTest, PagesKeepWithinTheirBounds) {
  std::vector<OperationsUsageRecord> all(1200);
  for (std::size_t i = 0; i < all.size(); ++i) all[i].id = std::to_string(i);
  struct Case {
    std::optional<std::uint64_t> page, size;
    std::size_t first, count;  // first id and length; count 0: empty
  };
  // Page 3 at size 500 starts at 1000 and holds the remaining 200. For the last case, (page - 1) *
  // 500 does not fit in 64 bits, and the result must still be an empty page.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, 50},
      {0, 20, 0, 20},
      {1, 20, 0, 20},
      {3, 20, 40, 20},
      {1, 0, 0, 1},
      {2, 0, 1, 1},
      {1, 1000, 0, 500},
      {3, 500, 1000, 200},
      {4, 500, 0, 0},
      {18446744073709551615u, 500, 0, 0},
  };
  for (const Case& c : cases) {
    OperationsUsageQuery q;
    q.page = c.page;
    q.page_size = c.size;
    const auto page = usage_records_page(all, q);
    ASSERT_EQ(page.size(), c.count) << c.page.value_or(0) << "/" << c.size.value_or(0);
    // The first record may be looked at only when the page has one; front() on an empty vector is
    // undefined.
    if (c.count) {
      EXPECT_EQ(page.front().id, std::to_string(c.first));
    }
  }
}

// The bound is compared as a time and includes its own second. Compared as text, the space would
// sort before the "T" and the record at 23:59:59 would be lost.
TEST(UsageQueryRecordTest, EndAtWithASpaceKeepsItsLastSecond) {
  OperationsUsageSet set;
  set.records = {record("2025-03-02T00:00:00Z", "success", 1.0, 1),
                 record("2025-03-01T23:59:59Z", "success", 1.0, 1)};
  OperationsUsageQuery q;
  q.end_at = "2025-03-01 23:59:59";
  ASSERT_EQ(filter_usage_records(set, q).size(), 1u);
  EXPECT_EQ(filter_usage_records(set, q)[0].occurred_at, "2025-03-01T23:59:59Z");
  // A bound that cannot be parsed restricts nothing, so both records remain.
  q.end_at = "yesterday";
  q.start_at = "soon";
  EXPECT_EQ(filter_usage_records(set, q).size(), 2u);
}

// The restriction comes from an export event's payload and is applied on top of the query in use.
// The number 7 among the affected ids is skipped, and a null page in the stored query reads as
// unset.
TEST(UsageQueryRecordTest, ReplayRestrictionNarrowsBySortedStoredQueryAndAffectedIds) {
  OperationsUsageSet set;
  set.records = {record("2025-03-05T00:00:00Z", "success", 1.0, 1, "openai"),
                 record("2025-03-04T00:00:00Z", "success", 1.0, 1, "openai"),
                 record("2025-03-03T00:00:00Z", "success", 1.0, 1, "anthropic")};
  set.records[0].id = "a";
  set.records[1].id = "b";
  set.records[2].id = "c";
  set.replay = usage_replay_restriction(
      json::parse(
          R"({"usageQuery":{"provider":"openai","page":null},"affectedRecordIds":["b",7,"c"]})")
          .value());
  ASSERT_TRUE(set.replay->stored_query);
  EXPECT_EQ(set.replay->affected_record_ids, (std::vector<std::string>{"b", "c"}));
  OperationsUsageQuery q;
  q.replay_event_id = "e";
  EXPECT_EQ(filter_usage_records(set, q).size(), 2u);  // the stored provider
  // The two restrictions combine: the stored provider admits a and b, the affected ids are b and
  // c, so only b passes both. The overview filters in the same way and counts one request.
  q.only_affected = true;
  ASSERT_EQ(filter_usage_records(set, q).size(), 1u);
  EXPECT_EQ(filter_usage_records(set, q)[0].id, "b");
  EXPECT_EQ(usage_overview(set, q).total_requests, 1u);

  // A stored query that does not read restricts nothing; an empty list keeps every record.
  set.replay = usage_replay_restriction(
      json::parse(R"({"usageQuery":{"page":1.5},"affectedRecordIds":[]})").value());
  EXPECT_FALSE(set.replay->stored_query);
  EXPECT_EQ(filter_usage_records(set, q).size(), 3u);
}

// Gives the tests a data folder of their own and helpers to write chat ledgers, which hold one
// JSON event per line.
class UsageCollectionTest : public testing::TestEnvironment {
 protected:
  fs::path sessions() const {
    return storage_plane::observability_dir() / "chat-ledgers" / "sessions";
  }
  // Replaces the named ledger file. The stream closes on return, so the lines are on disk before a
  // collection reads them.
  void ledger(const std::string& name, const std::vector<std::string>& lines) {
    fs::create_directories(sessions());
    std::ofstream out(sessions() / name, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }
  // Builds a usage event for session s1. The usage and time_members arguments are raw JSON pieces;
  // time_members must begin with its own comma, or be empty for an event without a time.
  static std::string usage_line(const std::string& turn, int sequence, const std::string& usage,
                                const std::string& time_members) {
    return R"({"eventType":"usage.updated","sessionId":"s1","turnId":")" + turn +
           R"(","sequence":)" + std::to_string(sequence) + time_members +
           R"(,"payloadJson":{"usage":)" + usage + "}}";
  }
};

TEST_F(UsageCollectionTest, AuditEventsAndLedgerTurnsNewestFirst) {
  ASSERT_TRUE(append_operations_audit_event(
      audit_event("a1", "workflow.run.completed", "tokens=10", "2025-03-02T00:00:00Z")));
  // Turn t1 has two events and the one with the higher sequence counts, though the other has a
  // later time. Turn t3 has no time and yields no record; the last line holds the event name but
  // is not JSON and is skipped without failing the file.
  ledger("s1.jsonl",
         {R"({"eventType":"message.added","sessionId":"s1"})",
          usage_line("t1", 5,
                     R"({"totalTokens":50,"providerId":"openai","modelId":"gpt-4o",)"
                     R"("costSummary":{"amount":0.02,"reliability":"reported"}})",
                     R"(,"occurredAt":"2025-03-03T00:00:00Z")"),
          usage_line("t1", 3, R"({"totalTokens":1})", R"(,"occurredAt":"2025-03-09T00:00:00Z")"),
          usage_line("t2", 0, R"({"inputTokens":100,"reliability":"unavailable"})",
                     R"(,"occurredAt":"2025-03-01T00:00:00Z")"),
          usage_line("t3", 0, R"({"totalTokens":1})", ""), "usage.updated but not json"});
  // Only the .jsonl file is read as a ledger, so turn t9 must not appear.
  ledger("ignored.txt",
         {usage_line("t9", 0, R"({"totalTokens":1})", R"(,"occurredAt":"2025-03-01T00:00:00Z")")});
  auto set = collect_usage_records({});
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->records.size(), 3u);
  const auto& t1 = set->records[0];
  EXPECT_EQ(t1.id, "chat-ai:s1:t1");
  EXPECT_EQ(t1.estimated_tokens, 50u);  // sequence 5 wins over the later 3
  EXPECT_EQ(t1.estimated_cost, 0.02);
  EXPECT_EQ(t1.cost_status, "reported");
  EXPECT_FALSE(t1.estimated);
  EXPECT_EQ(t1.related_resource_id, "s1");
  EXPECT_EQ(set->records[1].id, "usage:a1");
  const auto& t2 = set->records[2];
  // An input count alone does not become a token total, so the tokens stay unset. The turn marked
  // unavailable comes out as failed.
  EXPECT_EQ(t2.estimated_tokens, std::nullopt);
  EXPECT_EQ(t2.status, "failed");
  EXPECT_EQ(t2.cost_status, "unavailable");
  // The two are a1, which has no price, and t2; t1 has a reported cost.
  EXPECT_EQ(set->unknown_cost_count, 2u);
}

// A replay looks for its event among the 300 newest events only; further back it restricts
// nothing.
TEST_F(UsageCollectionTest, ReplayFindsItsEventOnlyAmongTheNewest) {
  std::string log;
  // Both exports stand at the head of the file, so new-export is among the newest only if events
  // are ranked by time and not by their place in the log. The stored source matches no record, so
  // a restriction that takes effect selects 0.
  for (const auto& [id, at] : {std::pair<std::string, std::string>{"old-export", "2025-01-01T00:00:00Z"},
                               {"new-export", "2025-06-01T00:00:00Z"}}) {
    OperationsAuditEvent e = audit_event(id, "operations.export_usage_report", std::nullopt, at);
    e.payload_json = json::parse(R"({"usageQuery":{"source":"nothing"},"affectedRecordIds":[]})")
                         .value();
    log += to_json_text(e) + "\n";
  }
  for (int i = 0; i < 300; ++i) {
    log += to_json_text(audit_event("e" + std::to_string(i), "x", std::nullopt,
                                    fmt::format("2025-03-01T00:{:02}:{:02}Z", i / 60, i % 60))) +
           "\n";
  }
  testing::write_file(operations_audit_log_path(), log);
  // The limit of 300 concerns only the search for the replay event. The records still come from
  // the whole log, 300 plus the 2 exports, so an event that is not found leaves 302.
  for (const auto& [id, selected] : {std::pair<std::string, std::size_t>{"new-export", 0},
                                     {"old-export", 302}, {"no-such-event", 302}}) {
    OperationsUsageQuery q;
    q.replay_event_id = id;
    auto set = collect_usage_records(q);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(filter_usage_records(*set, q).size(), selected) << id;
  }
}

TEST_F(UsageCollectionTest, TurnTimeFromMillisecondsAndChangedFilesReadAgain) {
  // Neither event has an occurredAt, so the time comes from the payload's ts in milliseconds:
  // 1740823200123 is 10:00:00.123 on 1 March 2025. The second event also has its turn id inside
  // the payload.
  ledger(
      "s1.jsonl",
      {R"({"eventType":"usage.updated","sessionId":"s1","turnId":"a","payloadJson":{"ts":1740823200123,"usage":{"totalTokens":1,"costSummary":{"amount":0.02,"reliability":"estimated"}}}})",
       R"({"eventType":"usage.updated","sessionId":"s1","payloadJson":{"turnId":"b","ts":1740823200000,"usage":{}}})"});
  auto first = collect_usage_records({});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->records.size(), 2u);
  EXPECT_EQ(first->records[0].occurred_at, "2025-03-01T10:00:00.123+00:00");
  // An amount whose reliability is only "estimated" is not taken over as a cost, though the status
  // keeps the word.
  EXPECT_EQ(first->records[0].estimated_cost, std::nullopt);
  EXPECT_EQ(first->records[0].cost_status, "estimated");
  EXPECT_EQ(first->records[1].id, "chat-ai:s1:b");
  EXPECT_EQ(first->records[1].occurred_at, "2025-03-01T10:00:00+00:00");

  // A grown file (its size changed) is read again.
  {
    // The inner block closes the stream, so the added line has reached the file before it is
    // collected again.
    std::ofstream out(sessions() / "s1.jsonl", std::ios::binary | std::ios::app);
    out << usage_line("c", 0, R"({"totalTokens":2})", R"(,"occurredAt":"2025-03-04T00:00:00Z")")
        << "\n";
  }
  auto second = collect_usage_records({});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->records.size(), 3u);

  // A query start after the file's last write leaves the file unread.
  OperationsUsageQuery later;
  later.start_at = "2200-01-01T00:00:00Z";
  auto skipped = collect_usage_records(later);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->records.empty());
}

// A plain file stands where the folder of config backups belongs, so listing it fails. That error
// ends the whole collection, unlike a bad ledger line, which is merely skipped.
TEST_F(UsageCollectionTest, AnUnreadableBackupFolderFailsTheCollection) {
  fs::create_directories(storage_plane::backups_dir());
  testing::write_file(storage_plane::backups_dir() / "config", "not a folder");
  auto set = collect_usage_records({});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().text().find("读取备份目录"), std::string::npos) << set.error().text();
}

}  // namespace
}  // namespace nuvra::domain::operations
